// I2C access (the panel EEPROM) and the routing table the panel keeps in it.
// "/dev/i2c-0" is a character device on the board (Linux I2C ioctls) and a
// Unix stream socket in the virtual device (requests 'R'/'W', chip, register,
// count; answers 'A', status, count, then the bytes of a read). Callers are
// serialised by one lock; one connection carries every request.
#pragma once

#include <cstdint>

#define MOX_BI2C_DEVICE "/dev/i2c-0"
#define MOX_EEPROM_CHIP 0x54
#define MOX_EEPROM_SIZE 256
// Routing-table layout: magic 0xAA 0x55, then 0x0E 0x02; inputs from 4,
// outputs from 0x46, one byte each.
#define MOX_EEPROM_IN_BASE 0x04
#define MOX_EEPROM_OUT_BASE 0x46
#define MOX_EEPROM_PAGE 8

// 0 opened, -1 not. Opening again replaces the connection.
int mox_bi2c_open(const char* path = MOX_BI2C_DEVICE);
void mox_bi2c_close();
// count 1..255 bytes at reg of the 7-bit chip: 0, or -1 (no device,
// refused, transport failure).
int mox_bi2c_read_bytes(uint8_t chip, uint8_t reg, uint8_t* buf, int count);
int mox_bi2c_write_bytes(uint8_t chip, uint8_t reg, const uint8_t* buf, int count);
int mox_bi2c_read_byte(uint8_t chip, uint8_t reg, uint8_t* value);
int mox_bi2c_write_byte(uint8_t chip, uint8_t reg, uint8_t value);

// Bus-level forms: bus 0 only (others do nothing and return -1); the chip is
// MOX_EEPROM_CHIP + chip_index.
int mox_i2c_init();
int mox_readiicbytes(int bus, int chip_index, uint8_t reg, uint8_t* buf, int count);
int mox_writeiicbytes(int bus, int chip_index, uint8_t reg, const uint8_t* buf, int count);

// Writes the identity routing table when the EEPROM holds none. 0 a table
// was there (left alone), 1 written and read back equal, -1 the EEPROM could
// not be read (nothing written), -2 a write or the read-back failed. The body
// is written before the header, so a table cut short never looks valid.
int mox_kb_eeprom_routes_init(int n_in, int n_out);
