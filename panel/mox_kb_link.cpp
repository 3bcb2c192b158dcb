#include "mox_kb_link.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>

#include "mox_fifo.h"
#include "mox_log.h"
#include "mox_serial.h"

namespace {
// Reader threads wait this long for bytes before looking at the stop flag. The
// stop also interrupts the wait (kWakeSignal), so this only bounds how long a
// wake-up lost to the race with that signal delays the end: an idle link costs
// one wake-up per wait.
constexpr int kReadWaitMs = 2000;
// Sent to a reader thread to cut its wait short at the stop; its handler does nothing.
constexpr int kWakeSignal = SIGUSR1;
// A frame that cannot be written within this time is given up (and logged).
constexpr int kWriteLimitMs = 2000;

struct Link {
    MOX_KB_TRANSPORT tr{nullptr, nullptr, -1};
    std::atomic<bool> ok{false};
    std::mutex ring_mutex;                 // protects ring
    std::condition_variable ring_data;     // bytes arrived, or stop
    std::condition_variable ring_room;     // bytes taken, or stop
    MoxKbRing ring;
    std::mutex write_mutex;                // one frame at a time on the wire
    std::thread reader;
    std::thread protocol;
};

Link m_links[MOX_KB_LINK_COUNT];
std::atomic<bool> m_stop{false};
MOX_KB_FRAME_HANDLER m_handler = nullptr;

void reader_main(Link& l)
{
    uint8_t buf[255];
    while (!m_stop) {
        {
            // Wait for room first: a full ring holds the bytes in the
            // transport instead of losing them.
            std::unique_lock<std::mutex> g(l.ring_mutex);
            l.ring_room.wait(g, [&] { return m_stop || l.ring.room() >= sizeof buf; });
        }
        if (m_stop)
            break;
        int n = l.tr.read(l.tr.fd, buf, sizeof buf, kReadWaitMs);
        if (m_stop)
            break;  // a wait cut short by the stop is not a failed link
        if (n < 0) {
            MOX_LOG_ERR("kb_ctc", "link %d read failed; link closed\n", static_cast<int>(&l - m_links));
            l.ok = false;
            break;
        }
        if (n == 0)
            continue;
        std::lock_guard<std::mutex> g(l.ring_mutex);
        l.ring.push(buf, static_cast<size_t>(n));  // room was checked above
        l.ring_data.notify_one();
    }
}

void protocol_main(Link& l, int link)
{
    MOX_KB_ORDER order;
    uint8_t buf[256];
    for (;;) {
        size_t n;
        {
            std::unique_lock<std::mutex> g(l.ring_mutex);
            l.ring_data.wait(g, [&] { return m_stop || l.ring.used() > 0; });
            if (m_stop)
                return;
            n = l.ring.pop(buf, sizeof buf);
            l.ring_room.notify_one();
        }
        for (size_t i = 0; i < n; ++i)
            if (mox_kb_unpage(buf[i], &order) == 0 && m_handler != nullptr)
                m_handler(link, &order);
    }
}

// Protocol and reader threads leave SIGINT and SIGTERM to the main thread.
template <class F>
std::thread start_blocked(F f)
{
    sigset_t all, old;
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread t(f);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}
}  // namespace

size_t MoxKbRing::used() const
{
    return (m_write + MOX_KB_RING_SIZE - m_read) % MOX_KB_RING_SIZE;
}

size_t MoxKbRing::push(const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n && (m_write + 1) % MOX_KB_RING_SIZE != m_read) {
        m_buf[m_write] = p[done++];
        m_write = (m_write + 1) % MOX_KB_RING_SIZE;
    }
    return done;
}

size_t MoxKbRing::pop(uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n && m_read != m_write) {
        p[done++] = m_buf[m_read];
        m_read = (m_read + 1) % MOX_KB_RING_SIZE;
    }
    return done;
}

void mox_ctc_set_link(int link, MOX_KB_TRANSPORT tr)
{
    if (link < 0 || link >= MOX_KB_LINK_COUNT)
        return;
    m_links[link].tr = tr;
    m_links[link].ok = tr.fd >= 0 && tr.read != nullptr && tr.write != nullptr;
}

int mox_ctc_init(MOX_KB_FRAME_HANDLER handler)
{
    m_handler = handler;
    m_stop = false;
    // Without SA_RESTART: the reader's wait returns, and the reader sees the stop.
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(kWakeSignal, &wake, nullptr);
    for (int i = 0; i < MOX_KB_LINK_COUNT; ++i) {
        Link& l = m_links[i];
        if (!l.ok)
            continue;
        l.reader = start_blocked([&l] { reader_main(l); });
        l.protocol = start_blocked([&l, i] { protocol_main(l, i); });
    }
    return 0;
}

void mox_ctc_destroy()
{
    m_stop = true;
    for (Link& l : m_links) {
        {
            std::lock_guard<std::mutex> g(l.ring_mutex);
            l.ring_data.notify_all();
            l.ring_room.notify_all();
        }
        if (l.reader.joinable()) {
            pthread_kill(l.reader.native_handle(), kWakeSignal);
            l.reader.join();
        }
        if (l.protocol.joinable())
            l.protocol.join();
        std::lock_guard<std::mutex> g(l.ring_mutex);
        l.ring = MoxKbRing();
    }
    for (Link& l : m_links) {
        std::lock_guard<std::mutex> g(l.write_mutex);
        l.ok = false;
        l.tr = MOX_KB_TRANSPORT{nullptr, nullptr, -1};
    }
}

bool mox_ctc_link_ok(int link)
{
    return link >= 0 && link < MOX_KB_LINK_COUNT && m_links[link].ok;
}

int mox_kb_link_send(int link, const uint8_t* buf, size_t len)
{
    if (link < 0 || link >= MOX_KB_LINK_COUNT)
        return -1;
    Link& l = m_links[link];
    std::lock_guard<std::mutex> g(l.write_mutex);
    if (!l.ok || l.tr.write == nullptr)
        return -1;
    size_t done = 0;
    int waited = 0;
    while (done < len) {
        int n = l.tr.write(l.tr.fd, buf + done, static_cast<int>(len - done));
        if (n < 0) {
            MOX_LOG_ERR("kb_ctc", "link %d write failed; link closed\n", link);
            l.ok = false;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (n == 0) {
            if (waited >= kWriteLimitMs) {
                MOX_LOG_WARN("kb_ctc", "link %d: peer does not read; frame dropped\n", link);
                return -1;
            }
            // The pipe's identifier is not a descriptor: a short pause for both.
            poll(nullptr, 0, 10);
            waited += 10;
        }
    }
    return 0;
}

int mox_kb_send_frame(int link, uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len)
{
    uint8_t frame[MOX_KB_FRAME_MAX];
    int n = mox_kb_frame_build(addr, cmd, data, len, frame, sizeof frame);
    if (n < 0) {
        MOX_LOG_WARN("kb_ctc", "frame %02X/%02X not sendable (0xEB inside or bad length)\n", addr, cmd);
        return -1;
    }
    return mox_kb_link_send(link, frame, static_cast<size_t>(n));
}

int mox_kb_serial_read(int fd, uint8_t* buf, int len, int timeout_ms)
{
    return mox_buart_blockread_bytes(fd, reinterpret_cast<char*>(buf), len, timeout_ms);
}

int mox_kb_serial_write(int fd, const uint8_t* buf, int len)
{
    int n = mox_buart_write_bytes(fd, reinterpret_cast<const char*>(buf), len);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
}

int mox_kb_pipe_read(int fd, uint8_t* buf, int len, int timeout_ms)
{
    int n = mox_pip_blockread(fd, reinterpret_cast<char*>(buf), len, timeout_ms);
    // An interrupted wait is not a failed pipe.
    return n < 0 && errno == EINTR ? 0 : n;
}

int mox_kb_pipe_write(int fd, const uint8_t* buf, int len)
{
    return mox_pip_write_bytes(fd, reinterpret_cast<const char*>(buf), len);
}
