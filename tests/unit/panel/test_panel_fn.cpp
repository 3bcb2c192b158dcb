// The EDID and delay menus' pair entry, driven as a table, and the panel's
// handling of the core's EDID and delay answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mox_display.h"
#include "mox_kb_bsc.h"
#include "mox_kb_edid.h"
#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_keyboard.h"
#include "kb_links.h"

namespace {
// Keys: digits as themselves, E ENTER, S ESC, T TAKE.
struct PairRun {
    // One "first:second " per pair, in the order the pairs were sent.
    std::string sent;  // "first:second " per pair sent
    MoxFnAct last = MoxFnAct::none;
    int stage = 0;
    int count = 0;
    std::string typing;  // the pair being typed, "first:second"
};

// Feeds each character through MoxFnPairs::key with the two maxima; on send it records every
// queued pair and resets the pairs, as the caller would.
PairRun run(const std::string& keys, int first_max, int second_max, MoxFnPairs* keep = nullptr)
{
    MoxFnPairs local;
    MoxFnPairs& e = keep ? *keep : local;
    PairRun r;
    for (char k : keys) {
        // Any character other than E, S and T is taken as a digit.
        int code = k == 'E' ? em_key_enter : k == 'S' ? em_key_esc : k == 'T' ? em_key_take : em_key_digit;
        r.last = e.key(code, code == em_key_digit ? k - '0' : 0, first_max, second_max);
        if (r.last == MoxFnAct::send) {
            for (int i = 0; i < e.count; ++i)
                r.sent += std::to_string(e.pair[i].first) + ":" + std::to_string(e.pair[i].second) + " ";
            e.reset();
        }
    }
    r.stage = e.stage;
    r.count = e.count;
    // The pair being typed sits in pair[count], the slot just past the queued ones.
    r.typing = std::to_string(e.pair[e.count].first) + ":" + std::to_string(e.pair[e.count].second);
    return r;
}
}  // namespace

// "0116" with a second maximum of 15 refuses 16, and the entry waits in second_tens. On the 4-port
// box "0405" refuses 5, so nothing is queued and the final TAKE toggles take mode.
TEST(PairEntry, Cases)
{
    struct Case {
        const char* name;
        const char* keys;
        int first_max, second_max;
        const char* sent;
        MoxFnAct last;
        int stage, count;
    } cases[] = {
        {"two pairs sent in order", "03020501T", 17, 17, "3:2 5:1 ", MoxFnAct::send, em_fn_idle, 0},
        {"a pair waits for TAKE without take mode", "0302", 17, 17, "", MoxFnAct::none, em_fn_queued, 1},
        {"ENTER takes the tens digit alone", "3E2E", 17, 17, "", MoxFnAct::none, em_fn_queued, 1},
        {"ENTER pairs", "3E2E7E0ET", 17, 17, "3:2 7:0 ", MoxFnAct::send, em_fn_idle, 0},
        {"0 as the source is the default", "0100T", 17, 17, "1:0 ", MoxFnAct::send, em_fn_idle, 0},
        {"port 0 refused", "00", 17, 17, "", MoxFnAct::none, em_fn_first_tens, 0},
        {"port above the count refused", "18", 17, 17, "", MoxFnAct::none, em_fn_first_tens, 0},
        {"delay 16 refused, the entry waits", "0116", 16, 15, "", MoxFnAct::none, em_fn_second_tens, 0},
        {"delay 15 taken", "0115T", 16, 15, "1:15 ", MoxFnAct::send, em_fn_idle, 0},
        {"ESC without pairs leaves", "01S", 17, 17, "", MoxFnAct::leave, em_fn_idle, 0},
        {"first ESC with pairs asks", "0302S", 17, 17, "", MoxFnAct::none, em_fn_ask, 1},
        {"second ESC leaves, nothing sent", "030205SS", 17, 17, "", MoxFnAct::leave, em_fn_idle, 0},
        {"TAKE after the question sends", "0302ST", 17, 17, "3:2 ", MoxFnAct::send, em_fn_idle, 0},
        {"a digit after the question types on", "0302S0401T", 17, 17, "3:2 4:1 ", MoxFnAct::send, em_fn_idle, 0},
        {"TAKE mid-pair sends the complete ones", "030204T", 17, 17, "3:2 ", MoxFnAct::send, em_fn_idle, 0},
        {"TAKE without pairs toggles take mode", "T", 17, 17, "", MoxFnAct::toggle_take, em_fn_idle, 0},
        {"64 box: input 64 from output 65", "6465T", 65, 65, "64:65 ", MoxFnAct::send, em_fn_idle, 0},
        {"small box: 4 ports", "0405T", 4, 4, "", MoxFnAct::toggle_take, em_fn_second_tens, 0},
    };
    for (const Case& c : cases) {
        PairRun r = run(c.keys, c.first_max, c.second_max);
        EXPECT_EQ(r.sent, c.sent) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
        EXPECT_EQ(r.stage, c.stage) << c.name;
        EXPECT_EQ(r.count, c.count) << c.name;
    }
}

TEST(PairEntry, RejectedDigitDoesNotStay)
{
    // 1 then 9 (19 > 17): the 9 is dropped; 7 then makes 17.
    EXPECT_EQ(run("19", 17, 17).typing, "10:0");
    EXPECT_EQ(run("197", 17, 17).typing, "17:0");
    // Delay 1 then 8 (18 > 15): the tens digit waits; ENTER takes 1.
    EXPECT_EQ(run("0218", 16, 15).typing, "2:10");
    PairRun r = run("0218E", 16, 15);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.stage, em_fn_queued);
}

// Twenty pairs fill MOX_FN_PAIRS_MAX, and the 21st pushes out the first: pair[0] then holds first
// 2 and pair[18] holds 20. The last pair is 21:3, or 2:3 when ENTER ends each half.
TEST(PairEntry, TwentyFirstPairPushesOutTheFirst)
{
    for (const char* last : {"2103", "2E3E"}) {
        MoxFnPairs e;
        std::string keys;
        for (int i = 1; i <= 20; ++i)
            keys += (i < 10 ? "0" : "") + std::to_string(i) + "01";
        keys += last;
        run(keys, 32, 32, &e);
        EXPECT_EQ(e.count, MOX_FN_PAIRS_MAX) << last;
        EXPECT_EQ(e.pair[0].first, 2) << last;
        EXPECT_EQ(e.pair[18].first, 20) << last;
        EXPECT_EQ(e.pair[19].first, last[1] == 'E' ? 2 : 21) << last;
        EXPECT_EQ(e.pair[19].second, 3) << last;
    }
}

namespace {
using Bytes = std::vector<uint8_t>;

// The panel's pipe to the core on a socket pair; answers are handed in as frames.
struct CoreLink : KbLinks {
    // Built with pipe_only, so only the panel's pipe link runs over the socket pair.
    CoreLink() : KbLinks(pipe_only) {}
    void core(uint8_t cmd, Bytes data) { from_core(cmd, data); }
};

// Copies the first n atomic values into plain bytes so they can be compared with EXPECT_EQ.
Bytes values(const std::array<std::atomic<uint8_t>, MOX_KB_MAX_PORTS>& a, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i)
        out.push_back(a[i]);
    return out;
}
}  // namespace

TEST(CoreAnswers, EdidAndDelayAnswersMatchTheirQueries)
{
    CoreLink l;
    ASSERT_TRUE(mox_kb_set_devinfo(mox_kb_state(), 0x90, 4, 3, 0x08));
    // No query is pending yet, so this answer is dropped and the states stay 0.
    l.core(0xFD, {2, 1, 3, 0});  // asked for by no query
    EXPECT_EQ(values(mox_kb_state().edid_state, 4), (Bytes{0, 0, 0, 0}));

    // Two queries are sent; their answers are taken in the same order. The six-byte source answer
    // puts its last four bytes into edid_source, and the four-byte state answer goes into
    // edid_state.
    mox_kb_bsc_queryedid_src(mox_kb_state());
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {0x00, 0x01, 1, 2, 0, 3});
    l.core(0xFD, {2, 1, 3, 0});
    EXPECT_EQ(values(mox_kb_state().edid_source, 4), (Bytes{1, 2, 0, 3}));
    EXPECT_EQ(values(mox_kb_state().edid_state, 4), (Bytes{2, 1, 3, 0}));
    // take_events returns a bit mask, and the redraw bit is set once the answers are taken.
    EXPECT_TRUE(mox_kb_take_events(0) & (1u << em_ev_redraw));

    // A query whose answer was a status byte: the next answer is still taken.
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {0xF4});
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {0, 0, 0, 0});
    EXPECT_EQ(values(mox_kb_state().edid_state, 4), (Bytes{0, 0, 0, 0}));

    // An answer to a query sent before a copy does not undo what the panel set.
    mox_kb_bsc_queryedid(mox_kb_state());
    mox_kb_state().edid_state[1] = 2;
    mox_kb_bsc_swedid(mox_kb_state(), 1, 2);
    l.core(0xFD, {0xFA});  // the copy's status
    l.core(0xFD, {0, 0, 0, 0});
    EXPECT_EQ(mox_kb_state().edid_state[1], 2);
    // A query sent after the copy is taken again in full.
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {3, 2, 3, 3});
    EXPECT_EQ(values(mox_kb_state().edid_state, 4), (Bytes{3, 2, 3, 3}));

    // Wrong lengths and values beyond any port are not taken.
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {1, 1, 1});
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {1, 1, 1, 0xF7});
    EXPECT_EQ(values(mox_kb_state().edid_state, 4), (Bytes{3, 2, 3, 3}));

    // Delays: [5, one per output], values of 16 and up are no delays.
    mox_kb_bsc_querydelay(mox_kb_state());
    l.core(0x03, {5, 1, 15, 0});
    EXPECT_EQ(values(mox_kb_state().delay, 3), (Bytes{1, 15, 0}));
    mox_kb_bsc_querydelay(mox_kb_state());
    // A 16 rejects the whole answer, and a short answer is rejected as well, so the delays stay 1,
    // 15, 0.
    l.core(0x03, {5, 1, 16, 0});
    mox_kb_bsc_querydelay(mox_kb_state());
    l.core(0x03, {5, 1, 2});
    EXPECT_EQ(values(mox_kb_state().delay, 3), (Bytes{1, 15, 0}));
    // The answer to a query sent before the set does not undo the panel's 9.
    mox_kb_bsc_querydelay(mox_kb_state());
    mox_kb_state().delay[0] = 9;
    mox_kb_bsc_setdelay(mox_kb_state(), 0, 9);
    l.core(0x03, {5, 1, 15, 0});
    EXPECT_EQ(mox_kb_state().delay[0], 9);
}

TEST(CoreAnswers, OnePortBoxTellsStatusFromSources)
{
    CoreLink l;
    ASSERT_TRUE(mox_kb_set_devinfo(mox_kb_state(), 0x90, 1, 1, 0x08));
    // The busy status 0xF4 leaves the state at 0, while the single-byte answer {1} is taken as
    // input 1's state.
    mox_kb_state().edid_state[0] = 0;
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {0xF4});  // busy
    EXPECT_EQ(mox_kb_state().edid_state[0], 0);
    mox_kb_bsc_queryedid(mox_kb_state());
    l.core(0xFD, {1});
    EXPECT_EQ(mox_kb_state().edid_state[0], 1);
}

namespace {
// The LCD as the text frames sent to the board leave it.
struct Lcd {
    // Two 40-column lines, blank until text frames write into them.
    std::string line[2] = {std::string(40, ' '), std::string(40, ' ')};
    void apply(int fd)
    {
        uint8_t buf[4096];
        ssize_t n;
        MOX_KB_ORDER o;
        // Each byte goes to mox_kb_unpage, which returns 0 once an order is whole. Only text
        // orders to 0x5F with command 0x21, data[0] 0x04 and a row below 2 are applied: data[1] is
        // the row, data[2] the column and the rest the text. For example, {0x04, 1, 6, '0', '2'}
        // writes "02" at column 6 of the lower line.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (mox_kb_unpage(buf[i], &o) == 0 && o.addr == 0x5F && o.cmd == 0x21 && o.len > 3 &&
                    o.data[0] == 0x04 && o.data[1] < 2)
                    line[o.data[1]].replace(o.data[2], o.len - 3u, reinterpret_cast<const char*>(o.data + 3),
                                            o.len - 3u);
    }
};
}  // namespace

// Each case gets a fresh link, but mox_kb_state() carries over from case to case, so the port
// tables are cleared and then seeded before the keys. Flag bit 0 adds the test board's port, shown
// as T1 in the last cell.
TEST(Screens, WindowsAndCellsForEveryBoxSize)
{
    struct Case {
        const char* name;
        const char* keys;
        int ports;
        uint8_t flags;  // chassis code, bit 0 the test board
        const char* upper;
        const char* lower;
    } cases[] = {
        {"4 ports: ENTER keeps the window", "7EE", 4, 0x08, "01 02 03 04", "      02"},
        {"4 ports: entry", "7E01", 4, 0x08, "01 02 03 04", "      02" "                 " "out_ =>  in01  "},
        {"17 ports: the last window ends at the test port", "7EEE", 17, 0x09,
         "05 06 07 08 09 10 11 12 13 14 15 16 T1", "                                    T1"},
        {"17 ports: ESC steps back, not below 0", "7EESS", 17, 0x09, "01 02 03 04 05 06 07 08 09 10 11 12 13",
         "      02"},
        {"65 ports: the last window", "7EEEEEEEE", 65, 0x19, "53 54 55 56 57 58 59 60 61 62 63 64 T1", ""},
        {"65 ports: 8 back", "7EEEEEEEES", 65, 0x19, "45 46 47 48 49 50 51 52 53 54 55 56 57", ""},
        {"delays: window and values", "9E", 17, 0x09, "05 06 07 08 09 10 11 12 13 14 15 16 T1",
         "07 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"delays: 16 refused in the entry", "90316", 17, 0x09, "01 02 03 04 05 06 07 08",
         "00 00 00 00 07 00 00 00  DLY1_ => out03 "},
        {"from inputs: the test input as source", "7EM", 17, 0x09, "01 02 03 04 05 06 07 08 09 10 11 12 13",
         "         T1"},
    };
    for (const Case& c : cases) {
        CoreLink l;
        // The serial link only writes, into sv[0], so every frame sent to the board can be read
        // back from sv[1].
        mox_ctc_set_link(MOX_KB_LINK_SERIAL, {CoreLink::read_none, CoreLink::write_fd, l.sv[0]});
        ASSERT_TRUE(mox_kb_set_devinfo(mox_kb_state(), 0x90, static_cast<uint8_t>(c.ports), static_cast<uint8_t>(c.ports),
                                       c.flags));
        // Clears what earlier cases left in the first MOX_KB_MAX_PORTS entries.
        for (int i = 0; i < MOX_KB_MAX_PORTS; ++i)
            mox_kb_state().edid_source[i] = mox_kb_state().edid_state[i] = mox_kb_state().delay[i] = 0;
        mox_kb_state().edid_source[2] = 1;  // input 3 from output 2
        mox_kb_state().edid_state[2] = 1;
        mox_kb_state().edid_source[16] = 1;  // input 17 from the test output
        mox_kb_state().edid_state[16] = 16;
        mox_kb_state().edid_source[3] = 2;  // input 4 from the test input
        mox_kb_state().edid_state[3] = 16;
        mox_kb_state().delay[4] = 7;
        mox_kb_mode_enter(mox_kb_state(), em_kb_menu_switch);
        // MENU is pressed once before each case's keys.
        mox_kb_mode_key(mox_kb_state(), MOX_KB_KEY{em_key_menu, 0});
        for (const char* k = c.keys; *k; ++k) {
            int code = *k == 'E' ? em_key_enter : *k == 'S' ? em_key_esc : *k == 'M' ? em_key_menu : em_key_digit;
            mox_kb_mode_key(mox_kb_state(), MOX_KB_KEY{code, code == em_key_digit ? *k - '0' : 0});
        }
        Lcd lcd;
        lcd.apply(l.sv[1]);
        // Expected lines are padded with spaces to the full 40 columns.
        EXPECT_EQ(lcd.line[0], std::string(c.upper) + std::string(40 - strlen(c.upper), ' ')) << c.name;
        EXPECT_EQ(lcd.line[1], std::string(c.lower) + std::string(40 - strlen(c.lower), ' ')) << c.name;
        // Re-entering the switch menu leaves the menu the keys opened before the next case.
        mox_kb_mode_enter(mox_kb_state(), em_kb_menu_switch);
    }
}
