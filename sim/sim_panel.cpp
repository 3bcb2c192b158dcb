/*
 * Simulates the panel board on a pty. Bytes from the firmware enter through panel_receive, paced
 * per byte when line rate is on, and pass through a framing state machine. Each complete frame is
 * logged, checked against the current fault and answered by panel_answer. The board's answers and
 * key reports go back through board_frame and tx_bytes. All board state (LCD text, LED masks,
 * keys, fault) lives in one file-scope Board that panel_reset clears and panel_state reads. Key
 * and LED-cycle timers carry a generation number, so a timer left over from an older change does
 * nothing.
 */
#include "sim_panel.h"

#include "sim_chassis.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>

namespace {

constexpr uint8_t k_start = 0xEB;
constexpr uint8_t k_address = 0x5F;
constexpr uint8_t k_cmd_sysdetect = 0x20;
constexpr uint8_t k_cmd_panel = 0x21;
constexpr uint8_t k_ok = 0xFA;
// A frame whose bytes stop for this long is abandoned.
constexpr int64_t k_frame_gap_ms = 200;
// Key repeats while a key is held: the first after the delay, then at the rate.
constexpr int64_t k_repeat_delay_ms = 500;
constexpr int64_t k_repeat_every_ms = 200;
// How long a tapped key stays down: well under the repeat delay, so a tap never repeats.
constexpr int64_t k_tap_ms = 100;
// One on-off cycle of the blink-cycle request.
constexpr int64_t k_blink_cycle_ms = 500;
// The panel link's frames kept for `panel log`: bounded like the register log, and room
// for a whole start-up's screens and several minutes of idle polls.
constexpr size_t k_log_max = 5000;
// Width of each LCD line; panel_reset fills both lines with this many blanks, and request 0x04
// writes are bounded by it.
constexpr int k_cols = 40;

// The board's visible and input state. LED and key masks use bit n for LED or key n, as the shifts
// in request 0x03 and panel_key_bits show.
struct Board {
    std::string lcd[2];
    int cursor_line = 0, cursor_col = 0;
    uint32_t steady = 0, blink = 0, cycling = 0;
    uint32_t keys_enabled = 0xFFFFFFFFu;
    // held is what the user presses; reported is the enabled subset last sent to the firmware, so
    // a change of either mask reports only when the result differs.
    uint32_t held = 0, reported = 0;
    // Bumped on every reported change; a repeat chain stops as soon as its captured generation no
    // longer matches.
    uint64_t key_gen = 0;
    // One generation per LED, so a newer cycle request for the same LED keeps an older request's
    // timer from ending the cycle early.
    uint64_t cycle_gen[32] = {};
    PanelFault fault = PanelFault::none;
    unsigned fault_left = 0;  // 0 = until changed
};
Board m_b;

SimPty m_pty;
// Off: bytes are written and parsed immediately. On: each byte is delayed by one byte time on the
// line.
bool m_line_rate = false;
std::vector<PanelFrame> m_log;
uint64_t m_log_seq = 0;

// When the log reaches 5000 frames, the oldest 500 are dropped in one erase, so the erase cost is
// paid once per 500 frames rather than per frame.
void log_frame(bool from_board, const Bytes& b) {
    if (m_log.size() >= k_log_max) m_log.erase(m_log.begin(), m_log.begin() + k_log_max / 10);
    m_log.push_back(PanelFrame{++m_log_seq, from_board, b});
}

// The check byte is the 8-bit sum of every byte after the start byte. Because the receiver
// restarts a frame on any start byte, a sum that lands on it is replaced.
uint8_t check_byte(const Bytes& f) {
    unsigned sum = 0;
    for (size_t i = 1; i < f.size(); ++i) sum += f[i];
    // 0xEB is kept for the start byte.
    return (uint8_t)sum == k_start ? 0x14 : (uint8_t)sum;
}

// Builds start, address, command, data length as one byte, the data, then the check byte computed
// over everything before it.
Bytes make_frame(uint8_t cmd, const Bytes& data) {
    Bytes f;
    f.reserve(data.size() + 5);
    for (uint8_t b : {k_start, k_address, cmd, (uint8_t)data.size()}) f.push_back(b);
    for (uint8_t b : data) f.push_back(b);
    f.push_back(check_byte(f));
    return f;
}

// Masks travel most significant byte first: 0x00000802 becomes 00 00 08 02, and mask_value reads
// the four bytes back the same way.
Bytes mask_bytes(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }
uint32_t mask_value(const Bytes& f, size_t at) {
    return (uint32_t)f[at] << 24 | (uint32_t)f[at + 1] << 16 | (uint32_t)f[at + 2] << 8 | f[at + 3];
}

// --- line, board to firmware ---------------------------------------------------------------------

int64_t now_us() { return sim_now_ms() * 1000; }

struct LineByte {
    int64_t due_us;
    uint8_t byte;
};
std::deque<LineByte> m_tx, m_rxq;
int64_t m_tx_free_us = 0, m_rx_free_us = 0;

// Writes each byte whose due time has passed, then rearms for the next one. The due time is
// rounded up to whole milliseconds so the timer never fires before the byte is due.
void tx_run() {
    int64_t now = now_us();
    while (!m_tx.empty() && m_tx.front().due_us <= now) {
        uint8_t b = m_tx.front().byte;
        m_tx.pop_front();
        if (m_pty.master >= 0 && write(m_pty.master, &b, 1) != 1) sim_log("panel: pty full, byte %02X lost", b);
    }
    if (!m_tx.empty()) sim_timer((m_tx.front().due_us + 999) / 1000, tx_run);
}

// Paced bytes start at now or when the line frees, whichever is later, so back-to-back frames
// never overlap. At 19200 baud a byte takes 520 us, so a 10-byte key report occupies 5200 us. A
// timer is armed only when the queue was empty, since a pending tx_run rearms itself.
void tx_bytes(const Bytes& b) {
    if (m_pty.master < 0 || b.empty()) return;
    if (!m_line_rate) {
        if (write(m_pty.master, b.data(), b.size()) != (ssize_t)b.size()) sim_log("panel: pty full, bytes lost");
        return;
    }
    bool was_empty = m_tx.empty();
    int64_t t = now_us();
    if (t < m_tx_free_us) t = m_tx_free_us;
    int64_t per = m_pty.byte_time_us();
    for (uint8_t x : b) m_tx.push_back(LineByte{t += per, x});
    m_tx_free_us = t;
    if (was_empty) sim_timer((m_tx.front().due_us + 999) / 1000, tx_run);
}

// A count of 0 means the fault lasts until changed, so the count is decremented only when it is
// nonzero.
void fault_used() {
    if (m_b.fault_left && --m_b.fault_left == 0) {
        sim_log("panel: fault over");
        m_b.fault = PanelFault::none;
    }
}

// A frame of the board's own (an answer or a key report), with the fault applied.
void board_frame(Bytes f) {
    // Silent and foreign faults suppress the board's own frames entirely. A garbled frame is
    // logged after corruption, so the log shows what actually went on the line, and each garbled
    // frame uses up one count.
    switch (m_b.fault) {
    case PanelFault::silent:
    case PanelFault::foreign: return;
    case PanelFault::garbled:
        // Start, address, command and length stay; data and check byte are corrupted, never into
        // a start byte.
        for (size_t i = 4; i < f.size(); ++i) {
            uint8_t g = f[i] ^ (i + 1 == f.size() ? 0xFF : 0xA5);
            f[i] = g == k_start ? 0x14 : g;
        }
        fault_used();
        break;
    default: break;
    }
    log_frame(true, f);
    tx_bytes(f);
}

// --- keys ----------------------------------------------------------------------------------------

void report_keys() {
    // A key report is sub-command 0x07 followed by the four-byte reported mask.
    Bytes d{0x07};
    for (uint8_t b : mask_bytes(m_b.reported)) d.push_back(b);
    board_frame(make_frame(k_cmd_panel, d));
}

// Stops once the keys have changed since this chain began, or once nothing is reported.
void repeat(uint64_t gen) {
    if (gen != m_b.key_gen || !m_b.reported) return;
    report_keys();
    sim_timer(sim_now_ms() + k_repeat_every_ms, [gen] { repeat(gen); });
}

// Reports the held keys that are enabled whenever they change; repeats while any is held.
void keys_changed() {
    // Example: holding ENTER (bit 11) with every key enabled reports 0x00000800 at once, again
    // after 500 ms, then every 200 ms until the mask changes.
    uint32_t v = m_b.held & m_b.keys_enabled;
    if (v == m_b.reported) return;
    m_b.reported = v;
    uint64_t gen = ++m_b.key_gen;
    report_keys();
    if (v) sim_timer(sim_now_ms() + k_repeat_delay_ms, [gen] { repeat(gen); });
}

// --- requests ------------------------------------------------------------------------------------

std::vector<Bytes> panel_request(const Bytes& d) {
    if (d.empty()) return {};
    // d[0] selects the sub-command. A request whose length does not fit breaks out of the switch
    // and is only logged.
    switch (d[0]) {
    case 0x00:
        if (d.size() != 2) break;
        {
            const auto& v = g_chassis.panel.version;
            return {make_frame(k_cmd_panel, Bytes{0x00, k_ok, v[0], v[1], v[2], v[3]})};
        }
    case 0x01:
    case 0x02:
    case 0x06:
        if (d.size() != 5) break;
        (d[0] == 0x01 ? m_b.steady : d[0] == 0x02 ? m_b.blink : m_b.keys_enabled) = mask_value(d, 1);
        if (d[0] == 0x06) keys_changed();
        return {};
    // Marks LED d[1] as cycling for d[2] cycles of 500 ms each, so d[2] = 4 clears the bit after
    // 2000 ms unless a newer request for that LED came in.
    case 0x03: {
        if (d.size() != 3 || d[1] > 31 || d[2] < 1 || d[2] > 20) break;
        unsigned led = d[1];
        uint64_t gen = ++m_b.cycle_gen[led];
        m_b.cycling |= 1u << led;
        sim_timer(sim_now_ms() + d[2] * k_blink_cycle_ms, [led, gen] {
            if (m_b.cycle_gen[led] == gen) m_b.cycling &= ~(1u << led);
        });
        return {};
    }
    case 0x04: {
        // The text must end within the line: at column 38, two characters fit (38 + 2 = 40) but
        // three are rejected. Only this write is acknowledged with an answer.
        if (d.size() < 4 || d[1] > 1 || d[2] >= k_cols || d[2] + (d.size() - 3) > (size_t)k_cols) break;
        for (size_t i = 3; i < d.size(); ++i) m_b.lcd[d[1]][d[2] + i - 3] = (char)d[i];
        return {make_frame(k_cmd_panel, Bytes{0x04, k_ok})};
    }
    case 0x05:
        if (d.size() != 3 || d[1] > 1 || d[2] >= k_cols) break;
        m_b.cursor_line = d[1];
        m_b.cursor_col = d[2];
        return {};
    default: break;
    }
    sim_log("panel: request %02X with %zu data bytes ignored", d[0], d.size());
    return {};
}

// Answers only when the chassis has a system-detect unit. Each reply repeats the request's leading
// bytes before its data.
std::vector<Bytes> sysdetect_request(const Bytes& d) {
    const PanelBoard& p = g_chassis.panel;
    if (!p.sysdetect || d.empty()) return {};
    if (d.size() == 1 && d[0] == 0x0A) {
        const auto& v = p.sys_version;
        return {make_frame(k_cmd_sysdetect, Bytes{0x0A, v[0], v[1], v[2], v[3]})};
    }
    if (d.size() == 1 && d[0] == 0x08) {
        // Two supplies per byte, the even one in the low nibble; bit 3 marks an absent supply.
        Bytes a{0x08};
        // With three supplies, two bytes are sent: the second byte's high nibble is 0x08 for the
        // slot that has no supply.
        for (size_t i = 0; i < p.supplies.size(); i += 2) {
            uint8_t b = 0;
            for (size_t k = 0; k < 2; ++k) {
                uint8_t n = 0x08;
                if (i + k < p.supplies.size() && p.supplies[i + k].present) {
                    const Supply& s = p.supplies[i + k];
                    n = (uint8_t)(s.v12 | s.v5 << 1 | s.fan << 2);
                }
                b |= (uint8_t)(n << (4 * k));
            }
            a.push_back(b);
        }
        return {make_frame(k_cmd_sysdetect, a)};
    }
    if (d.size() == 2 && d[0] == 0x09 && d[1] == 0x00) {
        Bytes a{0x09, 0x00};
        for (size_t i = 0; i < p.fans.size(); i += 2) {
            uint8_t b = 0;
            // Fans are packed two per byte, fitted in bit 0, running in bit 1 and monitored in bit
            // 2. With an odd number of fans, the last byte's high nibble stays 0.
            for (size_t k = 0; k < 2 && i + k < p.fans.size(); ++k) {
                const Fan& f = p.fans[i + k];
                b |= (uint8_t)((f.fitted | f.running << 1 | f.monitored << 2) << (4 * k));
            }
            a.push_back(b);
        }
        return {make_frame(k_cmd_sysdetect, a)};
    }
    if (d.size() == 3 && d[0] == 0x09 && d[1] == 0x01) {
        if (d[2] >= p.fans.size()) return {};
        // The speed goes out as two 7-bit halves: 1000 becomes 0x07 and 0x68.
        uint16_t s = p.fans[d[2]].speed;
        return {make_frame(k_cmd_sysdetect, Bytes{0x09, 0x01, d[2], (uint8_t)(s >> 7 & 0x7F), (uint8_t)(s & 0x7F)})};
    }
    if (d.size() == 2 && d[0] == 0xA0 && d[1] == 0x00) {
        Bytes a{0xA0, 0x00};
        for (const Sensor& s : p.sensors) {
            a.push_back(s.status);
            a.push_back(s.degrees);
            a.push_back(s.fraction);
        }
        return {make_frame(k_cmd_sysdetect, a)};
    }
    if (d.size() == 5 && d[0] == 0x09 && d[1] == 0x02) {
        sim_log("panel: fan %u setting %02X %02X", d[2], d[3], d[4]);
        return {};
    }
    if (d.size() == 6 && d[0] == 0xA0 && d[1] == 0x01) {
        sim_log("panel: temperature setting %02X %02X %02X %02X", d[2], d[3], d[4], d[5]);
        return {};
    }
    sim_log("panel: system-detect request %02X with %zu data bytes ignored", d[0], d.size());
    return {};
}

// --- line, firmware to board ---------------------------------------------------------------------

const Bytes k_foreign{k_start, 'F', 'O', 'R', 'E', 'I', 'G', 'N', '\r', '\n'};

// The incoming frame is logged before any fault applies. Silent sends nothing; foreign sends fixed
// bytes directly rather than through board_frame. Each of these uses up one count per request.
void request_complete(const Bytes& f) {
    log_frame(false, f);
    if (m_b.fault == PanelFault::silent) return fault_used();
    if (m_b.fault == PanelFault::foreign) {
        log_frame(true, k_foreign);
        tx_bytes(k_foreign);
        return fault_used();
    }
    if (f[1] != k_address) {
        sim_log("panel: frame for address %02X ignored", f[1]);
        return;
    }
    for (const Bytes& a : panel_answer(f)) board_frame(a);
}

enum class RxState { idle, address, command, length, data, check };
struct Rx {
    RxState st = RxState::idle;
    Bytes frame;
    size_t need = 0;
    int64_t last_ms = 0;
};
Rx m_rx;

// Every byte is appended to the frame, and the byte after the declared data length completes it.
// The check byte is not compared here.
void rx_byte(uint8_t b, int64_t t_ms) {
    Rx& r = m_rx;
    // A gap longer than 200 ms between bytes drops the partial frame.
    if (r.st != RxState::idle && t_ms - r.last_ms > k_frame_gap_ms) {
        sim_log("panel: frame cut after %zu bytes", r.frame.size());
        r.st = RxState::idle;
    }
    r.last_ms = t_ms;
    // A start byte begins a new frame wherever the receiver stands.
    if (b == k_start) {
        if (r.st != RxState::idle) sim_log("panel: frame restarted after %zu bytes", r.frame.size());
        r.frame.assign(1, b);
        r.st = RxState::address;
        return;
    }
    switch (r.st) {
    case RxState::idle: return;  // noise between frames
    case RxState::address: r.st = RxState::command; break;
    case RxState::command: r.st = RxState::length; break;
    case RxState::length:
        r.need = b;
        // A length of zero skips the data state, so the next byte is taken as the check byte.
        r.st = b ? RxState::data : RxState::check;
        break;
    case RxState::data:
        if (--r.need == 0) r.st = RxState::check;
        break;
    case RxState::check:
        r.frame.push_back(b);
        r.st = RxState::idle;
        request_complete(r.frame);
        return;
    }
    r.frame.push_back(b);
}

// Passes each byte's due time as its arrival time, so the gap rule measures paced line time rather
// than when the pty was read.
void rx_run() {
    int64_t now = now_us();
    while (!m_rxq.empty() && m_rxq.front().due_us <= now) {
        LineByte x = m_rxq.front();
        m_rxq.pop_front();
        rx_byte(x.byte, x.due_us / 1000);
    }
    if (!m_rxq.empty()) sim_timer((m_rxq.front().due_us + 999) / 1000, rx_run);
}

// Reads at most 512 bytes per wake-up; anything further stays in the pty for the next poll.
void on_master(short) {
    uint8_t buf[512];
    ssize_t n = read(m_pty.master, buf, sizeof buf);
    if (n > 0) panel_receive(buf, (size_t)n);
}

}  // namespace

// With line rate off, every byte of the batch gets the same time. With it on, bytes are queued one
// byte time apart after the previous batch, mirroring tx_bytes.
void panel_receive(const uint8_t* b, size_t n) {
    int64_t now = now_us();
    if (!m_line_rate) {
        for (size_t i = 0; i < n; ++i) rx_byte(b[i], now / 1000);
        return;
    }
    bool was_empty = m_rxq.empty();
    int64_t t = now > m_rx_free_us ? now : m_rx_free_us;
    int64_t per = m_pty.byte_time_us();
    for (size_t i = 0; i < n; ++i) m_rxq.push_back(LineByte{t += per, b[i]});
    m_rx_free_us = t;
    if (was_empty) sim_timer((m_rxq.front().due_us + 999) / 1000, rx_run);
}

std::vector<Bytes> panel_answer(const Bytes& f) {
    // The length byte must equal the frame size minus the four header bytes and the check byte: a
    // 7-byte frame needs a length of 2. The data handed on excludes the header and the check byte.
    if (f.size() < 5 || f[0] != k_start || f[1] != k_address || f[3] != f.size() - 5) return {};
    Bytes d(f.begin() + 4, f.end() - 1);
    if (f[2] == k_cmd_panel) return panel_request(d);
    if (f[2] == k_cmd_sysdetect) return sysdetect_request(d);
    sim_log("panel: command %02X ignored", f[2]);
    return {};
}

// Clears the board and the receiver; the line queues and the frame log are left as they are.
void panel_reset() {
    m_b = Board{};
    m_b.lcd[0] = m_b.lcd[1] = std::string(k_cols, ' ');
    m_rx = Rx{};
}

PanelState panel_state() {
    PanelState s;
    for (int l = 0; l < 2; ++l) s.lcd[l] = m_b.lcd[l];
    s.steady = m_b.steady;
    // LEDs that are in a cycle show as blinking alongside the blink mask.
    s.blink = m_b.blink | m_b.cycling;
    s.keys_enabled = m_b.keys_enabled;
    s.held = m_b.held;
    return s;
}

// Digits map to bits 0-9 and named keys to bits 10-16. "1+ENTER" gives 0x802, while an unknown or
// empty part makes the whole result 0.
uint32_t panel_key_bits(const std::string& name) {
    static const struct {
        const char* name;
        int bit;
    } k_keys[] = {{"ESC", 10},     {"ENTER", 11}, {"EXIT", 12}, {"DEFAULT", 13},
                  {"TAKE", 14},    {"MENU", 15},  {"LOCK", 16}};
    uint32_t bits = 0;
    size_t pos = 0;
    for (;;) {
        size_t plus = name.find('+', pos);
        std::string one = name.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        uint32_t b = 0;
        if (one.size() == 1 && one[0] >= '0' && one[0] <= '9') b = 1u << (one[0] - '0');
        for (const auto& k : k_keys)
            if (one == k.name) b = 1u << k.bit;
        if (!b) return 0;
        bits |= b;
        if (plus == std::string::npos) return bits;
        pos = plus + 1;
    }
}

// Tap and down both set the bits; only a tap schedules the release 100 ms later.
void panel_key(uint32_t bits, KeyAction action) {
    if (action == KeyAction::up) m_b.held &= ~bits;
    else m_b.held |= bits;
    keys_changed();
    if (action == KeyAction::tap)
        sim_timer(sim_now_ms() + k_tap_ms, [bits] {
            m_b.held &= ~bits;
            keys_changed();
        });
}

void panel_set_fault(PanelFault f, unsigned count) {
    m_b.fault = f;
    // Setting no fault forces the count to 0, so a stale count cannot end a later fault early.
    m_b.fault_left = f == PanelFault::none ? 0 : count;
}
PanelFault panel_fault() { return m_b.fault; }

void panel_send_raw(const Bytes& b) {
    log_frame(true, b);
    tx_bytes(b);
}

const std::vector<PanelFrame>& panel_log() { return m_log; }
void panel_log_clear() { m_log.clear(); }
void panel_set_line_rate(bool on) { m_line_rate = on; }

// Resets the board first, so each newly opened line starts from the power-on state.
std::string panel_uart_open() {
    panel_reset();
    return m_pty.open(on_master);
}

void panel_uart_close() { m_pty.close(); }
