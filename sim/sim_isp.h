// A card's programming window and its boot ROM loader, reached through the card UART while the
// firmware bridges the user RS-232 port to the card (card programming pass-through).
//
// After the EPLD switches a card's power bit on, the card's boot ROM looks at the first byte that
// reaches the card: when it is the sync byte k_isp_sync and comes within k_isp_window_ms, it is
// answered k_isp_ack and the card runs its ROM loader; until the card loses power, the loader sends every byte it receives
// back unchanged (loopback) and keeps what it received for the control socket, which can also make
// the loader send bytes of its own. Outside the window and the loader the card speaks its normal
// request protocol; a sync byte is line noise there.
#pragma once

#include "sim_chassis.h"

#include <cstdint>

constexpr uint8_t k_isp_sync = 0x7F;
constexpr uint8_t k_isp_ack = 0x79;
constexpr int64_t k_isp_window_ms = 5000;  // real time, as the programming tool counts it
constexpr size_t k_isp_keep = 65536;       // received bytes kept for the control socket

struct IspState {
    bool window = false;  // the boot ROM waits for the sync now (no byte since power-on)
    bool loader = false;  // the ROM loader runs
    uint64_t received = 0;  // bytes the loader received since the last clear
    Bytes last;  // the last k_isp_keep of them
};

// The EPLD switched the card's power bit.
void isp_power_changed(const Card& card, bool on);
// A byte from the firmware for the card the line reaches, between request frames. True when the
// boot ROM or its loader took it.
bool isp_rx_byte(const Card& card, uint8_t b);
IspState isp_state(const Card& card);
// Forgets what the loader received.
void isp_clear(const Card& card);
// Makes the loader send bytes to the firmware; false when the card is not in its loader.
bool isp_send(const Card& card, const Bytes& b);
