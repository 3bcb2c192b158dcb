// MODULE-ISP in its programming form: "slot,baud,databits,parity,stop,wait"
// configures the card programming pass-through for the card in slot and
// hands the device over to it (mox_subisp).
#pragma once

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"
#include "mox_serial.h"
#include "mox_subisp.h"

typedef struct MOX_STRUCT_Q3_MODULE_ISP {
    long slot = 0;
    UART_PARAM param{};
    int wait = 0;
} MOX_STRUCT_Q3_MODULE_ISP;

// Reads the programming form from a parameter text as the dispatcher hands
// it over (no blanks, one trailing space). 0 and *out filled; em_q3_err_form
// when the text is not six numbers; em_q3_err_range for a slot outside 1-16,
// a wait outside 0-MOX_SUBISP_WAIT_MAX or line parameters the lines cannot
// take.
int mox_prtl_q3_parse_module_isp(const char* text, MOX_STRUCT_Q3_MODULE_ISP* out);
// The programming form's handler: text is the parameter text.
void mox_prtl_q3_module_isp_program(const MOX_Q3_REQ& req, const char* text);
