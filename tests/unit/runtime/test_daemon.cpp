// The daemon itself, started as a process inside the sandbox: the state-file
// lock against a second instance, the upgrade-notice flag, and the stop
// signals. Its log lines are read from a /dev/log socket of the sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "mox_pid_file.h"
#include "mox_test_file.h"
#include "test_prtl.h"

#ifndef MOX_TEST_DAEMON
#error "MOX_TEST_DAEMON must name the daemon binary"
#endif

namespace {
bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// The system log of the sandbox.
class LogSink {
public:
    LogSink()
    {
        unlink("/dev/log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/dev/log");
        ok_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        struct timeval tv = {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] {
            char buf[2048];
            while (running_) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> lk(mu_);
                    lines_.emplace_back(buf, static_cast<size_t>(n));
                }
            }
        });
    }
    ~LogSink()
    {
        running_ = false;
        reader_.join();
        close(fd_);
        unlink("/dev/log");
    }
    bool ok() const { return ok_; }
    // Waits until a line of process pid contains text.
    bool wait_for(pid_t pid, const std::string& text, int timeout_ms = 15000)
    {
        std::string tag = "core[" + std::to_string(pid) + "]";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            {
                std::lock_guard<std::mutex> lk(mu_);
                for (const std::string& l : lines_)
                    if (l.find(tag) != std::string::npos && l.find(text) != std::string::npos)
                        return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct Daemon {
    pid_t pid = -1;
    int out = -1;  // its standard output

    Daemon(std::vector<std::string> args, const char* path_env = nullptr)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            std::vector<char*> argv;
            std::string prog = MOX_TEST_DAEMON;
            argv.push_back(prog.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string path = std::string("PATH=") + (path_env ? path_env : "/bin:/sbin:/usr/bin:/usr/sbin");
            char* envp[] = {path.data(), nullptr};
            execve(prog.c_str(), argv.data(), envp);
            _exit(127);
        }
        close(p[1]);
        out = p[0];
    }
    ~Daemon()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    // Exit status, or -1 when it did not end by itself with one.
    int wait_exit()
    {
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string output() { return read_until(out, "\n", 5000); }
    int stop()
    {
        kill(pid, SIGTERM);
        return wait_exit();
    }
};

// Who holds the state-file lock: the pid, 0 when nobody does.
pid_t lock_owner()
{
    int fd = open(MOX_PIDF_PATH, O_RDWR);
    if (fd < 0)
        return 0;
    pid_t owner = 0;
    int type = mox_pidf_get_lock(fd, &owner);
    close(fd);
    return type == 1 ? owner : 0;
}

class Daemons : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test_in_sandbox())
            GTEST_SKIP() << "starts the daemon: run inside vdev/sandbox";
        ASSERT_TRUE(log.ok());
        unlink("/tmp/killkb.log");
        mkdir("/nandflash/vantacore", 0755);
        mkdir("/nandflash/mox_ctrlup", 0755);
        // The stop script records each run.
        write_file("/nandflash/vantacore/mox_killkb.sh", "#!/bin/sh\necho run >> /tmp/killkb.log\n",
                   0755);
    }

    int killkb_runs()
    {
        std::string s = read_file("/tmp/killkb.log");
        int n = 0;
        for (size_t p = 0; (p = s.find("run", p)) != std::string::npos; p += 3)
            ++n;
        return n;
    }

    LogSink log;
};

TEST_F(Daemons, StartsHoldsTheStateFileAndStopsOnSigterm)
{
    Daemon d({"0"});
    ASSERT_TRUE(log.wait_for(d.pid, "g_mox_ctc_IAP_message_flag=0"));
    EXPECT_EQ(lock_owner(), d.pid);
    EXPECT_EQ(read_file(MOX_PIDF_PATH), std::to_string(d.pid) + " 0 0\n");
    // The FIFO pairs come after the device start-up.
    for (int i = 0; i < 6000 && !exists("/tmp/webpip_clt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(exists("/tmp/serverfifo") && exists("/tmp/clientfifo"));
    EXPECT_TRUE(exists("/tmp/webpip_ser") && exists("/tmp/webpip_clt"));
    EXPECT_EQ(killkb_runs(), 1);

    pid_t pid = d.pid;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(log.wait_for(pid, "destroy all OVER"));
    EXPECT_EQ(lock_owner(), 0);
}

TEST_F(Daemons, SecondInstanceIsRefusedAndChangesNothing)
{
    Daemon first({"0"});
    ASSERT_TRUE(log.wait_for(first.pid, "g_mox_ctc_IAP_message_flag=0"));
    const std::string state = read_file(MOX_PIDF_PATH);
    write_file("/nandflash/mox_ctrlup/upflag.tmp", "");

    Daemon second({"0"});
    EXPECT_EQ(second.output(), "mox_core_veve have run\n");
    EXPECT_EQ(second.wait_exit(), 1);

    // The running daemon keeps its lock and its record; the refused one ran
    // no stop script and left the upgrade notice for a real start.
    EXPECT_EQ(lock_owner(), first.pid);
    EXPECT_EQ(read_file(MOX_PIDF_PATH), state);
    EXPECT_EQ(killkb_runs(), 1);
    EXPECT_TRUE(exists("/nandflash/mox_ctrlup/upflag.tmp"));
    EXPECT_EQ(kill(first.pid, 0), 0);
    EXPECT_EQ(first.stop(), 0);
}

TEST_F(Daemons, UpgradeNoticeFlag)
{
    struct Case {
        bool flag_file;
        std::vector<std::string> args;
        const char* expect;
    } cases[] = {
        {true, {"0"}, "g_mox_ctc_IAP_message_flag=1"},  // the file wins over the argument
        {false, {"1"}, "g_mox_ctc_IAP_message_flag=1"},
        {false, {"0"}, "g_mox_ctc_IAP_message_flag=0"},
        {false, {}, "g_mox_ctc_IAP_message_flag=0"},
    };
    for (const Case& c : cases) {
        if (c.flag_file)
            write_file("/nandflash/mox_ctrlup/upflag.tmp", "");
        Daemon d(c.args);
        EXPECT_TRUE(log.wait_for(d.pid, c.expect)) << c.expect;
        EXPECT_FALSE(exists("/nandflash/mox_ctrlup/upflag.tmp"));  // consumed
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST_F(Daemons, SerialControlPortsAreServedAndAClosedLineIsRemoved)
{
    // Pseudo-terminals stand for the user, infrared and USB ports.
    TestPty user, ir, usb;
    for (auto [n, p] : {std::pair<int, TestPty*>{2, &user}, {5, &ir}, {6, &usb}}) {
        std::string dev = "/dev/ttyPSC" + std::to_string(n);
        unlink(dev.c_str());
        ASSERT_EQ(symlink(ttyname(p->slave), dev.c_str()), 0);
        close(p->slave);  // the daemon opens its own
        p->slave = -1;
    }
    Daemon d({"0"});
    ASSERT_TRUE(log.wait_for(d.pid, "g_mox_ctc_IAP_message_flag=0"));
    for (int i = 0; i < 6000 && !exists("/tmp/webpip_clt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(log.wait_for(d.pid, "now thead num="));

    // The peer of the user port goes away: its thread ends and the main
    // loop's control pass removes it; the daemon runs on.
    user.close_master();
    EXPECT_TRUE(log.wait_for(d.pid, "port_uart thread destroy", 30000));
    EXPECT_TRUE(log.wait_for(d.pid, "func=[mox_ctc_ctrl]delete tid=", 30000));
    EXPECT_EQ(kill(d.pid, 0), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(Daemons, StopSignalBeforeTheLoop)
{
    // A slow clock step keeps the daemon in its start-up.
    mkdir("/tmp/slowbin", 0755);
    write_file("/tmp/slowbin/hwclock", "#!/bin/sh\ntouch /tmp/in_hwclock\nsleep 1\n", 0755);
    Daemon d({"0"}, "/tmp/slowbin:/bin:/sbin:/usr/bin:/usr/sbin");
    for (int i = 0; i < 1000 && !exists("/tmp/in_hwclock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists("/tmp/in_hwclock"));
    kill(d.pid, SIGTERM);
    pid_t pid = d.pid;
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_TRUE(log.wait_for(pid, "System didn't enter loop;"));
    EXPECT_FALSE(log.wait_for(pid, "g_mox_ctc_IAP_message_flag", 0));
    EXPECT_EQ(lock_owner(), 0);
}
}  // namespace
