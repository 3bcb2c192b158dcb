// The card UART line: pty pair, request framing, routing through the EPLD select, fault
// injection, line-rate pacing and the frame log.
#include "sim_card.h"

#include "sim_boot.h"
#include "sim_epld.h"
#include "sim_isp.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>

static constexpr uint8_t k_start = 0xEB;
static constexpr uint8_t k_address = 0x5F;
// A request whose bytes stop for this long is abandoned, as a card's receiver would.
static constexpr int64_t k_frame_gap_us = 200000;
// About three minutes of the idle card refresh's frames; bounded for the same reason as the
// register log.
static constexpr size_t k_frames_max = 4000;

static SimPty m_pty;
static bool m_line_rate = false;
static std::vector<FrameRecord> m_frames;
static uint64_t m_frame_seq = 0;

static int64_t now_us() { return sim_now_ms() * 1000; }

const std::vector<FrameRecord>& card_frames() { return m_frames; }
void card_frames_clear() { m_frames.clear(); }
void card_set_line_rate(bool on) { m_line_rate = on; }

static void frame_record(int slot, bool request, const Bytes& b) {
    if (m_frames.size() >= k_frames_max) m_frames.erase(m_frames.begin(), m_frames.begin() + k_frames_max / 10);
    m_frames.push_back(FrameRecord{++m_frame_seq, slot, request, b});
}

// Microseconds one byte takes on the line: 10 bits at the speed the firmware set.

// --- card to firmware ----------------------------------------------------------------------------

struct TxByte {
    int64_t due_us;
    const Card* card;
    uint8_t byte;
};
static std::deque<TxByte> m_tx;
static int64_t m_tx_line_free_us = 0;

static void tx_run();

static void tx_schedule() {
    if (!m_tx.empty()) sim_timer((m_tx.front().due_us + 999) / 1000, tx_run);
}

// Sends every byte that is due, as long as its card still holds the line. The due bytes go out
// in one write: the reader then finds a whole reply instead of waking up once per byte.
static void tx_run() {
    if (m_tx.empty()) return;
    epld_drain_all();
    int64_t now = now_us();
    const Card* selected = epld_uart_card();
    Bytes out;
    while (!m_tx.empty() && m_tx.front().due_us <= now) {
        TxByte t = m_tx.front();
        m_tx.pop_front();
        if (selected != t.card) continue;  // deselected or unpowered: the byte goes nowhere
        out.push_back(t.byte);
    }
    if (!out.empty()) {
        ssize_t n = write(m_pty.master, out.data(), out.size());
        if (n != (ssize_t)out.size())
            sim_log("uart: pty full, %zu of %zu bytes lost", out.size() - (n > 0 ? (size_t)n : 0), out.size());
    }
    tx_schedule();
}

static void tx_bytes(const Card& card, const Bytes& f, int64_t delay_us) {
    bool was_empty = m_tx.empty();
    int64_t t = now_us() + delay_us;
    int64_t per = m_line_rate ? m_pty.byte_time_us() : 0;
    if (m_line_rate && t < m_tx_line_free_us) t = m_tx_line_free_us;
    for (uint8_t b : f) {
        t += per;
        m_tx.push_back(TxByte{t, &card, b});
    }
    m_tx_line_free_us = t;
    if (was_empty) tx_schedule();
}

static void tx_frame(const Card& card, const Bytes& f, int64_t delay_us) {
    frame_record(card.slot, false, f);
    tx_bytes(card, f, delay_us);
}

void card_uart_send(const Card& card, const Bytes& b) { tx_bytes(card, b, 0); }

// Applies the card's fault to its answer and puts it on the line.
static void card_reply(Card& card, std::vector<Bytes> answers) {
    if (answers.empty()) return;
    switch (card.fault) {
    case Fault::silent: return;
    case Fault::garbled:
        // The frame keeps its shape but id and payload are corrupted, so no reply check passes.
        for (auto& f : answers)
            for (size_t i = 2; i + 1 < f.size(); ++i) f[i] ^= i == 2 ? 0x5A : i == 3 ? 0x00 : 0xA5;
        break;
    default: break;
    }
    int64_t delay = card.fault == Fault::slow ? (int64_t)card.slow_ms * 1000 : 0;
    for (const auto& f : answers) tx_frame(card, f, delay);
}

// --- firmware to card ----------------------------------------------------------------------------

enum class RxState { idle, address, id, length, payload, end };
struct Rx {
    RxState st = RxState::idle;
    Bytes frame;
    size_t need = 0;
    Card* card = nullptr;
    int64_t last_us = 0;
    Bytes packet;  // raw boot loader packet being received
    Card* packet_card = nullptr;
};
static Rx m_rx;

// A card in its boot loader reads raw packets between request frames; a 0xEB where a packet would
// start begins a frame (a packet starts with its number's high byte, 0 for every size taken).
// Returns true when the byte went to a packet.
static bool rx_packet_byte(uint8_t b, int64_t t, Card* card) {
    Rx& r = m_rx;
    if (!r.packet.empty() && (t - r.last_us > k_frame_gap_us || card != r.packet_card)) {
        sim_log("uart: packet cut after %zu bytes", r.packet.size());
        frame_record(r.packet_card ? r.packet_card->slot : 0, true, r.packet);
        r.packet.clear();
    }
    if (r.st != RxState::idle || !card || !boot_takes_packets(*card) || (r.packet.empty() && b == k_start))
        return false;
    r.last_us = t;
    r.packet_card = card;
    r.packet.push_back(b);
    if (r.packet.size() < boot_packet_size(*card)) return true;
    Bytes pk;
    pk.swap(r.packet);
    frame_record(card->slot, true, pk);
    card_reply(*card, boot_packet(*card, pk));
    return true;
}

static uint8_t expected_end(const Bytes& f) {
    // The upgrade buffer-size and line-speed requests end with 0xA5, everything else with 0x0F.
    if (f[2] == 0x20 && f[3] >= 1 && (f[4] == 0x08 || f[4] == 0x0A)) return 0xA5;
    return 0x0F;
}

static void rx_complete() {
    Rx& r = m_rx;
    frame_record(r.card ? r.card->slot : 0, true, r.frame);
    if (!r.card) return;
    const Bytes& f = r.frame;
    if (f[1] != k_address) {
        sim_log("uart: slot %d: frame for address %02X ignored", r.card->slot, f[1]);
        return;
    }
    if (f.back() != expected_end(f)) {
        sim_log("uart: slot %d: command %02X ends with %02X, frame dropped", r.card->slot, f[2], f.back());
        return;
    }
    if (boot_muted(*r.card)) {
        sim_log("uart: slot %d: card silent (mute-after fault)", r.card->slot);
        return;
    }
    Bytes payload(f.begin() + 4, f.end() - 1);
    card_reply(*r.card, card_answer(*r.card, f[2], payload, f.back()));
}

// A card reads only bytes sent at the speed it was told; others reach it as noise.
static bool rx_heard(const Card* card, long baud) {
    static const Card* last_deaf = nullptr;
    if (!card || boot_hears(*card, baud)) {
        last_deaf = nullptr;
        return true;
    }
    if (last_deaf != card) sim_log("uart: slot %d: line at %ld baud, card listens at another speed", card->slot, baud);
    last_deaf = card;
    return false;
}

static void rx_byte(uint8_t b, int64_t t, long baud) {
    Rx& r = m_rx;
    Card* card = epld_uart_card();
    // The boot ROM (programming window, ROM loader) reads the line between request frames.
    if (card && r.st == RxState::idle && r.packet.empty() && isp_rx_byte(*card, b)) return;
    if (!rx_heard(card, baud)) return;
    if (rx_packet_byte(b, t, card)) return;
    if (r.st != RxState::idle && (t - r.last_us > k_frame_gap_us || card != r.card)) {
        sim_log("uart: request cut after %zu bytes", r.frame.size());
        r.st = RxState::idle;
    }
    r.last_us = t;
    switch (r.st) {
    case RxState::idle:
        if (b != k_start) return;  // line noise between frames
        r.frame.assign(1, b);
        r.card = card;
        r.st = RxState::address;
        return;
    case RxState::address: r.st = RxState::id; break;
    case RxState::id: r.st = RxState::length; break;
    case RxState::length:
        r.need = b;
        r.st = b ? RxState::payload : RxState::end;
        break;
    case RxState::payload:
        if (--r.need == 0) r.st = RxState::end;
        break;
    case RxState::end:
        r.frame.push_back(b);
        r.st = RxState::idle;
        rx_complete();
        return;
    }
    r.frame.push_back(b);
}

struct RxByte {
    int64_t due_us;
    uint8_t byte;
    long baud;
};
static std::deque<RxByte> m_rxq;
static int64_t m_rx_line_free_us = 0;

static void rx_run() {
    if (m_rxq.empty()) return;
    epld_drain_all();
    int64_t now = now_us();
    while (!m_rxq.empty() && m_rxq.front().due_us <= now) {
        RxByte x = m_rxq.front();
        m_rxq.pop_front();
        rx_byte(x.byte, x.due_us, x.baud);
    }
    if (!m_rxq.empty()) sim_timer((m_rxq.front().due_us + 999) / 1000, rx_run);
}

static void on_master(short ev) {
    // The firmware's register writes that came before these bytes take effect first. Draining
    // before reading (not after) keeps a select that the firmware writes after the bytes (it
    // moves on to the next card without waiting for an answer) from stealing them.
    epld_drain_all();
    uint8_t buf[512];
    ssize_t n = read(m_pty.master, buf, sizeof buf);
    if (n <= 0) return;
    int64_t now = now_us();
    long baud = m_pty.baud();
    if (!m_line_rate) {
        for (ssize_t i = 0; i < n; ++i) rx_byte(buf[i], now, baud);
        return;
    }
    bool was_empty = m_rxq.empty();
    int64_t t = now > m_rx_line_free_us ? now : m_rx_line_free_us;
    int64_t per = 10000000 / baud;
    for (ssize_t i = 0; i < n; ++i) m_rxq.push_back(RxByte{t += per, buf[i], baud});
    m_rx_line_free_us = t;
    if (was_empty) sim_timer((m_rxq.front().due_us + 999) / 1000, rx_run);
}

std::string card_uart_open() {
    return m_pty.open(on_master);
}

void card_uart_close() { m_pty.close(); }
