// Sections: the pair entry; the menus' rows; screens; keys and ticks.
#include "mox_kb_edid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_text.h"
#include "mox_keyboard.h"

// ---- the pair entry ----

namespace {
// A complete pair waits; a 21st pushes the oldest out.
void complete(MoxFnPairs& e)
{
    // Pre-increments count, so the pair just typed at pair[count] joins the queue. With 20 already
    // waiting, count becomes 21 and pair[1..20] move down one place. The oldest pair is lost, the
    // new one lands at pair[19], and count returns to 20, which leaves pair[20] as the slot for
    // the next pair.
    if (++e.count > MOX_FN_PAIRS_MAX) {
        std::copy(e.pair + 1, e.pair + e.count, e.pair);
        e.count = MOX_FN_PAIRS_MAX;
    }
    e.stage = em_fn_queued;
}
}  // namespace

// Works on pair[count], the slot after the waiting pairs. The first number's tens digit is stored
// times ten, and a units digit is added only if the sum stays in 1..first_max. With first_max 16,
// typing 1 gives 10; a 7 is then dropped (17), while a 6 gives 16 and moves the stage to
// first_done.
MoxFnAct MoxFnPairs::key(int code, int digit, int first_max, int second_max)
{
    MoxFnPair& p = pair[count];
    switch (code) {
    case em_key_digit:
        switch (stage) {
        case em_fn_first_tens:
            if (p.first + digit >= 1 && p.first + digit <= first_max) {
                p.first = static_cast<uint8_t>(p.first + digit);
                stage = em_fn_first_done;
            }
            return MoxFnAct::none;
        case em_fn_first_done:
            // The second number's tens digit is taken unchecked; its range is checked only when
            // the units digit or ENTER arrives.
            p.second = static_cast<uint8_t>(10 * digit);
            stage = em_fn_second_tens;
            return MoxFnAct::none;
        case em_fn_second_tens:
            // Only the upper bound is checked, so 0 is a valid second number: 0 then 0 completes a
            // pair whose second is 0.
            if (p.second + digit <= second_max) {
                p.second = static_cast<uint8_t>(p.second + digit);
                complete(*this);
            }
            return MoxFnAct::none;
        default:  // idle, a pair just queued, or the discard question: a new pair
            // Starts a fresh pair in the slot while the waiting pairs stay; a digit during the
            // discard question leaves the question without discarding.
            p = MoxFnPair{static_cast<uint8_t>(10 * digit), 0};
            stage = em_fn_first_tens;
            return MoxFnAct::none;
        }
    case em_key_enter:
        // ENTER takes the lone tens digit as the whole number: a tens 5, stored as 50, becomes 5
        // if 5 lies within 1..first_max. The second stage does the same against second_max; ENTER
        // in any other stage changes nothing.
        if (stage == em_fn_first_tens && p.first / 10 >= 1 && p.first / 10 <= first_max) {
            p.first = static_cast<uint8_t>(p.first / 10);
            stage = em_fn_first_done;
        } else if (stage == em_fn_second_tens && p.second / 10 <= second_max) {
            p.second = static_cast<uint8_t>(p.second / 10);
            complete(*this);
        }
        return MoxFnAct::none;
    case em_key_esc:
        // ESC leaves at once when nothing is waiting, even with a pair half typed, and also on the
        // second ESC after the question; the first ESC with pairs waiting only asks.
        if (count == 0 || stage == em_fn_ask) {
            reset();
            return MoxFnAct::leave;
        }
        stage = em_fn_ask;
        return MoxFnAct::none;
    // Only complete pairs count, so a half-typed pair is never sent; TAKE with none waiting
    // toggles take mode instead.
    case em_key_take:
        if (count > 0)
            return MoxFnAct::send;  // the caller sends, then resets
        return MoxFnAct::toggle_take;
    default:
        return MoxFnAct::none;
    }
}

// ---- the menus' rows ----

namespace {
// A view shows 13 port cells of 3 columns. The entry screen shows 8 cells (columns 0..23), so its
// text fits from column 25. ESC or ENTER in a view moves the window by 8 ports.
constexpr int kViewCols = 13, kEntryCols = 8, kWindowStep = 8;
// Ticks re-query the card at most once per kQueryMs; kQueryPauseMs is waited after the first
// queries, before a menu is entered.
constexpr uint32_t kQueryMs = 1000;
constexpr int kQueryPauseMs = 100;
// The bit of the LED mask that blinks while pairs wait for TAKE.
constexpr uint8_t kLedTake = 14;
// Each cursor sits on the underscore of its text: " in%d_  " at column 33 puts '_' at 37, and
// "out_ =>" at column 25 puts '_' at 28.
constexpr int kEntryCol = 25, kTensCol = 33, kTensCursor = 37, kFirstCursor = 28, kSecondCursor = 29;
// The discard question shows the last 5 waiting pairs, 8 columns each.
constexpr int kAskCells = 5, kAskCellCols = 8;

// Port counts are clamped to the size of the state's arrays.
int n_in(const MOX_KB_STATE& st) { return std::min<int>(st.dev_in_max, MOX_KB_MAX_PORTS); }
int n_out(const MOX_KB_STATE& st) { return std::min<int>(st.dev_out_max, MOX_KB_MAX_PORTS); }
// A delay pair's second number runs 0..15 whatever the state.
int delay_max(const MOX_KB_STATE&) { return 15; }

// The value under a port in a view: a number, or -1 for a blank cell; *test
// marks the test board's port.
int from_output(const MOX_KB_STATE& st, int in, bool* test)
{
    // An input's EDID counts as copied from an output only when its source is 1; otherwise, or
    // with an out-of-range index, the cell stays blank. The number shown is 1-based, and the last
    // output is marked as the test board when the test board is enabled.
    const int src = st.edid_state[in];
    if (st.edid_source[in] != 1 || src >= n_out(st))
        return -1;
    *test = st.dev_test_en != 0 && src == n_out(st) - 1;
    return src + 1;
}

// Works as from_output, for inputs copied from another input: source 2, checked against the input
// count.
int from_input(const MOX_KB_STATE& st, int in, bool* test)
{
    const int src = st.edid_state[in];
    if (st.edid_source[in] != 2 || src >= n_in(st))
        return -1;
    *test = st.dev_test_en != 0 && src == n_in(st) - 1;
    return src + 1;
}

// A delay cell always shows the stored delay and never the test mark.
int delay_of(const MOX_KB_STATE& st, int out, bool*)
{
    return st.delay[out];
}

// first and second are 1-based, and a second of 0 is stored as index n_out with source 0, so the
// view shows it blank. {3,5} stores output index 4 for input index 2 with source 1, shown as 05;
// {3,0} with 16 outputs stores 16.
void send_from_output(MOX_KB_STATE& st, const MoxFnPair& p)
{
    const uint8_t in = static_cast<uint8_t>(p.first - 1);
    const uint8_t out = p.second == 0 ? static_cast<uint8_t>(n_out(st)) : static_cast<uint8_t>(p.second - 1);
    st.edid_state[in] = out;
    st.edid_source[in] = p.second == 0 ? 0 : 1;
    mox_kb_bsc_swedid(st, in, out);
}

// A second of 0 sends index n_in to the card but stores n_out with source 0, so from_input shows
// the cell blank. Any other second stores its 0-based input index with source 2.
void send_from_input(MOX_KB_STATE& st, const MoxFnPair& p)
{
    const uint8_t in = static_cast<uint8_t>(p.first - 1);
    const uint8_t src = p.second == 0 ? static_cast<uint8_t>(n_in(st)) : static_cast<uint8_t>(p.second - 1);
    st.edid_state[in] = p.second == 0 ? static_cast<uint8_t>(n_out(st)) : src;
    st.edid_source[in] = p.second == 0 ? 0 : 2;
    mox_kb_bsc_swedid_in(st, in, src);
}

// The delay is stored and sent unchanged, 0..15.
void send_delay(MOX_KB_STATE& st, const MoxFnPair& p)
{
    const uint8_t out = static_cast<uint8_t>(p.first - 1);
    st.delay[out] = p.second;
    mox_kb_bsc_setdelay(st, out, p.second);
}

// One view and its entry: the ports shown, what is typed, the texts of the
// entry (first tens; first done; second tens; a queued pair) and the request.
struct FnMenu {
    // view is the state that shows the ports, entry the state that types pairs. first_max and
    // second_max are functions because the port counts come from the state. Texts take, in order:
    // first_tens the tens digit; first_done both first digits; second_tens the second's tens, then
    // both first digits; queued both second digits, then both first digits.
    uint32_t view, entry;
    bool outputs;  // the columns are outputs
    int (*first_max)(const MOX_KB_STATE& st);
    int (*second_max)(const MOX_KB_STATE& st);
    int (*cell)(const MOX_KB_STATE& st, int port, bool* test);
    const char *first_tens, *first_done, *second_tens, *queued;
    void (*send)(MOX_KB_STATE& st, const MoxFnPair& p);
};
// The EDID menus show inputs as columns and the delay menu outputs, so the two EDID menus share
// one window position.
const FnMenu kMenus[] = {
    {em_kb_menu_edid_from_outputs, em_kb_menu_edid_from_outputs_entry, false, n_in, n_out, from_output,
     " in%d_  ", "out_ =>  in%d%d  ", "out%d_ =>  in%d%d ",
     "out%d%d =>  in%d%d ", send_from_output},
    {em_kb_menu_edid_from_inputs, em_kb_menu_edid_from_inputs_entry, false, n_in, n_in, from_input,
     " in%d_  ", " in_=>  in%d%d  ", " in%d_ =>  in%d%d ",
     " in%d%d =>  in%d%d ", send_from_input},
    {em_kb_menu_delays, em_kb_menu_delays_entry, true, n_out, delay_max, delay_of, "out%d_  ",
     "DLY_ => out%d%d  ", "DLY%d_ => out%d%d ",
     "DLY%d%d => out%d%d ", send_delay},
};

// Finds the menu by either of its two states; nullptr for the intro or any state of another
// module.
const FnMenu* menu_of(uint32_t state)
{
    for (const FnMenu& m : kMenus)
        if (state == m.view || state == m.entry)
            return &m;
    return nullptr;
}

// One entry serves all three menus and is reset whenever a menu is entered.
MoxFnPairs m_pairs;
int m_window_in = 0, m_window_out = 0;  // first port shown, 0-based
uint32_t m_last_query = 0;

// Returns the window position itself, so keys move it in place.
int& window_of(const FnMenu& m)
{
    return m.outputs ? m_window_out : m_window_in;
}

// Relies on the delay states being numbered after every EDID state. The intro and both EDID menus
// ask for the EDID sources and EDIDs; the delay menu asks for the delays.
void query(const MOX_KB_STATE& st, uint32_t state)
{
    if (state >= em_kb_menu_delays) {
        mox_kb_bsc_querydelay(st);
    } else {
        mox_kb_bsc_queryedid_src(st);
        mox_kb_bsc_queryedid(st);
    }
}

// Clears the typed pairs before the mode change, so a new state never shows an old entry.
void enter(MOX_KB_STATE& st, uint32_t state)
{
    m_pairs.reset();
    mox_kb_mode_enter(st, state);
}

// ---- screens ----

struct Lines {
    // Both lines start as spaces with a NUL at MOX_LCD_COLS, so partial puts leave the rest blank.
    char upper[MOX_LCD_COLS + 1], lower[MOX_LCD_COLS + 1];
    Lines()
    {
        memset(upper, ' ', MOX_LCD_COLS);
        memset(lower, ' ', MOX_LCD_COLS);
        upper[MOX_LCD_COLS] = lower[MOX_LCD_COLS] = '\0';
    }
};

// Text into a line from a column, cut at the line's end.
void put(char* line, int column, const char* text)
{
    // No NUL is copied: a text replaces only its own columns, and any part past MOX_LCD_COLS is
    // cut.
    if (column < 0 || column >= MOX_LCD_COLS)
        return;
    memcpy(line + column, text, strnlen(text, static_cast<size_t>(MOX_LCD_COLS - column)));
}

void number_cell(char* line, int column, int number, bool test)
{
    // Writes the last two digits of number and a space, 7 as "07 " and 123 as "23 ", or "T1 " for
    // the test board.
    char t[8];
    if (test)
        snprintf(t, sizeof t, "T1 ");
    else
        snprintf(t, sizeof t, "%d%d ", number / 10 % 10, number % 10);
    put(line, column, t);
}

// The ports of the window over their values, columns cells wide.
void draw_view(const MOX_KB_STATE& st, const FnMenu& m, Lines& l, int columns)
{
    // The window start is clamped to the last port, so a window left over from a larger count
    // still shows ports. With 20 inputs, window 7 and 13 columns, ports 8..20 fill the 13 cells;
    // cells past the last port stay blank.
    const int n = m.outputs ? n_out(st) : n_in(st);
    const bool test = st.dev_test_en != 0;
    const int start = std::min(window_of(m), std::max(n - 1, 0));
    for (int i = 0; i < columns && start + i < n; ++i) {
        const int port = start + i;
        number_cell(l.upper, 3 * i, port + 1, test && port == n - 1);
        bool test_src = false;
        // test_src starts false because the cell functions set it only when they return a number.
        const int v = m.cell(st, port, &test_src);
        if (v >= 0)
            number_cell(l.lower, 3 * i, v, test_src);
    }
}

// The last pairs waiting, newest last, as "second=>first" cells.
void draw_queue(char* line)
{
    // With 7 pairs waiting, pairs 2..6 fill cells 0..4, the newest rightmost; a pair {3,5} reads
    // "05=>03".
    const int from = std::max(m_pairs.count - kAskCells, 0);
    for (int i = from; i < m_pairs.count; ++i) {
        char t[16];
        const MoxFnPair& p = m_pairs.pair[i];
        snprintf(t, sizeof t, "%02d=>%02d", p.second % 100, p.first % 100);
        put(line, kAskCellCols * (i - from), t);
    }
}

void draw_entry(const MOX_KB_STATE& st, const FnMenu& m)
{
    Lines l;
    // p is the pair being typed; f1 and f2 are its first number's digits and s1 its second's tens
    // digit.
    const MoxFnPair& p = m_pairs.pair[m_pairs.count];
    const int f1 = p.first / 10 % 10, f2 = p.first % 10, s1 = p.second / 10 % 10;
    char t[32];
    int cursor = -1;
    // The discard question replaces the whole screen with the queue and shows no cursor.
    if (m_pairs.stage == em_fn_ask) {
        draw_queue(l.upper);
    } else {
        draw_view(st, m, l, kEntryCols);
        switch (m_pairs.stage) {
        case em_fn_first_tens:
            snprintf(t, sizeof t, m.first_tens, f1);
            put(l.lower, kTensCol, t);
            cursor = kTensCursor;
            break;
        case em_fn_first_done:
            snprintf(t, sizeof t, m.first_done, f1, f2);
            put(l.lower, kEntryCol, t);
            cursor = kFirstCursor;
            break;
        case em_fn_second_tens:
            snprintf(t, sizeof t, m.second_tens, s1, f1, f2);
            put(l.lower, kEntryCol, t);
            cursor = kSecondCursor;
            break;
        case em_fn_queued: {
            // In the queued stage count is at least 1, so pair[count-1] is the pair just
            // completed.
            const MoxFnPair& q = m_pairs.pair[m_pairs.count - 1];
            snprintf(t, sizeof t, m.queued, q.second / 10 % 10, q.second % 10, q.first / 10 % 10, q.first % 10);
            put(l.lower, kEntryCol, t);
            break;
        }
        default:
            break;
        }
    }
    mox_display_screen(l.upper, l.lower);
    if (cursor >= 0)
        mox_display_move_cursor(1, static_cast<uint8_t>(cursor));
    // The kLedTake LED blinks as long as any pair waits.
    if (m_pairs.count > 0)
        mox_display_set_led(em_disp_led_blink, 1u << kLedTake);
}

// ---- keys ----

void view_key(MOX_KB_STATE& st, const FnMenu& m, const MOX_KB_KEY& key)
{
    // A digit starts a new entry: the pairs are cleared, the digit becomes the first number's
    // tens, and the menu switches to its entry state.
    const int n = m.outputs ? n_out(st) : n_in(st);
    int& window = window_of(m);
    switch (key.code) {
    case em_key_digit:
        m_pairs.reset();
        m_pairs.key(key.code, key.digit, m.first_max(st), m.second_max(st));
        mox_kb_mode_enter(st, m.entry);
        return;
    // ESC and ENTER page the window by 8. ENTER acts only with more than 13 ports and never goes
    // past n - 13, so the last page is full. With 20 ports, ENTER from 0 goes to 7 and ESC from 7
    // goes back to 0.
    case em_key_esc:
        window = std::max(window - kWindowStep, 0);
        break;
    case em_key_enter:
        if (n >= kViewCols + 1)
            window = std::min(window + kWindowStep, n - kViewCols);
        break;
    case em_key_take:
        mox_kb_bew_settake(st);
        break;
    default:
        break;
    }
    mox_kb_edid_redraw(st);
}

void entry_key(MOX_KB_STATE& st, const FnMenu& m, const MOX_KB_KEY& key)
{
    // Pairs are sent oldest first; enter then resets the entry while switching to the switch mode.
    switch (m_pairs.key(key.code, key.digit, m.first_max(st), m.second_max(st))) {
    case MoxFnAct::send:
        for (int i = 0; i < m_pairs.count; ++i)
            m.send(st, m_pairs.pair[i]);
        enter(st, em_kb_menu_switch);
        return;
    case MoxFnAct::leave:
        enter(st, em_kb_menu_main);
        return;
    case MoxFnAct::toggle_take:
        mox_kb_bew_settake(st);
        break;
    case MoxFnAct::none:
        break;
    }
    mox_kb_edid_redraw(st);
}
}  // namespace

// Clears the entry and both window positions.
void mox_kb_edid_init()
{
    m_pairs.reset();
    m_window_in = m_window_out = 0;
}

// Queries first and waits kQueryPauseMs before the state is entered.
void mox_kb_edid_enter(MOX_KB_STATE& st, uint32_t state)
{
    mox_kb_edid_init();
    query(st, state);
    mox_hwwait_ms(kQueryPauseMs);
    enter(st, state);
}

// The intro has no FnMenu, so it is named here.
bool mox_kb_edid_serves(uint32_t state)
{
    return state == em_kb_menu_edid_intro || menu_of(state) != nullptr;
}

// Only the views and entries are re-queried, never the intro. The unsigned difference stays right
// when now wraps around.
void mox_kb_edid_tick(const MOX_KB_STATE& st, uint32_t now)
{
    const uint32_t state = st.menu_state;
    if (menu_of(state) == nullptr || now - m_last_query < kQueryMs)
        return;
    m_last_query = now;
    query(st, state);
}

bool mox_kb_edid_key(MOX_KB_STATE& st, const MOX_KB_KEY& key)
{
    const uint32_t state = st.menu_state;
    const FnMenu* m = menu_of(state);
    // MENU moves on only from the from-outputs view; in its entry and in every other state it is
    // left to the common handling.
    if (key.code == em_key_menu) {
        if (state != em_kb_menu_edid_from_outputs)
            return false;
        query(st, em_kb_menu_edid_from_inputs);
        mox_hwwait_ms(kQueryPauseMs);
        enter(st, em_kb_menu_edid_from_inputs);
        return true;
    }
    // Relies on the intro's next state being the from-outputs view. Every key returns true here,
    // including ignored ones.
    if (m == nullptr) {  // the intro
        if (key.code == em_key_enter) {
            query(st, state + 1);
            mox_hwwait_ms(kQueryPauseMs);
            enter(st, state + 1);
        } else if (key.code == em_key_esc) {
            enter(st, em_kb_menu_main);
        } else if (key.code == em_key_take) {
            mox_kb_bew_settake(st);
        }
        return true;
    }
    if (state == m->view)
        view_key(st, *m, key);
    else
        entry_key(st, *m, key);
    return true;
}

// Shows the state's LEDs first, then one of three screens: the intro's two fixed texts, the entry
// screen, or the 13-column view.
void mox_kb_edid_redraw(const MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    mox_bdl_menu_showleds(st, state);
    const FnMenu* m = menu_of(state);
    if (m == nullptr) {
        mox_display_screen(mox_kb_menu_text(8), mox_kb_menu_text(9));
        return;
    }
    if (state == m->entry) {
        draw_entry(st, *m);
        return;
    }
    Lines l;
    draw_view(st, *m, l, kViewCols);
    mox_display_screen(l.upper, l.lower);
}
