/*
 * Runs the simulator as a child process and talks to it the way the firmware would. SimProc forks
 * and execs the binary with socket, state and log paths under a temporary or given folder, waits
 * for a ready file, and sends line requests over the ctl socket. EpldClient speaks fixed 4-byte
 * register requests after a 5-byte hello, and UartClient drives the card line as a raw pty with
 * framed messages. Every read passes through read_full, which has a deadline. The destructors stop
 * the child and remove a folder the fixture created itself.
 */
#include "sim_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Returns a connected stream socket or -1. sa is zero-initialised and the copy leaves the last
// byte free, so sun_path stays NUL-terminated.
static int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes within timeout_ms; false on time-out or end.
static bool read_full(int fd, uint8_t* buf, size_t n, int timeout_ms) {
    size_t got = 0;
    // The deadline is fixed once, so partial reads share one time budget: with 3000 ms and the
    // first bytes at 1200 ms, the next poll waits at most 1800 ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

SimProc::SimProc(const std::vector<std::string>& args, const std::string& dir) {
    if (dir.empty()) {
        char tmpl[] = "/tmp/simtest.XXXXXX";
        // When mkdtemp fails, pid_ stays -1, so ready() reports false.
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        own_dir_ = true;
        mkdir((dir_ + "/sock").c_str(), 0755);
    } else {
        dir_ = dir;
    }
    std::vector<std::string> argv_s{MOX_SIM_PATH, "--sock", dir_ + "/sock", "--state", dir_ + "/state", "--log",
                                    dir_ + "/sim.log"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // A ready file left in a reused folder must not count as the new child being up.
    unlink((dir_ + "/sock/ready").c_str());
    pid_ = fork();
    if (pid_ == 0) {
        execv(argv[0], argv.data());
        // exit code 127 when exec fails; the wait loop below sees that exit and clears pid_.
        _exit(127);
    }
    // Waits up to 1000 × 10 ms for the ready file. If the child exits first, pid_ becomes -1; if
    // time runs out, ready_ stays false.
    for (int i = 0; i < 1000; ++i) {
        if (access((dir_ + "/sock/ready").c_str(), F_OK) == 0) {
            ready_ = true;
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A child killed by a signal reports 128 + signal number, so an unhandled SIGTERM gives 143. After
// 10 s without an exit it is killed with SIGKILL and -1 is returned.
int SimProc::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

SimProc::~SimProc() {
    stop();
    if (own_dir_ && !dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

// Each request uses a new connection. Reading stops when the last line is "OK" or starts with "ERR
// ", after 5 s without data, or at end of stream.
std::string SimProc::ctl(const std::string& request) const {
    int fd = connect_unix(dir_ + "/sock/ctl");
    if (fd < 0) return "";
    std::string line = request + "\n";
    if (::write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        close(fd);
        return "";
    }
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
        // Searching from size - 2 skips the final newline to find where the last line starts: for
        // "a\nOK\n" it finds index 1, so tail is "OK\n".
        size_t last = out.rfind('\n', out.size() - 2);
        std::string tail = out.substr(last == std::string::npos ? 0 : last + 1);
        if (out.back() == '\n' && (tail == "OK\n" || tail.compare(0, 4, "ERR ") == 0)) break;
    }
    close(fd);
    return out;
}

EpldClient::EpldClient(const std::string& path) {
    fd_ = connect_unix(path);
    uint8_t h[5];
    if (fd_ < 0 || !read_full(fd_, h, 5, 3000) || h[0] != 'S') {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    // The hello is 'S' followed by a little-endian 32-bit scale: bytes 10 27 00 00 give 10000.
    // h[4] is widened before the 24-bit shift so a top byte of 0x80 or more does not land in int's
    // sign bit.
    scale_ = (uint32_t)(h[1] | h[2] << 8 | h[3] << 16 | (uint32_t)h[4] << 24);
}

EpldClient::~EpldClient() {
    if (fd_ >= 0) close(fd_);
}

void EpldClient::raw(const Bytes& b) {
    if (::write(fd_, b.data(), b.size()) != (ssize_t)b.size()) {
    }
}

Bytes EpldClient::recv(size_t n) {
    Bytes b(n);
    if (!read_full(fd_, b.data(), n, 3000)) return {};
    return b;
}

void EpldClient::write(uint16_t addr, uint8_t value) { raw({'W', (uint8_t)(addr >> 8), (uint8_t)addr, value}); }

// A request is 'R', address high byte, address low byte, 0. The reply is 4 bytes starting with
// 'V', and the value is its last byte.
int EpldClient::read(uint16_t addr) {
    raw({'R', (uint8_t)(addr >> 8), (uint8_t)addr, 0});
    uint8_t a[4];
    if (!read_full(fd_, a, 4, 3000) || a[0] != 'V') return -1;
    return a[3];
}

void EpldClient::select(int slot) {
    static const uint16_t sel[3] = {0x019, 0x01A, 0x01B};
    // All five select registers go to 0xFF first, so any earlier selection is cleared even when
    // slot is 0.
    for (uint16_t r : {0x018, 0x019, 0x01A, 0x01B, 0xC00}) write(r, 0xFF);
    if (slot == 0) return;
    int group, board;
    // Slots 1–4 and 9–12 map to group 0, and 5–8 and 13–16 to group 1. Slot 10 gives group 0,
    // board 5, so register 0x019 gets ~0x20 = 0xDF: only the board's bit is cleared.
    if (slot == 200) group = 2, board = 0;
    else if (slot <= 4) group = 0, board = slot - 1;
    else if (slot <= 8) group = 1, board = slot - 5;
    else if (slot <= 12) group = 0, board = slot - 5;
    else group = 1, board = slot - 9;
    write(0x018, 0x00);
    write(sel[group], (uint8_t)~(1u << board));
}

UartClient::UartClient(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B19200);
    tcsetattr(fd_, TCSANOW, &t);
    // Raw mode at 19200, with bytes already queued on the line discarded.
    tcflush(fd_, TCIOFLUSH);
}

void UartClient::speed(speed_t s) {
    termios t;
    tcgetattr(fd_, &t);
    cfsetspeed(&t, s);
    // TCSADRAIN lets queued output leave at the old speed before the change.
    tcsetattr(fd_, TCSADRAIN, &t);
}

UartClient::~UartClient() {
    if (fd_ >= 0) close(fd_);
}

Bytes make_frame(uint8_t id, const Bytes& payload, uint8_t end) {
    Bytes f;
    f.reserve(payload.size() + 5);
    // Layout: EB 5F id length, then the payload and the end byte. Id 0x20 with payload 00 01 gives
    // EB 5F 20 02 00 01 0F.
    for (uint8_t b : {(uint8_t)0xEB, (uint8_t)0x5F, id, (uint8_t)payload.size()}) f.push_back(b);
    for (uint8_t b : payload) f.push_back(b);
    f.push_back(end);
    return f;
}

void UartClient::send(uint8_t id, const Bytes& payload, uint8_t end) { raw(make_frame(id, payload, end)); }

void UartClient::raw(const Bytes& f) {
    if (::write(fd_, f.data(), f.size()) != (ssize_t)f.size()) {
    }
}

Bytes UartClient::frame(int timeout_ms) {
    uint8_t b;
    // Bytes before the 0xEB start byte are skipped. Each of the three reads gets the full
    // timeout_ms, so the whole frame can take longer.
    do {
        if (!read_full(fd_, &b, 1, timeout_ms)) return {};
    } while (b != 0xEB);
    uint8_t head[3];
    if (!read_full(fd_, head, 3, timeout_ms)) return {};
    // The third header byte is the payload length; the frame holds 4 header bytes, the payload and
    // 1 trailing byte.
    Bytes f(4 + head[2] + 1u);
    f[0] = b;
    f[1] = head[0];
    f[2] = head[1];
    f[3] = head[2];
    if (!read_full(fd_, f.data() + 4, f.size() - 4, timeout_ms)) return {};
    return f;
}

Bytes UartClient::recv(size_t n, int timeout_ms) {
    Bytes b(n);
    if (!read_full(fd_, b.data(), n, timeout_ms)) return {};
    return b;
}

Bytes UartClient::reply(int timeout_ms) {
    Bytes f = frame(timeout_ms);
    // Anything shorter than 5 bytes means no frame arrived. The header and trailing byte are
    // stripped off.
    if (f.size() < 5) return {};
    return Bytes(f.begin() + 4, f.end() - 1);
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The stream is a temporary, flushed and closed at the end of the statement; a failed write is
    // not reported.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
