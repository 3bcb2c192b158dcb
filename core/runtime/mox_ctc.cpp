#include "mox_ctc.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_log.h"

#define CTC_TAG "communicate_ctrl"

PTHREAD_LIST_HEAD pthread_list_head;
std::atomic<char> g_mox_ctc_IAP_message_flag{0};

namespace {
// Leaf lock over the ring links and the walkers' references (see header).
std::mutex m_ring_mutex;

std::atomic<mox_echo_list_header_t*> m_mox_echo_queue_header{nullptr};
// The delivery thread and its run flag (mox_ctc_init / mox_ctc_destroy).
// Not a static object: a process may end without mox_ctc_destroy, and a
// joinable std::thread destroyed at exit would abort it.
std::thread* m_echo_thread = nullptr;
std::atomic<bool> m_echo_running{false};

std::atomic<uint16_t> m_mox_ctc_busy{0};
std::atomic<uint8_t> m_mox_ctc_iapwork{0};
std::atomic<uint8_t> m_mox_ctc_slotisp{0};
std::atomic<pthread_t> m_mox_ctc_packetprocess{0};
std::atomic<uint8_t> m_mox_ctc_dev_run_flag{0};
std::atomic<int> create_thread_cnt{0};

// Default protocol of each port id (memory only; a change lasts until restart).
std::atomic<int> m_port_prtl_defaut[em_port_id_end + 1] = {
    {em_prtl_type_q3},   {em_prtl_type_moxa}, {em_prtl_type_q3}, {em_prtl_type_q3},
    {em_prtl_type_q2},   {em_prtl_type_moxa}, {em_prtl_type_q3}, {em_prtl_type_end},
};

const char* const PortNameArray[] = {"uart", "usb",     "ir",      "udp",   "tcp",
                                     "pip",  "pip_web", "datapip", "unknow"};

const uint16_t k_busy_max = 65534;
const int k_idle_wait_ms = 20;
// How long a reply waits for a slow peer before its rest is queued.
const int k_reply_wait_ms = 5000;

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

PTHREAD_LIST_HEAD* head_or_global(PTHREAD_LIST_HEAD* head)
{
    return head ? head : &pthread_list_head;
}

PORT_TYPE port_type_of(const PTHREAD_LIST_NODE* n)
{
    return n->p_port_param ? n->p_port_param->em_port_type : em_port_type_unknow;
}

// Appends after last. Caller holds the registry lock.
void link_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n)
{
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    if (h->first == nullptr) {
        n->next = n;
        h->first = n;
    } else {
        n->next = h->first;
        h->last->next = n;
    }
    h->last = n;
    n->linked = true;
}

// Unlinks n and marks it exited (delete_node_info). Caller holds the registry lock.
void unlink_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n)
{
    {
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        if (n->linked) {
            if (n->next == n) {
                h->first = h->last = nullptr;
            } else {
                PTHREAD_LIST_NODE* prev = h->first;
                while (prev->next != n)
                    prev = prev->next;
                prev->next = n->next;
                if (h->first == n)
                    h->first = n->next;
                if (h->last == n)
                    h->last = prev;
            }
            n->next = nullptr;
            n->linked = false;
        }
    }
    n->thread_stat = em_thread_stat_exited;
}

// Takes a reference on every ring node that keep() accepts, starting at
// start (or first when start is not in the ring), once round. The nodes
// stay allocated until release_refs.
template <typename Keep>
int collect_refs(PTHREAD_LIST_NODE* start, std::array<PTHREAD_LIST_NODE*, MOX_CTC_MAX_PORTS + 1>& out,
                 Keep keep)
{
    int count = 0;
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    PTHREAD_LIST_NODE* first = (start && start->linked) ? start : pthread_list_head.first;
    if (first == nullptr)
        return 0;
    PTHREAD_LIST_NODE* n = first;
    do {
        if (keep(n) && count < static_cast<int>(out.size())) {
            ++n->refs;
            out[count++] = n;
        }
        n = n->next;
    } while (n != first && n != nullptr);
    return count;
}

void release_refs(std::array<PTHREAD_LIST_NODE*, MOX_CTC_MAX_PORTS + 1>& nodes, int count)
{
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    for (int i = 0; i < count; ++i)
        --nodes[i]->refs;
}

// Marks a port whose transport failed, unless it is already on its way out.
void mark_will_exit(PTHREAD_LIST_NODE* n)
{
    int st = n->thread_stat.load();
    while (st != em_thread_stat_exited && st != em_thread_stat_will_exit &&
           !n->thread_stat.compare_exchange_weak(st, em_thread_stat_will_exit)) {
    }
}

// Releases a node's slots and parameters (which closes its transport).
void free_node_parts(PTHREAD_LIST_NODE* n)
{
    mox_prtl_ctrl_destroy(n);
    if (n->p_port_param != nullptr && mox_port_ctrl_param_destroy(n) == -2) {
        // A transport that outlives its port stays open: free only the record.
        free(n->p_port_param->special_param);
        free(n->p_port_param);
        n->p_port_param = nullptr;
    }
}

// The one way out for a port that is not served: its transport is closed
// once (by the node's parameters when a transport was bound to them, else
// here) and whatever was built of the node is freed. node may be null.
void refuse_port(PTHREAD_LIST_NODE* node, int portfid, PORT_TYPE type)
{
    PORT_PARAM* pp = node ? node->p_port_param : nullptr;
    if (pp == nullptr || pp->read == nullptr) {
        // No transport was bound, so nothing below would close it.
        mox_port_ctrl_close_transport(portfid, type);
        if (pp != nullptr) {
            free(pp->special_param);
            free(pp);
            node->p_port_param = nullptr;
        }
    }
    if (node != nullptr) {
        free_node_parts(node);
        delete node;
    }
}

// Waits until no walker holds the (unlinked) node any more.
void wait_unreferenced(PTHREAD_LIST_NODE* n)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> rk(m_ring_mutex);
            if (!n->linked && n->refs == 0)
                return;
        }
        sleep_ms(1);
    }
}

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
        mark_will_exit(n);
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
// or queued behind what the port holds back (see header).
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

// Called by a port's own thread before it handles a command: what is
// delivered meanwhile waits until the reply is out.
void echo_hold(PTHREAD_LIST_NODE* n)
{
    std::lock_guard<std::mutex> ek(n->echo_mutex);
    n->echo_hold = true;
}

// Called by a port's own thread between commands: in packet mode the port
// keeps holding back; otherwise its backlog is written, in order, outside
// the echo lock (the delivery thread keeps appending meanwhile), and the
// delivery thread may write to it directly again. When the peer's buffer
// fills up, what was not written goes back to the front of the backlog and
// waits for the next pass: the peer gets every line whole, in order.
void echo_release(PTHREAD_LIST_NODE* n, bool packet_mode)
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

thread_local PTHREAD_LIST_NODE* t_port_node = nullptr;

long now_ms()
{
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Writes as much of buff as the peer takes within k_reply_wait_ms; the
// count written, or the transport's error.
int write_waiting(PORT_PARAM* pp, const char* buff, int len)
{
    const long deadline = now_ms() + k_reply_wait_ms;
    int done = 0;
    while (done < len) {
        int r = pp->write(pp->fd, buff + done, len - done, pp->special_param);
        if (r < 0)
            return done > 0 ? done : r;
        done += r;
        if (done >= len)
            break;
        long left = deadline - now_ms();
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
    std::array<PTHREAD_LIST_NODE*, MOX_CTC_MAX_PORTS + 1> targets;
    int count = collect_refs(nullptr, targets, [&rec](PTHREAD_LIST_NODE* n) {
        if (rec->thread_id != 0 && static_cast<unsigned long>(n->pid.load()) == rec->thread_id)
            return false;
        if (n->thread_stat.load() == em_thread_stat_will_exit)
            return false;
        if (n->p_port_param == nullptr || n->p_port_param->port_id == em_port_id_pip_web)
            return false;
        return n->takes_echo.load();
    });
    for (int i = 0; i < count; ++i)
        echo_offer(targets[i], rec);
    release_refs(targets, count);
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

PTHREAD_LIST_NODE* find_self_locked()
{
    pthread_t self = pthread_self();
    PTHREAD_LIST_NODE* first = pthread_list_head.first;
    if (first == nullptr)
        return nullptr;
    PTHREAD_LIST_NODE* n = first;
    do {
        if (pthread_equal(n->pid.load(), self))
            return n;
        n = n->next;
    } while (n != first);
    return nullptr;
}

// The ending of a port thread: wait for removal, then free everything.
void destroy_port_pthread(PTHREAD_LIST_NODE* node, const char* name)
{
    int left = --pthread_list_head.num;
    MOX_LOG_NOTICE(CTC_TAG, "%s thread destroy\n", name);
    MOX_LOG_NOTICE(CTC_TAG, "tid=%d,now thread_num=%d\n", node->tid.load(), left);
    mox_ctc_clr_packetporcess(pthread_self());
    while (node->thread_stat.load() != em_thread_stat_exited)
        sleep_ms(k_idle_wait_ms);
    wait_unreferenced(node);
    {
        std::lock_guard<std::recursive_mutex> lk(pthread_list_head.mutex);
        free_node_parts(node);
    }
    delete node;
}

void* port_pthread_function(void* arg)
{
    auto* node = static_cast<PTHREAD_LIST_NODE*>(arg);
    while (node->thread_stat.load() == em_thread_stat_initing)
        sleep_ms(1);
    node->pid = pthread_self();
    node->tid = static_cast<int>(syscall(SYS_gettid));
    t_port_node = node;
    PORT_TYPE type = port_type_of(node);
    char name[16];
    snprintf(name, sizeof name, "port_%s", GetPortName(type));
    prctl(PR_SET_NAME, name, 0, 0, 0);
    const bool serial = mox_port_ctrl_is_serial(type) != 0;

    if (serial) {
        std::lock_guard<std::recursive_mutex> lk(node->prtl_mutex);
        PRTL_INTERFACE* pi = node->p_prtl_interface;
        if (pi && pi->say_hello)
            pi->say_hello(node->p_port_param);
    }
    echo_release(node, false);
    sleep_ms(100L * pthread_list_head.num.load());

    for (;;) {
        int st = node->thread_stat.load();
        // Removed from the registry (mox_ctc_delete...): the port is no
        // longer served, even while its descriptor number is open again for
        // something else.
        if (st == em_thread_stat_exited)
            break;
        if ((st == em_thread_stat_reset && serial) || st == em_thread_stat_stop ||
            st == em_thread_stat_change_prtl) {
            sleep_ms(k_idle_wait_ms);
            continue;
        }
        std::unique_lock<std::recursive_mutex> lk(node->prtl_mutex, std::try_to_lock);
        if (!lk.owns_lock()) {
            sleep_ms(1000);
            continue;
        }
        st = node->thread_stat.load();
        if (st == em_thread_stat_will_exit || st == em_thread_stat_exited)
            break;
        PRTL_INTERFACE* pi = node->p_prtl_interface;
        PORT_PARAM* pp = node->p_port_param;
        if (pi == nullptr || pi->unpage == nullptr) {
            lk.unlock();
            sleep_ms(100);
            continue;
        }
        int r = pi->unpage(pp);
        if (r == -2) {
            mark_will_exit(node);
            break;
        }
        if (r >= 0) {
            echo_hold(node);
            node->cmd_over_stat = 1;
            if (pi->handle_page)
                pi->handle_page(pp);
            node->cmd_over_stat = 0;
        }
        // Packet mode starts and ends in a handler, and ends at its time-out
        // while reading.
        int status = pi->get_status ? pi->get_status(pp) : 0;
        echo_release(node, status == 1);
    }
    destroy_port_pthread(node, name);
    return nullptr;
}
}  // namespace

int mox_ctc_init(int num)
{
    g_mox_ctc_IAP_message_flag = static_cast<char>(num);
    // The queue outlives mox_ctc_destroy (port threads may still read it
    // until the process ends), so a later init reuses it.
    if (m_mox_echo_queue_header.load() == nullptr)
        m_mox_echo_queue_header = mox_echo_queue_create();
    if (!m_echo_running.exchange(true))
        m_echo_thread = new std::thread(echo_delivery_loop);
    MOX_LOG_NOTICE(CTC_TAG, "g_mox_ctc_IAP_message_flag=%d\n", num);
    MOX_LOG_NOTICE(CTC_TAG, "m_mox_echo_queue_header=%lx\n",
                   reinterpret_cast<unsigned long>(m_mox_echo_queue_header.load()));
    return 0;
}

pthread_t mox_ctc_create(int portfid, PORT_TYPE type, const void* param)
{
    PTHREAD_LIST_HEAD* h = &pthread_list_head;
    std::unique_lock<std::recursive_mutex> lk(h->mutex);
    if (h->num.load() >= MOX_CTC_MAX_PORTS) {
        lk.unlock();
        refuse_port(nullptr, portfid, type);
        return 0;
    }
    auto* node = new (std::nothrow) PTHREAD_LIST_NODE;
    if (node == nullptr || mox_port_ctrl_param_create(node, portfid, type, param) != 0 ||
        mox_prtl_ctrl_info_create(node) < 0) {
        MOX_LOG_ERR(CTC_TAG, "port %s refused: no transport or protocol\n", GetPortName(type));
        refuse_port(node, portfid, type);
        return 0;
    }
    link_node(h, node);
    ++h->num;
    {
        // Held until the handle is stored: the thread may end and free the
        // node before pthread_create returns here.
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        ++node->refs;
    }
    lk.unlock();

    node->thread_stat = em_thread_stat_run;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pid = 0;
    int rc = pthread_create(&pid, &attr, port_pthread_function, node);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        MOX_LOG_ERR(CTC_TAG, "pthread_create port: %s", strerror(rc));
        {
            std::lock_guard<std::mutex> rk(m_ring_mutex);
            --node->refs;
        }
        // Not served, so not registered either.
        {
            std::lock_guard<std::recursive_mutex> relk(h->mutex);
            unlink_node(h, node);
            --h->num;
        }
        wait_unreferenced(node);
        std::lock_guard<std::recursive_mutex> relk(h->mutex);
        refuse_port(node, portfid, type);
        return 0;
    }
    // The thread stores its own handle too; whichever comes first is the same.
    node->pid = pid;
    int tid = node->tid.load();
    {
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        --node->refs;
    }
    ++create_thread_cnt;
    MOX_LOG_NOTICE(CTC_TAG, "node->tid=[%d],now thead num=[%d]\n", tid, h->num.load());
    return pid;
}

void mox_ctc_ctrl()
{
    if (m_mox_ctc_dev_run_flag.exchange(0) == 1) {
        mox_btool_system("reboot -f");
        kill(getpid(), SIGINT);
    }
    PTHREAD_LIST_HEAD* h = &pthread_list_head;
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    if (h->first == nullptr)
        return;
    PTHREAD_LIST_NODE* picked = nullptr;
    int st = em_thread_stat_run;
    PTHREAD_LIST_NODE* n = h->first;
    do {
        st = n->thread_stat.load();
        // A node still initing is its creator's; it is looked at next pass.
        if (st == em_thread_stat_reset || st == em_thread_stat_will_exit ||
            st == em_thread_stat_change_prtl) {
            picked = n;
            break;
        }
        n = n->next;
    } while (n != h->first);

    if (picked == nullptr) {
        // Listener restarts that no connection could carry.
        mox_port_ctrl_run_deferred_restart();
        return;
    }
    if (st == em_thread_stat_will_exit) {
        int tid = picked->tid.load();
        MOX_LOG_NOTICE(CTC_TAG, "thread will exit tid=%d\n", tid);
        unlink_node(h, picked);
        MOX_LOG_NOTICE(CTC_TAG, "delete tid=%d\n", tid);
    } else if (st == em_thread_stat_change_prtl) {
        // The requesting handler may still be running: never wait for a
        // protocol lock while holding the registry lock; try next pass.
        std::unique_lock<std::recursive_mutex> plk(picked->prtl_mutex, std::try_to_lock);
        if (!plk.owns_lock())
            return;
        mox_prtl_ctrl_change(picked);
        plk.unlock();
        int expected = em_thread_stat_change_prtl;
        picked->thread_stat.compare_exchange_strong(expected, em_thread_stat_run);
    } else {
        int tid = picked->tid.load();
        mox_ctc_restart(picked);
        // A port that the reset did not remove goes back to work.
        int expected = em_thread_stat_reset;
        picked->thread_stat.compare_exchange_strong(expected, em_thread_stat_run);
        MOX_LOG_NOTICE(CTC_TAG, "reset tid=%d\n", tid);
    }
}

int mox_ctc_restart(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr)
        return 0;
    mox_port_ctrl_restart(port_type_of(node));
    return 0;
}

int mox_ctc_set_restart(PORT_TYPE type)
{
    {
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        PTHREAD_LIST_NODE* n = first;
        while (n != nullptr) {
            if (port_type_of(n) == type) {
                int st = em_thread_stat_run;
                if (n->thread_stat.compare_exchange_strong(st, em_thread_stat_reset))
                    return 0;
                st = em_thread_stat_stop;
                if (n->thread_stat.compare_exchange_strong(st, em_thread_stat_reset))
                    return 0;
                // Already in reset, or on its way out.
                return st == em_thread_stat_reset ? 0 : -1;
            }
            n = n->next;
            if (n == first)
                break;
        }
    }
    return mox_port_ctrl_defer_restart(type);
}

int mox_ctc_delete(int portid, PTHREAD_LIST_HEAD* head)
{
    PTHREAD_LIST_HEAD* h = head_or_global(head);
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    if (h->first == nullptr)
        return -1;
    PTHREAD_LIST_NODE* n = h->first;
    do {
        if (n->p_port_param && n->p_port_param->fd == portid) {
            unlink_node(h, n);
            MOX_LOG_NOTICE(CTC_TAG, "delete a node \n");
            return 0;
        }
        n = n->next;
    } while (n != h->first);
    return -2;
}

int mox_ctc_delete_port_type(PORT_TYPE type)
{
    PTHREAD_LIST_HEAD* h = &pthread_list_head;
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    if (h->first == nullptr)
        return -1;
    int removed = 0;
    bool again = true;
    while (again && h->first != nullptr) {
        again = false;
        PTHREAD_LIST_NODE* n = h->first;
        do {
            if (port_type_of(n) == type) {
                unlink_node(h, n);
                MOX_LOG_NOTICE(CTC_TAG, "delete a node \n");
                ++removed;
                again = true;
                break;
            }
            n = n->next;
        } while (n != h->first);
    }
    return removed > 0 ? 0 : -2;
}

int mox_ctc_destroy(PTHREAD_LIST_HEAD* head)
{
    PTHREAD_LIST_HEAD* h = head_or_global(head);
    MOX_LOG_NOTICE(CTC_TAG, "\n");
    {
        std::lock_guard<std::recursive_mutex> lk(h->mutex);
        while (h->first != nullptr) {
            if (h->first != h->last)
                MOX_LOG_NOTICE(CTC_TAG, " delete %d \n", h->num.load());
            unlink_node(h, h->first);
        }
    }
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
    MOX_LOG_NOTICE(CTC_TAG, "destroy all OVER (^o^)/~ \n");
    return 0;
}

int mox_ctc_get_thread_num()
{
    return pthread_list_head.num.load();
}

int mox_ctc_set_change_prtl(PRTL_TYPE prtl)
{
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    PTHREAD_LIST_NODE* n = find_self_locked();
    if (n == nullptr || n->p_port_param == nullptr)
        return 255;
    mox_ctc_set_prtl(n->p_port_param->port_id, prtl);
    n->thread_stat = em_thread_stat_change_prtl;
    return 0;
}

PRTL_TYPE mox_ctc_get_prtl(PORT_ID port_id)
{
    if (port_id < em_port_id_uart_usr || port_id > em_port_id_end)
        return em_prtl_type_end;
    return static_cast<PRTL_TYPE>(m_port_prtl_defaut[port_id].load());
}

int mox_ctc_set_prtl(PORT_ID port_id, PRTL_TYPE prtl)
{
    if (port_id < em_port_id_uart_usr || port_id >= em_port_id_end)
        return -1;
    m_port_prtl_defaut[port_id] = prtl;
    return 0;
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
    std::array<PTHREAD_LIST_NODE*, MOX_CTC_MAX_PORTS + 1> targets;
    int count = collect_refs(nullptr, targets, [prtl, self](PTHREAD_LIST_NODE* n) {
        return n->p_port_param != nullptr && n->prtl_type.load() == prtl &&
               !pthread_equal(n->pid.load(), self) &&
               n->p_port_param->em_port_type != em_port_type_pip_web;
    });
    for (int i = 0; i < count; ++i) {
        PORT_PARAM* pp = targets[i]->p_port_param;
        pp->write(pp->fd, buff, datalen, pp->special_param);
    }
    release_refs(targets, count);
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

int mox_ctc_get_upgrade_port(pthread_t pthid, int* port_type, char* param1, char* param2)
{
    if (param1 == nullptr || param2 == nullptr)
        return 255;
    int type = em_port_type_unknow;
    {
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        if (first == nullptr)
            return 255;
        PTHREAD_LIST_NODE* n = first;
        PTHREAD_LIST_NODE* found = nullptr;
        do {
            if (pthread_equal(n->pid.load(), pthid)) {
                found = n;
                break;
            }
            n = n->next;
        } while (n != first);
        if (found == nullptr || found->p_port_param == nullptr)
            return 254;
        PORT_PARAM* pp = found->p_port_param;
        type = pp->em_port_type;
        mox_port_ctrl_describe(pp, param1, param2, MOX_CTC_PORT_TEXT_LEN);
    }
    if (port_type)
        *port_type = type;
    MOX_LOG_DEBUG(CTC_TAG, "type=%d\n", type);
    MOX_LOG_DEBUG(CTC_TAG, "param1=%s\n", param1);
    MOX_LOG_DEBUG(CTC_TAG, "param2=%s\n", param2);
    return 0;
}

void mox_ctc_set_busy()
{
    uint16_t v = m_mox_ctc_busy.load();
    while (v < k_busy_max && !m_mox_ctc_busy.compare_exchange_weak(v, v + 1)) {
    }
}

void mox_ctc_clr_busy()
{
    uint16_t v = m_mox_ctc_busy.load();
    while (v > 0 && !m_mox_ctc_busy.compare_exchange_weak(v, v - 1)) {
    }
}

int mox_ctc_is_busy() { return m_mox_ctc_busy.load() != 0; }
unsigned mox_ctc_get_busy() { return m_mox_ctc_busy.load(); }
void mox_ctc_set_iapwork() { m_mox_ctc_iapwork = 15; }
void mox_ctc_clr_iapwork() { m_mox_ctc_iapwork = 0; }
int mox_ctc_is_iapwork() { return m_mox_ctc_iapwork.load() != 0; }
void mox_ctc_set_slotisp() { m_mox_ctc_slotisp = 15; }
void mox_ctc_clr_slotisp() { m_mox_ctc_slotisp = 0; }
int mox_ctc_is_slotisp() { return m_mox_ctc_slotisp.load() != 0; }

int mox_ctc_is_owned()
{
    return mox_ctc_is_iapwork() || mox_ctc_is_packetporcess() || mox_ctc_is_slotisp() ? 1 : 0;
}

void mox_ctc_set_packetporcess(pthread_t pid)
{
    pthread_t none = 0;
    m_mox_ctc_packetprocess.compare_exchange_strong(none, pid);
}

void mox_ctc_clr_packetporcess(pthread_t pid)
{
    pthread_t owner = pid;
    m_mox_ctc_packetprocess.compare_exchange_strong(owner, 0);
}

int mox_ctc_is_packetporcess() { return m_mox_ctc_packetprocess.load() != 0; }
pthread_t mox_ctc_get_packetporcess() { return m_mox_ctc_packetprocess.load(); }
void mox_ctc_dev_reset() { m_mox_ctc_dev_run_flag = 1; }

const char* GetPortName(int type)
{
    if (type < 0 || type > em_port_type_unknow)
        type = em_port_type_unknow;
    return PortNameArray[type];
}

int mox_pthread_list_mutex_init(pthread_mutex_t* mutex, pthread_mutexattr_t* attr)
{
    (void)attr;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(mutex, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}

int mox_pthread_list_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int mox_pthread_list_trylock(pthread_mutex_t* mutex) { return pthread_mutex_trylock(mutex); }
int mox_pthread_list_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
