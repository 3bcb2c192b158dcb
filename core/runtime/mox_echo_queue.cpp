#include "mox_echo_queue.h"

#include <cstring>
#include <new>

namespace {
void list_init(mox_list_head* h)
{
    h->next = h;
    h->prev = h;
}

// Inserts e right after head.
void list_add(mox_list_head* e, mox_list_head* head)
{
    e->next = head->next;
    e->prev = head;
    head->next->prev = e;
    head->next = e;
}

void list_del(mox_list_head* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = nullptr;
    e->prev = nullptr;
}

bool list_empty_careful(const mox_list_head* head)
{
    return head->next == head && head->prev == head;
}

mox_echo_queue_t* record_of(mox_list_head* l)
{
    return reinterpret_cast<mox_echo_queue_t*>(reinterpret_cast<char*>(l) -
                                               offsetof(mox_echo_queue_t, list));
}
}  // namespace

mox_echo_list_header_t* mox_echo_queue_create()
{
    auto* h = new (std::nothrow) mox_echo_list_header_t;
    if (h == nullptr)
        return nullptr;
    h->lenth = 0;
    h->queue = new (std::nothrow) mox_echo_queue_t();
    if (h->queue == nullptr) {
        delete h;
        return nullptr;
    }
    list_init(&h->queue->list);
    return h;
}

void mox_echo_queue_push(mox_echo_list_header_t* header, const mox_echo_queue_t* record)
{
    if (header == nullptr || record == nullptr)
        return;
    // Allocate before taking the lock.
    auto* copy = new (std::nothrow) mox_echo_queue_t(*record);
    if (copy == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(header->pthread_mutex);
        if (header->lenth < MOX_ECHO_QUEUE_MAX) {
            list_add(&copy->list, &header->queue->list);
            ++header->lenth;
            copy = nullptr;
        }
    }
    delete copy;  // full queue: dropped
}

int mox_echo_queue_pop(mox_echo_list_header_t* header, mox_echo_queue_t* out)
{
    if (header == nullptr)
        return -1;
    mox_echo_queue_t* rec;
    {
        std::lock_guard<std::mutex> lk(header->pthread_mutex);
        if (list_empty_careful(&header->queue->list))
            return -1;
        mox_list_head* oldest = header->queue->list.prev;
        list_del(oldest);
        --header->lenth;
        rec = record_of(oldest);
    }
    if (out != nullptr) {
        memcpy(out->data, rec->data, sizeof out->data);
        out->len = rec->len;
        out->id = rec->id;
        out->have_after = rec->have_after;
        out->thread_id = rec->thread_id;
        out->type = rec->type;
        out->param = rec->param;
        out->list.next = out->list.prev = nullptr;
    }
    delete rec;
    return 0;
}

int mox_echo_queue_length(mox_echo_list_header_t* header)
{
    if (header == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(header->pthread_mutex);
    return header->lenth;
}

void mox_echo_queue_destory(mox_echo_list_header_t* header)
{
    if (header == nullptr)
        return;
    while (mox_echo_queue_pop(header, nullptr) == 0) {
    }
    delete header->queue;
    delete header;
}
