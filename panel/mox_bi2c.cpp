/*
 * Provides I2C register reads and writes over one shared descriptor, which is either an I2C
 * character device driven by I2C_RDWR ioctls or a local stream socket with a small request/answer
 * protocol. Which one is decided at open time by the path's file type. Every read and write
 * funnels into transfer, which checks arguments and holds the mutex for the whole exchange. The
 * EEPROM wrappers map chip indexes 0 to 7 onto addresses from MOX_EEPROM_CHIP, and
 * mox_kb_eeprom_routes_init writes an identity routing table page by page and reads it back. Until
 * an open succeeds every transfer returns -1.
 */
#include "mox_bi2c.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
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
constexpr int kAnswerMs = 2000;
constexpr uint8_t kOpRead = 'R', kOpWrite = 'W', kAnswer = 'A';

std::mutex m_bi2c_mutex;  // protects m_bi2c_fd and the exchange on it
MoxFd m_bi2c_fd;
// Set by each open; selects the protocol for every later transfer.
bool m_bi2c_socket = false;

// One request on the socket. A broken exchange drops the connection: the
// stream would be out of step with the answers after it.
int socket_transfer(uint8_t op, uint8_t chip, uint8_t reg, uint8_t* buf, int count)
{
    // Request: op, chip, reg, count, then the data for writes. Answer: 'A', a status, the echoed
    // count, then the data for reads. Reading 2 bytes at reg 0x10 sends 'R', chip, 0x10, 2 and
    // expects 'A', 0, 2 and two bytes.
    int fd = m_bi2c_fd.get();
    uint8_t msg[4 + 255];
    msg[0] = op;
    msg[1] = chip;
    msg[2] = reg;
    msg[3] = static_cast<uint8_t>(count);
    size_t len = 4;
    if (op == kOpWrite) {
        memcpy(msg + 4, buf, static_cast<size_t>(count));
        len += static_cast<size_t>(count);
    }
    uint8_t ans[3];
    if (!mox_send_all(fd, msg, len) || !mox_recv_all(fd, ans, sizeof ans, kAnswerMs) || ans[0] != kAnswer) {
        MOX_LOG_ERR("bi2c", "exchange with %s failed; connection dropped\n", MOX_BI2C_DEVICE);
        m_bi2c_fd.reset();
        return -1;
    }
    // A nonzero status is a device failure; the stream is still in step, so the connection is
    // kept.
    if (ans[1] != 0)
        return -1;
    if (op == kOpRead) {
        // A wrong count leaves the length of the data that follows unknown, so the connection is
        // dropped as well.
        if (ans[2] != count || !mox_recv_all(fd, buf, static_cast<size_t>(count), kAnswerMs)) {
            m_bi2c_fd.reset();
            return -1;
        }
    }
    return 0;
}

// A read is a register write and a data read in one I2C_RDWR call; a write is one message of the
// register followed by the data, count + 1 bytes in all.
int ioctl_transfer(uint8_t op, uint8_t chip, uint8_t reg, uint8_t* buf, int count)
{
    struct i2c_msg msgs[2];
    struct i2c_rdwr_ioctl_data xfer;
    uint8_t wbuf[1 + 255];
    if (op == kOpRead) {
        msgs[0] = {chip, 0, 1, &reg};
        msgs[1] = {chip, I2C_M_RD, static_cast<__u16>(count), buf};
        xfer = {msgs, 2};
    } else {
        wbuf[0] = reg;
        memcpy(wbuf + 1, buf, static_cast<size_t>(count));
        msgs[0] = {chip, 0, static_cast<__u16>(count + 1), wbuf};
        xfer = {msgs, 1};
    }
    return ioctl(m_bi2c_fd.get(), I2C_RDWR, &xfer) < 0 ? -1 : 0;
}

int transfer(uint8_t op, uint8_t chip, uint8_t reg, uint8_t* buf, int count)
{
    // count 1 to 255 fits the one-byte count field and both buffers; chip must be a 7-bit address.
    if (buf == nullptr || count < 1 || count > 255 || chip > 0x7F)
        return -1;
    std::lock_guard<std::mutex> g(m_bi2c_mutex);
    // After a dropped connection this stays invalid until the next successful open.
    if (!m_bi2c_fd.valid())
        return -1;
    return m_bi2c_socket ? socket_transfer(op, chip, reg, buf, count)
                         : ioctl_transfer(op, chip, reg, buf, count);
}
}  // namespace

int mox_bi2c_open(const char* path)
{
    std::lock_guard<std::mutex> g(m_bi2c_mutex);
    struct stat st;
    // A socket only if stat succeeds and reports one; anything else, including a failed stat, is
    // opened as a device.
    m_bi2c_socket = stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
    if (m_bi2c_socket) {
        m_bi2c_fd = mox_unix_connect(path, kAnswerMs);
    } else {
        m_bi2c_fd.reset(open(path, O_RDWR | O_CLOEXEC));
        if (m_bi2c_fd.valid()) {
            // Failures of these two settings are not checked and do not fail the open.
            ioctl(m_bi2c_fd.get(), I2C_TIMEOUT, 1);
            ioctl(m_bi2c_fd.get(), I2C_RETRIES, 3);
        }
    }
    if (!m_bi2c_fd.valid()) {
        MOX_LOG_ERR("bi2c", "open %s failed: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

void mox_bi2c_close()
{
    std::lock_guard<std::mutex> g(m_bi2c_mutex);
    m_bi2c_fd.reset();
}

int mox_bi2c_read_bytes(uint8_t chip, uint8_t reg, uint8_t* buf, int count)
{
    return transfer(kOpRead, chip, reg, buf, count);
}

int mox_bi2c_write_bytes(uint8_t chip, uint8_t reg, const uint8_t* buf, int count)
{
    return transfer(kOpWrite, chip, reg, const_cast<uint8_t*>(buf), count);
}

int mox_bi2c_read_byte(uint8_t chip, uint8_t reg, uint8_t* value)
{
    return mox_bi2c_read_bytes(chip, reg, value, 1);
}

int mox_bi2c_write_byte(uint8_t chip, uint8_t reg, uint8_t value)
{
    return mox_bi2c_write_bytes(chip, reg, &value, 1);
}

int mox_i2c_init()
{
    return mox_bi2c_open(MOX_BI2C_DEVICE);
}

int mox_readiicbytes(int bus, int chip_index, uint8_t reg, uint8_t* buf, int count)
{
    // Only bus 0 and indexes 0 to 7 are accepted, index 3 meaning address MOX_EEPROM_CHIP + 3.
    if (bus != 0 || chip_index < 0 || chip_index > 7)
        return -1;
    return mox_bi2c_read_bytes(static_cast<uint8_t>(MOX_EEPROM_CHIP + chip_index), reg, buf, count);
}

int mox_writeiicbytes(int bus, int chip_index, uint8_t reg, const uint8_t* buf, int count)
{
    if (bus != 0 || chip_index < 0 || chip_index > 7)
        return -1;
    return mox_bi2c_write_bytes(static_cast<uint8_t>(MOX_EEPROM_CHIP + chip_index), reg, buf, count);
}

namespace {
// Writes len bytes from reg on in chunks that never cross a page (the chip
// wraps inside its page), with the chip's write pause after each.
int write_paged(uint8_t reg, const uint8_t* p, int len)
{
    while (len > 0) {
        // Starting at the third-last byte of a page, the first chunk is 3 bytes and the later
        // chunks are whole pages.
        int chunk = std::min(len, MOX_EEPROM_PAGE - reg % MOX_EEPROM_PAGE);
        if (mox_writeiicbytes(0, 0, reg, p, chunk) != 0)
            return -1;
        // The chip needs this pause after each chunk to finish its internal write before the next
        // one.
        mox_hwwait_ms(10);
        reg = static_cast<uint8_t>(reg + chunk);
        p += chunk;
        len -= chunk;
    }
    return 0;
}
}  // namespace

// Returns 0 when a table is already present, -1 when the EEPROM cannot be read, -2 when writing or
// the read-back fails, 1 after writing a new table.
int mox_kb_eeprom_routes_init(int n_in, int n_out)
{
    uint8_t head[2];
    if (mox_readiicbytes(0, 0, 0, head, 2) != 0) {
        MOX_LOG_ERR("bi2c", "EEPROM unreadable; routing table left alone\n");
        return -1;
    }
    // Only the first two header bytes are checked, so any table starting with them is kept
    // whatever follows.
    if (head[0] == 0xAA && head[1] == 0x55)
        return 0;
    // The table's rows cannot run past their area, whatever the core reported.
    n_in = std::clamp(n_in, 0, MOX_EEPROM_OUT_BASE - MOX_EEPROM_IN_BASE);
    n_out = std::clamp(n_out, 0, MOX_EEPROM_SIZE - MOX_EEPROM_OUT_BASE);
    uint8_t image[MOX_EEPROM_SIZE];
    const uint8_t header[4] = {0xAA, 0x55, 0x0E, 0x02};
    // Identity routing: row i holds i. Only the header and these rows are filled, and only they
    // are written and compared.
    for (int i = 0; i < n_in; ++i)
        image[MOX_EEPROM_IN_BASE + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < n_out; ++i)
        image[MOX_EEPROM_OUT_BASE + i] = static_cast<uint8_t>(i);
    memcpy(image, header, sizeof header);
    // The header goes last, so a run cut short leaves no marker and the next call writes the whole
    // table again.
    if ((n_in > 0 && write_paged(MOX_EEPROM_IN_BASE, image + MOX_EEPROM_IN_BASE, n_in) != 0) ||
        (n_out > 0 && write_paged(MOX_EEPROM_OUT_BASE, image + MOX_EEPROM_OUT_BASE, n_out) != 0) ||
        write_paged(0, header, sizeof header) != 0) {
        MOX_LOG_ERR("bi2c", "EEPROM write failed\n");
        return -2;
    }
    uint8_t back[MOX_EEPROM_SIZE];
    // The read-back length and the output-row comparison stop at 255, the largest count one
    // transfer takes.
    if (mox_readiicbytes(0, 0, 0, back, MOX_EEPROM_OUT_BASE + n_out > 255 ? 255 : MOX_EEPROM_OUT_BASE + n_out) != 0 ||
        memcmp(back, image, 4) != 0 ||
        memcmp(back + MOX_EEPROM_IN_BASE, image + MOX_EEPROM_IN_BASE, static_cast<size_t>(n_in)) != 0 ||
        memcmp(back + MOX_EEPROM_OUT_BASE, image + MOX_EEPROM_OUT_BASE,
               static_cast<size_t>(std::min(n_out, 255 - MOX_EEPROM_OUT_BASE))) != 0) {
        MOX_LOG_ERR("bi2c", "EEPROM routing table reads back wrong\n");
        return -2;
    }
    return 1;
}
