// The panel protocol's command set: one row per command byte, each with a
// small handler that reads the request from the order object and leaves the
// reply in it. Unknown command bytes are answered MOXA_BACK_NOCMD.
//
// Wire conventions: ports and presets are 0-based; an input at or above the
// number of active inputs means "no input"; a selector byte's lowest bit
// chooses the side (1 input, 0 output) while the device model takes 0 for
// input and 1 for output.
#pragma once

#include <cstdint>

#include "mox_prtl_la.h"

typedef void (*MOX_LA_HANDLER_FN)(MOX_STRUCT_ORDER_OBJ* order);

typedef struct MOX_STRUCT_LA_CMD {
    uint8_t cmd;
    MOX_LA_HANDLER_FN handler;
} MOX_STRUCT_LA_CMD;

// The factory reset stops the description file's writer first; the program
// installs the stopper (the protocols do not reach the configuration file).
typedef int (*MOX_LA_CFGFILE_OPT_FN)();
void mox_prtl_la_set_cfgfile_opt(MOX_LA_CFGFILE_OPT_FN disable);

void mox_prtl_la_subfun_class_init();
void mox_prtl_la_subfun_class_destroy();
// Runs the handler of order->order_id, or replies MOXA_BACK_NOCMD.
void mox_prtl_la_subfun_dispatch(MOX_STRUCT_ORDER_OBJ* order);
// The command table's row for cmd, or null.
const MOX_STRUCT_LA_CMD* mox_prtl_la_subfun_find(uint8_t cmd);

void mox_prtl_la_subfun_cmd_00(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_01(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_02(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_03(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_04(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_0D(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_0F(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_1B(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_20(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_2A(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_2D(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_80(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_9C(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_9E(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_9F(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_A1(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_A2(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_E3(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_FA(MOX_STRUCT_ORDER_OBJ* order);
void mox_prtl_la_subfun_cmd_FD(MOX_STRUCT_ORDER_OBJ* order);
