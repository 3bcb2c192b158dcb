/*
 * Emulates a 4 KiB EPLD register file and serves it over a Unix socket. Reads of the presence and
 * box-size addresses are computed from g_chassis, and all other reads return the stored byte. Each
 * write is stored, appended to a bounded, sequenced log, and passed on: power-register bit changes
 * go to the boot and ISP models, and addresses 0x0F0..0x0F6 go to the crosspoint. Each connection
 * first receives 'S' and the scale, then exchanges fixed four-byte frames, so requests from
 * several clients share one register state.
 */
#include "sim_epld.h"

#include "sim_boot.h"
#include "sim_isp.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_xpoint.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

// Register log: kept to a bounded length so that a device left running for days stays small
// (a fleet runs hundreds): the idle card refresh alone writes some 70 registers a second, and
// this keeps about five minutes of them (a test clears the log and reads it after one action).
static constexpr size_t k_reglog_max = 20000;

// Indexed by the 12-bit address; every entry point masks with 0xFFF first, so any uint16_t lands
// inside.
static std::array<uint8_t, 0x1000> m_regs;
static std::vector<RegWrite> m_reglog;
// Not reset by epld_reglog_clear, so sequence numbers stay unique across clears.
static uint64_t m_reg_seq = 0;
static uint32_t m_scale = 1000;
static int m_listen_fd = -1;

// Per-connection buffers: in holds the 1-3 bytes of a frame not yet complete, and out holds
// answers that send has not yet accepted.
struct RegConn {
    std::string in;
    std::string out;
};
static std::map<int, RegConn> m_conns;

void epld_init() {
    // Registers never written read 0xFF.
    m_regs.fill(0xFF);
    m_reglog.clear();
}

void epld_set_scale(uint32_t permille) { m_scale = permille; }
uint32_t epld_scale() { return m_scale; }
const std::vector<RegWrite>& epld_reglog() { return m_reglog; }
void epld_reglog_clear() { m_reglog.clear(); }

// Groups 0 and 1 give one bit per board for cards 0..7 and 8..15, and group 2 has only card 16, in
// bit 0; for example, group 1 with cards 8 and 10 present reads 0x05.
static uint8_t presence(int group) {
    uint8_t bits = 0;
    for (int b = 0; b < (group == 2 ? 1 : 8); ++b) {
        const Card& card = g_chassis.cards[group == 2 ? 16 : group * 8 + b];
        if (card.defined && card.present) bits |= (uint8_t)(1u << b);
    }
    return bits;
}

uint8_t epld_read(uint16_t addr) {
    addr &= 0xFFF;
    for (int g = 0; g < 3; ++g)
        if (addr == k_reg_presence[g]) return presence(g);
    // A box of 64 reads 1, 32 reads 2, and any other size reads 3.
    if (addr == k_reg_box) return g_chassis.box == 64 ? 1 : g_chassis.box == 32 ? 2 : 3;
    return m_regs[addr];
}

void epld_write(uint16_t addr, uint8_t value) {
    addr &= 0xFFF;
    // At 20000 entries the oldest 2000 are dropped in one erase, so trimming happens once per 2000
    // writes rather than on every write.
    if (m_reglog.size() >= k_reglog_max) m_reglog.erase(m_reglog.begin(), m_reglog.begin() + k_reglog_max / 10);
    m_reglog.push_back(RegWrite{++m_reg_seq, addr, value});
    uint8_t old = m_regs[addr];
    m_regs[addr] = value;
    for (int g = 0; g < 3; ++g) {
        if (addr != k_reg_power[g]) continue;
        // A card whose power bit drops loses what only its RAM held (boot mode, a transfer).
        for (int b = 0; b < (g == 2 ? 1 : 8); ++b) {
            Card& card = g_chassis.cards[g == 2 ? 16 : g * 8 + b];
            // Compared bit by bit: old 0x03 and new 0x01 drop board 1, giving boot_power_loss and
            // then isp_power_changed(off); a rising bit gets only isp_power_changed(on).
            bool was = old >> b & 1, now = value >> b & 1;
            if (was && !now) boot_power_loss(card);
            if (was != now) isp_power_changed(card, now);
        }
    }
    if (addr >= 0x0F0 && addr <= 0x0F6) xpoint_epld_write(addr, value);
}

bool epld_card_powered(const Card& card) {
    int group = card.side == Side::in ? 0 : card.side == Side::out ? 1 : 2;
    // Needs both the card's own power_on and its board bit in its side's power register; a side
    // that is neither in nor out uses group 2.
    return card.power_on && ((m_regs[k_reg_power[group]] >> card.board) & 1);
}

Card* epld_uart_card() {
    // A nonzero master register cuts every card off.
    if (m_regs[k_reg_uart_master] != 0x00) return nullptr;
    Card* found = nullptr;
    int count = 0;
    for (int g = 0; g < 3; ++g) {
        uint8_t sel = m_regs[k_reg_uart_select[g]];
        for (int b = 0; b < (g == 2 ? 1 : 8); ++b) {
            // Select bits are active low: a cleared bit selects the board, and selected cards that
            // are undefined or absent are skipped.
            if (sel & (1u << b)) continue;
            Card& card = g_chassis.cards[g == 2 ? 16 : g * 8 + b];
            if (!card.defined || !card.present) continue;
            found = &card;
            ++count;
        }
    }
    if (count > 1) {
        // Two cards on one line: their answers would collide, so nobody gets through.
        sim_log("uart: %d cards selected at once; line dead", count);
        return nullptr;
    }
    if (found && !epld_card_powered(*found)) return nullptr;
    return found;
}

// --- register socket -----------------------------------------------------------------------------

static void conn_close(int fd) {
    // Unwatched before closing so the loop never polls a closed descriptor; the erase destroys the
    // RegConn, so callers must not touch it afterwards.
    sim_unwatch(fd);
    close(fd);
    m_conns.erase(fd);
}

static void conn_flush(int fd, RegConn& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal.
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // On a hard error the pending answers are discarded; the connection stays until recv
            // reports its end.
            c.out.clear();
            return;
        }
        c.out.erase(0, (size_t)n);
    }
    // POLLOUT is asked for only while output remains, so the loop does not wake for a socket that
    // is merely writable.
    sim_watch_events(fd, c.out.empty() ? POLLIN : (short)(POLLIN | POLLOUT));
}

static void conn_request(RegConn& c, const uint8_t* m) {
    // Big-endian address with the top nibble dropped: bytes 1F 44 give 0xF44.
    uint16_t addr = (uint16_t)(((m[1] << 8) | m[2]) & 0xFFF);
    if (m[0] == 'W') {
        epld_write(addr, m[3]);
    } else if (m[0] == 'R') {
        uint8_t v = epld_read(addr);
        c.out.push_back('V');
        c.out.push_back((char)(addr >> 8));
        c.out.push_back((char)(addr & 0xFF));
        c.out.push_back((char)v);
    } else {
        // An unknown op still consumes its four bytes, without an answer.
        sim_log("epld: request %02X %02X %02X %02X dropped", m[0], m[1], m[2], m[3]);
    }
}

// Reads what is queued on fd and applies every complete request. Returns false when the
// connection has ended.
static bool conn_read(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return false;
    RegConn& c = it->second;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            conn_close(fd);
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        c.in.append(buf, (size_t)n);
        size_t off = 0;
        // Frames apply in arrival order; with 10 bytes buffered, two frames run and 2 bytes wait
        // for more.
        for (; c.in.size() - off >= 4; off += 4) conn_request(c, (const uint8_t*)c.in.data() + off);
        c.in.erase(0, off);
    }
    conn_flush(fd, c);
    return true;
}

void epld_drain_all() {
    // The descriptors are copied first because conn_read can erase entries from m_conns.
    std::vector<int> fds;
    for (auto& c : m_conns) fds.push_back(c.first);
    for (int fd : fds) conn_read(fd);
}

static void on_accept(short) {
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    RegConn& c = m_conns[fd];
    c.out.push_back('S');
    // The scale goes little-endian: 1000 is sent as E8 03 00 00.
    for (int i = 0; i < 4; ++i) c.out.push_back((char)((m_scale >> (8 * i)) & 0xFF));
    sim_watch(fd, POLLIN, [fd](short ev) {
        // Looked up on each event because the connection may have been closed since the watch was
        // set.
        auto it = m_conns.find(fd);
        if (it == m_conns.end()) return;
        if (ev & POLLOUT) conn_flush(fd, it->second);
        if (ev & (POLLIN | POLLHUP | POLLERR)) conn_read(fd);
    });
    conn_flush(fd, c);
}

bool epld_listen(const std::string& path) {
    m_listen_fd = sim_listen_unix(path);
    if (m_listen_fd < 0) return false;
    sim_watch(m_listen_fd, POLLIN, on_accept);
    return true;
}
