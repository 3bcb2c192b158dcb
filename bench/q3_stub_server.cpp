// bench_q3_stub: the baseline of the Q3 round-trip benchmark. Stands where
// the core's data pipe socket stands, answers the bridges' handshake like
// the core, and then answers each CR-terminated line with a fixed reply (the
// core's own reply to the benchmark's request, so that the bytes on the
// path are the same). Does nothing else, so the path without the core's
// work is what is measured.
//
//   bench_q3_stub SOCKET_PATH REPLY      (REPLY without the trailing CR LF)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
std::string g_reply;

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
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

void* serve(void* arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buf[4096];
    int lines = 0;  // handshake lines still to come
    bool greeted = false;
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (!greeted) {
                if (buf[i] == '\n' && ++lines == 3) {
                    greeted = true;
                    if (!write_all(fd, "environs ok\n", 12))
                        goto done;
                }
            } else if (buf[i] == '\r') {
                if (!write_all(fd, g_reply.data(), g_reply.size()))
                    goto done;
            }
        }
    }
done:
    close(fd);
    return nullptr;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_q3_stub SOCKET_PATH REPLY\n");
        return 2;
    }
    g_reply = std::string(argv[2]) + "\r\n";
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (bind(ls, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(ls, 256) != 0) {
        perror("bench_q3_stub");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("accept");
            return 1;
        }
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&t, &attr, serve, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
            close(fd);
        pthread_attr_destroy(&attr);
    }
}
