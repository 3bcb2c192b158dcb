// Card-element menus: the input ports (menu states 23, 24) and the output
// ports (25, 26). They show each port's signal or load state, let the
// operator pick a port, browse the sub-function elements of the card behind
// it and read or change an element's value, all through the core's command
// 0x80 (selector 1 inputs, 0 outputs).
//
// Levels: 0 port states (23/25); 1 ports with sub-functions marked (24/26);
// 2 a cursor picks a port; 3 the port's elements one by one; 4 an element's
// value being edited.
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
#define MOX_KB_CH_POSITIONS 9   // card positions: 8 slots and the test card
#define MOX_KB_ELEMENTS_MAX 200
#define MOX_KB_ELEM_NAME 27
#define MOX_KB_ELEM_OPTIONS 64

// Card-handle state shared by the two menus (main thread only).
extern uint8_t g_mox_ch_count;  // ports on the current side
extern uint8_t g_mox_ch_side;   // 0 inputs, 1 outputs
extern uint8_t g_mox_ch_start;  // first port shown
extern uint8_t g_mox_ch_subfun[MOX_KB_CH_POSITIONS];  // per card position: ports with sub-functions
extern uint8_t g_mox_ch_state[MOX_KB_MAX_PORTS];      // signal (inputs) / load (outputs), 0/1
extern uint16_t g_mox_ch_edit;  // value being edited
extern bool g_mox_ch_typed;     // a digit has been typed into the value

// The element list of the selected port (reserved ids 121..150 dropped).
struct MOX_KB_ELEMENT_BUF {
    int count;
    uint8_t id[MOX_KB_ELEMENTS_MAX];
};
extern MOX_KB_ELEMENT_BUF g_mox_element_buf;

enum : uint8_t { em_elem_type_none = 0, em_elem_type_numeric = 1, em_elem_type_options = 2 };
// Levels of a card-element menu: the ports' signal states, the ports that
// have sub-functions, one port picked, its elements, one value being edited.
enum : int {
    em_elem_level_states = 0,
    em_elem_level_ports = 1,
    em_elem_level_port = 2,
    em_elem_level_element = 3,
    em_elem_level_edit = 4,
};
enum : uint8_t { em_elem_plain = 1, em_elem_status = 2, em_elem_action = 3, em_elem_setting = 4 };

// Properties of the element shown.
struct MOX_KB_ELEMENT_PRO {
    char name[MOX_KB_ELEM_NAME + 1];
    uint16_t min, max, step;
    uint16_t value;      // current value (options: the current option)
    uint8_t type;        // em_elem_type_...
    uint8_t kind;        // em_elem_...
    bool changes_list;   // changing it changes the element list
    uint8_t bytes;       // value bytes on the wire
    uint64_t options;    // selectable options (bit per option)
    uint8_t option_count;
    bool offset_mode;    // bass/treble kept 43 above what is shown
    bool known;          // a value has arrived
    uint8_t raw[12];     // the value bytes as read (id 45 keeps its counts)
    uint8_t raw_len;
};
extern MOX_KB_ELEMENT_PRO g_mox_element_pro;

// Lower-line messages.
enum : uint8_t { em_special_none = 0, em_special_noset, em_special_noreturn, em_special_waiting,
                 em_special_noelement };
extern uint8_t g_mox_kb_display_special;

// Requests of the card-element menus (0x80 and the port states); each marks
// its query kind sent where it has one.
int mox_kb_bsc_queryiostatus(uint8_t side);
int mox_kb_bsc_query_port_info(uint8_t side, uint8_t port);
int mox_kb_bsc_queryelement_val(uint8_t side, uint8_t port, uint8_t element);
int mox_kb_bsc_elementset(uint8_t side, uint8_t port, uint8_t element, const uint8_t* value, int len);
int mox_kb_bsc_queryelementinfo_unlisted(uint8_t side, uint8_t port, uint8_t element);
int mox_kb_bsc_query_port_elements(uint8_t side, uint8_t port);
int mox_kb_bsc_queryelement_pro(uint8_t side, uint8_t port, uint8_t element);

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
    int level;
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
