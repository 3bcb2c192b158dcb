// Menus reached with MENU from switch mode: the special functions (input to
// all, output off, presets; the EDID and delay menus are in mox_kb_edid) and
// the version screen. Each is a row of the mode table of mox_kb_mode.cpp.
// Main thread only.
#pragma once

#include <cstdint>

#include "mox_kb_mode.h"

void mox_kb_fn_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_fn_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_fn_redraw(MOX_KB_STATE& st);
// Resets the menus' entry (each entry into a menu starts afresh).
void mox_kb_fn_init();
