// The panel-to-Q3 conversion script: one Lua 5.3 state holding the script
// "/nandflash/vantacore/moxa2pq7000_congfig.lua", loaded and run once at
// start-up and closed at shutdown. A missing or failing script is logged
// and skipped; nothing depends on it.
#pragma once

#define MOX_MOXA2Q3_SCRIPT "/nandflash/vantacore/moxa2pq7000_congfig.lua"

// 0 when the script loaded and ran, -1 otherwise. A second call first closes
// the previous state.
int mox_prtl_moxa80_2_q3_init();
// Same, from another path (tests).
int mox_prtl_moxa80_2_q3_init_path(const char* path);
int mox_prtl_moxa80_2_q3_destroy();
// The state's global name as a number (tests and later conversions); -1
// when it is absent, not a number, or no script is loaded.
long mox_prtl_moxa80_2_q3_get_number(const char* name);
