// The Q3 protocol on live ports of the registry: a pseudo-terminal as the
// user serial port and the web FIFO pair, each served by its own port thread.
// Runs in the sandbox (fixed /tmp paths of the web pipe and upgrade record).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "mox_ctc.h"
#include "mox_fifo.h"
#include "mox_hwwait.h"
#include "mox_prtl_q3.h"
#include "mox_serial.h"
#include "mox_test_wait.h"

namespace {

// The greeting of a device model never brought up: no box size, no routes.
const char kGreeting[] = "\r\nVelmar Electronics LTD.XQ-0000ZJ-WM Version 06.06.0001 \r\nVID \r\n~Protocol Start.\r\n";

struct Peer {
    const char* name;
    int wfd = -1;  // what the test writes (the client's side)
    int rfd = -1;  // what the test reads
};

void send_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            usleep(1000);
            continue;
        }
        ASSERT_GT(w, 0) << strerror(errno);
        off += static_cast<size_t>(w);
    }
}

class Q3Port : public ::testing::Test {
protected:
    static Peer uart;
    static Peer web;
    static std::string greeting;

    static void SetUpTestSuite()
    {
        mox_hwwait_set_scale(1);  // HELP's pacing, not its content, is scaled
        mox_ctc_init(0);
        mox_prtl_register(em_prtl_type_q3, mox_prtl_q3_init, mox_prtl_q3_destroy);

        // User serial port: the daemon holds the pty's slave, the test its master.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        struct termios tio;
        tcgetattr(master, &tio);
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
        int slave = -1;
        ASSERT_EQ(mox_buart_open_path(ptsname(master), &slave), 0);
        UART_PARAM up = {115200, em_uart_param_parity_N, em_uart_param_databits_8,
                         em_uart_param_stopbits_1};
        ASSERT_EQ(mox_buart_set_param(slave, up), 0);
        uart = {"uart", master, master};
        ASSERT_NE(mox_ctc_create(slave, em_port_type_uart, &up), pthread_t{0});
        greeting = read_until(master, "~Protocol Start.\r\n");

        // Web FIFO pair: the daemon's side through the runtime's transport,
        // the web programs' side opened here.
        ASSERT_EQ(mox_pip_web_open(1), 0);
        ASSERT_NE(mox_ctc_create(0, em_port_type_pip_web, nullptr), pthread_t{0});
        web.name = "web";
        web.wfd = open(MOX_PIP_WEB_SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        web.rfd = open(MOX_PIP_WEB_CLIENT_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(web.wfd, 0);
        ASSERT_GE(web.rfd, 0);
    }

    // Sends text, then a handshake as a marker, and returns everything up to
    // the marker's reply: a reply that should not exist shows up before it.
    static std::string exchange(const Peer& p, const std::string& text, const std::string& expect)
    {
        send_all(p.wfd, text + "#\r");
        return read_until(p.rfd, expect + "~01@ OK\r\n");
    }
};
Peer Q3Port::uart;
Peer Q3Port::web;
std::string Q3Port::greeting;

TEST_F(Q3Port, GreetingOnTheSerialPortOnly)
{
    EXPECT_EQ(greeting, kGreeting);
    EXPECT_EQ(exchange(web, "", ""), "~01@ OK\r\n");  // nothing came before the handshake
}

TEST_F(Q3Port, RepliesAndErrorFormsOnBothTransports)
{
    struct Case {
        std::string send;
        std::string reply;
    } cases[] = {
        {"#\r", "~01@ OK\r\n"},
        {"# \r", "~01@ OK\r\n"},
        {"#HELP 1|\r", "~01@HELP ERR 003\r\n~01@ OK\r\n"},
        {"#help 1\r", "~01@HELP ERR 003\r\n"},
        {"#5@HELP 1\r", "~05@HELP ERR 003\r\n"},
        {"#5@\r", "~05@ OK\r\n"},
        {"#0@HELP\r", "~01@ ERR 001\r\n"},
        {"#256@HELP\r", "~01@ ERR 001\r\n"},
        {"#HELP 1|DEBUG-HELP-NUM? 2\r", "~01@HELP ERR 003\r\n~01@DEBUG-HELP-NUM ERR 001\r\n"},
        {"#FOO\r", "~01@ ERR 002\r\n"},
        {"#FOO 1,2|HELP 3\r", "~01@ ERR 002\r\n~01@HELP ERR 003\r\n"},
        {"#VID |HELP 1\r", ""},
        {"#FOO 1#HELP 1\r", "~01@HELP ERR 003\r\n"},
        {"noise\n\r#HELP 1\r\n", "~01@HELP ERR 003\r\n"},
        {"#" + std::string(40, 'Q') + " 1\r", "~01@ ERR 002\r\n"},
        {"#end_of_list\r", "~01@ ERR 002\r\n"},
        // The row's parameter rule, checked before the handler; an
        // abbreviation answers under its long form, errors included.
        {"#INFO-IO? 1\r", "~01@INFO-IO ERR 001\r\n"},
        {"#LOCK-FP? X\r", "~01@LOCK-FP ERR 001\r\n"},
        {"#PLST? 1\r", "~01@PRST-LST ERR 001\r\n"},
        {"#V\r", "~01@VID ERR 001\r\n"},
        {"#V? 0\r", "~01@VID ERR 003\r\n"},
        {"#PSTO 0\r", "~01@PRST-STO ERR 003\r\n"},
        {"#V|INFO-IO? 2|HELP 1\r", "~01@VID ERR 001\r\n~01@INFO-IO ERR 001\r\n~01@HELP ERR 003\r\n"},
    };
    for (const Peer* p : {&uart, &web})
        for (const Case& c : cases)
            EXPECT_EQ(exchange(*p, c.send, c.reply), c.reply + "~01@ OK\r\n")
                << p->name << ": " << c.send;
}

TEST_F(Q3Port, BusyRuleAnswersErr006AndSilencesHandshake)
{
    mox_ctc_set_iapwork();
    send_all(uart.wfd, "#\r#HELP|HELP\r#\r#FOO\r");
    std::string got = read_until(uart.rfd, "~01@ ERR 006\r\n~01@ ERR 006\r\n");
    mox_ctc_clr_iapwork();
    EXPECT_EQ(got, "~01@ ERR 006\r\n~01@ ERR 006\r\n");

    // Another port owning a packet transfer has the same effect.
    mox_ctc_set_packetporcess(pthread_self());
    send_all(web.wfd, "#|HELP\r#5@VID? 1\r");
    got = read_until(web.rfd, "~05@ ERR 006\r\n");
    mox_ctc_clr_packetporcess(pthread_self());
    EXPECT_EQ(got, "~05@ ERR 006\r\n");

    EXPECT_EQ(exchange(uart, "", ""), "~01@ OK\r\n");
}

TEST_F(Q3Port, HelpListsIds8To107InByteOrderAndCountsItsBytes)
{
    const std::string tail = "\r\nTo get help for command use: HELP\r\n";
    send_all(uart.wfd, "#help\r");
    std::string got = read_until(uart.rfd, tail);
    ASSERT_GE(got.size(), tail.size());

    std::vector<std::string> lines;
    std::string body = got.substr(0, got.size() - tail.size());
    for (size_t pos = 0; pos < body.size();) {
        size_t end = body.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(body.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "~01@Device available protocol 7000 commands:");

    std::vector<std::string> expect;
    for (int id = 8; id <= 107; ++id)
        expect.push_back(mox_prtl_q3_cmd_entry(id)->cmdname);
    std::sort(expect.begin(), expect.end(),
              [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    std::vector<std::string> names;
    for (size_t i = 1; i < lines.size(); ++i)
        names.push_back(lines[i].substr(0, lines[i].find(' ') + 1));
    EXPECT_EQ(names, expect);

    auto line_of = [&](const std::string& name) {
        for (const std::string& l : lines)
            if (l.compare(0, name.size(), name) == 0)
                return l;
        return std::string();
    };
    EXPECT_EQ(line_of("VID "), std::string("VID             Set video switch state") + std::string(26, ' ') +
                                   "\tsyntax:<in> > <out> or '*'");
    EXPECT_EQ(line_of("MODEL? "), "MODEL?          Get device model" + std::string(48, ' '));
    EXPECT_EQ(line_of("EXT-CFGFILE? "), "EXT-CFGFILE?    Get configuration file status" +
                                           std::string(19, ' ') + "\tsyntax: ");

    std::string count = "~01@DEBUG-HELP-NUM " + std::to_string(got.size()) + "\r\n";
    EXPECT_EQ(exchange(uart, "#DEBUG-HELP-NUM?\r", count), count + "~01@ OK\r\n");
}

// Writes the record of a finished upgrade as the packet mode leaves it.
// A record with an outcome other than success carries it after the peers.
void write_upgrademsg(uint32_t cmd_id, const std::string& text, uint32_t port_type, const std::string& p1,
                      uint32_t outcome = 0)
{
    std::string s;
    auto be = [&](uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8)
            s.push_back(static_cast<char>((v >> sh) & 0xFF));
    };
    be(cmd_id);
    be(static_cast<uint32_t>(text.size()));
    s += text;
    be(port_type);
    std::string a = p1;
    a.resize(MOX_Q3_UPGRADEMSG_PARAM_LEN, '\0');
    s += a + std::string(MOX_Q3_UPGRADEMSG_PARAM_LEN, '\0');
    if (outcome != 0)
        be(outcome);
    unlink(MOX_Q3_UPGRADEMSG_PATH);
    int fd = open(MOX_Q3_UPGRADEMSG_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
}

TEST_F(Q3Port, HandshakeAnnouncesFinishedUpgradeOnTheStartingPortOnly)
{
    // A record naming a port type other than this one is not announced here.
    write_upgrademsg(e_mox_prtl_q3_set_load, "FW.BIN,12345 ", em_port_type_uart, "115200.0.8.1");
    g_mox_ctc_IAP_message_flag = 1;
    EXPECT_EQ(exchange(web, "", ""), "~01@ OK\r\n");
    EXPECT_EQ(g_mox_ctc_IAP_message_flag, 1);

    // A broken record is dropped without a reply.
    write_upgrademsg(9999, "FW.BIN,12345 ", em_port_type_uart, "");
    // The port reads the record after its handshake reply: the reply to a
    // following command shows that read is over before the record is rewritten.
    send_all(uart.wfd, "#\r#NOSUCH\r");
    EXPECT_EQ(read_until(uart.rfd, "~01@ ERR 002\r\n"), "~01@ OK\r\n~01@ ERR 002\r\n");
    EXPECT_EQ(g_mox_ctc_IAP_message_flag, 1);

    write_upgrademsg(e_mox_prtl_q3_set_load, "FW.BIN,12345 ", em_port_type_uart, "115200.0.8.1");
    send_all(uart.wfd, "#7@\r");
    EXPECT_EQ(read_until(uart.rfd, "~07@LOAD FW.BIN,12345 OK\r\n"), "~07@ OK\r\n~07@LOAD FW.BIN,12345 OK\r\n");
    EXPECT_EQ(g_mox_ctc_IAP_message_flag, 0);
    // Announced once; the reply to the command after the handshake shows the
    // port is past its read of the record before the next one is written.
    send_all(uart.wfd, "#\r#NOSUCH\r");
    EXPECT_EQ(read_until(uart.rfd, "~01@ ERR 002\r\n"), "~01@ OK\r\n~01@ ERR 002\r\n");

    // The job's own outcome, not a fixed OK; a job still waiting for its
    // restart is not announced.
    const struct {
        uint32_t outcome;
        const char* announced;
    } outcomes[] = {
        {em_iap_msg_failed, "~01@LOAD FW.BIN,12345 ERR 016\r\n"},
        {em_iap_msg_refused, "~01@LOAD FW.BIN,12345 ERR 007\r\n"},
        {em_iap_msg_pending, ""},
    };
    for (const auto& o : outcomes) {
        write_upgrademsg(e_mox_prtl_q3_set_load, "FW.BIN,12345 ", em_port_type_uart, "115200.0.8.1", o.outcome);
        g_mox_ctc_IAP_message_flag = 1;
        send_all(uart.wfd, "#\r#NOSUCH\r");
        EXPECT_EQ(read_until(uart.rfd, "~01@ ERR 002\r\n"), "~01@ OK\r\n" + std::string(o.announced) + "~01@ ERR 002\r\n")
            << o.outcome;
    }
}

}  // namespace
