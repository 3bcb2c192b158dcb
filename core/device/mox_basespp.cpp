/*
 * Gives byte access to 12-bit register addresses over one descriptor: a character device driven by
 * ioctl, or a Unix socket carrying 4-byte messages. Init picks the back end from the node's file
 * type and sets the hardware-wait scale, which a socket peer sends in its hello. One mutex guards
 * the descriptor, the back end and each message, and a socket read keeps it until its matching
 * answer arrives. The block transfers loop over the single-byte calls and stop at the first
 * failure.
 */
#include "mox_basespp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_fd.h"
#include "mox_hwwait.h"
#include "mox_log.h"

namespace {

// Register requests of the EPLD character device.
const unsigned long kIoctlRead = 1;
const unsigned long kIoctlWrite = 2;

// Simulator messages.
const uint8_t kMsgHello = 'S';
const uint8_t kMsgWrite = 'W';
const uint8_t kMsgRead = 'R';
const uint8_t kMsgValue = 'V';
const int kMsgLen = 4;
// A simulator that does not answer a read within this time is taken as gone.
const int kReadAnswerMs = 5000;

enum class Backend { none, chardev, socket };

int m_bspp_fd = -1;
Backend m_bspp_backend = Backend::none;
// One register message at a time on the socket.
std::mutex m_bspp_mutex;

uint16_t reg_addr(uint16_t baddr, uint16_t offset)
{
    // Wraps to 12 bits: base 0xFF0 plus offset 0x20 gives 0x010.
    return static_cast<uint16_t>((baddr + offset) & 0xFFF);
}

int open_socket(const char* path)
{
    MoxFd fd = mox_unix_connect(path);
    if (!fd.valid())
        return -1;
    // The hello carries the time scale for the hardware waits.
    uint8_t hello[5];
    if (!mox_recv_all(fd.get(), hello, sizeof hello, kReadAnswerMs) || hello[0] != kMsgHello) {
        MOX_LOG_ERR("basespp", "no hello from %s\n", path);
        return -1;
    }
    // Bytes 1 to 4 are little-endian: 0xE8 0x03 0x00 0x00 gives 1000.
    uint32_t scale = static_cast<uint32_t>(hello[1]) | (static_cast<uint32_t>(hello[2]) << 8) |
                     (static_cast<uint32_t>(hello[3]) << 16) |
                     (static_cast<uint32_t>(hello[4]) << 24);
    mox_hwwait_set_scale(scale);
    return fd.release();
}

}  // namespace

int mox_bspp_class_init()
{
    std::lock_guard<std::mutex> g(m_bspp_mutex);
    // A second init keeps the open node and returns 0 without reopening.
    if (m_bspp_fd >= 0)
        return 0;
    struct stat st;
    // A socket node means the simulator; anything else, or a failed stat, is opened as the device.
    if (stat(MOX_BSPP_DEVICE, &st) == 0 && S_ISSOCK(st.st_mode)) {
        m_bspp_fd = open_socket(MOX_BSPP_DEVICE);
        m_bspp_backend = m_bspp_fd >= 0 ? Backend::socket : Backend::none;
    } else {
        m_bspp_fd = open(MOX_BSPP_DEVICE, O_RDWR | O_CLOEXEC);
        m_bspp_backend = m_bspp_fd >= 0 ? Backend::chardev : Backend::none;
        // The board keeps real time.
        if (m_bspp_fd >= 0)
            mox_hwwait_set_scale(1000);
    }
    if (m_bspp_fd < 0) {
        MOX_LOG_ERR("basespp", "open %s failed: %s\n", MOX_BSPP_DEVICE, strerror(errno));
        return 1;
    }
    return 0;
}

void mox_bspp_class_destroy()
{
    std::lock_guard<std::mutex> g(m_bspp_mutex);
    if (m_bspp_fd >= 0)
        close(m_bspp_fd);
    m_bspp_fd = -1;
    m_bspp_backend = Backend::none;
}

void mox_bspp_reset() {}

int mox_bspp_is_open()
{
    std::lock_guard<std::mutex> g(m_bspp_mutex);
    return m_bspp_fd >= 0 ? 1 : 0;
}

int mox_bspp_write_byte(uint16_t baddr, uint16_t offset, uint8_t value)
{
    uint16_t addr = reg_addr(baddr, offset);
    std::lock_guard<std::mutex> g(m_bspp_mutex);
    if (m_bspp_fd < 0)
        return 1;
    if (m_bspp_backend == Backend::chardev) {
        // The address sits above the value byte: address 0x123 with value 0x45 gives 0x12345.
        unsigned long arg = (static_cast<unsigned long>(addr) << 8) | value;
        return ioctl(m_bspp_fd, kIoctlWrite, arg) < 0 ? 2 : 0;
    }
    // Message order is type, address high byte, address low byte, value; the write returns once it
    // is sent, with no answer awaited.
    uint8_t msg[kMsgLen] = {kMsgWrite, static_cast<uint8_t>(addr >> 8),
                            static_cast<uint8_t>(addr & 0xFF), value};
    return mox_send_all(m_bspp_fd, msg, sizeof msg) ? 0 : 2;
}

int mox_bspp_read_byte(uint16_t baddr, uint16_t offset, uint8_t* value)
{
    if (value == nullptr)
        return 1;
    uint16_t addr = reg_addr(baddr, offset);
    std::lock_guard<std::mutex> g(m_bspp_mutex);
    if (m_bspp_fd < 0)
        return 1;
    if (m_bspp_backend == Backend::chardev) {
        int r = ioctl(m_bspp_fd, kIoctlRead, static_cast<unsigned long>(addr) << 8);
        // The ioctl returns the byte itself; a negative or wider result counts as failure.
        if (r < 0 || r > 255)
            return 2;
        *value = static_cast<uint8_t>(r);
        return 0;
    }
    uint8_t msg[kMsgLen] = {kMsgRead, static_cast<uint8_t>(addr >> 8),
                            static_cast<uint8_t>(addr & 0xFF), 0};
    if (!mox_send_all(m_bspp_fd, msg, sizeof msg))
        return 2;
    // Skip a stray answer left by an earlier read that gave up waiting.
    for (;;) {
        uint8_t ans[kMsgLen];
        if (!mox_recv_all(m_bspp_fd, ans, sizeof ans, kReadAnswerMs)) {
            MOX_LOG_ERR("basespp", "no answer for register %03X\n", addr);
            return 2;
        }
        // An answer counts only when it is a value message for the requested address; any other is
        // discarded and the wait restarts with a full timeout.
        if (ans[0] == kMsgValue && ans[1] == msg[1] && ans[2] == msg[2]) {
            *value = ans[3];
            return 0;
        }
    }
}

int mox_bspp_write_byte_n(uint16_t baddr, uint16_t start, int autoaddoff, int n, const uint8_t* buf,
                          int buflen)
{
    if (buf == nullptr || !mox_bspp_is_open())
        return -1;
    // The count is the smaller of n and buflen; a negative count moves nothing and returns 0.
    int count = n < buflen ? n : buflen;
    int i = 0;
    for (; i < count; i++) {
        // With autoaddoff the offset steps by one per byte, so start 4 uses offsets 4, 5, 6;
        // otherwise every byte goes to start.
        uint16_t off = static_cast<uint16_t>(autoaddoff ? start + i : start);
        if (mox_bspp_write_byte(baddr, off, buf[i]) != 0)
            break;
    }
    return i;
}

int mox_bspp_read_byte_n(uint16_t baddr, uint16_t start, int autoaddoff, int n, uint8_t* buf,
                         int buflen)
{
    if (buf == nullptr || !mox_bspp_is_open())
        return -1;
    int count = n < buflen ? n : buflen;
    int i = 0;
    for (; i < count; i++) {
        uint16_t off = static_cast<uint16_t>(autoaddoff ? start + i : start);
        // On a failed read buf[i] and the bytes after it keep their previous contents.
        if (mox_bspp_read_byte(baddr, off, &buf[i]) != 0)
            break;
    }
    return i;
}
