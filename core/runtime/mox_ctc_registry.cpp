// The registry: the ring of port nodes, their references and lifetime, and
// the questions other threads ask about it (remove ports, reset or change a
// port, describe the port of a thread).
#include <cerrno>
#include <ctime>

#include "mox_ctc_ring.h"
#include "mox_log.h"

// The process-wide registry; a null head passed to mox_ctc_delete or mox_ctc_unlink_all falls back
// to it.
PTHREAD_LIST_HEAD pthread_list_head;

namespace {
// Leaf lock over the ring links and the walkers' references (see mox_ctc.h).
std::mutex m_ring_mutex;

PTHREAD_LIST_HEAD* head_or_global(PTHREAD_LIST_HEAD* head)
{
    return head ? head : &pthread_list_head;
}
}  // namespace

// Runs when the last MoxCtcNodePtr lets go: for a served port, after destroy_port_pthread has seen
// the state exited and no walker still holds a reference.
PTHREAD_LIST_NODE::~PTHREAD_LIST_NODE()
{
    mox_prtl_ctrl_destroy(this);
    // A transport that outlives its port stays open: only the record goes.
    if (p_port_param != nullptr && mox_port_ctrl_param_destroy(this) == -2)
        mox_port_ctrl_param_free(this);
}

std::mutex& mox_ctc_ring_mutex()
{
    return m_ring_mutex;
}

// Gives back the reference taken on each node it collected, under the ring lock, so that
// mox_ctc_wait_unreferenced sees the count drop.
MoxCtcNodeRefs::~MoxCtcNodeRefs()
{
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    for (int i = 0; i < m_count; ++i)
        --m_nodes[i]->refs;
}

void mox_ctc_sleep_ms(long ms)
{
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives {1, 500000000}.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // On EINTR nanosleep leaves the time still to sleep in ts, so the loop sleeps only the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

PORT_TYPE mox_ctc_port_type_of(const PTHREAD_LIST_NODE* n)
{
    return n->p_port_param ? n->p_port_param->em_port_type : em_port_type_unknow;
}

// Appends n at the tail and keeps the ring closed (last->next is first); a lone node points to
// itself.
void mox_ctc_link_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n)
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

// The ring is singly linked, so the predecessor is found by walking from first; unlinking a node
// twice changes nothing.
void mox_ctc_unlink_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n)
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
    // Set even when n was not linked: port threads leave their loop on exited, and
    // destroy_port_pthread waits for it.
    n->thread_stat = em_thread_stat_exited;
}

// Never overwrites exited or will_exit; a failed compare_exchange_weak reloads st, so the loop
// checks again against the current state.
void mox_ctc_mark_will_exit(PTHREAD_LIST_NODE* n)
{
    int st = n->thread_stat.load();
    while (st != em_thread_stat_exited && st != em_thread_stat_will_exit &&
           !n->thread_stat.compare_exchange_weak(st, em_thread_stat_will_exit)) {
    }
}

// node is destroyed when this by-value parameter goes out of scope; only when no transport was
// bound is the descriptor closed here by number.
void mox_ctc_refuse_port(MoxCtcNodePtr node, int portfid, PORT_TYPE type)
{
    PORT_PARAM* pp = node ? node->p_port_param : nullptr;
    if (pp == nullptr || pp->read == nullptr) {
        // No transport was bound, so the node's parameters would not close it.
        mox_port_ctrl_close_transport(portfid, type);
        if (node)
            mox_port_ctrl_param_free(node.get());
    }
}

// Polls once a millisecond until the node is off the ring and no walker holds it.
void mox_ctc_wait_unreferenced(PTHREAD_LIST_NODE* n)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> rk(m_ring_mutex);
            if (!n->linked && n->refs == 0)
                return;
        }
        mox_ctc_sleep_ms(1);
    }
}

// The caller must hold the ring mutex; finds the node whose stored thread handle is the calling
// thread.
PTHREAD_LIST_NODE* mox_ctc_find_self_locked()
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

// Only the first node of the type is looked at; run or stop becomes reset, a node in will_exit or
// exited gives -1, and no node of the type defers the restart.
int mox_ctc_set_restart(PORT_TYPE type)
{
    {
        std::lock_guard<std::mutex> rk(m_ring_mutex);
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        PTHREAD_LIST_NODE* n = first;
        // Also covers an empty ring, where first is null.
        while (n != nullptr) {
            if (mox_ctc_port_type_of(n) == type) {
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

// Matches on the descriptor and removes only the first match; -1 for an empty ring, -2 when none
// matches.
int mox_ctc_delete(int portid, PTHREAD_LIST_HEAD* head)
{
    PTHREAD_LIST_HEAD* h = head_or_global(head);
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    if (h->first == nullptr)
        return -1;
    PTHREAD_LIST_NODE* n = h->first;
    do {
        if (n->p_port_param && n->p_port_param->fd == portid) {
            mox_ctc_unlink_node(h, n);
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
    // Each unlink changes the links under the walk, so the scan starts again from first after
    // every removal.
    while (again && h->first != nullptr) {
        again = false;
        PTHREAD_LIST_NODE* n = h->first;
        do {
            if (mox_ctc_port_type_of(n) == type) {
                mox_ctc_unlink_node(h, n);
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

void mox_ctc_unlink_all(PTHREAD_LIST_HEAD* head)
{
    PTHREAD_LIST_HEAD* h = head_or_global(head);
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    // Every unlink also sets the node to exited, which ends its port thread.
    while (h->first != nullptr) {
        if (h->first != h->last)
            MOX_LOG_NOTICE(CTC_TAG, " delete %d \n", h->num.load());
        mox_ctc_unlink_node(h, h->first);
    }
}

int mox_ctc_get_thread_num()
{
    return pthread_list_head.num.load();
}

// Only a port thread can ask this for itself; any other caller gets 255.
int mox_ctc_set_change_prtl(PRTL_TYPE prtl)
{
    std::lock_guard<std::mutex> rk(m_ring_mutex);
    PTHREAD_LIST_NODE* n = mox_ctc_find_self_locked();
    if (n == nullptr || n->p_port_param == nullptr)
        return 255;
    // The control pass takes this with an exchange, so a second request before that pass replaces
    // the first.
    n->prtl_asked = prtl;
    mox_ctc_set_prtl(n->p_port_param->port_id, prtl);
    // Only from run: a reset asked for meanwhile goes first (the control pass
    // then moves on to the change); a port on its way out is not changed.
    int st = em_thread_stat_run;
    n->thread_stat.compare_exchange_strong(st, em_thread_stat_change_prtl);
    return 0;
}

// 255 for missing buffers or an empty ring, 254 when no port runs on pthid.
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
        // Done under the ring lock: the node cannot be unlinked meanwhile, and its destruction
        // waits for that unlink.
        mox_port_ctrl_describe(pp, param1, param2, MOX_CTC_PORT_TEXT_LEN);
    }
    // port_type may be null when only the text is wanted.
    if (port_type)
        *port_type = type;
    MOX_LOG_DEBUG(CTC_TAG, "type=%d\n", type);
    MOX_LOG_DEBUG(CTC_TAG, "param1=%s\n", param1);
    MOX_LOG_DEBUG(CTC_TAG, "param2=%s\n", param2);
    return 0;
}
