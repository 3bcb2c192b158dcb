// The chassis simulator as a test peer for the device tests: starts mox_sim on
// a private socket folder, links the firmware's fixed nodes (/dev/sppchar,
// /dev/ttyPSC4) to its EPLD socket and card UART pseudo-terminal, and speaks
// its control protocol. The tests run in the sandbox, which owns those nodes.
// MOX_SIM_PATH names the simulator program ("" when it is not part of the
// build).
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
#include "mox_exfunction.h"
#include "mox_subprotocol.h"

namespace mox_test {

class SimProcess {
public:
    ~SimProcess() { stop(); }

    // Starts the simulator with the built-in chassis of the box, or with the
    // chassis JSON text given, at time scale 20 per mille, and links the
    // firmware's fixed nodes to it.
    bool start(int box, const std::string& chassis_json = std::string())
    {
        char tmpl[] = "/tmp/device_sim_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir_ = tmpl;
        std::string sock = dir_ + "/sock", state = dir_ + "/state", log = dir_ + "/sim.log";
        std::string chassis = dir_ + "/chassis.json";
        mkdir(sock.c_str(), 0700);
        mkdir(state.c_str(), 0700);
        if (!chassis_json.empty()) {
            FILE* f = fopen(chassis.c_str(), "w");
            if (f == nullptr)
                return false;
            fputs(chassis_json.c_str(), f);
            fclose(f);
        }
        std::string boxs = std::to_string(box);
        std::vector<const char*> argv = {"mox_sim", "--sock", sock.c_str(), "--state", state.c_str(),
                                         "--box", boxs.c_str()};
        if (!chassis_json.empty()) {
            argv.push_back("--chassis");
            argv.push_back(chassis.c_str());
        }
        for (const char* a : {"--scale", "20", "--log", log.c_str()})
            argv.push_back(a);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(MOX_SIM_PATH, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (access((sock + "/ready").c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The firmware's fixed nodes lead to the simulator.
        unlink(MOX_BSPP_DEVICE);
        unlink(MOX_SBPRTL_UART_DEVICE);
        return symlink((sock + "/sppchar").c_str(), MOX_BSPP_DEVICE) == 0 &&
               symlink((sock + "/ttyPSC4").c_str(), MOX_SBPRTL_UART_DEVICE) == 0;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // One control request; the answer lines without the closing "OK". A
    // failed request gives {"ERR ..."}.
    std::vector<std::string> ctl(const std::string& line)
    {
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
        bool done = false;
        while (!done) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            size_t pos;
            while (!done && (pos = text.find('\n')) != std::string::npos) {
                std::string l = text.substr(0, pos);
                text.erase(0, pos + 1);
                if (l == "OK")
                    done = true;
                else if (l.rfind("ERR", 0) == 0) {
                    lines = {l};
                    done = true;
                } else
                    lines.push_back(l);
            }
        }
        close(fd);
        return lines;
    }

    // Card UART request frames (bytes in hexadecimal) with this command id.
    std::vector<std::string> requests(const std::string& id)
    {
        std::vector<std::string> out;
        for (const std::string& l : ctl("frames")) {
            size_t at = l.find(" req EB 5F " + id + " ");
            if (at != std::string::npos)
                out.push_back(l.substr(at + 5));
        }
        return out;
    }

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

inline bool edid_checksums_ok(const uint8_t* e, int blocks = 2)
{
    for (int blk = 0; blk < blocks; blk++) {
        unsigned sum = 0;
        for (int i = 0; i < 128; i++)
            sum += e[blk * 128 + i];
        if (sum % 256 != 0)
            return false;
    }
    return true;
}

// Another thread's view of the card UART lock: true when it is free.
inline bool lock_free()
{
    bool free_ = false;
    std::thread t([&free_] {
        if (mox_exf_uart_trylock() == 0) {
            free_ = true;
            mox_exf_uart_unlock();
        }
    });
    t.join();
    return free_;
}

}  // namespace mox_test
