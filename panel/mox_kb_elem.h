// Card-element menus: the input ports (menu states 23, 24) and the output
// ports (25, 26). They show each port's signal or load state, let the
// operator pick a port, browse the sub-function elements of the card behind
// it and read or change an element's value, all through the core's command
// 0x80 (selector 1 inputs, 0 outputs).
//
// Levels (MOX_KB_ELEM_LEVEL): the port states (23/25); the ports with
// sub-functions marked (24/26); a cursor picks a port; the port's elements
// one by one; an element's value being edited.
//
// Threads: the menus run on the main thread only. Answers of the core arrive
// on the pipe link's protocol thread, which only copies them into an inbox
// (mox_kb_elem_core_answer); the main thread takes them out and matches each
// against the request it sent. The inbox mutex is a leaf lock.
#pragma once

#include <cstdint>

#include "mox_kb_frame.h"
#include "mox_kb_mode.h"
#include "mox_keyboard.h"

#define MOX_KB_CH_WINDOW 11     // ports on one screen
#define MOX_KB_ELEM_OPTIONS 64

// The card-handle state the two menus share (ports, element list and
// properties, the value edited) is the state object's elem
// (MOX_KB_ELEM_STATE, mox_keyboard.h); each menu's level, selected port and
// requests are this module's own.

// Element types and kinds (MOX_KB_ELEMENT_PRO).
enum : uint8_t { em_elem_type_none = 0, em_elem_type_numeric = 1, em_elem_type_options = 2 };
enum : uint8_t { em_elem_plain = 1, em_elem_status = 2, em_elem_action = 3, em_elem_setting = 4 };

// Levels of a card-element menu: the ports' signal states, the ports that
// have sub-functions, one port picked, its elements, one value being edited.
enum MOX_KB_ELEM_LEVEL : int {
    em_elem_level_states = 0,
    em_elem_level_ports = 1,
    em_elem_level_port = 2,
    em_elem_level_element = 3,
    em_elem_level_edit = 4,
};

// Lower-line messages (MOX_KB_ELEM_STATE::display_special).
enum : uint8_t { em_special_none = 0, em_special_noset, em_special_noreturn, em_special_waiting,
                 em_special_noelement };

// Requests of the card-element menus (0x80 and the port states); each marks
// its query kind sent where it has one.
int mox_kb_bsc_queryiostatus(const MOX_KB_STATE& st, uint8_t side);
int mox_kb_bsc_query_port_info(MOX_KB_STATE& st, uint8_t side, uint8_t port);
int mox_kb_bsc_queryelement_val(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element);
int mox_kb_bsc_elementset(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element, const uint8_t* value, int len);
int mox_kb_bsc_queryelementinfo_unlisted(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element);
int mox_kb_bsc_query_port_elements(MOX_KB_STATE& st, uint8_t side, uint8_t port);
int mox_kb_bsc_queryelement_pro(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element);

// Any thread: a 0x80 or 0xFA frame of the core, kept for the main thread.
void mox_kb_elem_core_answer(const MOX_KB_ORDER* order);

// The shared card-handle state and its key operations (level by level).
void mox_card_handle_clear(MOX_KB_STATE& st, uint8_t side);
void mox_kb_ch_left(MOX_KB_STATE& st);
void mox_kb_ch_right(MOX_KB_STATE& st);
void mox_kb_ch_take(MOX_KB_STATE& st);
void mox_kb_ch_menu(MOX_KB_STATE& st);
void mox_kb_ch_keys(MOX_KB_STATE& st, int digit);
void mox_kb_ch_display(const MOX_KB_STATE& st);

// The two menus over the shared state; event 4 tick, 5 key, 6 redraw.
void mox_menuin_work(MOX_KB_STATE& st, uint32_t event, const MOX_KB_KEY* key, uint32_t now_ms);
void mox_menuout_work(MOX_KB_STATE& st, uint32_t event, const MOX_KB_KEY* key, uint32_t now_ms);

// Mode-table entry points (states 23..26).
void mox_kb_elem_tick(MOX_KB_STATE& st, uint32_t now_ms);
void mox_kb_elem_key(MOX_KB_STATE& st, const MOX_KB_KEY& key);
void mox_kb_elem_redraw(MOX_KB_STATE& st);
// Entering the input menu from the configuration intro: the requests of
// the card menus cleared, the input states asked for.
void mox_kb_elem_enter_inputs(MOX_KB_STATE& st);

// Inspection for tests: the menu's level, selected port and element index.
struct MOX_KB_CH_VIEW {
    MOX_KB_ELEM_LEVEL level;
    int port;
    int element;
    int retries;
    int pending;  // 0 none, 1 element list, 2 element information, 3 element value
};
MOX_KB_CH_VIEW mox_kb_ch_view(const MOX_KB_STATE& st);
// Catalogue lookups (id 1..150; others: class C without a name).
const char* mox_kb_elem_catalogue_name(int id);
// Option text of an element, nullptr when it has none at that index.
const char* mox_kb_elem_option_text(int id, int index);
