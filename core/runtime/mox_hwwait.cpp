/*
 * Scales hardware waits by one shared per-mille factor; 1000 sleeps real time, 0 skips every
 * sleep.
 */
#include "mox_hwwait.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<uint32_t> m_hwwait_scale{1000};

void sleep_us(uint64_t us)
{
    if (us == 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // On EINTR nanosleep leaves the remaining time in ts, so the loop sleeps only what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
}  // namespace

void mox_hwwait_set_scale(uint32_t permille)
{
    // 0 would turn every wait into a busy retry loop for the callers that poll.
    m_hwwait_scale = permille == 0 ? 1 : permille;
}

void mox_hwwait_off()
{
    m_hwwait_scale = 0;
}

uint32_t mox_hwwait_get_scale()
{
    return m_hwwait_scale;
}

uint32_t mox_hwwait_scaled_ms(uint32_t ms)
{
    // 100 ms at scale 250 gives 25 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms) * m_hwwait_scale / 1000);
}

void mox_hwwait_ms(uint32_t ms)
{
    // ms times per mille is microseconds: 100 ms at 1000 sleeps 100000 us.
    sleep_us(static_cast<uint64_t>(ms) * m_hwwait_scale);
}

void mox_hwwait_us(uint32_t us)
{
    sleep_us(static_cast<uint64_t>(us) * m_hwwait_scale / 1000);
}
