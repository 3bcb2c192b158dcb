// Shared part of the image's tcpsvd and udpsvd super-servers.
//
//   tcpsvd [-vEh] [-c N] [-b N] [-l NAME] HOST PORT PROG [ARGS...]
//   udpsvd [-vEh] [-c N] [-b N] [-l NAME] HOST PORT PROG [ARGS...]
//
// Each client (a TCP connection, or a UDP client address) gets its own PROG
// with the client socket as standard input and output, PROG's argv exactly as
// given, and the environment PROTO, <P>LOCALADDR, <P>REMOTEADDR (ip:port) and
// <P>LOCALIP, <P>LOCALPORT, <P>REMOTEIP, <P>REMOTEPORT (P = TCP or UDP).
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>

struct svd_options {
    const char* proto = "TCP";    // "TCP" or "UDP": the environment prefix
    unsigned max_clients = 30;    // -c
    int backlog = 20;             // -b
    bool verbose = false;         // -v
    bool no_env = false;          // -E
    const char* local_name = nullptr;  // -l
    struct sockaddr_in bind_addr {};
    char** prog_argv = nullptr;   // PROG ARGS..., null-terminated
};

// Parses the command line; prints the usage and returns false on an error.
bool svd_parse(int argc, char** argv, svd_options* opt);

// Blocks SIGCHLD (handled only while waiting in svd_wait) and ignores SIGPIPE.
void svd_signals_init();

// Waits until fd is readable (fd < 0: until a child ends), reaping children
// meanwhile. Returns false on a wait failure other than a signal.
bool svd_wait(const svd_options& opt, int fd);

// Children still running.
unsigned svd_children();

// Forks PROG with sock as standard input and output; returns the child's pid
// or -1. local and remote are the client's endpoints.
pid_t svd_spawn(const svd_options& opt, int sock, const struct sockaddr_in& local,
                const struct sockaddr_in& remote);

// A socket bound to the options' address with SO_REUSEADDR (and SO_REUSEPORT
// when reuse_port), or -1 after printing why.
int svd_bind(const svd_options& opt, int type, bool reuse_port);

void svd_fail(const svd_options& opt, const char* what);
