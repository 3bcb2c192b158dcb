#include "mox_echo_queue.h"

#include <chrono>
#include <new>

namespace {
// Takes the oldest record out of the list into `out` (a one-element list), so
// that the record is copied and freed after the lock is released. Caller
// holds the queue lock and has checked that the queue is not empty.
void take_oldest(mox_echo_list_header_t* h, std::list<mox_echo_queue_t>& out)
{
    out.splice(out.begin(), h->queue, h->queue.begin());
    --h->lenth;
}

void copy_out(std::list<mox_echo_queue_t>& taken, mox_echo_queue_t* out)
{
    if (out != nullptr)
        *out = std::move(taken.front());
}
}  // namespace

mox_echo_list_header_t* mox_echo_queue_create()
{
    return new (std::nothrow) mox_echo_list_header_t;
}

void mox_echo_queue_push(mox_echo_list_header_t* header, const mox_echo_queue_t* record)
{
    if (header == nullptr || record == nullptr)
        return;
    // Allocated and copied before the lock is taken; linked in under it.
    std::list<mox_echo_queue_t> copy(1, *record);
    {
        std::lock_guard<std::mutex> lk(header->pthread_mutex);
        if (header->lenth >= MOX_ECHO_QUEUE_MAX)
            return;  // full: dropped (freed after the lock by copy's destructor)
        header->queue.splice(header->queue.end(), copy);
        ++header->lenth;
    }
    header->pushed.notify_one();
}

int mox_echo_queue_pop(mox_echo_list_header_t* header, mox_echo_queue_t* out)
{
    if (header == nullptr)
        return -1;
    std::list<mox_echo_queue_t> taken;
    {
        std::lock_guard<std::mutex> lk(header->pthread_mutex);
        if (header->queue.empty())
            return -1;
        take_oldest(header, taken);
    }
    copy_out(taken, out);
    return 0;
}

int mox_echo_queue_pop_wait(mox_echo_list_header_t* header, mox_echo_queue_t* out, int timeout_ms)
{
    if (header == nullptr)
        return -1;
    std::list<mox_echo_queue_t> taken;
    {
        std::unique_lock<std::mutex> lk(header->pthread_mutex);
        auto ready = [header] { return !header->queue.empty() || header->woken; };
        if (timeout_ms < 0)
            header->pushed.wait(lk, ready);
        else if (!header->pushed.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
            return -1;
        if (header->queue.empty()) {
            header->woken = false;
            return -1;
        }
        take_oldest(header, taken);
    }
    copy_out(taken, out);
    return 0;
}

void mox_echo_queue_wake(mox_echo_list_header_t* header)
{
    if (header == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(header->pthread_mutex);
        header->woken = true;
    }
    header->pushed.notify_all();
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
    delete header;
}
