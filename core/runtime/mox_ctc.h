// Port thread registry (module tag "communicate_ctrl"): one thread per
// communication port, the states through which the main loop and the port
// threads hand over work, notification delivery, and the process-wide
// activity flags.
//
// The code is in four files: mox_ctc_registry.cpp (the ring of nodes, their
// references and lifetime), mox_ctc_delivery.cpp (notification delivery,
// replies, broadcast), mox_ctc_port.cpp (the port thread, port creation and
// the control pass) and mox_ctc.cpp (lifecycle, the default protocol table,
// activity flags).
//
// Locks and what they guard; the order in which they may be taken is
// written once, at the top of core/mox_core_init.h.
//   registry lock (recursive, PTHREAD_LIST_HEAD::mutex): adding and removing
//     nodes, num, first and last; the control pass holds it while it works on
//     a node, and only try-locks protocol locks under it.
//   protocol lock (recursive, one per node): the node's slots; held by the
//     port thread for one read-and-handle cycle. Code running inside a port
//     thread (handlers: broadcast, echo delivery, change requests, reset
//     requests) walks the ring under the ring lock alone, so a port thread
//     never waits for the registry lock while it holds its protocol lock.
//   ring lock (leaf): the ring links and the node reference counts; nothing
//     is called while it is held.
//   echo lock (one per node): the node's backlog and hold flags (see
//     Notification delivery below).
//
// Node lifetime: a walker takes a reference on each node it visits (under the
// ring lock) and writes to it after releasing the ring lock. A node is owned
// by one guard: its creator's until its thread starts, then its thread's,
// which frees it only after it is unlinked and no reference remains; the
// node's destructor releases its slots, parameters and transport.
//
// Port thread states (thread_stat), who moves them and what the thread does:
//   initing     set when the node is built; mox_ctc_create moves it to run
//               once the node is in the ring. The thread waits.
//   run         the thread reads, handles and delivers notifications.
//   stop        not set by the runtime; the thread holds still. A reset
//               request moves it to reset.
//   reset       set by mox_ctc_set_restart (from run or stop). The next
//               control pass carries out the port type's reset and moves it
//               back to run (or on to change_prtl when a change is pending),
//               unless the reset removed the port (network types). A serial
//               line holds still meanwhile; others go on.
//   change_prtl set by the port's own handler (mox_ctc_set_change_prtl, from
//               run), which records the protocol in the node's prtl_asked:
//               each port keeps its own request, however many ports of the
//               same id ask before the next pass. The control pass binds that
//               protocol once it gets the protocol lock and moves it back to
//               run. The thread holds still.
//   will_exit   set by the port thread when its transport fails, or by any
//               thread whose write to the port failed (notifications). The
//               control pass unlinks the node (exited).
//   exited      set when the node leaves the ring (control pass, delete,
//               destroy). The node's own thread ends: it waits until no
//               walker holds the node, then frees it.
//
// Notification delivery: one delivery thread (started by mox_ctc_init) takes
// each record from the echo queue as soon as it is pushed and offers it to
// every receiving port in queue order. A port takes the record at once
// unless its own thread is handling a command or the port is in packet mode
// (so a notification never lands inside a reply, a file or a transfer), or
// its last write came back short (a slow peer): then the record waits in the
// port's backlog, behind what already waits there, and the port's own thread
// writes the backlog when it is between commands and out of packet mode. A
// node's echo lock guards its backlog and hold flags, and is held by the
// delivery thread while it writes to that port; nothing but the port's write
// operation is called under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "mox_echo_queue.h"
#include "mox_port_ctrl.h"

#define MOX_CTC_MAX_PORTS 70
// Size of each text buffer given to mox_ctc_get_upgrade_port.
#define MOX_CTC_PORT_TEXT_LEN 32

typedef enum MOX_ENUM_THREAD_STAT {
    em_thread_stat_initing = -1,
    em_thread_stat_stop = 0,
    em_thread_stat_run = 1,
    em_thread_stat_will_exit = 2,
    em_thread_stat_exited = 3,
    em_thread_stat_reset = 4,
    em_thread_stat_change_prtl = 5,
} THREAD_STAT;

struct PTHREAD_LIST_NODE {
    PTHREAD_LIST_NODE() = default;
    ~PTHREAD_LIST_NODE();
    PTHREAD_LIST_NODE(const PTHREAD_LIST_NODE&) = delete;
    PTHREAD_LIST_NODE& operator=(const PTHREAD_LIST_NODE&) = delete;

    std::atomic<pthread_t> pid{0};
    std::atomic<int> tid{0};
    std::atomic<int> thread_stat{em_thread_stat_initing};
    PORT_PARAM* p_port_param = nullptr;
    std::recursive_mutex prtl_mutex;
    PRTL_INTERFACE* p_prtl_interface = nullptr;
    PTHREAD_LIST_NODE* next = nullptr;

    // What walkers may read without the protocol lock: the bound protocol
    // and whether it takes queued notifications (ASCII with get_status).
    std::atomic<int> prtl_type{em_prtl_type_end};
    std::atomic<bool> takes_echo{false};
    // The protocol the port's own handler asked to change to, until the
    // control pass binds it; em_prtl_type_end when none is pending.
    std::atomic<int> prtl_asked{em_prtl_type_end};
    // Ring membership and walkers' references (ring lock).
    bool linked = false;
    int refs = 0;

    // Notifications held back for this port (echo lock). Held from creation
    // until the thread has greeted its peer.
    std::mutex echo_mutex;
    bool echo_hold = true;      // own thread in a command, or packet mode
    bool echo_stalled = false;  // a write came back short: the own thread writes
    bool echo_front_cut = false;  // the backlog's first record is the rest of a cut line
    std::deque<std::shared_ptr<const mox_echo_queue_t>> echo_backlog;
};

struct PTHREAD_LIST_HEAD {
    std::atomic<int> num{0};
    std::recursive_mutex mutex;
    PTHREAD_LIST_NODE* last = nullptr;
    PTHREAD_LIST_NODE* first = nullptr;
};

extern PTHREAD_LIST_HEAD pthread_list_head;
// Set by mox_ctc_init; read and cleared by the ASCII protocol: an upgrade
// result must be announced to the port that asked for it.
extern std::atomic<char> g_mox_ctc_IAP_message_flag;

int mox_ctc_init(int num);
// New port thread for descriptor portfid; param is the port type's extra
// parameter or null. Returns the thread handle, 0 when refused (the
// descriptor is then closed when the limit of 70 is reached).
pthread_t mox_ctc_create(int portfid, PORT_TYPE type, const void* param);
// The control pass (main loop only).
void mox_ctc_ctrl();
int mox_ctc_delete(int portid, PTHREAD_LIST_HEAD* head);
int mox_ctc_delete_port_type(PORT_TYPE type);
int mox_ctc_destroy(PTHREAD_LIST_HEAD* head);
int mox_ctc_set_restart(PORT_TYPE type);
int mox_ctc_get_thread_num();

// Called by a handler to switch its own port to another protocol (and make
// it the default of the port's id, for ports made later); installed by one
// of the next control passes. 255 when the calling thread has no node, else 0.
int mox_ctc_set_change_prtl(PRTL_TYPE prtl);
// Default protocol table, indexed by port id (memory only).
PRTL_TYPE mox_ctc_get_prtl(PORT_ID port_id);
int mox_ctc_set_prtl(PORT_ID port_id, PRTL_TYPE prtl);

// Writes buff synchronously to every port of protocol prtl except the
// caller's and the web pipe; results ignored. ioflag and netparam unused.
int mox_ctc_broadcast(int ioflag, PRTL_TYPE prtl, const char* buff, int datalen, void* netparam);
// Queues a notification for every ASCII port (isport != 0: not the calling
// port thread). The text is one record, delivered whole: a producer passes
// one complete line per call. 0, or -1 for a null buffer or length 0.
int mox_ctc_echo_q3(int isport, const char* buff, size_t datalen, void* parame);
// A reply written by a port's own thread to its peer. A slow peer gets a
// moment to take it whole; a line of a notification it was cut in is
// finished first, and what the peer still does not take waits at the front
// of the port's backlog: replies are never lost, cut or mixed into a
// notification. Other threads' writes go to the transport as they are.
// Returns len, or the transport's error.
int mox_ctc_port_write(PORT_PARAM* pp, const char* buff, int len);
// Records waiting in the echo queue (not yet taken by the delivery thread).
int mox_ctc_echo_pending();
// Describes the port of thread pthid for an upgrade result: 255 empty
// registry or null texts, 254 unknown thread, else 0.
int mox_ctc_get_upgrade_port(pthread_t pthid, int* port_type, char* param1, char* param2);

// Activity flags.
void mox_ctc_set_busy();
void mox_ctc_clr_busy();
int mox_ctc_is_busy();
unsigned mox_ctc_get_busy();
void mox_ctc_set_iapwork();
void mox_ctc_clr_iapwork();
int mox_ctc_is_iapwork();
void mox_ctc_set_slotisp();
int mox_ctc_is_slotisp();
// The single packet-transfer owner: set only when none is recorded, cleared
// only by the owner.
void mox_ctc_set_packetporcess(pthread_t pid);
void mox_ctc_clr_packetporcess(pthread_t pid);
int mox_ctc_is_packetporcess();
pthread_t mox_ctc_get_packetporcess();
// Something owns the device and no command may act now: an upgrade runs, a
// packet transfer is open, or card programming holds the card line (until
// the restart). The binary protocols answer busy; Q3 has its own exceptions.
int mox_ctc_is_owned();
// Reboot request, acted on by the next control pass.
void mox_ctc_dev_reset();

const char* GetPortName(int type);
