// Change broadcast and database sync: the texts of every unsolicited "~01@"
// notification of the ASCII protocol, the last-announced shadows that decide
// whether a change is new, the ASCII greeting, and the writes of changed
// device and port values to the system database.
//
// Notifications go to the echo queue (mox_ctc_echo_q3), one whole line per
// record, so that a control system never sees a line cut or mixed with
// another. Route and preset texts skip the producing port (its reply
// already says it); the others reach every ASCII port.
#pragma once

#include <cstdint>

#define MOX_DUP_SHADOW_LEN 136

typedef enum MOX_ENUM_DUP_EDID_FLAG {
    em_edid_cp = 0,
    em_edid_ld = 1,
} DUP_EDID_FLAG;

typedef enum MOX_ENUM_DUP_MACRO_FLAG {
    em_macro_save = 0,
    em_macro_load = 1,
} DUP_MACRO_FLAG;

typedef enum MOX_ENUM_DEVICE_DBUP_FLAG {
    em_dev_dbup_name = 1,
    em_dev_dbup_sn = 2,
    em_dev_dbup_address = 3,
    em_dev_dbup_manufacturer = 4,
    em_dev_dbup_act_port = 5,
    em_dev_dbup_test_port = 6,
    em_dev_dbup_dns = 7,
} DEVICE_DBUP_FLAG;

typedef enum MOX_ENUM_INPORT_DBUP_FLAG {
    em_inp_dbup_edid = 1,
    em_inp_dbup_hdcp = 2,
} INPORT_DBUP_FLAG;

typedef enum MOX_ENUM_OUTPORT_DBUP_FLAG {
    em_outp_dbup_swv = 1,
    em_outp_dbup_dtime = 3,
} OUTPORT_DBUP_FLAG;

// Field numbers of the database tables (field 1 is the record key).
enum {
    MOX_DB_F_DEV_NAME = 2, MOX_DB_F_DEV_SN = 3, MOX_DB_F_DEV_ADDR = 4, MOX_DB_F_DEV_AVOPT = 5,
    MOX_DB_F_DEV_CMDOPT = 6, MOX_DB_F_DEV_ACTIN = 7, MOX_DB_F_DEV_ACTOUT = 8,
    MOX_DB_F_DEV_MANU = 9, MOX_DB_F_DEV_ENTEST = 10,
    MOX_DB_F_IN_LGCID = 2, MOX_DB_F_IN_EDIDSRC = 3, MOX_DB_F_IN_HDCP = 4,
    MOX_DB_F_OUT_LGCID = 2, MOX_DB_F_OUT_VIDEOIN = 3, MOX_DB_F_OUT_AVOPT = 5,
    MOX_DB_F_OUT_HDCP = 6, MOX_DB_F_OUT_BLACKTIME = 7,
    MOX_DB_F_MACRO_VIDEO = 2,
    MOX_DB_F_SYSCONF_PARAM1 = 3,
};
// sysconf record of the machine name; deviceobj records.
#define MOX_DB_SYSCONF_DNS 9
#define MOX_DB_DEV_FACTORY 0
#define MOX_DB_DEV_CURRENT 1

// The configuration file module reports its state here (1 = built); until
// one is installed the file counts as not built.
typedef int (*MOX_DUP_CFGFILE_STATE_FN)();
void mox_dup_set_cfgfile_state_fn(MOX_DUP_CFGFILE_STATE_FN fn);
// The installed module's state, 0 when none is installed.
int mox_dup_get_cfgfile_state();

// The configuration file module records the device settings that are not
// ports here: the model and machine name (text) and a stored or emptied preset
// (id). Until one is installed nothing is recorded. May be called with the
// presets lock held, so the recorder only takes the file's own locks.
enum { MOX_DUP_CFG_MODEL = 1, MOX_DUP_CFG_NAME = 2, MOX_DUP_CFG_PRESET = 3 };
typedef int (*MOX_DUP_CFGFILE_SET_FN)(int item, int id, const char* text);
void mox_dup_set_cfgfile_set_fn(MOX_DUP_CFGFILE_SET_FN fn);
// Calls the installed recorder; 0 when none is installed.
int mox_dup_cfgfile_set(int item, int id, const char* text);

// Shadows: route shadows from the model's routes of outputs 1 ... ports + 1;
// signals 0; displays 2 (so the first check announces every output).
int mox_dup_class_init(int ports);
void mox_dup_class_destroy();

// ---- notifications ---------------------------------------------------------

int mox_dup_bcast_switch_OnetoOne(uint8_t in, uint8_t out);
int mox_dup_bcast_switch(uint8_t out);
int mox_dup_bcast_switch_ALL(uint8_t in);
int mox_dup_bcast_switch_Buffer(const char* text);
// (output, input) byte pairs; len at least 2.
int mox_dup_bcast_switch_Mutil(const uint8_t* pairs, int len);
int mox_dup_bcast_switch_Serial(uint8_t first_out, const uint8_t* ins, int n);
// flag 1 routes against the configuration shadow, 2 input signals, 3 displays.
int mox_dup_bcast_check_change(int flag);
int mox_dup_bcast_check_change_insignal(uint8_t in);
int mox_dup_bcast_check_change_outloading(uint8_t out);
int mox_dup_bcast_check_change_switch(uint8_t out);
int mox_dup_bcast_edid(int flag, const char* text);
// kind 0 input src, 1 output src, 2 / 3 the card holding input / output src.
int mox_dup_bcast_edid_cpedid(int kind, uint8_t src, uint8_t dest_in);
int mox_dup_bcast_prst(int flag, int preset);
int mox_dup_bcast_factory(int flag);
// The interface's address, mask and gateway: each recorded in the
// configuration file, or its error text to every port when it cannot be read.
int mox_dup_bcast_netip();
// The configuration file state text ("~01@EXT-CFGFILE 1" once it is built).
int mox_dup_bcast_jsonfinish();
int mox_dup_bcast_runtime(const char* title);
int mox_dup_bcast_dbgmsg(const char* text);
// Called when a card is attached, detached or fails; sends nothing.
int mox_dup_bcast_board(uint8_t ioflag, uint8_t b);

// The ASCII greeting into buf: its length, -1 null buffer, -2 buffer shorter
// than (ports + 1) * 8 + 128.
int mox_dup_bcast_get_q3_hello(char* buf, int buflen);

// Compares every active output's route with the configuration shadow and
// updates it; the number of outputs that changed.
int mox_dup_update_change_switch_ALL();

// ---- database --------------------------------------------------------------

int mox_dup_db_update_device(int flag);
int mox_dup_db_update_inport(int flag, uint8_t in);
// em_outp_dbup_swv with out 0: every output whose route differs from the
// database shadow.
int mox_dup_db_update_outport(int flag, uint8_t out);

// Shadow values (tests and the preset/route handlers).
uint8_t mox_dup_get_switch_shadow(uint8_t out);
