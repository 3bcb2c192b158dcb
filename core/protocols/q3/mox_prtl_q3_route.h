// Q3 routing, preset, signal and panel commands: VID/V, VID?/V?, ROUTE,
// ROUTE?, the presets (PRST-...), INFO-IO?, INFO-PRST?, SIGNAL?, DISPLAY?,
// the HDCP mode and state queries, the front-panel lock and IDV.
//
// Each handler first parses its whole parameter text with one of the pure
// parsers below (no device access besides the port counts passed in), so a
// malformed or out-of-range request changes nothing. Parsers return 0 or the
// Q3 error number to reply (em_q3_err_form 1, em_q3_err_range 3).
//
// Handlers run on their port's thread. A batch of routes is queued and
// applied under the switching lock (mox_dsw_lock), so no other port's routes
// mix into it.
#pragma once

#include <cstdint>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

// Outputs a route request may name (ports of the largest box plus the test
// port, with room to spare).
#define MOX_Q3_ROUTE_MAX_OUT 128
// Route mark of an output that a VID request leaves as it is.
#define MOX_Q3_ROUTE_UNCHANGED 0xFF
// Port number standing for "*" (every port) in the parsed forms.
#define MOX_Q3_PORT_ALL 0

// A parsed VID request: either one input to all outputs, or one input per
// marked output.
typedef struct MOX_STRUCT_Q3_VID_SET {
    int all;        // 1: all_in to every output
    int all_in;
    int count;      // marked outputs
    uint8_t route[MOX_Q3_ROUTE_MAX_OUT + 1];  // index = output; MOX_Q3_ROUTE_UNCHANGED
} MOX_STRUCT_Q3_VID_SET;

// 1 when text holds a byte below 0x20 (a line feed inside a line would let an
// echoed parameter text forge notification lines on other ports).
int mox_prtl_q3_has_ctrl(const char* text);

// "in>out[,in>out...]" or "in>*" (the last "*" pair wins and drops the rest).
int mox_prtl_q3_parse_vid(const char* text, int n_in, int n_out, MOX_STRUCT_Q3_VID_SET* set);
// "out" or "*" (*out = MOX_Q3_PORT_ALL).
int mox_prtl_q3_parse_vid_get(const char* text, int n_out, int* out);
// "1,out" or "1,*".
int mox_prtl_q3_parse_route_get(const char* text, int n_out, int* out);
// "1,out,in" or "1,*,in".
int mox_prtl_q3_parse_route_set(const char* text, int n_in, int n_out, int* out, int* in);
// A preset number 1 ... n_presets at the start of the text.
int mox_prtl_q3_parse_preset(const char* text, int n_presets, int* preset);
// "preset,out" or "preset,*".
int mox_prtl_q3_parse_prst_vid(const char* text, int n_presets, int n_out, int* preset, int* out);
// SIGNAL? / DISPLAY?: a port 1 ... n, or "*".
int mox_prtl_q3_parse_port_query(const char* text, int n, int* port);
// HDCP-MOD? "in".
int mox_prtl_q3_parse_hdcp_mod_get(const char* text, int n_in, int* in);
// HDCP-MOD "in,mode" (mode 0 or 1).
int mox_prtl_q3_parse_hdcp_mod_set(const char* text, int n_in, int* in, int* mode);
// HDCP-STAT? "stage,id" or "stage,*" (stage 0 input, 1 output).
int mox_prtl_q3_parse_hdcp_stat(const char* text, int* stage, int* id);
// LOCK-FP "ON", "OFF", "1" or "0".
int mox_prtl_q3_parse_lock_fp(const char* text, int* lock);

// Handlers (rows of the command table).
void mox_prtl_q3_get_info_io(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_info_prest(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_prst_lst(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_prst_sto(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_prst_rcl(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_prst_vid(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_vid_or_aud(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_vid_or_aud_or_av(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_route(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_route(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_signal(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_display(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_hdcp_mode(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_hdcp_mode(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_hdcp_state(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_lock_fp(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_lock_fp(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_idv(const MOX_Q3_REQ& req);
