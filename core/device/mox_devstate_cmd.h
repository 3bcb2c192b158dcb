// The card command service: sub-function and service commands addressed by
// side (io 0 input, 1 output) and physical port number, turned into card
// exchanges; the HDCP and blanking-delay setters; the front-panel lock.
//
// Every operation holds the card's UART pipe bracket (switching lock -> UART
// lock) from the port lookup to the backset, so the refresh steps of the main
// loop never interleave with it.
//
// Results of the user-command family (mox_dst_user_cmd80_*): 0 success, 1 bad
// arguments or the card cannot be reached, otherwise the card exchange's
// result code.
#pragma once

#include <cstdint>

// Reply bytes the pass-through commands hand back at most.
#define MOX_DST_BYPASS_REPLY_MAX 180
// The panel frame that announces the front-panel lock.
#define MOX_DST_KB_LOCK_FRAME_LEN 7

// ---- configuration file seam -----------------------------------------------
// The configuration file module installs these; until then nothing is
// recorded. Both may be called with the UART bracket held.

// Records a port's sub-function (or, with fun 300, its 256-byte EDID).
typedef int (*MOX_DST_CFG_SET_PORT_PARAM)(uint8_t io, uint8_t phy, int fun, const uint8_t* value,
                                          int vlen);
// Rereads and records every sub-parameter of a port.
typedef int (*MOX_DST_CFG_UPDATE_PORT_SUBPARAM)(uint8_t io, uint8_t phy);

void mox_dst_set_cfgfile_hooks(MOX_DST_CFG_SET_PORT_PARAM set_port,
                               MOX_DST_CFG_UPDATE_PORT_SUBPARAM update_port);
// Calls the installed hook; 0 when none is installed.
int mox_dst_cfgfile_set_port_parameter(uint8_t io, uint8_t phy, int fun, const uint8_t* value,
                                       int vlen);
int mox_dst_cfgfile_update_port_subparameter(uint8_t io, uint8_t phy);

// ---- card and port lookup ----------------------------------------------------

// Opens the port's card pipe and gives the card port position (0-based; the
// test board: 1 on the output side, 0 on the input side; the card port on the
// wire is position + 1). 0, 1 bad arguments, 2 port not valid, 3 pipe not
// available. A 0 result must be followed by mox_dst_cmd_backset.
int mox_dst_cmd_preset(uint8_t io_flag, uint8_t phy, uint8_t* cardport);
int mox_dst_cmd_backset(uint8_t io_flag, uint8_t phy);

// ---- user commands -------------------------------------------------------------

// Board attributes of the port's card.
int mox_dst_user_cmd80_01(uint8_t io, uint8_t phy, uint8_t* buf, int buflen, int* len);
// Value of sub-function fun (functions 87, 88: a first byte above 15 loses 43).
int mox_dst_user_cmd80_02(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len);
// Sets sub-function fun to value (vlen bytes); the caller's value is left as
// given. Records the value in the configuration file and runs the audio
// follow-up (function 91 = 1 after 81, 84, 87, 88, 94).
int mox_dst_user_cmd80_03(uint8_t io, uint8_t phy, uint8_t fun, const uint8_t* value, int vlen);
// Information of sub-function fun; only ids above 150 (else 1).
int mox_dst_user_cmd80_04(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len);
// Service pass-through: buf[0] is set to 0 (80_05) or 1 (80_06), the first len
// bytes of buf go to the card, and up to 180 reply bytes come back in buf
// (never more than buflen).
int mox_dst_user_cmd80_05(uint8_t io, uint8_t phy, uint8_t* buf, int len, int buflen, int* rlen);
int mox_dst_user_cmd80_06(uint8_t io, uint8_t phy, uint8_t* buf, int len, int buflen, int* rlen);
// Steps sub-function fun up (bAdd 1) or down, then the audio follow-up.
int mox_dst_user_cmd80_07(uint8_t io, uint8_t phy, uint8_t fun, uint8_t bAdd);
// The sub-function ids of the port.
int mox_dst_user_cmd80_08(uint8_t io, uint8_t phy, uint8_t* buf, int buflen, int* len);
// Attribute bytes of sub-function fun (87, 88: bytes 2-5 become 0, 0, 0, 15).
int mox_dst_user_cmd80_09(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len);

// ---- setters ---------------------------------------------------------------------
// 0 success, 1 bad arguments or no HDCP function, 2 card not reachable,
// 3 the exchange failed.

int mox_dst_set_inport_HDCP(uint8_t in, uint8_t mode);
// 1 when input in sits on a card whose HDCP mode can be read and set: a known
// card type with an HDCP setting that lists sub-function 110 or 155; else 0.
int mox_dst_inport_has_HDCP_setting(uint8_t in);
// The input's HDCP mode (1 on, 0 off) read from sub-function 110 or, without
// it, 155: 0; 1 bad arguments or no HDCP function; otherwise the card could
// not be read or gave an answer of the wrong length.
int mox_dst_get_inport_HDCP(uint8_t in, uint8_t* mode);
int mox_dst_set_outport_HDCP(uint8_t out, uint8_t mode);
// Stores the level in the model, then sends level & 0x0F.
int mox_dst_set_outport_time_black(uint8_t out, uint8_t level);

// After a port reset of the card: waits, reloads an input's card default EDID
// and stores its source, then the configuration check with function 36.
int mox_dst_port_reset_factory(uint8_t io, uint8_t phy);
// Refreshes the port's sub-parameters in the configuration file after a
// change of function fun (and the partner port of an output card with paired
// ports on the 16-port box).
int mox_dst_port_check_update_json(uint8_t io, uint8_t phy, uint8_t fun);

// Keeps bit 0, stores it in the model and tells every panel-protocol port.
int mox_dst_kb_lock_opt(uint8_t lock);
