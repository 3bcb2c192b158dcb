// The front-panel program's two links: the panel board on the serial port and
// the core on the FIFO pair. Each link has a reader thread (blocking reads
// with a short time-out, so idle costs nothing), a 2048-byte receive ring and
// a protocol thread that parses the ring's bytes into frames and hands each
// complete frame to the handler. Senders write whole frames under the link's
// write lock, so frames from the main thread and a protocol thread never
// interleave.
//
// Threads and ownership: mox_ctc_init starts the threads; only the main
// thread calls mox_ctc_destroy, which stops and joins them all before the
// descriptors are closed by their owner (the main thread).
// Locks: each ring's mutex and each link's write mutex are leaves; no code
// holds two at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_kb_frame.h"

enum { MOX_KB_LINK_SERIAL = 0, MOX_KB_LINK_PIPE = 1, MOX_KB_LINK_COUNT = 2 };

#define MOX_KB_RING_SIZE 2048

// A byte ring that stores at most MOX_KB_RING_SIZE - 1 bytes. Push stores what
// fits and returns the count; a full ring makes the reader wait, so nothing
// is dropped.
class MoxKbRing {
public:
    size_t push(const uint8_t* p, size_t n);
    size_t pop(uint8_t* p, size_t n);
    size_t used() const;
    size_t room() const { return MOX_KB_RING_SIZE - 1 - used(); }

private:
    uint8_t m_buf[MOX_KB_RING_SIZE] = {};
    size_t m_read = 0;
    size_t m_write = 0;
};

typedef void (*MOX_KB_FRAME_HANDLER)(int link, const MOX_KB_ORDER* order);

// Transport of one link: read returns bytes read, 0 nothing within the
// time-out, negative when the link failed; write returns bytes written,
// 0 when it would block, negative on failure.
struct MOX_KB_TRANSPORT {
    int (*read)(int fd, uint8_t* buf, int len, int timeout_ms);
    int (*write)(int fd, const uint8_t* buf, int len);
    int fd;
};

// Sets a link's transport (before mox_ctc_init; also used by tests and by
// the start-up detection, which writes before the threads run).
void mox_ctc_set_link(int link, MOX_KB_TRANSPORT transport);
// Starts the reader and protocol threads of every link that has a transport.
int mox_ctc_init(MOX_KB_FRAME_HANDLER handler);
// Stops and joins every thread; the links' transports are forgotten.
void mox_ctc_destroy();
// True while the link reads and writes without failure.
bool mox_ctc_link_ok(int link);

// Writes all len bytes as one unit (0), or -1 (failed link, time-out).
int mox_kb_link_send(int link, const uint8_t* buf, size_t len);
// Builds a frame and sends it; -1 when the frame cannot be built (see
// mox_kb_frame_build) or sent.
int mox_kb_send_frame(int link, uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len);

// Transports of the real links.
int mox_kb_serial_read(int fd, uint8_t* buf, int len, int timeout_ms);
int mox_kb_serial_write(int fd, const uint8_t* buf, int len);
int mox_kb_pipe_read(int fd, uint8_t* buf, int len, int timeout_ms);
int mox_kb_pipe_write(int fd, const uint8_t* buf, int len);
