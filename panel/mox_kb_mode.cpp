/*
 * Drives the panel's keyboard and display by menu state. mox_kb_mode_of picks the row of kModes
 * whose state range holds st.menu_state, and the tick, key and redraw entry points pass each event
 * to that row's handlers. Switch mode is defined here, along with the generic menu handlers.
 * Switch mode shows the routes and takes typed input/output pairs through m_entry; the other
 * modes' handlers come from their own modules. Switch and menu ticks share m_last_tick and
 * m_ticks, so each tick counts toward a redraw and an idle timeout. Switch and menu keys zero that
 * count, and so does mox_kb_mode_enter. mox_bdl_menu_showleds lights a state's LEDs from kLedRows,
 * adding the backlight, default, take and lock LEDs by their flags.
 */
#include "mox_kb_mode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mox_display.h"
#include "mox_kb_bsc.h"
#include "mox_kb_elem.h"
#include "mox_kb_entry.h"
#include "mox_kb_menus.h"
#include "mox_kb_sys.h"
#include "mox_kb_sysmenu.h"
#include "mox_keyboard.h"

namespace {
uint32_t m_currentledstatus = 0;  // the lit LEDs as last drawn

// Switch mode ticks every 2 s and the menus every 1 s. The redraw and idle limits count those
// ticks. A redraw therefore comes about 10 s or 5 s after the last key, and the idle step about 62
// s or 31 s after it, on the tick where m_ticks passes 30.
constexpr uint32_t kSwitchTickMs = 2000;
constexpr uint32_t kMenuTickMs = 1000;
constexpr int kRedrawTick = 5;
constexpr int kIdleTicks = 30;
// Bit numbers of the key LEDs in the masks sent to the display, turned into masks with bit().
constexpr uint8_t kLedEsc = 10, kLedEnter = 11, kLedTake = 14, kLedMenu = 15, kLedLock = 16;

constexpr uint32_t bit(uint8_t n) { return 1u << n; }

// Both are updated only by tick_due, which switch and menu ticks share.
uint32_t m_last_tick = 0;
int m_ticks = 0;

// Returns true at most once per interval. The unsigned subtraction keeps the test right when the
// millisecond clock wraps: last 0xFFFFFF00 and now 0x100 give 512.
bool tick_due(uint32_t now, uint32_t interval)
{
    if (now - m_last_tick < interval)
        return false;
    m_last_tick = now;
    ++m_ticks;
    return true;
}

// ---- switch mode (the main screen and the route entry) ----

MoxSwEntry m_entry;
// Passed to m_entry.key on every entry key; it also lights the TAKE LED in LED rows that carry
// kPlusTake.
bool m_take = false;  // take mode
// 13 three-column cells fill 39 columns on the main screen. Entry shows 8 cells (24 columns), so
// the prompt written from column 25 stays clear.
constexpr int kMainCols = 13, kEntryCols = 8;

void put(char* line, int column, const char* text);

// While locked, only LOCK and MENU stay enabled (see mox_kb_set_key_enables). The new state is
// also reported to the core through mox_kb_bsc_brclock.
void set_lock(MOX_KB_STATE& st, bool lock)
{
    st.locked = lock ? 1 : 0;
    mox_kb_set_key_enables(st);
    mox_kb_bsc_brclock(st, st.locked);
}

// Sends one entered pair and takes it into the panel's view at once.
void send_pair(MOX_KB_STATE& st, const MoxSwPair& p)
{
    // Entered numbers are 1-based, while switch_state holds 0-based indices. Input 0 maps to index
    // n_in, one past the last input, which draw_routes leaves blank: with 8 inputs, pair in 0 out
    // 3 sets switch_state[2] to 8.
    const uint8_t n_in = st.dev_in_max;
    const uint8_t out = static_cast<uint8_t>(p.out - 1);
    const uint8_t in = p.in == 0 ? n_in : static_cast<uint8_t>(p.in - 1);
    st.switch_state[out] = in;
    mox_kb_bsc_switchio(st, out, in);
}

// Writes a three-column cell: the last two digits of number plus a space (112 gives "12 "), or "T1
// " for the test port.
void cell(char* line, int column, int number, bool test)
{
    char text[8];
    if (test)
        snprintf(text, sizeof text, "T1 ");
    else
        snprintf(text, sizeof text, "%d%d ", number / 10 % 10, number % 10);
    put(line, column, text);
}

// The outputs of the window and their inputs, count columns from column 0.
void draw_routes(const MOX_KB_STATE& st, char* upper, char* lower, int start, int count)
{
    const int n_out = st.dev_out_max, n_in = st.dev_in_max;
    const bool test = st.dev_test_en != 0;
    for (int i = 0; i < count; ++i) {
        const int o = start + i;
        // Stops at the last output or at the table size, whichever comes first, so a window near
        // the end shows fewer cells.
        if (o >= n_out || o >= MOX_KB_MAX_PORTS)
            break;
        // With test enabled, the last output and the last input are labelled T1 instead of a
        // number.
        cell(upper, 3 * i, o + 1, test && o == n_out - 1);
        const int in = st.switch_state[o];
        // An input index at or beyond n_in leaves the lower cell blank.
        if (in < n_in)
            cell(lower, 3 * i, in + 1, test && in == n_in - 1);
    }
}

// The queued pairs as "in>out" cells.
void draw_queue(char* line)
{
    // Each pair takes a seven-column slot ("03>12 " plus one spare column). Only slots that fit
    // the row are drawn, and numbers above 99 show their last two digits.
    for (int i = 0; i < m_entry.count && 7 * i + 6 <= MOX_LCD_COLS; ++i) {
        char text[16];
        const MoxSwPair& p = m_entry.pair[i];
        snprintf(text, sizeof text, "%02u>%02u ", p.in % 100u, p.out % 100u);
        put(line, 7 * i, text);
    }
}

// Builds both rows in space-filled buffers and sends them together. Switch mode shows the routes
// of the window. Entry mode shows a prompt for the pair being typed, plus either the queue or the
// routes.
void switch_redraw(MOX_KB_STATE& st)
{
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1], text[32];
    // The rows get no terminator inside them, since put copies text without its NUL.
    memset(upper, ' ', MOX_LCD_COLS);
    memset(lower, ' ', MOX_LCD_COLS);
    upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    const uint32_t state = st.menu_state;
    if (state == em_kb_menu_switch)
        mox_kb_default_check(st);
    // The LEDs are set before the TAKE blink below, because mox_bdl_menu_showleds turns every
    // blink off first.
    mox_bdl_menu_showleds(st, state);
    if (state == em_kb_menu_switch) {
        draw_routes(st, upper, lower, m_entry.window, kMainCols);
        mox_display_screen(upper, lower);
        return;
    }
    // The pair being typed sits after the queued ones, at index count.
    const MoxSwPair& p = m_entry.pair[m_entry.count];
    int cursor = -1;
    switch (m_entry.stage) {
    case em_sw_out_tens:
        snprintf(text, sizeof text, "out%d_  ", p.out / 10 % 10);
        put(lower, 33, text);
        // The cursor sits on the underscore the next digit replaces: "out1_" written at column 33
        // puts '_' at 37.
        cursor = 37;
        break;
    case em_sw_out_done:
        snprintf(text, sizeof text, "in _ => out%d%d  ", p.out / 10 % 10, p.out % 10);
        put(lower, 25, text);
        cursor = 27;
        break;
    case em_sw_in_tens:
        snprintf(text, sizeof text, "in%d_ => out%d%d  ", p.in / 10 % 10, p.out / 10 % 10, p.out % 10);
        put(lower, 25, text);
        cursor = 28;
        break;
    case em_sw_queued: {
        const MoxSwPair& q = m_entry.pair[m_entry.count - 1];
        snprintf(text, sizeof text, "in%d%d => out%d%d  ", q.in / 10 % 10, q.in % 10, q.out / 10 % 10, q.out % 10);
        put(lower, 25, text);
        break;
    }
    default:
        break;
    }
    // Pairs waiting for TAKE replace the routes while more are typed or discarded.
    if (m_entry.count > 0 && m_entry.stage != em_sw_queued)
        draw_queue(upper);
    else
        draw_routes(st, upper, lower, m_entry.window, kEntryCols);
    mox_display_screen(upper, lower);
    if (cursor >= 0)
        mox_display_move_cursor(1, static_cast<uint8_t>(cursor));
    // TAKE blinks while pairs wait for it or for a discard.
    if (m_entry.stage == em_sw_queued || m_entry.stage == em_sw_discard)
        mox_display_set_led(em_disp_led_blink, bit(kLedTake));
}

// Main-screen keys: ENTER and ESC scroll the window, and a held LOCK toggles the lock. TAKE, MENU
// and DEFAULT act only when unlocked, and a digit starts an entry.
void main_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    const int n_out = st.dev_out_max;
    const bool locked = st.locked != 0;
    switch (key.code) {
    case em_key_enter:
        // Moves the window 8 outputs right, but never past the window that shows the last 13. With
        // 32 outputs the windows go 0, 8, 16, 19, and ESC then gives 11, 3, 0.
        if (n_out > 13 && m_entry.window < n_out - 13)
            m_entry.window = std::min(m_entry.window + 8, n_out - 13);
        break;
    case em_key_esc:
        m_entry.window = std::max(m_entry.window - 8, 0);
        break;
    case em_key_lock:
        if (key.held)
            set_lock(st, !locked);
        break;
    case em_key_take:
        if (!locked)
            m_take = !m_take;
        break;
    case em_key_digit:
        // The digit is passed on to m_entry.key, so it becomes the first digit of the entry.
        st.menu_state = em_kb_menu_entry;
        m_entry.stage = em_sw_idle;
        m_entry.key(key.code, key.digit, st.dev_in_max, n_out, m_take);
        break;
    case em_key_menu:
        if (!locked) {
            // The menus' entry is reset before the state changes; switch_key then redraws in the
            // new mode.
            mox_kb_fn_init();
            st.menu_state = em_kb_menu_main;
        }
        break;
    case em_key_default:
        if (!locked)
            mox_kb_default_recall_begin(st);
        break;
    default:
        break;
    }
}

// Feeds the key to m_entry and carries out the action it returns. Cases that break fall back to
// switch mode; cases that return keep the current state.
void entry_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    const int n_in = st.dev_in_max, n_out = st.dev_out_max;
    switch (m_entry.key(key.code, key.digit, n_in, n_out, m_take)) {
    case MoxSwAct::none:
        return;
    case MoxSwAct::route:
        // The pair just completed, at index count, is sent at once.
        send_pair(st, m_entry.pair[m_entry.count]);
        break;
    case MoxSwAct::send_queue:
        // Sends the queue in entry order, then empties it.
        for (int i = 0; i < m_entry.count; ++i)
            send_pair(st, m_entry.pair[i]);
        m_entry.count = 0;
        break;
    case MoxSwAct::toggle_take:
        m_take = !m_take;
        return;
    case MoxSwAct::lock:
        // Only a held LOCK toggles the lock; any other lock action just ends the entry.
        if (key.code == em_key_lock && key.held)
            set_lock(st, st.locked == 0);
        break;
    case MoxSwAct::menu:
        // While locked, MENU ends the entry instead of opening the menu.
        if (st.locked == 0) {
            mox_kb_fn_init();
            st.menu_state = em_kb_menu_main;
            return;
        }
        break;
    // The entry is dropped before the default recall starts, and menu_state is not changed here.
    case MoxSwAct::recall:
        m_entry.reset();
        mox_kb_default_recall_begin(st);
        return;
    case MoxSwAct::leave:
        break;
    }
    st.menu_state = em_kb_menu_switch;
}

// Every 2 s: refreshes the routes from the core, polls the system unit while the backlight is off,
// and drives the redraw and idle steps.
void switch_tick(MOX_KB_STATE& st, uint32_t now)
{
    if (!tick_due(now, kSwitchTickMs))
        return;
    mox_kb_bsc_queryawitchio(st);
    if (st.menu_state != em_kb_menu_switch)
        m_ticks = 0;  // nothing happens while an entry is in progress
    // The system unit is polled only with the backlight off. A nonzero result is the menu state of
    // an alarm screen: the backlight goes on, any entry is dropped, and that state is entered at
    // once.
    if (!st.lcd && mox_kb_sys_present()) {
        int alarm = mox_query_sys_val(false, st.menu_state == em_kb_menu_switch);
        if (alarm != 0) {
            st.lcd = 1;
            m_entry.reset();
            mox_kb_mode_enter(st, static_cast<uint32_t>(alarm));
            return;
        }
    }
    // Redraws once, on the fifth tick after the last key.
    if (m_ticks == kRedrawTick)
        mox_kb_mode_redraw(st);
    // After more than 30 quiet ticks the backlight goes off and the LEDs are redrawn without it.
    // The count then restarts, so this repeats every 31 ticks.
    if (m_ticks > kIdleTicks) {
        m_ticks = 0;
        st.lcd = 0;
        mox_bdl_menu_showleds(st, st.menu_state);
    }
}

void switch_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    m_ticks = 0;
    if (st.menu_state == em_kb_menu_switch)
        main_key(st, key);
    else
        entry_key(st, key);
    // Redraws whatever mode the key left st in, which may be a menu.
    mox_kb_mode_redraw(st);
}
}  // namespace

void mox_kb_bew_setlock(MOX_KB_STATE& st)
{
    set_lock(st, st.locked == 0);
    mox_bdl_menu_showleds(st, st.menu_state);
}

// Toggles take mode and redraws the LEDs so the TAKE LED follows it.
void mox_kb_bew_settake(const MOX_KB_STATE& st)
{
    m_take = !m_take;
    mox_bdl_menu_showleds(st, st.menu_state);
}

bool mox_kb_take_mode()
{
    return m_take;
}

namespace {

// Copies text without its terminator, clipped at the row's end; column must be at most
// MOX_LCD_COLS.
void put(char* line, int column, const char* text)
{
    size_t n = strnlen(text, MOX_LCD_COLS - column);
    memcpy(line + column, text, n);
}

// The menus' own tick runs on every pass. Only the redraw and the return to switch mode after 31
// idle ticks wait for the 1 s tick.
void menu_tick(MOX_KB_STATE& st, uint32_t now)
{
    mox_kb_fn_tick(st, now);
    if (!tick_due(now, kMenuTickMs))
        return;
    if (m_ticks == kRedrawTick)
        mox_kb_mode_redraw(st);
    if (m_ticks > kIdleTicks)
        mox_kb_mode_enter(st, em_kb_menu_switch);
}

// Zeroes the idle count before the menus handle the key.
void menu_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    m_ticks = 0;
    mox_kb_fn_key(st, key);
}

// Handlers of kExtra.
void no_tick(MOX_KB_STATE&, uint32_t) {}
void no_key(MOX_KB_STATE&, const MOX_KB_KEY&) {}
void no_redraw(MOX_KB_STATE&) {}

// mox_kb_mode_of takes the first row whose first..last range holds the state. The ranges therefore
// rely on the order of the menu state values, and on overlap the first row wins.
const MOX_KB_MODE kModes[] = {
    {em_kb_menu_switch, em_kb_menu_entry, "switch", switch_tick, switch_key, switch_redraw},
    {em_kb_menu_main, em_kb_menu_preset_recall, "special functions", menu_tick, menu_key, mox_kb_fn_redraw},
    {em_kb_menu_edid_intro, em_kb_menu_delays_entry, "EDID and delays", menu_tick, menu_key,
     mox_kb_fn_redraw},
    {em_kb_menu_config_intro, em_kb_menu_config_intro, "configuration intro", menu_tick, menu_key,
     mox_kb_fn_redraw},
    {em_kb_menu_elem_in, em_kb_menu_elem_out_ports, "card elements", mox_kb_elem_tick, mox_kb_elem_key,
     mox_kb_elem_redraw},
    {em_kb_menu_version, em_kb_menu_version, "version", menu_tick, menu_key, mox_kb_fn_redraw},
    {em_kb_menu_network, em_kb_menu_net_gate, "network display", menu_tick, menu_key, mox_kb_fn_redraw},
    {em_kb_menu_dev_cfg, em_kb_menu_dev_cfg_edit, "device configuration", mox_kb_sysmenu_tick,
     mox_kb_sysmenu_key, mox_kb_sysmenu_redraw},
    {em_kb_menu_default_store_first, em_kb_menu_reset_choose, "store default and reset",
     mox_kb_sysmenu_tick, mox_kb_sysmenu_key, mox_kb_sysmenu_redraw},
    {em_kb_menu_default_recall, em_kb_menu_default_recall, "default recall", mox_kb_sysmenu_tick,
     mox_kb_sysmenu_key, mox_kb_sysmenu_redraw},
    {em_kb_menu_upgrade, em_kb_menu_upgrade, "upgrade", mox_kb_upgrade_tick, mox_kb_upgrade_key,
     mox_kb_upgrade_redraw},
    {em_kb_menu_sys_detect, em_kb_menu_temperature, "system detect", mox_kb_sysdet_tick, mox_kb_sysdet_key,
     mox_kb_sysdet_redraw},
};
// Menus still to come: they do nothing yet.
const MOX_KB_MODE kExtra = {0, 0, "extra", no_tick, no_key, no_redraw};

// LEDs lit per menu state, and which state LEDs join them: the backlight
// (while on, or always), default pending (13), take mode (14), locked (16).
enum : uint8_t { kPlusLcd = 1, kPlusLcdAlways = 2, kPlusDefault = 4, kPlusTake = 8, kPlusLock = 16 };
// first..last: the menu states of the row. steady: the LEDs always lit. plus: kPlus flags for the
// state LEDs added on top.
struct LedRow {
    uint32_t first, last;
    uint32_t steady;
    uint8_t plus;
};
constexpr uint8_t kLedDefault = 13;
// Rows are searched in order and the first match is used.
constexpr LedRow kLedRows[] = {
    {em_kb_menu_dev_cfg, em_kb_menu_dev_cfg, bit(kLedEnter), kPlusLcd},
    {em_kb_menu_dev_cfg_edit, em_kb_menu_dev_cfg_edit, bit(kLedEsc), kPlusLcd},
    {em_kb_menu_switch, em_kb_menu_switch, bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu),
     kPlusLcd | kPlusDefault | kPlusLock | kPlusTake},
    {em_kb_menu_entry, em_kb_menu_entry, bit(kLedEsc) | bit(kLedEnter),
     kPlusLcd | kPlusDefault | kPlusLock | kPlusTake},
    {em_kb_menu_main, em_kb_menu_main, bit(1) | bit(3) | bit(4) | bit(6) | bit(7) | bit(9),
     kPlusLcd | kPlusDefault},
    {em_kb_menu_all_from_input, em_kb_menu_edid_from_inputs_entry, bit(kLedEsc) | bit(kLedEnter),
     kPlusLcd | kPlusDefault | kPlusTake},
    {em_kb_menu_delays, em_kb_menu_delays_entry, bit(kLedEsc) | bit(kLedEnter), kPlusLcd},
    {em_kb_menu_config_intro, em_kb_menu_config_intro, bit(kLedMenu), kPlusLcd},
    {em_kb_menu_elem_in, em_kb_menu_elem_in, bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu),
     kPlusLcd | kPlusDefault},
    {em_kb_menu_elem_out, em_kb_menu_elem_out, bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu),
     kPlusLcd | kPlusDefault},
    {em_kb_menu_reset, em_kb_menu_reset, bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu),
     kPlusLcd | kPlusDefault},
    {em_kb_menu_elem_in_ports, em_kb_menu_elem_in_ports,
     bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu) | bit(kLedTake), kPlusLcd | kPlusDefault},
    {em_kb_menu_elem_out_ports, em_kb_menu_elem_out_ports,
     bit(kLedEsc) | bit(kLedEnter) | bit(kLedMenu) | bit(kLedTake), kPlusLcd | kPlusDefault},
    {em_kb_menu_default_store_first, em_kb_menu_default_store, bit(kLedMenu) | bit(kLedEnter),
     kPlusTake | kPlusLcd | kPlusDefault},
    {em_kb_menu_reset_choose, em_kb_menu_reset_choose, bit(kLedEsc) | bit(1) | bit(2),
     kPlusTake | kPlusLcd | kPlusDefault},
    {em_kb_menu_version, em_kb_menu_version, bit(kLedMenu), kPlusTake | kPlusLcd | kPlusDefault},
    {em_kb_menu_default_recall, em_kb_menu_default_recall, 0, kPlusDefault | kPlusTake | kPlusLcd},
    {em_kb_menu_upgrade, em_kb_menu_upgrade, bit(kLedLock), kPlusLcdAlways},
    {em_kb_menu_network, em_kb_menu_network, bit(kLedMenu) | bit(1) | bit(2) | bit(3) | bit(4),
     kPlusLcdAlways},
    {em_kb_menu_net_ip, em_kb_menu_net_gate, bit(kLedEsc) | bit(kLedMenu), kPlusLcdAlways},
    {em_kb_menu_sys_detect, em_kb_menu_sys_detect, bit(kLedMenu) | bit(1) | bit(2) | bit(3), kPlusLcdAlways},
    {em_kb_menu_power, em_kb_menu_temperature, bit(kLedMenu) | bit(kLedEsc), kPlusLcdAlways},
};
}  // namespace

// A linear search of kModes; a state that no row covers gets kExtra, whose handlers do nothing.
const MOX_KB_MODE& mox_kb_mode_of(uint32_t state)
{
    for (const MOX_KB_MODE& m : kModes)
        if (state >= m.first && state <= m.last)
            return m;
    return kExtra;
}

// With m_last_tick at 0, the first tick is due once the clock reaches the interval.
void mox_kb_mode_init()
{
    m_ticks = 0;
    m_last_tick = 0;
}

void mox_kb_mode_tick(MOX_KB_STATE& st, uint32_t now)
{
    mox_kb_mode_of(st.menu_state).tick(st, now);
}
void mox_kb_mode_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // ESC + ENTER + LOCK together open the device configuration from anywhere.
    if (key.code == em_key_esc_enter_lock && st.menu_state != em_kb_menu_upgrade) {
        // Not in upgrade mode; there the key goes to the upgrade handler like any other.
        mox_kb_mode_enter(st, em_kb_menu_dev_cfg);
        return;
    }
    mox_kb_mode_of(st.menu_state).key(st, key);
}
void mox_kb_mode_redraw(MOX_KB_STATE& st)
{
    mox_kb_mode_of(st.menu_state).redraw(st);
}

// Switch mode is recognised by its tick handler. Example: a last tick at 10000 ms and now 11500
// give 500; at or past 12000 the result is 0.
int mox_kb_mode_wait_ms(const MOX_KB_STATE& st, uint32_t now, int most)
{
    if (mox_kb_mode_of(st.menu_state).tick != switch_tick)
        return most;
    const uint32_t since = now - m_last_tick;
    return since >= kSwitchTickMs ? 0 : static_cast<int>(kSwitchTickMs - since);
}

// Leaving the entry states resets the entry stage, so a later entry starts idle. The idle count
// restarts, and the new state's mode draws itself.
void mox_kb_mode_enter(MOX_KB_STATE& st, uint32_t state)
{
    if (state != em_kb_menu_entry)
        m_entry.stage = em_sw_idle;
    st.menu_state = state;
    m_ticks = 0;
    mox_kb_mode_redraw(st);
}

// Turns off all blinks, then lights the LEDs of the first kLedRows row holding state. A state
// without a row passes mask 0.
void mox_bdl_menu_showleds(const MOX_KB_STATE& st, uint32_t state)
{
    mox_display_led_blink_all_off();
    uint32_t mask = 0;
    for (const LedRow& r : kLedRows) {
        if (state < r.first || state > r.last)
            continue;
        // Example: switch state, backlight on, unlocked, take off and no default pending give ESC,
        // ENTER, MENU and the backlight bit.
        mask = r.steady;
        if ((r.plus & kPlusLcdAlways) || ((r.plus & kPlusLcd) && st.lcd))
            mask |= bit(MOX_LED_BACKLIGHT);
        if ((r.plus & kPlusDefault) && mox_kb_default_pending())
            mask |= bit(kLedDefault);
        if ((r.plus & kPlusTake) && m_take)
            mask |= bit(kLedTake);
        if ((r.plus & kPlusLock) && st.locked)
            mask |= bit(kLedLock);
        break;
    }
    m_currentledstatus = mask;
    mox_display_set_led(em_disp_led_on, mask);
}

void mox_kb_set_key_enables(const MOX_KB_STATE& st)
{
    // While locked, only the LOCK and MENU keys stay enabled.
    if (st.locked)
        mox_display_set_led(em_disp_key_enable, bit(kLedLock) | bit(kLedMenu));
    else
        mox_display_key_all_enable();
}
