// The port thread registry over real transports: pseudo-terminals as serial
// ports, the real FIFO pairs, and a test-only protocol bound through the
// slot table. A control thread plays the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "mox_ctc.h"
#include "mox_datapip_server.h"
#include "mox_echo_queue.h"
#include "mox_fifo.h"
#include "mox_serial.h"
#include "test_prtl.h"

namespace {
const UART_PARAM k_uart = {115200, em_uart_param_parity_N, em_uart_param_databits_8,
                           em_uart_param_stopbits_1};

// State of the node of thread pid, or -100 when it is not in the registry.
int node_state(pthread_t pid)
{
    std::lock_guard<std::recursive_mutex> lk(pthread_list_head.mutex);
    PTHREAD_LIST_NODE* first = pthread_list_head.first;
    PTHREAD_LIST_NODE* n = first;
    while (n != nullptr) {
        if (pthread_equal(n->pid.load(), pid))
            return n->thread_stat.load();
        n = n->next;
        if (n == first)
            break;
    }
    return -100;
}

// Everything that arrives up to and including the answer line to PING.
std::string pong_line(int to_port, int from_port)
{
    test_write_all(to_port, "PING\n");
    std::string got = read_until(from_port, "PONG:");
    size_t at = got.find("PONG:");
    if (at != std::string::npos && got.find('\n', at) == std::string::npos)
        got += read_until(from_port, "\n");
    return got;
}

std::string until_pong(TestPty& p)
{
    return pong_line(p.master, p.master);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_prtl_register();
        mox_ctc_init(0);
        ASSERT_EQ(mox_ctc_get_thread_num(), 0);
    }

    void TearDown() override
    {
        stop_control();
        for (auto& p : ptys)
            p->close_master();
        web_close();
        // Ports end when their transports fail; the control passes remove them.
        bool gone = wait_for([] {
            mox_ctc_ctrl();
            return mox_ctc_get_thread_num() == 0 && pthread_list_head.first == nullptr;
        }, 60000);
        mox_ctc_destroy(nullptr);
        for (int id = em_port_id_uart_usr; id < em_port_id_end; ++id)
            mox_ctc_set_prtl(static_cast<PORT_ID>(id),
                             id == em_port_id_uart_kb || id == em_port_id_uart_sub ? em_prtl_type_moxa
                             : id == em_port_id_uart_ir                         ? em_prtl_type_q2
                                                                                : em_prtl_type_q3);
        EXPECT_TRUE(gone) << "ports left: " << mox_ctc_get_thread_num();
    }

    // The main loop's part: one control pass every 20 ms.
    void start_control()
    {
        running = true;
        control = std::thread([this] {
            while (running) {
                mox_ctc_ctrl();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    void stop_control()
    {
        running = false;
        if (control.joinable())
            control.join();
    }

    TestPty& uart(pthread_t* pid = nullptr, PORT_TYPE type = em_port_type_uart)
    {
        ptys.push_back(std::make_unique<TestPty>());
        TestPty& p = *ptys.back();
        pthread_t t = mox_ctc_create(p.slave, type, &k_uart);
        EXPECT_NE(t, 0u);
        if (pid)
            *pid = t;
        return p;
    }

    // The web pipe, server side in this process and its client side here.
    void web_open()
    {
        if (!test_in_sandbox())
            return;
        int fid = mox_pip_web_open(1);
        web_to_server = open(MOX_PIP_WEB_SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        web_from_server = open(MOX_PIP_WEB_CLIENT_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(mox_ctc_create(fid, em_port_type_pip_web, nullptr), 0u);
    }

    // The web pipe port never ends by itself (its reads do not fail): the
    // test protocol ends it on request.
    void web_close()
    {
        if (web_to_server >= 0) {
            test_write_all(web_to_server, "QUIT\n");
            close(web_to_server);
        }
        if (web_from_server >= 0)
            close(web_from_server);
        web_to_server = web_from_server = -1;
    }

    std::vector<std::unique_ptr<TestPty>> ptys;
    std::thread control;
    std::atomic<bool> running{false};
    int web_to_server = -1;
    int web_from_server = -1;
};

TEST_F(Registry, NotificationReachesEveryOtherAsciiPortButNotTheWebPipe)
{
    if (!test_in_sandbox())
        GTEST_SKIP() << "uses the fixed FIFO paths: run inside vdev/sandbox";
    start_control();
    TestPty& a = uart();
    TestPty& b = uart();
    web_open();
    // The panel pair, in the panel protocol by default.
    int pip = mox_pip_open(1);
    int panel_to_server = open(MOX_PIP_SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int panel_from_server = open(MOX_PIP_CLIENT_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(mox_ctc_create(pip, em_port_type_pip, nullptr), 0u);

    test_write_all(a.master, "ECHO hello\n");
    EXPECT_EQ(read_until(a.master, "OK\n"), "OK\n");
    EXPECT_EQ(read_until(b.master, "hello\n"), "hello\n");
    // The producer does not hear its own notification.
    EXPECT_EQ(until_pong(a), "PONG:0\n");

    // From the main loop (no producer port): every ASCII port hears it.
    mox_ctc_echo_q3(0, "all\n", 4, nullptr);
    EXPECT_EQ(read_until(a.master, "all\n"), "all\n");
    EXPECT_EQ(read_until(b.master, "all\n"), "all\n");

    // Neither the web pipe nor the panel-protocol port got anything.
    EXPECT_EQ(pong_line(web_to_server, web_from_server), "PONG:0\n");
    EXPECT_EQ(pong_line(panel_to_server, panel_from_server), "PONG:2\n");

    test_write_all(panel_to_server, "QUIT\n");
    close(panel_to_server);
    close(panel_from_server);
}

TEST_F(Registry, PortSwitchedAwayFromAsciiGetsNoNotificationsButItsBroadcasts)
{
    start_control();
    TestPty& a = uart();
    TestPty& b = uart();
    TestPty& c = uart();

    test_write_all(b.master, "SWITCH 1\n");
    EXPECT_EQ(read_until(b.master, "OK\n"), "OK\n");  // answered in the old protocol
    // Not read until the next control pass has installed the new protocol.
    ASSERT_EQ(until_pong(b), "PONG:1\n");

    test_write_all(a.master, "ECHO route\n");
    EXPECT_EQ(read_until(c.master, "route\n"), "route\n");
    EXPECT_EQ(until_pong(b), "PONG:1\n");

    // A direct broadcast reaches the ports of its protocol, whatever it is.
    test_write_all(a.master, "BCAST 1 lock\n");
    EXPECT_EQ(read_until(b.master, "lock\n"), "lock\n");
    EXPECT_EQ(until_pong(c), "PONG:0\n");

    // The switch changed the default of the port id: a new port speaks it.
    TestPty& d = uart();
    EXPECT_EQ(until_pong(d), "PONG:1\n");
}

TEST_F(Registry, PortsOfOneIdSwitchedBeforeAControlPassEachGetTheProtocolTheyAskedFor)
{
    pthread_t pa = 0, pb = 0, pc = 0;
    TestPty& a = uart(&pa);
    TestPty& b = uart(&pb);
    TestPty& c = uart(&pc);

    // All requests wait for the control passes, for the same port id, made
    // one after the other (the test handler answers before it asks). The
    // first asks for a protocol without implementation.
    struct Ask {
        TestPty* port;
        pthread_t pid;
        const char* command;
    };
    for (const Ask& ask : {Ask{&c, pc, "SWITCH 3\n"}, Ask{&a, pa, "SWITCH 1\n"},
                           Ask{&b, pb, "SWITCH 2\n"}}) {
        test_write_all(ask.port->master, ask.command);
        EXPECT_EQ(read_until(ask.port->master, "OK\n"), "OK\n");
        ASSERT_TRUE(wait_for([&] { return node_state(ask.pid) == em_thread_stat_change_prtl; }));
    }
    start_control();
    EXPECT_EQ(until_pong(a), "PONG:1\n");
    EXPECT_EQ(until_pong(b), "PONG:2\n");
    // The failed change leaves the port in its protocol and the default with
    // the request made after it.
    EXPECT_EQ(until_pong(c), "PONG:0\n");
    TestPty& d = uart();
    EXPECT_EQ(until_pong(d), "PONG:2\n");
}

TEST_F(Registry, NotificationWaitsForTheReplyInProgressAndForPacketModeToEnd)
{
    start_control();
    TestPty& a = uart();
    TestPty& b = uart();

    // A reply written in two pieces: a notification never lands between them.
    test_write_all(a.master, "SLOW\n");
    ASSERT_EQ(read_until(a.master, "A"), "A");
    mox_ctc_echo_q3(0, "n0\n", 3, nullptr);
    EXPECT_EQ(read_until(b.master, "n0\n"), "n0\n");
    EXPECT_EQ(read_until(a.master, "n0\n"), "B\nn0\n");

    // In packet mode the port receives nothing; what was held back follows
    // when it leaves, in order. The others hear it at once.
    test_write_all(a.master, "PKT\n");
    ASSERT_EQ(read_until(a.master, "OK\n"), "OK\n");
    mox_ctc_echo_q3(0, "n1\n", 3, nullptr);
    mox_ctc_echo_q3(0, "n2\n", 3, nullptr);
    EXPECT_EQ(read_until(b.master, "n2\n"), "n1\nn2\n");
    EXPECT_EQ(until_pong(a), "PONG:0\n");
    EXPECT_EQ(mox_ctc_echo_pending(), 0);
    test_write_all(a.master, "END\n");
    EXPECT_EQ(read_until(a.master, "n2\n"), "OK\nn1\nn2\n");
    EXPECT_EQ(until_pong(a), "PONG:0\n");
}

TEST_F(Registry, ClosedClientIsRemovedByOneControlPass)
{
    pthread_t pa = 0, pb = 0;
    TestPty& a = uart(&pa);
    TestPty& b = uart(&pb);
    ASSERT_EQ(mox_ctc_get_thread_num(), 2);

    a.close_master();
    ASSERT_TRUE(wait_for([&] { return node_state(pa) == em_thread_stat_will_exit; }));
    mox_ctc_ctrl();
    EXPECT_EQ(node_state(pa), -100);
    EXPECT_TRUE(wait_for([] { return mox_ctc_get_thread_num() == 1; }));
    EXPECT_EQ(node_state(pb), em_thread_stat_run);
    EXPECT_EQ(until_pong(b), "PONG:0\n");
}

TEST_F(Registry, SeventyFirstPortIsRefusedAndItsDescriptorClosed)
{
    for (int i = 0; i < MOX_CTC_MAX_PORTS; ++i)
        uart();
    EXPECT_EQ(mox_ctc_get_thread_num(), MOX_CTC_MAX_PORTS);

    TestPty extra;
    EXPECT_EQ(mox_ctc_create(extra.slave, em_port_type_uart, &k_uart), 0u);
    errno = 0;
    EXPECT_EQ(fcntl(extra.slave, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(mox_ctc_get_thread_num(), MOX_CTC_MAX_PORTS);
}

TEST_F(Registry, PortsWithoutBindingOrProtocolAreRefused)
{
    // No transport bound to this type; and a protocol with no implementation.
    TestPty p1;
    EXPECT_EQ(mox_ctc_create(p1.slave, em_port_type_datapip, nullptr), 0u);
    EXPECT_EQ(fcntl(p1.slave, F_GETFD), -1);
    mox_ctc_set_prtl(em_port_id_uart_usr, em_prtl_type_moxb);
    TestPty p2;
    EXPECT_EQ(mox_ctc_create(p2.slave, em_port_type_uart, &k_uart), 0u);
    EXPECT_EQ(mox_ctc_get_thread_num(), 0);
}

TEST_F(Registry, ThreadQueriesAndFlags)
{
    // Not a port thread: no node to switch or describe.
    EXPECT_EQ(mox_ctc_set_change_prtl(em_prtl_type_q2), 255);
    char p1[MOX_CTC_PORT_TEXT_LEN], p2[MOX_CTC_PORT_TEXT_LEN];
    int type = -1;
    EXPECT_EQ(mox_ctc_get_upgrade_port(pthread_self(), &type, p1, p2), 255);

    pthread_t pid = 0;
    uart(&pid, em_port_type_usb);
    EXPECT_EQ(mox_ctc_get_upgrade_port(pthread_self(), &type, p1, p2), 254);
    ASSERT_EQ(mox_ctc_get_upgrade_port(pid, &type, p1, p2), 0);
    EXPECT_EQ(type, em_port_type_usb);
    EXPECT_STREQ(p1, "115200.0.8.1");
    EXPECT_STREQ(p2, "");

    for (int i = 0; i < 70000; ++i)
        mox_ctc_set_busy();
    EXPECT_EQ(mox_ctc_get_busy(), 65534u);
    for (int i = 0; i < 70000; ++i)
        mox_ctc_clr_busy();
    EXPECT_EQ(mox_ctc_get_busy(), 0u);
    EXPECT_EQ(mox_ctc_is_busy(), 0);

    // One packet owner at a time; only the owner clears it.
    mox_ctc_set_packetporcess(pid);
    mox_ctc_set_packetporcess(pthread_self());
    EXPECT_TRUE(pthread_equal(mox_ctc_get_packetporcess(), pid));
    mox_ctc_clr_packetporcess(pthread_self());
    EXPECT_EQ(mox_ctc_is_packetporcess(), 1);
    mox_ctc_clr_packetporcess(pid);
    EXPECT_EQ(mox_ctc_is_packetporcess(), 0);

    // A reset request marks the port; the control pass puts a serial port back to run.
    EXPECT_EQ(mox_ctc_set_restart(em_port_type_usb), 0);
    EXPECT_EQ(node_state(pid), em_thread_stat_reset);
    mox_ctc_ctrl();
    EXPECT_EQ(node_state(pid), em_thread_stat_run);
    EXPECT_EQ(mox_ctc_set_restart(em_port_type_ir), -1);
}

TEST(EchoQueue, OrderCapacityAndConcurrentPops)
{
    mox_echo_list_header_t* q = mox_echo_queue_create();
    mox_echo_queue_t rec;
    for (int i = 0; i < MOX_ECHO_QUEUE_MAX + 5; ++i) {
        rec.data = std::to_string(i);
        mox_echo_queue_push(q, &rec);
    }
    EXPECT_EQ(mox_echo_queue_length(q), MOX_ECHO_QUEUE_MAX);  // the rest dropped
    mox_echo_queue_t out;
    ASSERT_EQ(mox_echo_queue_pop(q, &out), 0);
    EXPECT_EQ(out.data, "0");  // oldest first
    rec.data = "last";
    mox_echo_queue_push(q, &rec);
    EXPECT_EQ(mox_echo_queue_length(q), MOX_ECHO_QUEUE_MAX);

    // Many threads popping: every record goes to exactly one of them.
    std::atomic<int> got{0};
    std::vector<std::thread> poppers;
    for (int t = 0; t < 4; ++t)
        poppers.emplace_back([&] {
            mox_echo_queue_t r;
            while (mox_echo_queue_pop(q, &r) == 0)
                ++got;
        });
    for (auto& t : poppers)
        t.join();
    EXPECT_EQ(got.load(), MOX_ECHO_QUEUE_MAX);
    EXPECT_EQ(mox_echo_queue_pop(q, &out), -1);
    EXPECT_EQ(mox_echo_queue_pop(nullptr, &out), -1);
    EXPECT_EQ(mox_echo_queue_pop_wait(q, &out, 10), -1);
    mox_echo_queue_destory(q);
}

// The delivery thread waits without a time limit: a push ends the wait with
// the record, a wake ends it empty-handed (also a wake that came before the
// wait), and a wake is taken once.
TEST(EchoQueue, WaitWithoutLimitEndsOnPushOrWake)
{
    mox_echo_list_header_t* q = mox_echo_queue_create();
    mox_echo_queue_t out;
    std::thread pusher([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mox_echo_queue_t rec;
        rec.data = "~01@VID 1>1\r\n";
        mox_echo_queue_push(q, &rec);
    });
    EXPECT_EQ(mox_echo_queue_pop_wait(q, &out, -1), 0);
    EXPECT_EQ(out.data, "~01@VID 1>1\r\n");
    pusher.join();

    std::thread waker([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mox_echo_queue_wake(q);
    });
    EXPECT_EQ(mox_echo_queue_pop_wait(q, &out, -1), -1);
    waker.join();

    mox_echo_queue_wake(q);
    EXPECT_EQ(mox_echo_queue_pop_wait(q, &out, -1), -1);
    EXPECT_EQ(mox_echo_queue_pop_wait(q, &out, 10), -1);  // the wake was taken
    mox_echo_queue_wake(nullptr);
    mox_echo_queue_destory(q);
}

// A line of producer p, number i: long enough that some exceed the old
// 512-byte record, and checkable as a whole.
std::string producer_line(int p, int i)
{
    std::string body(static_cast<size_t>(100 + (i * 37) % 900), static_cast<char>('a' + p));
    return "~01@P" + std::to_string(p) + " " + std::to_string(i) + " " + body + "\r\n";
}

// Checks one received line against producer_line; returns its producer and
// number, or {-1, -1} when the line is not whole.
std::pair<int, int> parse_producer_line(const std::string& line)
{
    int p = -1, i = -1;
    if (sscanf(line.c_str(), "~01@P%d %d ", &p, &i) != 2 || p < 0 || p > 25 || i < 0 ||
        producer_line(p, i) != line)
        return {-1, -1};
    return {p, i};
}

// Several producers push whole lines while one consumer pops (as the
// delivery thread does): every record is one whole line, and each
// producer's lines come out in the order it pushed them.
TEST(EchoQueue, ConcurrentProducersRecordsAreWholeLinesInOrder)
{
    mox_echo_list_header_t* q = mox_echo_queue_create();
    const int producers = 4, per_producer = 600;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([q, p] {
            for (int i = 0; i < per_producer; ++i) {
                while (mox_echo_queue_length(q) > MOX_ECHO_QUEUE_MAX / 2)
                    std::this_thread::yield();
                mox_echo_queue_t rec;
                rec.data = producer_line(p, i);
                mox_echo_queue_push(q, &rec);
            }
        });
    std::vector<int> next(producers, 0);
    int popped = 0, broken = 0, out_of_order = 0;
    mox_echo_queue_t rec;
    while (popped < producers * per_producer && mox_echo_queue_pop_wait(q, &rec, 5000) == 0) {
        ++popped;
        std::pair<int, int> pi = parse_producer_line(rec.data);
        if (pi.first < 0 || pi.first >= producers) {
            ++broken;
            continue;
        }
        if (pi.second != next[static_cast<size_t>(pi.first)])
            ++out_of_order;
        next[static_cast<size_t>(pi.first)] = pi.second + 1;
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(popped, producers * per_producer);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(out_of_order, 0);
    mox_echo_queue_destory(q);
}

TEST_F(Registry, LongNotificationArrivesWholeAndInOrder)
{
    start_control();
    TestPty& a = uart();
    std::string text;
    for (int i = 0; text.size() < 1300; ++i)
        text += std::to_string(i) + ",";
    text.resize(1299);
    text += "\n";
    EXPECT_EQ(mox_ctc_echo_q3(0, text.data(), 0, nullptr), -1);
    EXPECT_EQ(mox_ctc_echo_q3(0, nullptr, 5, nullptr), -1);
    ASSERT_EQ(mox_ctc_echo_q3(0, text.data(), text.size(), nullptr), 0);  // 512 + 512 + 276
    EXPECT_EQ(read_until(a.master, "\n"), text);
}

// Producers on several threads (and a port of their own) queue long lines
// at once; a listening port receives every line whole, each exactly once,
// in each producer's order.
TEST_F(Registry, ConcurrentProducersReachAListenerWholeAndInOrder)
{
    start_control();
    TestPty& listener = uart();
    const int producers = 3, per_producer = 150;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([p] {
            for (int i = 0; i < per_producer; ++i) {
                std::string line = producer_line(p, i);
                mox_ctc_echo_q3(0, line.data(), line.size(), nullptr);
                if (i % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    std::string got;
    int lines = 0, broken = 0, out_of_order = 0;
    std::vector<int> next(producers, 0);
    while (lines < producers * per_producer) {
        std::string more = read_until(listener.master, "\r\n", 15000);
        if (more.empty())
            break;
        got += more;
        size_t end;
        while ((end = got.find("\r\n")) != std::string::npos) {
            std::pair<int, int> pi = parse_producer_line(got.substr(0, end + 2));
            got.erase(0, end + 2);
            ++lines;
            if (pi.first < 0 || pi.first >= producers)
                ++broken;
            else if (pi.second != next[static_cast<size_t>(pi.first)]++)
                ++out_of_order;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(lines, producers * per_producer);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(until_pong(listener), "PONG:0\n");
}

// A network peer that stops reading costs the other ports nothing: they
// receive every line while its socket is full, and it is served again once
// it reads.
TEST_F(Registry, PeerThatStopsReadingHoldsUpNobody)
{
    start_control();
    TestPty& listener = uart();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    mox_datapip_param_t param = {};
    param.type = em_datapip_type_tcp;
    ASSERT_NE(mox_ctc_create(sv[0], em_port_type_tcp, &param), 0u);
    test_write_all(sv[1], "PING\n");
    ASSERT_EQ(read_until(sv[1], "PONG:0\n"), "PONG:0\n");

    const int n = 200;
    for (int i = 0; i < n; ++i) {
        std::string line = producer_line(0, i);
        mox_ctc_echo_q3(0, line.data(), line.size(), nullptr);
    }
    std::string want;
    for (int i = 0; i < n; ++i)
        want += producer_line(0, i);
    std::string got;
    while (got.size() < want.size()) {
        std::string more = read_until(listener.master, "\r\n", 15000);
        if (more.empty())
            break;
        got += more;
    }
    EXPECT_EQ(got, want);

    // It asks something while its socket is still full, then reads: the
    // reply is not lost, and it gets every line it missed, whole and in
    // order (up to the backlog's bound), then what comes next.
    test_write_all(sv[1], "PING\n");
    mox_ctc_echo_q3(0, "after\n", 6, nullptr);
    std::string slow;
    while (slow.find("after\n") == std::string::npos) {
        std::string more = read_until(sv[1], "\n", 15000);
        if (more.empty())
            break;
        slow += more;
    }
    size_t pong = slow.find("PONG:0\n");
    ASSERT_NE(pong, std::string::npos) << "the reply was lost";
    slow.erase(pong, 7);
    EXPECT_EQ(slow, want + "after\n");
    close(sv[1]);
}

// Ports come and go (their peers close, deliveries to them fail) while
// notifications and broadcasts flow from other threads. Run under
// ThreadSanitizer as test_registry_tsan.
TEST_F(Registry, PortsComeAndGoWhileNotificationsFlow)
{
    start_control();
    TestPty& keep1 = uart();
    TestPty& keep2 = uart();
    std::atomic<bool> flowing{true};
    std::atomic<int> drained{0};
    std::thread drain([&] {
        char buf[4096];
        for (int i = 0; flowing; ++i) {
            for (int fd : {keep1.master, keep2.master}) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                    drained += static_cast<int>(n);
            }
            // keep2 holds records back in packet mode and then writes them itself.
            if (i % 25 == 0)
                test_write_all(keep2.master, (i / 25) % 2 == 0 ? "PKT\n" : "END\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread producer([&] {
        for (int i = 0; flowing; ++i) {
            std::string t = "~01@note " + std::to_string(i) + "\n";
            mox_ctc_echo_q3(0, t.data(), t.size(), nullptr);
            if (i % 10 == 0)
                mox_ctc_broadcast(0, em_prtl_type_q3, t.data(), static_cast<int>(t.size()), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<std::unique_ptr<TestPty>> churn;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 5; ++i) {
            churn.push_back(std::make_unique<TestPty>());
            mox_ctc_create(churn.back()->slave, em_port_type_uart, &k_uart);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Half of them leave by their peer closing, the rest stay a round longer.
        for (size_t i = 0; i < churn.size(); ++i)
            if ((i + static_cast<size_t>(round)) % 2 == 0 || i + 10 < churn.size())
                churn[i]->close_master();
    }
    for (auto& p : churn)
        p->close_master();
    ASSERT_TRUE(wait_for([] { return mox_ctc_get_thread_num() == 2; }, 60000));
    flowing = false;
    producer.join();
    drain.join();
    EXPECT_GT(drained.load(), 0);
    EXPECT_NE(until_pong(keep1).find("PONG:0\n"), std::string::npos);
}
}  // namespace

// A port removed by its type (card programming takes the serial ports over)
// ends although its line still works, so a descriptor number opened again
// for something else is never read by the removed port.
TEST_F(Registry, PortRemovedByTypeEndsWhileItsLineStillWorks)
{
    pthread_t pa = 0;
    uart(&pa);
    TestPty& b = uart(nullptr, em_port_type_usb);
    ASSERT_EQ(mox_ctc_get_thread_num(), 2);

    ASSERT_EQ(mox_ctc_delete_port_type(em_port_type_uart), 0);
    EXPECT_EQ(node_state(pa), -100);
    EXPECT_TRUE(wait_for([] { return mox_ctc_get_thread_num() == 1; }));
    EXPECT_EQ(until_pong(b), "PONG:0\n");
}
