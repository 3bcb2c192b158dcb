// Helpers for the image tool tests: start a tool, wait for its port, talk to
// the programs it starts.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_test_wait.h"

namespace vdevtools {

// Starts path with argv as given (argv[0] included); standard error goes to errfile.
inline pid_t start(const char* path, const std::vector<std::string>& argv,
                   const char* errfile = "/tmp/tool.err")
{
    pid_t pid = fork();
    if (pid == 0) {
        // The error file is opened in append mode, so the standard error of every tool started
        // collects in one file.
        int err = open(errfile, O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] comes from argv, not from path. If execv fails, the child leaves with
        // _exit(127), skipping the exit handlers of the copied test process.
        execv(path, args.data());
        _exit(127);
    }
    // A fork failure returns -1, which stop ignores.
    return pid;
}

inline void stop(pid_t pid)
{
    if (pid > 0) {
        // SIGKILL, then waitpid to reap the child, so no zombie is left and its sockets are gone
        // when stop returns.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// True once something is bound to the port (UDP) or listens on it (TCP).
inline bool port_open(bool tcp, int port)
{
    std::ifstream in(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    char want[16];
    // The kernel prints the local port as four uppercase hex digits after a colon. For example,
    // 5000 becomes ":1388 " and 50000 becomes ":C350 ".
    snprintf(want, sizeof want, ":%04X ", port);
    for (std::string line; std::getline(in, line);) {
        // A match after column 20 would be in the remote-address column, not the local one. Only
        // the IPv4 table is read.
        if (line.find(want) == std::string::npos || line.find(want) > 20)
            continue;
        // Any bound UDP entry counts, while a TCP entry must be in state 0A, the kernel's LISTEN.
        if (!tcp || line.find(" 0A ") != std::string::npos)
            return true;
    }
    return false;
}

inline struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int local_port(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    // Returns the port the socket is bound to, converted to host order.
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// What a started program said about itself.
struct Hello {
    int pid = 0;
    std::vector<std::string> args, env;
};

inline Hello parse_hello(const std::string& text)
{
    Hello h;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "HELLO 1234" sets pid to 1234 through atoi. Without a HELLO line pid stays 0, which
        // tests reject with ASSERT_GT. END and ECHO lines match no prefix and are skipped.
        if (line.rfind("HELLO ", 0) == 0)
            h.pid = atoi(line.c_str() + 6);
        else if (line.rfind("ARG ", 0) == 0)
            h.args.push_back(line.substr(4));
        else if (line.rfind("ENV ", 0) == 0)
            h.env.push_back(line.substr(4));
    }
    return h;
}

inline std::string run_capture(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    // The command runs through the shell, so pipes such as "| awk" work. If popen fails, "" is
    // returned and *status is left unchanged.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace vdevtools
