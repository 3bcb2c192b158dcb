// The EPLD: the register map (card power, presence, card UART pipe, LEDs, chassis size, crosspoint
// latch interface) and the register socket that the firmware's access layer talks to.
#pragma once

#include "sim_chassis.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t k_reg_uart_master = 0x018;
constexpr uint16_t k_reg_uart_select[3] = {0x019, 0x01A, 0x01B};
constexpr uint16_t k_reg_uart_arm = 0xC00;
constexpr uint16_t k_reg_power[3] = {0x01C, 0x01D, 0x01E};
constexpr uint16_t k_reg_presence[3] = {0xF44, 0x020, 0x021};
constexpr uint16_t k_reg_led[2] = {0x02E, 0x02F};
constexpr uint16_t k_reg_box = 0xAAA;

struct RegWrite {
    uint64_t seq;
    uint16_t addr;
    uint8_t value;
};

void epld_init();
// Creates the register socket at path and serves it. Returns false with errno set on failure.
bool epld_listen(const std::string& path);
// Reads and applies everything already queued on every register connection.
void epld_drain_all();

uint8_t epld_read(uint16_t addr);
void epld_write(uint16_t addr, uint8_t value);

// The card the card UART reaches now (selected, present and powered), or nullptr.
Card* epld_uart_card();
bool epld_card_powered(const Card& card);

void epld_set_scale(uint32_t permille);
uint32_t epld_scale();

const std::vector<RegWrite>& epld_reglog();
void epld_reglog_clear();
