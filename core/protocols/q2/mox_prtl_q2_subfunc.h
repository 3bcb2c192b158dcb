// The Q2 dispatch table: one row per implemented instruction with its
// addressing rule, the rules of its two parameters and its handler. The
// dispatcher (mox_prtl_q2_handle_page) applies the addressing and parameter
// rules, sends the echo reply of a command and only then calls the handler,
// so a handler acts and, for a query, fills in its answer.
#pragma once

#include <cstdint>

#include "mox_prtl_q2.h"

#define MOX_Q2_CMD_NUM 64

// Who a frame is for, and who hears about it.
typedef enum MOX_EM_Q2_ADDRESSING {
    // Byte 4 with this machine's number: echo reply, then execute; with bit 6
    // and another number: execute silently; otherwise ignored. Format and
    // range errors are answered only to this machine's number.
    em_q2_addr_command = 0,
    // Byte 4 exactly 0x80 | this machine's number, else error 1; the handler
    // answers.
    em_q2_addr_query = 1,
    // Only this machine's number is stored (after the echo reply); any other
    // number, also with bit 6, is answered with error 2.
    em_q2_addr_load = 2,
} MOX_EM_Q2_ADDRESSING;

// Rule of one parameter byte (its low seven bits).
typedef enum MOX_EM_Q2_PARAM_KIND {
    em_q2_param_free = 0,   // the row's check or the handler decides
    em_q2_param_fixed = 1,  // must equal lo, else error 1
    em_q2_param_range = 2,  // lo ... upper bound, else error 2
} MOX_EM_Q2_PARAM_KIND;

// Upper bound of a range: a number, or one of the process-wide amounts.
typedef enum MOX_EM_Q2_LIMIT {
    em_q2_limit_value = 0,
    em_q2_limit_inputs = 1,
    em_q2_limit_outputs = 2,
    em_q2_limit_setups = 3,
} MOX_EM_Q2_LIMIT;

typedef struct MOX_STRUCT_Q2_PARAM_RULE {
    MOX_EM_Q2_PARAM_KIND kind;
    uint8_t lo;
    MOX_EM_Q2_LIMIT limit;
    uint8_t hi;  // with em_q2_limit_value
} MOX_STRUCT_Q2_PARAM_RULE;

typedef struct MOX_STRUCT_Q2_CMD {
    uint8_t instr;
    const char* name;
    MOX_EM_Q2_ADDRESSING addressing;
    MOX_STRUCT_Q2_PARAM_RULE param1;  // byte 2
    MOX_STRUCT_Q2_PARAM_RULE param2;  // byte 3
    // Rules that tie the two parameters together: 0 or the error number.
    int (*check)(const Q2_GLOBAL_VALU* g);
    void (*handler)(PORT_PARAM* port, Q2_GLOBAL_VALU* g);
} MOX_STRUCT_Q2_CMD;

// Row of instruction instr (0-63), or null when it has no handler.
const MOX_STRUCT_Q2_CMD* mox_prtl_q2_cmd_entry(int instr);
// 0 when both parameter bytes of frame (cmdbuff) follow the row's rules and
// its check, else the error number to answer.
int mox_prtl_q2_check_params(const MOX_STRUCT_Q2_CMD* row, const Q2_GLOBAL_VALU* g);
