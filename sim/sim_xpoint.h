// The crosspoint chip(s) behind the EPLD latch registers 0x0F0-0x0F6: the latches, each chip's
// register file with its apply strobe, and the route the chips make, read back through the pipe
// tables of the box.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Called by the EPLD for every write to 0x0F0-0x0F6.
void xpoint_epld_write(uint16_t addr, uint8_t value);
// Power-on state: latches released, every register 0xFF, nothing applied.
void xpoint_init();
// For every output port 1 ... box + 1 (skipping positions a double-link card lacks): the input
// port feeding all its pipes, 0 when none does, -1 when several do.
std::vector<std::pair<int, int>> xpoint_routes();
// The applied value of one chip register (for tests and the control socket).
uint8_t xpoint_register(int chip, int reg);
