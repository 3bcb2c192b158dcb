// Mode dispatch: each range of menu states belongs to one mode module, which
// gets the main loop's events (4 tick, 5 key, 6 redraw). Modes are rows of one
// table; a new menu adds a row and its handlers. Main thread only.
#pragma once

#include <cstdint>

struct MOX_KB_KEY {
    int code;   // em_key_... of mox_display.h
    int digit;  // for em_key_digit
    bool held = false;  // LOCK: the key is held (acted on once per hold)
};

struct MOX_KB_STATE;  // mox_keyboard.h

// The handlers get the program's state object: what they show and change.
struct MOX_KB_MODE {
    uint32_t first, last;  // menu states served
    const char* name;
    void (*tick)(MOX_KB_STATE& st, uint32_t now_ms);
    void (*key)(MOX_KB_STATE& st, const MOX_KB_KEY& key);
    void (*redraw)(MOX_KB_STATE& st);
};

// The mode serving a menu state (the extra-functions row when none does).
const MOX_KB_MODE& mox_kb_mode_of(uint32_t state);
void mox_kb_mode_init();
// Events of one pass for the current mode: tick always, then each key, then
// a redraw when asked for.
void mox_kb_mode_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_mode_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_mode_redraw(MOX_KB_STATE& st);
// How long the main loop may wait for an event before the current mode has timed
// work: switch mode only acts on its tick, so until that is due; other modes look
// at their clocks more often, so at most `most`.
int mox_kb_mode_wait_ms(const MOX_KB_STATE& st, uint32_t now_ms, int most);
// Enters a menu state and redraws it.
void mox_kb_mode_enter(MOX_KB_STATE& st, uint32_t state);

// The key LEDs of a menu state, with the backlight and the lock LED.
void mox_bdl_menu_showleds(const MOX_KB_STATE& st, uint32_t state);

// The special keys: LOCK held (toggle the lock, tell the core) and TAKE
// (toggle take mode); both redraw the LEDs.
void mox_kb_bew_setlock(MOX_KB_STATE& st);
void mox_kb_bew_settake(const MOX_KB_STATE& st);
bool mox_kb_take_mode();

// Key enables for the lock state: locked leaves LOCK and MENU.
void mox_kb_set_key_enables(const MOX_KB_STATE& st);
