// Notification delivery and what port threads write: the delivery thread
// and each port's backlog, replies written around it, broadcast to the
// ports of one protocol.
#include <cerrno>
#include <chrono>
#include <deque>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>

#include "mox_ctc_ring.h"
#include "mox_log.h"

namespace {
std::atomic<mox_echo_list_header_t*> m_mox_echo_queue_header{nullptr};
// The delivery thread and its run flag (mox_ctc_init / mox_ctc_destroy).
// Not a static object: a process may end without mox_ctc_destroy, and a
// joinable std::thread destroyed at exit would abort it.
std::thread* m_echo_thread = nullptr;
std::atomic<bool> m_echo_running{false};

// How long a reply waits for a slow peer before its rest is queued.
const int k_reply_wait_ms = 5000;

thread_local PTHREAD_LIST_NODE* t_port_node = nullptr;

using EchoRecord = std::shared_ptr<const mox_echo_queue_t>;

enum EchoWrite { echo_written, echo_short, echo_failed };

// One record to one port. A failed write ends the port (its peer is gone).
// A short write (the peer's buffer is full) leaves what was not taken in
// *rest, so the line is finished later instead of being lost or cut.
EchoWrite echo_write(PTHREAD_LIST_NODE* n, const EchoRecord& rec, EchoRecord* rest)
{
    PORT_PARAM* pp = n->p_port_param;
    int len = static_cast<int>(rec->data.size());
    int r = pp->write(pp->fd, rec->data.data(), len, pp->special_param);
    if (r < 0) {
        mox_ctc_mark_will_exit(n);
        return echo_failed;
    }
    if (r >= len)
        return echo_written;
    if (r == 0) {
        *rest = rec;
    } else {
        auto tail = std::make_shared<mox_echo_queue_t>(*rec);
        tail->data.erase(0, static_cast<size_t>(r));
        *rest = std::move(tail);
    }
    return echo_short;
}

// The delivery thread's offer of one record to one port: written at once,
// or queued behind what the port holds back (see mox_ctc.h).
void echo_offer(PTHREAD_LIST_NODE* n, const EchoRecord& rec)
{
    std::lock_guard<std::mutex> ek(n->echo_mutex);
    if (n->echo_hold || n->echo_stalled || !n->echo_backlog.empty()) {
        if (n->echo_backlog.size() < MOX_ECHO_QUEUE_MAX)
            n->echo_backlog.push_back(rec);
        return;
    }
    // A slow peer costs the delivery thread this one write; its own thread
    // writes the rest of the line and the records after it.
    EchoRecord rest;
    if (echo_write(n, rec, &rest) == echo_short) {
        n->echo_front_cut = rest != rec;
        n->echo_backlog.push_front(std::move(rest));
        n->echo_stalled = true;
    }
}

int64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<int64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Writes as much of buff as the peer takes within k_reply_wait_ms; the
// count written, or the transport's error.
int write_waiting(PORT_PARAM* pp, const char* buff, int len)
{
    const int64_t deadline = now_ms() + k_reply_wait_ms;
    int done = 0;
    while (done < len) {
        int r = pp->write(pp->fd, buff + done, len - done, pp->special_param);
        if (r < 0)
            return done > 0 ? done : r;
        done += r;
        if (done >= len)
            break;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {pp->fd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
    }
    return done;
}

EchoRecord line_record(const char* data, size_t len)
{
    auto rec = std::make_shared<mox_echo_queue_t>();
    rec->data.assign(data, len);
    return rec;
}

// Delivers one record to every receiving port except its producer.
void deliver_echo(const EchoRecord& rec)
{
    MoxCtcNodeRefs targets([&rec](PTHREAD_LIST_NODE* n) {
        if (rec->thread_id != 0 && static_cast<unsigned long>(n->pid.load()) == rec->thread_id)
            return false;
        if (n->thread_stat.load() == em_thread_stat_will_exit)
            return false;
        if (n->p_port_param == nullptr || n->p_port_param->port_id == em_port_id_pip_web)
            return false;
        return n->takes_echo.load();
    });
    for (PTHREAD_LIST_NODE* n : targets)
        echo_offer(n, rec);
}

// The delivery thread: every record, in queue order, as soon as it is pushed.
// It sleeps until a push, or until mox_ctc_destroy wakes it to end.
void echo_delivery_loop()
{
    prctl(PR_SET_NAME, "ctc_echo", 0, 0, 0);
    while (m_echo_running.load()) {
        mox_echo_queue_t rec;
        if (mox_echo_queue_pop_wait(m_mox_echo_queue_header.load(), &rec, -1) == 0)
            deliver_echo(std::make_shared<const mox_echo_queue_t>(std::move(rec)));
    }
}
}  // namespace

void mox_ctc_delivery_start()
{
    // The queue outlives mox_ctc_destroy (port threads may still read it
    // until the process ends), so a later init reuses it.
    if (m_mox_echo_queue_header.load() == nullptr)
        m_mox_echo_queue_header = mox_echo_queue_create();
    if (!m_echo_running.exchange(true))
        m_echo_thread = new std::thread(echo_delivery_loop);
    MOX_LOG_NOTICE(CTC_TAG, "m_mox_echo_queue_header=%lx\n",
                   reinterpret_cast<unsigned long>(m_mox_echo_queue_header.load()));
}

void mox_ctc_delivery_stop()
{
    if (m_echo_running.exchange(false) && m_echo_thread != nullptr) {
        mox_echo_queue_wake(m_mox_echo_queue_header.load());
        m_echo_thread->join();
        delete m_echo_thread;
        m_echo_thread = nullptr;
    }
    // Records nobody will deliver any more. The queue itself stays: port
    // threads end with the process and may still push to it.
    while (mox_echo_queue_pop(m_mox_echo_queue_header.load(), nullptr) == 0) {
    }
}

void mox_ctc_echo_bind_self(PTHREAD_LIST_NODE* n)
{
    t_port_node = n;
}

void mox_ctc_echo_hold(PTHREAD_LIST_NODE* n)
{
    std::lock_guard<std::mutex> ek(n->echo_mutex);
    n->echo_hold = true;
}

// The backlog is written in order outside the echo lock (the delivery thread
// keeps appending meanwhile), and the delivery thread may write to the port
// directly again. When the peer's buffer fills up, what was not written goes
// back to the front of the backlog and waits for the next pass: the peer
// gets every line whole, in order.
void mox_ctc_echo_release(PTHREAD_LIST_NODE* n, bool packet_mode)
{
    std::unique_lock<std::mutex> ek(n->echo_mutex);
    if (packet_mode) {
        n->echo_hold = true;
        return;
    }
    bool stalled = false;
    while (!stalled && !n->echo_backlog.empty()) {
        n->echo_hold = true;
        std::deque<EchoRecord> held;
        held.swap(n->echo_backlog);
        ek.unlock();
        bool live = n->takes_echo.load();
        size_t i = 0;
        EchoRecord rest;
        for (; live && i < held.size(); ++i) {
            EchoWrite w = echo_write(n, held[i], &rest);
            if (w == echo_failed)
                live = false;  // the rest is dropped with the port
            else if (w == echo_short) {
                stalled = true;
                break;
            }
        }
        ek.lock();
        if (!held.empty() && i > 0)
            n->echo_front_cut = false;
        if (stalled) {
            // Unwritten records first, then what was appended meanwhile.
            if (rest != held[i])
                n->echo_front_cut = true;
            held[i] = std::move(rest);
            n->echo_backlog.insert(n->echo_backlog.begin(), held.begin() + static_cast<long>(i), held.end());
            while (n->echo_backlog.size() > MOX_ECHO_QUEUE_MAX + 1)
                n->echo_backlog.pop_back();
        }
    }
    n->echo_hold = false;
    n->echo_stalled = stalled;
    if (n->echo_backlog.empty())
        n->echo_front_cut = false;
}

int mox_ctc_port_write(PORT_PARAM* pp, const char* buff, int len)
{
    if (pp == nullptr || pp->write == nullptr || buff == nullptr || len <= 0)
        return -1;
    PTHREAD_LIST_NODE* n = t_port_node;
    if (n == nullptr || n->p_port_param != pp)
        return pp->write(pp->fd, buff, len, pp->special_param);
    std::unique_lock<std::mutex> ek(n->echo_mutex);
    if (!n->echo_hold) {
        // Between commands the delivery thread may write too: one at a time.
        int r = pp->write(pp->fd, buff, len, pp->special_param);
        if (r >= 0 && r < len) {
            n->echo_backlog.push_front(line_record(buff + r, static_cast<size_t>(len - r)));
            n->echo_front_cut = r > 0;
            n->echo_stalled = true;
        }
        return r < 0 ? r : len;
    }
    // In a command the delivery thread only appends to the backlog, so the
    // writes below need no lock.
    if (n->echo_front_cut && !n->echo_backlog.empty()) {
        EchoRecord front = n->echo_backlog.front();
        ek.unlock();
        int done = write_waiting(pp, front->data.data(), static_cast<int>(front->data.size()));
        ek.lock();
        if (done < 0)
            return done;
        n->echo_backlog.pop_front();
        if (static_cast<size_t>(done) < front->data.size()) {
            // Still stuck: the reply waits whole behind the cut line's rest.
            n->echo_backlog.push_front(line_record(buff, static_cast<size_t>(len)));
            n->echo_backlog.push_front(line_record(front->data.data() + done, front->data.size() - static_cast<size_t>(done)));
            return len;
        }
        n->echo_front_cut = false;
    }
    ek.unlock();
    int done = write_waiting(pp, buff, len);
    if (done < 0)
        return done;
    if (done < len) {
        ek.lock();
        n->echo_backlog.push_front(line_record(buff + done, static_cast<size_t>(len - done)));
        n->echo_front_cut = done > 0;
        n->echo_stalled = true;
    }
    return len;
}

int mox_ctc_broadcast(int ioflag, PRTL_TYPE prtl, const char* buff, int datalen, void* netparam)
{
    (void)ioflag;
    (void)netparam;
    if (buff == nullptr || datalen <= 0)
        return -1;
    pthread_t self = pthread_self();
    MoxCtcNodeRefs targets([prtl, self](PTHREAD_LIST_NODE* n) {
        return n->p_port_param != nullptr && n->prtl_type.load() == prtl &&
               !pthread_equal(n->pid.load(), self) &&
               n->p_port_param->em_port_type != em_port_type_pip_web;
    });
    for (PTHREAD_LIST_NODE* n : targets) {
        PORT_PARAM* pp = n->p_port_param;
        pp->write(pp->fd, buff, datalen, pp->special_param);
    }
    return 0;
}

int mox_ctc_echo_q3(int isport, const char* buff, size_t datalen, void* parame)
{
    if (buff == nullptr || datalen == 0)
        return -1;
    mox_echo_queue_t rec;
    rec.data.assign(buff, datalen);
    rec.thread_id = isport ? static_cast<unsigned long>(pthread_self()) : 0;
    rec.param = parame;
    mox_echo_queue_push(m_mox_echo_queue_header.load(), &rec);
    return 0;
}

int mox_ctc_echo_pending()
{
    return mox_echo_queue_length(m_mox_echo_queue_header.load());
}
