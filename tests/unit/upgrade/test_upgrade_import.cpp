// Configuration import walk on real files in a temporary folder, with the
// device model (16-port box, no cards) and a copy of the factory database
// behind it: what is applied, what is recorded with which code and key
// path, and hostile files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_devupdate.h"
#include "mox_iap_json.h"
#include "mox_macro.h"
#include "mox_net.h"
#include "mox_test_file.h"

#ifndef MOX_TEST_FACTORY_DB
#error "MOX_TEST_FACTORY_DB names the built factory database"
#endif

namespace {

// Tests run the configuration import on JSON files in a fresh mkdtemp folder, with a 16-port
// device model and a copy of the factory database initialised behind it. After each run they read
// the JSON log written at env_.result and the raw text at env_.result plus ".haserr". device_file
// builds a file that, unedited, matches the device as SetUp leaves it; most cases edit one member
// of it. state() folds the name, ports, baud, the routes of outputs 1-17 and preset 1 into one
// string, so comparing before and after shows what was applied. Cases check the return value, the
// success field, which list an entry lands in, and its message, key path and code.
Json::Value route(int out, int in)
{
    Json::Value r;
    r["type"] = "v";
    r["out"] = out;
    r["in"] = in;
    return r;
}

// A downloaded-like file of a 16-port box with no cards.
Json::Value device_file()
{
    Json::Value f;
    f["filename"] = "matrix configuration";
    f["fileversion"] = "1.0.0";
    f["manufacturer"] = "Velmar Electronics Ltd.";
    f["force-setting"] = 0;
    Json::Value& d = f["data"];
    d["matrix"]["type"] = 16;
    d["matrix"]["model"] = "XQ-1616ZJ-WM";
    d["matrix"]["name"] = "MATRIX";
    d["matrix"]["version"] = "6.6.1";
    Json::Value eth;
    eth["ifname"] = "eth0";
    eth["mac"] = "00-11-22-33-44-55";
    eth["ip"] = "192.168.001.239";
    eth["mask"] = "255.255.255.000";
    eth["gate"] = "192.168.001.001";
    eth["dhcp"] = 0;
    eth["tcp"] = 5000;
    eth["udp"] = 50000;
    d["communication"]["Ethernet"].append(eth);
    Json::Value ser;
    ser["ifname"] = "serial0";
    ser["type"] = "RS232";
    ser["speed"] = 115200;
    ser["databits"] = 8;
    ser["stopbits"] = 1;
    ser["parity"] = 0;
    d["communication"]["serial"].append(ser);
    // Every one of the 17 outputs is routed to input 0.
    for (int o = 1; o <= 17; ++o)
        d["switch"]["routing"].append(route(o, 0));
    Json::Value preset;
    preset["id"] = 1;
    // Preset 1 holds -1 for all 17 outputs.
    for (int o = 1; o <= 17; ++o)
        preset["value"].append(route(o, -1));
    d["switch"]["presets"].append(preset);
    // Each of the 17 slots reports type -3, "unknown" and no Ethernet entries, the same as the
    // card model, so an unedited file records no card difference.
    for (int slot = 1; slot <= 17; ++slot) {
        Json::Value c;
        c["slot"] = slot;
        c["type"] = -3;
        c["name"] = "unknown";
        Json::Value fw;
        fw["type"] = "cpu";
        fw["version"] = "--.--.--";
        c["fw_info"].append(fw);
        c["portnumber"] = 0;
        c["dlink"] = 0;
        c["Ethernet"] = Json::Value(Json::arrayValue);
        d["card"].append(c);
    }
    // Ports 1-32 alternate in blocks of eight, starting with in: i = 10 gives (9 / 8) % 2 = 1, an
    // out port. Index 33 is an in port and 34 an out port.
    for (int i = 1; i <= 34; ++i) {
        Json::Value p;
        p["index"] = i;
        p["dir"] = "";
        p["type"] = "";
        p["typeid"] = -1;
        bool in = i == 33 || (i != 34 && ((i - 1) / 8) % 2 == 0);
        d["port"][in ? "in" : "out"].append(p);
    }
    return f;
}

// ret is the import's return value, log the parsed result file, and haserr the raw text of the
// ".haserr" file.
struct Result {
    int ret;
    Json::Value log;
    std::string haserr;
};

class Import : public ::testing::Test {
protected:
    // The device model comes up before the database. The database is a copy in the temporary
    // folder, so applied changes never reach MOX_TEST_FACTORY_DB. Name and ports are set to
    // device_file's values, and wait_ms is a no-op, so any wait the import asks for returns at
    // once.
    void SetUp() override
    {
        char tmpl[] = "/tmp/import_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(0, mox_dev_class_init(em_box_type_16));
        std::ofstream(dir_ + "/db", std::ios::binary) << read_file(MOX_TEST_FACTORY_DB);
        ASSERT_EQ(0, mox_db_class_init_file((dir_ + "/db").c_str()));
        mox_mac_class_init(17);
        ASSERT_EQ(0, mox_dev_set_machine_name("MATRIX", 6));
        ASSERT_EQ(0, mox_net_set_net_tcp_port(5000));
        ASSERT_EQ(0, mox_net_set_net_udp_port(50000));
        env_.local = dir_ + "/configuration.json";
        env_.result = dir_ + "/config_log.json";
        env_.wait_ms = [](int) {};
        write(env_.local, device_file());
    }
    void TearDown() override
    {
        mox_db_class_destroy();
        mox_dev_class_destroy();
        // Removes the whole temporary folder with its database, log and copies.
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    static void write(const std::string& path, const Json::Value& v)
    {
        // No indentation: one compact line.
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        std::ofstream(path) << Json::writeString(b, v);
    }
    Result import_text(const std::string& text)
    {
        // The text is written as given, so malformed JSON reaches the importer unchanged. The log
        // must parse even when the import fails.
        std::string remote = dir_ + "/CONFIGURATION.JSON";
        std::ofstream(remote, std::ios::binary) << text;
        Result r;
        r.ret = mox_iap_json_import(remote.c_str(), env_);
        std::istringstream in(read_file(env_.result));
        Json::CharReaderBuilder b;
        std::string errs;
        EXPECT_TRUE(Json::parseFromStream(b, in, &r.log, &errs)) << errs;
        r.haserr = read_file(env_.result + ".haserr");
        return r;
    }
    Result import(const Json::Value& v)
    {
        Json::StreamWriterBuilder b;
        return import_text(Json::writeString(b, v));
    }
    // Device state the walk may change, in one comparable text.
    static std::string state()
    {
        // A failed get leaves the empty name in the string rather than garbage.
        char name[32] = "";
        mox_dev_get_machine_name(name, sizeof name);
        int tcp = 0, udp = 0;
        mox_net_get_net_tcp_port(&tcp);
        mox_net_get_net_udp_port(&udp);
        long baud = 0;
        mox_net_get_uart_baud(&baud);
        std::string s = std::string(name) + " " + std::to_string(tcp) + " " + std::to_string(udp) +
                        " " + std::to_string(baud) + " routes";
        for (int o = 1; o <= 17; ++o) {
            // -1 marks an output whose query failed.
            int in = -1;
            mox_db_query_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, o, &in);
            s += " " + std::to_string(in);
        }
        uint8_t buf[MOX_MAC_RECORD_LEN];
        int len = 0;
        s += " preset1";
        // Preset bytes are added only when the get succeeds; otherwise the text ends at the
        // marker.
        if (mox_mac_swmac_get(1, buf, sizeof buf, &len) == 0)
            for (int i = 0; i < len; ++i)
                s += " " + std::to_string(buf[i]);
        return s;
    }
    std::string dir_;
    MoxJsonImportEnv env_;
};

TEST_F(Import, UnchangedFileAppliesNothingAndSucceeds)
{
    std::string before = state();
    Result r = import(device_file());
    EXPECT_EQ(0, r.ret);
    EXPECT_EQ(1, r.log["success"].asInt());
    EXPECT_TRUE(r.log["details"].empty()) << r.log.toStyledString();
    EXPECT_EQ(before, state());
    // Members in the data model's order; the copy ends in the check value.
    std::string text = read_file(env_.result);
    // "build-time" must come before "success" in the written log.
    EXPECT_LT(text.find("build-time"), text.find("success"));
    EXPECT_NE(std::string::npos, r.haserr.rfind("crc16=0x"));
    struct stat st;
    ASSERT_EQ(0, stat(env_.result.c_str(), &st));
    // The log file is left readable and writable by everyone.
    EXPECT_EQ(0666u, st.st_mode & 0777);
}

TEST_F(Import, SingleFieldChangesAreAppliedAndNothingElse)
{
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> edit;
        std::function<bool()> applied;
    } cases[] = {
        {"name", [](Json::Value& d) { d["matrix"]["name"] = "room-1"; },
         [] {
             char n[32];
             mox_dev_get_machine_name(n, sizeof n);
             return std::string(n) == "ROOM-1";
         }},
        {"route", [](Json::Value& d) { d["switch"]["routing"][2]["in"] = 5; },
         [] {
             int in = 0;
             mox_db_query_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, 3, &in);
             return in == 5;
         }},
        {"preset", [](Json::Value& d) { d["switch"]["presets"][0]["value"][3]["in"] = 7; },
         [] {
             uint8_t buf[MOX_MAC_RECORD_LEN];
             int len = 0;
             return mox_mac_swmac_get(1, buf, sizeof buf, &len) == 0 && len > 3 && buf[3] == 7;
         }},
        {"tcp", [](Json::Value& d) { d["communication"]["Ethernet"][0]["tcp"] = 5001; },
         [] {
             int p = 0;
             mox_net_get_net_tcp_port(&p);
             return p == 5001;
         }},
        {"speed", [](Json::Value& d) { d["communication"]["serial"][0]["speed"] = 9600; },
         [] {
             long b = 0;
             mox_net_get_uart_baud(&b);
             return b == 9600;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder, device and database for each case, so a change applied by an earlier case
        // cannot count toward this one.
        TearDown();
        SetUp();
        Json::Value f = device_file();
        c.edit(f["data"]);
        std::string before = state();
        Result r = import(f);
        EXPECT_EQ(0, r.ret);
        EXPECT_EQ(1, r.log["success"].asInt()) << r.log.toStyledString();
        EXPECT_TRUE(c.applied()) << state();
        // Exactly one token of the state changed.
        std::istringstream a(before), b(state());
        std::string x, y;
        int diffs = 0;
        while (a >> x && b >> y)
            diffs += x != y;
        EXPECT_EQ(1, diffs) << before << "\n" << state();
    }
}

// In these cases the code is section times 32 plus the kind of entry. The sections follow the key:
// 1 the file, 2 matrix, 3 communication, 4 switch, 5 card, 6 port. The kinds follow the message: 4
// value error, 5 different, 6 not found, 11 type error. So the bad matrix name gives 2 × 32 + 4 =
// 68. Only fileversion and name entries are errors with a negative return; the rest are warnings
// and return 0. Preset keys use the preset id, not the array index, and -1 stands for an index
// that could not be read.
TEST_F(Import, BadValuesAreRecordedWithTheirCodeAndSkipped)
{
    struct Case {
        const char* key;
        std::function<void(Json::Value&)> edit;
        int ret;
        const char* list;
        const char* message;
        int code;
    } cases[] = {
        {"/fileversion", [](Json::Value& f) { f["fileversion"] = "1.0.1"; }, -11, "errors",
         "remote fileversion's value type error", 1 * 32 + 11},
        {"/data.matrix.name", [](Json::Value& f) { f["data"]["matrix"]["name"] = "-ROOM"; }, -4,
         "errors", "name's value error", 2 * 32 + 4},
        {"/data.matrix.name",
         [](Json::Value& f) { f["data"]["matrix"]["name"] = "A';$(reboot)`x`"; }, -4, "errors",
         "name's value error", 2 * 32 + 4},
        {"/data.matrix.name", [](Json::Value& f) { f["data"]["matrix"]["name"] = "ABCDEFGHIJKLMNOP"; },
         -4, "errors", "name's value error", 2 * 32 + 4},
        {"/data.matrix.name", [](Json::Value& f) { f["data"]["matrix"]["name"] = 7; }, -11, "errors",
         "remote name's value type error", 2 * 32 + 11},
        {"/data.switch.routing.2.in", [](Json::Value& f) { f["data"]["switch"]["routing"][2]["in"] = 99; },
         0, "warnings", "in's value error", 4 * 32 + 4},
        {"/data.switch.routing.2.in",
         [](Json::Value& f) { f["data"]["switch"]["routing"][2]["in"] = "5; rm -rf /"; }, 0, "warnings",
         "remote in's value type error", 4 * 32 + 11},
        {"/data.switch.presets.0.id", [](Json::Value& f) { f["data"]["switch"]["presets"][0]["id"] = 61; },
         0, "warnings", "id's value error", 4 * 32 + 4},
        {"/data.switch.presets.5.id", [](Json::Value& f) { f["data"]["switch"]["presets"][0]["id"] = 5; },
         0, "warnings", "don't find the id", 4 * 32 + 6},
        {"/data.switch.presets.1.value",
         [](Json::Value& f) { f["data"]["switch"]["presets"][0]["value"].append(route(18, 1)); }, 0,
         "warnings", "value's value error", 4 * 32 + 4},
        {"/data.communication.Ethernet.0.udp",
         [](Json::Value& f) { f["data"]["communication"]["Ethernet"][0]["udp"] = 5000; }, 0, "warnings",
         "udp's value error", 3 * 32 + 4},
        {"/data.communication.Ethernet.0.tcp",
         [](Json::Value& f) { f["data"]["communication"]["Ethernet"][0]["tcp"] = "5001"; }, 0, "warnings",
         "remote tcp's value type error", 3 * 32 + 11},
        {"/data.communication.serial.0.speed",
         [](Json::Value& f) { f["data"]["communication"]["serial"][0]["speed"] = 1234; }, 0, "warnings",
         "speed's value error", 3 * 32 + 4},
        {"/data.card.1.type", [](Json::Value& f) { f["data"]["card"][0]["type"] = 5; }, 0, "warnings",
         "type's value different", 5 * 32 + 5},
        {"/data.card.-1.slot", [](Json::Value& f) { f["data"]["card"][0]["slot"] = "1"; }, 0, "warnings",
         "remote slot's value type error", 5 * 32 + 11},
        {"/data.port.in.-1.index", [](Json::Value& f) { f["data"]["port"]["in"][0]["index"] = 99; }, 0,
         "warnings", "index's value error", 6 * 32 + 4},
        {"/data.switch.routing", [](Json::Value& f) { f["data"]["switch"]["routing"] = "x"; }, 0,
         "warnings", "remote routing's value type error", 4 * 32 + 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string before = state();
        Json::Value f = device_file();
        c.edit(f);
        Result r = import(f);
        EXPECT_EQ(c.ret, r.ret);
        const Json::Value& list = r.log["details"][c.list];
        // A card that does not match also skips its ports, recorded after it.
        ASSERT_LE(1u, list.size()) << r.log.toStyledString();
        EXPECT_EQ(list.size() > 1, c.code == 5 * 32 + 5) << r.log.toStyledString();
        EXPECT_EQ(c.message, list[0]["message"].asString());
        // The key needs only to start with c.key, so a longer path still matches.
        EXPECT_EQ(0u, list[0]["key"].asString().find(c.key)) << list[0]["key"].asString();
        // The text file joins message and code, for example "name's value error__zb_error_68".
        EXPECT_NE(std::string::npos,
                  r.haserr.find(std::string(c.message) + "__zb_error_" + std::to_string(c.code)));
        // The fixture is not rebuilt between cases, so unchanged state means no case applied
        // anything.
        EXPECT_EQ(before, state());
    }
}

TEST_F(Import, HostileFilesAreRefusedOrRecordedAndChangeNothing)
{
    std::string before = state();
    // 5000 nested arrays and 200 nested objects. Together with the empty text, a lone brace, a
    // bare word and a missing comma, each is refused with -1 and exactly one format error.
    std::string deep(5000, '[');
    std::string deep_obj;
    for (int i = 0; i < 200; ++i)
        deep_obj += "{\"a\":";
    deep_obj += "1" + std::string(200, '}');
    const std::string bad_files[] = {"", "{", "nul", deep + std::string(5000, ']'), deep_obj,
                                     "{\"filename\":\"x\"\"y\"}"};
    for (const std::string& text : bad_files) {
        SCOPED_TRACE(text.substr(0, 20));
        Result r = import_text(text);
        EXPECT_EQ(-1, r.ret);
        ASSERT_EQ(1u, r.log["details"]["errors"].size());
        EXPECT_EQ("file format error,bad json;", r.log["details"]["errors"][0]["message"].asString());
    }
    // Wrong types at every level, and a huge array of routes.
    Json::Value f = device_file();
    f["data"]["card"] = "x";
    f["data"]["port"]["in"] = 3;
    f["data"]["port"]["out"][0] = Json::Value(Json::arrayValue);
    f["data"]["communication"]["Ethernet"][0] = "eth0";
    f["data"]["communication"]["serial"][0]["ifname"] = Json::Value(Json::objectValue);
    f["data"]["switch"]["presets"][0]["value"] = 1;
    for (int i = 0; i < 100000; ++i)
        f["data"]["switch"]["routing"].append(route(1, 2));
    Result r = import(f);
    EXPECT_EQ(0, r.ret);
    EXPECT_EQ(2, r.log["success"].asInt());
    std::string keys;
    for (const Json::Value& w : r.log["details"]["warnings"])
        keys += w["key"].asString() + " ";
    for (const char* k : {"/data.card ", "/data.port.in ", "/data.port.out.-1.index ",
                          "/data.switch.routing ", "/data.switch.presets.1.value ",
                          "/data.communication.Ethernet.0 ", "/data.communication.serial.0.ifname "})
        EXPECT_NE(std::string::npos, keys.find(k)) << k << " in " << keys;
    // Not even the 100000 added routes of output 1 to input 2 were applied.
    EXPECT_EQ(before, state());
}

}  // namespace
