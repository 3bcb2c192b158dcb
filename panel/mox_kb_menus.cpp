#include "mox_kb_menus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_text.h"
#include "mox_keyboard.h"

namespace {
constexpr uint32_t kMain = 10, kAllFromInput = 11, kOutputOff = 12, kStore = 13, kRecall = 14,
                   kConfigIntro = 22, kVersion = 37;
// Entry stages of the number menus.
enum Stage { kTyping = 0, kTens = 1, kComplete = 2, kWaiting = 3, kConfirm = 4 };

int m_stage = kTyping;
int m_value = 0;
int m_window = 0;
uint8_t m_preset[MOX_KB_MAX_PORTS];

int preset_max()
{
    return std::min(static_cast<int>(g_mox_dev_out_max) - 1, 60);
}

void text(uint8_t line, int column, const char* t)
{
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

void go(uint32_t state)
{
    m_stage = kTyping;
    m_value = 0;
    m_window = 0;
    mox_kb_mode_enter(state);
}

// The number being typed; true once complete (by a units digit or ENTER).
bool number_key(const MOX_KB_KEY& key)
{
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

void restart_entry()
{
    m_stage = kTyping;
    m_value = 0;
    mox_kb_fn_redraw();
}

// ---- 11 input to all, 12 output off ----

void apply_all_from_input()
{
    const uint8_t n_in = g_mox_dev_in_max, n_out = g_mox_dev_out_max;
    const uint8_t in = m_value == 0 ? n_in : static_cast<uint8_t>(m_value - 1);
    for (int o = 0; o < n_out && o < MOX_KB_MAX_PORTS; ++o)
        g_mox_switch_state[o] = in;
    mox_kb_bsc_alloff_or_all(in);
    char t[24];
    snprintf(t, sizeof t, "in%d%d => ALL  ", m_value / 10 % 10, m_value % 10);
    text(1, 26, t);
    mox_hwwait_ms(2000);
    go(MOX_KB_MENU_SWITCH);
}

void apply_output_off()
{
    const uint8_t n_in = g_mox_dev_in_max;
    g_mox_switch_state[m_value - 1] = n_in;
    mox_kb_bsc_switchio(static_cast<uint8_t>(m_value - 1), n_in);
    go(MOX_KB_MENU_SWITCH);
}

void number_menu_key(const MOX_KB_KEY& key, int low, int high, void (*apply)())
{
    if (key.code == em_key_esc) {
        go(kMain);
        return;
    }
    if (m_stage == kComplete) {
        if (key.code == em_key_take)
            apply();
        return;
    }
    if (key.code == em_key_take) {
        mox_kb_bew_settake();
        return;
    }
    if (!number_key(key)) {
        mox_kb_fn_redraw();
        return;
    }
    if (m_value < low || m_value > high) {
        m_stage = kTens;  // the rejected digit is not kept: the tens digit waits
        m_value = m_value / 10 * 10;
        return;
    }
    if (mox_kb_take_mode()) {
        m_stage = kComplete;
        mox_kb_fn_redraw();
        mox_display_set_led(em_disp_led_blink, 1u << 14);
        return;
    }
    apply();
}

// ---- 13 store preset, 14 recall preset ----

bool preset_empty()
{
    for (int o = 0; o < g_mox_dev_out_max; ++o)
        if (m_preset[o] == 0xFF)
            return true;
    return false;
}

void preset_key(const MOX_KB_KEY& key, bool store)
{
    if (key.code == em_key_esc) {
        if (m_stage == kWaiting)
            restart_entry();  // abandon the answer
        else if (m_stage == kConfirm && !store) {
            m_window = std::max(m_window - 4, 0);
            mox_kb_fn_redraw();
        } else {
            go(kMain);
        }
        return;
    }
    if (m_stage == kConfirm) {
        if (key.code == em_key_take) {
            if (store) {
                mox_kb_bsc_storemacro(static_cast<uint8_t>(m_value - 1));
                mox_display_screen("", "");
                text(0, 27, "SETUP STORED");
                mox_hwwait_ms(3000);
            } else {
                for (int o = 0; o < g_mox_dev_out_max; ++o)
                    if (m_preset[o] != 0xFF)
                        g_mox_switch_state[o] = m_preset[o];
                mox_kb_bsc_rclmacro(static_cast<uint8_t>(m_value - 1));
            }
            go(MOX_KB_MENU_SWITCH);
        } else if (key.code == em_key_enter && !store && g_mox_dev_out_max > 8) {
            m_window = std::min(m_window + 4, g_mox_dev_out_max - 8);
            mox_kb_fn_redraw();
        }
        return;
    }
    if (m_stage == kWaiting)
        return;
    if (key.code == em_key_take) {
        mox_kb_bew_settake();
        return;
    }
    if (!number_key(key)) {
        mox_kb_fn_redraw();
        return;
    }
    char t[24];
    if (m_value == 0 || m_value > preset_max()) {
        if (m_value == 0)
            snprintf(t, sizeof t, " Must not be 0 ");
        else
            snprintf(t, sizeof t, "No more than %d ", preset_max());
        text(1, 24, t);
        mox_hwwait_ms(2000);
        restart_entry();
        return;
    }
    m_stage = kWaiting;
    mox_kb_bsc_querymacro(static_cast<uint8_t>(m_value - 1));
    mox_kb_fn_redraw();
}

// An arrived preset answer moves the waiting menu on.
void preset_answer()
{
    if (m_stage != kWaiting || !mox_kb_bsc_preset_answer(m_preset, g_mox_dev_out_max))
        return;
    if (g_mox_kb_menu_state == kRecall && preset_empty()) {
        mox_display_screen("", "");
        text(0, 26, "SETUP EMPTY");
        text(1, 26, "another  ## ?");
        mox_hwwait_ms(2000);
        restart_entry();
        return;
    }
    m_stage = kConfirm;
    mox_kb_fn_redraw();
}

void draw_preset_confirm()
{
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1];
    memset(upper, ' ', MOX_LCD_COLS);
    memset(lower, ' ', MOX_LCD_COLS);
    upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    if (g_mox_kb_menu_state == kStore) {
        if (preset_empty()) {
            memcpy(upper + 28, "CONFIRM    ", 11);
        } else {
            memcpy(upper + 24, "SETUP NOT EMPTY", 15);
            memcpy(lower + 28, "CONFIRM    ", 11);
        }
    } else {
        const int n_out = g_mox_dev_out_max, n_in = g_mox_dev_in_max;
        for (int i = 0; i < 8 && m_window + i < n_out; ++i) {
            const int o = m_window + i;
            char cell[8];
            snprintf(cell, sizeof cell, "%02d ", (o + 1) % 100);
            memcpy(upper + 3 * i, cell, 3);
            const uint8_t in = m_preset[o];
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

// ---- screens ----

void draw_entry(int col, const char* idle, int idle_cursor, const char* tens_fmt, int tens_cursor)
{
    char t[24];
    blank_screen();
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
}

void mox_kb_fn_tick(uint32_t)
{
    if (g_mox_kb_menu_state == kStore || g_mox_kb_menu_state == kRecall)
        preset_answer();
}

void mox_kb_fn_key(const MOX_KB_KEY& key)
{
    const uint32_t state = g_mox_kb_menu_state;
    if (key.code == em_key_lock || key.code == em_key_exit) {
        if (key.code == em_key_lock && key.held)
            mox_kb_bew_setlock();
        go(MOX_KB_MENU_SWITCH);
        return;
    }
    if (key.code == em_key_menu) {
        // The card menus, store default, reset and network screens are not
        // part of the chain yet: it goes on with what there is.
        go(state == kMain ? kConfigIntro : state == kConfigIntro ? kVersion : MOX_KB_MENU_SWITCH);
        return;
    }
    switch (state) {
    case kMain:
        if (key.code == em_key_digit) {
            static const uint32_t kTo[10] = {0, kAllFromInput, 0, kOutputOff, kStore, 0, kRecall, 0, 0, 0};
            if (kTo[key.digit] != 0)
                go(kTo[key.digit]);
        } else if (key.code == em_key_take) {
            mox_kb_bew_settake();
        } else if (key.code == em_key_esc) {
            go(MOX_KB_MENU_SWITCH);
        }
        return;
    case kAllFromInput:
        number_menu_key(key, 0, g_mox_dev_in_max, apply_all_from_input);
        return;
    case kOutputOff:
        number_menu_key(key, 1, g_mox_dev_out_max, apply_output_off);
        return;
    case kStore:
    case kRecall:
        preset_key(key, state == kStore);
        return;
    default:  // the configuration intro and the version screen
        if (key.code == em_key_take)
            mox_kb_bew_settake();
        else if (key.code == em_key_esc && state == kConfigIntro)
            go(kMain);
        return;
    }
}

void mox_kb_fn_redraw()
{
    const uint32_t state = g_mox_kb_menu_state;
    mox_bdl_menu_showleds(state);
    switch (state) {
    case kMain:
        mox_display_screen(mox_kb_menu_text(4), mox_kb_menu_text(5));
        return;
    case kAllFromInput:
        draw_entry(26, "in _ => ALL  ", 28, "in%d_ => ALL  ", 29);
        return;
    case kOutputOff:
        draw_entry(26, "out _ => OFF ", 29, "out%d_ => OFF ", 30);
        return;
    case kStore:
    case kRecall:
        if (m_stage == kWaiting)
            mox_display_screen("", mox_kb_menu_text(68));
        else if (m_stage == kConfirm)
            draw_preset_confirm();
        else if (state == kStore)
            draw_entry(26, "Store =>  _  ", 35, "store => %d_  ", 38);
        else
            draw_entry(25, "Recall <=  _  ", 35, "RECALL <= %d_  ", 36);
        return;
    case kConfigIntro:
        mox_display_screen(mox_kb_menu_text(6), mox_kb_menu_text(7));
        return;
    case kVersion: {
        char lower[48];
        const unsigned v = g_mox_main_ver;
        snprintf(lower, sizeof lower, "           MAIN VERSION: %u.%u", v >> 4, v & 0x0F);
        mox_display_screen(mox_kb_menu_text(79), lower);
        return;
    }
    default:
        return;
    }
}
