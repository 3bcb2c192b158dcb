// EPLD register functions: card power and presence, the card UART pipe
// selection, LEDs and the chassis size.
//
// Locks: the UART lock is the switching lock (mox_dsw_lock) followed by the
// recursive UART mutex, always in that order. mox_exf_board_uartpipe_open
// takes it and keeps it until the matching mox_exf_board_uartpipe_close, so a
// pipe selection and the card exchanges inside the bracket are atomic per
// thread. The bracket nests for the same pipe; a caller closes the pipe it
// opened before it opens another.
//
// Card programming holds the line: once mox_exf_board_uartpipe_force_open has
// run, the card it selected keeps the line until the daemon restarts, and
// every bracket is refused (status 4), so no other card traffic can take the
// line away from the programming tool.
//
// Status: 0 success, 1 bad group/board or pointer, 2 see each function,
// 3 a register write failed.
#pragma once

#include <cstdint>

typedef enum MOX_ENUM_EXF_BOARD_TYPE {
    em_exf_board_type_in = 0,
    em_exf_board_type_out = 1,
    em_exf_board_type_aux = 2,
    em_exf_board_type_arm = 3,
} exf_board_type;

typedef enum MOX_ENUM_EXF_BOARD_POWER {
    em_exf_board_power_off = 0,
    em_exf_board_power_on = 1,
} exf_board_power;

typedef enum MOX_ENUM_EXF_LED_NAME {
    em_exf_led_cb_d3 = 0,
    em_exf_led_cb_d4 = 1,
    em_exf_led_mb_0 = 2,
    em_exf_led_mb_1 = 3,
} exf_led_name;

// Link id of no selected pipe.
#define MOX_EXF_LINK_NONE 0x8000

int mox_exf_class_init();
void mox_exf_class_destroy();

void mox_exf_uart_lock();
void mox_exf_uart_unlock();
// Takes both locks or neither: 0 or -1.
int mox_exf_uart_trylock();

// 2 when the presence register cannot be read.
int mox_exf_board_is_online(uint8_t group, uint8_t b, uint8_t* bit);
int mox_exf_board_is_active(uint8_t group, uint8_t b, uint8_t* active);
int mox_exf_board_power(uint8_t group, uint8_t b, uint8_t on);
int mox_exf_board_power_force(uint8_t group, uint8_t b, uint8_t on);
// On: 8 steps, one more card per group each step (24 writes, 100 ms apart).
int mox_exf_board_power_all(uint8_t on);
// Chassis size in ports (128, 64, 32 or 16); 2 when the read fails.
int mox_exf_device_box_version(uint16_t* ports);

// 2: card not active, 4: the line is held by card programming (lock not
// taken in either case).
int mox_exf_board_uartpipe_open(uint8_t group, uint8_t b);
// 2: (group, b) is not the selected pipe, or the caller holds no bracket.
int mox_exf_board_uartpipe_close(uint8_t group, uint8_t b);
// Card programming: selects (group, b) without the presence check and holds
// the line for it from now on (see above). It waits for a bracket in progress
// to end, so that no exchange with another card is cut mid-frame. Calling it
// again moves the hold to another card.
int mox_exf_board_uartpipe_force_open(uint8_t group, uint8_t b);
// 1 once card programming holds the line.
int mox_exf_board_uartpipe_is_held();
int mox_exf_board_uartpipe_all_close();
uint16_t mox_exf_board_uartpipe_get_select();

void mox_exf_lamp_on(uint8_t led);
void mox_exf_lamp_off(uint8_t led);
// One main-loop pass of the run lamp (LED 0): it changes state every 22nd
// pass. The count starts with the lamp off at mox_exf_class_init.
void mox_sys_run_lamp();
void mox_exf_epld_reset();
