// Device state: brings the device up in a fixed order, restores the stored
// settings and routes, powers and discovers the cards, keeps the model in
// step with them (one board per refresh step of the main loop), detects
// signal and display changes, and carries the whole-device resets.
//
// Board activity code (mox_dst_get_board_active_flag): bit 0 presence of the
// card, bits 2-1 the model's BOARD_ONLINE state; 16 when the board is not
// valid for this device or a read failed.
#pragma once

#include <cstdint>

#define MOX_DST_FACTORY_FLAG_FILE "/nandflash/mox_fct_flag.tmp"
// Factory flag values.
#define MOX_DST_FLAG_NORMAL 0
#define MOX_DST_FLAG_FACTORY 33
#define MOX_DST_FLAG_REPOWER 90
#define MOX_DST_BOARD_INVALID 16
// Failure count after which an error-state card is tried afresh.
#define MOX_DST_ERROR_RETRY_STEPS 50

int mox_dst_class_init();
void mox_dst_class_destroy();

// One refresh step of the main loop; the new step counter (0 at the end of
// a cycle of 17 steps: inputs 0-7, outputs 0-7, the test board).
int mox_dst_auto_refresh_device();
uint8_t mox_dst_get_autorefresh_counter();
// Every board: inputs 0-7, then outputs 0-8.
int mox_dst_refresh_device();
// 0 done, 1 board not valid, 2 the card did not answer.
int mox_dst_refresh_inboard(uint8_t b);
int mox_dst_refresh_outboard(uint8_t b);
int mox_dst_get_board_active_flag(uint8_t ioflag, uint8_t b);
int mox_dst_attach_board(uint8_t ioflag, uint8_t b);
int mox_dst_detach_inboard(uint8_t b);
int mox_dst_detach_outboard(uint8_t b);
// Signal change detection of one input with its new signal byte.
int mox_dst_inport_signal_change(uint8_t in, uint8_t v);
// Tell every output routed from in the new HDCP state (240: signal lost);
// bswchip 1 also re-switches (or blanks) the chip path.
int mox_dst_inport_broadcast_hdcp_status(uint8_t in, uint8_t hdcp, uint8_t bswchip);

int mox_dst_set_factory_flag(uint16_t v);
uint16_t mox_dst_get_factory_flag();

int mox_dst_reset_device_cfg();
int mox_dst_reset_inputport_cfg();
int mox_dst_reset_outputport_cfg();
int mox_dst_reset_device_factory();
int mox_dst_reset_device_repower();
// 0, 1 a count out of range, 2 remainders that do not fit the boards.
int mox_dst_set_device_io(uint8_t in, uint8_t out);
