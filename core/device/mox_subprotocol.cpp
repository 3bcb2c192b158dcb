/*
 * Drives the serial line to the module cards with framed commands: start, address, id, length
 * byte, payload, end. Every request goes mox_sbprtl_build_frame, then mox_sbprtl_cmd_process
 * (flush, write, clear the struct, then mox_sbprtl_back_cmd), which feeds received bytes one at a
 * time through the mox_sbprtl_rx_byte state machine into the same struct. The line descriptor,
 * ports per board and device type are file-level state set by mox_sbprtl_class_init, which must
 * run first; while the line is closed, commands fail. A recursive mutex serialises all line use,
 * and multi-frame transfers hold it across their frames. Port ids and many values travel split
 * into nibbles.
 */
#include "mox_subprotocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_serial.h"

// Both macros log under the "devprotocol" tag.
#define SBLOG_ERR(fmt, ...) MOX_LOG_ERR("devprotocol", fmt, ##__VA_ARGS__)
#define SBLOG_DEBUG(fmt, ...) MOX_LOG_DEBUG("devprotocol", fmt, ##__VA_ARGS__)

namespace {

// Command ids.
enum : uint8_t {
    kCmdBoardAttr = 0x00,
    kCmdOutEdidRead = 0x01,
    kCmdOutLoad = 0x02,
    kCmdOutHdcp = 0x03,
    kCmdOutReset = 0x04,
    kCmdOutDelay = 0x05,
    kCmdOutSformat = 0x0B,
    kCmdOutSwReady = 0x0D,
    kCmdScaler = 0x0F,
    kCmdInEdidWrite = 0x11,
    kCmdInSignal = 0x12,
    kCmdInEdidDefault = 0x13,
    kCmdInReset = 0x14,
    kCmdInBusy = 0x15,
    kCmdInEdidRead = 0x1A,
    kCmdInSformat = 0x1B,
    kCmdUpgrade = 0x20,
    kCmdMarm = 0x5B,
    // Id of the sub-function command; its first payload byte is one of the kSub sub-commands
    // below, which the reply echoes.
    kCmdSubfun = 0x80,
};

// Sub-commands of 0x80 and 0x20.
enum : uint8_t {
    kSubGetValue = 0x00,
    kSubSetValue = 0x01,
    kSubGetInfo = 0x02,
    kSubOptValue = 0x03,
    kSubGetAllId = 0x06,
    kSubGetAttr = 0x07,
    kUpSwitchMode = 0x00,
    kUpFileInfo = 0x01,
    kUpReset = 0x03,
    kUpGetInfo = 0x04,
    kUpBufferSize = 0x08,
    kUpUartSpeed = 0x0A,
};

// kMaxPayload keeps the length byte, the payload and the end byte inside cmd_buffer: with n =
// kMaxPayload the end byte lands at index MOX_SBPRTL_BUF_LEN - 1.
const int kFrameOverhead = 5;  // start, address, id, length, end
const int kMaxPayload = MOX_SBPRTL_BUF_LEN - kFrameOverhead;
// Granularity of receive polls and of write retries; silence is counted in these steps.
const int kRxStepMs = 10;
// mox_sbprtl_back_cmd replaces a timeout of 0 or less with kDefaultTimeoutMs and caps larger ones
// at kMaxTimeoutMs.
const int kDefaultTimeoutMs = 300;
const int kMaxTimeoutMs = 60000;
// A card that keeps sending bytes without ever completing a frame must not
// hold the line for ever: past the reply wait plus this margin the receive
// gives up whatever arrives.
const int kRxOverallMarginMs = 2000;
const int kWriteLimitMs = 2000;
// Wait per frame of an EDID read. An EDID is 256 bytes sent as four 64-byte segments.
const int kEdidFrameMs = 3000;
const int kEdidSegment = 64;
const int kEdidBytes = 256;
// Read step and total silence allowed while mox_sbptrl_update_bag waits for its answer.
const int kBagReadMs = 100;
const int kBagSilenceMs = 2000;
const int kGetBackMs = 2000;
const uint32_t kSpeedSettleMs = 500;
const uint32_t kEdidSegmentPauseMs = 100;

// -1 while the line is closed; mox_sbprtl_cmd_process then returns 1 and mox_sbprtl_back_cmd
// returns 2.
int m_sbprtl_fd = -1;
// Ports per board: 2, 4, 8 or 16, anything else stored as 2 by mox_sbprtl_class_init. It chooses
// the port id format for every port-addressed command.
int m_sbprtl_port_number = 2;
// Only bit 0 is kept; the reset commands send it as their payload.
int m_sbprtl_dev_type = 1;
// Recursive because locks nest in one thread: edid_read and mox_sbprtl_iedid_write hold a Guard
// across segments while mox_sbprtl_cmd_process and mox_sbprtl_back_cmd lock again for each frame.
// The initializer is a glibc extension.
pthread_mutex_t m_sbprtl_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Scoped lock of the line mutex; copying is deleted so a Guard cannot unlock twice.
struct Guard {
    Guard() { pthread_mutex_lock(&m_sbprtl_mutex); }
    ~Guard() { pthread_mutex_unlock(&m_sbprtl_mutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Monotonic milliseconds, so the deadlines below do not move when the wall clock is set.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- the line (the serial layer of mox_base) ------------------------------

int line_open()
{
    // Opens the protocol UART and applies its parameter string. On a parameter failure the
    // descriptor is closed again, so a failed open holds nothing.
    int fd = -1;
    if (mox_buart_open(MOX_SBPRTL_UART_NUMBER, &fd) != 0)
        return -1;
    if (mox_buart_set_param_string(fd, MOX_SBPRTL_UART_PARAM) != 0) {
        mox_buart_close(fd);
        return -1;
    }
    mox_buart_empty_wr(fd);
    return fd;
}

// 1 byte read, 0 nothing within ms, -1 line error.
int line_read_byte(int fd, uint8_t* b, int ms)
{
    // A negative count with EAGAIN or EINTR counts as silence rather than a line error.
    int n = mox_buart_blockread_bytes(fd, reinterpret_cast<char*>(b), 1, ms);
    if (n == 1)
        return 1;
    if (n == 0 || errno == EAGAIN || errno == EINTR)
        return 0;
    return -1;
}

// Waits out a line error as if the line were silent for ms.
void line_idle(int ms)
{
    // tv_nsec must stay below one second, so ms must be below 1000; callers pass 10 or 100.
    // Sleeping keeps the callers' silence counts close to real time when a read fails at once
    // instead of waiting.
    struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Writes all n bytes, advancing over partial writes. When nothing is written, or on EAGAIN or
// EINTR, it waits up to kRxStepMs for POLLOUT and retries until kWriteLimitMs has passed. Returns
// n, or -1 on another error or at the deadline.
int line_write(int fd, const uint8_t* p, int n)
{
    int64_t deadline = now_ms() + kWriteLimitMs;
    int done = 0;
    while (done < n) {
        errno = 0;
        int w = mox_buart_write_bytes(fd, reinterpret_cast<const char*>(p) + done, n - done);
        if (w > 0) {
            done += w;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (now_ms() >= deadline)
            return -1;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, kRxStepMs);
    }
    return done;
}

// ---- exchanges -----------------------------------------------------------

// Sends (id, payload) and receives the reply into *reply: 0 or the transport
// result; 240 when the payload does not fit a frame.
int exchange(uint8_t id, const uint8_t* payload, int n, uint8_t end, int timeout_ms,
             mox_sbprtl_optcmd* reply)
{
    // The request frame is built in the reply struct itself; mox_sbprtl_cmd_process clears it
    // after writing and receives into it.
    int r = mox_sbprtl_build_frame(reply, id, payload, n, end);
    if (r != 0)
        return r;
    return mox_sbprtl_cmd_process(reply, timeout_ms);
}

// Copies payload bytes [from, n) into buf, at most buflen.
void copy_payload(const mox_sbprtl_optcmd& reply, int from, uint8_t* buf, int buflen, int* len)
{
    // Example: cmd_len 10, from 2, buflen 4 gives payload bytes 2 to 5 and *len 4. A from past
    // cmd_len gives *len 0.
    int n = reply.cmd_len - from;
    if (n < 0)
        n = 0;
    if (n > buflen)
        n = buflen;
    if (n > 0)
        memcpy(buf, reply.cmd_buffer + from, static_cast<size_t>(n));
    *len = n;
}

// A one-byte payload of 0xF0 or above is the card's error answer; callers report it as code 4.
bool single_error_byte(const mox_sbprtl_optcmd& reply)
{
    return reply.cmd_len == 1 && reply.cmd_buffer[0] >= 0xF0;
}

// Request with payload (flag byte(s)) whose reply must carry id and flag 0xFA
// at payload byte flag_at. 1 success, 0 failure.
int simple_set(uint8_t id, const uint8_t* payload, int n, int timeout_ms, int flag_at)
{
    // Returns 1 or 0 rather than a code, so the callers built on it return 1 for success. Every
    // caller here passes flag_at 0.
    mox_sbprtl_optcmd reply;
    if (exchange(id, payload, n, MOX_SBPRTL_END, timeout_ms, &reply) != 0)
        return 0;
    return reply.cmd_id == id && reply.cmd_len > flag_at &&
                   reply.cmd_buffer[flag_at] == MOX_SBPRTL_DONE
               ? 1
               : 0;
}

// Status report request with payload 0x01, one byte per port in the answer.
int info_request(uint8_t id, int timeout_ms, uint8_t* buf, int buflen, int* len)
{
    // Codes: 240 bad arguments, 1 transport failure, 2 wrong reply id, 3 empty payload, 4 error
    // byte.
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 240;
    *len = 0;
    const uint8_t payload[1] = {0x01};
    mox_sbprtl_optcmd reply;
    if (exchange(id, payload, 1, MOX_SBPRTL_END, timeout_ms, &reply) != 0)
        return 1;
    if (reply.cmd_id != id)
        return 2;
    if (reply.cmd_len < 1)
        return 3;
    if (single_error_byte(reply))
        return 4;
    copy_payload(reply, 0, buf, buflen, len);
    return 0;
}

// Port-addressed read: pid then the answer's whole payload.
int port_read(uint8_t id, uint8_t port, int timeout_ms, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 240;
    *len = 0;
    // Room for the longest port id, the four bytes of the 16-port format.
    uint8_t pid[4];
    int c = mox_sbprtl_format_portid(port, pid);
    if (c == 0)
        return 241;
    mox_sbprtl_optcmd reply;
    if (exchange(id, pid, c, MOX_SBPRTL_END, timeout_ms, &reply) != 0)
        return 1;
    if (reply.cmd_id != id)
        return 2;
    if (reply.cmd_len < 1)
        return 3;
    copy_payload(reply, 0, buf, buflen, len);
    return 0;
}

// Codes: 240 bad arguments or a buffer under 256 bytes, 241 bad port, 2 transport failure on any
// frame, 3 wrong id or malformed segment.
int edid_read(uint8_t id, bool sink, uint8_t port, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen < kEdidBytes)
        return 240;
    *len = 0;
    uint8_t pid[4];
    int c = mox_sbprtl_format_portid(port, pid);
    if (c == 0)
        return 241;
    // Held across all four frames so that no other thread's request can land between the segments.
    Guard g;
    mox_sbprtl_optcmd reply;
    for (int k = 0; k < kEdidBytes / kEdidSegment; k++) {
        int r;
        if (k == 0) {
            r = exchange(id, pid, c, MOX_SBPRTL_END, kEdidFrameMs, &reply);
        } else {
            // With cmd_len 0, mox_sbprtl_cmd_process writes nothing and only receives the card's
            // next segment.
            reply.cmd_len = 0;
            r = mox_sbprtl_cmd_process(&reply, kEdidFrameMs);
        }
        if (r != 0) {
            SBLOG_ERR("edid_read frame_%d error = %d\n", k, r);
            return 2;
        }
        // The reply id is checked only for output EDIDs; input EDID frames are not checked by id.
        if (sink && reply.cmd_id != id)
            return 3;
        // Segment number, then 64 nibble pairs: the frame must hold all of them.
        if (reply.cmd_len < c + 1 + 2 * kEdidSegment || reply.cmd_buffer[c] != k)
            return 3;
        // Rebuilds each byte from a high-nibble byte and a low-nibble byte: 0xA0 and 0x05 give
        // 0xA5. Segment k fills buf[64k] to buf[64k+63].
        for (int j = 0; j < kEdidSegment; j++) {
            uint8_t hi = reply.cmd_buffer[c + 1 + 2 * j];
            uint8_t lo = reply.cmd_buffer[c + 2 + 2 * j];
            buf[kEdidSegment * k + j] = static_cast<uint8_t>((hi & 0xF0) | (lo & 0x0F));
        }
    }
    *len = kEdidBytes;
    return 0;
}

// Sub-function request: sub, pid, [fun], extra. On success *c holds the pid
// length and reply has passed the id / sub-command / function id checks.
int subfun_request(uint8_t sub, uint8_t port, int fun, const uint8_t* extra, int extra_len,
                   int timeout_ms, mox_sbprtl_optcmd* reply, int* c, bool info)
{
    // Payload layout: sub-command, port id (1, 2 or 4 bytes), the function id when fun is 0 or
    // more, then extra. A valid reply repeats sub at byte 0 and fun at byte pc + 1.
    uint8_t payload[MOX_SBPRTL_BUF_LEN];
    int n = 0;
    payload[n++] = sub;
    int pc = mox_sbprtl_format_portid(port, payload + n);
    if (pc == 0)
        return 241;
    n += pc;
    if (fun >= 0)
        payload[n++] = static_cast<uint8_t>(fun);
    if (extra_len > 0) {
        if (extra == nullptr)
            return 240;
        // Too long a request is refused before anything is sent.
        if (n + extra_len > kMaxPayload)
            return 240;
        memcpy(payload + n, extra, static_cast<size_t>(extra_len));
        n += extra_len;
    }
    *c = pc;
    int r = exchange(kCmdSubfun, payload, n, MOX_SBPRTL_END, timeout_ms, reply);
    // Transport failures other than 240 all become 1.
    if (r == 240)
        return 240;
    if (r != 0)
        return 1;
    if (reply->cmd_id != kCmdSubfun)
        return 2;
    if (reply->cmd_len < 1)
        return 3;
    // Only read requests (info true) treat a lone error byte as code 4; a set sees it as a failed
    // echo check.
    if (info && single_error_byte(*reply))
        return 4;
    if (reply->cmd_buffer[0] != sub)
        return 2;
    if (fun >= 0) {
        if (reply->cmd_len < pc + 2)
            return 3;
        if (reply->cmd_buffer[pc + 1] != static_cast<uint8_t>(fun))
            return 2;
    }
    return 0;
}

int subfun_read(uint8_t sub, uint8_t port, int fun, int timeout_ms, uint8_t* buf, int buflen,
                int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 240;
    *len = 0;
    mox_sbprtl_optcmd reply;
    int c = 0;
    int r = subfun_request(sub, port, fun, nullptr, 0, timeout_ms, &reply, &c, true);
    if (r != 0)
        return r;
    // Data follows the echoes: on an 8-port board c is 2, so with a function id the data starts at
    // byte 4, without one at byte 3. A reply without data bytes gives 3.
    int from = fun >= 0 ? c + 2 : c + 1;
    if (from >= reply.cmd_len)
        return 3;
    copy_payload(reply, from, buf, buflen, len);
    return 0;
}

// Upgrade request: checks id 0x20 and the echoed sub-command.
int upgrade_request(const uint8_t* payload, int n, uint8_t end, int timeout_ms,
                    mox_sbprtl_optcmd* reply)
{
    int r = exchange(kCmdUpgrade, payload, n, end, timeout_ms, reply);
    if (r == 240)
        return 240;
    if (r != 0)
        return 1;
    // Callers always pass a payload whose first byte is the sub-command the reply must echo.
    if (reply->cmd_id != kCmdUpgrade || reply->cmd_len < 1 || reply->cmd_buffer[0] != payload[0])
        return 2;
    return 0;
}

// Reply layout: sub-command, status 0x00, then the card's id list from byte 2. Codes: 242 bad
// arguments, 3 reply under 3 bytes, 4 non-zero status.
int upgrade_get_ids(uint8_t sub, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 242;
    *len = 0;
    const uint8_t payload[2] = {sub, 0x00};
    mox_sbprtl_optcmd reply;
    int r = upgrade_request(payload, 2, MOX_SBPRTL_END_UPGRADE, 500, &reply);
    if (r != 0)
        return r;
    if (reply.cmd_len < 3)
        return 3;
    if (reply.cmd_buffer[1] != 0x00)
        return 4;
    copy_payload(reply, 2, buf, buflen, len);
    return 0;
}

int upgrade_set_id(uint8_t sub, uint8_t id, uint8_t max_id)
{
    // max_id is the last index of the matching value table: 4 for buffer sizes, 11 for UART
    // speeds.
    if (id > max_id)
        return 242;
    const uint8_t payload[3] = {sub, 0x01, id};
    mox_sbprtl_optcmd reply;
    int r = upgrade_request(payload, 3, MOX_SBPRTL_END_UPGRADE, 500, &reply);
    if (r != 0)
        return r;
    if (reply.cmd_len < 2)
        return 3;
    return reply.cmd_buffer[1] == MOX_SBPRTL_DONE ? 0 : 4;
}

// A card reports and takes these settings as indexes: id 3 stands for 8192 bytes, id 5 for 115200
// baud.
const long kBufferSizes[] = {512, 1024, 4096, 8192, 12288};
const long kUartSpeeds[] = {4800,   9600,   19200,  38400,  57600,  115200,
                            230400, 256000, 284000, 460800, 512000, 600000};

// Value of an id in one of the tables above, -1 for an unknown id.
template <size_t N>
long table_value(const long (&table)[N], int id)
{
    // Example: table_value(kUartSpeeds, 5) is 115200; ids 12 and -1 give -1.
    return id >= 0 && id < static_cast<int>(N) ? table[id] : -1;
}

// Id of a value in one of the tables above, the fallback when it is not there.
template <size_t N>
int table_id(const long (&table)[N], long v, int fallback)
{
    // Returns the first matching index. The fallbacks used below are 0 (512 bytes) and 2 (19200
    // baud).
    for (size_t i = 0; i < N; i++)
        if (table[i] == v)
            return static_cast<int>(i);
    return fallback;
}

}  // namespace

// ---- transport -----------------------------------------------------------

int mox_sbprtl_class_init(int ports_per_board, int dev_type)
{
    // The port count and device type are stored before the open, so they stay changed even when
    // the open fails.
    Guard g;
    switch (ports_per_board) {
    case 2:
    case 4:
    case 8:
    case 16:
        m_sbprtl_port_number = ports_per_board;
        break;
    default:
        m_sbprtl_port_number = 2;
    }
    m_sbprtl_dev_type = dev_type & 1;
    // An already open line is closed first, so calling init again does not leak a descriptor.
    if (m_sbprtl_fd >= 0)
        mox_buart_close(m_sbprtl_fd);
    m_sbprtl_fd = line_open();
    if (m_sbprtl_fd < 0) {
        SBLOG_ERR("init open COM failed!\n");
        return -1;
    }
    return 0;
}

void mox_sbprtl_class_destroy()
{
    Guard g;
    if (m_sbprtl_fd >= 0 && mox_buart_close(m_sbprtl_fd) != 0)
        SBLOG_ERR("destroy failed!\n");
    // The descriptor is forgotten even when the close fails.
    m_sbprtl_fd = -1;
}

int mox_sbprtl_class_set_uartspeed(long baud)
{
    Guard g;
    if (m_sbprtl_fd < 0)
        return -1;
    SBLOG_DEBUG("Set new_speed = [%ld];\n", baud);
    int r = 0;
    if (mox_buart_set_speed(m_sbprtl_fd, baud) != 0) {
        SBLOG_ERR("Failed, set_speed = [%ld];\n", baud);
        // On failure the line falls back to 19200 baud and -2 is returned.
        mox_buart_set_speed(m_sbprtl_fd, 19200);
        r = -2;
    }
    // The wait runs in both cases with the Guard held, so other commands only start once the line
    // has settled.
    mox_hwwait_ms(kSpeedSettleMs);
    return r;
}

int mox_sbprtl_build_frame(mox_sbprtl_optcmd* cmd, uint8_t id, const uint8_t* payload, int n,
                           uint8_t end)
{
    // Codes: 240 for a null struct, a negative length, a payload above kMaxPayload or a missing
    // payload. Example: n 2 puts the end byte at index 6 and sets cmd_len 7.
    if (cmd == nullptr || n < 0 || n > kMaxPayload || (n > 0 && payload == nullptr))
        return 240;
    // Clears every field, so no earlier reply data is left beside the new frame.
    memset(cmd, 0, sizeof *cmd);
    cmd->cmd_buffer[0] = MOX_SBPRTL_START;
    cmd->cmd_buffer[1] = MOX_SBPRTL_ADDRESS;
    cmd->cmd_buffer[2] = id;
    cmd->cmd_buffer[3] = static_cast<uint8_t>(n);
    if (n > 0)
        memcpy(cmd->cmd_buffer + 4, payload, static_cast<size_t>(n));
    cmd->cmd_buffer[4 + n] = end;
    cmd->cmd_len = static_cast<uint8_t>(n + kFrameOverhead);
    return 0;
}

int mox_sbprtl_cmd_process(mox_sbprtl_optcmd* cmd, int timeout_ms)
{
    if (cmd == nullptr)
        return 2;
    Guard g;
    if (m_sbprtl_fd < 0)
        return 1;
    // A cmd_len of 0 skips the write, leaving a pure receive.
    if (cmd->cmd_len != 0) {
        mox_buart_empty_write(m_sbprtl_fd);
        int w = line_write(m_sbprtl_fd, cmd->cmd_buffer, cmd->cmd_len);
        // A short write is only logged; the reply is still awaited.
        if (w != cmd->cmd_len)
            SBLOG_ERR("cmd_process write UART error! return = %d", w);
    }
    memset(cmd, 0, sizeof *cmd);
    // With timeout 0 the request is sent and 0 returned without reading any reply, whatever the
    // write did.
    if (timeout_ms == 0)
        return 0;
    return mox_sbprtl_back_cmd(cmd, timeout_ms);
}

// State machine in cmd_optflag: 0 drops bytes until START, then address, id and length follow.
// State 4 stores cmd_len payload bytes, and the next byte, whatever its value, completes the frame
// with 1. A length over MOX_SBPRTL_BUF_LEN gives 5; 0 means the byte after the length ends the
// frame.
int mox_sbprtl_rx_byte(mox_sbprtl_optcmd* cmd, uint8_t byte, int* counter)
{
    switch (cmd->cmd_optflag) {
    case 0:
        if (byte == MOX_SBPRTL_START) {
            cmd->cmd_id = 0xFF;
            cmd->cmd_address = 0xFF;
            cmd->cmd_len = 0;
            cmd->cmd_optflag = 1;
        }
        return 0;
    case 1:
        cmd->cmd_address = byte;
        cmd->cmd_optflag = 2;
        return 0;
    case 2:
        cmd->cmd_id = byte;
        cmd->cmd_optflag = 3;
        return 0;
    case 3:
        if (byte > MOX_SBPRTL_BUF_LEN)
            return 5;
        cmd->cmd_len = byte;
        *counter = 0;
        cmd->cmd_optflag = 4;
        return 0;
    case 4:
        if (*counter < cmd->cmd_len) {
            cmd->cmd_buffer[(*counter)++] = byte;
            return 0;
        }
        if (*counter == cmd->cmd_len)
            return 1;  // the trailing byte
        return 7;
    default:
        return 6;
    }
}

int mox_sbprtl_back_cmd(mox_sbprtl_optcmd* cmd, int timeout_ms)
{
    if (cmd == nullptr)
        return 2;
    Guard g;
    if (m_sbprtl_fd < 0)
        return 2;
    if (timeout_ms <= 0)
        timeout_ms = kDefaultTimeoutMs;
    if (timeout_ms > kMaxTimeoutMs)
        timeout_ms = kMaxTimeoutMs;
    // Receive state starts over, so a partial frame from an earlier call is not continued.
    cmd->cmd_optflag = 0;
    int counter = 0;
    // Total of silent steps, not reset when bytes arrive. With the default 300 ms the wait ends
    // after 30 empty reads or after 2300 ms in all, whichever comes first.
    int silent_ms = 0;
    int64_t deadline = now_ms() + timeout_ms + kRxOverallMarginMs;
    for (;;) {
        uint8_t b;
        int r = line_read_byte(m_sbprtl_fd, &b, kRxStepMs);
        if (r == 1) {
            int st = mox_sbprtl_rx_byte(cmd, b, &counter);
            // 0 for a complete frame, the mox_sbprtl_rx_byte code for a bad one, 8 on timeout.
            if (st == 1)
                return 0;
            if (st != 0)
                return st;
        } else {
            if (r < 0)
                line_idle(kRxStepMs);
            silent_ms += kRxStepMs;
            if (silent_ms >= timeout_ms)
                break;
        }
        if (now_ms() >= deadline)
            break;
    }
    SBLOG_ERR("back_cmd dev_protocol get back from module card : time out! error_8");
    return 8;
}

// ---- port ids and nibbles ------------------------------------------------

// Port ids travel as nibble values (0-15 per byte) so that they never look
// like framing bytes.
int mox_sbprtl_format_portid_for(int ppb, uint8_t port, uint8_t* buf)
{
    // Returns the number of bytes written, 0 for an unknown port count or a port outside 1 to ppb.
    if (buf == nullptr)
        return 0;
    if (ppb != 2 && ppb != 4 && ppb != 8 && ppb != 16) {
        SBLOG_ERR("format_portid matrix type don't match!");
        return 0;
    }
    if (port == 0 || port > ppb) {
        SBLOG_ERR("format_portid parameter error!");
        return 0;
    }
    // Up to 4 ports: one byte holding port - 1, so port 3 gives 0x02.
    if (ppb <= 4) {
        buf[0] = static_cast<uint8_t>(port - 1);
        return 1;
    }
    // 8 and 16 ports: one bit per port within a group of eight, split into two nibble values. Port
    // 6 gives bit 0x20, sent as 0x02, 0x00.
    uint8_t bit = static_cast<uint8_t>(1u << ((port - 1) & 7));
    uint8_t hi = static_cast<uint8_t>(bit >> 4);
    uint8_t lo = static_cast<uint8_t>(bit & 0x0F);
    if (ppb == 8) {
        buf[0] = hi;
        buf[1] = lo;
        return 2;
    }
    // The first pair covers ports 9-16, the second ports 1-8: port 10 gives 0, 2, 0, 0 and port 3
    // gives 0, 0, 0, 4.
    bool upper = port > 8;
    buf[0] = upper ? hi : 0;
    buf[1] = upper ? lo : 0;
    buf[2] = upper ? 0 : hi;
    buf[3] = upper ? 0 : lo;
    return 4;
}

int mox_sbprtl_format_portid_bitmap_for(int ppb, uint16_t m, uint8_t* buf)
{
    if (buf == nullptr)
        return 0;
    // For 2 and 4 ports the byte is the port count itself, not the bitmap. For 8 ports only the
    // low 8 bits of m are sent. For 16 ports m 0x0105 gives 0, 1, 0, 5.
    switch (ppb) {
    case 2:
    case 4:
        buf[0] = static_cast<uint8_t>(ppb);
        return 1;
    case 8:
        buf[0] = (m >> 4) & 0x0F;
        buf[1] = m & 0x0F;
        return 2;
    case 16:
        buf[0] = (m >> 12) & 0x0F;
        buf[1] = (m >> 8) & 0x0F;
        buf[2] = (m >> 4) & 0x0F;
        buf[3] = m & 0x0F;
        return 4;
    default:
        SBLOG_ERR("format_portid matrix type don't match!");
        return 0;
    }
}

// Uses the port count set by mox_sbprtl_class_init.
int mox_sbprtl_format_portid(uint8_t port, uint8_t* buf)
{
    return mox_sbprtl_format_portid_for(m_sbprtl_port_number, port, buf);
}

int mox_sbprtl_format_portid_bitmap(uint16_t bitmap, uint8_t* buf)
{
    return mox_sbprtl_format_portid_bitmap_for(m_sbprtl_port_number, bitmap, buf);
}

// out needs 2n bytes. The high nibble stays in place: 0xA5 becomes 0xA0, 0x05, the form edid_read
// reassembles.
int mox_sbprtl_nibble_split(const uint8_t* data, int n, uint8_t* out)
{
    for (int i = 0; i < n; i++) {
        out[2 * i] = data[i] & 0xF0;
        out[2 * i + 1] = data[i] & 0x0F;
    }
    return 2 * n;
}

void mox_sbprtl_nibble_u32(uint32_t v, uint8_t* out8)
{
    // Most significant byte first, so 8 output bytes; the 16-bit form gives 4.
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    mox_sbprtl_nibble_split(b, 4, out8);
}

void mox_sbprtl_nibble_u16(uint16_t v, uint8_t* out4)
{
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    mox_sbprtl_nibble_split(b, 2, out4);
}

// ---- card commands -------------------------------------------------------

int mox_sbprtl_get_boardattr(uint8_t* buf, int buflen, int* len, uint8_t data_flag)
{
    // Codes: 242 bad arguments, 1 transport failure, 2 wrong id, 3 fewer than 2 bytes. Byte 0 of
    // the reply is skipped.
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 242;
    *len = 0;
    const uint8_t payload[1] = {static_cast<uint8_t>(data_flag & 1)};
    mox_sbprtl_optcmd reply;
    if (exchange(kCmdBoardAttr, payload, 1, MOX_SBPRTL_END, 500, &reply) != 0)
        return 1;
    if (reply.cmd_id != kCmdBoardAttr)
        return 2;
    if (reply.cmd_len < 2)
        return 3;
    copy_payload(reply, 1, buf, buflen, len);
    return 0;
}

int mox_sbprtl_oedid_read(uint8_t port, uint8_t* buf, int buflen, int* len)
{
    return edid_read(kCmdOutEdidRead, true, port, buf, buflen, len);
}

int mox_sbprtl_iedid_read(uint8_t port, uint8_t* buf, int buflen, int* len)
{
    return edid_read(kCmdInEdidRead, false, port, buf, buflen, len);
}

int mox_sbprtl_get_outLinfor(uint8_t* buf, int buflen, int* len)
{
    return info_request(kCmdOutLoad, 300, buf, buflen, len);
}

int mox_sbprtl_get_inSinfor(uint8_t* buf, int buflen, int* len)
{
    return info_request(kCmdInSignal, 300, buf, buflen, len);
}

// Payload: port id then the mode bit. Returns 241 for a bad port, otherwise simple_set's 1 or 0.
int mox_sbptrl_set_outp_HDCP(uint8_t port, uint8_t mode)
{
    uint8_t payload[5];
    int c = mox_sbprtl_format_portid(port, payload);
    if (c == 0)
        return 241;
    payload[c] = mode & 1;
    return simple_set(kCmdOutHdcp, payload, c + 1, 300, 0);
}

int mox_sbptrl_outboard_reset()
{
    const uint8_t payload[1] = {static_cast<uint8_t>(m_sbprtl_dev_type & 1)};
    return simple_set(kCmdOutReset, payload, 1, 1000, 0);
}

int mox_sbptrl_inboard_reset()
{
    const uint8_t payload[1] = {static_cast<uint8_t>(m_sbprtl_dev_type & 1)};
    return simple_set(kCmdInReset, payload, 1, 1000, 0);
}

int mox_sbptrl_set_outp_delay(uint8_t port, uint8_t level)
{
    uint8_t payload[5];
    int c = mox_sbprtl_format_portid(port, payload);
    if (c == 0)
        return 241;
    // Only the low nibble of the level is sent.
    payload[c] = level & 0x0F;
    return simple_set(kCmdOutDelay, payload, c + 1, 300, 0);
}

int mox_sbprtl_set_outSformat(uint8_t port, const uint8_t* data, int len)
{
    // Both the 1-136 byte limit and the frame limit with the port id must hold.
    if (data == nullptr || len < 1 || len > 136)
        return 240;
    uint8_t payload[MOX_SBPRTL_BUF_LEN];
    int c = mox_sbprtl_format_portid(port, payload);
    if (c == 0)
        return 241;
    if (c + len > kMaxPayload)
        return 240;
    memcpy(payload + c, data, static_cast<size_t>(len));
    return simple_set(kCmdOutSformat, payload, c + len, 500, 0);
}

int mox_sbptrl_outp_swready(uint8_t port, uint8_t in_hdcp, int timeout_ms)
{
    uint8_t payload[5];
    int c = mox_sbprtl_format_portid(port, payload);
    if (c == 0)
        return 241;
    payload[c] = in_hdcp & 1;
    // Timeout 0 sends without awaiting a reply and returns 1 when the line accepted the request.
    if (timeout_ms == 0) {
        mox_sbprtl_optcmd req;
        mox_sbprtl_build_frame(&req, kCmdOutSwReady, payload, c + 1, MOX_SBPRTL_END);
        return mox_sbprtl_cmd_process(&req, 0) == 0 ? 1 : 0;
    }
    return simple_set(kCmdOutSwReady, payload, c + 1, timeout_ms, 0);
}

int mox_sbptrl_get_scalerinfor(uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 242;
    *len = 0;
    const uint8_t payload[1] = {0x01};
    mox_sbprtl_optcmd reply;
    if (exchange(kCmdScaler, payload, 1, MOX_SBPRTL_END, 500, &reply) != 0)
        return 1;
    if (reply.cmd_id != kCmdScaler)
        return 2;
    if (reply.cmd_len < 1)
        return 3;
    copy_payload(reply, 0, buf, buflen, len);
    return 0;
}

int mox_sbprtl_iedid_write(uint16_t port, uint8_t bBitmap, const uint8_t* edid, int len)
{
    // Returns 240 for data under 128 bytes, 241 for a bad port, 2 for a transport failure on the
    // last segment, 3 when that reply does not echo the segment number.
    if (edid == nullptr || len < 128)
        return 240;
    uint8_t payload[MOX_SBPRTL_BUF_LEN];
    // bBitmap 1 takes port as a port bitmap. Otherwise it is one port number; above 0xFF it is
    // refused after formatting.
    int c = bBitmap == 1 ? mox_sbprtl_format_portid_bitmap(port, payload)
                         : mox_sbprtl_format_portid(static_cast<uint8_t>(port), payload);
    if (c == 0 || (bBitmap != 1 && port > 0xFF))
        return 241;
    // 256 bytes or more send four segments, otherwise only the first 128 bytes as two.
    int segments = len >= kEdidBytes ? 4 : 2;
    Guard g;
    for (int k = 0; k < segments; k++) {
        payload[c] = static_cast<uint8_t>(k);
        // Each frame carries the port id, the segment number and 128 nibble bytes.
        mox_sbprtl_nibble_split(edid + kEdidSegment * k, kEdidSegment, payload + c + 1);
        bool last = k == segments - 1;
        mox_sbprtl_optcmd reply;
        int r = exchange(kCmdInEdidWrite, payload, c + 1 + 2 * kEdidSegment, MOX_SBPRTL_END,
                         last ? 2000 : 300, &reply);
        // Errors on earlier segments are only logged; only the last reply decides the result.
        if (!last) {
            if (r != 0)
                SBLOG_ERR("iedid_write segment_%d back error = %d; \n", k, r);
            else if (reply.cmd_len <= 1)
                SBLOG_ERR("iedid_write segment_%d back command error = %02X; \n", k,
                          reply.cmd_buffer[0]);
            // The card stores each segment before it takes the next.
            mox_hwwait_ms(kEdidSegmentPauseMs);
            continue;
        }
        if (r != 0)
            return 2;
        if (reply.cmd_len <= c || reply.cmd_buffer[c] != k)
            return 3;
    }
    return 0;
}

int mox_sbprtl_iedid_default(uint16_t port, uint8_t bBitmap, uint8_t edidtype)
{
    uint8_t payload[6];
    int c = bBitmap == 1 ? mox_sbprtl_format_portid_bitmap(port, payload)
                         : mox_sbprtl_format_portid(static_cast<uint8_t>(port), payload);
    if (c == 0 || (bBitmap != 1 && port > 0xFF))
        return 241;
    // Type 0 is sent as 3.
    payload[c] = edidtype == 0 ? 3 : edidtype;
    return simple_set(kCmdInEdidDefault, payload, c + 1, 2000, 0);
}

int mox_sbptrl_inboard_isbusy()
{
    const uint8_t payload[1] = {0x00};
    mox_sbprtl_optcmd reply;
    if (exchange(kCmdInBusy, payload, 1, MOX_SBPRTL_END, 200, &reply) != 0)
        return 15;
    if (reply.cmd_id != kCmdInBusy || reply.cmd_len < 2)
        return 15;
    return reply.cmd_buffer[1];
}

int mox_sbprtl_get_inSformat(uint8_t port, uint8_t* buf, int buflen, int* len)
{
    return port_read(kCmdInSformat, port, 500, buf, buflen, len);
}

int mox_sbptrl_get_MARM_data(uint8_t data_flag, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 242;
    *len = 0;
    const uint8_t payload[2] = {data_flag, 0x01};
    mox_sbprtl_optcmd reply;
    if (exchange(kCmdMarm, payload, 2, MOX_SBPRTL_END, 500, &reply) != 0)
        return 1;
    // The echo check applies only when the reply has a first byte; data starts at byte 1.
    if (reply.cmd_id != kCmdMarm || (reply.cmd_len >= 1 && reply.cmd_buffer[0] != data_flag))
        return 2;
    if (reply.cmd_len < 2)
        return 3;
    copy_payload(reply, 1, buf, buflen, len);
    return 0;
}

int mox_sbptrl_bypass_cmd(uint8_t id, const uint8_t* data, int datalen, uint8_t* buf, int buflen,
                          int* len)
{
    // Passes any command id with up to 139 raw bytes and copies the reply's whole payload.
    if (buf == nullptr || len == nullptr || buflen <= 0 || datalen < 0 || datalen >= 140 ||
        (datalen > 0 && data == nullptr))
        return 240;
    *len = 0;
    mox_sbprtl_optcmd reply;
    if (exchange(id, data, datalen, MOX_SBPRTL_END, 3000, &reply) != 0)
        return 1;
    if (reply.cmd_id != id)
        return 2;
    if (reply.cmd_len < 1)
        return 3;
    copy_payload(reply, 0, buf, buflen, len);
    return 0;
}

// ---- sub-function commands -----------------------------------------------

int mox_sbptrl_subfun_get_value(uint8_t port, uint8_t fun, uint8_t* buf, int buflen, int* len)
{
    return subfun_read(kSubGetValue, port, fun, 500, buf, buflen, len);
}

int mox_sbptrl_subfun_get_information(uint8_t port, uint8_t fun, uint8_t* buf, int buflen,
                                      int* len)
{
    return subfun_read(kSubGetInfo, port, fun, 1000, buf, buflen, len);
}

int mox_sbptrl_subfun_get_attribute(uint8_t port, uint8_t fun, uint8_t* buf, int buflen, int* len)
{
    return subfun_read(kSubGetAttr, port, fun, 1000, buf, buflen, len);
}

int mox_sbptrl_subfun_get_allID(uint8_t port, uint8_t* buf, int buflen, int* len)
{
    // No function id is sent, so the ids start right after the port id echo.
    return subfun_read(kSubGetAllId, port, -1, 500, buf, buflen, len);
}

int mox_sbptrl_subfun_set_value(uint8_t port, uint8_t fun, const uint8_t* value, int vlen)
{
    if (vlen < 0 || (vlen > 0 && value == nullptr))
        return 240;
    // Zero-initialised so the bare-flag test below reads defined fields even when the request
    // failed before anything was received.
    mox_sbprtl_optcmd reply{};
    int c = 0;
    int r = subfun_request(kSubSetValue, port, fun, value, vlen, 1000, &reply, &c, false);
    // Some cards answer a set with the bare execution flag.
    if (reply.cmd_id == kCmdSubfun && reply.cmd_len == 1 &&
        reply.cmd_buffer[0] == MOX_SBPRTL_DONE && (r == 2 || r == 3))
        return 0;
    if (r != 0)
        return r;
    if (reply.cmd_len < c + 3)
        return 3;
    return reply.cmd_buffer[c + 2] == MOX_SBPRTL_DONE ? 0 : 4;
}

int mox_sbptrl_subfun_opt_value(uint8_t port, uint8_t fun, uint8_t bAdd)
{
    // bAdd keeps only bit 0.
    const uint8_t extra[1] = {static_cast<uint8_t>(bAdd & 1)};
    mox_sbprtl_optcmd reply;
    int c = 0;
    int r = subfun_request(kSubOptValue, port, fun, extra, 1, 500, &reply, &c, false);
    if (r != 0)
        return r;
    if (reply.cmd_len < c + 3)
        return 3;
    return reply.cmd_buffer[c + 2] == MOX_SBPRTL_DONE ? 0 : 4;
}

// ---- upgrade commands ----------------------------------------------------

int mox_sbptrl_update_switchmode(uint8_t bBootMode)
{
    // Boot mode 1 is sent as 0x01, anything else as 0x03. A boot-mode reply must also carry 0x01
    // at byte 2.
    const uint8_t payload[2] = {kUpSwitchMode, static_cast<uint8_t>(bBootMode == 1 ? 0x01 : 0x03)};
    mox_sbprtl_optcmd reply;
    int r = upgrade_request(payload, 2, MOX_SBPRTL_END, 1000, &reply);
    if (r != 0)
        return r;
    if (reply.cmd_len < 2 || reply.cmd_buffer[1] != MOX_SBPRTL_DONE)
        return 2;
    if (bBootMode == 1 && (reply.cmd_len < 3 || reply.cmd_buffer[2] != 0x01))
        return 3;
    return 0;
}

int mox_sbptrl_update_file_information(uint32_t size, uint16_t upfile_rong, uint32_t start)
{
    // Sub-command, then size, upfile_rong and start as 8, 4 and 8 nibble bytes at offsets 1, 9 and
    // 13.
    uint8_t payload[21];
    payload[0] = kUpFileInfo;
    mox_sbprtl_nibble_u32(size, payload + 1);
    mox_sbprtl_nibble_u16(upfile_rong, payload + 9);
    mox_sbprtl_nibble_u32(start, payload + 13);
    mox_sbprtl_optcmd reply;
    int r = exchange(kCmdUpgrade, payload, sizeof payload, MOX_SBPRTL_END, 3000, &reply);
    if (r != 0)
        return 1;
    SBLOG_DEBUG("Reply - CMDID_%02X VAL_%02X%02X%02X%02X%02X\n", reply.cmd_id, reply.cmd_buffer[0],
                reply.cmd_buffer[1], reply.cmd_buffer[2], reply.cmd_buffer[3], reply.cmd_buffer[4]);
    if (reply.cmd_id != kCmdUpgrade || reply.cmd_len < 2 || reply.cmd_buffer[0] != kUpFileInfo)
        return 2;
    // DONE gives 0 and DONE_ALT gives 249; any other flag gives 2.
    if (reply.cmd_buffer[1] == MOX_SBPRTL_DONE)
        return 0;
    if (reply.cmd_buffer[1] == MOX_SBPRTL_DONE_ALT)
        return 249;
    return 2;
}

int mox_sbptrl_update_reset(uint32_t chip_addr)
{
    uint8_t payload[10];
    int n = 0;
    payload[n++] = kUpReset;
    if (chip_addr == 0) {
        // An address of 0 is sent as a single zero byte.
        payload[n++] = 0x00;
    } else {
        // The chip's start address follows the sub-command directly.
        mox_sbprtl_nibble_u32(chip_addr, payload + n);
        n += 8;
    }
    mox_sbprtl_optcmd req;
    mox_sbprtl_build_frame(&req, kCmdUpgrade, payload, n, MOX_SBPRTL_END);
    // Sent without awaiting a reply.
    return mox_sbprtl_cmd_process(&req, 0);
}

int mox_sbptrl_update_get_info(uint8_t info_id, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 240;
    *len = 0;
    const uint8_t payload[2] = {kUpGetInfo, info_id};
    mox_sbprtl_optcmd reply;
    int r = upgrade_request(payload, 2, MOX_SBPRTL_END, 600, &reply);
    if (r != 0)
        return r;
    if (reply.cmd_len < 2)
        return 3;
    // Data starts after the echoed sub-command; a reply under 2 bytes gives 3.
    copy_payload(reply, 1, buf, buflen, len);
    return 0;
}

int mox_sbptrl_update_get_buffer_size(uint8_t* buf, int buflen, int* len)
{
    return upgrade_get_ids(kUpBufferSize, buf, buflen, len);
}

int mox_sbptrl_update_set_buffer_size(uint8_t id)
{
    return upgrade_set_id(kUpBufferSize, id, 4);
}

int mox_sbptrl_update_get_uart_speed(uint8_t* buf, int buflen, int* len)
{
    return upgrade_get_ids(kUpUartSpeed, buf, buflen, len);
}

int mox_sbptrl_update_set_uart_speed(uint8_t id)
{
    return upgrade_set_id(kUpUartSpeed, id, 11);
}

long mox_sbptrl_update_get_uart_buffer_size_value(int id)
{
    return table_value(kBufferSizes, id);
}

int mox_sbptrl_update_get_uart_buffer_size_id(long size)
{
    return table_id(kBufferSizes, size, 0);
}

long mox_sbptrl_update_get_uart_speed_value(int id)
{
    return table_value(kUartSpeeds, id);
}

int mox_sbptrl_update_get_uart_speed_id(long speed)
{
    return table_id(kUartSpeeds, speed, 2);
}

// ---- raw upgrade transfer ------------------------------------------------

int mox_sbptrl_update_bag(const uint8_t* data, int datalen, uint8_t* buf, int buflen, int* len)
{
    // buflen above 8 leaves room for the longest answer of 8 bytes.
    if (data == nullptr || datalen <= 0 || buf == nullptr || len == nullptr || buflen <= 8)
        return 1;
    *len = 0;
    Guard g;
    if (m_sbprtl_fd < 0)
        return 3;
    mox_buart_empty_write(m_sbprtl_fd);
    // The data is written raw, without framing.
    if (line_write(m_sbprtl_fd, data, datalen) != datalen)
        return 3;
    int want = -1;  // bytes still expected after a start byte
    int silent_ms = 0;
    int64_t deadline = now_ms() + kBagSilenceMs + kRxOverallMarginMs;
    while (silent_ms < kBagSilenceMs && now_ms() < deadline) {
        uint8_t b;
        int r = line_read_byte(m_sbprtl_fd, &b, kBagReadMs);
        if (r != 1) {
            if (r < 0)
                line_idle(kBagReadMs);
            silent_ms += kBagReadMs;
            continue;
        }
        // Bytes before a marker are dropped and the marker is not stored: ADDRESS expects 8 more
        // bytes, START 6. Returns 0 once they arrive, 240 after 2000 ms of silence in all or at
        // the overall deadline, 3 for a closed line or a short write.
        if (want < 0) {
            if (b == MOX_SBPRTL_ADDRESS)
                want = 8;
            else if (b == MOX_SBPRTL_START)
                want = 6;
            continue;
        }
        buf[(*len)++] = b;
        if (--want == 0)
            return 0;
    }
    return 240;
}

int mox_sbptrl_get_back(uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen <= 0)
        return 241;
    *len = 0;
    mox_sbprtl_optcmd reply;
    memset(&reply, 0, sizeof reply);
    // Receives one frame without sending anything; its whole payload is copied, and an empty
    // payload gives 2.
    if (mox_sbprtl_back_cmd(&reply, kGetBackMs) != 0)
        return 1;
    if (reply.cmd_len == 0)
        return 2;
    copy_payload(reply, 0, buf, buflen, len);
    return 0;
}
