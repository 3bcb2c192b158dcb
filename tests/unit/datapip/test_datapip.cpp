// The bridge as the super-server starts it: the client connection on standard
// input and output, a scripted daemon on a real local socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// One running bridge process and the test's end of the socket pair that stands for the client.
struct Bridge {
    pid_t pid = -1;
    int client = -1;  // the test's end of the client connection
};

class DataPip : public ::testing::Test {
protected:
    std::string dir, path;
    int server = -1;

    // Each test gets a private folder holding the listening socket "sock" that the bridge is
    // pointed at with --server-addr. The test accepts the bridge's connection itself, playing the
    // daemon.
    void SetUp() override
    {
        char tmpl[] = "/tmp/datapipXXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/sock";
        server = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(server, 4), 0);
    }
    void TearDown() override
    {
        close(server);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // The child gets sv[1] as both standard input and output, with standard error going to
    // /dev/null. It runs with exactly the given arguments and environment. SOCK_DGRAM keeps
    // message boundaries for the UDP case. The parent closes sv[1], so once the bridge exits,
    // reads on client see end of file.
    Bridge start(std::vector<std::string> args, std::vector<std::string> env, int type = SOCK_STREAM)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        Bridge b;
        b.pid = fork();
        if (b.pid == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::vector<char*> argv{const_cast<char*>(MOX_DATA_PIP)};
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(MOX_DATA_PIP, argv.data(), envp.data());
            _exit(127);
        }
        close(sv[1]);
        b.client = sv[0];
        return b;
    }

    std::string addr_arg() { return "--server-addr=" + path; }
};

// Reads one byte at a time so no bytes past the newline are taken from the socket. The newline is
// dropped. End of file or an error returns what was read so far.
std::string read_line(int fd)
{
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        s += c;
    return s;
}

// Collects until want bytes have arrived, 10 s pass with no data, or the peer closes. A single
// read of up to 256 bytes can return more than want.
std::string read_some(int fd, size_t want)
{
    std::string s;
    while (s.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Maps a signal death to 128 plus the signal number, so SIGKILL gives 137, and a normal exit to
// its status.
int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The variables as the super-server sets them. The tests expect the bridge to send PROTO, then the
// local address, then the remote address, whatever their order here, and never PATH.
const std::vector<std::string> k_tcp_env = {
    "PATH=/bin", "TCPREMOTEADDR=10.0.0.9:40000", "PROTO=TCP", "TCPLOCALADDR=192.168.1.39:5000"};
}  // namespace

// After the three environment lines the daemon answers "environs ok" before any data moves in
// either direction.
TEST_F(DataPip, HandshakeThenBothDirectionsThenClientCloseKeepsLastBytes)
{
    Bridge b = start({addr_arg(), "--server-type=unix"}, k_tcp_env);
    int d = accept(server, nullptr, nullptr);
    ASSERT_GE(d, 0);
    EXPECT_EQ(read_line(d), "PROTO=TCP");
    EXPECT_EQ(read_line(d), "TCPLOCALADDR=192.168.1.39:5000");
    EXPECT_EQ(read_line(d), "TCPREMOTEADDR=10.0.0.9:40000");
    ASSERT_EQ(write(d, "environs ok\n", 12), 12);

    ASSERT_EQ(write(d, "~01@ OK\r\n", 9), 9);
    EXPECT_EQ(read_some(b.client, 9), "~01@ OK\r\n");
    // The last command and the close arrive together: the command still reaches the daemon.
    ASSERT_EQ(write(b.client, "#VID 1>2\r", 9), 9);
    shutdown(b.client, SHUT_WR);
    EXPECT_EQ(read_some(d, 9), "#VID 1>2\r");
    EXPECT_EQ(wait_exit(b.pid), 0);
    char c;
    EXPECT_EQ(read(d, &c, 1), 0);  // the bridge closed its daemon side
    close(d);
    close(b.client);
}

// The daemon closing its side right after the handshake makes the bridge exit with status 0.
TEST_F(DataPip, DaemonCloseEndsTheBridge)
{
    Bridge b = start({addr_arg()}, k_tcp_env);
    int d = accept(server, nullptr, nullptr);
    for (int i = 0; i < 3; ++i)
        read_line(d);
    ASSERT_EQ(write(d, "environs ok\n", 12), 12);
    close(d);
    EXPECT_EQ(wait_exit(b.pid), 0);
    close(b.client);
}

// The test output reads --timeout=10 as 1 s. The daemon keeps sending, yet the bridge must still
// end, so only client silence counts toward the timeout.
TEST_F(DataPip, SilentUdpClientIsDroppedEvenWhileTheDaemonTalks)
{
    Bridge b = start({addr_arg(), "--timeout=10"},
                     {"PROTO=UDP", "UDPLOCALADDR=1.2.3.4:50000", "UDPREMOTEADDR=5.6.7.8:9"},
                     SOCK_DGRAM);
    int d = accept(server, nullptr, nullptr);
    EXPECT_EQ(read_line(d), "PROTO=UDP");
    EXPECT_EQ(read_line(d), "UDPLOCALADDR=1.2.3.4:50000");
    EXPECT_EQ(read_line(d), "UDPREMOTEADDR=5.6.7.8:9");
    ASSERT_EQ(write(d, "environs ok\n", 12), 12);
    // Keep talking from the daemon side; the client stays silent.
    for (int i = 0; i < 100; ++i) {
        // Checks every 100 ms for up to about 10 s. Setting pid to -1 records that the bridge was
        // reaped, so the cleanup below does not kill a reused pid.
        if (waitpid(b.pid, nullptr, WNOHANG) == b.pid) {
            b.pid = -1;
            break;
        }
        // The bridge may end between the look above and this write: no SIGPIPE then.
        (void)!send(d, "x", 1, MSG_NOSIGNAL);
        usleep(100 * 1000);
    }
    EXPECT_EQ(b.pid, -1) << "bridge still running after 10 s with --timeout=10 (1 s)";
    if (b.pid > 0) {
        kill(b.pid, SIGKILL);
        wait_exit(b.pid);
    }
    close(d);
    close(b.client);
}

// With no socket at the address the bridge exits with status 1 without waiting.
TEST_F(DataPip, MissingDaemonSocketEndsAtOnce)
{
    Bridge b = start({"--server-addr=" + dir + "/none"}, k_tcp_env);
    EXPECT_EQ(wait_exit(b.pid), 1);
    close(b.client);
}

// No environment and no server address: --version, --help and an unknown option end with 0, while
// --timeout without a value ends with 255.
TEST_F(DataPip, Options)
{
    struct {
        const char* arg;
        int status;
    } cases[] = {{"--version", 0}, {"--help", 0}, {"--bogus", 0}, {"--timeout", 255}};
    for (auto& c : cases) {
        Bridge b = start({c.arg}, {});
        EXPECT_EQ(wait_exit(b.pid), c.status) << c.arg;
        close(b.client);
    }
}
