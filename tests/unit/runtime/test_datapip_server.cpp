// The data pipe server: the handshake over real socket pairs, the accept
// thread on its fixed socket path (inside the sandbox) with the registry and
// a control thread playing the main loop, and the listener command texts run
// through a real shell and awk against a scripted process list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_ctc.h"
#include "mox_datapip_server.h"
#include "test_prtl.h"

namespace {

struct Pair {
    int daemon = -1;  // the side the server works on
    int bridge = -1;  // the side a bridge would hold
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            daemon = sv[0];
            bridge = sv[1];
        }
    }
    ~Pair()
    {
        if (daemon >= 0)
            close(daemon);
        if (bridge >= 0)
            close(bridge);
    }
};

std::string addr_text(const mox_datapip_addr_t& a)
{
    return std::to_string(a.u8ip[0]) + "." + std::to_string(a.u8ip[1]) + "." +
           std::to_string(a.u8ip[2]) + "." + std::to_string(a.u8ip[3]) + ":" +
           std::to_string(a.u16port);
}

// Fields the handshake leaves alone keep this.
mox_datapip_param_t sentinel()
{
    mox_datapip_param_t p;
    memset(&p, 0, sizeof p);
    p.type = em_datapip_type_udp;
    p.loacl = {{1, 1, 1, 1}, 1};
    p.remote = {{2, 2, 2, 2}, 2};
    return p;
}
}  // namespace

TEST(DatapipHandshake, ParsesTheThreeLinesAndAnswersExactly)
{
    struct Case {
        const char* lines;
        EM_DATA_PIP_TYPE type;
        const char* local;
        const char* remote;
    } cases[] = {
        {"PROTO=TCP\nTCPLOCALADDR=192.168.1.39:5000\nTCPREMOTEADDR=10.0.0.7:40001\n",
         em_datapip_type_tcp, "192.168.1.39:5000", "10.0.0.7:40001"},
        {"PROTO=UDP\nUDPLOCALADDR=127.0.0.1:50000\nUDPREMOTEADDR=127.0.0.1:33333\n",
         em_datapip_type_udp, "127.0.0.1:50000", "127.0.0.1:33333"},
        // A UDP line format on a TCP connection, out-of-range octets, junk:
        // the fields stay as they were.
        {"PROTO=TCP\nUDPLOCALADDR=127.0.0.1:50000\nTCPREMOTEADDR=300.0.0.7:40001\n",
         em_datapip_type_tcp, "1.1.1.1:1", "2.2.2.2:2"},
        {"\n\n\n", em_datapip_type_udp, "1.1.1.1:1", "2.2.2.2:2"},
        {"PROTO=TCP\nTCPLOCALADDR=1.2.3.4:70000\n\xff\x01garbage\n", em_datapip_type_tcp,
         "1.1.1.1:1", "2.2.2.2:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Pair p;
        ASSERT_TRUE(test_write_all(p.bridge, c.lines));
        mox_datapip_param_t param = sentinel();
        EXPECT_EQ(mox_datapip_handshake(p.daemon, &param), 0);
        EXPECT_EQ(param.type, c.type);
        EXPECT_EQ(addr_text(param.loacl), c.local);
        EXPECT_EQ(addr_text(param.remote), c.remote);
        shutdown(p.daemon, SHUT_WR);
        EXPECT_EQ(read_until(p.bridge, "never", 2000), "environs ok\n");
    }
}

TEST(DatapipHandshake, FailsOnACloseOrSilenceWithoutAnswering)
{
    {
        Pair p;
        test_write_all(p.bridge, "PROTO=TCP\nTCPLOCALADDR=1.2.3.4:5000\n");
        shutdown(p.bridge, SHUT_WR);
        mox_datapip_param_t param = sentinel();
        EXPECT_EQ(mox_datapip_handshake(p.daemon, &param), -1);
    }
    {
        // Half a line and then nothing: the deadline ends the wait.
        Pair p;
        test_write_all(p.bridge, "PROTO=T");
        mox_datapip_param_t param = sentinel();
        EXPECT_EQ(mox_datapip_handshake(p.daemon, &param), -1);
        EXPECT_EQ(read_until(p.bridge, "\n", 300), "");
    }
}

TEST(DatapipHandshake, ReadlineStoresAtMostSizeMinusOneAndTerminates)
{
    Pair p;
    std::string longline(200, 'A');
    test_write_all(p.bridge, longline + "\nshort\n");
    char buf[17];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mox_datapip_readline(p.daemon, buf, 16), 15);
    EXPECT_EQ(std::string(buf), std::string(15, 'A'));
    EXPECT_EQ(buf[16], 'x');  // nothing past the given size
    char line[128];
    // The rest of the long line comes next; the line after it is intact.
    int n;
    while ((n = mox_datapip_readline(p.daemon, line, sizeof line)) == 127) {
    }
    EXPECT_GT(n, 0);
    EXPECT_EQ(mox_datapip_readline(p.daemon, line, sizeof line), 5);
    EXPECT_STREQ(line, "short");
}

TEST(DatapipTransport, ReadsWritesAndReportsAGoneBridge)
{
    Pair p;
    char buf[16];
    EXPECT_EQ(mox_datapip_read(p.daemon, buf, sizeof buf, nullptr), 0);  // nothing in 300 ms
    test_write_all(p.bridge, "#\r");
    EXPECT_EQ(mox_datapip_read(p.daemon, buf, sizeof buf, nullptr), 2);
    EXPECT_EQ(mox_datapip_write(p.daemon, "~01@ OK\r\n", 9, nullptr), 9);
    EXPECT_EQ(read_until(p.bridge, "\n"), "~01@ OK\r\n");

    // A bridge that takes nothing: the daemon drops the data rather than wait.
    fcntl(p.daemon, F_SETFL, fcntl(p.daemon, F_GETFL) | O_NONBLOCK);
    std::string big(4096, 'x');
    int r = 1;
    for (int i = 0; i < 10000 && r > 0; ++i)
        r = mox_datapip_write(p.daemon, big.data(), static_cast<int>(big.size()), nullptr);
    EXPECT_EQ(r, 0);

    close(p.bridge);
    p.bridge = -1;
    // Default SIGPIPE action, as in the daemon: a write to the gone bridge
    // must report -32, not end the process.
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    EXPECT_EQ(mox_datapip_write(p.daemon, "x", 1, nullptr), -32);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(mox_datapip_read(p.daemon, buf, sizeof buf, nullptr), -1);
}

// The accept thread, on its fixed path: a sandbox of its own.
class DatapipServer : public ::testing::Test {
protected:
    std::atomic<bool> running{false};
    std::thread control;

    void SetUp() override
    {
        if (!test_in_sandbox())
            GTEST_SKIP() << "needs vdev/sandbox (fixed socket path)";
        test_prtl_register();
        mox_ctc_init(0);
        ASSERT_EQ(mox_datapip_server_init(), 0);
        ASSERT_TRUE(wait_for([] {
            struct stat st;
            return stat(MOX_DATAPIP_SERVER_PATH, &st) == 0 && S_ISSOCK(st.st_mode);
        }));
        running = true;
        control = std::thread([this] {
            while (running) {
                mox_ctc_ctrl();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    void TearDown() override
    {
        running = false;
        if (control.joinable())
            control.join();
    }

    static int connect_server()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, MOX_DATAPIP_SERVER_PATH);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A bridge: handshake, then the port answers PING.
    static int bridge(const char* proto, const char* local, const char* remote)
    {
        int fd = connect_server();
        if (fd < 0)
            return -1;
        std::string lines = std::string("PROTO=") + proto + "\n" + local + "\n" + remote + "\n";
        test_write_all(fd, lines);
        EXPECT_EQ(read_until(fd, "\n"), "environs ok\n");
        return fd;
    }

    static int ports_of(PORT_TYPE type)
    {
        std::lock_guard<std::recursive_mutex> lk(pthread_list_head.mutex);
        int count = 0;
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        for (PTHREAD_LIST_NODE* n = first; n != nullptr;) {
            if (n->p_port_param && n->p_port_param->em_port_type == type &&
                n->thread_stat.load() != em_thread_stat_will_exit)
                ++count;
            n = n->next;
            if (n == first)
                break;
        }
        return count;
    }
};

TEST_F(DatapipServer, SilentClientDoesNotBlockOthersAndGoneClientsFreeTheirPorts)
{
    int silent = connect_server();
    ASSERT_GE(silent, 0);
    int base = mox_ctc_get_thread_num();

    int tcp = bridge("TCP", "TCPLOCALADDR=127.0.0.1:5000", "TCPREMOTEADDR=127.0.0.1:40000");
    int udp = bridge("UDP", "UDPLOCALADDR=127.0.0.1:50000", "UDPREMOTEADDR=127.0.0.1:40001");
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    ASSERT_TRUE(wait_for([] { return ports_of(em_port_type_tcp) == 1 && ports_of(em_port_type_udp) == 1; }));
    EXPECT_EQ(mox_ctc_get_thread_num(), base + 2);
    test_write_all(tcp, "PING\n");
    EXPECT_EQ(read_until(tcp, "\n"), "PONG:0\n");  // network ports speak the ASCII protocol
    test_write_all(udp, "PING\n");
    EXPECT_EQ(read_until(udp, "\n"), "PONG:0\n");

    // The registry describes a network client by its remote address.
    int type = -1;
    char p1[MOX_CTC_PORT_TEXT_LEN], p2[MOX_CTC_PORT_TEXT_LEN];
    pthread_t tcp_thread = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(pthread_list_head.mutex);
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        for (PTHREAD_LIST_NODE* n = first; n != nullptr;) {
            if (n->p_port_param && n->p_port_param->em_port_type == em_port_type_tcp)
                tcp_thread = n->pid.load();
            n = n->next;
            if (n == first)
                break;
        }
    }
    ASSERT_EQ(mox_ctc_get_upgrade_port(tcp_thread, &type, p1, p2), 0);
    EXPECT_EQ(type, em_port_type_tcp);
    EXPECT_STREQ(p1, "127.0.0.1");
    EXPECT_STREQ(p2, "40000");

    // The silent connection is closed once its handshake deadline passed.
    EXPECT_EQ(read_until(silent, "never", 10000), "");
    char c;
    EXPECT_EQ(read(silent, &c, 1), 0);
    close(silent);

    // A bridge that goes away takes its port with it.
    close(tcp);
    EXPECT_TRUE(wait_for([] { return ports_of(em_port_type_tcp) == 0; }));
    EXPECT_TRUE(wait_for([&] { return mox_ctc_get_thread_num() == base + 1; }));
    close(udp);
    EXPECT_TRUE(wait_for([&] { return mox_ctc_get_thread_num() == base; }));
}

// The listener commands, run through a real shell and awk against a scripted
// process list whose "listeners" are sleeping children of this test.
class DatapipPoints : public ::testing::Test {
protected:
    std::string dir;
    std::vector<pid_t> kids;
    static std::vector<std::string>* s_log;

    static int record_system(const char* cmd)
    {
        s_log->push_back(cmd);
        // Start commands would run the image's super-servers: record only.
        if (strstr(cmd, "sleep 1 &&") != nullptr)
            return 0;
        return system(cmd);
    }

    static int record_back(const char* cmd, char* back, int len)
    {
        s_log->push_back(cmd);
        FILE* f = popen(cmd, "r");
        if (f == nullptr)
            return -1;
        int n = static_cast<int>(fread(back, 1, static_cast<size_t>(len - 1), f));
        pclose(f);
        back[n > 0 ? n : 0] = '\0';
        return n;
    }

    void SetUp() override
    {
        if (!test_in_sandbox())
            GTEST_SKIP() << "kills processes: needs vdev/sandbox";
        s_log = new std::vector<std::string>;
        char tmpl[] = "/tmp/dpsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string path = dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        mox_datapip_set_shell(record_system, record_back);
    }

    void TearDown() override
    {
        mox_datapip_set_shell(nullptr, nullptr);
        mox_datapip_set_port_source(nullptr, nullptr);
        for (pid_t k : kids) {
            kill(k, SIGKILL);
            waitpid(k, nullptr, 0);
        }
        delete s_log;
    }

    // A process standing for a listener; ps() lists it with that command.
    pid_t listener()
    {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        kids.push_back(pid);
        return pid;
    }

    bool alive(pid_t pid)
    {
        int st;
        return waitpid(pid, &st, WNOHANG) == 0;
    }

    // Writes a ps printing the given rows in the image's column layout.
    void ps(const std::vector<std::pair<pid_t, std::string>>& rows)
    {
        std::string script = "#!/bin/sh\necho 'PID   USER     VSZ  STAT COMMAND'\n";
        for (auto& r : rows)
            script += "echo '" + std::to_string(r.first) + " root     5676 S    " + r.second + "'\n";
        std::string p = dir + "/ps";
        unlink(p.c_str());
        std::ofstream(p) << script;
        chmod(p.c_str(), 0755);
    }

    static std::string svd(const char* name, int port, const char* opts)
    {
        return std::string(name) + " -c 32 -b 32 0 " + std::to_string(port) + " " MOX_DATAPIP_PROG " " + opts;
    }
};
std::vector<std::string>* DatapipPoints::s_log = nullptr;

const char k_tcp_opts[] = "--server-type=unix --server-addr=/tmp/unix_domain_server_socket";
const char k_udp_opts[] = "--timeout=36000 --server-type=unix --server-addr=/tmp/unix_domain_server_socket";

TEST_F(DatapipPoints, StartCommandTexts)
{
    char buf[256];
    mox_datapip_cmd_run(em_datapip_type_tcp, 5000, buf, sizeof buf);
    EXPECT_STREQ(buf, "sleep 1 && tcpsvd -c 32 -b 32 0 5000 /nandflash/mox_data_pip "
                      "--server-type=unix --server-addr=/tmp/unix_domain_server_socket &");
    mox_datapip_cmd_run(em_datapip_type_udp, 50000, buf, sizeof buf);
    EXPECT_STREQ(buf, "sleep 1 && udpsvd -c 32 -b 32 0 50000 /nandflash/mox_data_pip "
                      "--timeout=36000 --server-type=unix "
                      "--server-addr=/tmp/unix_domain_server_socket &");
}

TEST_F(DatapipPoints, DefaultOtherAndLookalikePorts)
{
    static int configured = 5000;
    mox_datapip_set_port_source([](int* p) { *p = configured; return 0; },
                                [](int* p) { *p = 50000; return 0; });
    pid_t def = listener(), other = listener(), lookalike = listener(), udp = listener(),
          bridge = listener();
    auto rows = std::vector<std::pair<pid_t, std::string>>{
        {def, svd("tcpsvd", 5000, k_tcp_opts)},
        {other, svd("tcpsvd", 6000, k_tcp_opts)},
        {lookalike, svd("tcpsvd", 15000, k_tcp_opts)},
        {udp, svd("udpsvd", 50000, k_udp_opts)},
        {bridge, std::string(MOX_DATAPIP_PROG " ") + k_tcp_opts},
    };
    ps(rows);

    // 5000 configured, default running: nothing is started or stopped.
    ASSERT_EQ(mox_datapip_point_init(em_datapip_type_tcp), 0);
    ASSERT_EQ(s_log->size(), 1u);
    EXPECT_EQ((*s_log)[0].find("ps | awk"), 0u);
    EXPECT_TRUE(alive(other) && alive(lookalike));

    // 6000 configured: everything but the default listener stops (15000
    // included: it is not the default listener), then 6000 starts.
    configured = 6000;
    s_log->clear();
    ASSERT_EQ(mox_datapip_point_reset(em_datapip_type_tcp), 0);
    EXPECT_TRUE(wait_for([&] { return !alive(other) && !alive(lookalike); }));
    EXPECT_TRUE(alive(def));
    EXPECT_TRUE(alive(udp));
    EXPECT_TRUE(alive(bridge));
    ASSERT_FALSE(s_log->empty());
    EXPECT_EQ(s_log->back(), "sleep 1 && tcpsvd -c 32 -b 32 0 6000 /nandflash/mox_data_pip "
                             "--server-type=unix --server-addr=/tmp/unix_domain_server_socket &");

    // No default listener running (15000 is no stand-in for it): it starts.
    pid_t lookalike2 = listener();
    ps({{lookalike2, svd("tcpsvd", 15000, k_tcp_opts)}});
    configured = 5000;
    s_log->clear();
    ASSERT_EQ(mox_datapip_point_reset(em_datapip_type_tcp), 0);
    EXPECT_TRUE(wait_for([&] { return !alive(lookalike2); }));
    ASSERT_FALSE(s_log->empty());
    EXPECT_EQ(s_log->back(), "sleep 1 && tcpsvd -c 32 -b 32 0 5000 /nandflash/mox_data_pip "
                             "--server-type=unix --server-addr=/tmp/unix_domain_server_socket &");

    // UDP tear-down spares the default listener and the TCP ones.
    pid_t udp2 = listener(), tcp2 = listener();
    ps({{udp, svd("udpsvd", 50000, k_udp_opts)},
        {udp2, svd("udpsvd", 51000, k_udp_opts)},
        {tcp2, svd("tcpsvd", 6000, k_tcp_opts)}});
    ASSERT_EQ(mox_datapip_point_destroy(em_datapip_type_udp), 0);
    EXPECT_TRUE(wait_for([&] { return !alive(udp2); }));
    EXPECT_TRUE(alive(udp));
    EXPECT_TRUE(alive(tcp2));
}

TEST_F(DatapipPoints, FailingSourceMeansTheDefaultPort)
{
    mox_datapip_set_port_source([](int* p) { *p = 6000; return -1; }, nullptr);
    ps({});
    ASSERT_EQ(mox_datapip_point_init(em_datapip_type_tcp), 0);
    ASSERT_EQ(s_log->size(), 2u);
    EXPECT_EQ((*s_log)[1], "sleep 1 && tcpsvd -c 32 -b 32 0 5000 /nandflash/mox_data_pip "
                           "--server-type=unix --server-addr=/tmp/unix_domain_server_socket &");
    s_log->clear();
    ASSERT_EQ(mox_datapip_point_init(em_datapip_type_udp), 0);
    ASSERT_EQ(s_log->size(), 2u);
    EXPECT_NE((*s_log)[1].find("udpsvd -c 32 -b 32 0 50000 "), std::string::npos);
}
