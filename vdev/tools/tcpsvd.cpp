// tcpsvd: one PROG per TCP connection, at most -c at a time (see svd.h).
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "svd.h"

int main(int argc, char** argv)
{
    svd_options opt;
    opt.proto = "TCP";
    if (!svd_parse(argc, argv, &opt))
        return 100;
    svd_signals_init();
    int ls = svd_bind(opt, SOCK_STREAM, false);
    if (ls < 0)
        return 1;
    // Non-blocking: a connection reset between poll and accept must not stall
    // the loop (children are reaped only while it waits).
    fcntl(ls, F_SETFL, O_NONBLOCK);
    if (listen(ls, opt.backlog) != 0) {
        svd_fail(opt, "listen");
        return 1;
    }
    for (;;) {
        // At the limit, further connections wait in the backlog.
        if (!svd_wait(opt, svd_children() >= opt.max_clients ? -1 : ls)) {
            svd_fail(opt, "poll");
            return 1;
        }
        if (svd_children() >= opt.max_clients)
            continue;
        struct sockaddr_in remote {};
        socklen_t rlen = sizeof remote;
        int conn = accept4(ls, reinterpret_cast<struct sockaddr*>(&remote), &rlen, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                svd_fail(opt, "accept");
            continue;
        }
        struct sockaddr_in local {};
        socklen_t llen = sizeof local;
        getsockname(conn, reinterpret_cast<struct sockaddr*>(&local), &llen);
        svd_spawn(opt, conn, local, remote);
        close(conn);
    }
}
