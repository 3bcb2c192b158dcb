// Matrix service: the one path by which a route, a preset or a port
// parameter changes. The protocols (Q3, Q2, the panel protocol), the web
// pipe (through Q3) and the configuration import parse their request, call
// one operation here and reply; none of them switches, stores or announces
// by itself. Every operation does its effects in one order:
//   1. switch the crosspoint (or set the card),
//   2. store the result (system database, or the preset record),
//   3. tell the description file (the hook the config layer installs; the
//      device layer sits below config),
//   4. announce it to the ASCII ports by the caller's echo rule.
// A request the service refuses changes nothing: no switch, no store, no
// file, no announcement.
//
// Port parameters keep the card command service's own recorder: the value a
// card took is recorded, and announced, by the description file through
// mox_dst_set_cfgfile_hooks, inside step 1 (only a value the card took is
// recorded). The service adds what follows: the port's entry read again, the
// database for the values kept there (blanking delay, input HDCP).
//
// Locking: the service holds no lock of its own. The operations it calls take
// the presets and switching locks and release them before the next step, so
// the file hook runs with no device lock held; the caller's protocol lock may
// be held (see the lock order in mox_core_init.h).
#pragma once

#include <cstdint>

// Who hears of a change.
typedef enum MOX_ENUM_MTX_ECHO {
    // Every ASCII port but the producing one: its reply already says it.
    em_mtx_echo_others = 1,
    // Nobody: a change the producing protocol makes quietly (Q2's deferred
    // batch); still switched, stored and written to the file.
    em_mtx_echo_silent = 2,
} MTX_ECHO;

// After a port parameter was set: what the description file does with the
// port.
typedef enum MOX_ENUM_MTX_PARAM_AFTER {
    em_mtx_after_refresh = 0,  // read the port's entry again
    em_mtx_after_factory = 1,  // the port went back to its factory state (Reset 2)
    em_mtx_after_none = 2,     // nothing (the import, with the file writer stopped)
} MTX_PARAM_AFTER;

// A request the service refused: nothing changed.
#define MOX_MTX_REFUSED (-1)

// What changed, for the description file's hook.
enum { MOX_MTX_CFG_ROUTES = 1 };
// Installed by the config layer; until then nothing is told. Called with no
// device lock held.
typedef void (*MOX_MTX_CFGFILE_FN)(int what);
void mox_mtx_set_cfgfile_fn(MOX_MTX_CFGFILE_FN fn);

// ---- routes ----------------------------------------------------------------
// Results: 0 done (also when the output already carried the input, or a card
// refused the switch-ready: the model takes the route all the same), or
// MOX_MTX_REFUSED.

// out <- in; refused for a row outside the pipe tables.
int mox_mtx_route_one(uint8_t out, uint8_t in, MTX_ECHO echo);
// Every output <- in; refused for an input above the active ones.
int mox_mtx_route_all(uint8_t in, MTX_ECHO echo);
// (out, in) byte pairs in one batch spread over the cards; refused (whole)
// when a pair names a row outside the pipe tables or the length is odd. The
// announcement is "~01@VID " with text as the client wrote it when text is
// given, else the pairs as "in>out,...,in>out "; an empty list switches
// nothing and announces only a text.
int mox_mtx_route_many(const uint8_t* pairs, int len, const char* text, MTX_ECHO echo);

// ---- presets ---------------------------------------------------------------
// The preset record tells the description file itself (every write of a
// preset, the factory reset's among them, marks the file's list).

// Recall: 0, 1 bad number, 2 preset empty (nothing changed for 1 and 2).
int mox_mtx_preset_recall(int id, MTX_ECHO echo);
// Store the current routes: 0, or the record's error (nothing announced).
int mox_mtx_preset_store(int id, MTX_ECHO echo);
// Quiet writes that clients are not told of: the given routes (input per
// output from output 1; merge: 0xFF keeps the stored input), or empty.
int mox_mtx_preset_write(int id, const uint8_t* routes, int len, bool merge);
int mox_mtx_preset_clear(int id);
// The import: a route kept in the database for the next start (the import
// ends with a restart); not switched, not announced.
int mox_mtx_route_keep(uint8_t out, uint8_t in);

// ---- port parameters ---------------------------------------------------------

// Sub-function fun of a card port to value: the card command service's
// result (0 done; else nothing recorded and nothing follows).
int mox_mtx_port_param(uint8_t io, uint8_t phy, uint8_t fun, const uint8_t* value, int vlen,
                       MTX_PARAM_AFTER after);
// Step sub-function fun one up (bAdd 1) or down.
int mox_mtx_port_param_step(uint8_t io, uint8_t phy, uint8_t fun, uint8_t bAdd);
// Blanking delay of an output, stored: 0 or the card command service's result.
int mox_mtx_out_delay(uint8_t out, uint8_t level);
// HDCP of an output (the card forgets it; set again at every start).
int mox_mtx_out_hdcp(uint8_t out, uint8_t mode);
// HDCP mode of an input, stored: 0 or the card command service's result.
int mox_mtx_in_hdcp(uint8_t in, uint8_t mode);
