/*
 * Tests the route-entry state machine by replaying key scripts, along with the output window's
 * start position, the key decoder's filtering of repeats and held keys, and the width of the LCD
 * text rows. The script helper turns a string into key reports, and run feeds them one by one
 * through MoxSwEntry::key with the port counts and take mode. Run also records the routes a caller
 * would send: one pair on a route action, the whole queue on send_queue. Passing an entry to run
 * lets a test inspect the queue afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox_display.h"
#include "mox_kb_entry.h"
#include "mox_kb_text.h"

namespace {
// A key script: digits as themselves, E ENTER, S ESC, T TAKE, L LOCK, M MENU.
struct Step {
    // An em_key_* code; digit is 0 for every key but em_key_digit.
    int code;
    int digit;
};
std::vector<Step> script(const char* keys)
{
    std::vector<Step> out;
    for (const char* k = keys; *k; ++k) {
        switch (*k) {
        case 'E': out.push_back({em_key_enter, 0}); break;
        case 'S': out.push_back({em_key_esc, 0}); break;
        case 'T': out.push_back({em_key_take, 0}); break;
        case 'L': out.push_back({em_key_lock, 0}); break;
        case 'M': out.push_back({em_key_menu, 0}); break;
        // Any character other than the five letters becomes a digit key, so '7' gives digit 7.
        default: out.push_back({em_key_digit, *k - '0'}); break;
        }
    }
    return out;
}

// Routes the caller would send ("out>in" 1-based, in 0 = off), and what ended the entry.
struct EntryRun {
    std::string sent;
    // Only the action returned by the final key is kept.
    MoxSwAct last = MoxSwAct::none;
    int stage = 0;
    int count = 0;
};
EntryRun run(const char* keys, int n_in, int n_out, bool take, MoxSwEntry* keep = nullptr)
{
    MoxSwEntry local;
    // With keep, the caller's entry is driven so its queue can be checked after the run; otherwise
    // a fresh local entry is used.
    MoxSwEntry& e = keep ? *keep : local;
    EntryRun r;
    for (const Step& s : script(keys)) {
        r.last = e.key(s.code, s.digit, n_in, n_out, take);
        // A direct route leaves count where it was, so the routed pair is read from pair[count],
        // the slot being typed.
        if (r.last == MoxSwAct::route)
            r.sent += std::to_string(e.pair[e.count].out) + ">" + std::to_string(e.pair[e.count].in) + " ";
        // Acts as the caller would: every queued pair is recorded in order and the queue is
        // emptied by zeroing count.
        if (r.last == MoxSwAct::send_queue) {
            for (int i = 0; i < e.count; ++i)
                r.sent += std::to_string(e.pair[i].out) + ">" + std::to_string(e.pair[i].in) + " ";
            e.count = 0;
        }
    }
    r.stage = e.stage;
    r.count = e.count;
    return r;
}
}  // namespace

// Each case starts from a fresh entry. With 16 outputs, "19" refuses the 9 because 19 > 16, so the
// entry stays in stage 1; a 6 then makes output 16 and moves on to stage 2.
TEST(RouteEntry, Cases)
{
    struct Case {
        const char* name;
        const char* keys;
        int n_in, n_out;
        bool take;
        const char* sent;
        int stage;
        int count;
    } cases[] = {
        {"0503 routes input 3 to output 5", "0503", 16, 16, false, "5>3 ", 0, 0},
        {"0500 disconnects output 5", "0500", 16, 16, false, "5>0 ", 0, 0},
        {"ENTER after a tens digit", "7E2E", 16, 16, false, "7>2 ", 0, 0},
        {"output above the count waits in stage 1", "19", 16, 16, false, "", 1, 0},
        {"then a good units digit", "196", 16, 16, false, "", 2, 0},
        {"output 0 rejected", "00", 16, 16, false, "", 1, 0},
        {"input above the count is not kept", "01179", 16, 16, false, "", 3, 0},
        {"the rejected input digit is not in the entry", "011796", 16, 16, false, "1>16 ", 0, 0},
        {"test-board port (17 inputs)", "0117", 17, 16, false, "1>17 ", 0, 0},
        {"take mode queues pairs, TAKE sends in order", "010203040506T", 16, 16, true, "1>2 3>4 5>6 ", 0, 0},
        {"take mode pair by ENTER", "1E2E0304T", 16, 16, true, "1>2 3>4 ", 0, 0},
        {"ESC ESC discards the queue", "01020304SS", 16, 16, true, "", 0, 0},
        {"ESC then TAKE still sends", "0102ST", 16, 16, true, "1>2 ", 0, 0},
        {"ESC mid-entry with a queue asks first", "010203S", 16, 16, true, "", 5, 1},
        {"LOCK cancels", "01L", 16, 16, false, "", 0, 0},
        {"MENU cancels", "0102M", 16, 16, true, "", 0, 0},
    };
    for (const Case& c : cases) {
        EntryRun r = run(c.keys, c.n_in, c.n_out, c.take);
        EXPECT_EQ(r.sent, c.sent) << c.name;
        EXPECT_EQ(r.stage, c.stage) << c.name;
        EXPECT_EQ(r.count, c.count) << c.name;
    }
}

// Twenty pairs, outputs 1 to 20 each routed to input 1, fill the queue, and the 21st pushes out
// pair 0, so pair[0] becomes output 2. "2003" adds output 20, while "2E3E" adds output 2 through
// ENTER, both from input 3.
TEST(RouteEntry, TwentyFirstPairPushesOutTheFirst)
{
    struct {
        const char* last;
        int out;
    } lasts[] = {{"2003", 20}, {"2E3E", 2}};
    for (auto l : lasts) {
        const char* last = l.last;
        MoxSwEntry e;
        std::string keys;
        for (int i = 1; i <= 20; ++i)
            keys += (i < 10 ? "0" : "") + std::to_string(i) + "01";
        keys += last;
        run(keys.c_str(), 16, 32, true, &e);
        EXPECT_EQ(e.count, 20) << last;
        EXPECT_EQ(e.pair[0].out, 2) << last;
        EXPECT_EQ(e.pair[19].out, l.out) << last;
        EXPECT_EQ(e.pair[19].in, 3) << last;
    }
}

// Without a queue, TAKE toggles take mode even in the middle of an entry ("01T"), but once a pair
// is queued in take mode it does not.
TEST(RouteEntry, TakeTogglesOnlyWithoutAQueue)
{
    EXPECT_EQ(run("T", 16, 16, false).last, MoxSwAct::toggle_take);
    EXPECT_EQ(run("01T", 16, 16, false).last, MoxSwAct::toggle_take);
    EXPECT_EQ(run("010203T", 16, 16, true).last, MoxSwAct::none);
}

// For example, output 8 starts its window at 0 of 13 outputs, 3 of 16 and 1 of 32, and output 60
// of 64 starts at 51.
TEST(RouteEntry, WindowStart)
{
    struct {
        int out, n_out, start;
    } cases[] = {{5, 16, 0}, {7, 64, 0}, {8, 13, 0}, {8, 16, 3}, {8, 32, 1}, {16, 16, 3}, {30, 64, 23}, {60, 64, 51}};
    for (auto c : cases)
        EXPECT_EQ(mox_sw_startposition(c.out, c.n_out), c.start) << c.out << "/" << c.n_out;
}

// The decoder keeps state from step to step, so the steps run in the order of the table.
TEST(KeyDecoder, RepeatsAndLockHold)
{
    // (code, digit) reports and whether each is acted on (H: as a held LOCK).
    struct {
        int code, digit;
        const char* want;
    } steps[] = {
        {em_key_digit, 3, "y"}, {em_key_digit, 3, "n"},  // held digit repeats
        {-1, 0, "n"},                                   // a second digit pressed: two keys
        {em_key_digit, 4, "y"},                         // first released: the second is not lost
        {em_key_release, 0, "n"},
        {em_key_lock, 0, "y"}, {em_key_release, 0, "n"},  // a tap: not held
        {em_key_lock, 0, "y"}, {em_key_lock, 0, "H"},     // held: acted on once
        {em_key_lock, 0, "n"}, {em_key_lock, 0, "n"},     // repeats of the same hold
        {em_key_release, 0, "n"},
        {em_key_lock, 0, "y"}, {em_key_lock, 0, "H"},     // held again
        {em_key_enter, 0, "y"}, {em_key_enter, 0, "n"}, {em_key_esc, 0, "y"},
    };
    MoxKbDecoder d;
    int i = 0;
    for (auto s : steps) {
        bool held = false;
        const bool acted = d.accept(s.code, s.digit, &held);
        const char* got = !acted ? "n" : held ? "H" : "y";
        EXPECT_STREQ(got, s.want) << "step " << i;
        ++i;
    }
}

// Rows -1 and one past the last still return 40-character strings, the width of an LCD line.
TEST(LcdTexts, EveryRowFitsOneLine)
{
    for (int r = -1; r <= MOX_KB_MENU_ROWS; ++r)
        EXPECT_EQ(strlen(mox_kb_menu_text(r)), 40u) << r;
    for (int r = -1; r <= MOX_KB_EXSPC_ROWS; ++r)
        EXPECT_EQ(strlen(mox_kb_exspc_text(r)), 40u) << r;
    EXPECT_STREQ(mox_kb_menu_text(79), "          Version Information           ");
    EXPECT_STREQ(mox_kb_exspc_text(9), "     Network Connection Exception       ");
}
