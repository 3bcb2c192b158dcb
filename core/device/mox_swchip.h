// The crosspoint switching chip(s) of the main board, reached through the
// latch registers of the EPLD (0x0F0-0x0F6): chip register writes, the input
// pipe properties of the 64-port box and the chip reset sequence.
//
// The chip cannot be read back. Callers hold the switching lock
// (mox_dsw_lock) around every write so that the shared data bus is never
// latched by two threads at once.
#pragma once

#include <cstdint>

#define MOX_SWC_PIPES 144
// Chip registers: 0-143 output pipes, 256 + p input pipe p, 0xB9 apply.
#define MOX_SWC_REG_APPLY 0xB9
#define MOX_SWC_REG_INPIPE 256

// Reset and set up the chip(s) of a box of this many ports (16, 32, 64).
int mox_swc_class_init(int ports);
void mox_swc_class_destroy();

// One 8-bit-addressed register write; 0, 1 bad chip, 3 a latch write failed.
int mox_swc_video_chip_write(uint8_t chip, uint8_t reg, uint8_t value);
// One 16-bit-addressed register write (input pipe registers 256 + p).
int mox_swc_video_chip_write_16Addr(uint8_t chip, uint16_t reg, uint8_t value);
// Not supported by the hardware: 255 and value 0.
int mox_swc_video_chip_read(uint8_t chip, uint8_t reg, uint8_t* value);

// Latch one byte into chip's data, address or control latch.
int mox_swchip_set_data(uint8_t chip, uint8_t value);
int mox_swchip_set_addr(uint8_t chip, uint8_t value);
int mox_swchip_set_ctrl(uint8_t chip, uint8_t value);

// Input pipe properties of the 64-port chips (0x27 after initialisation).
uint8_t mox_swc_get_pipe_property(uint8_t pipe);
void mox_swc_set_pipe_property(uint8_t pipe, uint8_t value);
