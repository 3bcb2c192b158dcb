// The card boot loader used by firmware upgrades: boot mode, file information, the raw packet
// transfer with its acknowledgements, the verdict over the received bytes and the reset into the
// new image, which is kept in the state folder. The line-speed switch and larger packets of the
// negotiated transfer are not modelled.
#pragma once

#include "sim_chassis.h"

#include <vector>

constexpr size_t k_boot_packet = 512;
constexpr uint32_t k_boot_max_size = 4u << 20;

// Builds the boot loader's answer to the 0x20 sub-command payload[0] (boot mode, file information,
// reset); false when the card does not answer.
bool boot_answer(Card& card, const Bytes& payload, uint8_t end, std::vector<Bytes>& out);
// True while the card reads raw packets from the line (file information accepted).
bool boot_takes_packets(const Card& card);
// One complete raw packet; returns the acknowledgement and, after the last packet, the verdict.
std::vector<Bytes> boot_packet(Card& card, const Bytes& packet);
// The card lost power: boot mode and any transfer are gone; it comes back in its application when
// that is valid, else in its boot loader.
void boot_power_loss(Card& card);
// The card answers nothing (mute-after fault struck).
bool boot_muted(const Card& card);
// The fault was changed by the control socket.
void boot_fault_changed(Card& card);
// Restores each card's image and validity from the state folder.
void boot_load_state(Chassis& c);
