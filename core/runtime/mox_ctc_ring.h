// What the registry's own files share (mox_ctc_registry.cpp: the ring and
// node lifetime; mox_ctc_delivery.cpp: notification delivery and replies;
// mox_ctc_port.cpp: the port thread and the control pass; mox_ctc.cpp:
// lifecycle, protocol table, activity flags). Nothing outside core/runtime
// includes it: other modules go through mox_ctc.h.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "mox_ctc.h"

#define CTC_TAG "communicate_ctrl"

// A node and everything built for it (slots, parameters, transport) is
// released by its destructor; unique_ptr is its one owner. The creator owns
// it until its port thread starts; from then on the thread does, and frees
// it once the node is out of the ring and no walker holds it.
using MoxCtcNodePtr = std::unique_ptr<PTHREAD_LIST_NODE>;

// The ring lock (a leaf; see mox_ctc.h).
std::mutex& mox_ctc_ring_mutex();

PORT_TYPE mox_ctc_port_type_of(const PTHREAD_LIST_NODE* n);
// Appends after last / unlinks and marks exited. Caller holds the registry lock.
void mox_ctc_link_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n);
void mox_ctc_unlink_node(PTHREAD_LIST_HEAD* h, PTHREAD_LIST_NODE* n);
// Unlinks every node of head (null: the registry); their threads free them.
void mox_ctc_unlink_all(PTHREAD_LIST_HEAD* head);
// Marks a port whose transport failed, unless it is already on its way out.
void mox_ctc_mark_will_exit(PTHREAD_LIST_NODE* n);
// Waits until no walker holds the (unlinked) node any more.
void mox_ctc_wait_unreferenced(PTHREAD_LIST_NODE* n);
// The calling port thread's node. Caller holds the ring lock.
PTHREAD_LIST_NODE* mox_ctc_find_self_locked();
// The one way out for a port that is not served: its transport is closed
// once (by the node's parameters when a transport was bound to them, else
// here) and whatever was built of the node is freed. node may be empty.
void mox_ctc_refuse_port(MoxCtcNodePtr node, int portfid, PORT_TYPE type);

// References on the ring nodes that keep() accepts, taken under the ring lock
// once round from the first node and given back when the guard ends: the
// nodes stay allocated while the holder writes to them without the lock.
class MoxCtcNodeRefs {
public:
    template <typename Keep>
    explicit MoxCtcNodeRefs(Keep keep)
    {
        std::lock_guard<std::mutex> rk(mox_ctc_ring_mutex());
        PTHREAD_LIST_NODE* first = pthread_list_head.first;
        if (first == nullptr)
            return;
        PTHREAD_LIST_NODE* n = first;
        do {
            if (keep(n) && m_count < static_cast<int>(m_nodes.size())) {
                ++n->refs;
                m_nodes[m_count++] = n;
            }
            n = n->next;
        } while (n != first && n != nullptr);
    }
    ~MoxCtcNodeRefs();
    MoxCtcNodeRefs(const MoxCtcNodeRefs&) = delete;
    MoxCtcNodeRefs& operator=(const MoxCtcNodeRefs&) = delete;

    PTHREAD_LIST_NODE* const* begin() const { return m_nodes.data(); }
    PTHREAD_LIST_NODE* const* end() const { return m_nodes.data() + m_count; }

private:
    std::array<PTHREAD_LIST_NODE*, MOX_CTC_MAX_PORTS + 1> m_nodes{};
    int m_count = 0;
};

// Delivery (mox_ctc_delivery.cpp).
void mox_ctc_delivery_start();
void mox_ctc_delivery_stop();
// The port thread's own node, for replies written by its handlers.
void mox_ctc_echo_bind_self(PTHREAD_LIST_NODE* n);
// Before a command: what is delivered meanwhile waits until the reply is out.
void mox_ctc_echo_hold(PTHREAD_LIST_NODE* n);
// Between commands: the backlog is written unless the port is in packet mode.
void mox_ctc_echo_release(PTHREAD_LIST_NODE* n, bool packet_mode);

void mox_ctc_sleep_ms(long ms);
// A reboot asked for by mox_ctc_dev_reset, taken once (control pass).
bool mox_ctc_take_dev_reset();
