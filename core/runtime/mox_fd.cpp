/*
 * Wraps descriptors in MoxFd so every early return closes them, and builds on it a connect to a
 * Unix stream socket, a one-line request and answer, and whole-buffer send and receive loops.
 * mox_unix_request_line calls mox_unix_connect and lets its MoxFd close the socket on each return
 * path; the send and receive helpers take a raw descriptor that the caller keeps.
 */
#include "mox_fd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

void MoxFd::reset(int fd) noexcept
{
    // The check on fd keeps reset(get()) from closing the descriptor it is taking; errno is saved
    // because close may overwrite the caller's error, as when connect has just failed.
    if (m_fd >= 0 && m_fd != fd) {
        int err = errno;
        close(m_fd);
        errno = err;
    }
    m_fd = fd;
}

MoxFd mox_unix_connect(const char* path, int io_timeout_ms)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path == nullptr || strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return MoxFd();
    }
    strcpy(addr.sun_path, path);
    MoxFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    if (io_timeout_ms > 0) {
        // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
        struct timeval tv = {io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
        fd.reset();
    return fd;
}

int mox_unix_request_line(const char* path, int io_timeout_ms, const char* request, char* answer,
                          size_t answer_len)
{
    if (request == nullptr || answer == nullptr || answer_len == 0)
        return -1;
    answer[0] = '\0';
    MoxFd fd = mox_unix_connect(path, io_timeout_ms);
    if (!fd.valid())
        return -1;
    size_t len = strlen(request);
    if (write(fd.get(), request, len) != static_cast<ssize_t>(len))
        return -1;
    size_t got = 0;
    // Cleared so that an end of stream or a full buffer, which leave errno alone, become EPROTO
    // below; with answer_len 4 and the answer "abcd\n", "abc" is kept and -1 returned.
    errno = 0;
    while (got + 1 < answer_len) {
        ssize_t n = read(fd.get(), answer + got, 1);
        if (n <= 0)
            break;
        if (answer[got] == '\n') {
            answer[got] = '\0';
            return 0;
        }
        ++got;
    }
    answer[got] = '\0';
    if (errno == 0)
        errno = EPROTO;
    return -1;
}

bool mox_send_all(int fd, const void* data, size_t n)
{
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure rather than a signal.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool mox_recv_all(int fd, void* data, size_t n, int timeout_ms)
{
    auto p = static_cast<char*>(data);
    while (n > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The timeout restarts for every piece, so the whole receive can last longer than
        // timeout_ms.
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
