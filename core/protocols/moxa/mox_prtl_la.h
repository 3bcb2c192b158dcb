// The panel protocol ("moxa"): the framed binary request/reply protocol
// between the core and the front-panel program, and the format of the
// unsolicited panel notices.
//
// Frame: 0xEB, address, command, length N (1..255), N data bytes, check
// byte. Every 0xEB restarts reception; the check byte is never verified.
// Replies carry the request's address and command and the 8-bit sum of
// address..data as check byte (0x14 when that sum is 0xEB).
//
// Threads: each port has its own order object and is served only by its own
// port thread, so nothing here takes a lock. Notices written by other
// threads (mox_ctc_broadcast) may fall between two frames of a multi-frame
// reply; each frame is written whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_port_ctrl.h"

#define MOXA_FRAME_START 0xEB
#define MOXA_CHECK_SUBSTITUTE 0x14
// Wildcard addresses every device accepts.
#define MOXA_ADDR_ANY 0x00
#define MOXA_ADDR_ANY2 0x50
// Address of the core's own notices.
#define MOXA_ADDR_NOTICE 0x90

// Single-byte reply statuses.
#define MOXA_BACK_OK 0xFA
#define MOXA_BACK_NOCMD 0xF1
#define MOXA_BACK_FAIL 0xF2
#define MOXA_BACK_BUSY 0xF4
#define MOXA_BACK_PARAM 0xF7

#define MOXA_ORDER_BUFF_LEN 520
// Reply frames are built in a buffer of this size; a longer reply is dropped.
#define MOXA_REPLY_BUFF_LEN 300
// opt_flag after handling: restart the device once the reply is written.
#define MOXA_OPT_RESTART (-100)

// Staging area of multi-request EDID transfers inside order_vbuffer: the
// port id byte, then 256 EDID bytes. It survives between requests.
#define MOXA_EDID_STAGE_PORT 256
#define MOXA_EDID_STAGE_DATA 257

typedef struct MOX_STRUCT_ORDER_OBJ {
    int order_addr;   // address of the frame; a handler may rewrite it for the reply
    int order_id;     // command byte
    int order_vlen;   // request data length; the reply's after handling
    uint8_t order_vbuffer[MOXA_ORDER_BUFF_LEN];  // request data; the reply's after handling
    // Receiving: parser state (low byte) and data count (next byte).
    // Handling: further reply frames to send (> 0), or MOXA_OPT_RESTART.
    int opt_flag;
} MOX_STRUCT_ORDER_OBJ;
typedef MOX_STRUCT_ORDER_OBJ MOX_AORDER_OBJECT;

// Protocol slots (registered with mox_prtl_register(em_prtl_type_moxa, ...)).
int mox_prtl_la_init(void** global_variable_out, PRTL_INTERFACE* moxa_interface);
int mox_prtl_la_destroy(void** global_variable);
void mox_prtl_la_class_init();
void mox_prtl_la_class_destroy();
void mox_prtl_la_hello(PORT_PARAM* port);
void mox_prtl_la_iapmsg(PORT_PARAM* port);
// Reads one byte: 0 it completed a frame, -1 nothing complete (or no order
// object), -2 the transport read failed.
int mox_prtl_la_unpage(PORT_PARAM* port);
// Handles the completed frame and writes its reply frame(s).
void mox_prtl_la_handle_page(PORT_PARAM* port);

// Parser over len bytes: 0 a frame completed (the rest is not consumed;
// *used, when given, says how many bytes were taken), 1 more bytes needed,
// 2 missing buffer or object.
int mox_prtl_la_cmd_unpage(const uint8_t* buf, size_t len, MOX_STRUCT_ORDER_OBJ* order,
                           size_t* used = nullptr);
// Busy gate, address check and dispatch; the reply is left in order.
int mox_prtl_la_order_handle(MOX_STRUCT_ORDER_OBJ* order);
// Builds the reply frame: 0 built, 1 missing argument, 2 buffer too small,
// 3 data length 0 (nothing to send).
int mox_prtl_la_cmd_page(const MOX_STRUCT_ORDER_OBJ* order, uint8_t* out, size_t size, int* framelen);
// 0 accepted, 1 address or sync setting unreadable, 2 foreign address with
// command sync off.
int log_prtl_la_check_address(uint8_t addr);
// Makes the reply one status byte.
void mox_prtl_la_subfun_set_backflag(MOX_STRUCT_ORDER_OBJ* order, uint8_t status);
