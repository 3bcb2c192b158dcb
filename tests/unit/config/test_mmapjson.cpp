/*
 * Tests for the mox_mmapjson editor, which reads and rewrites single values, routing entries, port
 * elements and preset lists of a JSON configuration file in place, addressed by "|"-separated key
 * paths. Each Editor test writes a sample file into its own temporary directory and opens it with
 * mox_mmapjson_init. TearDown destroys the editor and removes the directory. The tests check that
 * a same-width edit keeps the file's size and inode, that a longer or shorter value moves the tail
 * into or out of the trailing space padding, and that running out of padding rebuilds a valid,
 * still editable file. The port-list numbering and the key-character cleaner are tested too.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_cfgfile.h"
#include "mox_mmapjson.h"

namespace {

// A file in the writer's exact layout: two outputs, two ports, padding.
std::string sample(int pad_blocks)
{
    std::string edid(512, 'F');
    // The content ends in "\r\n" followed by 16 * pad_blocks spaces; the tests measure the padding
    // as the bytes after the last "\r\n". Route 1 is written as "in": 7 with a space, so its raw
    // value reads back as " 7".
    return "{\"filename\":\"matrix configuration\",\"fileversion\":\"1.0.0\","
           "\"manufacturer\":\"Velmar Electronics Ltd.\",\"force-setting\":0,\"data\":{"
           "\"matrix\":{\"type\":16,\"model\":\"VM-16\",\"name\":\"box\",\"version\":\"6.6.1\"},"
           "\"communication\":{\"Ethernet\":[{\"ifname\":\"eth0\",\"mac\":\"00-11-22-33-44-55\","
           "\"ip\":\"192.168.001.039\",\"mask\":\"255.255.255.000\",\"gate\":\"192.168.001.001\","
           "\"dhcp\":0,\"tcp\":5000,\"udp\":50000}],\"serial\":[{\"ifname\":\"serial0\","
           "\"type\":\"RS232\",\"speed\":115200,\"databits\":8,\"stopbits\":1,\"parity\":0}]},"
           "\"switch\":{\"routing\":[{\"type\":\"v\",\"out\":1,\"in\": 7},"
           "{\"type\":\"v\",\"out\":2,\"in\":12}],\"presets\":[]},"
           "\"card\":[{\"slot\":1,\"type\":-3,\"name\":\"unknown\",\"fw_info\":[{\"type\":\"cpu\","
           "\"version\":\"--.--.--\"}],\"portnumber\":0,\"dlink\":0,\"Ethernet\":[]}],"
           "\"port\":{\"in\":[{\"index\":1,\"dir\":\"in\",\"type\":\"v\",\"typeid\":1,"
           "\"EDID\":{\"sid\":300,\"value\":\"" + edid + "\"},\"Volume\":{\"sid\":81,\"value\":5}},"
           "{\"index\":2,\"dir\":\"\",\"type\":\"\",\"typeid\":-1}],"
           "\"out\":[{\"index\":9,\"dir\":\"out\",\"type\":\"v\",\"typeid\":1,"
           "\"EDID\":{\"sid\":300,\"value\":\"" + edid + "\"}}]}}}\r\n" +
           std::string(static_cast<size_t>(16 * pad_blocks), ' ');
}

// Binary mode keeps "\r\n" and every padding byte, so byte counts and comparisons are exact.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A parse failure is recorded with the reader's message, but the test goes on with whatever was
// read. Trailing padding spaces are JSON whitespace and parse cleanly.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
    return v;
}

// Returns 0 when stat fails. Equal inodes before and after an edit show the editor wrote into the
// existing file rather than replacing it.
ino_t inode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Editor : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    // mkdtemp fills in the XXXXXX of tmpl. The port list is reset to the 16-port box before every
    // test, so earlier tests that change it do not leak in.
    void SetUp() override
    {
        char tmpl[] = "/tmp/mmapjson.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/configuration.json";
        mox_mmapjson_update_portlist(16);
    }
    void TearDown() override
    {
        mox_mmapjson_destroy();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // A pad_blocks of 4 gives 64 bytes of padding. init must return 0 before any get or set.
    void make(int pad_blocks)
    {
        std::ofstream(path, std::ios::binary) << sample(pad_blocks);
        ASSERT_EQ(0, mox_mmapjson_init(path.c_str(), 16));
    }
    // A negative result becomes "ERR" plus the code, e.g. -1 gives "ERR-1", so errors sit in the
    // same string table as values.
    std::string get(const char* key)
    {
        char buf[1024];
        int n = mox_mmapjson_get_string(key, buf, sizeof buf);
        return n < 0 ? "ERR" + std::to_string(n) : std::string(buf);
    }
};

// "header|..." reaches top-level fields, and "data|..." reaches the data object. Ethernet and
// serial take 0-based positions; the port elements are picked by their "index" (2 and 9 are not
// positions). A number after a port, such as 81, picks the member whose sid matches. A missing
// entry gives -1, and a path rooted elsewhere gives -4.
TEST_F(Editor, ValuesFoundByTheirKeyPaths)
{
    make(4);
    struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"header|fileversion", "1.0.0"},
        {"data|matrix|name", "box"},
        {"data|communication|Ethernet|0|dhcp", "0"},
        {"data|communication|Ethernet|0|gate", "192.168.001.001"},
        {"data|communication|serial|0|speed", "115200"},
        {"data|switch|routing|1|in", " 7"},
        {"data|switch|routing|2|in", "12"},
        {"data|card|1|type", "-3"},
        {"data|card|1|cpu|version", "--.--.--"},
        {"data|port|1|81", "5"},
        {"data|port|2|typeid", "-1"},
        {"data|port|9|dir", "out"},
        {"data|switch|routing|3|in", "ERR-1"},
        {"data|matrix|nosuch", "ERR-1"},
        {"matrix|name", "ERR-4"},
        {"data|x|matrix|name", "ERR-4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, get(c.key)) << c.key;
}

// dhcp 0 becomes 1, the same width, so exactly one byte changes. The set returns 1, the length
// written.
TEST_F(Editor, ShortValueRewritesOnlyItsBytes)
{
    make(4);
    std::string before = slurp(path);
    ino_t ino = inode(path);
    ASSERT_EQ(1, mox_mmapjson_set_string("data|communication|Ethernet|0|dhcp", "1", 0));
    ASSERT_EQ(0, mox_mmapjson_sync());
    std::string after = slurp(path);
    ASSERT_EQ(before.size(), after.size());
    int diff = 0;
    for (size_t i = 0; i < before.size(); i++)
        diff += before[i] != after[i];
    EXPECT_EQ(1, diff);
    EXPECT_EQ(ino, inode(path));
    EXPECT_EQ(1, parse(after)["data"]["communication"]["Ethernet"][0]["dhcp"].asInt());
}

// "box" (3 chars) becomes "a-much-longer-name" (18), so the padding shrinks by 15. "b" is then 2
// shorter than the first "box", so the padding ends 2 bytes larger than it began. The last
// output's index still parsing as 9 shows the tail moved intact.
TEST_F(Editor, LongerNameMovesTheTailIntoThePadding)
{
    make(4);
    std::string before = slurp(path);
    ASSERT_GT(mox_mmapjson_set_string("data|matrix|name", "a-much-longer-name", 1), 0);
    std::string after = slurp(path);
    ASSERT_EQ(before.size(), after.size());
    size_t pad_before = before.size() - before.rfind("\r\n") - 2;
    size_t pad_after = after.size() - after.rfind("\r\n") - 2;
    EXPECT_EQ(pad_before - (strlen("a-much-longer-name") - 3), pad_after);
    Json::Value v = parse(after);
    EXPECT_EQ("a-much-longer-name", v["data"]["matrix"]["name"].asString());
    EXPECT_EQ(9, v["data"]["port"]["out"][0]["index"].asInt());
    // A shorter name gives the room back.
    ASSERT_GT(mox_mmapjson_set_string("data|matrix|name", "b", 1), 0);
    EXPECT_EQ(before.size() - before.rfind("\r\n") - 2 + 2,
              slurp(path).size() - slurp(path).rfind("\r\n") - 2);
    EXPECT_EQ("b", parse(slurp(path))["data"]["matrix"]["name"].asString());
}

// Only route 1 changes (7 to 3), so the first call returns 1 and the identical second call returns
// 0. The new value keeps the old width, " 3" for " 7", leaving size and inode alone.
TEST_F(Editor, RoutingRewrittenInPlace)
{
    make(4);
    ino_t ino = inode(path);
    std::string before = slurp(path);
    int ins[2] = {3, 12};
    EXPECT_EQ(1, mox_mmapjson_update_switch_routing(ins, 2));
    EXPECT_EQ(0, mox_mmapjson_update_switch_routing(ins, 2));
    std::string after = slurp(path);
    EXPECT_EQ(ino, inode(path));
    ASSERT_EQ(before.size(), after.size());
    EXPECT_NE(std::string::npos, after.find("\"out\":1,\"in\": 3}"));
    Json::Value v = parse(after);
    EXPECT_EQ(3, v["data"]["switch"]["routing"][0]["in"].asInt());
    EXPECT_EQ(12, v["data"]["switch"]["routing"][1]["in"].asInt());
}

// With no padding, a 200-character name cannot fit in place. After the rebuild the file passes
// mox_json_file_valid and carries at least 16 * 320 = 5120 bytes of padding.
TEST_F(Editor, OutOfPaddingRebuildsAValidFile)
{
    make(0);
    std::string name(200, 'n');
    ASSERT_EQ(200, mox_mmapjson_set_string("data|matrix|name", name.c_str(), 1));
    std::string after = slurp(path);
    Json::Value v = parse(after);
    EXPECT_EQ(name, v["data"]["matrix"]["name"].asString());
    EXPECT_EQ(9, v["data"]["port"]["out"][0]["index"].asInt());
    EXPECT_EQ(0, mox_json_file_valid(path.c_str()));
    EXPECT_GE(after.size() - after.rfind("\r\n") - 2, 16u * 320);
    // Still editable after the rebuild.
    EXPECT_EQ(1, mox_mmapjson_set_string("data|communication|Ethernet|0|dhcp", "1", 0));
    EXPECT_EQ(1, parse(slurp(path))["data"]["communication"]["Ethernet"][0]["dhcp"].asInt());
}

// A damaged file whose closing mark comes before the value: the editor may not
// take the mark as the content's end (a negative length to move), whether the
// new value is longer, shorter or forced (found by the editor fuzzer).
TEST_F(Editor, ClosingMarkBeforeTheValueIsNoContentEnd)
{
    for (const char* value : {"1234", "1", "12"}) {
        // The only closing marks, "}}}", come before the value, and the text stops after "card":[.
        // Each round rewrites the file and opens it afresh. The read-back equals the new value
        // exactly, without the leading space of " 7".
        std::ofstream(path, std::ios::binary)
            << "}}}\r\n{\"data\":{\"matrix\":{},\"switch\":{\"routing\":[{\"type\":\"v\",\"out\":1,\"in\": 7}],"
               "\"presets\":[]},\"card\":[";
        ASSERT_EQ(0, mox_mmapjson_init(path.c_str(), 16));
        EXPECT_EQ(static_cast<int>(strlen(value)), mox_mmapjson_set_string("data|switch|routing|1|in", value, 1));
        EXPECT_EQ(value, get("data|switch|routing|1|in"));
        mox_mmapjson_destroy();
    }
}

// A null key gives -2 even with no file open, so the key is checked before the file. Opening a
// missing file gives -1.
TEST_F(Editor, RefusedWithoutAFile)
{
    mox_mmapjson_destroy();
    EXPECT_EQ(-3, mox_mmapjson_set_string("data|matrix|name", "x", 0));
    EXPECT_EQ(-2, mox_mmapjson_set_string(nullptr, "x", 0));
    EXPECT_EQ(-1, mox_mmapjson_init((dir + "/missing.json").c_str(), 16));
}

// For box 16, inputs are 1-8, outputs 9-16, inputs 17-24, outputs 25-32, then 33 (input) and 34
// (output): 17 per side. So input position 9 is port 17, and the last input is 2 * box + 1.
TEST(PortList, SidesAlternateInGroupsOfHalfTheBox)
{
    struct {
        int box, count, in_first, in_last_group, out_first, out_last;
    } cases[] = {
        {16, 17, 1, 17, 9, 34},
        {32, 33, 1, 33, 17, 66},
        {64, 65, 1, 65, 33, 130},
    };
    for (const auto& c : cases) {
        mox_mmapjson_update_portlist(c.box);
        EXPECT_EQ(c.count, mox_mmapjson_get_portlist_total_number(0)) << c.box;
        EXPECT_EQ(c.count, mox_mmapjson_get_portlist_total_number(1)) << c.box;
        EXPECT_EQ(c.in_first, mox_mmapjson_get_portlist_index(0, 1)) << c.box;
        EXPECT_EQ(c.out_first, mox_mmapjson_get_portlist_index(1, 1)) << c.box;
        EXPECT_EQ(2 * c.box + 1, mox_mmapjson_get_portlist_index(0, c.count)) << c.box;
        EXPECT_EQ(c.out_last, mox_mmapjson_get_portlist_index(1, c.count)) << c.box;
        EXPECT_EQ(c.in_last_group, mox_mmapjson_get_portlist_index(0, c.box / 2 + 1)) << c.box;
    }
    mox_mmapjson_update_portlist(16);
    // Input 8 is followed by input 17, past output group 9-16. Input 33 is the last, so it has no
    // next and gives 0.
    EXPECT_EQ(17, mox_mmapjson_get_portlist_next_index(8));
    EXPECT_EQ(0, mox_mmapjson_get_portlist_next_index(33));
    // Position 18 is past the 17 ports, giving -2; side 2 is neither input nor output, giving -1.
    // A box of 20 has no list at all.
    EXPECT_EQ(-2, mox_mmapjson_get_portlist_index(0, 18));
    EXPECT_EQ(-1, mox_mmapjson_get_portlist_index(2, 1));
    mox_mmapjson_update_portlist(20);
    EXPECT_EQ(0, mox_mmapjson_get_portlist_total_number(0));
}

TEST(KeyChar, ReplacedAndSpacesRemoved)
{
    char t[] = "a b\"c,d:e[f]g{h}";
    // The 16 characters lose their one space, giving 15; each of the quote, comma, colon, brackets
    // and braces becomes '_'.
    EXPECT_EQ(15, mox_json_replace_keychar(t));
    EXPECT_STREQ("ab_c_d_e_f_g_h_", t);
}

}  // namespace

namespace {

TEST_F(Editor, PortElementReplacedWhole)
{
    make(4);
    std::string edid(512, '0');
    std::string el = "{\"index\":1,\"dir\":\"in\",\"type\":\"v\",\"typeid\":1,\"EDID\":{\"sid\":300,"
                     "\"value\":\"" + edid + "\"},\"Volume\":{\"sid\":81,\"value\":9},"
                     "\"AudioMute\":{\"sid\":91,\"value\":1}}";
    // Input 1 is replaced by a whole new element, including a member the old one lacked. Input 2
    // after it is untouched.
    ASSERT_GT(mox_mmapjson_set_port_element(1, el.c_str()), 0);
    Json::Value v = parse(slurp(path));
    const Json::Value& in0 = v["data"]["port"]["in"][0];
    EXPECT_EQ(9, in0["Volume"]["value"].asInt());
    EXPECT_EQ(1, in0["AudioMute"]["value"].asInt());
    EXPECT_EQ(edid, in0["EDID"]["value"].asString());
    EXPECT_EQ(2, v["data"]["port"]["in"][1]["index"].asInt());
    // The last output too: its element ends the file's port part.
    std::string out = "{\"index\":9,\"dir\":\"\",\"type\":\"\",\"typeid\":-1}";
    ASSERT_GT(mox_mmapjson_set_port_element(9, out.c_str()), 0);
    EXPECT_EQ(-1, parse(slurp(path))["data"]["port"]["out"][0]["typeid"].asInt());
    // No port has index 5, so the set gives -1.
    EXPECT_EQ(-1, mox_mmapjson_set_port_element(5, out.c_str()));
}

}  // namespace

TEST_F(Editor, PresetListReplacedWhole)
{
    // A pad_blocks of 8 gives 128 bytes of padding, enough for the longest of the three lists.
    make(8);
    std::string before = slurp(path);
    const std::string one = "{\"id\":5,\"value\":[{\"type\":\"v\",\"out\":1,\"in\": 3},"
                            "{\"type\":\"v\",\"out\":2,\"in\":-1}]}";
    // Stored, stored again beside another, then every preset emptied.
    for (const std::string& list : {one, "{\"id\":1,\"value\":[]}," + one, std::string()}) {
        SCOPED_TRACE(list);
        // Each call returns the list's length and keeps the file size. The card part must match
        // the sample's content unchanged.
        ASSERT_EQ(static_cast<int>(list.size()), mox_mmapjson_set_presets(list.c_str()));
        std::string after = slurp(path);
        EXPECT_EQ(before.size(), after.size());
        Json::Value v = parse(after);
        EXPECT_EQ(parse(sample(0).substr(0, sample(0).find("\r\n")))["data"]["card"],
                  v["data"]["card"]);
        Json::Value p = v["data"]["switch"]["presets"];
        EXPECT_EQ(list.empty() ? 0u : list == one ? 1u : 2u, p.size());
        if (!list.empty()) {
            EXPECT_EQ(-1, p[p.size() - 1]["value"][1]["in"].asInt());
        }
    }
    // The sample's presets start as [], so emptying them restores the file byte for byte.
    EXPECT_EQ(before, slurp(path));
}
