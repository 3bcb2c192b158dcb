// Q3 identity, clock and system commands: model, machine name, serial
// number, versions, the real-time clock, reset and factory operations,
// MODULE-INTO, and the maintenance commands that reach into the Linux system
// (kernel information, system log control, log tail, telnet service).
//
// Each handler parses its whole parameter text with a pure parser below
// before it changes anything; parsers return 0 or the Q3 error number to
// reply (em_q3_err_form 1, em_q3_err_range 3). Every shell command built here
// takes only text that a parser has reduced to digits, letters and the few
// punctuation marks of its grammar, so client input can never change what
// the command does.
#pragma once

#include <cstddef>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

#define MOX_Q3_BUILD_DATE "2023/05/29 13:41:09"
#define MOX_Q3_PROT_VER "7000:03.00"
#define MOX_Q3_DEFAULT_NAME "VELMAR_0001"
#define MOX_Q3_COMMIT_INFO_PATH "/nandflash/commit-info.txt"
#define MOX_Q3_LOG_PATH "/nandflash/log/messages"
#define MOX_Q3_NAME_MAX 15
#define MOX_Q3_SN_LEN 14
#define MOX_Q3_LOG_TAIL_DEFAULT 10

// NAME: 1 to 15 of A-Z 0-9 - _, at least one non-digit, no '-' at either end.
int mox_prtl_q3_parse_name(const char* text, char* name, size_t size);
// FCT-SN: exactly 14 digits.
int mox_prtl_q3_parse_sn(const char* text, char* sn, size_t size);
// FCT-MODEL: at most 19 characters, no control characters.
int mox_prtl_q3_parse_model(const char* text, char* model, size_t size);
// NAME-RST's name from a serial number (null or empty: the default name).
void mox_prtl_q3_default_name(const char* sn, char* name, size_t size);

// TIME "DAY,dd-mm-yyyy,hh:mm:ss": fields into the values below.
typedef struct MOX_STRUCT_Q3_TIME {
    int wday;  // 0 = Sunday
    int day, month, year, hour, minute, second;
} MOX_STRUCT_Q3_TIME;
int mox_prtl_q3_parse_time(const char* text, MOX_STRUCT_Q3_TIME* t);
// TIME? reply text from the clock's fields.
int mox_prtl_q3_format_time(const MOX_STRUCT_Q3_TIME* t, char* out, size_t size);

// FCT-IO "in,out".
int mox_prtl_q3_parse_fct_io(const char* text, int* in, int* out);
// LOG-TAIL? [n]: n is 10 when the text is empty.
int mox_prtl_q3_parse_log_tail(const char* text, int* lines);

// EXT-LOG: ON[,count[,host[:port]]] or OFF. on = 1/0; count (-1: none) and
// remote ("" none) are what the options carry.
typedef struct MOX_STRUCT_Q3_EXT_LOG {
    int on;
    long count;
    char remote[72];
} MOX_STRUCT_Q3_EXT_LOG;
int mox_prtl_q3_parse_ext_log(const char* text, MOX_STRUCT_Q3_EXT_LOG* log);
// The syslogd start command for the parsed options.
int mox_prtl_q3_ext_log_cmd(const MOX_STRUCT_Q3_EXT_LOG* log, char* out, size_t size);

// The configuration file writer's switch: the configuration file module
// installs it; until then RESET, FACTORY and FCT-IO stop nothing.
typedef int (*MOX_Q3_CFGFILE_OPT_FN)();
void mox_prtl_q3_set_cfgfile_opt(MOX_Q3_CFGFILE_OPT_FN disable, MOX_Q3_CFGFILE_OPT_FN enable);

// Handlers (rows of the command table).
void mox_prtl_q3_get_model(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_fct_model(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_name(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_name(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_defname(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_build_date(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_version(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_prot_version(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_sn(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_fct_sn(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_time(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_time(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_reset(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_factory(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_fct_ionum(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_fct_factory(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_module_into(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_ext_commit(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_cfgfilestates(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_dev_dbgmode(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_ext_kernel_info(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_ext_log(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_ext_log(const MOX_Q3_REQ& req);
void mox_prtl_q3_ext_telnetd(const MOX_Q3_REQ& req);
