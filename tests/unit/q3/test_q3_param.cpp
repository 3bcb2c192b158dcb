// Parsers of the Q3 parameter and module commands: the stage and setting
// forms of the parameter table, the X-command signal identifier, MODULE-REG,
// MODULE-DBG and the MODULE-FUNC value encoding. Texts are as the dispatcher
// hands them over: upper case, no blanks, one trailing space.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"
#include "mox_prtl_q3_module.h"
#include "mox_prtl_q3_param.h"

namespace {

constexpr int F = em_q3_err_form;     // 001
constexpr int U = em_q3_err_unknown;  // 002
constexpr int R = em_q3_err_range;    // 003
constexpr int H = em_q3_err_hw;       // 034

TEST(Q3ParamParse, StageAndSetting)
{
    struct Case {
        const char* text;
        int err;
        int side, word;
        const char* rest;
    };
    // A stage is IN, OUT, 0 or 1, followed by a comma. side is 0 for input and 1 for output, word
    // is 1 for the spelled form, and rest points past the comma. Any other stage, including I,
    // OUTPUT, 2 or none, gives the range error, not the form error.
    const Case stages[] = {
        {"IN,3 ", 0, 0, 1, "3 "}, {"OUT,3,4 ", 0, 1, 1, "3,4 "}, {"0,3 ", 0, 0, 0, "3 "},
        {"1,3 ", 0, 1, 0, "3 "},  {"2,3 ", R, 0, 0, ""},         {"I,3 ", R, 0, 0, ""},
        {"OUTPUT,3 ", R, 0, 0, ""}, {"3 ", R, 0, 0, ""},         {",3 ", R, 0, 0, ""},
    };
    for (const auto& c : stages) {
        // Outputs start at -1 and null, so a parser that succeeds without writing them fails the
        // comparison.
        int side = -1, word = -1;
        const char* rest = nullptr;
        ASSERT_EQ(c.err, mox_prtl_q3_parse_stage(c.text, &side, &word, &rest)) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(c.side, side) << c.text;
            EXPECT_EQ(c.word, word) << c.text;
            EXPECT_STREQ(c.rest, rest) << c.text;
        }
    }

    // (channel, value text) with the row's words applied to a current value of 20.
    const MOX_STRUCT_Q3_PARAM_ROW* volume = mox_prtl_q3_param_row(e_mox_prtl_q3_set_volume);
    // Rows are found by command id: volume through its setting, mute through its query.
    const MOX_STRUCT_Q3_PARAM_ROW* mute = mox_prtl_q3_param_row(e_mox_prtl_q3_get_mute);
    ASSERT_NE(nullptr, volume);
    ASSERT_NE(nullptr, mute);
    struct SetCase {
        const MOX_STRUCT_Q3_PARAM_ROW* row;
        const char* text;
        int parse_err;
        int value_err;
        int channel;
        long value;
    };
    // With a current value of 20, ++ gives 21 and -- gives 19, and "--X" still gives 19. A number
    // replaces the value, but volume refuses "5X" and ON, while mute takes only ON as 1 and OFF as
    // 0. A missing comma, a channel that is not a number, or an empty value fails at parse with
    // the form error.
    const SetCase sets[] = {
        {volume, "3,71 ", 0, 0, 3, 71},  // the range is the handler's check
        {volume, "3,++ ", 0, 0, 3, 21},  {volume, "3,--X ", 0, 0, 3, 19},
        {volume, "3,-4 ", 0, 0, 3, -4},  {volume, "3,ON ", 0, R, 3, 0},
        {volume, "3,5X ", 0, R, 3, 0},   {mute, "2,ON ", 0, 0, 2, 1},
        {mute, "2,OFF ", 0, 0, 2, 0},    {mute, "2,++ ", 0, R, 2, 0},
        {volume, "3 ", F, 0, 0, 0},      {volume, "X,3 ", F, 0, 0, 0},
        {volume, "3, ", F, 0, 0, 0},
    };
    for (const auto& c : sets) {
        MOX_STRUCT_Q3_PARAM_SET set;
        ASSERT_EQ(c.parse_err, mox_prtl_q3_parse_param_set(c.text, &set)) << c.text;
        if (c.parse_err != 0)
            continue;
        EXPECT_EQ(c.channel, set.channel) << c.text;
        int64_t value = 0;
        // The new value is built from the row, the parsed setting and the current value, and
        // written as 64 bits.
        ASSERT_EQ(c.value_err, mox_prtl_q3_param_new_value(c.row, &set, 20, &value)) << c.text;
        if (c.value_err == 0) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
    // A card value of four bytes may have its top bit set: a step past it is still a
    // number, also where long is 32 bits.
    MOX_STRUCT_Q3_PARAM_SET step;
    ASSERT_EQ(0, mox_prtl_q3_parse_param_set("3,++ ", &step));
    int64_t value = 0;
    // 0x7FFFFFFF is 2147483647, so one step gives 2147483648. That value must stay positive in
    // int64, and it then fails the range 0 to 0x7FFFFFFF.
    ASSERT_EQ(0, mox_prtl_q3_param_new_value(volume, &step, 0x7FFFFFFF, &value));
    EXPECT_EQ(INT64_C(0x80000000), value);
    EXPECT_FALSE(mox_prtl_q3_in_range(value, 0, 0x7FFFFFFF));
}

TEST(Q3ParamParse, TableRows)
{
    // Abbreviations reach the rows through their long form's id (the dispatcher's reply id).
    const MOX_STRUCT_Q3_CMD_ARRAY* adl = mox_prtl_q3_cmd_entry(e_mox_prtl_q3_get_adl);
    // ADL's entry is found by its own id and its row by its reply id; row sid 81 is the one
    // ModuleFuncValue ranges 0 to 100.
    ASSERT_NE(nullptr, mox_prtl_q3_param_row(adl->reply_id));
    EXPECT_EQ(81, mox_prtl_q3_param_row(adl->reply_id)->sid);
    EXPECT_EQ(em_q3_param_stage, mox_prtl_q3_param_row(e_mox_prtl_q3_get_w_hue)->side);
    EXPECT_EQ(22, mox_prtl_q3_param_row(e_mox_prtl_q3_set_w_hue)->sid);
    // VID? has no parameter row, so the lookup gives null.
    EXPECT_EQ(nullptr, mox_prtl_q3_param_row(e_mox_prtl_q3_get_vid));
}

TEST(Q3ParamParse, XcmdSignalId)
{
    struct Case {
        const char* text;
        int err;
        const char* canonical;
        const char* rest;
    };
    // An id is five dot-separated fields: direction, port kind, port number, signal kind and
    // index. Short forms expand to the canonical words, such as O to OUT, AN to ANALOG_AUDIO, B to
    // BOTH, and A to ANALOG_AUDIO or AUDIO by field. Unknown words and port numbers outside 1 to
    // 16 give the range error; missing or empty fields and non-numbers give the form error.
    const Case cases[] = {
        {"OUT.ANALOG_AUDIO.3.AUDIO.1 ", 0, "OUT.ANALOG_AUDIO.3.AUDIO.1", " "},
        {"O.AN.1.AU.1,ON ", 0, "OUT.ANALOG_AUDIO.1.AUDIO.1", ",ON "},
        {"I.A.16.A.2 ", 0, "IN.ANALOG_AUDIO.16.AUDIO.2", " "},
        {"0.HDMI.1.VIDEO.1 ", 0, "0.HDMI.1.VIDEO.1", " "},
        {"B.USB_B.1.USB.1 ", 0, "BOTH.USB_B.1.USB.1", " "},
        {"U.AN.1.AU.1 ", R, "", ""},        // UNKNOWN
        {"OUT.U.1.AU.1 ", R, "", ""},
        {"OUT.AN.1.UNK.1 ", R, "", ""},
        {"X.AN.1.AU.1 ", R, "", ""},        // matches nothing
        {"OUT.AN.17.AU.1 ", R, "", ""},     // 1 to N_out
        {"IN.AN.0.AU.1 ", R, "", ""},
        {"OUT.AN.1.AU. ", F, "", ""},       // missing number
        {"OUT..1.AU.1 ", F, "", ""},        // empty field
        {"OUT.AN.1AU.1 ", F, "", ""},       // missing dot
        {"OUT.AN.X.AU.1 ", F, "", ""},
        {"OUT ", F, "", ""},
    };
    for (const auto& c : cases) {
        MOX_STRUCT_XCMD_SIGNAL_ID id;
        const char* rest = nullptr;
        // Both port counts passed are 16, which is why 17 and 0 fail.
        ASSERT_EQ(c.err, mox_prtl_q3_parse_xcmd_signal_id(c.text, 16, 16, &id, &rest)) << c.text;
        if (c.err != 0)
            continue;
        char buf[64];
        // The comparison is on the formatted canonical text, so an abbreviation passes only if it
        // expanded to the expected words. rest is what follows the id: a space, or the comma
        // before a value.
        ASSERT_GT(mox_prtl_q3_format_xcmd_signal_id(&id, buf, sizeof buf), 7) << c.text;
        EXPECT_STREQ(c.canonical, buf) << c.text;
        EXPECT_STREQ(c.rest, rest) << c.text;
    }
}

TEST(Q3ModuleParse, ModuleReg)
{
    struct Case {
        const char* text;
        int err;
        char form;
        int device, address, value;
    };
    // W and S take device, address and value, while R takes device and address, each written with
    // a 0X prefix. Every fault here gives the range error: wrong field count, missing prefix,
    // empty digits, a sign, overflow or an unknown form. W at device 0XFFF allows only address 0.
    // S allows devices 0 and 1 and addresses up to 0X3FF. The value must fit in a byte.
    const Case cases[] = {
        {"W,0X100,0X2,0X5A ", 0, 'W', 0x100, 2, 0x5A},
        {"R,0XAAA,0X0 ", 0, 'R', 0xAAA, 0, 0},
        {"S,0X1,0X3FF,0XFF ", 0, 'S', 1, 0x3FF, 0xFF},
        {"W,0XFFF,0X0,0X1 ", 0, 'W', 0xFFF, 0, 1},
        {"W,0XFFF,0X1,0X1 ", R, 0, 0, 0, 0},   // beyond the register space
        {"W,0X1,0X1,0X100 ", R, 0, 0, 0, 0},   // not a byte
        {"S,0X2,0X1,0X1 ", R, 0, 0, 0, 0},     // no chip 2
        {"S,0X0,0X400,0X1 ", R, 0, 0, 0, 0},
        {"W,0X1,0X1 ", R, 0, 0, 0, 0},
        {"R,0X1,0X1,0X1 ", R, 0, 0, 0, 0},
        {"W,1,0X1,0X1 ", R, 0, 0, 0, 0},
        {"W,0X,0X1,0X1 ", R, 0, 0, 0, 0},
        {"W,0X100000000,0X1,0X1 ", R, 0, 0, 0, 0},
        {"W,0X-1,0X1,0X1 ", R, 0, 0, 0, 0},
        {"X,0X1,0X1 ", R, 0, 0, 0, 0},
        {" ", R, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        MOX_STRUCT_Q3_MODULE_REG reg;
        ASSERT_EQ(c.err, mox_prtl_q3_parse_module_reg(c.text, &reg)) << c.text;
        if (c.err != 0)
            continue;
        EXPECT_EQ(c.form, reg.form) << c.text;
        EXPECT_EQ(c.device, reg.device) << c.text;
        EXPECT_EQ(c.address, reg.address) << c.text;
        EXPECT_EQ(c.value, reg.value) << c.text;
    }
}

TEST(Q3ModuleParse, ModuleDbg)
{
    struct Case {
        const std::string text;
        int err;
        int slot, cmd;
        std::vector<uint8_t> data;
    };
    // Slot in decimal, a two-digit hex command, and hex data in byte pairs: "0102" gives bytes 1
    // and 2. Too few fields give the unknown error. Odd digit counts, bad digits, empty data or a
    // slot of 17 give the range error. 1000 hex digits make 500 bytes, the most accepted, while
    // 1002 make 501 and are refused.
    const Case cases[] = {
        {"5,FA,0102 ", 0, 5, 0xFA, {1, 2}},
        {"200,00,01 ", 0, 200, 0x00, {1}},
        {"5 ", U, 0, 0, {}},
        {"5,FA ", U, 0, 0, {}},
        {"17,FA,01 ", R, 0, 0, {}},
        {"5,F,01 ", R, 0, 0, {}},
        {"5,FAB,01 ", R, 0, 0, {}},
        {"5,FA, ", R, 0, 0, {}},
        {"5,FA,012 ", R, 0, 0, {}},
        {"5,FA,0G ", R, 0, 0, {}},
        {"5,FA," + std::string(1000, 'A') + " ", 0, 5, 0xFA, std::vector<uint8_t>(500, 0xAA)},
        {"5,FA," + std::string(1002, 'A') + " ", R, 0, 0, {}},  // more than 500 bytes
    };
    for (const auto& c : cases) {
        int slot = 0, len = 0;
        uint8_t cmd = 0;
        uint8_t data[MOX_Q3_DBG_MAX];
        ASSERT_EQ(c.err, mox_prtl_q3_parse_module_dbg(c.text.c_str(), &slot, &cmd, data, &len)) << c.text;
        if (c.err != 0)
            continue;
        EXPECT_EQ(c.slot, slot) << c.text;
        EXPECT_EQ(c.cmd, cmd) << c.text;
        EXPECT_EQ(c.data, std::vector<uint8_t>(data, data + len)) << c.text;
    }
}

TEST(Q3ModuleParse, ModuleFuncValue)
{
    struct Case {
        int sid;
        long value;
        int err;
        std::vector<uint8_t> raw;
    };
    // The encoding depends on the row's sid. For sid 64, 2200 = 17 × 128 + 24 gives 17, 24 as two
    // 7-bit groups. sid 45 sets one bit across nine 7-bit bytes, bit v%7 of byte v/7: 10 sets bit
    // 3 of byte 1, which is 8, and 56 sets bit 0 of byte 8, so 57 has no place.
    const Case cases[] = {
        {81, 70, 0, {70}},
        {81, 101, R, {}},                      // the table's range 0-100
        {64, 2200, 0, {17, 24}},               // 7-bit groups, high first
        {64, 0, R, {}},
        {160, 16383, 0, {0x7F, 0x7F}},         // above 150: 0-16383
        {160, 16384, R, {}},
        {36, 2, 0, {2}},
        {45, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {45, 56, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {45, 10, 0, {0, 8, 0, 0, 0, 0, 0, 0, 0}},
        {45, 57, R, {}},
        {125, 1, H, {}},                       // a reading, not a setting
        {140, 1, H, {}},                       // no row
    };
    for (const auto& c : cases) {
        // Nine bytes hold the longest encoding, the one for sid 45.
        uint8_t raw[9];
        int len = 0;
        ASSERT_EQ(c.err, mox_prtl_q3_module_func_bytes(42, static_cast<uint8_t>(c.sid), c.value, raw, &len))
            << c.sid << "," << c.value;
        if (c.err == 0) {
            EXPECT_EQ(c.raw, std::vector<uint8_t>(raw, raw + len)) << c.sid << "," << c.value;
        }
    }
}

}  // namespace
