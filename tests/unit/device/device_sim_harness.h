// The chassis simulator as a test peer: starts mox_sim on a private socket
// folder, links the firmware's fixed nodes (/dev/sppchar, /dev/ttyPSC4) to it
// and speaks its control protocol. For tests that run inside the sandbox.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_basespp.h"
#include "mox_subprotocol.h"

// Owns one simulator process and its private folder. The destructor stops the process.
class SimHarness {
public:
    ~SimHarness() { stop(); }

    // Creates the sock and state folders, starts mox_sim with the box and time scale, and waits
    // for the simulator's "ready" file. Returns false if the folder cannot be made, the simulator
    // exits, 30 s pass, or a node link fails.
    bool start(int box, int scale = 20)
    {
        char tmpl[] = "/tmp/device_sim_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir_ = tmpl;
        std::string sock = dir_ + "/sock", state = dir_ + "/state", log = dir_ + "/sim.log";
        mkdir(sock.c_str(), 0700);
        mkdir(state.c_str(), 0700);
        std::string boxs = std::to_string(box), scales = std::to_string(scale);
        pid_ = fork();
        if (pid_ == 0) {
            execl(MOX_SIM_PATH, "mox_sim", "--sock", sock.c_str(), "--state", state.c_str(), "--box",
                  boxs.c_str(), "--scale", scales.c_str(), "--log", log.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls every 20 ms. A nonzero waitpid means the child has ended, for example with 127
        // when exec failed, so there is no point waiting out the 30 s.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (access((sock + "/ready").c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // symlink fails if the name already exists, so the firmware's fixed nodes are removed
        // first.
        unlink(MOX_BSPP_DEVICE);
        unlink(MOX_SBPRTL_UART_DEVICE);
        return symlink((sock + "/sppchar").c_str(), MOX_BSPP_DEVICE) == 0 &&
               symlink((sock + "/ttyPSC4").c_str(), MOX_SBPRTL_UART_DEVICE) == 0;
    }

    // Resets pid_ after reaping, so the destructor's call after an explicit stop does nothing.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // One control request: the answer lines without the closing "OK"; a
    // failed request gives {"ERR ..."}.
    std::vector<std::string> ctl(const std::string& line)
    {
        // Each request uses a fresh connection to sock/ctl. snprintf cuts the path to fit
        // sun_path.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::string path = dir_ + "/sock/ctl";
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return {"ERR connect"};
        }
        std::string req = line + "\n";
        if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
            close(fd);
            return {"ERR write"};
        }
        std::string text;
        std::vector<std::string> lines;
        char buf[4096];
        // Bytes are gathered and complete lines split off. Reading ends at "OK", at an ERR line,
        // or when the simulator closes the connection. In the last case the lines collected so far
        // are returned and any unfinished line is dropped.
        for (bool done = false; !done;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            size_t pos;
            while (!done && (pos = text.find('\n')) != std::string::npos) {
                std::string l = text.substr(0, pos);
                text.erase(0, pos + 1);
                if (l == "OK") {
                    done = true;
                } else if (l.rfind("ERR", 0) == 0) {
                    lines = {l};
                    done = true;
                } else {
                    lines.push_back(l);
                }
            }
        }
        close(fd);
        return lines;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};
