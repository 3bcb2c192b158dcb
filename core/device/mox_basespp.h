// Byte access to the EPLD registers through the node "/dev/sppchar".
//
// The node decides the back end when it is opened: a character device (the
// board) gets the register ioctl requests; a Unix stream socket (the virtual
// device's simulator) gets the 4-byte message protocol of sim/PROTOCOL.md, and
// its hello message sets the hardware-wait scale.
//
// Writes are pipelined: a write returns once its message is queued on the
// socket (the stream keeps the order). A read waits for its answer. One lock
// per message: a read holds it until its answer has arrived, so threads never
// interleave inside a message.
//
// Status: 0 success, 1 device not open or null buffer, 2 request failed.
#pragma once

#include <cstdint>

#define MOX_BSPP_DEVICE "/dev/sppchar"

int mox_bspp_class_init();
void mox_bspp_class_destroy();
void mox_bspp_reset();
// 1 while the node is open.
int mox_bspp_is_open();

int mox_bspp_write_byte(uint16_t baddr, uint16_t offset, uint8_t value);
int mox_bspp_read_byte(uint16_t baddr, uint16_t offset, uint8_t* value);

// Transfer min(n, buflen) bytes, to consecutive addresses when autoaddoff is
// non-zero, else all at the same address. Returns the bytes transferred
// before the first failure, -1 when the node is not open or buf is null.
int mox_bspp_write_byte_n(uint16_t baddr, uint16_t start, int autoaddoff, int n, const uint8_t* buf,
                          int buflen);
int mox_bspp_read_byte_n(uint16_t baddr, uint16_t start, int autoaddoff, int n, uint8_t* buf,
                         int buflen);
