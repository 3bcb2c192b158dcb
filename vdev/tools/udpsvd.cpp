// udpsvd: one PROG per UDP client address, at most -c at a time (see svd.h).
//
// The socket that received a new client's first datagram is connected to that
// client and handed to PROG with the datagram still queued; the kernel then
// routes that client's datagrams to it. A fresh socket bound to the same
// address (SO_REUSEADDR/SO_REUSEPORT) waits for the next client.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "svd.h"

int main(int argc, char** argv)
{
    svd_options opt;
    opt.proto = "UDP";
    if (!svd_parse(argc, argv, &opt))
        return 100;
    svd_signals_init();
    int s = svd_bind(opt, SOCK_DGRAM, true);
    if (s < 0)
        return 1;
    for (;;) {
        if (!svd_wait(opt, svd_children() >= opt.max_clients ? -1 : s)) {
            svd_fail(opt, "poll");
            return 1;
        }
        if (svd_children() >= opt.max_clients)
            continue;
        struct sockaddr_in remote {};
        socklen_t rlen = sizeof remote;
        char probe;
        if (recvfrom(s, &probe, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&remote),
                     &rlen) < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                // A queued error (ICMP) on the socket: take it and go on.
                int err = 0;
                socklen_t elen = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen);
            }
            continue;
        }
        if (connect(s, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0) {
            svd_fail(opt, "connect");
            // Drop the datagram that cannot be served and keep listening.
            recv(s, &probe, 1, MSG_DONTWAIT);
            continue;
        }
        struct sockaddr_in local {};
        socklen_t llen = sizeof local;
        getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &llen);
        svd_spawn(opt, s, local, remote);
        close(s);
        // The next client's socket; retried until the address is free again.
        while ((s = svd_bind(opt, SOCK_DGRAM, true)) < 0)
            sleep(1);
    }
}
