// Q3, the line-oriented ASCII control protocol ("protocol 7000"): per-port
// state, framing of the byte stream into lines, splitting of a line into
// device address, commands and parameters, dispatch through the command
// table, the reply helpers with their error forms, the handshake, the
// greeting and HELP.
//
// Threads: each port has its own thread and its own MOX_STRUCT_Q3_GLOBAL_VALU;
// framing and handlers run on that thread, so the state takes no lock. The
// process-wide busy counter, upgrade flag and packet owner are the
// registry's (mox_ctc.h).
//
// Handlers (one per command-table row) receive one request, MOX_Q3_REQ: the
// row, the parameter text (no spaces inside, exactly one trailing space) and
// the reply helpers. Replies are formatted into the buffer that holds the
// parameter text, so a handler parses its parameters before it answers.
// Before a handler runs, the dispatcher has applied its row's rule columns
// and, for an abbreviation, chosen the long form's row (mox_prtl_q3_cmdtab.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "mox_iap_msg.h"
#include "mox_port_ctrl.h"
#include "mox_prtl_q3_cmdtab.h"

#define MOX_Q3_CMD_BUFF_LEN 2048
#define MOX_Q3_CMD_BUFF_MASK 0x7FF
#define MOX_Q3_NAME_BUFF_LEN 32
// Room offered to the greeting text.
#define MOX_Q3_HELLO_BUFF_LEN 1152
// Seconds without a byte after which a packet transfer is abandoned.
#define MOX_Q3_PACKET_TIMEOUT_S 10
// Longest parameter text of an upload command kept for the replies of its
// transfer (the text and its trailing space).
#define MOX_Q3_PACKET_TEXT_LEN 128
// Record of a finished upgrade that the next handshake on the right port
// announces.
#define MOX_Q3_UPGRADEMSG_PATH MOX_IAP_MSG_PATH
#define MOX_Q3_UPGRADEMSG_PARAM_LEN MOX_IAP_MSG_PARAM_LEN

typedef enum MOX_EM_Q3_MODE {
    em_q3_mode_normal = 0,  // text lines
    em_q3_mode_packet = 1,  // binary packets of a file or EDID upload
    em_q3_mode_other = 2,   // declared, never entered
} MOX_EM_Q3_MODE;

// Error numbers of the reply grammar.
enum MOX_EM_Q3_ERR {
    em_q3_err_form = 1,         // line or parameter text not of the required form
    em_q3_err_unknown = 2,      // unknown command
    em_q3_err_range = 3,        // value out of range or action refused
    em_q3_err_busy = 6,         // upgrade or packet transfer in progress
    em_q3_err_no_answer = 8,    // pass-through command got no answer
    em_q3_err_x_format = 10,    // X-command reply could not be formatted
    em_q3_err_no_file = 12,     // file missing or path too long
    em_q3_err_tmpfile = 13,     // temporary file failed or name too long
    em_q3_err_not_uploaded = 14,
    em_q3_err_temperature = 15,
    em_q3_err_sequence = 22,    // packet number out of sequence
    em_q3_err_too_long = 23,    // packet too long or declared size below 2
    em_q3_err_port_in_use = 31,
    em_q3_err_hw = 34,          // addressed hardware not available
    em_q3_err_slot0 = 35,
};

typedef struct q3_cmd {
    // Line after '#'; after splitting the parameter text; while a handler
    // runs also the reply buffer; in packet mode the raw packet.
    char cmd_buff[MOX_Q3_CMD_BUFF_LEN];
    uint16_t cmd_count_flag;  // normal mode: 1 inside a line, 0 waiting for '#'
    uint16_t get_count;       // bytes stored in cmd_buff
    uint16_t all_data_len;    // frame length; after splitting, parameter text length
    uint16_t dev_addr;        // 1..255, 1 by default
    char name_buff[MOX_Q3_NAME_BUFF_LEN];  // command name and one space
    uint16_t cmd_id;          // abbreviation handlers set the long form's id
    uint16_t error_flag;      // error number to report, 0 = none
} MOX_STRUCT_Q3_CMD;

typedef struct Q3_PACKET {
    uint16_t cmd_id;          // owner of the transfer (LOAD or LDEDID)
    uint16_t prev_packet_id;  // last accepted packet; 0xFFFF after a sequence error
    uint16_t checkout;
    uint32_t tatol_size;
    uint32_t current_size;
    uint16_t error_flag;
    uint16_t reserved;        // running CRC over all packet data
    FILE* tmpfile_id;
    uint32_t timeout;         // run time in seconds at the last received byte
} MOX_STRUCT_Q3_PACKET;

typedef struct Q3_GLOBAL_VALU {
    MOX_EM_Q3_MODE mode;
    MOX_STRUCT_Q3_CMD cmdinfo;
    MOX_STRUCT_Q3_PACKET packetinfo;
    // Parameter text of the command that opened the transfer, repeated in
    // its replies.
    char packet_text[MOX_Q3_PACKET_TEXT_LEN + 1];
    uint32_t help_byte_number;  // bytes written by the last HELP
    char hello_buff[MOX_Q3_HELLO_BUFF_LEN];
} MOX_STRUCT_Q3_GLOBAL_VALU;

// One command as the dispatcher hands it to its handler. The dispatcher has
// looked the row up, applied its rule columns (parameter rule, upgrade and
// card-programming rules) and, for an abbreviation, chosen the long form's
// row, whose name every reply carries. The handler only parses params and
// answers through the reply helpers.
struct MOX_Q3_REQ {
    PORT_PARAM* port;
    const MOX_STRUCT_Q3_CMD_ARRAY& row;  // the row the command answers as
    MOX_STRUCT_Q3_GLOBAL_VALU& state;    // the port's Q3 state (uploads, HELP)
    // Parameter text: no spaces inside, exactly one trailing space. It lives
    // in the reply buffer, so a handler parses it before it answers.
    const char* params;
    size_t params_len;  // with the trailing space: 1 = no parameters

    bool has_params() const { return params_len > 1; }
    // "~NN@NAME text"
    void reply(const char* text) const;
    void reply_fmt(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // "~NN@NAME ERR nnn"
    void err(int err) const;
    // Raw bytes (multi-line answers); the write result.
    int write(const char* buff, int len) const;    // The same request answering under the name of row id (a reply that
    // reports a second setting, or a step run for another command).
    MOX_Q3_REQ as(int id) const;
};

// Protocol slots (registered with mox_prtl_register(em_prtl_type_q3, ...)).
int mox_prtl_q3_init(void** global_variable_out, PRTL_INTERFACE* interface);
int mox_prtl_q3_destroy(void** global_variable);
// One byte per call: -2 read error, -1 no complete frame, else the frame length.
int mox_prtl_q3_unpage(PORT_PARAM* port);
void mox_prtl_q3_handle_page(PORT_PARAM* port);
int mox_prtl_q3_handle_get_status(PORT_PARAM* port);
void mox_prtl_q3_hello(PORT_PARAM* port);

// Line handler of normal mode: address, command list, dispatch.
void mox_prtl_q3_handle_normal(PORT_PARAM* port);

// Packet mode. Setting packet mode stamps the time-out and drops every byte
// already waiting on the port. Returns 0, -1 for a bad port or mode, or when
// packet mode is asked for while no packet handler is installed.
int mox_prtl_q3_setmode(PORT_PARAM* port, int mode);
int mox_prtl_q3_getmode(PORT_PARAM* port);

// The packet transfer (file and EDID uploads) plugs in here: unpage frames
// one packet, handle executes it, abort closes and drops the transfer's
// temporary file when the transfer times out.
typedef struct MOX_STRUCT_Q3_PACKET_OPS {
    int (*unpage)(PORT_PARAM* port);
    void (*handle)(PORT_PARAM* port);
    void (*abort)(PORT_PARAM* port);
} MOX_STRUCT_Q3_PACKET_OPS;
void mox_prtl_q3_set_packet_ops(const MOX_STRUCT_Q3_PACKET_OPS* ops);

// Framing step for one received byte (used by unpage).
int mox_prtl_q3_frame_byte(MOX_STRUCT_Q3_CMD* cmd, unsigned char byte);

// Line splitting.
// Address prefix: when line holds '@', *address_out = the number before it
// (read like atoi, saturating) and *rest_out points after the '@'; else 1
// and the whole line.
int mox_prtl_q3_get_dev_address(char* line, int* address_out, char** rest_out);
// Cuts the next '|'-separated command off text: name (with one trailing
// space) into name_out, parameters (with one trailing space) into
// params_out; *next_out = the following command or null. Returns 0, or -1
// when the command ends in a space right before a '|' (the rest of the
// line is then dropped).
int mox_prtl_q3_get_order(char* text, char* name_out, int name_size, char* params_out,
                          int params_size, char** next_out);
// Removes every space and appends one; returns the new length.
int mox_prtl_q3_delet_SP(char* text, int size);

// Reply helpers.
int mox_prtl_q3_backheader(PORT_PARAM* port);
void mox_prtl_q3_s_back(PORT_PARAM* port, const char* text);
void mox_prtl_q3_s_err(PORT_PARAM* port);
void mox_prtl_q3_no_cmd(PORT_PARAM* port);
// For code that answers outside a request (the end of a packet transfer):
// a copy of the parameter text (taken before a reply overwrites it), an
// error reply "~NN@NAME ERR nnn", and a formatted reply "~NN@NAME text",
// all under the port's current command id.
std::string mox_prtl_q3_params(PORT_PARAM* port);
void mox_prtl_q3_reply_err(PORT_PARAM* port, int err);
void mox_prtl_q3_reply_fmt(PORT_PARAM* port, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes len bytes of buff to the port; the write result.
int mox_prtl_q3_write(PORT_PARAM* port, const char* buff, int len);

// Handlers owned by the framing module.
void mox_prtl_q3_get_ok(const MOX_Q3_REQ& req);
void mox_prtl_q3_iapmsg(PORT_PARAM* port);
void mox_prtl_q3_get_help(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_debug_help_num(const MOX_Q3_REQ& req);
// The last row's handler: "~NN@ ERR 002".
void mox_prtl_q3_unknown(const MOX_Q3_REQ& req);

// Sorts ids by command name in ascending byte order.
void mox_prtl_q3_qsort(int* ids, int left, int right);

// Upgrade message record (its layout and codec: mox_iap_msg.h). Decodes len
// bytes of data; 0, or -1 when the record is short or its text length is
// outside 4..255.
typedef OBJ_MOX_IAP_MSG MOX_STRUCT_Q3_UPGRADEMSG;
int mox_prtl_q3_upgrademsg_decode(const unsigned char* data, size_t len,
                                  MOX_STRUCT_Q3_UPGRADEMSG* out);
