// Echo queue: notifications on their way to every ASCII-protocol port.
//
// One process-wide FIFO of 512-byte records, copied by value in and out, so
// a producer may reuse its buffer at once. At most 1024 records; a push onto
// a full queue is dropped. All list changes happen under the queue's own
// lock, which is a leaf: nothing else is taken while it is held.
#pragma once

#include <cstdint>
#include <mutex>

#define MOX_ECHO_DATA_LEN 512
#define MOX_ECHO_QUEUE_MAX 1024

struct mox_list_head {
    mox_list_head* next;
    mox_list_head* prev;
};

typedef struct OBJ_MOX_ECHO_QUEUE {
    char data[MOX_ECHO_DATA_LEN];  // not terminated; len counts the bytes
    uint32_t len;
    uint32_t id;          // not used
    uint32_t have_after;  // always 0
    // Handle of the producing port thread, 0 when the producer is not a port
    // thread. Wide enough for a pthread_t on every target.
    unsigned long thread_id;
    uint32_t type;        // always 0
    void* param;          // producer's parameter, carried only
    mox_list_head list;
} mox_echo_queue_t;

typedef struct OBJ_MOX_ECHO_LIST_HEADER {
    int lenth;
    std::mutex pthread_mutex;
    mox_echo_queue_t* queue;  // sentinel; its links are the list head
} mox_echo_list_header_t;

mox_echo_list_header_t* mox_echo_queue_create();
void mox_echo_queue_push(mox_echo_list_header_t* header, const mox_echo_queue_t* record);
// 0 and the oldest record in *out, or -1 when the header is null or the queue empty.
int mox_echo_queue_pop(mox_echo_list_header_t* header, mox_echo_queue_t* out);
int mox_echo_queue_length(mox_echo_list_header_t* header);
void mox_echo_queue_destory(mox_echo_list_header_t* header);
