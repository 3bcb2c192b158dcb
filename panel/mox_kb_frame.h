// Panel-protocol frames as the front-panel program sees them on both links:
// 0xEB, address, command, length N (1..255), N data bytes, check byte. Every
// 0xEB restarts reception and the check byte is not verified, as on the
// core's side. Frames this program sends end with the constant check 0x0F.
//
// Because both peers restart on every 0xEB, a frame whose address, command,
// length or data holds 0xEB would be cut in two on the wire: the builder
// refuses it, so a value from the board, the EEPROM or the core that happens
// to be 0xEB never reaches a peer's parser.
#pragma once

#include <cstddef>
#include <cstdint>

#define MOX_KB_FRAME_START 0xEB
#define MOX_KB_FRAME_CHECK 0x0F
#define MOX_KB_FRAME_MAX (255 + 5)

// Parser states: the header is known once the parser waits for the length.
enum : uint8_t {
    em_kb_rx_hunting = 0, em_kb_rx_start, em_kb_rx_address, em_kb_rx_length, em_kb_rx_data,
    em_kb_rx_check,
};

// The order object of one link: the frame being received, then the frame
// completed (valid until the next byte is fed).
struct MOX_KB_ORDER {
    uint8_t addr = 0;
    uint8_t cmd = 0;
    uint8_t len = 0;
    uint8_t data[256] = {};
    uint8_t state = 0;  // parser state
    uint8_t count = 0;  // data bytes stored
};

// Feeds one byte: 0 the byte completed a frame, 1 more bytes needed.
int mox_kb_unpage(uint8_t byte, MOX_KB_ORDER* order);

// Builds a frame into out: its length, or -1 when len is 0 or above 255,
// out is too small, or any byte after the start byte would be 0xEB.
int mox_kb_frame_build(uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len, uint8_t* out,
                       size_t size);
