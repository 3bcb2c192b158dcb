// Q3 module information and maintenance commands: what is plugged in
// (MODULE-INFO?, MODULE-TYPE?, MODULE-VER?, MODULE-HELP?, MODULE-UART?,
// HW-TEMP?), raw service access (MODULE-DBG to a card, MODULE-REG to the
// main-board registers and the crosspoint chip), slot power (MODULE-ISP),
// port pipes (EXT-PORT-POWER), the chip reset (EXT-RESET-SWCHIP) and any
// sub-function of a port (MODULE-FUNC?, MODULE-FUNC).
//
// Commands that select a card's serial line hold it only while they run and
// release it before they reply.
#pragma once

#include <cstdint>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

// The controller's own version: 06.06.0001.
#define MOX_Q3_CORE_VERSION_MAJOR 6
#define MOX_Q3_CORE_VERSION_MINOR 6
#define MOX_Q3_CORE_VERSION_BUILD 1
// Module numbers besides the slots.
#define MOX_Q3_MODULE_CORE 0
#define MOX_Q3_MODULE_TEST_SLOT 200
#define MOX_Q3_MODULE_PANEL_APP 201
#define MOX_Q3_MODULE_PANEL_HW 202
#define MOX_Q3_MODULE_OS 220
// Bytes MODULE-DBG sends and takes back at most.
#define MOX_Q3_DBG_MAX 500

// A parsed MODULE-REG request.
typedef struct MOX_STRUCT_Q3_MODULE_REG {
    char form;         // 'W' EPLD write, 'S' crosspoint chip write, 'R' EPLD read
    uint16_t device;   // EPLD base address / chip number
    uint16_t address;  // register offset / chip register
    uint8_t value;
} MOX_STRUCT_Q3_MODULE_REG;
// 0 or the Q3 error number; numbers outside what the register and chip
// access can address are errors, never written.
int mox_prtl_q3_parse_module_reg(const char* text, MOX_STRUCT_Q3_MODULE_REG* reg);

// MODULE-DBG "slot,cmd,data": 0 or the error; data as bytes (hex pairs).
int mox_prtl_q3_parse_module_dbg(const char* text, int* slot, uint8_t* cmd, uint8_t* data, int* len);

// MODULE-FUNC value → the raw bytes for the card (count in *len), or the
// error: range from the sub-function table and the special rows.
int mox_prtl_q3_module_func_bytes(uint8_t board_type, uint8_t sid, long value, uint8_t* raw, int* len);

// Handlers (rows of the command table).
void mox_prtl_q3_get_module_info(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_type(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_ver(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_help(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_uart(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_hwtemp(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_dbg(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_module_reg(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_fct_isp(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_ext_port_power(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_reset_swchip(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_module_func(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_module_func(const MOX_Q3_REQ& req);
