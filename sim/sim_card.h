// The card UART: the pseudo-terminal whose far end is the firmware's /dev/ttyPSC4, the line that the
// EPLD connects to one card at a time, and each card's microcontroller answering requests.
#pragma once

#include "sim_chassis.h"

#include <cstdint>
#include <string>
#include <vector>

struct FrameRecord {
    uint64_t seq;
    int slot;  // 0 when the line reached no card
    bool request;  // true: firmware to card; false: card to firmware
    Bytes bytes;
};

// Creates the pty pair; returns the slave path ("" with errno set on failure).
std::string card_uart_open();
void card_uart_close();
void card_set_line_rate(bool on);
// Puts raw bytes from card on the line (paced like its answers), without a frame record.
void card_uart_send(const Card& card, const Bytes& b);

const std::vector<FrameRecord>& card_frames();
void card_frames_clear();

// Builds the answer frames of card to one request (id, payload). Exposed for the boot loader and
// tests of single commands; normal traffic goes through the pty.
std::vector<Bytes> card_answer(Card& card, uint8_t id, const Bytes& payload, uint8_t end);
