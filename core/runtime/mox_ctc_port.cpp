// The port thread and the two sides of its states: mox_ctc_create builds a
// node and starts its thread; the control pass (main loop) carries out the
// resets, protocol changes and removals the states ask for.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc_ring.h"
#include "mox_log.h"

namespace {
const int k_idle_wait_ms = 20;

// The ending of a port thread: wait for removal, then free everything.
void destroy_port_pthread(MoxCtcNodePtr node, const char* name)
{
    int left = --pthread_list_head.num;
    MOX_LOG_NOTICE(CTC_TAG, "%s thread destroy\n", name);
    MOX_LOG_NOTICE(CTC_TAG, "tid=%d,now thread_num=%d\n", node->tid.load(), left);
    mox_ctc_clr_packetporcess(pthread_self());
    while (node->thread_stat.load() != em_thread_stat_exited)
        mox_ctc_sleep_ms(k_idle_wait_ms);
    mox_ctc_wait_unreferenced(node.get());
    std::lock_guard<std::recursive_mutex> lk(pthread_list_head.mutex);
    node.reset();
}

// Owns its node from the start (see MoxCtcNodePtr).
void* port_pthread_function(void* arg)
{
    MoxCtcNodePtr own(static_cast<PTHREAD_LIST_NODE*>(arg));
    PTHREAD_LIST_NODE* node = own.get();
    while (node->thread_stat.load() == em_thread_stat_initing)
        mox_ctc_sleep_ms(1);
    node->pid = pthread_self();
    node->tid = static_cast<int>(syscall(SYS_gettid));
    mox_ctc_echo_bind_self(node);
    PORT_TYPE type = mox_ctc_port_type_of(node);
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
    mox_ctc_echo_release(node, false);
    mox_ctc_sleep_ms(100L * pthread_list_head.num.load());

    for (;;) {
        int st = node->thread_stat.load();
        // Removed from the registry (mox_ctc_delete...): the port is no
        // longer served, even while its descriptor number is open again for
        // something else.
        if (st == em_thread_stat_exited)
            break;
        if ((st == em_thread_stat_reset && serial) || st == em_thread_stat_stop ||
            st == em_thread_stat_change_prtl) {
            mox_ctc_sleep_ms(k_idle_wait_ms);
            continue;
        }
        std::unique_lock<std::recursive_mutex> lk(node->prtl_mutex, std::try_to_lock);
        if (!lk.owns_lock()) {
            mox_ctc_sleep_ms(1000);
            continue;
        }
        st = node->thread_stat.load();
        if (st == em_thread_stat_will_exit || st == em_thread_stat_exited)
            break;
        PRTL_INTERFACE* pi = node->p_prtl_interface;
        PORT_PARAM* pp = node->p_port_param;
        if (pi == nullptr || pi->unpage == nullptr) {
            lk.unlock();
            mox_ctc_sleep_ms(100);
            continue;
        }
        int r = pi->unpage(pp);
        if (r == -2) {
            mox_ctc_mark_will_exit(node);
            break;
        }
        if (r >= 0) {
            mox_ctc_echo_hold(node);
            if (pi->handle_page)
                pi->handle_page(pp);
        }
        // Packet mode starts and ends in a handler, and ends at its time-out
        // while reading.
        int status = pi->get_status ? pi->get_status(pp) : 0;
        mox_ctc_echo_release(node, status == 1);
    }
    destroy_port_pthread(std::move(own), name);
    return nullptr;
}

// The first node that asks the control pass for work, and the state it asks
// with; null when none does.
PTHREAD_LIST_NODE* pick_pending(PTHREAD_LIST_HEAD* h, int* st)
{
    PTHREAD_LIST_NODE* n = h->first;
    do {
        *st = n->thread_stat.load();
        // A node still initing is its creator's; it is looked at next pass.
        if (*st == em_thread_stat_reset || *st == em_thread_stat_will_exit ||
            *st == em_thread_stat_change_prtl)
            return n;
        n = n->next;
    } while (n != h->first);
    return nullptr;
}
}  // namespace

pthread_t mox_ctc_create(int portfid, PORT_TYPE type, const void* param)
{
    PTHREAD_LIST_HEAD* h = &pthread_list_head;
    std::unique_lock<std::recursive_mutex> lk(h->mutex);
    if (h->num.load() >= MOX_CTC_MAX_PORTS) {
        lk.unlock();
        mox_ctc_refuse_port(nullptr, portfid, type);
        return 0;
    }
    MoxCtcNodePtr node(new (std::nothrow) PTHREAD_LIST_NODE);
    if (node == nullptr || mox_port_ctrl_param_create(node.get(), portfid, type, param) != 0 ||
        mox_prtl_ctrl_info_create(node.get()) < 0) {
        MOX_LOG_ERR(CTC_TAG, "port %s refused: no transport or protocol\n", GetPortName(type));
        mox_ctc_refuse_port(std::move(node), portfid, type);
        return 0;
    }
    PTHREAD_LIST_NODE* n = node.get();
    mox_ctc_link_node(h, n);
    ++h->num;
    {
        // Held until the handle is stored: the thread may end and free the
        // node before pthread_create returns here.
        std::lock_guard<std::mutex> rk(mox_ctc_ring_mutex());
        ++n->refs;
    }
    lk.unlock();

    n->thread_stat = em_thread_stat_run;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pid = 0;
    int rc = pthread_create(&pid, &attr, port_pthread_function, n);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        MOX_LOG_ERR(CTC_TAG, "pthread_create port: %s", strerror(rc));
        {
            std::lock_guard<std::mutex> rk(mox_ctc_ring_mutex());
            --n->refs;
        }
        // Not served, so not registered either.
        {
            std::lock_guard<std::recursive_mutex> relk(h->mutex);
            mox_ctc_unlink_node(h, n);
            --h->num;
        }
        mox_ctc_wait_unreferenced(n);
        std::lock_guard<std::recursive_mutex> relk(h->mutex);
        mox_ctc_refuse_port(std::move(node), portfid, type);
        return 0;
    }
    // The thread owns the node now.
    node.release();
    // The thread stores its own handle too; whichever comes first is the same.
    n->pid = pid;
    int tid = n->tid.load();
    {
        std::lock_guard<std::mutex> rk(mox_ctc_ring_mutex());
        --n->refs;
    }
    MOX_LOG_NOTICE(CTC_TAG, "node->tid=[%d],now thead num=[%d]\n", tid, h->num.load());
    return pid;
}

void mox_ctc_ctrl()
{
    if (mox_ctc_take_dev_reset()) {
        mox_btool_system("reboot -f");
        kill(getpid(), SIGINT);
    }
    PTHREAD_LIST_HEAD* h = &pthread_list_head;
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    if (h->first == nullptr)
        return;
    int st = em_thread_stat_run;
    PTHREAD_LIST_NODE* picked = pick_pending(h, &st);
    if (picked == nullptr) {
        // Listener restarts that no connection could carry.
        mox_port_ctrl_run_deferred_restart();
        return;
    }
    if (st == em_thread_stat_will_exit) {
        int tid = picked->tid.load();
        MOX_LOG_NOTICE(CTC_TAG, "thread will exit tid=%d\n", tid);
        mox_ctc_unlink_node(h, picked);
        MOX_LOG_NOTICE(CTC_TAG, "delete tid=%d\n", tid);
    } else if (st == em_thread_stat_change_prtl) {
        // The requesting handler may still be running: never wait for a
        // protocol lock while holding the registry lock; try next pass.
        std::unique_lock<std::recursive_mutex> plk(picked->prtl_mutex, std::try_to_lock);
        if (!plk.owns_lock())
            return;
        int prtl = picked->prtl_asked.exchange(em_prtl_type_end);
        if (prtl != em_prtl_type_end)
            mox_prtl_ctrl_change(picked, static_cast<PRTL_TYPE>(prtl));
        plk.unlock();
        int expected = em_thread_stat_change_prtl;
        picked->thread_stat.compare_exchange_strong(expected, em_thread_stat_run);
    } else {
        int tid = picked->tid.load();
        mox_port_ctrl_restart(mox_ctc_port_type_of(picked));
        // A port that the reset did not remove goes back to work, or on to
        // the protocol change it asked for meanwhile.
        int next = picked->prtl_asked.load() != em_prtl_type_end ? em_thread_stat_change_prtl
                                                                  : em_thread_stat_run;
        int expected = em_thread_stat_reset;
        picked->thread_stat.compare_exchange_strong(expected, next);
        MOX_LOG_NOTICE(CTC_TAG, "reset tid=%d\n", tid);
    }
}
