// The panel board on ttyPSC3 and the EEPROM on i2c-0: exchanges as tables, key reports and repeats,
// faults, the EEPROM kept across restarts.
#include "sim_fixture.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

Bytes unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return b;
}

std::string tohex(const Bytes& b) {
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
        s += x;
    }
    return s;
}

// The board's frames carry the 8-bit sum of address .. data as check byte.
std::string answer(const std::string& cmd_and_data) {
    Bytes d = unhex(cmd_and_data);
    Bytes f{0xEB, 0x5F, d[0], (uint8_t)(d.size() - 1)};
    f.insert(f.end(), d.begin() + 1, d.end());
    unsigned sum = 0;
    for (size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back((uint8_t)sum == 0xEB ? 0x14 : (uint8_t)sum);
    return tohex(f);
}

const std::string k_version_query = "EB 5F 21 02 00 00 0F";
const std::string k_version_answer = answer("21 00 FA 01 05 00 03");

struct PanelRig {
    SimProc sim;
    UartClient line;
    explicit PanelRig(const std::vector<std::string>& args = {}) : sim(args), line(sim.sock("ttyPSC3")) {}
    bool ok() const { return sim.ready() && line.ok(); }
    std::string next(int timeout_ms = 2000) { return tohex(line.frame(timeout_ms)); }
    // Sends request bytes, then a version query: the frames before the version answer are the
    // request's answers, so a request without an answer costs no time-out.
    std::string exchange(const std::string& request) {
        line.raw(unhex(request));
        line.raw(unhex(k_version_query));
        std::string out;
        for (int i = 0; i < 8; ++i) {
            std::string f = next();
            if (f.empty() || f == k_version_answer) return out;
            out += (out.empty() ? "" : " | ") + f;
        }
        return out + " | ...";
    }
};

}  // namespace

TEST(SimPanel, RequestsAndAnswers) {
    PanelRig r;
    ASSERT_TRUE(r.ok());
    struct Case {
        const char* request;
        std::string answers;  // frames separated by " | "; "" = none
    } cases[] = {
        {"EB 5F 21 06 04 00 00 48 69 21 0F", answer("21 04 FA")},                  // text "Hi!" at 0,0
        {"EB 5F 21 06 04 01 25 41 42 43 0F", answer("21 04 FA")},                  // 37 + 3 = 40: fits
        {"EB 5F 21 06 04 01 26 41 42 43 0F", ""},                                  // runs past column 40
        {"EB 5F 21 05 04 02 00 41 0F", ""},                                        // no line 2
        {"EB 5F 21 05 01 80 00 00 05 0F", ""},                                     // steady: 31, 2, 0
        {"EB 5F 21 05 02 00 00 40 00 0F", ""},                                     // blink: 14
        {"EB 5F 21 05 06 00 01 80 00 0F", ""},                                     // keys: MENU, LOCK
        {"EB 5F 21 03 05 01 27 0F", ""},                                           // cursor
        {"EB 5F 21 04 01 00 00 00 0F", ""},                                        // LED mask too short
        {"EB 5F 21 01 09 0F", ""},                                                 // unknown function
        {"EB 50 21 02 00 00 0F", ""},                                              // another address
        {"EB 5F 21 06 04 00 EB 5F 21 05 01 80 00 00 05 0F", ""},                    // a start byte restarts
        {"00 11 EB 5F 21 04 04 00 27 58 AA", answer("21 04 FA")},                  // noise; any check byte
        {"EB 5F 20 01 0A 0F", answer("20 0A 01 00 00 02")},
        {"EB 5F 20 01 08 0F", answer("20 08 77")},                                 // two good supplies
        {"EB 5F 20 02 09 00 0F", answer("20 09 00 77 77")},                         // four good fans
        {"EB 5F 20 03 09 01 03 0F", answer("20 09 01 03 12 60")},                   // 2400 = 18 * 128 + 96
        {"EB 5F 20 03 09 01 04 0F", ""},                                           // no fan 4
        {"EB 5F 20 02 A0 00 0F", answer("20 A0 00 00 24 05 00 26 00")},
        {"EB 5F 20 05 09 02 01 10 20 0F", ""},
        {"EB 5F 20 06 A0 01 01 02 03 04 0F", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(r.exchange(c.request), c.answers) << c.request;
    EXPECT_EQ(r.sim.ctl("panel"), "LCD0 \"Hi!                                    X\"\n"
                                  "LCD1 \"                                     ABC\"\n"
                                  "LEDS 0x80000005 0x00004000\n"
                                  "KEYS 0x00018000\nOK\n");
    // Faults of the system-detect unit at run time.
    for (const char* c : {"sysdetect supply 0 bad", "sysdetect fan 1 stopped", "sysdetect sensor 1 70 over"})
        EXPECT_EQ(r.sim.ctl(c), "OK\n") << c;
    EXPECT_EQ(r.exchange("EB 5F 20 01 08 0F"), answer("20 08 70"));
    EXPECT_EQ(r.exchange("EB 5F 20 02 09 00 0F"), answer("20 09 00 57 77"));
    EXPECT_EQ(r.exchange("EB 5F 20 02 A0 00 0F"), answer("20 A0 00 00 24 05 02 46 00"));
    EXPECT_NE(r.sim.ctl("sysdetect").find("FAN 1 fitted=1 running=0 monitored=1 speed=2400\n"), std::string::npos);
    for (const char* bad : {"sysdetect fan 4 stopped", "sysdetect supply 0 fine", "sysdetect sensor 0 128",
                            "sysdetect sensor 0 50 under", "sysdetect fan 0"})
        EXPECT_EQ(r.sim.ctl(bad).compare(0, 4, "ERR "), 0) << bad;

    // Blink cycles show in the blink mask while they run.
    r.line.raw(unhex("EB 5F 21 03 03 07 01 0F"));
    EXPECT_EQ(r.exchange(""), "");
    EXPECT_NE(r.sim.ctl("panel").find("LEDS 0x80000005 0x00004080"), std::string::npos);
}

TEST(SimPanel, SystemDetectFromTheChassisFile) {
    PanelRig r({"--chassis", std::string(MOX_SIM_SRC) + "/chassis-32.json"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.exchange("EB 5F 20 01 08 0F"), answer("20 08 77 88"));  // supply 2 absent, padded
    EXPECT_EQ(r.exchange("EB 5F 20 02 09 00 0F"), answer("20 09 00 77 77 07"));  // fan 5 not fitted
    EXPECT_EQ(r.exchange("EB 5F 20 02 A0 00 0F"), answer("20 A0 00 00 23 00 00 29 02 00 27 07"));

    std::string dir = r.sim.dir();
    std::string absent = write_file(dir, "absent.json", R"({"panel": {"sysdetect": {"present": false}}})");
    PanelRig none({"--chassis", absent});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.exchange("EB 5F 20 01 0A 0F"), "");
    EXPECT_EQ(none.exchange("EB 5F 20 01 08 0F"), "");

    for (const char* bad : {R"({"panel": {"version": [1, 2, 3]}})", R"({"panel": {"version": [1, 235, 0, 0]}})",
                            R"({"panel": {"sysdetect": {"fans": [{"speed": 16384}]}}})",
                            R"({"panel": {"sysdetect": {"sensors": [{"status": 8}]}}})",
                            R"({"panel": {"sysdetect": {"supplies": [{"12v": 1}]}}})", R"({"panel": []})"}) {
        SimProc sim({"--chassis", write_file(dir, "bad.json", bad)});
        EXPECT_FALSE(sim.ready()) << bad;
    }
}

TEST(SimPanel, KeyReportsFollowTheHeldKeysAndRepeat) {
    PanelRig r;
    ASSERT_TRUE(r.ok());
    const std::string none = answer("21 07 00 00 00 00");
    EXPECT_EQ(r.sim.ctl("key 5 tap"), "OK\n");
    EXPECT_EQ(r.next(), answer("21 07 00 00 00 20"));
    EXPECT_EQ(r.next(), none);
    EXPECT_EQ(r.sim.ctl("key ESC+ENTER+LOCK"), "OK\n");
    EXPECT_EQ(r.next(), answer("21 07 00 01 0C 00"));
    EXPECT_EQ(r.next(), none);

    // Held: reported again and again until released.
    EXPECT_EQ(r.sim.ctl("key LOCK down"), "OK\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.next(), answer("21 07 00 01 00 00")) << i;
    EXPECT_EQ(r.sim.ctl("key TAKE down"), "OK\n");  // a second key changes the set
    std::string f;
    do f = r.next(); while (f == answer("21 07 00 01 00 00"));
    EXPECT_EQ(f, answer("21 07 00 01 40 00"));
    EXPECT_EQ(r.sim.ctl("key LOCK+TAKE up"), "OK\n");
    do f = r.next(); while (f == answer("21 07 00 01 40 00"));
    EXPECT_EQ(f, none);
    EXPECT_EQ(r.next(700), "");  // nothing held: no repeats

    // Disabled keys are not reported.
    r.line.raw(unhex("EB 5F 21 05 06 00 01 80 00 0F"));
    EXPECT_EQ(r.sim.ctl("key 1 tap"), "OK\n");
    EXPECT_EQ(r.sim.ctl("key MENU tap"), "OK\n");
    EXPECT_EQ(r.next(), answer("21 07 00 00 80 00"));
    EXPECT_EQ(r.next(), none);

    for (const char* bad : {"key", "key 10", "key esc", "key ESC+", "key ESC hold", "key ESC tap x"})
        EXPECT_EQ(r.sim.ctl(bad).compare(0, 4, "ERR "), 0) << bad;
}

TEST(SimPanel, Faults) {
    PanelRig r;
    ASSERT_TRUE(r.ok());
    // Silent: no answers, no key reports, and the text is not taken either; with a count, the
    // board answers again after that many requests.
    EXPECT_EQ(r.sim.ctl("fault panel silent"), "OK\n");
    EXPECT_EQ(r.sim.ctl("key 1 tap"), "OK\n");
    r.line.raw(unhex("EB 5F 21 04 04 00 00 58 0F"));
    r.line.raw(unhex(k_version_query));
    EXPECT_EQ(r.next(500), "");
    EXPECT_EQ(r.sim.ctl("fault panel silent 1"), "OK\n");
    r.line.raw(unhex(k_version_query));
    EXPECT_EQ(r.exchange(""), "");  // answered again
    EXPECT_NE(r.sim.ctl("panel").find("LCD0 \"    "), std::string::npos);

    // Foreign three times, then the board again.
    EXPECT_EQ(r.sim.ctl("fault panel foreign 3"), "OK\n");
    for (int i = 0; i < 3; ++i) {
        r.line.raw(unhex(k_version_query));
        EXPECT_EQ(tohex(r.line.bytes(10)), "EB 46 4F 52 45 49 47 4E 0D 0A") << i;
    }
    EXPECT_EQ(r.exchange(""), "");

    // Garbled: header kept, data and check byte corrupted; then none.
    EXPECT_EQ(r.sim.ctl("fault panel garbled"), "OK\n");
    r.line.raw(unhex(k_version_query));
    EXPECT_EQ(r.next(), "EB 5F 21 06 A5 5F A4 A0 A5 A6 76");
    EXPECT_EQ(r.sim.ctl("fault panel none"), "OK\n");
    EXPECT_EQ(r.exchange(""), "");

    for (const char* bad : {"fault panel loud", "fault panel none 3", "fault panel silent 0", "fault eeprom slow"})
        EXPECT_EQ(r.sim.ctl(bad).compare(0, 4, "ERR "), 0) << bad;
    // The log shows both directions.
    std::string log = r.sim.ctl("panel log");
    EXPECT_NE(log.find(" rx EB 5F 21 02 00 00 0F\n"), std::string::npos);
    EXPECT_NE(log.find(" tx EB 46 4F 52 45 49 47 4E 0D 0A\n"), std::string::npos);
    EXPECT_EQ(r.sim.ctl("panel send EB5F21 0507000000 0000"), "OK\n");
    EXPECT_EQ(r.next(), "EB 5F 21 05 07 00 00 00 00 00");
}
