// Parsers of the Q3 identity, clock, system, network and serial-port
// commands. Texts are as the dispatcher hands them over: upper case, no
// blanks, one trailing space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mox_basetool.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_net.h"
#include "mox_prtl_q3_sys.h"

namespace {

// Table-driven checks of the Q3 system and network parsers: device name, serial number, model,
// clock, log tail, factory I/O counts, external syslog, addresses, masks, gateway, MAC, Ethernet
// port and baud rate. Each case gives a command text, the expected code (0, F or R) and, when
// accepted, what the parser must leave in its output; the output is checked only on acceptance.
// Some tests also drive the builders that turn parsed values back into text: the default name from
// a serial number, the clock string and the syslogd command line. The gateway consistency check is
// tested both alone and inside the full network-config parser.
constexpr int F = em_q3_err_form;   // 001
constexpr int R = em_q3_err_range;  // 003

// value is compared only when err is 0; refused cases keep an empty string there.
struct TextCase {
    const char* text;
    int err;
    const char* value;  // what the parser keeps, when it accepts
};

TEST(Q3SysParse, NameSerialAndModel)
{
    // Names are letters, digits, '-' and '_', up to 15 characters: "12345678901234A " (15) passes
    // and "123456789012345A " (16) is R. An all-digit name, a leading or trailing '-', a dot, a
    // quote, a newline and shell characters are all R, as is an empty text.
    const TextCase names[] = {
        {"ROOM-1 ", 0, "ROOM-1"}, {"ROOM_2 ", 0, "ROOM_2"}, {"A ", 0, "A"},
        {"123456789012345A ", R, ""}, {"12345678901234A ", 0, "12345678901234A"},
        {"1234 ", R, ""}, {"-ROOM ", R, ""}, {"ROOM- ", R, ""}, {" ", R, ""},
        {"ROOM.1 ", R, ""}, {"A;B ", R, ""}, {"A$(B) ", R, ""}, {"A\nB ", R, ""},
        {"A'B ", R, ""}, {"A\"B ", R, ""}, {"A`B` ", R, ""},
    };
    for (const TextCase& c : names) {
        char out[32] = "";
        EXPECT_EQ(mox_prtl_q3_parse_name(c.text, out, sizeof out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_STREQ(out, c.value) << c.text;
        }
    }
    // Serial numbers are exactly 14 digits; 13 or 15 digits or a letter is R, an empty text F.
    const TextCase sns[] = {
        {"00000000001234 ", 0, "00000000001234"}, {"0000000000123 ", R, ""},
        {"000000000012345 ", R, ""}, {"0000000000123A ", R, ""}, {" ", F, ""},
    };
    for (const TextCase& c : sns) {
        char out[32] = "";
        EXPECT_EQ(mox_prtl_q3_parse_sn(c.text, out, sizeof out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_STREQ(out, c.value) << c.text;
        }
    }
    // Models take up to 19 characters, so the 20-letter text is R; a newline is R, an empty text
    // F.
    const TextCase models[] = {
        {"XQ-1616ZJ-WM ", 0, "XQ-1616ZJ-WM"}, {"ABCDEFGHIJKLMNOPQRS ", 0, "ABCDEFGHIJKLMNOPQRS"},
        {"ABCDEFGHIJKLMNOPQRST ", R, ""}, {"A\nB ", R, ""}, {" ", F, ""},
    };
    for (const TextCase& c : models) {
        char out[32] = "";
        EXPECT_EQ(mox_prtl_q3_parse_model(c.text, out, sizeof out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_STREQ(out, c.value) << c.text;
        }
    }
    // The default name ends in the last four digits of the serial, so "12345" gives 2345 and a
    // short serial is used whole; an empty or null serial gives 0001.
    const struct {
        const char* sn;
        const char* name;
    } defaults[] = {{"00000000001234", "VELMAR_1234"}, {"1234", "VELMAR_1234"},
                    {"12345", "VELMAR_2345"}, {"", "VELMAR_0001"}, {nullptr, "VELMAR_0001"}};
    for (const auto& d : defaults) {
        char out[32];
        mox_prtl_q3_default_name(d.sn, out, sizeof out);
        EXPECT_STREQ(out, d.name) << (d.sn ? d.sn : "null");
    }
}

TEST(Q3SysParse, Time)
{
    // Weekday name, DD-MM-YYYY, HH:MM:SS, with SUN read as 0 and SAT as 6; years outside
    // 1970..2038, a bad month, day or hour, a wrong separator or a lone weekday give R, while
    // missing seconds or trailing text give F.
    const struct {
        const char* text;
        int err;
        int wday, day, month, year;
    } cases[] = {
        {"MON,29-05-2023,13:41:09 ", 0, 1, 29, 5, 2023},
        {"SUN,01-01-1970,00:00:00 ", 0, 0, 1, 1, 1970},
        {"SAT,31-12-2038,23:59:59 ", 0, 6, 31, 12, 2038},
        {"XYZ,29-05-2023,13:41:09 ", R, 0, 0, 0, 0}, {"MON;29-05-2023,13:41:09 ", R, 0, 0, 0, 0},
        {"MON,29-05-2039,13:41:09 ", R, 0, 0, 0, 0}, {"MON,29-05-1969,13:41:09 ", R, 0, 0, 0, 0},
        {"MON,29-13-2023,13:41:09 ", R, 0, 0, 0, 0}, {"MON,32-05-2023,13:41:09 ", R, 0, 0, 0, 0},
        {"MON,29-05-2023,24:00:00 ", R, 0, 0, 0, 0}, {"MON,29-05-2023,13:41 ", F, 0, 0, 0, 0},
        {"MON,29-05-2023,13:41:09X ", F, 0, 0, 0, 0}, {"MON ", R, 0, 0, 0, 0}, {" ", R, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        MOX_STRUCT_Q3_TIME t{};
        EXPECT_EQ(mox_prtl_q3_parse_time(c.text, &t), c.err) << c.text;
        if (c.err != 0)
            continue;
        EXPECT_EQ(t.wday, c.wday) << c.text;
        EXPECT_EQ(t.day, c.day) << c.text;
        EXPECT_EQ(t.month, c.month) << c.text;
        EXPECT_EQ(t.year, c.year) << c.text;
    }
    // The struct fields run wday, day, month, year, hour, minute, second, as the expected text
    // shows: wday 3 prints WED and each number is zero-padded to two digits.
    MOX_STRUCT_Q3_TIME t = {3, 1, 6, 2022, 9, 8, 7};
    char out[64];
    mox_prtl_q3_format_time(&t, out, sizeof out);
    EXPECT_STREQ(out, "WED,01-06-2022,09:08:07");
}

TEST(Q3SysParse, LogTailFctIoAndExtLog)
{
    const struct {
        const char* text;
        int err, lines;
    } tails[] = {{" ", 0, 10}, {"3 ", 0, 3}, {"65535 ", 0, 65535}, {"65536 ", R, 0},
                 {"X ", F, 0}, {"3X ", F, 0}, {"-3 ", F, 0}, {"3;LS ", F, 0}, {"0 ", R, 0}};
    for (const auto& c : tails) {
        int n = 0;
        EXPECT_EQ(mox_prtl_q3_parse_log_tail(c.text, &n), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(n, c.lines) << c.text;
        }
    }
    // Two numbers are needed; both come back and are folded into 1717 to check them in one
    // compare. A missing second number or trailing text is R.
    int in = 0, out = 0;
    EXPECT_EQ(mox_prtl_q3_parse_fct_io("17,17 ", &in, &out), 0);
    EXPECT_EQ(in * 100 + out, 1717);
    EXPECT_EQ(mox_prtl_q3_parse_fct_io("17 ", &in, &out), R);
    EXPECT_EQ(mox_prtl_q3_parse_fct_io("17,17X ", &in, &out), R);

    // ON takes an optional level and an optional remote host with an optional port; the builder
    // appends -b with the level and -R with the host, each only when given. OFF is accepted but
    // builds no command here. Quotes, backquotes, a newline, shell characters, a leading '-', an
    // empty level, port 0 or a port above 65535 all refuse with R.
    const struct {
        const char* text;
        int err;
        const char* cmd;  // the syslogd command for ON
    } logs[] = {
        {"ON ", 0, "start-stop-daemon -S --exec /sbin/syslogd -- -n -O /nandflash/log/messages -s 2000 -L  &"},
        {"ON,3 ", 0, "start-stop-daemon -S --exec /sbin/syslogd -- -n -O /nandflash/log/messages -s 2000 -L  -b3 &"},
        {"ON,3,10.0.0.9:514 ", 0, "start-stop-daemon -S --exec /sbin/syslogd -- -n -O /nandflash/log/messages -s 2000 -L  -b3 -R 10.0.0.9:514 &"},
        {"ON,3,LOGHOST ", 0, "start-stop-daemon -S --exec /sbin/syslogd -- -n -O /nandflash/log/messages -s 2000 -L  -b3 -R LOGHOST &"},
        {"OFF ", 0, nullptr},
        {"ON,3X ", R, nullptr}, {"ON,3;REBOOT ", R, nullptr}, {"ON,3,HOST;REBOOT ", R, nullptr}, {"ON,3,HOST:0 ", R, nullptr},
        {"ON,3,HOST:99999 ", R, nullptr}, {"ON,3,-HOST ", R, nullptr}, {"ON,3,$(X) ", R, nullptr}, {"ON,3,A`B` ", R, nullptr},
        {"ON,3,A'B ", R, nullptr}, {"ON,3,A\nB ", R, nullptr}, {"ON,,HOST ", R, nullptr}, {"MAYBE ", R, nullptr}, {" ", R, nullptr},
    };
    for (const auto& c : logs) {
        MOX_STRUCT_Q3_EXT_LOG log{};
        EXPECT_EQ(mox_prtl_q3_parse_ext_log(c.text, &log), c.err) << c.text;
        // Only accepted cases with an expected command build one; 256 bytes hold the longest
        // expected line.
        if (c.err != 0 || c.cmd == nullptr)
            continue;
        char cmd[256];
        mox_prtl_q3_ext_log_cmd(&log, cmd, sizeof cmd);
        EXPECT_STREQ(cmd, c.cmd) << c.text;
    }
}

TEST(Q3NetParse, AddressesMasksAndTheirConsistency)
{
    const struct {
        const char* text;
        int type, err;
    } cases[] = {
        {"192.168.1.50 ", em_net_arg_ip, 0},     {"192.168.1.0 ", em_net_arg_ip, R},
        {"10.255.255.255 ", em_net_arg_ip, R},   {"192.168.1.300 ", em_net_arg_ip, R},
        {"192.168.1 ", em_net_arg_ip, F},        {"192.168.1.5X ", em_net_arg_ip, R},
        {"192.168.1.5;X ", em_net_arg_ip, R},    {" ", em_net_arg_ip, F},
        {"224.0.0.0 ", em_net_arg_mask, 0},      {"255.255.255.252 ", em_net_arg_mask, 0},
        {"255.0.255.0 ", em_net_arg_mask, R},    {"255.255.255.254 ", em_net_arg_mask, R},
        {"192.0.0.0 ", em_net_arg_mask, R},      {"127.0.0.0 ", em_net_arg_mask, R},
        {"192.168.0.1 ", em_net_arg_gateway, 0}, {"99999999999.1.1.1 ", em_net_arg_ip, R},
    };
    for (const auto& c : cases) {
        int v[4];
        EXPECT_EQ(mox_prtl_q3_parse_net_addr(c.text, c.type, v), c.err) << c.text;
    }
    const int ip[4] = {192, 168, 1, 39}, mask[4] = {255, 255, 0, 0};
    const int same[4] = {192, 168, 0, 1}, other[4] = {192, 169, 0, 1};
    EXPECT_EQ(mox_prtl_q3_check_net_arg_gateway(ip, mask, same), 0);
    EXPECT_EQ(mox_prtl_q3_check_net_arg_gateway(ip, mask, other), -1);
    EXPECT_EQ(mox_prtl_q3_check_net_arg_gateway(ip, mask, ip), -1);

    int a[4], m[4], g[4];
    // A leading 0, then IP, mask and gateway; a leading 1 or a gateway outside the network is R, a
    // missing field or trailing text F. The sum checks that one part of each array was filled: 39
    // + 255 + 1.
    EXPECT_EQ(mox_prtl_q3_parse_net_config("0,192.168.1.39,255.255.0.0,192.168.0.1 ", a, m, g), 0);
    EXPECT_EQ(a[3] + m[1] + g[3], 39 + 255 + 1);
    EXPECT_EQ(mox_prtl_q3_parse_net_config("1,192.168.1.39,255.255.0.0,192.168.0.1 ", a, m, g), R);
    EXPECT_EQ(mox_prtl_q3_parse_net_config("0,192.168.1.39,255.255.0.0,10.0.0.1 ", a, m, g), R);
    EXPECT_EQ(mox_prtl_q3_parse_net_config("0,192.168.1.39,255.255.0.0 ", a, m, g), F);
    EXPECT_EQ(mox_prtl_q3_parse_net_config("0,192.168.1.39,255.255.0.0,192.168.0.1X ", a, m, g), F);
}

TEST(Q3NetParse, MacPortsAndRates)
{
    const struct {
        const char* text;
        int err;
    } macs[] = {
        {"00-11-22-33-44-55 ", 0}, {"0A-BB-CC-DD-EE-FF ", 0}, {"01-00-00-00-00-01 ", R},
        {"00-00-00-00-00-00 ", R}, {"FE-FF-FF-FF-FF-FF ", 0},  {"0-1-2-3-4-5 ", F},
        {"00-11-22-33-44-5G ", F}, {"00:11:22:33:44:55 ", F}, {"00-11-22-33-44-55X ", F},
        {"00-11-22-33-44-5; ", F}, {" ", F},
    };
    for (const auto& c : macs) {
        int mac[6];
        EXPECT_EQ(mox_prtl_q3_parse_mac(c.text, mac), c.err) << c.text;
    }
    const struct {
        const char* text;
        int err, udp, port;
    } ports[] = {
        {"TCP,5000 ", 0, 0, 5000}, {"UDP,50001 ", 0, 1, 50001}, {"TCP,65535 ", 0, 0, 65535},
        {"TCP,0 ", R, 0, 0}, {"TCP,65536 ", R, 0, 0}, {"TCP,-1 ", R, 0, 0}, {"XYZ,1 ", R, 0, 0}, {"TCP,1X ", R, 0, 0},
        {"TCP, ", R, 0, 0}, {"TCP,1;X ", R, 0, 0},
    };
    for (const auto& c : ports) {
        int udp = -1, port = -1;
        EXPECT_EQ(mox_prtl_q3_parse_eth_port(c.text, &udp, &port), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(udp, c.udp) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    const struct {
        const char* text;
        int err;
    } rates[] = {{"9600 ", 0}, {"19200 ", 0}, {"38400 ", 0}, {"57600 ", 0}, {"115200 ", 0},
                 {"4800 ", R}, {"230400 ", R}, {"X ", F}, {"9600X ", F}, {" ", F}};
    for (const auto& c : rates) {
        long r = 0;
        EXPECT_EQ(mox_prtl_q3_parse_baud(c.text, &r), c.err) << c.text;
    }
}

}  // namespace
