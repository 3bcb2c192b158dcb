/*
 * Keeps, per slot, whether a card's boot ROM waits for the sync byte or runs its loader.
 * isp_power_changed, called on EPLD power-bit changes, creates and resets the slot's entry.
 * isp_rx_byte then decides for each firmware byte whether the ROM takes it. A slot whose power bit
 * never changed has no entry, so its bytes are never taken and its state reads as the defaults.
 */
#include "sim_isp.h"

#include "sim_card.h"
#include "sim_log.h"
#include "sim_loop.h"

#include <map>

namespace {

struct Rom {
    int64_t power_on_ms = -1;  // -1: off, or on since before the simulator watched
    bool listening = false;  // no byte has reached the card since its power-on
    bool loader = false;
    // Counts every byte since the loader started or was cleared, while last is capped.
    uint64_t received = 0;
    Bytes last;
};

std::map<int, Rom> m_roms;  // by slot

bool in_window(const Rom& r) {
    // The window is open only while the card is powered, no byte has arrived yet, the loader is
    // not running, and at most 5000 ms have passed.
    return r.power_on_ms >= 0 && r.listening && !r.loader && sim_now_ms() - r.power_on_ms <= k_isp_window_ms;
}

}  // namespace

void isp_power_changed(const Card& card, bool on) {
    // Creates the slot's entry on its first power change.
    Rom& r = m_roms[card.slot];
    if (r.loader) sim_log("isp: slot %d: power lost, ROM loader ends after %llu bytes", card.slot,
                          (unsigned long long)r.received);
    r.loader = false;
    r.listening = on;
    r.power_on_ms = on ? sim_now_ms() : -1;
}

bool isp_rx_byte(const Card& card, uint8_t b) {
    auto it = m_roms.find(card.slot);
    if (it == m_roms.end()) return false;
    Rom& r = it->second;
    if (r.loader) {
        ++r.received;
        r.last.push_back(b);
        // Drops the oldest excess so at most k_isp_keep bytes stay.
        if (r.last.size() > k_isp_keep) r.last.erase(r.last.begin(), r.last.begin() + (r.last.size() - k_isp_keep));
        card_uart_send(card, Bytes{b});
        return true;
    }
    // Only the first byte after power-on can be the sync: the firmware's traffic or line noise
    // closes the window.
    bool sync = b == k_isp_sync && in_window(r);
    // Any byte, sync or not, closes the window.
    r.listening = false;
    if (!sync) return false;
    r.loader = true;
    r.received = 0;
    r.last.clear();
    sim_log("isp: slot %d: sync in the programming window, ROM loader runs", card.slot);
    card_uart_send(card, Bytes{k_isp_ack});
    return true;
}

IspState isp_state(const Card& card) {
    IspState s;
    auto it = m_roms.find(card.slot);
    if (it == m_roms.end()) return s;
    s.window = in_window(it->second);
    s.loader = it->second.loader;
    s.received = it->second.received;
    s.last = it->second.last;
    return s;
}

void isp_clear(const Card& card) {
    auto it = m_roms.find(card.slot);
    if (it == m_roms.end()) return;
    // Clearing keeps the loader running.
    it->second.received = 0;
    it->second.last.clear();
}

bool isp_send(const Card& card, const Bytes& b) {
    auto it = m_roms.find(card.slot);
    if (it == m_roms.end() || !it->second.loader) return false;
    card_uart_send(card, b);
    return true;
}
