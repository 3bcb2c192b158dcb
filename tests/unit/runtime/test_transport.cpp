// Serial layer on a pseudo-terminal and the FIFO pipe transports on the real
// FIFO files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "mox_fifo.h"
#include "mox_port_ctrl.h"
#include "mox_serial.h"
#include "test_prtl.h"

namespace {
// Starts from speed -1 and the N/8/1 defaults, so any field mox_buart_get_param does not fill in
// stays at those values and a speed check then sees -1.
UART_PARAM params_of(int fd)
{
    UART_PARAM p = {-1, em_uart_param_parity_N, em_uart_param_databits_8,
                    em_uart_param_stopbits_1};
    mox_buart_get_param(fd, &p);
    return p;
}

// Field-by-field equality over the four parameters the parser fills in.
bool same(const UART_PARAM& a, const UART_PARAM& b)
{
    return a.speed == b.speed && a.em_parity == b.em_parity && a.em_databits == b.em_databits &&
           a.em_stopbits == b.em_stopbits;
}

// fd starts at 5 so the test proves a refused open writes -1 into it; port number 0, a null out
// pointer and closing -1 are all refused with -1.
TEST(Serial, OpenRefusesBadNumbers)
{
    int fd = 5;
    EXPECT_EQ(mox_buart_open(0, &fd), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(mox_buart_open(1, nullptr), -1);
    EXPECT_EQ(mox_buart_close(-1), -1);
}

// Shows the parser's rules: parity letters are taken in either case, an unknown parity letter
// gives N, unreadable data bits and stop bits give 7 and 2, and the trailing semicolon is
// optional. A text cut short returns a positive code that grows with the fields read ("" → 2,
// "9600" → 3, "9600;N" → 4, "9600;N;8" → 5).
TEST(Serial, ParameterTexts)
{
    const UART_PARAM unset = {-1, em_uart_param_parity_N, em_uart_param_databits_8,
                              em_uart_param_stopbits_1};
    struct Case {
        const char* text;
        int rc;
        UART_PARAM parsed;
    } cases[] = {
        {"38400;e;7;2;", 0, {38400, em_uart_param_parity_E, em_uart_param_databits_7, em_uart_param_stopbits_2}},
        {"9600;X;8;1", 0, {9600, em_uart_param_parity_N, em_uart_param_databits_8, em_uart_param_stopbits_1}},
        {"115200;o;8;1;", 0, {115200, em_uart_param_parity_O, em_uart_param_databits_8, em_uart_param_stopbits_1}},
        {"4800;S;x;3", 0, {4800, em_uart_param_parity_S, em_uart_param_databits_7, em_uart_param_stopbits_2}},
        {"9600;N", 4, unset},
        {"9600;N;8", 5, unset},
        {"9600", 3, unset},
        {"", 2, unset},
    };
    for (const Case& c : cases) {
        // Each case starts from unset, so a refused text must leave all four fields as they were.
        UART_PARAM got = unset;
        EXPECT_EQ(mox_buart_parse_param_string(c.text, &got), c.rc) << c.text;
        EXPECT_TRUE(same(got, c.parsed)) << c.text;
    }
}

// 14400 is not an accepted rate: the text form returns -1, mox_buart_set_speed returns -2, and the
// line keeps 19200. A short text returns the parser's code 4, and a null text or descriptor -1
// returns 1.
TEST(Serial, ParametersOnALine)
{
    // A pseudo-terminal keeps the rate (it has no parity or 7-bit mode).
    TestPty pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(mox_buart_set_param_string(pty.slave, "19200;N;8;1;"), 0);
    EXPECT_EQ(params_of(pty.slave).speed, 19200);
    EXPECT_EQ(mox_buart_set_param_string(pty.slave, "9600;N"), 4);
    EXPECT_EQ(mox_buart_set_param_string(pty.slave, "14400;N;8;1"), -1);
    EXPECT_EQ(mox_buart_set_speed(pty.slave, 14400), -2);
    EXPECT_EQ(params_of(pty.slave).speed, 19200);
    EXPECT_EQ(mox_buart_set_param_string(pty.slave, "57600;N;8;1"), 0);
    EXPECT_EQ(params_of(pty.slave).speed, 57600);
    EXPECT_EQ(mox_buart_set_param_string(pty.slave, nullptr), 1);
    EXPECT_EQ(mox_buart_set_param_string(-1, "9600;N;8;1"), 1);
    close(pty.slave);
}

TEST(Serial, TimedReadAndRawBytes)
{
    TestPty pty;
    UART_PARAM p = {115200, em_uart_param_parity_N, em_uart_param_databits_8,
                    em_uart_param_stopbits_1};
    ASSERT_EQ(mox_buart_set_param(pty.slave, p), 0);
    char buf[16];
    EXPECT_EQ(mox_buart_read(pty.slave, buf, sizeof buf, nullptr), 0);  // nothing within 300 ms
    // Raw mode: CR, NUL and control characters pass untouched.
    const char bytes[] = {'#', '\r', '\0', 0x03, '\n'};
    ASSERT_TRUE(test_write_all(pty.master, std::string(bytes, sizeof bytes)));
    std::string got;
    // The pty may hand the five bytes over in several reads, so this collects until all have
    // arrived; a zero or negative read ends the test.
    while (got.size() < sizeof bytes) {
        int n = mox_buart_read(pty.slave, buf, sizeof buf, nullptr);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, std::string(bytes, sizeof bytes));
    EXPECT_EQ(mox_buart_write(pty.slave, "ok", 2, nullptr), 2);
    EXPECT_EQ(read_until(pty.master, "ok"), "ok");
    // The peer went away: the read fails and ends the port.
    pty.close_master();
    EXPECT_LT(mox_buart_read(pty.slave, buf, sizeof buf, nullptr), 0);
    close(pty.slave);
}

// mox_usb_write splits 70 bytes into 32 + 32 + 6. SOCK_SEQPACKET keeps each piece separate, and
// MSG_DONTWAIT makes a missing piece fail at once instead of blocking.
TEST(Serial, UsbWritesInPiecesOf32)
{
    // A packet socket keeps the boundary of every write.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string reply(70, 'r');
    EXPECT_EQ(mox_usb_write(sv[0], reply.data(), 70, nullptr), 70);
    char buf[128];
    for (ssize_t want : {32, 32, 6})
        EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), want);
    close(sv[1]);
    // A failed piece is a failed write.
    EXPECT_LT(mox_usb_write(sv[0], reply.data(), 70, nullptr), 0);
    close(sv[0]);
}

// The FIFO paths are fixed names shared with the rest of the system, so every Fifo test is skipped
// outside the sandbox.
class Fifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test_in_sandbox())
            GTEST_SKIP() << "uses the fixed FIFO paths: run inside vdev/sandbox";
    }
};

// Role 2 is neither server (1) nor client (0): the open fails and creates neither file. Reads and
// writes on port 1 return -1 too.
TEST_F(Fifo, OpenRoleMustBeServerOrClient)
{
    unlink(MOX_PIP_WEB_SERVER_FIFO);
    unlink(MOX_PIP_WEB_CLIENT_FIFO);
    EXPECT_EQ(mox_pip_web_open(2), -1);
    struct stat st;
    EXPECT_NE(lstat(MOX_PIP_WEB_SERVER_FIFO, &st), 0);
    EXPECT_NE(lstat(MOX_PIP_WEB_CLIENT_FIFO, &st), 0);
    EXPECT_EQ(mox_pip_read_bytes(1, nullptr, 4), -1);
    EXPECT_EQ(mox_pip_write_bytes(1, "x", 1), -1);
}

TEST_F(Fifo, ServerWritesBeforeThePeerAndDropsWhenFull)
{
    // Server role creates the FIFOs; a second open finds them in place and still returns 0.
    ASSERT_EQ(mox_pip_open(1), 0);
    ASSERT_EQ(mox_pip_open(1), 0);  // the files exist already: reused
    // No front-panel program yet: the text waits in the FIFO, no SIGPIPE.
    EXPECT_EQ(mox_pip_write(0, "hello", 5, nullptr), 5);
    std::string block(4096, 'x');
    int n = 1;
    // Fills the FIFO with 4096-byte blocks until a write returns 0, meaning the data was dropped
    // rather than the call blocking; 1000 tries bound the loop.
    for (int i = 0; i < 1000 && n > 0; ++i)
        n = mox_pip_write(0, block.data(), static_cast<int>(block.size()), nullptr);
    EXPECT_EQ(n, 0);

    // Only after the fill does a reader appear; the first bytes it sees must still be the "hello"
    // written before the FIFO filled.
    int rd = open(MOX_PIP_CLIENT_FIFO, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(read_until(rd, "hello", 2000).substr(0, 5), "hello");
    close(rd);
    mox_pip_close(0);
}

TEST_F(Fifo, PeerThatClosesLeavesQuietReads)
{
    ASSERT_EQ(mox_pip_web_open(1), 0);
    char buf[16];
    // With nothing written, mox_pip_web_blockread returns 0 after its 100 ms wait.
    EXPECT_EQ(mox_pip_web_blockread(0, buf, sizeof buf, 100), 0);
    int wr = open(MOX_PIP_WEB_SERVER_FIFO, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(wr, 0);
    ASSERT_TRUE(test_write_all(wr, "abc"));
    close(wr);
    EXPECT_EQ(mox_pip_web_read(0, buf, sizeof buf, nullptr), 3);
    // The writer is gone: no end-of-file reported again and again, only
    // "nothing arrived" after the wait.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mox_pip_web_blockread(0, buf, sizeof buf, 50), 0);
    mox_pip_web_close(0);
}

TEST_F(Fifo, ClientAndServerTalk)
{
    ASSERT_EQ(mox_pip_open(1), 0);
    pid_t child = fork();
    // The child plays the client role with the same library; both sides retry up to 100 times, and
    // the child's exit code is 0 only when it received exactly "answer".
    if (child == 0) {
        // The front-panel side, with the same code.
        mox_pip_open(0);
        mox_pip_write_bytes(0, "ask", 3);
        char buf[16];
        int n = 0;
        for (int i = 0; i < 100 && n <= 0; ++i)
            n = mox_pip_blockread(0, buf, sizeof buf, 100);
        _exit(n == 6 && memcmp(buf, "answer", 6) == 0 ? 0 : 1);
    }
    char buf[16];
    int n = 0;
    for (int i = 0; i < 100 && n <= 0; ++i)
        n = mox_pip_read(0, buf, sizeof buf, nullptr);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ask");
    EXPECT_EQ(mox_pip_write(0, "answer", 6, nullptr), 6);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    mox_pip_close(0);
}

// A symbolic link to a regular file sits where the server FIFO belongs. Opening must put a real
// FIFO at the path, and the link target must still be a regular 4-byte file holding "keep".
TEST_F(Fifo, SomethingElseAtThePathIsReplacedNotFollowed)
{
    mox_pip_close(0);
    unlink(MOX_PIP_SERVER_FIFO);
    int fd = open("/tmp/precious", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(test_write_all(fd, "keep"));
    close(fd);
    ASSERT_EQ(symlink("/tmp/precious", MOX_PIP_SERVER_FIFO), 0);
    ASSERT_EQ(mox_pip_open(1), 0);
    struct stat st;
    ASSERT_EQ(lstat(MOX_PIP_SERVER_FIFO, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat("/tmp/precious", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    mox_pip_close(0);
}
}  // namespace
