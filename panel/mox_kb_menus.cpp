/*
 * Runs the special-function menus of the front panel: the main menu, all outputs from one input,
 * one output off, preset store and recall, and the network screens, handing the EDID and delay
 * menus to mox_kb_edid. mox_kb_fn_key dispatches each key by st.menu_state, mox_kb_fn_redraw draws
 * the current state, and mox_kb_fn_tick polls for the answer to a preset query. The entry stage,
 * typed value, scroll window and fetched preset live in file-level variables that go and
 * restart_entry reset on every menu change.
 */
#include "mox_kb_menus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <net/if.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_edid.h"
#include "mox_kb_elem.h"
#include "mox_kb_text.h"
#include "mox_keyboard.h"

namespace {
// Entry stages of the number menus.
enum Stage { kTyping = 0, kTens = 1, kComplete = 2, kWaiting = 3, kConfirm = 4 };

// m_stage, m_value and m_window are shared by all number menus and reset by go, so each menu
// starts empty.
int m_stage = kTyping;
int m_value = 0;
int m_window = 0;
// Filled by the preset answer; 0xFF marks an output the preset leaves unset.
uint8_t m_preset[MOX_KB_MAX_PORTS];

int preset_max(const MOX_KB_STATE& st)
{
    // Example: 16 outputs allow presets 1 to 15; 80 outputs are capped at 60.
    return std::min(static_cast<int>(st.dev_out_max) - 1, 60);
}

void text(uint8_t line, int column, const char* t)
{
    // Cuts the text at the display width; column must be at most MOX_LCD_COLS, or room wraps
    // around.
    const size_t room = MOX_LCD_COLS - static_cast<size_t>(column);
    mox_display_string(line, static_cast<uint8_t>(column), t, std::min(strlen(t), room));
}

void cursor(int column)
{
    mox_display_move_cursor(1, static_cast<uint8_t>(column));
}

void blank_screen()
{
    mox_display_screen("", "");
}

void go(MOX_KB_STATE& st, uint32_t state)
{
    m_stage = kTyping;
    m_value = 0;
    m_window = 0;
    mox_kb_mode_enter(st, state);
}

// The number being typed; true once complete (by a units digit or ENTER).
bool number_key(const MOX_KB_KEY& key)
{
    // Two digits give tens and units, 1 then 2 making 12; a digit then ENTER takes the digit
    // alone, so 4 and ENTER give 4. Other keys return false.
    if (key.code == em_key_digit && m_stage == kTyping) {
        m_value = 10 * key.digit;
        m_stage = kTens;
    } else if (key.code == em_key_digit && m_stage == kTens) {
        m_value += key.digit;
        return true;
    } else if (key.code == em_key_enter && m_stage == kTens) {
        m_value /= 10;
        return true;
    }
    return false;
}

void restart_entry(MOX_KB_STATE& st)
{
    m_stage = kTyping;
    m_value = 0;
    mox_kb_fn_redraw(st);
}

// ---- 11 input to all, 12 output off ----

void apply_all_from_input(MOX_KB_STATE& st)
{
    const uint8_t n_in = st.dev_in_max, n_out = st.dev_out_max;
    // Input 0 stands for n_in, the index one past the last input, which apply_output_off also
    // writes for an output turned off; input k is index k - 1.
    const uint8_t in = m_value == 0 ? n_in : static_cast<uint8_t>(m_value - 1);
    for (int o = 0; o < n_out && o < MOX_KB_MAX_PORTS; ++o)
        st.switch_state[o] = in;
    mox_kb_bsc_alloff_or_all(st, in);
    char t[24];
    snprintf(t, sizeof t, "in%d%d => ALL  ", m_value / 10 % 10, m_value % 10);
    text(1, 26, t);
    mox_hwwait_ms(2000);
    go(st, em_kb_menu_switch);
}

void apply_output_off(MOX_KB_STATE& st)
{
    const uint8_t n_in = st.dev_in_max;
    st.switch_state[m_value - 1] = n_in;
    mox_kb_bsc_switchio(st, static_cast<uint8_t>(m_value - 1), n_in);
    go(st, em_kb_menu_switch);
}

void number_menu_key(MOX_KB_STATE& st, const MOX_KB_KEY& key, int low, int high,
                     void (*apply)(MOX_KB_STATE&))
{
    if (key.code == em_key_esc) {
        go(st, em_kb_menu_main);
        return;
    }
    if (m_stage == kComplete) {
        if (key.code == em_key_take)
            apply(st);
        return;
    }
    if (key.code == em_key_take) {
        mox_kb_bew_settake(st);
        return;
    }
    if (!number_key(key)) {
        mox_kb_fn_redraw(st);
        return;
    }
    if (m_value < low || m_value > high) {
        m_stage = kTens;  // the rejected digit is not kept: the tens digit waits
        // Example with high 16: typing 1 then 8 gives 18, which falls back to 10 waiting for the
        // units; nothing is redrawn.
        m_value = m_value / 10 * 10;
        return;
    }
    // In take mode the number waits for TAKE, with LED bit 14 blinking; otherwise it applies at
    // once.
    if (mox_kb_take_mode()) {
        m_stage = kComplete;
        mox_kb_fn_redraw(st);
        mox_display_set_led(em_disp_led_blink, 1u << 14);
        return;
    }
    apply(st);
}

// ---- 13 store preset, 14 recall preset ----

bool preset_empty(const MOX_KB_STATE& st)
{
    // True as soon as any output slot holds 0xFF, not only when all do.
    for (int o = 0; o < st.dev_out_max; ++o)
        if (m_preset[o] == 0xFF)
            return true;
    return false;
}

void preset_key(MOX_KB_STATE& st, const MOX_KB_KEY& key, bool store)
{
    // ESC backs out one level: while waiting it abandons the query and restarts the entry, in
    // recall confirmation it scrolls back four outputs, and elsewhere it returns to the main menu.
    if (key.code == em_key_esc) {
        if (m_stage == kWaiting)
            restart_entry(st);  // abandon the answer
        else if (m_stage == kConfirm && !store) {
            m_window = std::max(m_window - 4, 0);
            mox_kb_fn_redraw(st);
        } else {
            go(st, em_kb_menu_main);
        }
        return;
    }
    if (m_stage == kConfirm) {
        if (key.code == em_key_take) {
            if (store) {
                mox_kb_bsc_storemacro(st, static_cast<uint8_t>(m_value - 1));
                mox_display_screen("", "");
                text(0, 27, "SETUP STORED");
                mox_hwwait_ms(3000);
            } else {
                // Slots holding 0xFF keep the output's current input.
                for (int o = 0; o < st.dev_out_max; ++o)
                    if (m_preset[o] != 0xFF)
                        st.switch_state[o] = m_preset[o];
                mox_kb_bsc_rclmacro(st, static_cast<uint8_t>(m_value - 1));
            }
            go(st, em_kb_menu_switch);
        } else if (key.code == em_key_enter && !store && st.dev_out_max > 8) {
            // Scrolls by four and stops so eight columns stay filled: with 18 outputs the windows
            // are 0, 4, 8 and 10.
            m_window = std::min(m_window + 4, st.dev_out_max - 8);
            mox_kb_fn_redraw(st);
        }
        return;
    }
    if (m_stage == kWaiting)
        return;
    if (key.code == em_key_take) {
        mox_kb_bew_settake(st);
        return;
    }
    if (!number_key(key)) {
        mox_kb_fn_redraw(st);
        return;
    }
    char t[24];
    // Presets run from 1 to preset_max; an invalid number shows a two-second message and the entry
    // starts over.
    if (m_value == 0 || m_value > preset_max(st)) {
        if (m_value == 0)
            snprintf(t, sizeof t, " Must not be 0 ");
        else
            snprintf(t, sizeof t, "No more than %d ", preset_max(st));
        text(1, 24, t);
        mox_hwwait_ms(2000);
        restart_entry(st);
        return;
    }
    // The stage is set before the query so preset_answer, polled from mox_kb_fn_tick, accepts the
    // reply.
    m_stage = kWaiting;
    mox_kb_bsc_querymacro(st, static_cast<uint8_t>(m_value - 1));
    mox_kb_fn_redraw(st);
}

// An arrived preset answer moves the waiting menu on.
void preset_answer(MOX_KB_STATE& st)
{
    // Acts only while waiting and once mox_kb_bsc_preset_answer, given m_preset and the output
    // count, returns true.
    if (m_stage != kWaiting || !mox_kb_bsc_preset_answer(m_preset, st.dev_out_max))
        return;
    // A recall of a preset with any unset output is refused and the number asked for again.
    if (st.menu_state == em_kb_menu_preset_recall && preset_empty(st)) {
        mox_display_screen("", "");
        text(0, 26, "SETUP EMPTY");
        text(1, 26, "another  ## ?");
        mox_hwwait_ms(2000);
        restart_entry(st);
        return;
    }
    m_stage = kConfirm;
    mox_kb_fn_redraw(st);
}

void draw_preset_confirm(const MOX_KB_STATE& st)
{
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1];
    // Both lines start as full-width spaces, and text lands at columns up to 39, so MOX_LCD_COLS
    // must be at least 39.
    memset(upper, ' ', MOX_LCD_COLS);
    memset(lower, ' ', MOX_LCD_COLS);
    upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    if (st.menu_state == em_kb_menu_preset_store) {
        if (preset_empty(st)) {
            memcpy(upper + 28, "CONFIRM    ", 11);
        } else {
            // For store, a preset with every output set is reported as not empty before the
            // confirmation.
            memcpy(upper + 24, "SETUP NOT EMPTY", 15);
            memcpy(lower + 28, "CONFIRM    ", 11);
        }
    } else {
        const int n_out = st.dev_out_max, n_in = st.dev_in_max;
        // Recall shows eight outputs from m_window, three characters each: the output number above
        // and its input below, both 1-based and taken modulo 100.
        for (int i = 0; i < 8 && m_window + i < n_out; ++i) {
            const int o = m_window + i;
            char cell[8];
            snprintf(cell, sizeof cell, "%02d ", (o + 1) % 100);
            memcpy(upper + 3 * i, cell, 3);
            const uint8_t in = m_preset[o];
            // 0xFF shows x; an input index at or past n_in leaves the cell blank.
            if (in == 0xFF)
                memcpy(lower + 3 * i, " x ", 3);
            else if (in < n_in) {
                snprintf(cell, sizeof cell, "%02d ", (in + 1) % 100);
                memcpy(lower + 3 * i, cell, 3);
            }
        }
        memcpy(upper + 28, "CONFIRM    ", 11);
    }
    mox_display_screen(upper, lower);
    mox_display_set_led(em_disp_led_blink, 1u << 14);
}

// ---- network display (40..44) ----

constexpr char kNetIf[] = "eth0";
constexpr char kSystemDb[] = "/nandflash/vantacore/db/mox_system.db";

// Closes the socket of an interface query.
struct SockGuard {
    int fd;
    ~SockGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// One interface value of eth0 as text; false when it cannot be queried.
bool interface_value(unsigned long request, char* out, size_t size)
{
    // A datagram socket is needed only as a handle for the interface ioctl; SockGuard closes it on
    // every return.
    SockGuard s{socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, kNetIf, sizeof kNetIf);
    if (ioctl(s.fd, request, &ifr) != 0)
        return false;
    if (request == SIOCGIFHWADDR) {
        const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        snprintf(out, size, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        return true;
    }
    // Netmask and address are read through their sockaddr_in; the address bytes are in network
    // order, so they print first to last as dotted text.
    const sockaddr* sa = request == SIOCGIFNETMASK ? &ifr.ifr_netmask : &ifr.ifr_addr;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    snprintf(out, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return true;
}

// The gateway as the system database holds it: opened read-only, one
// prepared query with its row number bound, no shell in between.
constexpr int kSysconfRow = 1;

bool gateway_value(char* out, size_t size)
{
    // Db finalizes and closes on every return; both calls accept the null handles left by a failed
    // open or prepare.
    struct Db {
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        ~Db()
        {
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
    } h;
    if (sqlite3_open_v2(kSystemDb, &h.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(h.db, "select param5 from sysconf where scid=?1;", -1, &h.st, nullptr) != SQLITE_OK ||
        sqlite3_bind_int(h.st, 1, kSysconfRow) != SQLITE_OK || sqlite3_step(h.st) != SQLITE_ROW)
        return false;
    const unsigned char* t = sqlite3_column_text(h.st, 0);
    int a, b, c, d;
    // The stored text must be four numbers from 0 to 255; it is reprinted rather than copied, and
    // text after the fourth number is ignored.
    if (!t || sscanf(reinterpret_cast<const char*>(t), "%d.%d.%d.%d", &a, &b, &c, &d) != 4 ||
        std::min({a, b, c, d}) < 0 || std::max({a, b, c, d}) > 255)
        return false;
    snprintf(out, size, "%d.%d.%d.%d", a, b, c, d);
    return true;
}

void draw_network_value(uint32_t state)
{
    char value[40] = "";
    bool ok = false;
    // row picks the label line from mox_kb_exspc_text: 5 address, 7 MAC, 6 netmask, 8 gateway.
    int row = 5;
    if (state == em_kb_menu_net_ip) {
        ok = interface_value(SIOCGIFADDR, value, sizeof value);
    } else if (state == em_kb_menu_net_mac) {
        row = 7;
        ok = interface_value(SIOCGIFHWADDR, value, sizeof value);
    } else if (state == em_kb_menu_net_mask) {
        row = 6;
        ok = interface_value(SIOCGIFNETMASK, value, sizeof value);
    } else {
        row = 8;
        ok = gateway_value(value, sizeof value);
    }
    if (!ok) {
        mox_display_screen(mox_kb_exspc_text(row), mox_kb_exspc_text(9));
        return;
    }
    char lower[MOX_LCD_COLS + 1];
    snprintf(lower, sizeof lower, "          %s", value);
    mox_display_screen(mox_kb_exspc_text(row), lower);
}

// ---- screens ----

void draw_entry(int col, const char* idle, int idle_cursor, const char* tens_fmt, int tens_cursor)
{
    char t[24];
    blank_screen();
    // Before the first digit the template shows a blank; after it the format receives the tens
    // digit and the cursor moves to the units place.
    if (m_stage == kTyping) {
        text(1, col, idle);
        cursor(idle_cursor);
    } else {
        snprintf(t, sizeof t, tens_fmt, m_value / 10 % 10);
        text(1, col, t);
        cursor(tens_cursor);
    }
}
}  // namespace

void mox_kb_fn_init()
{
    m_stage = kTyping;
    m_value = 0;
    m_window = 0;
    mox_kb_edid_init();
}

void mox_kb_fn_tick(MOX_KB_STATE& st, uint32_t now)
{
    mox_kb_edid_tick(st, now);
    // The answer is polled only in the two preset menus.
    if (st.menu_state == em_kb_menu_preset_store || st.menu_state == em_kb_menu_preset_recall)
        preset_answer(st);
}

void mox_kb_fn_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    const uint32_t state = st.menu_state;
    // LOCK and EXIT leave any menu for switch mode, checked before the EDID menus see the key;
    // only a held LOCK also calls mox_kb_bew_setlock.
    if (key.code == em_key_lock || key.code == em_key_exit) {
        if (key.code == em_key_lock && key.held)
            mox_kb_bew_setlock(st);
        go(st, em_kb_menu_switch);
        return;
    }
    // An EDID menu that consumes the key ends it; otherwise the common handling below runs.
    if (mox_kb_edid_serves(state) && mox_kb_edid_key(st, key))
        return;
    if (key.code == em_key_menu) {
        // The chain: special functions, configuration intro, the card
        // menus (which go on to store default), version, network, system
        // detect.
        uint32_t next = em_kb_menu_switch;
        if (state == em_kb_menu_main) {
            next = em_kb_menu_config_intro;
        } else if (state == em_kb_menu_config_intro) {
            mox_kb_elem_enter_inputs(st);
            return;
        }
        else if (state == em_kb_menu_version || (state >= em_kb_menu_net_ip && state <= em_kb_menu_net_gate))
            next = em_kb_menu_network;
        else if (state == em_kb_menu_network)
            next = em_kb_menu_sys_detect;
        go(st, next);
        return;
    }
    switch (state) {
    case em_kb_menu_main:
        if (key.code == em_key_digit) {
            // Indexed by the digit: 1 all from input, 3 output off, 4 store, 6 recall; 7 and 9 go
            // to mox_kb_edid and other digits do nothing.
            static const uint32_t kTo[10] = {0, em_kb_menu_all_from_input, 0, em_kb_menu_output_off,
                                             em_kb_menu_preset_store, 0, em_kb_menu_preset_recall, 0, 0, 0};
            if (key.digit == 7)
                mox_kb_edid_enter(st, em_kb_menu_edid_intro);
            else if (key.digit == 9)
                mox_kb_edid_enter(st, em_kb_menu_delays);
            else if (kTo[key.digit] != 0)
                go(st, kTo[key.digit]);
        } else if (key.code == em_key_take) {
            mox_kb_bew_settake(st);
        } else if (key.code == em_key_esc) {
            go(st, em_kb_menu_switch);
        }
        return;
    case em_kb_menu_all_from_input:
        number_menu_key(st, key, 0, st.dev_in_max, apply_all_from_input);
        return;
    case em_kb_menu_output_off:
        number_menu_key(st, key, 1, st.dev_out_max, apply_output_off);
        return;
    case em_kb_menu_preset_store:
    case em_kb_menu_preset_recall:
        preset_key(st, key, state == em_kb_menu_preset_store);
        return;
    case em_kb_menu_network:
        // Digits 1 to 4 rely on the four value screens following em_kb_menu_network in order.
        if (key.code == em_key_digit && key.digit >= 1 && key.digit <= 4)
            go(st, em_kb_menu_network + static_cast<uint32_t>(key.digit));
        return;
    case em_kb_menu_net_ip:
    case em_kb_menu_net_mac:
    case em_kb_menu_net_mask:
    case em_kb_menu_net_gate:
        if (key.code == em_key_esc)
            go(st, em_kb_menu_network);
        return;
    default:  // the configuration intro and the version screen
        // Only the configuration intro answers ESC; on the version screen ESC does nothing.
        if (key.code == em_key_take)
            mox_kb_bew_settake(st);
        else if (key.code == em_key_esc && state == em_kb_menu_config_intro)
            go(st, em_kb_menu_main);
        return;
    }
}

void mox_kb_fn_redraw(MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    if (mox_kb_edid_serves(state)) {
        mox_kb_edid_redraw(st);
        return;
    }
    mox_bdl_menu_showleds(st, state);
    switch (state) {
    case em_kb_menu_main:
        mox_display_screen(mox_kb_menu_text(4), mox_kb_menu_text(5));
        return;
    case em_kb_menu_all_from_input:
        draw_entry(26, "in _ => ALL  ", 28, "in%d_ => ALL  ", 29);
        return;
    case em_kb_menu_output_off:
        draw_entry(26, "out _ => OFF ", 29, "out%d_ => OFF ", 30);
        return;
    case em_kb_menu_preset_store:
    case em_kb_menu_preset_recall:
        // Waiting, confirmation and entry share the two preset states; the entry templates differ
        // only in wording and cursor column.
        if (m_stage == kWaiting)
            mox_display_screen("", mox_kb_menu_text(68));
        else if (m_stage == kConfirm)
            draw_preset_confirm(st);
        else if (state == em_kb_menu_preset_store)
            draw_entry(26, "Store =>  _  ", 35, "store => %d_  ", 38);
        else
            draw_entry(25, "Recall <=  _  ", 35, "RECALL <= %d_  ", 36);
        return;
    case em_kb_menu_config_intro:
        mox_display_screen(mox_kb_menu_text(6), mox_kb_menu_text(7));
        return;
    case em_kb_menu_version: {
        char lower[48];
        const unsigned v = st.main_ver;
        // main_ver holds the major version in its high nibble, so 0x23 shows 2.3.
        snprintf(lower, sizeof lower, "           MAIN VERSION: %u.%u", v >> 4, v & 0x0F);
        mox_display_screen(mox_kb_menu_text(79), lower);
        return;
    }
    case em_kb_menu_network:
        mox_display_screen(mox_kb_menu_text(77), mox_kb_menu_text(78));
        return;
    case em_kb_menu_net_ip:
    case em_kb_menu_net_mac:
    case em_kb_menu_net_mask:
    case em_kb_menu_net_gate:
        draw_network_value(state);
        return;
    default:
        return;
    }
}
