/*
 * Holds the shared part of the tcpsvd and udpsvd super-servers: command-line parsing into
 * svd_options, the bound socket, the wait loop and the per-client fork of PROG. A caller runs
 * svd_parse, then svd_signals_init, then svd_bind, and then loops on svd_wait and svd_spawn.
 * svd_spawn raises the running-children count g_children, and reap lowers it. The SIGCHLD handler
 * only raises g_child_ended, and svd_wait consumes that flag and reaps. SIGCHLD stays blocked
 * everywhere except inside ppoll, so a child's end is never noticed late.
 */
#include "svd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Children forked and not yet reaped; callers compare it with max_clients to stop accepting at the
// limit.
unsigned g_children = 0;
volatile sig_atomic_t g_child_ended = 0;
// Filled by svd_signals_init with the mask in force before SIGCHLD was blocked, minus SIGCHLD, so
// that ppoll delivers SIGCHLD only during the wait itself.
sigset_t g_wait_mask;  // the mask while waiting: SIGCHLD deliverable

void on_sigchld(int)
{
    g_child_ended = 1;
}

void usage(const char* name)
{
    fprintf(stderr, "usage: %s [-vEh] [-c N] [-b N] [-l NAME] HOST PORT PROG [ARGS...]\n", name);
}

bool parse_number(const char* text, long min, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Rejects an empty text, trailing characters ("12x" stops at 'x'), overflow (ERANGE) and
    // values outside [min, max].
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

std::string ip_text(const struct sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

void reap(const svd_options& opt)
{
    int status = 0;
    pid_t pid;
    // One SIGCHLD can stand for several ended children, so this loops until WNOHANG finds none
    // left; the guard below keeps the unsigned count from wrapping.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (g_children > 0)
            --g_children;
        if (opt.verbose)
            fprintf(stderr, "%ssvd: end %d exit %d\n", opt.proto[0] == 'T' ? "tcp" : "udp",
                    static_cast<int>(pid), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}
}  // namespace

void svd_fail(const svd_options& opt, const char* what)
{
    fprintf(stderr, "%ssvd: %s: %s\n", opt.proto[0] == 'T' ? "tcp" : "udp", what, strerror(errno));
}

bool svd_parse(int argc, char** argv, svd_options* opt)
{
    const char* name = opt->proto[0] == 'T' ? "tcpsvd" : "udpsvd";
    int c;
    long v = 0;
    opterr = 0;
    // The leading '+' stops at the first non-option, so options meant for PROG (for example "-x"
    // after PROG) stay in its argv.
    while ((c = getopt(argc, argv, "+c:b:vEhl:")) != -1) {
        switch (c) {
        case 'c':
            if (!parse_number(optarg, 1, 100000, &v)) {
                fprintf(stderr, "%s: bad -c value '%s'\n", name, optarg);
                return false;
            }
            opt->max_clients = static_cast<unsigned>(v);
            break;
        case 'b':
            if (!parse_number(optarg, 0, 65535, &v)) {
                fprintf(stderr, "%s: bad -b value '%s'\n", name, optarg);
                return false;
            }
            opt->backlog = static_cast<int>(v);
            break;
        case 'v': opt->verbose = true; break;
        case 'E': opt->no_env = true; break;
        case 'h': break;  // no name lookups: the addresses are enough here
        case 'l': opt->local_name = optarg; break;
        default:
            usage(name);
            return false;
        }
    }
    if (argc - optind < 3) {
        usage(name);
        return false;
    }
    const char* host = argv[optind];
    const char* port = argv[optind + 1];
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = opt->proto[0] == 'T' ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0 || res == nullptr) {
        fprintf(stderr, "%s: bad address '%s' port '%s': %s\n", name, host, port, gai_strerror(rc));
        return false;
    }
    // Only a sockaddr_in is copied, which is enough because hints restrict the result to AF_INET.
    memcpy(&opt->bind_addr, res->ai_addr, sizeof opt->bind_addr);
    freeaddrinfo(res);
    // Points into argv itself, so the list ends at the null entry argv[argc].
    opt->prog_argv = argv + optind + 2;
    return true;
}

void svd_signals_init()
{
    // Client sockets must never land on 0-2 (they are dup'ed there for PROG).
    for (;;) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0 || fd > 2) {
            if (fd >= 0)
                close(fd);
            break;
        }
        // Clears close-on-exec so that these /dev/null fillers, including descriptor 2, are still
        // open in PROG.
        fcntl(fd, F_SETFD, 0);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // The old mask is saved here and then loses SIGCHLD below, which leaves g_wait_mask as the old
    // mask with SIGCHLD deliverable.
    sigprocmask(SIG_BLOCK, &block, &g_wait_mask);
    sigdelset(&g_wait_mask, SIGCHLD);
}

bool svd_wait(const svd_options& opt, int fd)
{
    for (;;) {
        // A child that ends after this check leaves SIGCHLD pending, so the ppoll below returns
        // EINTR at once and the next pass reaps it.
        if (g_child_ended) {
            g_child_ended = 0;
            reap(opt);
            if (fd < 0)
                return true;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // With fd < 0 no descriptor is watched, so ppoll only sleeps until a signal. The EINTR
        // then loops back, reaps, and returns true. With no timeout, n is never 0.
        int n = ppoll(&p, fd < 0 ? 0 : 1, nullptr, &g_wait_mask);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

unsigned svd_children()
{
    return g_children;
}

int svd_bind(const svd_options& opt, int type, bool reuse_port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) {
        svd_fail(opt, "socket");
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port)
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(s, reinterpret_cast<const struct sockaddr*>(&opt.bind_addr), sizeof opt.bind_addr) != 0) {
        svd_fail(opt, "bind");
        close(s);
        return -1;
    }
    return s;
}

pid_t svd_spawn(const svd_options& opt, int sock, const struct sockaddr_in& local,
                const struct sockaddr_in& remote)
{
    // Build everything before fork: the child only dups and execs.
    std::vector<std::string> env;
    if (!opt.no_env) {
        std::string p = opt.proto;
        const char* path = getenv("PATH");
        // PATH first, then the three entries a client program may read by
        // position (protocol, local address, remote address), then the rest.
        env.push_back(std::string("PATH=") + (path ? path : "/sbin:/usr/sbin:/bin:/usr/bin"));
        env.push_back("PROTO=" + p);
        std::string lip = ip_text(local), rip = ip_text(remote);
        std::string lport = std::to_string(ntohs(local.sin_port));
        std::string rport = std::to_string(ntohs(remote.sin_port));
        env.push_back(p + "LOCALADDR=" + lip + ":" + lport);
        env.push_back(p + "REMOTEADDR=" + rip + ":" + rport);
        env.push_back(p + "LOCALIP=" + lip);
        env.push_back(p + "LOCALPORT=" + lport);
        env.push_back(p + "REMOTEIP=" + rip);
        env.push_back(p + "REMOTEPORT=" + rport);
        if (opt.local_name != nullptr)
            env.push_back(p + "LOCALHOST=" + opt.local_name);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string entry = *e;
            std::string key = entry.substr(0, entry.find('='));
            // Inherited entries named PATH or PROTO, or starting with the prefix (for example
            // "TCPREMOTEIP"), are dropped so they cannot duplicate the values just set.
            if (key == "PATH" || key == "PROTO" || key.rfind(p, 0) == 0)
                continue;
            env.push_back(entry);
        }
    }
    // These pointers point into env's strings, which stay alive until execvp because the function
    // does not return before it.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char** child_env = opt.no_env ? environ : envp.data();

    pid_t pid = fork();
    if (pid < 0) {
        svd_fail(opt, "fork");
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        // Only stdin and stdout become the client socket; stderr stays the server's. 111 marks a
        // failed dup.
        if (dup2(sock, 0) < 0 || dup2(sock, 1) < 0)
            _exit(111);
        // Closing sock when it is 0 or 1 would undo the dup just made.
        if (sock > 1)
            close(sock);
        // execvp uses the new PATH for its search, and PROG receives this environment.
        environ = child_env;
        execvp(opt.prog_argv[0], opt.prog_argv);
        fprintf(stderr, "%ssvd: can't execute '%s': %s\n", opt.proto[0] == 'T' ? "tcp" : "udp",
                opt.prog_argv[0], strerror(errno));
        _exit(127);
    }
    // Only the parent counts the child. The caller still owns sock and closes its copy.
    ++g_children;
    if (opt.verbose)
        fprintf(stderr, "%ssvd: status %u/%u\n%ssvd: pid %d from %s:%u\n",
                opt.proto[0] == 'T' ? "tcp" : "udp", g_children, opt.max_clients,
                opt.proto[0] == 'T' ? "tcp" : "udp", static_cast<int>(pid), ip_text(remote).c_str(),
                ntohs(remote.sin_port));
    return pid;
}
