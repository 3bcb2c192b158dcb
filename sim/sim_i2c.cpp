/*
 * Emulates a 256-byte EEPROM on an I2C bus, stored as eeprom.bin in the state folder and served
 * over a Unix socket. A request is an op ('R' or 'W'), chip, register and count, with write data
 * following; the answer is 'A', a status (0 done, 1 refused), the count, and the data for a read.
 * i2c_transfer handles one request, and the socket handler calls it repeatedly over buffered
 * input. Every write, eeprom_set and eeprom_fill rewrites the whole file. The fault setting makes
 * the chip refuse reads, writes, or everything.
 */
#include "sim_i2c.h"

#include "sim_log.h"
#include "sim_loop.h"
#include "sim_serve.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr uint8_t k_op_read = 'R';
static constexpr uint8_t k_op_write = 'W';
static constexpr uint8_t k_answer = 'A';
static constexpr size_t k_page = 8;

static std::array<uint8_t, 256> m_mem;
// Empty when no state folder was given; the EEPROM then lives in memory only.
static std::string m_file;
static EepromFault m_fault = EepromFault::none;

const std::array<uint8_t, 256>& eeprom_bytes() { return m_mem; }
void eeprom_set_fault(EepromFault f) { m_fault = f; }
EepromFault eeprom_fault() { return m_fault; }

static void save() {
    if (m_file.empty()) return;
    // Written beside and renamed over: a crash never leaves half an EEPROM, and a symlink placed
    // there is replaced rather than written through.
    std::string tmp = m_file + ".tmp";
    // A leftover temp file is removed first because O_EXCL would otherwise fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        sim_log("i2c: cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return;
    }
    bool ok = write(fd, m_mem.data(), m_mem.size()) == (ssize_t)m_mem.size();
    // Close is checked as well, because a write error can surface there.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), m_file.c_str()) != 0) {
        sim_log("i2c: cannot save the EEPROM in %s", m_file.c_str());
        unlink(tmp.c_str());
    }
}

void eeprom_load(const std::string& state_dir) {
    m_mem.fill(0xFF);
    m_file = state_dir.empty() ? "" : state_dir + "/eeprom.bin";
    if (m_file.empty()) return;
    int fd = open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // One byte larger than the EEPROM, so an oversized file is detected and only exactly 256 bytes
    // load.
    uint8_t buf[257];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n == 256) std::memcpy(m_mem.data(), buf, 256);
    else sim_log("i2c: %s is not 256 bytes; the EEPROM starts blank", m_file.c_str());
}

void eeprom_set(uint8_t addr, const std::vector<uint8_t>& bytes) {
    // The uint8_t cast wraps: addr 0xFE with three bytes writes 0xFE, 0xFF and 0x00.
    for (size_t i = 0; i < bytes.size(); ++i) m_mem[(uint8_t)(addr + i)] = bytes[i];
    save();
}

void eeprom_fill(uint8_t value) {
    m_mem.fill(value);
    save();
}

std::vector<uint8_t> i2c_transfer(const uint8_t* buf, size_t n, size_t& used) {
    used = 0;
    if (n < 4) return {};
    uint8_t op = buf[0], chip = buf[1], reg = buf[2], count = buf[3];
    // A write with count 0 carries no data and takes only the 4 header bytes before being refused.
    bool write = op == k_op_write && count > 0;
    if (write && n < 4u + count) return {};
    // Set before validation, so refused requests are consumed too.
    used = write ? 4u + count : 4u;
    std::vector<uint8_t> refused{k_answer, 1, 0};
    if ((op != k_op_read && op != k_op_write) || count == 0) {
        sim_log("i2c: request %02X %02X %02X %02X refused", op, chip, reg, count);
        return refused;
    }
    if (chip != k_eeprom_chip || m_fault == EepromFault::absent) return refused;
    if (op == k_op_read) {
        if (m_fault == EepromFault::noread) return refused;
        std::vector<uint8_t> a{k_answer, 0, count};
        // Reads wrap at 256, unlike writes, which wrap within a page.
        for (unsigned i = 0; i < count; ++i) a.push_back(m_mem[(uint8_t)(reg + i)]);
        return a;
    }
    if (m_fault == EepromFault::nowrite) return refused;
    // The chip's address counter wraps inside the 8-byte page of the first address.
    size_t page = reg & ~(k_page - 1);
    // For example, reg 0x0E with count 4 gives page 0x08 and writes 0x0E, 0x0F, 0x08 and 0x09.
    for (unsigned i = 0; i < count; ++i) m_mem[page + (reg + i) % k_page] = buf[4 + i];
    save();
    return {k_answer, 0, count};
}

// --- socket ----------------------------------------------------------------------------------------

// A client that does not read its answers is not read from until it does.
static constexpr size_t k_out_max = 65536;

bool i2c_listen(const std::string& path, const std::string& state_dir) {
    eeprom_load(state_dir);
    return sim_serve_unix(
        path,
        [](std::string& in, std::string& out) {
            size_t pos = 0, used;
            for (;;) {
                std::vector<uint8_t> a =
                    i2c_transfer(reinterpret_cast<const uint8_t*>(in.data()) + pos, in.size() - pos, used);
                // used 0 marks an incomplete request; its bytes are kept for the next call.
                if (!used) break;
                pos += used;
                out.append(a.begin(), a.end());
            }
            in.erase(0, pos);
            return true;
        },
        k_out_max);
}
