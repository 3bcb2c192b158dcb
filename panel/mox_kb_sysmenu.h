// The panel's system menus: device configuration (6, 7), store default
// (28..34), reset (35, 36), default recall (38), the upgrade screen (39) and
// system detect with its alarm screens (45..48). Each range is a row of the
// mode table of mox_kb_mode.cpp. The default setup lives in the panel EEPROM
// (layout below); the menus run on the main thread only, and the core's
// answers they wait for are recorded by the pipe link's protocol thread
// through atomics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_kb_mode.h"

struct MOX_KB_ORDER;

// EEPROM default setup: magic at 0, 1; state flags at 2 (bit k + 1 set when
// main state byte k is 1); main protocol at 3; EDID state per input from 4;
// routed input per output from 0x46.
#define MOX_DEFAULT_FLAGS_ADDR 0x02
#define MOX_DEFAULT_PROTOCOL_ADDR 0x03

// One setup as the panel sees it.
struct MoxKbSetup {
    uint8_t state[3] = {1, 1, 1};  // main state bytes
    uint8_t protocol = 2;          // main protocol
    uint8_t edid[64 + 2] = {};     // EDID state per input
    uint8_t route[200] = {};       // input per output, 0-based, N_in none
};

// The EEPROM image of a setup (magic included) in image[0..255]; returns
// the number of bytes that hold it (up to and with the last output). Port
// counts are cut to what the layout holds.
size_t mox_kb_default_encode(const MoxKbSetup& s, int n_in, int n_out, uint8_t* image);
// A setup from the EEPROM's bytes 0..size-1; false when the magic is missing
// or the image is too short for the ports.
bool mox_kb_default_decode(const uint8_t* image, size_t size, int n_in, int n_out, MoxKbSetup* s);

// Device configuration: a port count the editor accepts (multiple of the
// ports per card, one card up to the chassis; one more with the test board),
// and the flags byte of the request.
bool mox_kb_devcfg_port_ok(int ports, bool test, int per_card, int chassis);
uint8_t mox_kb_devcfg_flags(bool test, int chassis);

void mox_kb_sysmenu_init();

// The mode rows.
void mox_kb_sysmenu_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_sysmenu_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_sysmenu_redraw(MOX_KB_STATE& st);
void mox_kb_sysdet_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_sysdet_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_sysdet_redraw(MOX_KB_STATE& st);
void mox_kb_upgrade_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_upgrade_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_upgrade_redraw(MOX_KB_STATE& st);

// The core's upgrade notice (stage or target changed): opens, redraws or
// ends the upgrade screen. An upgrade that reports nothing for
// MOX_KB_UPGRADE_SILENCE_MS ends the screen as if it had finished.
#define MOX_KB_UPGRADE_SILENCE_MS (10u * 60u * 1000u)
void mox_kb_upgrade_notice(MOX_KB_STATE& st, uint32_t now_ms);

// DEFAULT from switch mode: the recall screen (38), with the pending flag.
void mox_kb_default_recall_begin(MOX_KB_STATE& st);
// The pending flag (LED 13); re-evaluated on the main screen, where it stays
// set only while the device equals the stored default.
bool mox_kb_default_pending();
void mox_kb_default_check(const MOX_KB_STATE& st);

// Observes every frame from the core before it is dispatched: answers the
// menus wait for (factory reset, routing table), and the state a default
// setup holds (main state, protocol, EDID states).
void mox_kb_sysmenu_core_frame(const MOX_KB_STATE& st, const MOX_KB_ORDER* order);
