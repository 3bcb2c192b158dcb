// Q3 audio and video parameter commands: the table-driven get/set pattern
// (VOLUME, AUD-LVL, BALANCE, BASS, TREBLE, MUTE, MIX, H-PHASE, BRIGHTNESS,
// CONTRAST, W-HUE and their abbreviations), EQ-LVL, DETAIL-TIMING and the
// X-commands with their structured signal identifier (X-MUTE).
//
// Every parameter is a sub-function (sid) of a card port, read and written
// through the card command service (mox_dst_user_cmd80_02 / _03). A command
// adds a row to m_mox_prtl_q3_param_tag (side or stage, sid, value bytes, set
// range, which words it takes); the two shared handlers do the rest.
//
// A value is set through the matrix service (mox_mtx_port_param), which has
// the configuration file module record and announce it (through the card
// command service's hooks) and refresh the port's entry. None of these
// parameters lives in the system database.
//
// Parsers are pure (no device access besides the counts passed in) and
// return 0 or the Q3 error number to reply, so bad input changes nothing.
#pragma once

#include <cstdint>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

// ---- value access --------------------------------------------------------

// Results besides 0.
#define MOX_Q3_SUBFUN_BAD_SIDE 255
#define MOX_Q3_SUBFUN_BAD_PORT 254
#define MOX_Q3_SUBFUN_CARD_FAILED 253

// A port's sub-function value as a number: the first bytes bytes of the card
// answer, most significant first (bytes outside 1..4 count as 1). The mute
// (sid 91) is kept inverted on the card; the value here is 1 for muted.
// A 64-bit value: four bytes with the top bit set do not fit a 32-bit long.
int mox_prtl_q3_get_subfun_value(uint8_t side, uint8_t port, uint8_t sid, int bytes, int64_t* value);
// Writes value (sid above 150: two 7-bit halves) and refreshes the port's
// configuration file entry.
int mox_prtl_q3_set_subfun_value(uint8_t side, uint8_t port, uint8_t sid, int bytes, int64_t value);

// ---- the parameter table ---------------------------------------------------

typedef enum MOX_EM_Q3_PARAM_SIDE {
    em_q3_param_in = 0,
    em_q3_param_out = 1,
    em_q3_param_stage = 2,  // the first field names the side: IN, OUT, 0 or 1
} MOX_EM_Q3_PARAM_SIDE;

typedef enum MOX_EM_Q3_PARAM_WORDS {
    em_q3_words_none = 0,   // numbers only, checked before anything else
    em_q3_words_step = 1,   // "++" / "--" step from the card's value
    em_q3_words_onoff = 2,  // "ON" = 1, "OFF" = 0
} MOX_EM_Q3_PARAM_WORDS;

typedef struct MOX_STRUCT_Q3_PARAM_ROW {
    int get_id;  // command ids of the query and the setting
    int set_id;
    MOX_EM_Q3_PARAM_SIDE side;
    uint8_t sid;
    uint8_t bytes;
    int min;  // set range
    int max;
    MOX_EM_Q3_PARAM_WORDS words;
} MOX_STRUCT_Q3_PARAM_ROW;

// The row of a query or setting command id, or null.
const MOX_STRUCT_Q3_PARAM_ROW* mox_prtl_q3_param_row(int cmd_id);

// ---- parsers -----------------------------------------------------------------

// Stage word or number in front of the first comma: *side 0/1, *word 1 when
// given as IN/OUT; *rest after the comma.
int mox_prtl_q3_parse_stage(const char* text, int* side, int* word, const char** rest);

// "channel,value" or "channel,word" (text after any stage).
typedef struct MOX_STRUCT_Q3_PARAM_SET {
    int channel;
    int has_number;  // 1: number holds the value; 0: a word (word[] below)
    long number;
    char word[8];    // first bytes of the word
} MOX_STRUCT_Q3_PARAM_SET;
int mox_prtl_q3_parse_param_set(const char* text, MOX_STRUCT_Q3_PARAM_SET* set);
// The new value of a setting: the number, or the word applied to current.
// 0 or em_q3_err_range (a word the row does not take).
int mox_prtl_q3_param_new_value(const MOX_STRUCT_Q3_PARAM_ROW* row, const MOX_STRUCT_Q3_PARAM_SET* set,
                                int64_t current, int64_t* value);

// X-command signal identifier DIR.TYPE.INDEX.SIGNAL.CHANNEL.
typedef enum MOX_EM_X_PORT_DIR {
    em_x_dir_unknown = -1, em_x_dir_in = 0, em_x_dir_out = 1, em_x_dir_0 = 2, em_x_dir_1 = 3,
    em_x_dir_both = 4,
} MOX_EM_X_PORT_DIR;
typedef enum MOX_EM_X_PORT_TYPE {
    em_x_port_unknown = -1, em_x_port_hdmi = 0, em_x_port_hdbt = 1, em_x_port_sdi = 2,
    em_x_port_analog_audio = 3, em_x_port_amplified_audio = 4, em_x_port_mic = 5,
    em_x_port_rs232 = 6, em_x_port_ir = 7, em_x_port_usb_a = 8, em_x_port_usb_b = 9,
} MOX_EM_X_PORT_TYPE;
typedef enum MOX_EM_X_SIGNAL_TYPE {
    em_x_signal_unknown = -1, em_x_signal_video = 0, em_x_signal_audio = 1, em_x_signal_rs232 = 2,
    em_x_signal_ir = 3, em_x_signal_usb = 4,
} MOX_EM_X_SIGNAL_TYPE;

typedef struct MOX_STRUCT_XCMD_PORT_ID {
    int direction;  // MOX_EM_X_PORT_DIR
    int port_type;  // MOX_EM_X_PORT_TYPE
    int port_index;
} MOX_STRUCT_XCMD_PORT_ID;
typedef struct MOX_STRUCT_XCMD_SIGNAL_ID {
    MOX_STRUCT_XCMD_PORT_ID port_id;
    int signal_type;  // MOX_EM_X_SIGNAL_TYPE
    int channel_index;
} MOX_STRUCT_XCMD_SIGNAL_ID;

// Each word field takes the first list entry that begins with the given text.
// *rest points after the channel number.
int mox_prtl_q3_parse_xcmd_signal_id(const char* text, int n_in, int n_out, MOX_STRUCT_XCMD_SIGNAL_ID* id,
                                     const char** rest);
// Canonical text ("OUT.ANALOG_AUDIO.3.AUDIO.1"); its length, or -1.
int mox_prtl_q3_format_xcmd_signal_id(const MOX_STRUCT_XCMD_SIGNAL_ID* id, char* buf, int buflen);

// ---- handlers (rows of the command table) ---------------------------------------

void mox_prtl_q3_get_subfun(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_subfun(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_eq_lvl(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_eq_lvl(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_detail_timing(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_detail_timing(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_xcmd_operation_signal_id(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_xcmd_operation_signal_id(const MOX_Q3_REQ& req);
