#include "mox_kb_mode.h"

#include <cstdio>
#include <cstring>

#include "mox_display.h"
#include "mox_kb_bsc.h"
#include "mox_kb_sys.h"
#include "mox_keyboard.h"

namespace {
constexpr uint32_t kSwitchTickMs = 2000;
constexpr uint32_t kMenuTickMs = 1000;
constexpr int kRedrawTick = 5;
constexpr int kIdleTicks = 30;
constexpr uint8_t kLedEsc = 10, kLedEnter = 11, kLedMenu = 15, kLedLock = 16;

uint32_t m_last_tick = 0;
int m_ticks = 0;

bool tick_due(uint32_t now, uint32_t interval)
{
    if (now - m_last_tick < interval)
        return false;
    m_last_tick = now;
    ++m_ticks;
    return true;
}

// ---- switch mode (the main screen; its keys come with the menus) ----

void switch_tick(uint32_t now)
{
    if (!tick_due(now, kSwitchTickMs))
        return;
    mox_kb_bsc_queryawitchio();
    if (!g_mox_lcd && mox_kb_sys_present()) {
        int alarm = mox_query_sys_val(false, g_mox_kb_menu_state == MOX_KB_MENU_SWITCH);
        if (alarm != 0) {
            g_mox_lcd = 1;
            mox_kb_mode_enter(static_cast<uint32_t>(alarm));
            return;
        }
    }
    if (m_ticks == kRedrawTick)
        mox_kb_mode_redraw();
    if (m_ticks > kIdleTicks) {
        m_ticks = 0;
        g_mox_lcd = 0;
        mox_kb_mode_redraw();
    }
}

void switch_key(const MOX_KB_KEY&)
{
    m_ticks = 0;
    mox_kb_mode_redraw();  // a key wakes the backlight
}

void switch_redraw()
{
    mox_bdl_menu_showleds(g_mox_kb_menu_state);
}

// ---- system-detect alarm screens ----

void alarm_draw_power(const MOX_SYS_STATE& s)
{
    for (int line = 0; line < 2; ++line) {
        char text[48];
        int n = snprintf(text, sizeof text, "Power%d: ", line + 1);
        if (line >= s.supply_count || !s.supply[line][0]) {
            snprintf(text + n, sizeof text - n, "OUT-LINE");
        } else {
            snprintf(text + n, sizeof text - n, "%s%s%s", s.supply[line][1] ? "12V OK  " : "12V ERR ",
                     s.supply[line][2] ? " 5V OK  " : " 5V ERR ", s.supply[line][3] ? "FUN OK  " : "FUN ERR ");
        }
        mox_display_string(static_cast<uint8_t>(line), 0, text, strlen(text));
    }
}

void alarm_draw_fans(const MOX_SYS_STATE& s)
{
    char upper[41] = "F:", lower[41] = "S:";
    for (int i = 0; i < 12; ++i) {
        snprintf(upper + 2 + 3 * i, 4, "%2d ", i + 1);
        const uint8_t f = i < s.fan_count ? s.fan[i] : 0;
        const char* cell = (f & 0x05) == 0x05 ? ((f & 0x02) ? " o " : " x ") : " - ";
        memcpy(lower + 2 + 3 * i, cell, 4);
    }
    mox_display_screen(upper, lower);
}

void alarm_draw_tmp(const MOX_SYS_STATE& s)
{
    char lower[41] = "     TMP VAL:";
    if (s.sensor_count > 0) {
        const int deg = s.sensor[0][1];
        snprintf(lower + 13, sizeof lower - 13, "  %3d.%d\001C", deg, s.sensor[0][2] % 10);
    }
    mox_display_screen("           System temperature", lower);
}

void alarm_redraw()
{
    const MOX_SYS_STATE s = mox_kb_sys_snapshot();
    const uint32_t state = g_mox_kb_menu_state;
    if (state == 46)
        alarm_draw_power(s);
    else if (state == 47)
        alarm_draw_fans(s);
    else
        alarm_draw_tmp(s);
    mox_bdl_menu_showleds(state);
    const bool alarm = (state == 46 && s.power_alarm) || (state == 47 && s.fan_alarm) ||
                       (state == 48 && s.tmp_alarm);
    if (alarm)
        mox_display_set_led(em_disp_led_blink, 0x0FFF);
}

void alarm_leave()
{
    mox_kb_sys_acknowledge();
    mox_kb_mode_enter(MOX_KB_MENU_SWITCH);
}

void alarm_tick(uint32_t now)
{
    if (!tick_due(now, kMenuTickMs))
        return;
    if (m_ticks == kRedrawTick)
        alarm_redraw();
    if (m_ticks > kIdleTicks) {
        const MOX_SYS_STATE s = mox_kb_sys_snapshot();
        if (s.power_alarm || s.fan_alarm || s.tmp_alarm)
            m_ticks = kRedrawTick;
        else
            alarm_leave();
    }
}

void alarm_key(const MOX_KB_KEY& key)
{
    if (key.code == em_key_menu || key.code == em_key_lock || key.code == em_key_exit)
        alarm_leave();
}

// ---- upgrade screen (opened by the core's upgrade notices) ----

void put(char* line, int column, const char* text)
{
    size_t n = strnlen(text, MOX_LCD_COLS - column);
    memcpy(line + column, text, n);
}

void upgrade_redraw()
{
    const uint32_t stage = g_mox_kb_upgrade_stage;
    const uint32_t target = g_mox_kb_upgrade_target;
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1], num[16];
    memset(upper, ' ', MOX_LCD_COLS);
    memset(lower, ' ', MOX_LCD_COLS);
    upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    if (target == 200 || target == 203) {
        put(upper, 5, target == 200 ? "  The test card   " : "  The Linux ARM   ");
        put(upper, 21, " is updating      ");
    } else {
        put(upper, 5, "The Card Slot     ");
        snprintf(num, sizeof num, "%03u", target % 1000);
        put(upper, 20, num);
        put(upper, 23, " is updating      ");
    }
    put(lower, 10, "Device is updating");
    snprintf(num, sizeof num, "%3u%%", stage % 100);
    put(lower, 29, num);
    mox_display_screen(upper, lower);
}

void no_tick(uint32_t) {}
void no_key(const MOX_KB_KEY&) {}
void no_redraw() {}

const MOX_KB_MODE kModes[] = {
    {8, 9, "switch", switch_tick, switch_key, switch_redraw},
    {MOX_KB_MENU_UPGRADE, MOX_KB_MENU_UPGRADE, "upgrade", no_tick, no_key, upgrade_redraw},
    {46, 48, "system detect alarm", alarm_tick, alarm_key, alarm_redraw},
};
// Menus still to come: they do nothing yet.
const MOX_KB_MODE kExtra = {0, 0, "extra", no_tick, no_key, no_redraw};

// LEDs lit per menu state, and whether the backlight and lock LEDs join.
struct LedRow {
    uint32_t first, last;
    uint32_t steady;
    bool backlight_always;
    bool lock;
};
constexpr uint32_t bit(uint8_t n) { return 1u << n; }
constexpr LedRow kLedRows[] = {
    {8, 8, bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu), false, true},
    {9, 9, bit(kLedEsc) | bit(kLedEnter), false, true},
    {MOX_KB_MENU_UPGRADE, MOX_KB_MENU_UPGRADE, bit(kLedLock), true, false},
    {46, 48, bit(kLedMenu) | bit(kLedEsc), true, false},
};
}  // namespace

const MOX_KB_MODE& mox_kb_mode_of(uint32_t state)
{
    for (const MOX_KB_MODE& m : kModes)
        if (state >= m.first && state <= m.last)
            return m;
    return kExtra;
}

void mox_kb_mode_init()
{
    m_ticks = 0;
    m_last_tick = 0;
}

void mox_kb_mode_tick(uint32_t now) { mox_kb_mode_of(g_mox_kb_menu_state).tick(now); }
void mox_kb_mode_key(const MOX_KB_KEY& key) { mox_kb_mode_of(g_mox_kb_menu_state).key(key); }
void mox_kb_mode_redraw() { mox_kb_mode_of(g_mox_kb_menu_state).redraw(); }

void mox_kb_mode_enter(uint32_t state)
{
    g_mox_kb_menu_state = state;
    m_ticks = 0;
    mox_kb_mode_redraw();
}

void mox_bdl_menu_showleds(uint32_t state)
{
    mox_display_led_blink_all_off();
    uint32_t mask = 0;
    for (const LedRow& r : kLedRows) {
        if (state < r.first || state > r.last)
            continue;
        mask = r.steady;
        if (r.backlight_always || g_mox_lcd)
            mask |= bit(MOX_LED_BACKLIGHT);
        if (r.lock && g_mox_kb_locked)
            mask |= bit(kLedLock);
        break;
    }
    mox_display_set_led(em_disp_led_on, mask);
}

void mox_kb_set_key_enables()
{
    if (g_mox_kb_locked)
        mox_display_set_led(em_disp_key_enable, bit(kLedLock) | bit(kLedMenu));
    else
        mox_display_key_all_enable();
}
