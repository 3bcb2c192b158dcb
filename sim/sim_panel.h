// The panel board on its serial line (ttyPSC3): the LCD, the key LEDs and the backlight, the keys
// with their reports and repeats, and the system-detect unit behind the board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

enum class PanelFault { none, silent, foreign, garbled };

// Opens the pty and returns the name of its slave ("" with errno on failure).
std::string panel_uart_open();
void panel_uart_close();
void panel_set_line_rate(bool on);
// Back to power-on: blank LCD, LEDs dark, every key enabled and released, no fault.
void panel_reset();

// The board's answers to one complete frame from the firmware (start byte to check byte); the
// frame also changes the board's state. Faults are not applied here.
std::vector<Bytes> panel_answer(const Bytes& frame);
// Feeds bytes from the firmware into the board's receiver, as they arrive on the line.
void panel_receive(const uint8_t* b, size_t n);

struct PanelState {
    std::string lcd[2];  // 40 characters each
    uint32_t steady = 0;
    uint32_t blink = 0;
    uint32_t keys_enabled = 0;
    uint32_t held = 0;
};
PanelState panel_state();

enum class KeyAction { tap, down, up };
// Key bits (bit n = key n) for a name: 0-9, ESC, ENTER, EXIT, DEFAULT, TAKE, MENU, LOCK, or names
// joined by '+' for keys pressed together. 0 for an unknown name.
uint32_t panel_key_bits(const std::string& name);
void panel_key(uint32_t bits, KeyAction action);

// Fault on the board; count > 0 ends it after that many requests (silent, foreign) or frames sent
// (garbled).
void panel_set_fault(PanelFault f, unsigned count);
PanelFault panel_fault();
// Puts raw bytes on the line from the board's side.
void panel_send_raw(const Bytes& b);

struct PanelFrame {
    uint64_t seq;
    bool from_board;
    Bytes bytes;
};
const std::vector<PanelFrame>& panel_log();
void panel_log_clear();
