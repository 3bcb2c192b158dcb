// Sections: the setup and its EEPROM image; device configuration check;
// state observed from the core; screens' helpers; store default; reset;
// default recall; device configuration; system detect; upgrade screen; the
// mode rows.
#include "mox_kb_sysmenu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mox_bi2c.h"
#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_frame.h"
#include "mox_kb_sys.h"
#include "mox_kb_text.h"
#include "mox_keyboard.h"
#include "mox_log.h"

namespace {
// The menus count whole seconds: a screen is redrawn at its fifth tick, and after more than 30
// ticks without a key it returns to switch mode.
constexpr uint32_t kMenuTickMs = 1000;
constexpr int kRedrawTick = 5, kIdleTicks = 30;
// LED numbers passed to bit() for blinking: DEFAULT on the recall screen, TAKE on every
// confirmation step.
constexpr uint8_t kLedDefault = 13, kLedTake = 14;
// Answers to a factory reset: kStatusOk is success, kStatusBusy gets its own message, and any
// other value counts as a refusal.
constexpr uint8_t kStatusOk = 0xFA, kStatusBusy = 0xF4;
// cfg_send sends the device configuration here with command 0xA1, not to the core through
// mox_kb_bsc_send.
constexpr uint8_t kConfigAddr = 0x50;
// The inputs' rows end where the outputs' begin.
constexpr int kMaxIn = MOX_EEPROM_OUT_BASE - MOX_EEPROM_IN_BASE;
constexpr int kMaxOut = MOX_EEPROM_SIZE - 1 - MOX_EEPROM_OUT_BASE;  // one read reaches it
// A factory reset is answered once the core has reset its settings; an
// answer that takes longer than this is taken as none.
constexpr uint32_t kResetAnswerMs = 60000;
// The recall's answer: steps of 10 ms, at most 21.
constexpr int kRecallSteps = 21;

// Builds LED masks and the default flag bits; it is used here only with small numbers (1..3, 13,
// 14).
constexpr uint32_t bit(uint8_t n) { return 1u << n; }
}  // namespace

// ---------------------------------------------------------------- the setup and its EEPROM image

size_t mox_kb_default_encode(const MoxKbSetup& s, int n_in, int n_out, uint8_t* image)
{
    // Negative counts become 0, and counts larger than the EEPROM region or the setup's array are
    // cut, so the copies below stay inside both.
    n_in = std::clamp(n_in, 0, std::min<int>(kMaxIn, sizeof s.edid));
    n_out = std::clamp(n_out, 0, std::min<int>(kMaxOut, sizeof s.route));
    // Every byte not filled below stays 0xFF, including the outputs past n_out.
    memset(image, 0xFF, MOX_EEPROM_SIZE);
    // The magic pair is what mox_kb_default_decode and write_default test to decide whether a
    // stored table exists.
    image[0] = 0xAA;
    image[1] = 0x55;
    uint8_t flags = 0;
    // Only a state equal to 1 sets its bit, at k+1, so bit 0 stays clear. For example, states {1,
    // 0, 1} give flags 0x0A.
    for (int k = 0; k < 3; ++k)
        if (s.state[k] == 1)
            flags = static_cast<uint8_t>(flags | bit(static_cast<uint8_t>(k + 1)));
    image[MOX_DEFAULT_FLAGS_ADDR] = flags;
    image[MOX_DEFAULT_PROTOCOL_ADDR] = s.protocol;
    memcpy(image + MOX_EEPROM_IN_BASE, s.edid, static_cast<size_t>(n_in));
    memcpy(image + MOX_EEPROM_OUT_BASE, s.route, static_cast<size_t>(n_out));
    // The length used is the header, inputs and outputs up to the last route written, which is the
    // byte count load_default reads back.
    return static_cast<size_t>(MOX_EEPROM_OUT_BASE + n_out);
}

bool mox_kb_default_decode(const uint8_t* image, size_t size, int n_in, int n_out, MoxKbSetup* s)
{
    // A bad count, a short image or a missing magic returns false and leaves *s untouched.
    if (n_in < 0 || n_in > kMaxIn || n_out < 0 || n_out > kMaxOut ||
        size < static_cast<size_t>(MOX_EEPROM_OUT_BASE + n_out) || image[0] != 0xAA || image[1] != 0x55)
        return false;
    const uint8_t flags = image[MOX_DEFAULT_FLAGS_ADDR];
    // This inverts the encoding: each state comes back as 0 or 1 from bit k+1.
    for (int k = 0; k < 3; ++k)
        s->state[k] = (flags >> (k + 1)) & 1;
    s->protocol = image[MOX_DEFAULT_PROTOCOL_ADDR];
    // Only n_in EDID bytes are copied; the rest of s->edid keeps whatever the caller had.
    memcpy(s->edid, image + MOX_EEPROM_IN_BASE, static_cast<size_t>(n_in));
    // A route the device cannot make (fewer inputs since it was stored) is none.
    for (int o = 0; o < n_out; ++o)
        s->route[o] = std::min<uint8_t>(image[MOX_EEPROM_OUT_BASE + o], static_cast<uint8_t>(n_in));
    return true;
}

// ---------------------------------------------------------------- device configuration check

bool mox_kb_devcfg_port_ok(int ports, bool test, int per_card, int chassis)
{
    // This guards the modulo below against zero and rejects meaningless sizes.
    if (per_card <= 0 || chassis <= 0)
        return false;
    // With a test board, one port is the test card and does not count. For example, ports 17 with
    // test, per_card 4 and chassis 16 gives 16 cards, which is accepted; without test, 17 % 4 is 1
    // and the count is refused.
    const int cards = test ? ports - 1 : ports;
    return cards >= per_card && cards <= chassis && cards % per_card == 0;
}

uint8_t mox_kb_devcfg_flags(bool test, int chassis)
{
    uint8_t code = 0;  // 32 ports
    // Each chassis size gets a code in bits 3..4; any size not listed keeps code 0.
    if (chassis == 16)
        code = 0x08;
    else if (chassis == 128)
        code = 0x10;
    else if (chassis == 64)
        code = 0x18;
    // Bit 0 is the test board and 0x06 is always set. For example, test with chassis 64 gives 0x01
    // | 0x06 | 0x18 = 0x1F.
    return static_cast<uint8_t>((test ? 1 : 0) | 0x06 | code);
}

// ---------------------------------------------------------------- state observed from the core

namespace {
std::mutex m_setup_mutex;  // leaf lock; protects m_current (all but its routes)
// mox_kb_sysmenu_core_frame and recall_send write it, and current_setup reads it, always under
// m_setup_mutex.
MoxKbSetup m_current;      // main state, protocol and EDID states as last reported
// Filled by a successful store or load; it is only meaningful while m_default_loaded is true.
MoxKbSetup m_default;      // the stored default (main thread only)
bool m_default_loaded = false;
// Set by mox_kb_default_recall_begin. Cleared when the EEPROM has no default, or by
// mox_kb_default_check once the setup differs from the default.
bool m_default_flag = false;  // a default recall is pending (main thread only)

// These flags are atomic and are read and written outside m_setup_mutex. m_reset_waiting decides
// whether a one-byte 0xFA frame is a reset answer; m_reset_answer is -1 until one arrives.
std::atomic<bool> m_reset_waiting{false};
std::atomic<int> m_reset_answer{-1};
// Set by recall_send before it sends; core frames with command 0x01 or 0x1x clear it, which ends
// recall_send's wait early.
std::atomic<bool> m_recalldefault{false};

// The routes are not taken from m_current: they are overlaid from the panel's own switch_state
// after the locked copy.
MoxKbSetup current_setup(const MOX_KB_STATE& st)
{
    MoxKbSetup s;
    {
        std::lock_guard<std::mutex> g(m_setup_mutex);
        s = m_current;
    }
    for (int o = 0; o < st.dev_out_max && o < static_cast<int>(sizeof s.route); ++o)
        s.route[o] = st.switch_state[o];
    return s;
}
}  // namespace

void mox_kb_sysmenu_core_frame(const MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    const uint8_t* d = o->data;
    const int len = o->len;
    // Empty frames are ignored, so every case below may read d[0].
    if (len == 0)
        return;
    // A routing answer from the core only ends a pending recall wait; it never changes the record.
    if (o->cmd == 0x01 || (o->cmd & 0xF0) == 0x10) {
        m_recalldefault = false;
        return;
    }
    std::lock_guard<std::mutex> g(m_setup_mutex);
    switch (o->cmd) {
    case 0x2A:
        // The frame needs at least 6 bytes: d[1] gives state 0 and d[5] gives state 1.
        if (len >= 6) {
            m_current.state[0] = d[1];
            m_current.state[1] = d[5];
        }
        break;
    case 0x2D:
        // Only 0 or 1 is taken for state 2; any other value leaves it as it was.
        if (d[0] < 2)
            m_current.state[2] = d[0];
        break;
    case 0xFA:
        // A one-byte frame counts as the reset answer only while a reset is awaited. Otherwise a
        // long frame with equal d[5] and d[6] of 2 or 3 gives protocol 1 or 2; for example, d[5] =
        // d[6] = 3 gives protocol 2.
        if (len == 1 && m_reset_waiting)
            m_reset_answer = d[0];
        else if (len >= 7 && d[1] == 0xF0 && d[5] == d[6] && (d[5] == 2 || d[5] == 3))
            m_current.protocol = static_cast<uint8_t>(d[5] - 1);
        break;
    case 0xFD:
        // EDID states are taken only when there is exactly one byte per input and it fits the
        // array.
        if (len == st.dev_in_max && len <= static_cast<int>(sizeof m_current.edid))
            memcpy(m_current.edid, d, static_cast<size_t>(len));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- screens' helpers

namespace {
uint32_t m_last_tick = 0;
int m_ticks = 0;
uint32_t m_tick_state = 0;  // the state the count belongs to

// One 1 s tick of the menus; a new state starts a new count.
bool tick_due(const MOX_KB_STATE& st, uint32_t now)
{
    // A new menu state restarts the count, so its first tick comes a full second after entry.
    if (m_tick_state != st.menu_state) {
        m_tick_state = st.menu_state;
        m_ticks = 0;
        m_last_tick = now;
    }
    // The unsigned difference still gives the elapsed time when the millisecond counter wraps.
    if (now - m_last_tick < kMenuTickMs)
        return false;
    m_last_tick = now;
    // The count is the number of seconds since the state was entered or since the last key,
    // because the key handlers reset m_ticks.
    ++m_ticks;
    return true;
}

void row_screen(int upper, int lower)
{
    // Both arguments are row numbers in the menu text table.
    mox_display_screen(mox_kb_menu_text(upper), mox_kb_menu_text(lower));
}

void blink(uint32_t mask)
{
    mox_display_set_led(em_disp_led_blink, mask);
}

void to_switch(MOX_KB_STATE& st)
{
    mox_kb_mode_enter(st, em_kb_menu_switch);
}

// LOCK and the exit key leave for switch mode; a held LOCK also locks or
// unlocks. True when the key was one of them.
bool leave_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // Any other key is left for the caller to handle.
    if (key.code != em_key_lock && key.code != em_key_exit)
        return false;
    if (key.code == em_key_lock && key.held)
        mox_kb_bew_setlock(st);
    to_switch(st);
    return true;
}

// ---------------------------------------------------------------- store default (28..34)

bool m_store_confirm = false;

bool write_default(const MOX_KB_STATE& st, const MoxKbSetup& s)
{
    // The counts are capped the same way mox_kb_default_encode caps them, so put never writes past
    // the image.
    const int n_in = std::min<int>(st.dev_in_max, kMaxIn), n_out = std::min<int>(st.dev_out_max, kMaxOut);
    uint8_t image[MOX_EEPROM_SIZE];
    mox_kb_default_encode(s, n_in, n_out, image);
    uint8_t head[2] = {0, 0};
    // A failed read counts as no magic, so the magic is then written.
    const bool had_magic = mox_readiicbytes(0, 0, 0, head, 2) == 0 && head[0] == 0xAA && head[1] == 0x55;
    auto put = [&image](int first, int count) {
        for (int a = first; a < first + count; ++a) {
            // Bytes go one at a time with 10 ms after each. The first failed write stops
            // everything and returns false, and the bytes already written stay written.
            if (mox_writeiicbytes(0, 0, static_cast<uint8_t>(a), image + a, 1) != 0)
                return false;
            mox_hwwait_ms(10);
        }
        return true;
    };
    // The magic goes last: a table cut short never looks valid.
    return put(MOX_DEFAULT_FLAGS_ADDR, 2) && put(MOX_EEPROM_IN_BASE, n_in) && put(MOX_EEPROM_OUT_BASE, n_out) &&
           (had_magic || put(0, 2));
}

// ENTER arms the store and TAKE then writes it. An unarmed TAKE goes to mox_kb_bew_settake
// instead.
void store_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    switch (key.code) {
    case em_key_enter:
        m_store_confirm = true;
        break;
    case em_key_take:
        if (!m_store_confirm) {
            mox_kb_bew_settake(st);
            return;
        }
        // The arm is cleared before the write, so a failed write falls to the redraw below showing
        // the unarmed screen again.
        m_store_confirm = false;
        {
            const MoxKbSetup s = current_setup(st);
            if (!write_default(st, s)) {
                MOX_LOG_ERR("keyboard", "default setup not stored: EEPROM write failed\n");
                mox_display_screen(mox_kb_menu_text(10), "         EEPROM write failed            ");
                mox_hwwait_ms(3000);
                break;
            }
            // A stored default also becomes the one that mox_kb_default_check compares against,
            // with no need to read it back.
            m_default = s;
            m_default_loaded = true;
        }
        row_screen(14, 15);
        mox_hwwait_ms(3000);
        mox_kb_mode_enter(st, em_kb_menu_reset);
        return;
    case em_key_menu:
        mox_kb_mode_enter(st, em_kb_menu_reset);
        return;
    case em_key_esc:
        to_switch(st);
        return;
    // Keys that are neither handled here nor leave keys are ignored and cause no redraw.
    default:
        if (leave_key(st, key))
            return;
        return;
    }
    mox_kb_sysmenu_redraw(st);
}

void store_redraw(const MOX_KB_STATE& st)
{
    mox_bdl_menu_showleds(st, em_kb_menu_default_store);
    // When armed, the screen shows the confirmation rows with TAKE blinking.
    if (m_store_confirm) {
        row_screen(12, 13);
        blink(bit(kLedTake));
    } else {
        row_screen(10, 11);
    }
}

// ---------------------------------------------------------------- reset (35, 36)

enum ResetStep { kChoose, kOffAsk, kOffSure, kFactoryAsk, kFactorySure, kFactoryWait };
// The steps go: choose, then ask, then sure, then act. kFactoryWait lasts until the core answers
// or 60 s pass.
int m_reset_step = kChoose;
uint32_t m_reset_sent_ms = 0;
bool m_reset_stamped = false;  // the wait's start is taken at the first tick

void reset_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    if (leave_key(st, key))
        return;
    switch (key.code) {
    case em_key_enter:
        // ENTER always starts the choice from the beginning, whatever step was left before.
        m_reset_step = kChoose;
        mox_kb_mode_enter(st, em_kb_menu_reset_choose);
        return;
    case em_key_menu:
        mox_kb_mode_enter(st, em_kb_menu_version);
        return;
    case em_key_take:
        mox_kb_bew_settake(st);
        return;
    case em_key_esc:
        to_switch(st);
        return;
    default:
        return;
    }
}

void all_outputs_off(MOX_KB_STATE& st)
{
    const uint8_t n_in = st.dev_in_max;
    // Each output is routed to n_in, one past the last input, which is the "none" value also used
    // by mox_kb_default_decode.
    for (int o = 0; o < st.dev_out_max && o < MOX_KB_MAX_PORTS; ++o)
        st.switch_state[o] = n_in;
    mox_kb_bsc_alloff_or_all(st, n_in);
    mox_kb_mode_enter(st, em_kb_menu_version);
}

void factory_reset_send(MOX_KB_STATE& st)
{
    // The answer is cleared before waiting starts, and core_frame records an answer only while
    // m_reset_waiting is true, so only an answer that arrives after this point counts.
    m_reset_answer = -1;
    m_reset_waiting = true;
    m_reset_step = kFactoryWait;
    m_reset_stamped = false;
    row_screen(0, 27);
    // A send that fails gets answer 0 at once; the next tick reports it as refused.
    if (mox_kb_bsc_reset(st) != 0)
        m_reset_answer = 0;  // never left: refused at once
}

void reset_choose_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // Once the reset is sent, every key is ignored, including leave keys.
    if (m_reset_step == kFactoryWait)
        return;  // the core's answer decides
    if (leave_key(st, key))
        return;
    if (key.code == em_key_esc) {
        mox_kb_mode_enter(st, em_kb_menu_reset);
        return;
    }
    if (key.code == em_key_menu) {
        mox_kb_mode_enter(st, em_kb_menu_version);
        return;
    }
    // Digits count only at the first step: 1 chooses all outputs off and 2 chooses the factory
    // reset. Each then needs two TAKE presses; for example, 2, TAKE, TAKE sends the factory reset.
    if (m_reset_step == kChoose && key.code == em_key_digit && (key.digit == 1 || key.digit == 2)) {
        m_reset_step = key.digit == 1 ? kOffAsk : kFactoryAsk;
    } else if (key.code == em_key_take) {
        switch (m_reset_step) {
        case kOffAsk:
            m_reset_step = kOffSure;
            break;
        case kFactoryAsk:
            m_reset_step = kFactorySure;
            break;
        case kOffSure:
            all_outputs_off(st);
            return;
        case kFactorySure:
            factory_reset_send(st);
            return;
        default:
            return;
        }
    } else {
        return;
    }
    mox_kb_sysmenu_redraw(st);
}

void reset_refused(MOX_KB_STATE& st, int status)
{
    // 0xF4 means busy, a negative status means no answer came in time, and any other value is a
    // refusal.
    const char* why = status == kStatusBusy ? "    The matrix is busy: nothing reset   "
                      : status < 0          ? "   No answer from the matrix: try again "
                                            : "   The matrix refused: nothing reset    ";
    MOX_LOG_WARN("keyboard", "factory reset refused (status %d)\n", status);
    mox_display_screen("          FACTORY RESET FAILED          ", why);
    mox_hwwait_ms(3000);
    mox_kb_mode_enter(st, em_kb_menu_reset);
}

// The factory reset's answer: success ends the program (the core restarts
// the device), anything else is shown and changes nothing here.
void reset_wait_tick(MOX_KB_STATE& st, uint32_t now)
{
    // The 60 s count starts at the first tick after the request, not when it was sent.
    if (!m_reset_stamped) {
        m_reset_stamped = true;
        m_reset_sent_ms = now;
    }
    const int answer = m_reset_answer;
    const bool late = now - m_reset_sent_ms >= kResetAnswerMs;
    // With no answer yet and time left, the wait continues. A late answer of -1 is reported below
    // as "No answer".
    if (answer < 0 && !late)
        return;
    m_reset_waiting = false;
    m_reset_step = kChoose;
    if (answer == kStatusOk) {
        row_screen(26, 27);
        // After success, output i is routed to input i.
        for (size_t i = 0; i < st.switch_state.size(); ++i)
            st.switch_state[i] = static_cast<uint8_t>(i);
        // The state is set directly without mox_kb_mode_enter, and the em_ev_factory event is
        // posted.
        st.menu_state = em_kb_menu_version;
        mox_kb_post(em_ev_factory);
        return;
    }
    reset_refused(st, answer);
}

void reset_redraw(const MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    mox_bdl_menu_showleds(st, state);
    if (state == em_kb_menu_reset) {
        row_screen(16, 17);
        return;
    }
    // The rows are indexed by ResetStep. Both "sure" steps share rows 22/23, and the wait uses the
    // same rows as factory_reset_send.
    static const int kRows[][2] = {{18, 19}, {20, 21}, {22, 23}, {24, 25}, {22, 23}, {0, 27}};
    row_screen(kRows[m_reset_step][0], kRows[m_reset_step][1]);
    if (m_reset_step != kChoose && m_reset_step != kFactoryWait)
        blink(bit(kLedTake));
}

// ---------------------------------------------------------------- default recall (38)

bool m_recall_confirm = false;
// The EEPROM is read at the first key in the recall screen, not when the screen is entered.
bool m_recall_loaded = false;

bool load_default(const MOX_KB_STATE& st)
{
    const int n_in = st.dev_in_max, n_out = st.dev_out_max;
    // A device larger than the EEPROM regions has no stored default.
    if (n_out > kMaxOut || n_in > kMaxIn)
        return false;
    uint8_t image[MOX_EEPROM_SIZE];
    const int count = MOX_EEPROM_OUT_BASE + n_out;
    MoxKbSetup s;
    // A single read from address 0 covers the header, inputs and outputs. mox_kb_default_decode
    // then checks the magic and the counts.
    if (mox_readiicbytes(0, 0, 0, image, count) != 0 ||
        !mox_kb_default_decode(image, static_cast<size_t>(count), n_in, n_out, &s))
        return false;
    m_default = s;
    m_default_loaded = true;
    return true;
}

void recall_send(MOX_KB_STATE& st)
{
    mox_display_screen("    Recalling the default setup         ", "       Please Wait......                ");
    const int n_out = std::min<int>(st.dev_out_max, sizeof m_default.route);
    {
        std::lock_guard<std::mutex> g(m_setup_mutex);
        // The recall forces all three states to 1 and the protocol to 2, whatever was stored; only
        // the EDID and routes come from the default.
        m_current.state[0] = m_current.state[1] = m_current.state[2] = 1;
        m_current.protocol = 2;
        memcpy(m_current.edid, m_default.edid, sizeof m_current.edid);
    }
    // m_default gets the same forced values, so mox_kb_default_check sees a match after the
    // recall.
    m_default.state[0] = m_default.state[1] = m_default.state[2] = 1;
    m_default.protocol = 2;
    for (int o = 0; o < n_out; ++o)
        st.switch_state[o] = m_default.route[o];
    // The flag is set before the send, so a fast answer from the core can already clear it.
    m_recalldefault = true;
    mox_kb_bsc_switchio_order(st, m_default.route, static_cast<size_t>(n_out));
    // The wait is at most 21 × 10 ms = 210 ms. Switch mode follows whether or not the core
    // answered.
    for (int i = 0; i < kRecallSteps && m_recalldefault; ++i)
        mox_hwwait_ms(10);
    to_switch(st);
}

void recall_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // If the load fails, the pending default flag is cleared and the screen leaves; the key that
    // triggered the load is then not handled.
    if (!m_recall_loaded) {
        m_recall_loaded = true;
        if (!load_default(st)) {
            MOX_LOG_WARN("keyboard", "no default setup in the EEPROM\n");
            mox_display_screen(mox_kb_menu_text(65), "     No default setup in the EEPROM     ");
            mox_hwwait_ms(2000);
            m_default_flag = false;
            to_switch(st);
            return;
        }
    }
    switch (key.code) {
    case em_key_default:
        // DEFAULT arms the recall. TAKE then recalls; TAKE without DEFAULT just leaves.
        m_recall_confirm = true;
        mox_kb_sysmenu_redraw(st);
        return;
    case em_key_take:
        if (m_recall_confirm)
            recall_send(st);
        else
            to_switch(st);
        return;
    case em_key_menu:
        mox_kb_mode_enter(st, em_kb_menu_reset);
        return;
    case em_key_esc:
        to_switch(st);
        return;
    default:
        leave_key(st, key);
        return;
    }
}

void recall_redraw(const MOX_KB_STATE& st)
{
    mox_bdl_menu_showleds(st, em_kb_menu_default_recall);
    if (m_recall_confirm) {
        // Armed, TAKE blinks; unarmed, DEFAULT blinks as the key to press.
        row_screen(67, 42);
        blink(bit(kLedTake));
    } else {
        row_screen(65, 66);
        blink(bit(kLedDefault));
    }
}

// ---------------------------------------------------------------- device configuration (6, 7)

enum CfgField { kCfgTest, kCfgIn, kCfgOut, kCfgReady, kCfgSent };
// Fields advance in enum order; kCfgReady waits for TAKE, and kCfgSent ignores every key except
// ESC.
int m_cfg_field = kCfgTest;
bool m_cfg_tens = false;  // the tens digit of the field is typed
int m_cfg_test = 0, m_cfg_in = 0, m_cfg_out = 0;

void cfg_begin()
{
    m_cfg_field = kCfgTest;
    m_cfg_tens = false;
    m_cfg_test = m_cfg_in = m_cfg_out = 0;
}

// A digit or ENTER for a port count; moves on once the count is accepted.
void cfg_number(const MOX_KB_STATE& st, const MOX_KB_KEY& key, int* value)
{
    // The first digit is taken as the tens. For example, keys 1 then 6 give 16.
    if (key.code == em_key_digit && !m_cfg_tens) {
        *value = 10 * key.digit;
        m_cfg_tens = true;
        return;
    }
    if (!m_cfg_tens)
        return;
    if (key.code == em_key_digit)
        *value += key.digit;
    else if (key.code == em_key_enter)
        *value /= 10;
    else
        return;
    m_cfg_tens = false;
    // The count is checked against the test board setting, the ports per card and the chassis size
    // (st.dev_type). A refused count is cleared and typed again.
    if (!mox_kb_devcfg_port_ok(*value, m_cfg_test != 0, st.ports_onecard, st.dev_type)) {
        *value = 0;  // refused: the field is typed again
        return;
    }
    // Moving on from kCfgOut reaches kCfgReady.
    ++m_cfg_field;
}

void cfg_send(const MOX_KB_STATE& st)
{
    // Six bytes: device address, outputs, inputs, 0x80, the flags from mox_kb_devcfg_flags, and 0.
    const uint8_t d[] = {st.dev_address, static_cast<uint8_t>(m_cfg_out), static_cast<uint8_t>(m_cfg_in), 0x80,
                         mox_kb_devcfg_flags(m_cfg_test != 0, st.dev_type), 0x00};
    mox_kb_bsc_send_to(kConfigAddr, 0xA1, d, sizeof d);
    m_cfg_field = kCfgSent;
    // After the 3 s wait, the notice and the LEDs are set here directly, not through
    // devcfg_redraw.
    mox_hwwait_ms(3000);
    mox_display_string(1, 0, mox_kb_exspc_text(4), MOX_LCD_COLS);
    mox_display_led_all_off();
    mox_display_led_blink_all_off();
}

void devcfg_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // On the first configuration screen, ENTER starts editing with cleared fields; any other key
    // leaves for switch mode.
    if (st.menu_state == em_kb_menu_dev_cfg) {
        if (key.code == em_key_enter) {
            cfg_begin();
            mox_kb_mode_enter(st, em_kb_menu_dev_cfg_edit);
        } else if (!leave_key(st, key)) {
            to_switch(st);
        }
        return;
    }
    // ESC goes back to the first screen from any field, including after sending.
    if (key.code == em_key_esc) {
        mox_kb_mode_enter(st, em_kb_menu_dev_cfg);
        return;
    }
    switch (m_cfg_field) {
    case kCfgTest:
        if (key.code != em_key_digit)
            return;
        // Any nonzero digit means a test board.
        m_cfg_test = key.digit != 0 ? 1 : 0;
        m_cfg_field = kCfgIn;
        break;
    case kCfgIn:
        cfg_number(st, key, &m_cfg_in);
        break;
    case kCfgOut:
        cfg_number(st, key, &m_cfg_out);
        break;
    case kCfgReady:
        if (key.code == em_key_take)
            cfg_send(st);
        return;
    default:
        return;  // sent: the device wants a restart
    }
    mox_kb_sysmenu_redraw(st);
}

void cfg_digits(char* at, int value, bool typed, bool tens)
{
    // The tens digit shows once the field is done or its tens digit has been typed; the units
    // digit shows only once the field is done. For example, while typing 8 the field shows "8_",
    // and after ENTER it shows "08".
    at[0] = typed || tens ? static_cast<char>('0' + value / 10 % 10) : '_';
    at[1] = typed ? static_cast<char>('0' + value % 10) : '_';
}

void devcfg_redraw(const MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    mox_bdl_menu_showleds(st, state);
    if (state == em_kb_menu_dev_cfg) {
        mox_display_screen("", mox_kb_menu_text(72));
        return;
    }
    if (m_cfg_field == kCfgSent) {
        mox_display_screen("", mox_kb_exspc_text(4));
        mox_display_led_all_off();
        return;
    }
    // The template's columns 11, 22 and 35 are the three fields' positions that kCursor points to.
    char line[MOX_LCD_COLS + 1] = "Test board:_ MaxInput:__ MaxOutput:__ ";
    if (m_cfg_field > kCfgTest)
        line[11] = static_cast<char>('0' + m_cfg_test);
    cfg_digits(line + 22, m_cfg_in, m_cfg_field > kCfgIn, m_cfg_field == kCfgIn && m_cfg_tens);
    cfg_digits(line + 35, m_cfg_out, m_cfg_field > kCfgOut, m_cfg_field == kCfgOut && m_cfg_tens);
    mox_display_screen("", line);
    static const int kCursor[] = {11, 22, 35};
    // While a field is being typed, the cursor sits on it, one column right after the tens digit.
    // Once all fields are done, TAKE blinks.
    if (m_cfg_field <= kCfgOut)
        mox_display_move_cursor(1, static_cast<uint8_t>(kCursor[m_cfg_field] + (m_cfg_tens ? 1 : 0)));
    else
        blink(bit(kLedTake));
}

// ---------------------------------------------------------------- system detect (45..48)

bool power_error(const MOX_SYS_STATE& s)
{
    // A supply is faulty only when it is present and any of its 12 V, 5 V or fan flags is clear;
    // absent supplies are not faults.
    for (int i = 0; i < s.supply_count && i < MOX_SYS_MAX_SUPPLIES; ++i)
        if (s.supply[i][0] && !(s.supply[i][1] && s.supply[i][2] && s.supply[i][3]))
            return true;
    return false;
}

bool fan_error(const MOX_SYS_STATE& s)
{
    // A fan is faulty when it is fitted (bit 0) but not running (bit 1); the monitored bit is not
    // consulted here.
    for (int i = 0; i < s.fan_count && i < MOX_SYS_MAX_FANS; ++i)
        if ((s.fan[i] & 0x01) && !(s.fan[i] & 0x02))
            return true;
    return false;
}

bool tmp_error(const MOX_SYS_STATE& s)
{
    // Bit 1 of a sensor's status byte marks the fault.
    for (int i = 0; i < s.sensor_count && i < MOX_SYS_MAX_SENSORS; ++i)
        if (s.sensor[i][0] & 0x02)
            return true;
    return false;
}

void draw_power(const MOX_SYS_STATE& s)
{
    char lines[2][MOX_LCD_COLS + 1];
    // Only supplies 0 and 1 are shown, one per line. A supply beyond the count or absent shows
    // OUT-LINE.
    for (int line = 0; line < 2; ++line) {
        const uint8_t* p = s.supply[line];
        snprintf(lines[line], sizeof lines[line], "Power%d: %s%s%s", line + 1,
                 line >= s.supply_count || !p[0] ? "OUT-LINE" : p[1] ? "12V OK  " : "12V ERR ",
                 line >= s.supply_count || !p[0] ? "" : p[2] ? " 5V OK  " : " 5V ERR ",
                 line >= s.supply_count || !p[0] ? "" : p[3] ? "FUN OK  " : "FUN ERR ");
    }
    mox_display_screen(lines[0], lines[1]);
}

void draw_fans(const MOX_SYS_STATE& s)
{
    char upper[MOX_LCD_COLS + 1] = "F:", lower[MOX_LCD_COLS + 1] = "S:";
    // Only the first 12 fans are shown, three columns each after the two-character label.
    for (int i = 0; i < 12; ++i) {
        snprintf(upper + 2 + 3 * i, 4, "%2d ", i + 1);
        const uint8_t f = i < s.fan_count ? s.fan[i] : 0;
        // A fan fitted and monitored (0x05) shows "o" when running and "x" when stopped; any other
        // fan shows "-". For example, 0x07 gives " o ", 0x05 gives " x " and 0x03 gives " - ".
        const char* cell = (f & 0x05) == 0x05 ? ((f & 0x02) ? " o " : " x ") : " - ";
        // Four bytes carry the terminator, so the line always ends after the last cell written.
        memcpy(lower + 2 + 3 * i, cell, 4);
    }
    mox_display_screen(upper, lower);
}

void draw_temperature(const MOX_SYS_STATE& s)
{
    char lower[MOX_LCD_COLS + 1];
    memset(lower, ' ', MOX_LCD_COLS);
    lower[MOX_LCD_COLS] = '\0';
    memcpy(lower, "     TMP VAL:", 13);
    // Only sensor 0 is shown. With no sensors, the line keeps only its label.
    if (s.sensor_count > 0) {
        const int deg = s.sensor[0][1];
        char text[8];
        // The degrees are right-aligned in three columns before the point. For example, 42 degrees
        // with fraction 5 gives " 42." and then "5".
        if (deg >= 100)
            snprintf(text, sizeof text, "%d%d%d.", deg / 100 % 10, deg / 10 % 10, deg % 10);
        else if (deg >= 10)
            snprintf(text, sizeof text, " %d%d.", deg / 10 % 10, deg % 10);
        else
            snprintf(text, sizeof text, "  %d.", deg % 10);
        memcpy(lower + 15, text, 4);
        // Only the last decimal digit of the fraction byte is shown.
        lower[19] = static_cast<char>('0' + s.sensor[0][2] % 10);
        lower[20] = '\001';  // the display's degree sign
        lower[21] = 'C';
    }
    mox_display_screen(mox_kb_menu_text(76), lower);
}

bool alarm_set(uint32_t state, const MOX_SYS_STATE& s)
{
    // An alarm counts only on the detail screen that matches it.
    return (state == em_kb_menu_power && s.power_alarm) || (state == em_kb_menu_fans && s.fan_alarm) ||
           (state == em_kb_menu_temperature && s.tmp_alarm);
}

void alarm_leave(MOX_KB_STATE& st)
{
    mox_kb_sys_acknowledge();
    to_switch(st);
}

void sysdet_absent(MOX_KB_STATE& st)
{
    to_switch(st);
}

// What the screens show, as last drawn: the unit's answers arrive after the
// screen opens, and the screen follows them at the next tick.
MOX_SYS_STATE m_drawn;

bool same_view(const MOX_SYS_STATE& a, const MOX_SYS_STATE& b)
{
    // Only what the screens draw and the alarm flags are compared. Fan speeds, masks, the step and
    // the version can change without causing a redraw.
    return a.supply_count == b.supply_count && a.fan_count == b.fan_count && a.sensor_count == b.sensor_count &&
           memcmp(a.supply, b.supply, sizeof a.supply) == 0 && memcmp(a.fan, b.fan, sizeof a.fan) == 0 &&
           memcmp(a.sensor, b.sensor, sizeof a.sensor) == 0 && a.power_alarm == b.power_alarm &&
           a.fan_alarm == b.fan_alarm && a.tmp_alarm == b.tmp_alarm;
}
}  // namespace

void mox_kb_sysdet_redraw(MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    // With no system-detect unit present, every system-detect screen leaves for switch mode.
    if (!mox_kb_sys_present()) {
        sysdet_absent(st);
        return;
    }
    const MOX_SYS_STATE s = mox_kb_sys_snapshot();
    // This records what is drawn, so mox_kb_sysdet_tick can detect a change in the record.
    m_drawn = s;
    mox_bdl_menu_showleds(st, state);
    if (state == em_kb_menu_sys_detect) {
        row_screen(74, 75);
        // The overview blinks LED 1, 2 or 3 for power, fan or temperature faults, read from the
        // record whatever the alarm masks say.
        const uint32_t faults = (power_error(s) ? bit(1) : 0) | (fan_error(s) ? bit(2) : 0) |
                                (tmp_error(s) ? bit(3) : 0);
        if (faults != 0)
            blink(faults);
        return;
    }
    // Any detail state other than power or fans draws the temperature screen.
    if (state == em_kb_menu_power)
        draw_power(s);
    else if (state == em_kb_menu_fans)
        draw_fans(s);
    else
        draw_temperature(s);
    if (alarm_set(state, s))
        blink(0x0FFF);
}

void mox_kb_sysdet_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    // A key restarts the idle count.
    m_ticks = 0;
    const uint32_t state = st.menu_state;
    if (!mox_kb_sys_present()) {
        sysdet_absent(st);
        return;
    }
    if (state == em_kb_menu_sys_detect) {
        if (key.code == em_key_digit && key.digit >= 1 && key.digit <= 3) {
            static const struct {
                int (*query)();
                bool (*eval)(bool);
            } kScreens[] = {{mox_sys_getpower, mox_kb_sys_eval_power},
                            {mox_sys_getfun, mox_kb_sys_eval_fans},
                            {mox_sys_gettmp, mox_kb_sys_eval_tmp}};
            // The unit is queried, and after 10 ms the answers are evaluated with switch_mode
            // false, so no alarm flag is set. The state entered is the one that follows
            // em_kb_menu_power by digit - 1; for example, digit 2 gives fans.
            kScreens[key.digit - 1].query();
            mox_hwwait_ms(10);
            kScreens[key.digit - 1].eval(false);
            mox_kb_mode_enter(st, em_kb_menu_power + static_cast<uint32_t>(key.digit - 1));
        } else if (key.code == em_key_menu) {
            to_switch(st);
        } else {
            leave_key(st, key);
        }
        return;
    }
    // ESC goes back to the overview without acknowledging. MENU, LOCK and the exit key acknowledge
    // the alarms before leaving, and a held LOCK also toggles the lock. Other keys are ignored.
    if (key.code == em_key_esc) {
        mox_kb_mode_enter(st, em_kb_menu_sys_detect);
    } else if (key.code == em_key_menu || key.code == em_key_lock || key.code == em_key_exit) {
        if (key.code == em_key_lock && key.held)
            mox_kb_bew_setlock(st);
        alarm_leave(st);
    }
}

void mox_kb_sysdet_tick(MOX_KB_STATE& st, uint32_t now)
{
    if (!tick_due(st, now))
        return;
    // The screen is redrawn at tick 5, or whenever the record differs from what was last drawn.
    if (m_ticks == kRedrawTick || !same_view(m_drawn, mox_kb_sys_snapshot()))
        mox_kb_sysdet_redraw(st);
    if (m_ticks <= kIdleTicks)
        return;
    const uint32_t state = st.menu_state;
    if (state != em_kb_menu_sys_detect) {
        const MOX_SYS_STATE s = mox_kb_sys_snapshot();
        if (s.power_alarm || s.fan_alarm || s.tmp_alarm) {
            // Setting the count back to 5 repeats the idle check 26 ticks later, so an alarm
            // screen never times out while its flag is set.
            m_ticks = kRedrawTick;  // the alarm stays on the screen
            return;
        }
        // Leaving an idle detail screen acknowledges the alarms, just as leaving it by key does.
        mox_kb_sys_acknowledge();
    }
    st.lcd = 0;
    to_switch(st);
}

// ---------------------------------------------------------------- upgrade screen (39)

namespace {
// The time of the last upgrade notice, which the silence timeout counts from.
uint32_t m_upgrade_last_ms = 0;

void put(char* line, int column, const char* text)
{
    // The text goes in without its terminator and is cut at the end of the line.
    memcpy(line + column, text, strnlen(text, static_cast<size_t>(MOX_LCD_COLS - column)));
}

void upgrade_end(MOX_KB_STATE& st)
{
    // Keys are enabled again and the panel is unlocked before switch mode.
    mox_display_key_all_enable();
    st.locked = 0;
    to_switch(st);
}
}  // namespace

void mox_kb_upgrade_notice(MOX_KB_STATE& st, uint32_t now)
{
    m_upgrade_last_ms = now;
    // Stage 0xFF is the end notice.
    if (st.upgrade_stage == 0xFF) {
        upgrade_end(st);
        return;
    }
    // The first notice disables the keys and sets the state directly, not through
    // mox_kb_mode_enter.
    if (st.menu_state != em_kb_menu_upgrade) {
        mox_display_key_all_disable();
        st.menu_state = em_kb_menu_upgrade;
    }
    mox_kb_upgrade_redraw(st);
}

void mox_kb_upgrade_tick(MOX_KB_STATE& st, uint32_t now)
{
    // The end notice can be lost (the core restarted, the pipe broke): after
    // a long silence the panel takes the keys back.
    if (now - m_upgrade_last_ms < MOX_KB_UPGRADE_SILENCE_MS)
        return;
    MOX_LOG_WARN("keyboard", "no upgrade notice for %u s; the panel takes its keys back\n",
                 MOX_KB_UPGRADE_SILENCE_MS / 1000);
    upgrade_end(st);
}

// Keys are ignored during an upgrade.
void mox_kb_upgrade_key(MOX_KB_STATE&, const MOX_KB_KEY&) {}

void mox_kb_upgrade_redraw(MOX_KB_STATE& st)
{
    const uint32_t stage = st.upgrade_stage;
    const uint32_t target = st.upgrade_target;
    mox_bdl_menu_showleds(st, em_kb_menu_upgrade);
    // Stage 0 shows the start texts and stage 100 the finished texts; any other stage shows
    // progress.
    if (stage == 0) {
        mox_display_screen(mox_kb_exspc_text(0), mox_kb_exspc_text(1));
        return;
    }
    if (stage == 100) {
        mox_display_screen(mox_kb_exspc_text(2), mox_kb_exspc_text(3));
        return;
    }
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1], num[16];
    memset(upper, ' ', MOX_LCD_COLS);
    memset(lower, ' ', MOX_LCD_COLS);
    upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    // Target 200 is the test card and 203 the ARM board. Any other target is shown as a slot
    // number; for example, target 7 at stage 42 shows "The Card Slot 007 is updating" and " 42%".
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

// ---------------------------------------------------------------- default pending

void mox_kb_default_recall_begin(MOX_KB_STATE& st)
{
    // m_recall_loaded is cleared so the first key in the recall screen reads the EEPROM again.
    m_default_flag = true;
    m_recall_confirm = false;
    m_recall_loaded = false;
    st.menu_state = em_kb_menu_default_recall;
}

bool mox_kb_default_pending()
{
    return m_default_flag;
}

void mox_kb_default_check(const MOX_KB_STATE& st)
{
    if (!m_default_flag)
        return;
    if (!m_default_loaded) {
        m_default_flag = false;
        return;
    }
    const MoxKbSetup s = current_setup(st);
    // Only the protocol, the three states and the routes are compared; the EDID states are not.
    bool same = s.protocol == m_default.protocol && std::equal(s.state, s.state + 3, m_default.state);
    for (int o = 0; same && o < st.dev_out_max && o < static_cast<int>(sizeof s.route); ++o)
        same = s.route[o] == m_default.route[o];
    // The flag stays set only while the current setup still matches the default. The first
    // difference clears it for good.
    m_default_flag = same;
}

// ---------------------------------------------------------------- the mode rows

void mox_kb_sysmenu_init()
{
    m_store_confirm = false;
    m_reset_step = kChoose;
    m_reset_waiting = false;
    m_recall_confirm = false;
    m_recall_loaded = false;
    m_default_flag = false;
    cfg_begin();
    m_ticks = 0;
}

void mox_kb_sysmenu_tick(MOX_KB_STATE& st, uint32_t now)
{
    const uint32_t state = st.menu_state;
    // The factory-reset wait bypasses the one-second tick. Holding the tick state and count keeps
    // the idle timeout from firing while the core answers.
    if (state == em_kb_menu_reset_choose && m_reset_step == kFactoryWait) {
        m_tick_state = state;
        m_ticks = 0;  // waiting for the core is not idling
        reset_wait_tick(st, now);
        return;
    }
    if (!tick_due(st, now))
        return;
    if (m_ticks == kRedrawTick)
        mox_kb_sysmenu_redraw(st);
    // More than 30 idle ticks leave for switch mode and clear st.lcd.
    if (m_ticks > kIdleTicks) {
        st.lcd = 0;
        to_switch(st);
    }
}

void mox_kb_sysmenu_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    m_ticks = 0;
    const uint32_t state = st.menu_state;
    if (state == em_kb_menu_dev_cfg || state == em_kb_menu_dev_cfg_edit)
        devcfg_key(st, key);
    else if (state >= em_kb_menu_default_store_first && state <= em_kb_menu_default_store)
        store_key(st, key);
    else if (state == em_kb_menu_reset)
        reset_key(st, key);
    else if (state == em_kb_menu_reset_choose)
        reset_choose_key(st, key);
    else if (state == em_kb_menu_default_recall)
        recall_key(st, key);
}

void mox_kb_sysmenu_redraw(MOX_KB_STATE& st)
{
    uint32_t state = st.menu_state;
    if (state >= em_kb_menu_default_store_first && state < em_kb_menu_default_store) {
        // The chain enters at 28: a fresh store, with the EDID states it keeps.
        st.menu_state = state = em_kb_menu_default_store;
        m_store_confirm = false;
        const uint8_t query[] = {0x00, 0x00};
        mox_kb_bsc_send(st, 0xFD, query, sizeof query);
    }
    if (state == em_kb_menu_dev_cfg || state == em_kb_menu_dev_cfg_edit)
        devcfg_redraw(st);
    else if (state == em_kb_menu_default_store)
        store_redraw(st);
    else if (state == em_kb_menu_reset || state == em_kb_menu_reset_choose)
        reset_redraw(st);
    else if (state == em_kb_menu_default_recall)
        recall_redraw(st);
}
