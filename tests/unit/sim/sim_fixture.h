// Starts a real mox_sim on a temporary folder and talks to it over its sockets and pty.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

class SimProc {
public:
    // Starts mox_sim with args added to --sock/--state; dir reuses a folder (state kept).
    explicit SimProc(const std::vector<std::string>& args = {}, const std::string& dir = "");
    ~SimProc();
    bool ready() const { return pid_ > 0 && ready_; }
    // Ends the simulator with SIGTERM and returns its exit status (-1 when it did not end).
    int stop();
    // One control request; the whole answer including the closing line.
    std::string ctl(const std::string& request) const;
    const std::string& dir() const { return dir_; }
    std::string sock(const std::string& name) const { return dir_ + "/sock/" + name; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool own_dir_ = false;
};

// A register connection.
class EpldClient {
public:
    explicit EpldClient(const std::string& path);
    ~EpldClient();
    bool ok() const { return fd_ >= 0; }
    uint32_t hello_scale() const { return scale_; }
    void write(uint16_t addr, uint8_t value);
    int read(uint16_t addr);  // -1 on failure
    void raw(const Bytes& b);
    Bytes recv(size_t n);  // exactly n bytes, empty on time-out
    // Connects the card UART to a card slot (1-16, 200) the way the firmware does; 0 closes all.
    void select(int slot);
    void power(int group, uint8_t bits) { write((uint16_t)(0x01C + group), bits); }

private:
    int fd_ = -1;
    uint32_t scale_ = 0;
};

// The firmware's end of the card UART.
class UartClient {
public:
    explicit UartClient(const std::string& path);
    ~UartClient();
    bool ok() const { return fd_ >= 0; }
    void send(uint8_t id, const Bytes& payload, uint8_t end = 0x0F);
    void raw(const Bytes& bytes);
    // Next reply frame (start byte ... trailing byte); empty when none arrives within timeout_ms.
    Bytes frame(int timeout_ms = 3000);
    // Payload of the next frame; empty when none.
    Bytes reply(int timeout_ms = 3000);
    // Exactly n bytes as they come (no framing); empty when they do not all arrive in time.
    Bytes recv(size_t n, int timeout_ms = 3000);
    // Sets the line speed as the firmware does (termios on its end).
    void speed(speed_t s);

private:
    int fd_ = -1;
    Bytes pending_;
};

Bytes make_frame(uint8_t id, const Bytes& payload, uint8_t end = 0x0F);
std::string write_file(const std::string& dir, const std::string& name, const std::string& text);
