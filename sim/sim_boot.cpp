#include "sim_boot.h"

#include "sim_log.h"

bool boot_answer(Card& card, const Bytes& payload, uint8_t end, std::vector<Bytes>& out) {
    sim_log("card %d: upgrade sub-command %02X not modelled, no answer", card.slot, payload.empty() ? 0 : payload[0]);
    return false;
}
