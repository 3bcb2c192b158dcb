// The card boot loader used by firmware upgrades (command 0x20 sub-commands other than the
// information, buffer-size and line-speed queries). Not modelled yet: the upgrade work adds it
// here, with the card's program memory and the line-speed switch it asks for.
#pragma once

#include "sim_chassis.h"

#include <vector>

// Builds the boot loader's answer to sub-command payload[0]; false when it does not answer.
bool boot_answer(Card& card, const Bytes& payload, uint8_t end, std::vector<Bytes>& out);
