// The EDID and delay menus reached from the special functions: the EDID intro
// (15), the EDID sources copied from outputs (view 16, entry 17) and from
// inputs (18, 19), and the output delays (20, 21). Each entry types pairs of
// numbers that wait for TAKE. Main thread only.
#pragma once

#include <cstdint>

#include "mox_kb_mode.h"

#define MOX_FN_PAIRS_MAX 20

// One typed pair: the port changed first (input, or output for the delays),
// then the value it gets (the source port, 0 for the card's default, or the
// delay).
struct MoxFnPair {
    uint8_t first;
    uint8_t second;
};

// Stages of a pair entry.
enum MoxFnStage : int {
    em_fn_idle = 0, em_fn_first_tens = 1, em_fn_first_done = 2, em_fn_second_tens = 3, em_fn_queued = 4,
    em_fn_ask = 5,  // ESC with pairs waiting: the next ESC discards them
};

// What the caller does after a key.
enum class MoxFnAct {
    none,         // redraw the entry
    send,         // send pair[0..count), then switch mode
    leave,        // back to the special functions, nothing sent
    toggle_take,  // toggle take mode
};

// The pair entry without I/O. Numbers are two digits, or the tens digit and
// ENTER; a number out of its range is not taken (its digit is dropped and the
// tens digit waits). Every completed pair waits for TAKE; completing a 21st
// drops the oldest.
struct MoxFnPairs {
    int stage = em_fn_idle;
    int count = 0;                              // complete pairs waiting
    MoxFnPair pair[MOX_FN_PAIRS_MAX + 1] = {};  // [count] is the pair being typed

    void reset() { stage = em_fn_idle; count = 0; }
    // One key (codes of mox_display.h); first is 1..first_max, second 0..second_max.
    MoxFnAct key(int code, int digit, int first_max, int second_max);
};

void mox_kb_edid_init();
// Opens a menu of this module (15 or 20) with its first queries.
void mox_kb_edid_enter(MOX_KB_STATE& st, uint32_t state);
bool mox_kb_edid_serves(uint32_t state);
void mox_kb_edid_tick(const MOX_KB_STATE& st, uint32_t now_ms);
// False for a key left to the common handling (MENU, except in the view of
// the EDIDs from outputs, where it leads on to the EDIDs from inputs).
bool mox_kb_edid_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_edid_redraw(const MOX_KB_STATE& st);
