// Switch mode's key logic without I/O, so it can be driven from a table: the
// key decoder (repeat suppression and the LOCK hold) and the route entry
// state machine. The caller sends the routes and draws the screens.
#pragma once

#include <cstdint>

// Repeat suppression of the board's key reports. A held key is reported
// again and again: a repeated report of the same key is dropped, except that
// the first repeat of LOCK says "held" (acted on once per hold; further
// repeats of the same hold are dropped).
struct MoxKbDecoder {
    int last_code = -1;
    int last_digit = 10;  // 10: none
    bool lock_done = false;
    // True when the report is a key to act on; *held is set for a held LOCK.
    bool accept(int code, int digit, bool* held);
};

#define MOX_SW_PAIRS_MAX 20

struct MoxSwPair {
    uint8_t out;  // 1-based output
    uint8_t in;   // 1-based input, 0 = disconnect
};

// Stages of the entry (menu state 9).
enum MoxSwStage : int {
    em_sw_idle = 0, em_sw_out_tens = 1, em_sw_out_done = 2, em_sw_in_tens = 3, em_sw_queued = 4,
    em_sw_discard = 5,
};

// What the caller does after a key.
enum class MoxSwAct {
    none,         // redraw the entry
    route,        // send pair[count] (the single pair just completed), back to the main screen
    send_queue,   // send pair[0..count), empty the queue, back to the main screen
    leave,        // back to the main screen (entry cancelled or queue discarded)
    toggle_take,  // toggle take mode, redraw the LEDs
    menu,         // cancel the entry, special-function menu unless locked
    recall,       // empty the queue, default recall
    lock,         // cancel the entry, back to the main screen; held LOCK toggles the lock
};

struct MoxSwEntry {
    int stage = em_sw_idle;
    int count = 0;                           // complete pairs waiting for TAKE
    MoxSwPair pair[MOX_SW_PAIRS_MAX + 1] = {};  // [count] is the pair being typed
    int window = 0;                          // first output shown, 0-based

    void reset() { stage = em_sw_idle; count = 0; }
    // One key in state 9 (codes of mox_display.h).
    MoxSwAct key(int code, int digit, int n_in, int n_out, bool take_mode);
};

// First output shown when output (1-based) was just routed.
int mox_sw_startposition(int output, int n_out);
