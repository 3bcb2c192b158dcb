// Echo queue: notifications on their way to every ASCII-protocol port.
//
// One process-wide FIFO of records, copied by value in and out, so a
// producer may reuse its buffer at once. A record is one whole notification
// line, however long: a control system parses lines, so a line must never
// reach a port in pieces that another producer's line could come between.
// At most 1024 records; a push onto a full queue is dropped. All list
// changes happen under the queue's own lock, which is a leaf: nothing else
// is taken while it is held, and nothing is allocated or freed under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#define MOX_ECHO_QUEUE_MAX 1024

typedef struct OBJ_MOX_ECHO_QUEUE {
    std::string data;         // one whole line, CR LF included
    uint32_t id = 0;          // not used
    uint32_t have_after = 0;  // always 0
    // Handle of the producing port thread, 0 when the producer is not a port
    // thread. Wide enough for a pthread_t on every target.
    unsigned long thread_id = 0;
    uint32_t type = 0;        // always 0
    void* param = nullptr;    // producer's parameter, carried only
} mox_echo_queue_t;

typedef struct OBJ_MOX_ECHO_LIST_HEADER {
    int lenth = 0;
    std::mutex pthread_mutex;
    std::condition_variable pushed;     // signalled on every push and wake
    std::list<mox_echo_queue_t> queue;  // oldest first
    bool woken = false;                 // a wake not yet taken by a waiter
} mox_echo_list_header_t;

mox_echo_list_header_t* mox_echo_queue_create();
void mox_echo_queue_push(mox_echo_list_header_t* header, const mox_echo_queue_t* record);
// 0 and the oldest record in *out, or -1 when the header is null or the queue empty.
int mox_echo_queue_pop(mox_echo_list_header_t* header, mox_echo_queue_t* out);
// As pop, but waits up to timeout_ms (without limit when negative) for a record
// to be pushed; a wake (mox_echo_queue_wake) ends a wait on an empty queue
// with -1.
int mox_echo_queue_pop_wait(mox_echo_list_header_t* header, mox_echo_queue_t* out, int timeout_ms);
// Ends the current or next wait of mox_echo_queue_pop_wait, so a waiter with
// no time limit can look at its run flag.
void mox_echo_queue_wake(mox_echo_list_header_t* header);
int mox_echo_queue_length(mox_echo_list_header_t* header);
void mox_echo_queue_destory(mox_echo_list_header_t* header);
