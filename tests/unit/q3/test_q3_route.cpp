// Parsers of the Q3 routing, preset, signal and panel commands: every form a
// control system may send, on a 16x16 matrix with 8 presets. The texts are
// as the dispatcher hands them over: upper case, no blanks, one trailing space.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_route.h"

namespace {

// Table-driven checks of the Q3 command parsers against a 16-input, 16-output matrix with 8
// presets. Each test lists a text, the code the parser must return (0, F or R) and the numbers it
// must yield, then calls the parser once per case and compares those numbers only when it
// accepted. Output variables are primed to -7, so a parser that reports success without writing
// them fails the compare. The video routing test also rebuilds the (output, input) pairs from the
// set's route array, so duplicates, the all form and the count are all checked.
constexpr int kIn = 16;
constexpr int kOut = 16;
constexpr int kPresets = 8;
// Short aliases keep each case table readable; a case's err column holds 0, F or R.
constexpr int F = em_q3_err_form;   // 001
constexpr int R = em_q3_err_range;  // 003
constexpr int ALL = MOX_Q3_PORT_ALL;

// One video routing text: all_in is the input given with "*" when the text takes the all form, and
// pairs lists every output left changed, by ascending output, since that is the order the
// collecting loop walks them.
struct VidCase {
    const char* text;
    int err;
    int all_in;                              // -1: not the all form
    std::vector<std::pair<int, int>> pairs;  // (out, in), ascending outputs
};

TEST(Q3RouteParse, Vid)
{
    // The grammar these cases pin down: comma-separated in>out pairs, outputs 1..kOut, inputs
    // 0..kIn with 0 disconnecting. A bad number in any pair refuses the whole text with R, while a
    // pair without ">" gives F. For example "1>2,5>2 " writes output 2 twice, only input 5 is kept
    // and count is 1. An empty pair between commas is R.
    const VidCase cases[] = {
        {"1>2 ", 0, -1, {{2, 1}}},
        {"1>2,3>4 ", 0, -1, {{2, 1}, {4, 3}}},
        {"0>3 ", 0, -1, {{3, 0}}},                 // input 0 disconnects
        {"00>3 ", 0, -1, {{3, 0}}},
        {"1>2,5>2 ", 0, -1, {{2, 5}}},             // a later pair for the same output wins
        {"16>16 ", 0, -1, {{16, 16}}},
        {"1>2, ", 0, -1, {{2, 1}}},                // a trailing comma ends the list
        {"3>* ", 0, 3, {}},
        {"1>2,3>* ", 0, 3, {}},                    // "*" drops what came before
        {"1>*,4>5 ", 0, 1, {}},                    // and ends the parsing
        {"0>* ", 0, 0, {}},
        {"1>0 ", R, -1, {}},
        {"1>17 ", R, -1, {}},
        {"17>1 ", R, -1, {}},
        {"-1>2 ", R, -1, {}},
        {"1>-2 ", R, -1, {}},
        {"A>2 ", R, -1, {}},                       // no number: 0 without a leading "0"
        {"1>2,99>3 ", R, -1, {}},                  // one bad pair refuses the whole text
        {"1>2,3>17 ", R, -1, {}},
        {"99999999999999999999>1 ", R, -1, {}},
        {"1>99999999999999999999 ", R, -1, {}},
        {"12 ", F, -1, {}},
        {"1>2,3 ", F, -1, {}},
        {" ", F, -1, {}},
        {"1>2,,3>4 ", R, -1, {}},
    };
    for (const VidCase& c : cases) {
        MOX_STRUCT_Q3_VID_SET set;
        EXPECT_EQ(mox_prtl_q3_parse_vid(c.text, kIn, kOut, &set), c.err) << c.text;
        // On refusal the set is not inspected, so its contents after a failed parse carry no
        // promise.
        if (c.err != 0)
            continue;
        // all must be exactly 1 or 0, not merely nonzero.
        EXPECT_EQ(set.all, c.all_in >= 0 ? 1 : 0) << c.text;
        if (c.all_in >= 0) {
            EXPECT_EQ(set.all_in, c.all_in) << c.text;
        }
        // Every slot up to MOX_Q3_ROUTE_MAX_OUT is scanned, not just kOut, so a write past the
        // matrix would show up as an extra pair; in the all form every slot must stay unchanged.
        std::vector<std::pair<int, int>> got;
        for (int out = 1; out <= MOX_Q3_ROUTE_MAX_OUT; ++out)
            if (set.route[out] != MOX_Q3_ROUTE_UNCHANGED)
                got.emplace_back(out, set.route[out]);
        EXPECT_EQ(got, c.pairs) << c.text;
        // count must equal the number of changed outputs, so an output named twice counts once.
        EXPECT_EQ(set.count, static_cast<int>(c.pairs.size())) << c.text;
    }
}

// Bytes below 0x20, such as a newline that would start a second command line or a tab, are
// flagged; a space, DEL and bytes of 0x80 and above are not.
TEST(Q3RouteParse, ControlBytesAreFound)
{
    EXPECT_EQ(mox_prtl_q3_has_ctrl("1>2 "), 0);
    EXPECT_EQ(mox_prtl_q3_has_ctrl("1>2\n~01@FACTORY OK "), 1);
    EXPECT_EQ(mox_prtl_q3_has_ctrl("1>2\t "), 1);
    EXPECT_EQ(mox_prtl_q3_has_ctrl("\x1F"), 1);
    EXPECT_EQ(mox_prtl_q3_has_ctrl("\x7F\x80\xFF "), 0);
}

// A parser of one or two numbers: its result, then the numbers it gave.
struct Case2 {
    const char* text;
    int err;
    // a and b are compared only when err is 0; a parser that yields one number leaves b at 0 in
    // the table.
    int a;
    int b;
};

TEST(Q3RouteParse, VidQuery)
{
    // One output number or "*" (giving ALL); anything after it, a second number included, is F,
    // while 0 or a number above kOut is R.
    const Case2 cases[] = {
        {"3 ", 0, 3, 0},  {"16 ", 0, 16, 0}, {"* ", 0, ALL, 0}, {"0 ", R, 0, 0}, {"17 ", R, 0, 0},
        {"-1 ", R, 0, 0}, {"3X ", F, 0, 0},  {"X ", F, 0, 0},   {" ", F, 0, 0},  {"*1 ", F, 0, 0},
        {"3,4 ", F, 0, 0},
    };
    for (const Case2& c : cases) {
        int out = -7;
        EXPECT_EQ(mox_prtl_q3_parse_vid_get(c.text, kOut, &out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(out, c.a) << c.text;
        }
    }
}

TEST(Q3RouteParse, RouteQuery)
{
    // The first field is the layer and only 1 is accepted; unlike the video query, every refusal
    // here, a missing field or trailing letters too, is R.
    const Case2 cases[] = {
        {"1,3 ", 0, 3, 0},  {"1,* ", 0, ALL, 0}, {"1,16 ", 0, 16, 0}, {"2,3 ", R, 0, 0},
        {"2,* ", R, 0, 0},  {"1,0 ", R, 0, 0},   {"1,17 ", R, 0, 0},  {"1,3X ", R, 0, 0},
        {"1 ", R, 0, 0},    {" ", R, 0, 0},      {"1,*X ", R, 0, 0},  {"X,3 ", R, 0, 0},
    };
    for (const Case2& c : cases) {
        int out = -7;
        EXPECT_EQ(mox_prtl_q3_parse_route_get(c.text, kOut, &out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(out, c.a) << c.text;
        }
    }
}

TEST(Q3RouteParse, RouteSet)
{
    // Layer, output, input: the output may be "*" and input 0 disconnects; every refusal is R.
    const Case2 cases[] = {
        {"1,3,2 ", 0, 3, 2},  {"1,3,0 ", 0, 3, 0}, {"1,*,5 ", 0, ALL, 5}, {"1,*,0 ", 0, ALL, 0},
        {"1,16,16 ", 0, 16, 16},
        {"2,1,1 ", R, 0, 0},   // video is the only layer
        {"1,0,1 ", R, 0, 0},   {"1,17,1 ", R, 0, 0}, {"1,1,17 ", R, 0, 0}, {"1,1,-1 ", R, 0, 0},
        {"1,*,17 ", R, 0, 0},  {"1,1,1X ", R, 0, 0}, {"1,1 ", R, 0, 0},    {" ", R, 0, 0},
        {"2,*,1 ", R, 0, 0},
    };
    for (const Case2& c : cases) {
        int out = -7, in = -7;
        EXPECT_EQ(mox_prtl_q3_parse_route_set(c.text, kIn, kOut, &out, &in), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(out, c.a) << c.text;
            EXPECT_EQ(in, c.b) << c.text;
        }
    }
}

TEST(Q3RouteParse, PresetNumber)
{
    // Preset numbers run 1..kPresets; a missing or non-digit number is R rather than F.
    const Case2 cases[] = {
        {"1 ", 0, 1, 0}, {"8 ", 0, 8, 0}, {"3XYZ ", 0, 3, 0},  // the rest is not looked at
        {"0 ", R, 0, 0}, {"9 ", R, 0, 0}, {" ", R, 0, 0},  {"-1 ", R, 0, 0}, {"X ", R, 0, 0},
    };
    for (const Case2& c : cases) {
        int n = -7;
        EXPECT_EQ(mox_prtl_q3_parse_preset(c.text, kPresets, &n), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(n, c.a) << c.text;
        }
    }
}

TEST(Q3RouteParse, PresetRoutesQuery)
{
    // Preset then output, where "*" gives ALL and text after "*" is still accepted; a missing
    // second field or a non-digit preset is F, a number out of range R.
    const Case2 cases[] = {
        {"1,2 ", 0, 1, 2},   {"8,16 ", 0, 8, 16}, {"1,* ", 0, 1, ALL}, {"1,*X ", 0, 1, ALL},
        {"1,0 ", R, 0, 0},   // output 0 would read before the preset's routes
        {"1,17 ", R, 0, 0},  {"0,1 ", R, 0, 0},   {"9,* ", R, 0, 0},   {"1,X ", R, 0, 0},
        {"1 ", F, 0, 0},     {"1, ", F, 0, 0},    {" ", F, 0, 0},      {"X,1 ", F, 0, 0},
    };
    for (const Case2& c : cases) {
        int n = -7, out = -7;
        EXPECT_EQ(mox_prtl_q3_parse_prst_vid(c.text, kPresets, kOut, &n, &out), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(n, c.a) << c.text;
            EXPECT_EQ(out, c.b) << c.text;
        }
    }
}

TEST(Q3RouteParse, SignalAndDisplayQuery)
{
    // Ports are checked against kIn; "0*" reads as the all form, and every refusal is R.
    const Case2 cases[] = {
        {"1 ", 0, 1, 0}, {"16 ", 0, 16, 0}, {"* ", 0, ALL, 0}, {"0* ", 0, ALL, 0},
        {"0 ", R, 0, 0}, {"17 ", R, 0, 0},  {" ", R, 0, 0},    {"X ", R, 0, 0},
    };
    for (const Case2& c : cases) {
        int port = -7;
        EXPECT_EQ(mox_prtl_q3_parse_port_query(c.text, kIn, &port), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(port, c.a) << c.text;
        }
    }
}

TEST(Q3RouteParse, HdcpMode)
{
    // The get form takes one input, 1..kIn; the set form adds a mode of 0 or 1.
    const Case2 gets[] = {
        {"3 ", 0, 3, 0}, {"0 ", R, 0, 0}, {"17 ", R, 0, 0}, {"3X ", F, 0, 0}, {" ", F, 0, 0}, {"3,1 ", F, 0, 0},
    };
    for (const Case2& c : gets) {
        int in = -7;
        EXPECT_EQ(mox_prtl_q3_parse_hdcp_mod_get(c.text, kIn, &in), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(in, c.a) << c.text;
        }
    }
    const Case2 sets[] = {
        {"3,1 ", 0, 3, 1},  {"3,0 ", 0, 3, 0}, {"3,2 ", R, 0, 0}, {"0,1 ", R, 0, 0},
        {"17,0 ", R, 0, 0}, {"3 ", F, 0, 0},   {"3,X ", F, 0, 0}, {" ", F, 0, 0},
    };
    for (const Case2& c : sets) {
        int in = -7, mode = -7;
        EXPECT_EQ(mox_prtl_q3_parse_hdcp_mod_set(c.text, kIn, &in, &mode), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(in, c.a) << c.text;
            EXPECT_EQ(mode, c.b) << c.text;
        }
    }
}

TEST(Q3RouteParse, HdcpState)
{
    // Stage 0 or 1, then an id or "*"; the parser gets no port count, so the id range it checks is
    // its own, and 16 is accepted.
    const Case2 cases[] = {
        {"0,3 ", 0, 0, 3}, {"1,16 ", 0, 1, 16}, {"0,* ", 0, 0, ALL}, {"1,* ", 0, 1, ALL},
        {"2,3 ", R, 0, 0}, {"0,0 ", R, 0, 0},   {"2,* ", R, 0, 0},   {"0 ", F, 0, 0},
        {" ", F, 0, 0},    {"0,X ", F, 0, 0},
    };
    for (const Case2& c : cases) {
        int stage = -7, id = -7;
        EXPECT_EQ(mox_prtl_q3_parse_hdcp_stat(c.text, &stage, &id), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(stage, c.a) << c.text;
            EXPECT_EQ(id, c.b) << c.text;
        }
    }
}

TEST(Q3RouteParse, PanelLock)
{
    // ON or 1 locks and OFF or 0 unlocks; "ONX " is refused with R but "OFFX " with F.
    const Case2 cases[] = {
        {"ON ", 0, 1, 0}, {"1 ", 0, 1, 0},  {"OFF ", 0, 0, 0}, {"0 ", 0, 0, 0},
        {"2 ", R, 0, 0},  {"NO ", R, 0, 0}, {"ONX ", R, 0, 0}, {"OFFX ", F, 0, 0},
        {" ", F, 0, 0},
    };
    for (const Case2& c : cases) {
        int lock = -7;
        EXPECT_EQ(mox_prtl_q3_parse_lock_fp(c.text, &lock), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(lock, c.a) << c.text;
        }
    }
}

}  // namespace
