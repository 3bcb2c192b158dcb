// Waiting in the unit tests: the one way to wait for a condition and the one
// way to read from a descriptor until a text has arrived, for every test
// folder. The limits are generous; no test asserts how long a wait took.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

// Asks ready() every 10 ms until it holds or timeout_ms has passed; returns
// its last answer.
template <typename Pred>
bool wait_for(Pred ready, int timeout_ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Reads from fd until `until` has arrived, the peer has gone, or timeout_ms
// has passed; returns everything read (the last read may bring bytes that
// follow `until`).
inline std::string read_until(int fd, const std::string& until, int timeout_ms = 30000)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}
