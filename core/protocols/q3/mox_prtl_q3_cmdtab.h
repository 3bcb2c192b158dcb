// Q3 command table: the 129 commands of the ASCII protocol as one array of
// data (id, name with its one trailing space, handler, help and syntax
// texts). The dispatcher looks names up here; HELP prints ids 8 to 107.
//
// A null handler marks a command whose handler is not built yet: the
// dispatcher answers it like an unknown command, and HELP still lists it.
// The last columns say what the dispatcher checks before the handler runs:
// the parameter rule with its error, for an abbreviation the id of the
// long form whose name the reply carries, and whether the command still runs
// while an upgrade job runs or while a card is being programmed (the
// pass-through owns the card line then, and the others answer busy). A new command is one row and one
// handler; the handler only parses its parameters and answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_port_ctrl.h"

typedef enum MOX_EM_CMD_ID {
    e_mox_prtl_q3_set_fct_model = 0,
    e_mox_prtl_q3_set_fct_sn = 1,
    e_mox_prtl_q3_set_fct_mac = 2,
    e_mox_prtl_q3_set_fct_io = 3,
    e_mox_prtl_q3_get_module_help = 4,
    e_mox_prtl_q3_set_module_dbg = 5,
    e_mox_prtl_q3_set_module_reg = 6,
    e_mox_prtl_q3_get_load_info = 7,
    e_mox_prtl_q3_get_ok = 8,
    e_mox_prtl_q3_get_model = 9,
    e_mox_prtl_q3_get_name = 10,
    e_mox_prtl_q3_set_name = 11,
    e_mox_prtl_q3_set_name_rst = 12,
    e_mox_prtl_q3_get_build_date = 13,
    e_mox_prtl_q3_get_version = 14,
    e_mox_prtl_q3_get_prot_ver = 15,
    e_mox_prtl_q3_get_sn = 16,
    e_mox_prtl_q3_get_time = 17,
    e_mox_prtl_q3_set_time = 18,
    e_mox_prtl_q3_get_hdcp_mod = 19,
    e_mox_prtl_q3_set_hdcp_mod = 20,
    e_mox_prtl_q3_get_hdcp_stat = 21,
    e_mox_prtl_q3_get_info_io = 22,
    e_mox_prtl_q3_get_info_prst = 23,
    e_mox_prtl_q3_get_prst_lst = 24,
    e_mox_prtl_q3_get_plst = 25,
    e_mox_prtl_q3_set_prst_sto = 26,
    e_mox_prtl_q3_set_psto = 27,
    e_mox_prtl_q3_set_prst_rcl = 28,
    e_mox_prtl_q3_set_prcl = 29,
    e_mox_prtl_q3_get_prst_vid = 30,
    e_mox_prtl_q3_get_pvid = 31,
    e_mox_prtl_q3_get_vid = 32,
    e_mox_prtl_q3_set_vid = 33,
    e_mox_prtl_q3_get_v = 34,
    e_mox_prtl_q3_set_v = 35,
    e_mox_prtl_q3_get_route = 36,
    e_mox_prtl_q3_set_route = 37,
    e_mox_prtl_q3_get_signal = 38,
    e_mox_prtl_q3_get_display = 39,
    e_mox_prtl_q3_get_module_info = 40,
    e_mox_prtl_q3_set_gedid = 41,
    e_mox_prtl_q3_set_cpedid = 42,
    e_mox_prtl_q3_set_ldedid = 43,
    e_mox_prtl_q3_set_baud = 44,
    e_mox_prtl_q3_get_baud = 45,
    e_mox_prtl_q3_set_load = 46,
    e_mox_prtl_q3_set_module_load = 47,
    e_mox_prtl_q3_set_reset = 48,
    e_mox_prtl_q3_set_factory = 49,
    e_mox_prtl_q3_get_lock_fp = 50,
    e_mox_prtl_q3_set_lock_fp = 51,
    e_mox_prtl_q3_get_aud_lvl = 52,
    e_mox_prtl_q3_set_aud_lvl = 53,
    e_mox_prtl_q3_get_volume = 54,
    e_mox_prtl_q3_set_volume = 55,
    e_mox_prtl_q3_get_balance = 56,
    e_mox_prtl_q3_set_balance = 57,
    e_mox_prtl_q3_get_bass = 58,
    e_mox_prtl_q3_set_bass = 59,
    e_mox_prtl_q3_get_adb = 60,
    e_mox_prtl_q3_set_adb = 61,
    e_mox_prtl_q3_get_adl = 62,
    e_mox_prtl_q3_set_adl = 63,
    e_mox_prtl_q3_get_treble = 64,
    e_mox_prtl_q3_set_treble = 65,
    e_mox_prtl_q3_get_adt = 66,
    e_mox_prtl_q3_set_adt = 67,
    e_mox_prtl_q3_get_mute = 68,
    e_mox_prtl_q3_set_mute = 69,
    e_mox_prtl_q3_get_mix = 70,
    e_mox_prtl_q3_set_mix = 71,
    e_mox_prtl_q3_get_h_phase = 72,
    e_mox_prtl_q3_set_h_phase = 73,
    e_mox_prtl_q3_get_brightness = 74,
    e_mox_prtl_q3_set_brightness = 75,
    e_mox_prtl_q3_get_contrast = 76,
    e_mox_prtl_q3_set_contrast = 77,
    e_mox_prtl_q3_set_detail_timing = 78,
    e_mox_prtl_q3_get_detail_timing = 79,
    e_mox_prtl_q3_get_net_gate = 80,
    e_mox_prtl_q3_set_net_gate = 81,
    e_mox_prtl_q3_get_net_mask = 82,
    e_mox_prtl_q3_set_net_mask = 83,
    e_mox_prtl_q3_get_net_ip = 84,
    e_mox_prtl_q3_set_net_ip = 85,
    e_mox_prtl_q3_get_net_mac = 86,
    e_mox_prtl_q3_get_net_dhcp = 87,
    e_mox_prtl_q3_set_net_dhcp = 88,
    e_mox_prtl_q3_get_eth_port = 89,
    e_mox_prtl_q3_set_eth_port = 90,
    e_mox_prtl_q3_get_net_config = 91,
    e_mox_prtl_q3_set_net_config = 92,
    e_mox_prtl_q3_set_idv = 93,
    e_mox_prtl_q3_set_module_isp = 94,
    e_mox_prtl_q3_get_module_type = 95,
    e_mox_prtl_q3_get_module_ver = 96,
    e_mox_prtl_q3_get_getfile = 97,
    e_mox_prtl_q3_set_p6000 = 98,
    e_mox_prtl_q3_get_hw_temp = 99,
    e_mox_prtl_q3_get_ext_cfgfile = 100,
    e_mox_prtl_q3_get_log_tail = 101,
    e_mox_prtl_q3_get_eq_lvl = 102,
    e_mox_prtl_q3_set_eq_lvl = 103,
    e_mox_prtl_q3_get_module_func = 104,
    e_mox_prtl_q3_set_module_func = 105,
    e_mox_prtl_q3_get_x_mute = 106,
    e_mox_prtl_q3_set_x_mute = 107,
    e_mox_prtl_q3_get_help = 108,
    e_mox_prtl_q3_get_ext_commit = 109,
    e_mox_prtl_q3_set_fct_factory = 110,
    e_mox_prtl_q3_set_pmoxa = 111,
    e_mox_prtl_q3_get_w_hue = 112,
    e_mox_prtl_q3_set_w_hue = 113,
    e_mox_prtl_q3_set_module_into = 114,
    e_mox_prtl_q3_get_debug_help_num = 115,
    e_mox_prtl_q3_set_ext_dev_dbgmode = 116,
    e_mox_prtl_q3_get_ext_eth_port = 117,
    e_mox_prtl_q3_set_ext_eth_port = 118,
    e_mox_prtl_q3_set_ext_reset_swchip = 119,
    e_mox_prtl_q3_set_ext_log = 120,
    e_mox_prtl_q3_get_ext_kernel_info = 121,
    e_mox_prtl_q3_set_ext_ping = 122,
    e_mox_prtl_q3_set_ext_port_power = 123,
    e_mox_prtl_q3_get_module_uart = 124,
    e_mox_prtl_q3_get_ext_net_static = 125,
    e_mox_prtl_q3_get_gedid_cs = 126,
    e_mox_prtl_q3_set_ext_telnetd = 127,
    e_mox_prtl_q3_end_of_list = 128,
} MOX_EM_CMD_ID;

#define MOX_Q3_CMD_NUM 129
// The ids HELP lists.
#define MOX_Q3_HELP_FIRST_ID 8
#define MOX_Q3_HELP_LAST_ID 107

// A handler receives one request (mox_prtl_q3.h): the row it answers as,
// the parameter text and the replies; it only parses and answers.
struct MOX_Q3_REQ;
typedef void (*MOX_Q3_HANDLER_FN)(const MOX_Q3_REQ& req);

// What the dispatcher requires of a command's parameter text before its
// handler runs; a broken rule is answered "~NN@NAME ERR nnn" with the row's
// error number, and the handler does not run.
typedef enum MOX_EM_Q3_PARAMS {
    em_q3_params_any = 0,     // the handler's own parser decides
    em_q3_params_none = 1,    // parameters given are an error
    em_q3_params_needed = 2,  // no parameters is an error
} MOX_EM_Q3_PARAMS;

// reply_id of a command that answers under its own name (id 0 is never the
// long form of an abbreviation).
#define MOX_Q3_REPLY_OWN 0

typedef struct MOX_STRUCT_Q3_CMD_ARRAY {
    int cmd_id;                         // equal to the index
    const char* cmdname;                // name followed by exactly one space
    MOX_Q3_HANDLER_FN function_handel;  // null: not built yet
    const char* help_func;
    const char* help_syn;
    MOX_EM_Q3_PARAMS params = em_q3_params_any;  // checked by the dispatcher
    uint8_t params_err = 0;                       // error number when the rule is broken
    uint16_t reply_id = MOX_Q3_REPLY_OWN;         // abbreviation: the long form it replies as
    bool queues_upgrade = false;                  // accepted while an upgrade job runs (its job waits)
    bool runs_while_programming = false;          // answered while a card is programmed (others: busy)
} MOX_STRUCT_Q3_CMD_ARRAY;

// Entry of id, or null for an id outside 0..128.
const MOX_STRUCT_Q3_CMD_ARRAY* mox_prtl_q3_cmd_entry(int id);
// Id of the entry whose name equals name (which ends in its one space),
// compared over the length of name; e_mox_prtl_q3_end_of_list when none.
int mox_prtl_q3_cmd_lookup(const char* name);
