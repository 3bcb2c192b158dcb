// The front-panel program as a client of the core: the requests it sends on
// the pipe (to the core's device address unless stated) and the handling of
// the core's answers and notices. Requests are fire-and-forget; each is built
// in its caller's own buffer and written whole.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mox_kb_frame.h"
#include "mox_keyboard.h"

// One frame to the core: 0 sent, -1 not (unsendable values or a failed pipe).
int mox_kb_bsc_send_to(uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len);
int mox_kb_bsc_send(const MOX_KB_STATE& st, uint8_t cmd, const uint8_t* data, size_t len);

int mox_kb_bsc_queryversion();
int mox_kb_bsc_querydevstatus();
int mox_kb_bsc_queryawitchio(const MOX_KB_STATE& st);
int mox_kb_bsc_switchio(const MOX_KB_STATE& st, uint8_t output, uint8_t input);
int mox_kb_bsc_queryproperty(const MOX_KB_STATE& st, uint8_t table);
int mox_kb_bsc_brclock(const MOX_KB_STATE& st, uint8_t lock);
int mox_kb_bsc_reset(const MOX_KB_STATE& st);
// Presets, p = preset - 1: read (the answer is kept for the preset asked
// for), store, recall.
int mox_kb_bsc_querymacro(const MOX_KB_STATE& st, uint8_t p);
int mox_kb_bsc_storemacro(const MOX_KB_STATE& st, uint8_t p);
int mox_kb_bsc_rclmacro(const MOX_KB_STATE& st, uint8_t p);
// The read's answer: true once it arrived (entries per output, 0xFF empty).
bool mox_kb_bsc_preset_answer(uint8_t* entries, int n);
// The whole routing table: one input per output (0-based, N_in none), outputs
// 1..n.
int mox_kb_bsc_switchio_order(const MOX_KB_STATE& st, const uint8_t* inputs, size_t n);
// Every output to one input (0-based; N_in switches them off).
int mox_kb_bsc_alloff_or_all(const MOX_KB_STATE& st, uint8_t input);
// EDID sources of the inputs (0-based): the query of the sources (one number
// per input), of their kinds, and the copies from an output (N_out: the card's
// own EDID) or from another input (N_in: the card's own EDID).
int mox_kb_bsc_queryedid(const MOX_KB_STATE& st);
int mox_kb_bsc_queryedid_src(const MOX_KB_STATE& st);
int mox_kb_bsc_swedid(const MOX_KB_STATE& st, uint8_t input, uint8_t output);
int mox_kb_bsc_swedid_in(const MOX_KB_STATE& st, uint8_t input, uint8_t source);
// Output delays (0-based output, delay 0..15): all of them, or one set.
int mox_kb_bsc_querydelay(const MOX_KB_STATE& st);
int mox_kb_bsc_setdelay(const MOX_KB_STATE& st, uint8_t output, uint8_t delay);
// The core's answers to the queries above land per port (0-based) in the
// state object's edid_state, edid_source and delay. An answer counts only for
// a query in flight that no copy or delay sent after it made stale, so what
// the panel has just sent is never undone by an older answer.
// edid_state: the output or input the EDID was copied from (0-based);
// edid_source: its kind (1 from an output, 2 from an input, 3 loaded, 0 other).
// kind 0 this program, 1 the panel board.
int mox_kb_bsc_backversion(const MOX_KB_STATE& st, uint8_t kind);
// [a], or [b, a] when b is not 0xFF.
int mox_kb_bsc_feed_back(const MOX_KB_STATE& st, uint8_t cmd, uint8_t b, uint8_t a);

// Request bookkeeping of the card-element queries (kinds 1, 2, 4, 8, 9).
void mox_kb_var_orderclear();
void mox_kb_var_ordercleargiven(int kind);
bool mox_kb_var_ordercompare();
void mox_kb_var_ordermark_sent(int kind);

// A frame from the core (pipe link).
void mox_kb_core_frame(MOX_KB_STATE& st, const MOX_KB_ORDER* order);
