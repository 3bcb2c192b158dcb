/*
 * Runs a single-threaded loop: each pass runs due timers in time order, then polls every watched
 * descriptor until the next timer is due (at most 60 s), then dispatches callbacks. Watches and
 * timers are global, and callbacks may add, replace or remove them. A Unix listening-socket helper
 * is included.
 */
#include "sim_loop.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <poll.h>
#include <vector>

struct Watch {
    short events;
    std::function<void(short)> cb;
};

static std::map<int, Watch> m_watches;
// A multimap keeps timers with equal due times, and runs them in insertion order.
static std::multimap<int64_t, std::function<void()>> m_timers;
static bool m_stop = false;

int64_t sim_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sim_watch(int fd, short events, std::function<void(short)> cb) { m_watches[fd] = Watch{events, std::move(cb)}; }

void sim_watch_events(int fd, short events) {
    auto it = m_watches.find(fd);
    if (it != m_watches.end()) it->second.events = events;
}

void sim_unwatch(int fd) { m_watches.erase(fd); }

void sim_timer(int64_t due_ms, std::function<void()> cb) { m_timers.emplace(due_ms, std::move(cb)); }

void sim_timers_clear() { m_timers.clear(); }

void sim_loop_stop() { m_stop = true; }

int sim_loop_run() {
    std::vector<pollfd> fds;
    while (!m_stop) {
        int64_t now = sim_now_ms();
        while (!m_timers.empty() && m_timers.begin()->first <= now) {
            // Moved out and erased before the call so the callback can add timers safely.
            auto cb = std::move(m_timers.begin()->second);
            m_timers.erase(m_timers.begin());
            cb();
            if (m_stop) return 0;
        }
        int timeout = -1;
        if (!m_timers.empty()) {
            int64_t wait = m_timers.begin()->first - sim_now_ms();
            // A late timer gives 0, and the 60000 cap keeps the int conversion in range.
            timeout = wait < 0 ? 0 : (int)(wait > 60000 ? 60000 : wait);
        }
        fds.clear();
        // Rebuilt each pass, so watches changed by callbacks take effect on the next poll.
        for (auto& w : m_watches) fds.push_back(pollfd{w.first, w.second.events, 0});
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (auto& p : fds) {
            if (!p.revents) continue;
            // A callback may have removed this watch (a closed connection) or replaced it.
            auto it = m_watches.find(p.fd);
            if (it == m_watches.end()) continue;
            // Copied because the callback may replace or erase its own watch, which would destroy
            // the function while it runs.
            auto cb = it->second.cb;
            cb(p.revents);
            if (m_stop) return 0;
        }
    }
    return 0;
}

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int sim_listen_unix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path of equal length is refused.
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
        // errno is saved across close so the caller sees the bind or listen error.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
