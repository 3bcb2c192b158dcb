// telnetd for the device image (Debian's busybox build has none): every
// connection gets a pseudo-terminal running the login program, which asks
// for the account and its password. There is no way past it: an account
// without a configured password cannot log in, so the network never gets an
// unauthenticated shell.
//
//   telnetd [-p PORT] [-l LOGIN] [-F]
//
// PORT defaults to 23, LOGIN to /bin/login; without -F the server goes to the
// background. Telnet option requests of the client are read and dropped; the
// server offers to echo and to suppress go-ahead, as a terminal login needs.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;
constexpr unsigned char OPT_ECHO = 1, OPT_SGA = 3;

int usage()
{
    fprintf(stderr, "usage: telnetd [-p PORT] [-l LOGIN] [-F]\n");
    return 1;
}

// Client bytes without telnet commands; state survives between reads.
struct Filter {
    int state = 0;  // 0 data, 1 after IAC, 2 option byte, 3 inside SB, 4 IAC inside SB
    bool after_cr = false;

    std::string take(const unsigned char* p, size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = p[i];
            switch (state) {
            case 0:
                if (c == IAC) {
                    state = 1;
                } else if (after_cr && (c == '\n' || c == '\0')) {
                    after_cr = false;  // CR LF and CR NUL are one CR
                } else {
                    after_cr = c == '\r';
                    out += static_cast<char>(c);
                }
                break;
            case 1:
                if (c == IAC) {
                    out += static_cast<char>(c);
                    state = 0;
                } else if (c == SB) {
                    state = 3;
                } else if (c >= WILL && c <= DONT) {
                    state = 2;
                } else {
                    state = 0;
                }
                break;
            case 2:
                state = 0;
                break;
            case 3:
                state = c == IAC ? 4 : 3;
                break;
            default:
                state = c == SE ? 0 : 3;
                break;
            }
        }
        return out;
    }
};

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One connection: login on a new terminal, bytes relayed until either ends.
void serve(int sock, const char* login, const char* peer)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        _exit(1);
    if (pid == 0) {
        close(sock);
        execl(login, login, "-h", peer, static_cast<char*>(nullptr));
        _exit(127);
    }
    const unsigned char offer[] = {IAC, WILL, OPT_ECHO, IAC, WILL, OPT_SGA};
    write_all(sock, reinterpret_cast<const char*>(offer), sizeof offer);
    Filter filter;
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {master, POLLIN, 0}};
    unsigned char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            ssize_t n = read(sock, buf, sizeof buf);
            if (n <= 0)
                break;
            std::string data = filter.take(buf, static_cast<size_t>(n));
            if (!write_all(master, data.data(), data.size()))
                break;
        }
        if (fds[1].revents != 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            std::string data;
            for (ssize_t i = 0; i < n; ++i) {
                data += static_cast<char>(buf[i]);
                if (buf[i] == IAC)
                    data += static_cast<char>(IAC);
            }
            if (!write_all(sock, data.data(), data.size()))
                break;
        }
    }
    kill(pid, SIGHUP);
    waitpid(pid, nullptr, 0);
    _exit(0);
}
}  // namespace

int main(int argc, char** argv)
{
    int port = 23;
    const char* login = "/bin/login";
    bool foreground = false;
    int c;
    while ((c = getopt(argc, argv, "p:l:F")) != -1) {
        switch (c) {
        case 'p': port = atoi(optarg); break;
        case 'l': login = optarg; break;
        case 'F': foreground = true; break;
        default: return usage();
        }
    }
    if (port < 1 || port > 65535)
        return usage();
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (ls < 0 || bind(ls, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(ls, 8) != 0) {
        perror("telnetd");
        return 1;
    }
    if (!foreground && daemon(0, 0) != 0) {
        perror("telnetd: daemon");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);  // sessions are reaped by the kernel
    for (;;) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int s = accept(ls, reinterpret_cast<struct sockaddr*>(&peer), &plen);
        if (s < 0)
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            signal(SIGCHLD, SIG_DFL);
            serve(s, login, inet_ntoa(peer.sin_addr));
        }
        close(s);
    }
}
