// Card types: the one place that knows what a card's board type code (its
// attribute byte 0) means to the daemon, its display name and its
// capabilities. Every rule that depends on the kind of card asks here; no
// other file lists type numbers (the simulator, a separate program, keeps its
// own).
//
// Sections: capabilities; lookups; display names.
#pragma once

#include <cstdint>

#include "mox_device.h"

// ---- capabilities ----------------------------------------------------------

// What a kind of card can or cannot do, one bit each.
typedef enum MOX_ENUM_BTYPE_CAP {
    // Output card that cannot sense a sink: its load state always reads
    // em_outport_load_cannot_detect and DISPLAY? cannot tell.
    em_btype_cap_load_undetectable = 0x0001,
    // Input card without EDID memory: its ports' EDIDs live in files under
    // /nandflash/matrix_cfg.
    em_btype_cap_edid_in_file = 0x0002,
    // Input card without an HDCP setting (HDCP-MOD does not apply).
    em_btype_cap_no_hdcp_setting = 0x0004,
    // Card whose output ports never report a sink's HDCP state (always 0).
    em_btype_cap_no_sink_hdcp = 0x0008,
    // Output card of the 16-port box whose two ports share their settings:
    // a change on one is recorded for the other too.
    em_btype_cap_paired_ports = 0x0010,
    // Input card (VGA) whose sub-parameters change with the incoming signal:
    // they are recorded again when a signal appears.
    em_btype_cap_subparams_follow_signal = 0x0020,
    // Input card of the 64-port box whose signal bit 3 means a 4K signal at
    // 30 Hz instead of the colour standard.
    em_btype_cap_signal_4k30 = 0x0040,
    // Card whose input ports refuse value 2 of sub-function 98.
    em_btype_cap_no_sid98_value2 = 0x0080,
} BTYPE_CAP;

typedef struct MOX_STRUCT_BTYPE_CAPS {
    uint8_t code;
    // DED_EDID_TYPE of the template the card's default EDID is built from.
    uint8_t edid_template;
    // EDID blocks an input card takes: with 1 a non-zero extension count is
    // cleared before the EDID is written.
    uint8_t edid_blocks;
    uint16_t flags;  // BTYPE_CAP bits
    // Reply wait after switch-ready; 0 for the cards that take it silently.
    uint16_t swready_wait_ms;
    // Pause between switch-ready and the chip following, for one route and
    // within a batch of routes (slow cards need time to prepare).
    uint16_t pair_pause_ms;
    uint16_t batch_pause_ms;
} MOX_STRUCT_BTYPE_CAPS;

// ---- lookups -----------------------------------------------------------------

// Capabilities of a type code, never null: codes without a row of their own
// (also 81, no card) get the plain row (HDMI template, two EDID blocks, no
// flags, no waits).
const MOX_STRUCT_BTYPE_CAPS* mox_btype_caps(uint8_t type);
// 1 when the type has the capability, else 0.
int mox_btype_has(uint8_t type, BTYPE_CAP cap);
// 1 for the codes that name a card (0-80); 81 and above stand for no card.
int mox_btype_is_card(uint8_t type);

// ---- display names -------------------------------------------------------------

// Display name of a board type code, "ID_%02X" for a code without one; a type
// with a short name shows it in every box but the 16-port one. Returns the
// length written (buf always terminated), or -1 when buflen < 2.
int mox_bobj_type_name(uint8_t type, DEVICE_BOX_TYPE box, char* buf, int buflen);
