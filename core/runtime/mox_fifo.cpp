/*
 * Runs two FIFO pair transports, panel and web, through one set of helpers that each take a
 * PipPair; the public functions only pick the pair and pass their own name for the log. pair_open
 * must run first: it creates both FIFOs, replaces any descriptors already held, opens the keeper,
 * reader and writer, and ignores SIGPIPE for the whole process. Reads and writes then go through
 * the pair's atomic descriptors without blocking, and pair_close swaps each to -1 before closing
 * it, so each descriptor is closed once.
 */
#include "mox_fifo.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {
// One FIFO pair. The descriptors are atomics: the port thread reads them
// while other threads (web texts, shutdown) use or close them.
struct PipPair {
    const char* tag;          // log prefix
    const char* server_read;  // FIFO the server reads
    const char* server_write; // FIFO the server writes
    std::atomic<int> rfd{-1};
    std::atomic<int> wfd{-1};
    // Reader kept on the FIFO this side writes; -1 while the pair is closed.
    std::atomic<int> keeper{-1};
};

PipPair m_mox_pip{"pip", MOX_PIP_SERVER_FIFO, MOX_PIP_CLIENT_FIFO};
PipPair m_mox_pip_web{"pip_web", MOX_PIP_WEB_SERVER_FIFO, MOX_PIP_WEB_CLIENT_FIFO};

#define PIP_LOG(prio, pair, func, fmt, ...) \
    syslog((prio), "%s  func=[%s]" fmt, (pair).tag, (func), ##__VA_ARGS__)

[[noreturn]] void open_failed(PipPair& p, const char* func, const char* what, int err)
{
    errno = err;
    perror(what);
    PIP_LOG(LOG_ERR, p, func, "error=%d\n", err);
    exit(1);
}

// Creates the FIFO, or keeps an existing one. Anything else standing at the
// path (a stale file, a link pointing elsewhere) is removed first, so the
// daemon never opens something that is not its own FIFO.
int make_fifo(const char* path)
{
    // Mode 0620 lets the owner read and write and the group write; the process umask can narrow
    // it.
    if (mkfifo(path, 0620) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    // lstat does not follow a link, so a link to a FIFO elsewhere is not taken as this FIFO and
    // gets unlinked.
    if (lstat(path, &st) == 0 && S_ISFIFO(st.st_mode))
        return 0;
    if (unlink(path) != 0)
        return -1;
    return mkfifo(path, 0620);
}

void close_fd(std::atomic<int>& fd)
{
    int old = fd.exchange(-1);
    if (old >= 0)
        close(old);
}

int pair_close(PipPair& p)
{
    close_fd(p.rfd);
    close_fd(p.wfd);
    close_fd(p.keeper);
    return 0;
}

int pair_open(PipPair& p, int server_or_client, const char* func)
{
    if (server_or_client != 0 && server_or_client != 1)
        return -1;
    if (make_fifo(p.server_read) != 0)
        open_failed(p, func, "mkfifo_server:", errno);
    if (make_fifo(p.server_write) != 0)
        open_failed(p, func, "mkfifo_client:", errno);
    const bool server = server_or_client == 1;
    // The server reads server_read and writes server_write; the client takes the same two FIFOs
    // the other way round.
    const char* readpath = server ? p.server_read : p.server_write;
    const char* writepath = server ? p.server_write : p.server_read;
    pair_close(p);  // a second open replaces the first

    // The keeper must open before wfd: a non-blocking write-only open of a FIFO with no reader
    // fails with ENXIO.
    int keeper = open(writepath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    int rfd = open(readpath, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    int wfd = open(writepath, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (keeper < 0 || rfd < 0 || wfd < 0) {
        int err = errno;
        for (int fd : {keeper, rfd, wfd})
            if (fd >= 0)
                close(fd);
        open_failed(p, func, "open fifo:", err);
    }
    // Descriptors are stored only after all three opened, so other threads never see a half-open
    // pair.
    p.keeper = keeper;
    p.rfd = rfd;
    p.wfd = wfd;

    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        if (&p == &m_mox_pip_web)
            PIP_LOG(LOG_ERR, p, func, "mox_pip_web:signal SIGPIPE:");
        else
            PIP_LOG(LOG_ERR, p, func, "mox_pip:signal SIGPIPE:");
        PIP_LOG(LOG_ERR, p, func, "error=%d\n", errno);
        exit(1);
    }
    return 0;
}

int pair_read_bytes(PipPair& p, int fd, char* buff, int bufflen, const char* func)
{
    // Only identifier 0 exists; a negative length is refused before its cast to size_t.
    if (fd != 0 || buff == nullptr || bufflen < 0)
        return -1;
    ssize_t n = read(p.rfd.load(), buff, static_cast<size_t>(bufflen));
    if (n < 0) {
        // EAGAIN means the FIFO is empty; it is reported as 0 bytes, like the time-out of
        // pair_blockread.
        if (errno == EEXIST || errno == EAGAIN)
            return 0;
        PIP_LOG(LOG_DEBUG, p, func, "error num :[%d]\n", errno);
    }
    return static_cast<int>(n);
}

int pair_blockread(PipPair& p, int fid, char* buff, int buf_len, int timeout_ms, const char* func)
{
    if (fid != 0 || buff == nullptr)
        return -1;
    if (p.rfd.load() < 0) {
        // Closed pair: a failed wait, after the time-out so that a caller
        // that ignores failures (the web pipe) does not spin.
        poll(nullptr, 0, timeout_ms);
        return -1;
    }
    struct pollfd pfd = {p.rfd.load(), POLLIN, 0};
    // A timeout_ms of -1 waits without limit, as poll does.
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc == 0)
        return 0;
    if (rc < 0) {
        if (errno == EINTR)
            PIP_LOG(LOG_WARNING, p, func, "poll break by signal\n");
        else
            PIP_LOG(LOG_WARNING, p, func, "poll error\n");
        return -1;
    }
    return pair_read_bytes(p, fid, buff, buf_len, func);
}

int pair_write_bytes(PipPair& p, int fd, const char* buff, int datalen, const char* func)
{
    if (fd != 0 || buff == nullptr || datalen < 0)
        return -1;
    // EAGAIN here means the FIFO is full, which is what a peer that stopped reading leads to; the
    // caller sees 0 bytes written.
    ssize_t n = write(p.wfd.load(), buff, static_cast<size_t>(datalen));
    if (n < 0) {
        if (errno == EEXIST || errno == EAGAIN)
            return 0;
        PIP_LOG(LOG_ERR, p, func, "error num %d\n,", errno);
    }
    return static_cast<int>(n);
}
}  // namespace

int mox_pip_open(int server_or_client)
{
    return pair_open(m_mox_pip, server_or_client, __func__);
}

int mox_pip_read_bytes(int fd, char* buff, int bufflen)
{
    return pair_read_bytes(m_mox_pip, fd, buff, bufflen, __func__);
}

int mox_pip_blockread(int fid, char* buff, int buf_len, int timeout_ms)
{
    return pair_blockread(m_mox_pip, fid, buff, buf_len, timeout_ms, __func__);
}

int mox_pip_write_bytes(int fd, const char* buff, int datalen)
{
    return pair_write_bytes(m_mox_pip, fd, buff, datalen, __func__);
}

int mox_pip_close(int fd)
{
    (void)fd;
    // fd is ignored: the pair's reader, writer and keeper are all closed.
    return pair_close(m_mox_pip);
}

int mox_pip_read(int fd, char* buff, int len, void* special)
{
    (void)special;
    // Port reads wait at most 300 ms, so the port thread gets control back at least that often
    // even with no data.
    return mox_pip_blockread(fd, buff, len, MOX_PIP_READ_TIMEOUT_MS);
}

int mox_pip_write(int fd, const char* buff, int len, void* special)
{
    (void)special;
    return mox_pip_write_bytes(fd, buff, len);
}

int mox_pip_web_open(int server_or_client)
{
    return pair_open(m_mox_pip_web, server_or_client, __func__);
}

int mox_pip_web_read_bytes(int fd, char* buff, int bufflen)
{
    return pair_read_bytes(m_mox_pip_web, fd, buff, bufflen, __func__);
}

int mox_pip_web_blockread(int fid, char* buff, int buf_len, int timeout_ms)
{
    return pair_blockread(m_mox_pip_web, fid, buff, buf_len, timeout_ms, __func__);
}

int mox_pip_web_write_bytes(int fd, const char* buff, int datalen)
{
    return pair_write_bytes(m_mox_pip_web, fd, buff, datalen, __func__);
}

int mox_pip_web_close(int fd)
{
    (void)fd;
    return pair_close(m_mox_pip_web);
}

int mox_pip_web_read(int fd, char* buff, int len, void* special)
{
    (void)special;
    int n = mox_pip_web_blockread(fd, buff, len, MOX_PIP_READ_TIMEOUT_MS);
    // A failed wait, including one on a closed pair, reads as 0 bytes; pair_blockread has already
    // waited the time-out, so a caller looping on this does not spin.
    return n < 0 ? 0 : n;
}

int mox_pip_web_write(int fd, const char* buff, int len, void* special)
{
    (void)special;
    return mox_pip_web_write_bytes(fd, buff, len);
}
