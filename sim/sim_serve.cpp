/*
 * Serves line-oriented clients on a Unix stream socket from the poll loop. Each accepted
 * descriptor gets an input and output buffer in a map, shared through a shared_ptr that every
 * watch callback captures. A read appends to the input and calls the handler; flush then sends
 * what the socket takes and switches the watched events to match the backlog.
 */
#include "sim_serve.h"

#include "sim_loop.h"

#include <cerrno>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Server {
    SimServeFn handle;
    size_t out_max;
    struct Conn {
        std::string in, out;
    };
    std::map<int, Conn> conns;

    void conn_close(int fd) {
        sim_unwatch(fd);
        close(fd);
        conns.erase(fd);
    }

    // EAGAIN leaves the rest for POLLOUT, and any other error closes the connection. With an empty
    // backlog only reading is watched; over out_max only writing, so no more input is taken until
    // the backlog drains.
    void flush(int fd, Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN) break;
                conn_close(fd);
                return;
            }
            c.out.erase(0, (size_t)n);
        }
        short ev = c.out.empty()                  ? POLLIN
                   : out_max && c.out.size() > out_max ? POLLOUT
                                                       : (short)(POLLIN | POLLOUT);
        sim_watch_events(fd, ev);
    }

    // Writes first, since flush can close the connection; the map is then checked again before the
    // buffer is used. End of file or a hard error closes the connection.
    void on_conn(int fd, short ev) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = it->second;
        if (ev & POLLOUT) flush(fd, c);
        if (!(ev & (POLLIN | POLLHUP | POLLERR)) || !conns.count(fd)) return;
        if (out_max && c.out.size() > out_max) return;
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            conn_close(fd);
            return;
        }
        if (n < 0) return;
        c.in.append(buf, (size_t)n);
        bool keep = handle(c.in, c.out);
        flush(fd, c);
        // The handler's false closes only after its answers were flushed as far as the socket took
        // them.
        if (!keep && conns.count(fd)) conn_close(fd);
    }
};

}  // namespace

bool sim_serve_unix(const std::string& path, SimServeFn handle, size_t out_max) {
    int listen_fd = sim_listen_unix(path);
    if (listen_fd < 0) return false;
    auto s = std::make_shared<Server>();
    s->handle = std::move(handle);
    s->out_max = out_max;
    // The shared_ptr keeps the server alive for as long as any watch callback exists.
    sim_watch(listen_fd, POLLIN, [s, listen_fd](short) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // The connection entry is created before its descriptor is watched, so the first event
        // finds it.
        s->conns[fd];
        sim_watch(fd, POLLIN, [s, fd](short ev) { s->on_conn(fd, ev); });
    });
    return true;
}
