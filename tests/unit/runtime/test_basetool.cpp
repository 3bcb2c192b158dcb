// Base tools: hex text, strings, CRC, network argument checks, shell helpers,
// the RTC socket path and the crash log.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mox_backtrace.h"
#include "mox_basetool.h"
#include "mox_hwwait.h"

// Tests of the base tool library, one area per test: hex text both ways, string clean-up, CRC-16,
// network argument checks, running and quoting shell commands, run-time clocks, the hardware-wait
// scale, the RTC client over a Unix socket and the crash handler that writes a log. Most tests
// call a tool on a fixed input and compare its exact result, including the return value that
// reports failure. The RTC test plays the clock itself with a thread answering on /dev/rtc0, and
// the crash test forks a child, so the process the signal ends is not the test runner.
TEST(Hex, Str2Hex)
{
    char v = 0;
    EXPECT_EQ(mox_btool_str2hex("7f", 2, &v), 0);
    EXPECT_EQ(static_cast<unsigned char>(v), 0x7F);
    // Returns 2 for a character that is not hex and 1 when the text is too short or null.
    EXPECT_EQ(mox_btool_str2hex("G1", 2, &v), 2);
    EXPECT_EQ(mox_btool_str2hex("7", 1, &v), 1);
    EXPECT_EQ(mox_btool_str2hex(nullptr, 2, &v), 1);
}

TEST(Hex, SprintfIntervalFollowsEveryByteAndTruncatesWhole)
{
    const char data[] = {0x01, static_cast<char>(0xAB)};
    char out[16];
    // The interval follows every byte, the last included, so two bytes with " " give "01 AB ";
    // with a null interval the bytes run together.
    EXPECT_EQ(mox_btool_sprintf_hex_array(out, sizeof out, data, 2, " "), 0);
    EXPECT_STREQ(out, "01 AB ");
    EXPECT_EQ(mox_btool_sprintf_hex_array(out, sizeof out, data, 2, nullptr), 0);
    EXPECT_STREQ(out, "01AB");
    char small[6];  // room for "01 " and the terminator, not for a second byte
    // A byte whose text and interval do not both fit is left out entirely, never cut.
    mox_btool_sprintf_hex_array(small, sizeof small, data, 2, " ");
    EXPECT_STREQ(small, "01 ");
}

TEST(Hex, ScanWithAndWithoutInterval)
{
    char data[8];
    int n = 0;
    // Groups split at the interval; a group that is not hex stores 0 but still counts, so n is 4.
    EXPECT_EQ(mox_btool_scanef_hex_array("01 AB zz 7f", " ", data, 8, &n), 0);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(static_cast<unsigned char>(data[1]), 0xAB);
    EXPECT_EQ(data[2], 0);  // not hex gives 0
    EXPECT_EQ(static_cast<unsigned char>(data[3]), 0x7F);
    // Without an interval each two characters make a byte and a trailing lone digit is dropped:
    // "0102030" gives 3 bytes.
    EXPECT_EQ(mox_btool_scanef_hex_array("0102030", nullptr, data, 8, &n), 0);
    EXPECT_EQ(n, 3);
    // n stops at the buffer size of 2, whatever the text holds.
    EXPECT_EQ(mox_btool_scanef_hex_array("01020304", nullptr, data, 2, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(mox_btool_scanef_hex_array(nullptr, nullptr, data, 2, &n), 1);
}

TEST(Strings, CleanUpAndCompare)
{
    char s[] = " a b\r\nc ";
    // Each clean-up returns the length of the string it was given: 8 for the original, then 5 for
    // "ab\r\nc".
    EXPECT_EQ(mox_btool_del_str_sp(s), 8);
    EXPECT_STREQ(s, "ab\r\nc");
    EXPECT_EQ(mox_btool_del_str_0A(s), 5);
    EXPECT_STREQ(s, "abc");
    // strB2b upper-cases the first 2 characters, and rollback reverses the first 3 in place.
    mox_btool_strB2b(s, 2);
    EXPECT_STREQ(s, "ABc");
    mox_btool_rollback(s, 3);
    EXPECT_STREQ(s, "cBA");
    EXPECT_LT(mox_btool_strcmp("AB", "AC"), 0);
    EXPECT_GT(mox_btool_strcmp("ABC", "AB"), 0);
    EXPECT_EQ(mox_btool_strcmp("AB", "AB"), 0);
    // A null side sorts first: null against text gives -1, text against null 1.
    EXPECT_EQ(mox_btool_strcmp(nullptr, "A"), -1);
    EXPECT_EQ(mox_btool_strcmp("A", nullptr), 1);
}

TEST(Crc, XmodemCheckValueAndContinuation)
{
    const unsigned char msg[] = "123456789";
    // 0x31C3 is the CRC-16/XMODEM check value for "123456789"; passing an earlier result as the
    // start value continues the CRC across split buffers.
    EXPECT_EQ(mox_btool_do_crc16(0, msg, 9), 0x31C3);
    unsigned short part = mox_btool_do_crc16(0, msg, 4);
    EXPECT_EQ(mox_btool_do_crc16(part, msg + 4, 5), 0x31C3);

    char path[] = "/tmp/crcXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string big(1000, 'x');
    big += "123456789";
    ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(mox_btool_get_file_size(fd), static_cast<long>(big.size()));
    close(fd);
    // The file CRC must equal the in-memory CRC of the same 1009 bytes; a file that cannot be
    // opened gives 0.
    EXPECT_EQ(mox_btool_file_crc16(path),
              mox_btool_do_crc16(0, reinterpret_cast<const unsigned char*>(big.data()),
                                 static_cast<unsigned>(big.size())));
    unlink(path);
    EXPECT_EQ(mox_btool_file_crc16("/nonexistent/file"), 0);
}

struct NetCase {
    int type;
    const char* text;
    int expect;
};

TEST(NetArg, Table)
{
    // As the cases show, type 0 is a host IP, 1 a mask, 2 a gateway and 3 a MAC; a trailing space
    // or a missing part gives -1, and lower-case MAC hex passes.
    const NetCase cases[] = {
        {1, "255.255.255.0", 0},     {1, "224.0.0.0", 0},        {1, "255.255.255.254", -1},
        {1, "255.0.255.0", -1},      {1, "192.0.0.0", -1},       {1, "0.0.0.0", -1},
        {1, "255.255.255.252", 0},   {0, "192.168.0.0", -1},     {0, "10.255.255.255", -1},
        {0, "0.0.0.1", 0},           {0, "192.168.0.168", 0},    {0, "256.1.1.1", -1},
        {0, "1.2.3", -1},            {0, "1.2.3.4 ", -1},        {2, "192.168.0.1", 0},
        {2, "192.168.0.0", -1},      {3, "00-1A-2B-3C-4D-5E", 0}, {3, "01-00-5E-00-00-01", -1},
        {3, "FF-FF-FF-FF-FF-FF", -1}, {3, "00-00-00-00-00-00", -1}, {3, "00-1A-2B-3C-4D-5E ", -1},
        {3, "00-1A-2B-3C-4D", -1},   {3, "00-1a-2b-3c-4d-5e", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mox_btool_check_net_arg_str(c.type, c.text, nullptr), c.expect)
            << "type " << c.type << " '" << c.text << "'";
    int v[4] = {1, 2, 3, 4};
    // A type number outside the known ones gives -2.
    EXPECT_EQ(mox_btool_check_net_arg(7, v), -2);
}

TEST(Shell, SystemAndShellBack)
{
    // system returns a wait status, so the exit code is taken with WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(mox_btool_system("exit 3")), 3);
    char back[8];
    int n = mox_btool_get_shell_back("printf 'ab\\ncdefghijkl\\n'", back, sizeof back);
    // Output is cut to the buffer: 8 bytes hold 7 characters and the terminator, and n counts what
    // was kept.
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(back, "ab\ncdef");
    // A quoted word stays one word, whatever it holds.
    std::string cmd = "printf %s " + mox_btool_shell_quote("a'b; echo x $(id)");
    n = mox_btool_get_shell_back(cmd.c_str(), back, sizeof back);
    char big[64];
    n = mox_btool_get_shell_back(cmd.c_str(), big, sizeof big);
    // Through a 64-byte buffer the quoted word comes back unchanged, 17 characters with its quote,
    // semicolon and $( ) intact.
    EXPECT_STREQ(big, "a'b; echo x $(id)");
    EXPECT_EQ(n, 17);
}

TEST(Time, RuntimeAndTimerText)
{
    uint32_t a = mox_btool_get_runtime();
    EXPECT_NE(a, 0u);
    EXPECT_GT(mox_btool_get_runtimesec(), 0);
    char small[47];
    // A 47-byte buffer is refused with -1; with room, the text starts with "RUN-TIMER ".
    EXPECT_EQ(mox_btool_printtimer_tobuffer(small, sizeof small), -1);
    char buf[64];
    int n = mox_btool_printtimer_tobuffer(buf, sizeof buf);
    EXPECT_GT(n, 10);
    EXPECT_EQ(std::string(buf).rfind("RUN-TIMER ", 0), 0u);
}

TEST(HwWait, ScaleApplies)
{
    mox_hwwait_set_scale(20);
    // Scale 20 makes waits run at 20 per thousand, so 1000 ms becomes 20; scale 0 is stored as 1,
    // and 1000 leaves times unchanged.
    EXPECT_EQ(mox_hwwait_scaled_ms(1000), 20u);
    mox_hwwait_ms(100);  // 2 ms real
    mox_hwwait_set_scale(0);
    EXPECT_EQ(mox_hwwait_get_scale(), 1u);
    mox_hwwait_set_scale(1000);
    EXPECT_EQ(mox_hwwait_scaled_ms(100), 100u);
}

// A scripted RTC peer on a real socket at the device path (this test runs in
// the sandbox, where /dev is the sandbox's own).
TEST(Rtc, SocketPathReadAndSet)
{
    // A node left from an earlier run would make bind fail, so it is removed first.
    unlink("/dev/rtc0");
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/rtc0");
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(listen(srv, 4), 0);
    std::vector<std::string> seen;
    // The peer takes one connection per request, reads one line up to the newline, records it and
    // replies with the next scripted answer: a TIME reply, then OK, then an error.
    std::thread peer([&] {
        const char* answers[] = {"TIME 5 4 3 2 1 126 6 31 0\n", "OK\n", "ERR EINVAL\n"};
        for (const char* answer : answers) {
            int c = accept(srv, nullptr, nullptr);
            std::string line;
            char ch;
            while (read(c, &ch, 1) == 1 && ch != '\n')
                line += ch;
            seen.push_back(line);
            ASSERT_EQ(write(c, answer, strlen(answer)), static_cast<ssize_t>(strlen(answer)));
            close(c);
        }
    });
    struct rtc_time tm;
    memset(&tm, 0, sizeof tm);
    // The TIME reply's nine numbers fill the struct in order: 5 lands in seconds, 2 in the day of
    // month, 126 in the year and 31 in the day of year.
    EXPECT_EQ(mox_btool_get_rc(&tm), 0);
    EXPECT_EQ(tm.tm_sec, 5);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_year, 126);
    EXPECT_EQ(tm.tm_yday, 31);
    tm.tm_min = 59;
    // The SET line carries the same nine fields in the same order, so the changed minute shows as
    // 59 in second place.
    EXPECT_EQ(mox_btool_set_rc(&tm), 0);
    tm.tm_hour = 77;
    // The ERR reply makes set return -1.
    EXPECT_EQ(mox_btool_set_rc(&tm), -1);
    peer.join();
    close(srv);
    unlink("/dev/rtc0");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET");
    EXPECT_EQ(seen[1], "SET 5 59 3 2 1 126 6 31 0");
    // A null struct is refused with -1; once the node is gone the call fails with a negative code.
    EXPECT_EQ(mox_btool_get_rc(nullptr), -1);
    EXPECT_LT(mox_btool_get_rc(&tm), 0);  // no node at all
}

TEST(Backtrace, CrashWritesLogAndExitsOne)
{
    char dir[] = "/tmp/btXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The crash runs in a forked child inside a temporary directory, so backtrace.log lands there,
    // with stdout sent to /dev/null.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir) != 0)
            _exit(9);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        mox_backtrace_init();
        raise(SIGSEGV);
        // This exit is reached only if the handler returns, and the check for exit code 1 would
        // catch it.
        _exit(8);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream log(std::string(dir) + "/backtrace.log");
    std::stringstream text;
    text << log.rdbuf();
    std::string s = text.str();
    // The log must start with "buid data " and hold the error data, the backtrace count and the
    // closing line.
    EXPECT_EQ(s.rfind("buid data ", 0), 0u) << s;
    EXPECT_NE(s.find("\nerror data"), std::string::npos);
    EXPECT_NE(s.find("backtrace() returned "), std::string::npos);
    EXPECT_NE(s.find("end--------------------------------------\n\n"), std::string::npos);
}
