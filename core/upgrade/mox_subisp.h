// Card programming pass-through (module tag "subisp"): the device becomes a
// transparent serial bridge between the user RS-232 port (serial 3) and the
// card UART (serial 5) connected to one card, so that an outside tool can
// program the card's microcontroller through its boot loader.
//
// Lifecycle: idle (0) -> requested (1) by mox_subisp_set_into -> running (2)
// once the main loop has called mox_subisp_handle. Only a restart of the
// daemon ends it. From the first configuration on, the card line is held for
// the chosen card (mox_exf_board_uartpipe_force_open), so no other card
// traffic can reselect it.
//
// Threads: mox_subisp_setcom and mox_subisp_set_into run in port threads,
// mox_subisp_handle in the main thread, the bridge in its own detached
// thread. The module record is the source file's own; the fields the bridge
// reads after it started (the power-on bookkeeping) are atomics, and a later
// configuration applies its line parameters to the open descriptors directly.
#pragma once

#include <cstdint>

#include "mox_exfunction.h"
#include "mox_serial.h"

// The longest wait before the card is powered again, in seconds.
#define MOX_SUBISP_WAIT_MAX 20

typedef enum MOX_ENUM_SUBISP_MODE {
    em_subisp_idle = 0,
    em_subisp_requested = 1,
    em_subisp_running = 2,
} MOX_ENUM_SUBISP_MODE;

// 1 when the line parameters can be applied to both lines (a rate the serial
// layer knows, 7 or 8 data bits, parity N/O/E/S, 1 or 2 stop bits), else 0.
int mox_subisp_param_valid(const UART_PARAM* uart_param);

// Configures the bridge for board b_id (0-7) of group b_type (input or
// output): holds the card line for that card, stores the parameters, powers
// the card's pair off and arms its power-on wait_time seconds after the
// bridge starts (0: it stays off until powered by hand). While the bridge
// runs, the new parameters apply to both lines at once and the power-on wait
// starts again. 0, or -1 (nothing changed) for a bad group, board, parameter
// record or wait, or when the lines refuse the parameters.
int mox_subisp_setcom(MOX_ENUM_EXF_BOARD_TYPE b_type, int b_id, const UART_PARAM* uart_param, int wait_time);
// Requests the switch-over (mode 1).
void mox_subisp_set_into();
// The mode (MOX_ENUM_SUBISP_MODE).
uint8_t mox_subisp_check();
// Switches the device into bridge mode: removes the serial control ports and
// the web pipe, closes the card protocol's line, opens both lines with the
// parameters and starts the bridge. Main thread, when mox_subisp_check is 1.
void mox_subisp_handle();
// Body of the bridge thread (module is the module record).
void* mox_subisp_connect_thread(void* module);
