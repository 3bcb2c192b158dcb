// tcpsvd and udpsvd: one program per client, with its addresses in the
// environment and its argv as written.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools_fixture.h"

using namespace vdevtools;

namespace {
int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_client()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    return fd;
}

void udp_send(int fd, int port, const std::string& text)
{
    struct sockaddr_in a = loopback(port);
    // The send result is not checked; a lost datagram shows up as udp_recv returning "".
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
}

// The next datagram, or "" when none comes within the limit.
std::string udp_recv(int fd, int seconds = 30)
{
    // The wait is given in milliseconds, so the default of 30 waits 30000 ms. poll returns 0 on
    // timeout and a negative value on error, and both give "".
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0)
        return "";
    // The hello lists every environment entry, so it has to fit in one datagram read of this
    // buffer; a larger datagram would be cut off by recv.
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string echo_of(int pid, const std::string& data)
{
    // Builds the reply vdevtools_prog gives to each read. For example, pid 1234 and data "vid"
    // give "ECHO 1234 vid".
    return "ECHO " + std::to_string(pid) + " " + data;
}

struct Server {
    pid_t pid = -1;
    // Killing and reaping in the destructor also runs when an ASSERT leaves the test early, so the
    // super-server never outlives the test and keeps its port. The default of -1 makes stop do
    // nothing if start was never assigned.
    ~Server() { stop(pid); }
};

// The environment a client program must see, entries 2-4 in this order
// (programs may read them by position).
void expect_env(const Hello& h, const std::string& p, int server_port, int client_port)
{
    std::string local = "127.0.0.1:" + std::to_string(server_port);
    std::string remote = "127.0.0.1:" + std::to_string(client_port);
    // At least 8 entries: env[0], then PROTO, LOCALADDR and REMOTEADDR at fixed positions 1 to 3,
    // then the four split entries. An ASSERT here only returns from this helper, not from the
    // test.
    ASSERT_GE(h.env.size(), 8u);
    EXPECT_EQ(h.env[1], "PROTO=" + p);
    EXPECT_EQ(h.env[2], p + "LOCALADDR=" + local);
    EXPECT_EQ(h.env[3], p + "REMOTEADDR=" + remote);
    // The four split address entries are checked only for presence, so their order is free.
    for (const std::string& want :
         {p + "LOCALIP=127.0.0.1", p + "LOCALPORT=" + std::to_string(server_port),
          p + "REMOTEIP=127.0.0.1", p + "REMOTEPORT=" + std::to_string(client_port)})
        EXPECT_NE(std::find(h.env.begin(), h.env.end(), want), h.env.end()) << want;
}
}  // namespace

TEST(Tcpsvd, OneProgramPerConnectionWithItsAddressesAndArgv)
{
    const int port = 5000;
    Server s;
    // "two words" must reach the program as one argv entry, not split at the space.
    s.pid = start(TCPSVD_BIN, {"tcpsvd", "-c", "32", "-b", "32", "0", std::to_string(port), PROG_BIN,
                               "--server-type=unix", "two words"});
    // Connecting before the listener appears in /proc/net/tcp would be refused.
    ASSERT_TRUE(wait_for([&] { return port_open(true, port); }));

    // Both connections are open at the same time, so they must be served by two distinct programs,
    // told apart by the pid in each hello.
    int a = tcp_connect(port), b = tcp_connect(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Hello ha = parse_hello(read_until(a, "END\n"));
    Hello hb = parse_hello(read_until(b, "END\n"));
    ASSERT_GT(ha.pid, 0);
    ASSERT_GT(hb.pid, 0);
    EXPECT_NE(ha.pid, hb.pid);
    EXPECT_EQ(ha.args, (std::vector<std::string>{PROG_BIN, "--server-type=unix", "two words"}));
    // The local port of our connecting socket is the remote port the server saw.
    expect_env(ha, "TCP", port, local_port(a));
    expect_env(hb, "TCP", port, local_port(b));

    // Writing to b before a checks that each connection is tied to its own program, whatever order
    // they were accepted in.
    ASSERT_EQ(write(b, "vid", 3), 3);
    EXPECT_EQ(read_until(b, "vid"), echo_of(hb.pid, "vid"));
    ASSERT_EQ(write(a, "x", 1), 1);
    EXPECT_EQ(read_until(a, "x"), echo_of(ha.pid, "x"));
    close(a);
    close(b);
}

TEST(Tcpsvd, ConnectionBeyondTheLimitWaitsForAFreeSlot)
{
    const int port = 5001;
    Server s;
    // With -c 1 only one program may run at a time.
    s.pid = start(TCPSVD_BIN, {"tcpsvd", "-c", "1", "-b", "4", "127.0.0.1", std::to_string(port), PROG_BIN});
    ASSERT_TRUE(wait_for([&] { return port_open(true, port); }));
    int a = tcp_connect(port);
    ASSERT_GE(a, 0);
    Hello ha = parse_hello(read_until(a, "END\n"));
    ASSERT_GT(ha.pid, 0);

    int b = tcp_connect(port);  // accepted by the kernel, held in the backlog
    ASSERT_GE(b, 0);
    // The short wait must end with nothing: b's program cannot start while a's program holds the
    // only slot.
    EXPECT_EQ(read_until(b, "END\n", 1000), "");
    close(a);  // its program ends and is reaped: the slot is free
    // Once a's slot is free, b gets its hello from a new program.
    Hello hb = parse_hello(read_until(b, "END\n"));
    EXPECT_GT(hb.pid, 0);
    EXPECT_NE(hb.pid, ha.pid);
    close(b);
}

TEST(Tcpsvd, BadCommandLineIsRefused)
{
    // The cases are, in order: a non-numeric -c, no program, an unknown option, and a non-numeric
    // port. Each must end in a normal exit with a non-zero status; death by a signal fails the
    // check.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"tcpsvd", "-c", "x", "0", "5002", PROG_BIN},
          std::vector<std::string>{"tcpsvd", "0", "5002"},
          std::vector<std::string>{"tcpsvd", "-q", "0", "5002", PROG_BIN},
          std::vector<std::string>{"tcpsvd", "0", "notaport", PROG_BIN}}) {
        pid_t pid = start(TCPSVD_BIN, argv);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << argv[1];
    }
}

TEST(Udpsvd, OneProgramPerClientAddress)
{
    const int port = 50000;
    Server s;
    s.pid = start(UDPSVD_BIN, {"udpsvd", "-c", "32", "-b", "32", "0", std::to_string(port), PROG_BIN,
                               "--timeout=36000"});
    ASSERT_TRUE(wait_for([&] { return port_open(false, port); }));

    int a = udp_client();
    udp_send(a, port, "a1");
    Hello ha = parse_hello(udp_recv(a));
    ASSERT_GT(ha.pid, 0);
    EXPECT_EQ(ha.args, (std::vector<std::string>{PROG_BIN, "--timeout=36000"}));
    expect_env(ha, "UDP", port, local_port(a));
    // The first datagram itself reaches the program.
    EXPECT_EQ(udp_recv(a), echo_of(ha.pid, "a1"));
    // A second datagram from the same client address must reach the same program, not start a new
    // one.
    udp_send(a, port, "a2");
    EXPECT_EQ(udp_recv(a), echo_of(ha.pid, "a2"));

    // A new source port means a new client address, so it needs a second program.
    int b = udp_client();
    udp_send(b, port, "b1");
    Hello hb = parse_hello(udp_recv(b));
    ASSERT_GT(hb.pid, 0);
    EXPECT_NE(hb.pid, ha.pid);
    expect_env(hb, "UDP", port, local_port(b));
    EXPECT_EQ(udp_recv(b), echo_of(hb.pid, "b1"));

    // The first client still reaches its own program after the second one has started.
    udp_send(a, port, "a3");
    EXPECT_EQ(udp_recv(a), echo_of(ha.pid, "a3"));
    udp_send(b, port, "b2");
    EXPECT_EQ(udp_recv(b), echo_of(hb.pid, "b2"));
    close(a);
    close(b);
}
