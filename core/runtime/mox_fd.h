// A descriptor that closes itself, and the one way the firmware and the
// image's tools connect to a Unix stream socket (the simulator's register,
// RTC and I2C nodes in the virtual device).
#pragma once

#include <cstddef>

class MoxFd {
public:
    MoxFd() noexcept = default;
    explicit MoxFd(int fd) noexcept : m_fd(fd) {}
    ~MoxFd() { reset(); }
    MoxFd(MoxFd&& other) noexcept : m_fd(other.release()) {}
    MoxFd& operator=(MoxFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    MoxFd(const MoxFd&) = delete;
    MoxFd& operator=(const MoxFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor away; this one is then empty.
    int release() noexcept
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held (errno is kept for the caller's report) and
    // takes fd.
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

// Connects a close-on-exec stream socket to the Unix socket at path.
// io_timeout_ms > 0 bounds the connect and every later send and receive on
// the socket (a peer that never answers must not hang the caller). An empty
// MoxFd on failure, errno set (ENAMETOOLONG: path does not fit an address).
MoxFd mox_unix_connect(const char* path, int io_timeout_ms = 0);

// One request line to the Unix socket at path, one answer line back (without
// its "\n", always terminated). 0, or -1 on any failure (errno set; EPROTO
// when the peer ended the answer without a line end).
int mox_unix_request_line(const char* path, int io_timeout_ms, const char* request, char* answer,
                          size_t answer_len);

// Sends all n bytes on a stream socket (no SIGPIPE, EINTR retried). False on
// any failure.
bool mox_send_all(int fd, const void* data, size_t n);

// Receives exactly n bytes, waiting at most timeout_ms for each piece. False
// on a failure, a timeout or the end of the stream.
bool mox_recv_all(int fd, void* data, size_t n, int timeout_ms);
