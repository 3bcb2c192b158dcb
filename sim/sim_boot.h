// The card boot loader used by firmware upgrades: boot mode, file information, the raw packet
// transfer with its acknowledgements, the verdict over the received bytes and the reset into the
// new image, which is kept in the state folder; and the negotiated transfer to a chip on the card
// (segment handshake, packet size, line speed id, second verdict).
#pragma once

#include "sim_chassis.h"

#include <vector>

constexpr size_t k_boot_packet = 512;
constexpr uint32_t k_boot_max_size = 4u << 20;
// Size ids 0-2 (512, 1024, 4096 bytes) and line speed ids 1-6 (9600 ... 230400 baud) the cards list.
extern const Bytes k_boot_buffer_ids;
extern const Bytes k_boot_speed_ids;

// Builds the answer to the 0x20 sub-command payload[0] (boot mode, file information, reset,
// segment handshake, buffer-size and line-speed settings); false when the card does not answer.
bool boot_answer(Card& card, const Bytes& payload, uint8_t end, std::vector<Bytes>& out);
// True while the card reads raw packets from the line (file information accepted).
bool boot_takes_packets(const Card& card);
// Size of the packets the card reads now.
size_t boot_packet_size(const Card& card);
// One complete raw packet; returns the acknowledgement and, after the last packet, the verdict.
std::vector<Bytes> boot_packet(Card& card, const Bytes& packet);
// The card lost power: boot mode and any transfer are gone; it comes back in its application when
// that is valid, else in its boot loader.
void boot_power_loss(Card& card);
// The card answers nothing (mute-after fault struck).
bool boot_muted(const Card& card);
// The card decodes bytes sent at this line speed (the speed it was last told, 19200 from power-on).
bool boot_hears(const Card& card, long baud);
// That speed in baud.
long boot_speed(const Card& card);
// The fault was changed by the control socket.
void boot_fault_changed(Card& card);
// Restores each card's image and validity from the state folder.
void boot_load_state(Chassis& c);
