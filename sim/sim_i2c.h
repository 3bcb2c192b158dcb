// The I2C bus with the panel EEPROM: a 256-byte 24C02 at chip address 0x54, kept in the state
// folder, served on a Unix socket with a small binary request format (PROTOCOL.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class EepromFault { none, noread, nowrite, absent };

constexpr uint8_t k_eeprom_chip = 0x54;

// Loads the EEPROM from state_dir (0xFF everywhere when there is none) and serves path.
bool i2c_listen(const std::string& path, const std::string& state_dir);
// Sets where the EEPROM is kept and loads it; used by i2c_listen and by the tests.
void eeprom_load(const std::string& state_dir);

// Handles the first request in buf[0 .. n): returns the answer bytes and sets used to the request's
// length; returns an empty answer with used 0 while the request is incomplete.
std::vector<uint8_t> i2c_transfer(const uint8_t* buf, size_t n, size_t& used);

const std::array<uint8_t, 256>& eeprom_bytes();
// Writes bytes from addr on (the address wraps at 256) and saves the EEPROM.
void eeprom_set(uint8_t addr, const std::vector<uint8_t>& bytes);
void eeprom_fill(uint8_t value);
void eeprom_set_fault(EepromFault f);
EepromFault eeprom_fault();
