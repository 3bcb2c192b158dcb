/*
 * Bridges one client, given as standard input and output, to the core's local stream socket. main
 * parses the options into a mox_datapip_t handle; mox_datapip_linkserver connects and runs the
 * handshake, which writes three environment lines and reads one reply line; mox_datapip_process
 * then copies bytes both ways with epoll. Copying ends when either side closes or fails, or when
 * the client stays silent past the timeout. The one socket descriptor serves as both infd and
 * outfd, and syslog is opened by a constructor before main and closed by a destructor after it.
 */
#include "mox_data_pip.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "mox_log.h"

extern char** environ;

namespace {
const char k_usage[] = "usage: mox_data_pip [option]\n";
const char k_version[] = "1.0.0";
const char k_build_date[] = "2021/09/28 15:23:58";
const char k_default_server[] = "/tmp/unix_domain_server_socket";
const int k_copy_size = 2048;
const int k_wait_ms = 500;

// Logs wall-clock seconds and microseconds under the given label, marking when the process starts
// and ends.
void log_timer(const char* what)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    syslog(LOG_INFO, "datapip  func=[%s]%s [TIMER:%ld.%ld] \n", "mox_datapip_log", what,
           static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

// Runs before main, so the LOG_PID and LOG_NDELAY settings already apply to the environment dump
// at the top of main.
__attribute__((constructor)) void datapip_log_open()
{
    openlog("core", LOG_PID | LOG_NDELAY, LOG_USER);
    log_timer("Start");
}

__attribute__((destructor)) void datapip_log_close()
{
    log_timer("Over");
    closelog();
}

// Monotonic clock, so setting the wall clock neither shortens nor stretches the idle timeout; 12 s
// and 345000000 ns gives 120 + 3 = 123 tenths.
long now_tenths()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 10 + ts.tv_nsec / 100000000;
}

// Resumes after partial writes and EINTR until all len bytes are out; any other write error
// returns -1, and len 0 returns 0 at once.
int write_all(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// The three handshake lines: the protocol entry and the client's local and
// remote addresses, found by name so that the order of the environment the
// super-server gives does not matter.
void handshake_lines(const char* lines[3])
{
    lines[0] = lines[1] = lines[2] = nullptr;
    const char* proto = getenv("PROTO");
    // Any PROTO value containing "UDP" selects the UDP-prefixed variables; a missing PROTO or
    // anything else selects TCP, so PROTO=TCP looks for TCPLOCALADDR= and TCPREMOTEADDR=.
    const char* family = proto != nullptr && strstr(proto, "UDP") != nullptr ? "UDP" : "TCP";
    char local[32], remote[32];
    snprintf(local, sizeof local, "%sLOCALADDR=", family);
    snprintf(remote, sizeof remote, "%sREMOTEADDR=", family);
    // A name that appears twice keeps its last entry, since each match overwrites the slot.
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "PROTO=", 6) == 0)
            lines[0] = *e;
        else if (strncmp(*e, local, strlen(local)) == 0)
            lines[1] = *e;
        else if (strncmp(*e, remote, strlen(remote)) == 0)
            lines[2] = *e;
    }
    if (lines[0] == nullptr) {
        // No super-server variables: the entries by position, as the daemon
        // has always been sent them.
        int n = 0;
        while (environ[n] != nullptr)
            ++n;
        // Positions 1 to 3 are used, skipping entry 0; with only two entries the lines become
        // environ[1], "" and "". This branch also replaces any address line already found by name.
        for (int i = 0; i < 3; ++i)
            lines[i] = i + 1 < n ? environ[i + 1] : "";
    }
    // An address variable missing from a super-server environment is sent as an empty line.
    for (int i = 0; i < 3; ++i)
        if (lines[i] == nullptr)
            lines[i] = "";
}

// Each line goes out with a newline appended; a write failure returns -1, but a failed or closed
// read of the reply only logs and still returns 0, so the bridge carries on into copying.
int handshake(mox_datapip_t* handle)
{
    const char* lines[3];
    handshake_lines(lines);
    for (const char* line : lines) {
        if (write_all(handle->outfd, line, strlen(line)) != 0 || write_all(handle->outfd, "\n", 1) != 0)
            return -1;
    }
    char reply[128];
    size_t n = 0;
    for (;;) {
        char c;
        // One byte at a time so that nothing past the reply's newline is consumed here; later data
        // from the core stays in the socket for the copy loop.
        ssize_t r = read(handle->infd, &c, 1);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0) {
            MOX_LOG_ERR("datapip", "readline infd error%d:%s\n", errno, strerror(errno));
            return 0;
        }
        // Reading stops at a newline or once 127 bytes are kept, so the reply always fits with its
        // terminator.
        if (c == '\n' || n + 1 >= sizeof reply)
            break;
        reply[n++] = c;
    }
    reply[n] = '\0';
    syslog(LOG_INFO, "datapip  func=[%s]handshake:%s\n", __func__, reply);
    return 0;
}

// Forwards everything still readable on fd (the peer has closed), so that
// the last bytes sent before a close are not lost.
void drain(int in, int out)
{
    // Returns once read reports end of data (0) or an error, or a write to out fails.
    for (;;) {
        char buf[k_copy_size];
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || write_all(out, buf, static_cast<size_t>(n)) != 0)
            return;
    }
}
}  // namespace

// Returns -1 with the handle untouched on socket or connect failure, so infd stays -1 for main's
// cleanup; otherwise the handshake's result.
int mox_datapip_linkserver(mox_datapip_t* handle, int stype, const char* saddr)
{
    (void)stype;  // always a local stream socket
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MOX_LOG_ERR("datapip", "socket open error%d:%s\n", errno, strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // At most 107 bytes go into the 108-byte sun_path and the memset left the rest zero, so a
    // longer address is cut short but always terminated.
    strncpy(addr.sun_path, saddr, 107);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        MOX_LOG_ERR("datapip", "socket connect error%d:%s\n", errno, strerror(errno));
        close(fd);
        return -1;
    }
    handle->infd = handle->outfd = fd;
    return handshake(handle);
}

// One read of up to 2048 bytes, forwarded whole. Returns the count copied, 0 when interrupted
// (callers count that as success), or -1 on end of data, a read error or a failed write.
int mox_datapip_rdwr_function(int in, int out)
{
    char buf[k_copy_size];
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (n <= 0)
        return -1;
    return write_all(out, buf, static_cast<size_t>(n)) == 0 ? static_cast<int>(n) : -1;
}

int mox_datapip_timeout_check(mox_datapip_t* handle)
{
    // A negative limit, the default -1 set in main, disables the check.
    if (handle->timeout < 0)
        return 0;
    // With -T 300 the loop stops after 30 seconds of client silence; with -T 0 it stops before
    // anything is copied, since the count starts at 0.
    if (handle->timeout_count >= handle->timeout) {
        MOX_LOG_ERR("datapip", "timeout %ld,count %ld\n", handle->timeout, handle->timeout_count);
        return 1;
    }
    return 0;
}

int mox_datapip_process(mox_datapip_t* handle)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        MOX_LOG_ERR("datapip", "epoll_create error%d:%s\n", errno, strerror(errno));
        return -1;
    }
    // Only infd is registered for the core side; outfd is the same socket, so one registration
    // covers both directions.
    const int fds[2] = {handle->infd, STDIN_FILENO};
    for (int fd : fds) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            MOX_LOG_ERR("datapip", "epoll_ctl %d error%d:%s\n", fd, errno, strerror(errno));
            close(ep);
            return -1;
        }
    }
    // Silence is measured on the clock: a daemon that keeps talking must not
    // keep a silent client alive.
    long last_client = now_tenths();
    handle->timeout_count = 0;
    bool running = true;
    while (running && !mox_datapip_timeout_check(handle)) {
        struct epoll_event events[2];
        int n = epoll_wait(ep, events, 2, k_wait_ms);
        if (n < 0) {
            MOX_LOG_ERR("datapip", "epoll_wait err %d:%s\n", errno, strerror(errno));
            break;
        }
        for (int i = n - 1; i >= 0 && running; --i) {
            int fd = events[i].data.fd;
            // Core data goes to the client on standard output; client data from standard input
            // goes to the core.
            int out = fd == handle->infd ? STDOUT_FILENO : handle->outfd;
            if (fd != handle->infd && fd != STDIN_FILENO) {
                MOX_LOG_ERR("datapip", "unknow fd %d:%s\n", fd, strerror(errno));
                running = false;
            } else if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                drain(fd, out);
                running = false;
            } else if (mox_datapip_rdwr_function(fd, out) < 0) {
                running = false;
            } else if (fd == STDIN_FILENO) {
                // Only client input restarts the silence count; output from the core never does.
                last_client = now_tenths();
            }
        }
        // Recomputed after every wake, including each 500 ms epoll timeout, so the limit is
        // noticed within about half a second: last client byte at 100, now 400, count 300.
        handle->timeout_count = now_tenths() - last_client;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, handle->infd, nullptr);
    epoll_ctl(ep, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
    close(ep);
    MOX_LOG_NOTICE("datapip", "exit\n");
    // Returns 0 however the loop ended; -1 only when setup fails.
    return 0;
}

int main(int argc, char** argv)
{
    // The kernel sends SIGINT when the parent ends, and its default action ends this process too.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    for (char** e = environ; *e != nullptr; ++e)
        syslog(LOG_INFO, "datapip  func=[%s]env:%s", __func__, *e);

    static const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"timeout", required_argument, nullptr, 'T'},
        {"server-type", required_argument, nullptr, 1},
        {"server-addr", required_argument, nullptr, 2},
        {"packet-start", required_argument, nullptr, 3},
        {"packet-end", required_argument, nullptr, 4},
        {"packet-max-len", required_argument, nullptr, 5},
        {nullptr, 0, nullptr, 0},
    };
    mox_datapacket_t packet = {nullptr, nullptr, 0};
    // Both descriptors start at -1 and the timeout at -1, meaning no idle limit unless -T is
    // given.
    mox_datapip_t handle = {-1, -1, -1, 0, &packet};
    int stype = MOX_DATA_PIP_SERVER_UNIX;
    const char* saddr = k_default_server;
    int c;
    // The leading ':' makes a missing option argument return ':', which falls to the default
    // branch and exits with -1; an unknown option returns '?' and exits with 0.
    while ((c = getopt_long(argc, argv, ":T:hv", options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            fputs(k_usage, stderr);
            return 0;
        case 'v':
            fputs(k_usage, stderr);
            fprintf(stderr, "version:%s;build-date:%s\n", k_version, k_build_date);
            return 0;
        case 'T':
            handle.timeout = strtol(optarg, nullptr, 10);
            MOX_LOG_DEBUG("datapip", "timeout=%ld\n", handle.timeout);
            break;
        case 1:
            // Any value other than "inter" selects the Unix type; linkserver ignores the type
            // either way.
            stype = strcmp(optarg, "inter") == 0 ? MOX_DATA_PIP_SERVER_INTER : MOX_DATA_PIP_SERVER_UNIX;
            MOX_LOG_DEBUG("datapip", "servertype=%s %d\n", optarg, stype);
            break;
        case 2:
            saddr = optarg;
            MOX_LOG_DEBUG("datapip", "serveraddr=%s\n", saddr);
            break;
        case 3:
            packet.start = optarg;
            MOX_LOG_DEBUG("datapip", "packet_start=%s\n", optarg);
            break;
        case 4:
            packet.end = optarg;
            MOX_LOG_DEBUG("datapip", "packet_end=%s\n", optarg);
            break;
        case 5:
            packet.max_len = static_cast<int>(strtol(optarg, nullptr, 10));
            MOX_LOG_DEBUG("datapip", "packet_max_len=%d\n", packet.max_len);
            break;
        case '?':
            fputs(k_usage, stderr);
            fputs("unknow option\n", stderr);
            return 0;
        default:
            fputs(k_usage, stderr);
            fputs("error option\n", stderr);
            return -1;
        }
    }
    // The daemon's socket is the only way in: without it the bridge ends at
    // once rather than waiting on FIFOs nobody serves.
    if (mox_datapip_linkserver(&handle, stype, saddr) != 0) {
        // Still -1 when socket or connect failed; after a failed handshake write it holds the
        // connected socket.
        if (handle.infd >= 0)
            close(handle.infd);
        return 1;
    }
    mox_datapip_process(&handle);
    close(handle.infd);
    return 0;
}
