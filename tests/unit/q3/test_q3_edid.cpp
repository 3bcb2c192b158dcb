// Parsers of the Q3 EDID commands on a 16x16 matrix: the destination bitmap
// and every form of GEDID, CPEDID and LDEDID a control system may send. The
// texts are as the dispatcher hands them over: upper case, no blanks, one
// trailing space.
#include <gtest/gtest.h>

#include <vector>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_edid.h"

namespace {

// The matrix size handed to every parser below; a bitmap bit or an EDID index above 16 counts as
// out of range.
constexpr int kIn = 16;
constexpr int kOut = 16;
// Short names for the error codes the case tables expect; 0 in a table means the text was
// accepted.
constexpr int F = em_q3_err_form;     // 001
constexpr int U = em_q3_err_unknown;  // 002
constexpr int R = em_q3_err_range;    // 003

// Copies the first len bytes of a parser's map buffer into a vector, so gtest can compare and
// print it against the expected bytes.
std::vector<uint8_t> map_of(const uint8_t* map, int len)
{
    return std::vector<uint8_t>(map, map + len);
}

// The hex text becomes a bitmap with bit k set for input k+1, least significant byte first. For
// example, "8000" gives 0x00,0x80, which is bit 15, or input 16. "10000" sets bit 16, input 17, so
// it is refused on 16 inputs but gives three bytes on 17. At least one bit must be set, only hex
// digits count, and 30 digits (15 bytes) is the longest text accepted.
TEST(Q3EdidParse, Bitmap)
{
    struct Case {
        const char* hex;
        int n_in;
        bool ok;
        std::vector<uint8_t> map;  // least significant byte first
    } cases[] = {
        {"01", 16, true, {0x01}},
        {"F", 16, true, {0x0F}},                 // odd count: a leading 0
        {"0F", 16, true, {0x0F}},
        {"8000", 16, true, {0x00, 0x80}},        // input 16
        {"0102", 16, true, {0x02, 0x01}},
        {"10000", 16, false, {}},                // input 17 on 16 inputs
        {"10000", 17, true, {0x00, 0x00, 0x01}},
        {"0", 16, false, {}},                    // no destination
        {"0000", 16, false, {}},
        {"", 16, false, {}},
        {"G1", 16, false, {}},
        {"1-", 16, false, {}},
        {"000000000000000000000000000001", 16, true,
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},      // 30 digits
        {"0000000000000000000000000000001", 16, false, {}},      // 31 digits
        {"8000000000000000", 64, true, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"FFFFFFFFFFFFFFFF", 63, false, {}},
    };
    for (const Case& c : cases) {
        uint8_t map[MOX_Q3_EDID_MAP_MAX];
        // Preset to -1 so that a length the parser leaves unset cannot match an expected map.
        int len = -1;
        int r = mox_prtl_q3_sunfunc_check_bit_len(c.hex, c.n_in, map, &len);
        EXPECT_EQ(r == 0, c.ok) << c.hex;
        // The map is checked only when both the parser and the case report success; a disagreement
        // on success has already failed the line above.
        if (r == 0 && c.ok) {
            EXPECT_EQ(map_of(map, len), c.map) << c.hex;
        }
    }
}

// GEDID is "io,id". Io 0 and 1 take ids 1 to 16, while io 2 takes 0 to 17. A wrong field count or
// trailing characters give U. A value out of range gives R, and so does a number too long to hold.
TEST(Q3EdidParse, Gedid)
{
    struct Case {
        const char* text;
        int err, io, id;
    } cases[] = {
        {"0,1 ", 0, 0, 1},     {"1,16 ", 0, 1, 16},  {"2,0 ", 0, 2, 0},   {"2,17 ", 0, 2, 17},
        {"0,1X ", U, 0, 0},    {"0 ", U, 0, 0},      {" ", U, 0, 0},      {"0,1,2 ", U, 0, 0},
        {"3,1 ", R, 0, 0},     {"-1,1 ", R, 0, 0},   {"0,0 ", R, 0, 0},   {"0,17 ", R, 0, 0},
        {"1,17 ", R, 0, 0},    {"2,18 ", R, 0, 0},   {"2,-1 ", R, 0, 0},
        {"0,99999999999999999999 ", R, 0, 0},
    };
    for (const Case& c : cases) {
        int io = -1, id = -1;
        EXPECT_EQ(mox_prtl_q3_parse_gedid(c.text, kIn, kOut, &io, &id), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(io, c.io) << c.text;
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

// CPEDID is "src_io,src_id,dst_type,0Xmap" with an optional ",safe". Dst_type must be 0, and the
// source follows the GEDID ranges. A missing 0X prefix or an empty map is F, but a map the bitmap
// rules refuse is R. Safe must be a single 0 or 1: another digit is R, while two characters or
// none are F.
TEST(Q3EdidParse, Cpedid)
{
    struct Case {
        const char* text;
        int err, src_io, src_id, safe;
        std::vector<uint8_t> map;
    } cases[] = {
        {"1,2,0,0X0F ", 0, 1, 2, 0, {0x0F}},
        {"0,1,0,0X06,1 ", 0, 0, 1, 1, {0x06}},
        {"0,1,0,0X06,0 ", 0, 0, 1, 0, {0x06}},
        {"2,0,0,0X8000 ", 0, 2, 0, 0, {0x00, 0x80}},
        {"0,1,0,0X06,2 ", R, 0, 0, 0, {}},        // safe flag neither 0 nor 1
        {"0,1,0,0X06,11 ", F, 0, 0, 0, {}},       // safe flag longer than one character
        {"0,1,0,0X06, ", F, 0, 0, 0, {}},
        {"1,2,0,0X0 ", R, 0, 0, 0, {}},           // no destination
        {"1,2,0,0X10000 ", R, 0, 0, 0, {}},       // input 17
        {"1,2,0,0X ", F, 0, 0, 0, {}},            // empty bitmap
        {"1,2,0 ", F, 0, 0, 0, {}},
        {"1,2,0,0F ", F, 0, 0, 0, {}},
        {"3,1,0,0X01 ", R, 0, 0, 0, {}},
        {"1,2,1,0X01 ", R, 0, 0, 0, {}},          // destinations are always inputs
        {"0,0,0,0X01 ", R, 0, 0, 0, {}},
        {"1,17,0,0X01 ", R, 0, 0, 0, {}},
        {"2,18,0,0X01 ", R, 0, 0, 0, {}},
        {"0,1,0,0XZZ ", R, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        MOX_STRUCT_Q3_CPEDID req;
        EXPECT_EQ(mox_prtl_q3_parse_cpedid(c.text, kIn, kOut, &req), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(req.src_io, c.src_io) << c.text;
            EXPECT_EQ(req.src_id, c.src_id) << c.text;
            EXPECT_EQ(req.safe, c.safe) << c.text;
            EXPECT_EQ(map_of(req.map, req.map_len), c.map) << c.text;
        }
    }
}

// LDEDID gets only the input count, since its destinations are inputs. It is
// "dst_type,0Xmap,size,safe", with size 128 or 256 and safe 0 or 1. Every bitmap fault, including
// a missing 0X prefix, is R. A missing size or safe field, or text after safe, is U.
TEST(Q3EdidParse, Ldedid)
{
    struct Case {
        const char* text;
        int err, size, safe;
        std::vector<uint8_t> map;
    } cases[] = {
        {"0,0X01,256,0 ", 0, 256, 0, {0x01}},
        {"0,0X07,128,1 ", 0, 128, 1, {0x07}},
        {"1,0XFFFF,256,1 ", 0, 256, 1, {0xFF, 0xFF}},  // dst_type is not used
        {"0,0X01,200,0 ", R, 0, 0, {}},
        {"0,0X01,256,2 ", R, 0, 0, {}},
        {"0,0X01,256,0X ", U, 0, 0, {}},                 // text goes on after safe
        {"0,0X01,256 ", U, 0, 0, {}},
        {"0,0X01 ", R, 0, 0, {}},                         // no comma after the bitmap
        {"0,0X,256,0 ", R, 0, 0, {}},                     // empty bitmap
        {"0,01,256,0 ", R, 0, 0, {}},
        {" ", R, 0, 0, {}},
        {"0,0X0,256,0 ", R, 0, 0, {}},
        {"0,0X10000,256,0 ", R, 0, 0, {}},
    };
    for (const Case& c : cases) {
        MOX_STRUCT_Q3_LDEDID req;
        EXPECT_EQ(mox_prtl_q3_parse_ldedid(c.text, kIn, &req), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(req.size, c.size) << c.text;
            EXPECT_EQ(req.safe, c.safe) << c.text;
            EXPECT_EQ(map_of(req.map, req.map_len), c.map) << c.text;
        }
    }
}

}  // namespace
