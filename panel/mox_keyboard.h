// The front-panel program's process state and main thread: start-up events
// and screens, board detection and bypass mode, the pending-event set fed by
// the protocol threads, and the mode dispatch that the key and menu modules
// plug into.
//
// Threads: the main thread runs start-up, the modes and the board's display;
// the protocol threads (mox_kb_link) only record what arrived (atomics below,
// the system-detect record, the key queue) and post events. Posted events are
// bits of one pending set: two threads posting at once both stay posted, and
// only the main thread takes them.
//
// Locks: every lock of the program is a leaf (no code holds two at once):
// the event mutex (key queue, pending-event wait), each link's ring mutex and
// write mutex (mox_kb_link), the system-detect record's mutex (mox_kb_sys)
// and the I2C bus mutex (mox_bi2c).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

enum MOX_KB_EVENT : uint32_t {
    em_ev_none = 0,
    em_ev_start = 1,      // start-up: board found; ask the core for its device information
    em_ev_devinfo = 2,    // start-up: device information received
    em_ev_ready = 3,      // start-up finished
    em_ev_tick = 4,
    em_ev_key = 5,
    em_ev_redraw = 6,
    em_ev_factory = 7,
    em_ev_lock = 8,       // the core's lock notice (value in the state's lock_req)
    em_ev_identify = 9,
    em_ev_upgrade = 10,   // upgrade stage changed
};

#define MOX_KB_MAX_PORTS 200
// The menu states that code enters or tests by name, one name each for every
// mode (the numbers are what the panel's mode table and LED table key on).
enum MOX_KB_MENU_STATE : uint32_t {
    em_kb_menu_dev_cfg = 6,
    em_kb_menu_dev_cfg_edit = 7,
    em_kb_menu_switch = 8,
    em_kb_menu_entry = 9,
    em_kb_menu_main = 10,  // special functions
    em_kb_menu_all_from_input = 11,
    em_kb_menu_output_off = 12,
    em_kb_menu_preset_store = 13,
    em_kb_menu_preset_recall = 14,
    em_kb_menu_edid_intro = 15,
    em_kb_menu_edid_from_outputs = 16,  // a view, then its entry
    em_kb_menu_edid_from_outputs_entry = 17,
    em_kb_menu_edid_from_inputs = 18,
    em_kb_menu_edid_from_inputs_entry = 19,
    em_kb_menu_delays = 20,
    em_kb_menu_delays_entry = 21,
    em_kb_menu_config_intro = 22,
    em_kb_menu_elem_in = 23,
    em_kb_menu_elem_in_ports = 24,
    em_kb_menu_elem_out = 25,
    em_kb_menu_elem_out_ports = 26,
    em_kb_menu_default_store_first = 28,  // store default: first step ...
    em_kb_menu_default_store = 34,        // ... and the store screen
    em_kb_menu_reset = 35,
    em_kb_menu_reset_choose = 36,
    em_kb_menu_version = 37,
    em_kb_menu_default_recall = 38,
    em_kb_menu_upgrade = 39,
    em_kb_menu_network = 40,
    em_kb_menu_net_ip = 41,
    em_kb_menu_net_mac = 42,
    em_kb_menu_net_mask = 43,
    em_kb_menu_net_gate = 44,
    em_kb_menu_sys_detect = 45,
    em_kb_menu_power = 46,
    em_kb_menu_fans = 47,
    em_kb_menu_temperature = 48,
};

// The card-element menus' shared state (mox_kb_elem): the ports of the side
// shown and the element of the selected port being browsed or edited.
#define MOX_KB_CH_POSITIONS 9  // card positions: 8 slots and the test card
#define MOX_KB_ELEMENTS_MAX 200
#define MOX_KB_ELEM_NAME 27

// The element list of the selected port (reserved ids 121..150 dropped).
struct MOX_KB_ELEMENT_BUF {
    int count;
    uint8_t id[MOX_KB_ELEMENTS_MAX];
};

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

// The card-handle state the input and output menus share.
struct MOX_KB_ELEM_STATE {
    uint8_t ch_count = 0;  // ports on the current side
    uint8_t ch_side = 0;   // 0 inputs, 1 outputs
    uint8_t ch_start = 0;  // first port shown
    uint8_t ch_subfun[MOX_KB_CH_POSITIONS] = {};  // per card position: ports with sub-functions
    uint8_t ch_state[MOX_KB_MAX_PORTS] = {};      // signal (inputs) / load (outputs), 0/1
    uint16_t ch_edit = 0;   // value being edited
    bool ch_typed = false;  // a digit has been typed into the value
    MOX_KB_ELEMENT_BUF element_buf{};
    MOX_KB_ELEMENT_PRO element_pro{};
    uint8_t display_special = 0;  // lower-line message (em_special_... of mox_kb_elem.h)
};

// The panel's shared state: what the core told us (device size, routes,
// lock, upgrade), where start-up stands and the menu state the modes key on.
// One object, owned by the program; the protocol threads write the atomics,
// the main thread the rest.
struct MOX_KB_STATE {
    std::atomic<uint8_t> runflag{1};
    uint32_t event = em_ev_none;  // start-up progress; main thread only
    std::atomic<uint32_t> menu_state{em_kb_menu_switch};
    int com[2] = {-1, -1};
    std::atomic<uint8_t> dev_address{0x90}, dev_in_max{64}, dev_out_max{64}, dev_type{0},
        ports_onecard{8}, dev_test_en{0}, main_ver{0};
    uint8_t front_ver_main = 0, front_ver_minor = 0, front_build_ver = 0;
    std::atomic<uint8_t> lcd{0}, com_success{0}, bypass{0}, init_stage{0};
    std::atomic<bool> started{false};  // keys count only once this is set
    std::array<std::atomic<uint8_t>, MOX_KB_MAX_PORTS> switch_state{};
    std::atomic<uint8_t> locked{0}, lock_req{0};
    std::atomic<uint32_t> upgrade_stage{0}, upgrade_target{0};
    // Per port as the core last reported them: each input's EDID (and where
    // it came from), each output's delay.
    std::array<std::atomic<uint8_t>, MOX_KB_MAX_PORTS> edid_state{}, edid_source{}, delay{};
    MOX_KB_ELEM_STATE elem;  // main thread only
};

// The program's one state object. Only the places no caller can hand it to
// take it here: the program's start (mox_kb_main; mox_kb_varinit, which sets
// it up) and the protocol threads' frame handler (mox_kb_handle_frame). Each
// takes it once at its top and passes it down; the mode handlers and all code
// below them get it as a parameter.
MOX_KB_STATE& mox_kb_state();

// The panel program's own version.
extern const uint8_t g_mox_kb_ver_main, g_mox_kb_ver_minor, g_mox_kb_build_ver;

// Posting and taking events (any thread posts; the main thread takes).
void mox_kb_post(MOX_KB_EVENT ev);
uint32_t mox_kb_take_events(int wait_ms);
// A decoded key (code, digit) for the main thread; dropped until start-up has
// finished or when the queue is full.
void mox_kb_post_key(const MOX_KB_STATE& st, int code, int digit, bool held = false);

// Device information from the core: bounded, then recorded; false (nothing
// changed) for values outside what the panel can show.
bool mox_kb_set_devinfo(MOX_KB_STATE& st, uint8_t address, uint8_t n_in, uint8_t n_out, uint8_t flags);

void mox_kb_varinit();
// Reads the hardware-wait scale where the core reads it (the register node's
// hello in the virtual device); the board keeps real time.
void mox_kb_read_time_scale();

// Board detection on the serial descriptor: 0 normal, 1 bypass, 2 stopped.
int mox_kb_checkbypass(MOX_KB_STATE& st, int fd);
// Relays bytes both ways between the board's line and the core's pipe until
// the run flag drops.
void mox_kb_bypassloop(MOX_KB_STATE& st, int fd);

// Frames from either link (the protocol threads' handler).
void mox_kb_handle_frame(int link, const struct MOX_KB_ORDER* order);

// Main-thread work for one pass: the start-up steps, then the modes.
void mox_nomalcontrol_init();
void mox_nomalcontrol_work(MOX_KB_STATE& st, uint32_t events);

// The program: 0, or 1 when the links cannot be opened.
int mox_kb_main();
