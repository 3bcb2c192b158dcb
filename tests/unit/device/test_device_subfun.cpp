// The sub-function table: lookups, both formatting directions, the special
// formats and the decimal → raw bytes builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox_portobj.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected text and return value for one conversion. A result of -2 stands for strlen(text).
struct FormatCase {
    const char* what;
    uint8_t id;
    Bytes bytes;
    const char* text;
    int result;  // -2: the text length
};

// The buffer is prefilled with 'x'. A negative result gives an empty string without reading the
// buffer.
std::string run_format(bool get, uint8_t id, Bytes bytes, int* result)
{
    char buf[32];
    memset(buf, 'x', sizeof buf);
    *result = get ? mox_pobj_format_subfun_get_value(0, id, bytes.data(), static_cast<int>(bytes.size()), buf,
                                                     sizeof buf)
                  : mox_pobj_format_subfun_set_value(0, id, bytes.data(), static_cast<int>(bytes.size()), buf,
                                                     sizeof buf);
    return *result < 0 ? std::string() : std::string(buf);
}

TEST(DeviceSubfun, GetDirection)
{
    // Worked values: 0x20 shifted right by 4 and masked with 3 gives 2; {0x01,0x05} gives 1*128+5
    // = 133. For id 39, {0x81,0x02,0x83} loses the top bits and becomes (1<<14)+(2<<7)+3 = 16643.
    // A row with no entry prints "-1" and returns 2.
    const FormatCase cases[] = {
        {"shift 4, mask 3", 1, {0x20}, "2", -2},
        {"no shift, mask 0xF", 8, {0x13}, "3", -2},
        {"two 7-bit bytes", 46, {0x01, 0x05}, "133", -2},
        {"missing second byte reads 0", 46, {0x01}, "128", -2},
        {"three bytes masked", 38, {0x01, 0x02, 0x83}, "3", -2},
        {"id above 150 without a row", 200, {0x01, 0x7F}, "255", -2},
        {"id above 150 ignores its row", 155, {0x7F, 0x7F}, "16383", -2},
        {"no row", 37, {0x05}, "-1", 2},
        {"fan status bit", 35, {0xFF, 0xFF, 0xFF, 0x03}, "1", -2},
        {"output windows", 39, {0x81, 0x02, 0x83}, "16643", -2},
        {"output resolution, get", 45, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0x85}, "5", -2},
        {"audio channel", 99, {0x00, 0x13, 0x45}, "837", -2},
        {"temperature", 125, {0x00, 36, 5}, "36.5", -2},
        {"voltage", 126, {0x00, 0, 0, 12, 3}, "12.3", -2},
        {"negative voltage", 126, {0x01, 0, 0, 12, 3}, "-12.3", -2},
        {"other special rows", 121, {0x55, 0x66}, "0", -2},
        {"empty value", 125, {}, "0.0", -2},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        std::string text = run_format(true, c.id, c.bytes, &r);
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.result == -2 ? static_cast<int>(strlen(c.text)) : c.result, r);
    }
}

TEST(DeviceSubfun, SetDirection)
{
    // Byte 1 bit 3 is bit 1*7+3 = 10 when counted in 7-bit groups, so the text is "10". With no
    // bit set the text is "63".
    Bytes res45(9, 0);
    res45[1] = 0x08;
    const FormatCase cases[] = {
        {"no shift in the set direction", 1, {0x20}, "0", -2},
        {"low bits", 1, {0x02}, "2", -2},
        {"output resolution: first set bit", 45, res45, "10", -2},
        {"output resolution: none set", 45, Bytes(9, 0), "63", -2},
        {"id above 150 from its first row", 155, {0x01, 0x05}, "133", -2},
        {"id above 150 without a row", 200, {0x01, 0x7F}, "-1", 2},
        {"volume", 81, {0x46}, "70", -2},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        std::string text = run_format(false, c.id, c.bytes, &r);
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.result == -2 ? static_cast<int>(strlen(c.text)) : c.result, r);
    }
}

TEST(DeviceSubfun, OutputWindowsReducesTheCallersBytes)
{
    uint8_t v[3] = {0x81, 0x02, 0x83};
    char buf[32];
    // Id 39 clears the top bit of the caller's bytes in place. With one byte, 0x7F<<14 gives
    // 2080768.
    ASSERT_EQ(5, mox_pobj_format_subfun_get_value(0, 39, v, 3, buf, sizeof buf));
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03}), Bytes(v, v + 3));
    // Only the bytes the caller holds are touched.
    uint8_t one[1] = {0xFF};
    ASSERT_EQ(7, mox_pobj_format_subfun_get_value(0, 39, one, 1, buf, sizeof buf));
    EXPECT_STREQ("2080768", buf);  // 127 << 14
    EXPECT_EQ(0x7F, one[0]);
}

TEST(DeviceSubfun, BadArguments)
{
    uint8_t v[2] = {1, 2};
    char buf[32];
    // An id of 0, a null buffer, a buffer of 8 and a negative length are each refused with -1.
    EXPECT_EQ(-1, mox_pobj_format_subfun_get_value(0, 0, v, 2, buf, sizeof buf));
    EXPECT_EQ(-1, mox_pobj_format_subfun_set_value(0, 0, v, 2, buf, sizeof buf));
    EXPECT_EQ(-1, mox_pobj_format_subfun_get_value(0, 46, v, 2, nullptr, 32));
    EXPECT_EQ(-1, mox_pobj_format_subfun_get_value(0, 46, v, 2, buf, 8));
    EXPECT_EQ(-1, mox_pobj_format_subfun_get_value(0, 46, v, -1, buf, sizeof buf));
    // A null value with no bytes reads as zeros.
    EXPECT_EQ(1, mox_pobj_format_subfun_get_value(0, 46, nullptr, 0, buf, sizeof buf));
    EXPECT_STREQ("0", buf);
}

TEST(DeviceSubfun, NamesSizesAndRanges)
{
    char name[32];
    // The return value is the name length. A 31-byte buffer is refused for the 6-character name.
    EXPECT_EQ(6, mox_pobj_get_subfun_string(0, 155, name, sizeof name));
    EXPECT_STREQ("R-gain", name);
    EXPECT_EQ(3, mox_pobj_get_subfun_string(0, 37, name, sizeof name));
    EXPECT_STREQ("P25", name);
    EXPECT_EQ(17, mox_pobj_get_subfun_string(7, 121, name, sizeof name));
    EXPECT_STREQ("SignalInformation", name);
    EXPECT_EQ(-1, mox_pobj_get_subfun_string(0, 155, name, 31));
    EXPECT_EQ(-1, mox_pobj_get_subfun_string(0, 0, name, sizeof name));

    struct SizeCase {
        uint8_t id;
        int bytes;
    } sizes[] = {{0, -1}, {1, 1}, {46, 2}, {38, 3}, {35, 0}, {73, 0}, {37, -1}, {151, 2}, {255, 2}};
    for (const SizeCase& s : sizes) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.bytes, mox_pobj_get_subfun_value_bytes(0, s.id));
    }
    int lo = -9, hi = -9;
    // Id 64 ranges from 1 to 7000. Id 37 has no range (-2), and id 0 is refused (-1).
    ASSERT_EQ(0, mox_pobj_get_subfun_min_max_value(64, &lo, &hi));
    EXPECT_EQ(1, lo);
    EXPECT_EQ(7000, hi);
    EXPECT_EQ(-2, mox_pobj_get_subfun_min_max_value(37, &lo, &hi));
    EXPECT_EQ(-1, mox_pobj_get_subfun_min_max_value(0, &lo, &hi));
}

TEST(DeviceSubfun, OneTableFirstRowWins)
{
    // The last row holds id 0 named "UnName", and one index past it gives null.
    const MOX_STRUCT_SUBFUN_INFO* last = mox_pobj_get_subfun_row(MOX_POBJ_SUBFUN_ROWS - 1);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(0, last->subfun_id);
    EXPECT_STREQ("UnName", last->subfun_name);
    EXPECT_EQ(nullptr, mox_pobj_get_subfun_row(MOX_POBJ_SUBFUN_ROWS));
    // Ids 152-157 each appear in two rows. The lookup by id returns the first row, while the later
    // row carries a different name.
    const struct {
        uint8_t id;
        const char* first;
        int second_row;
        const char* second;
    } twins[] = {{152, "R-offset", 111, "OUT_HSYNC_INVERT"},
                 {153, "G-offset", 112, "OUT_VSYNC_INVERT"},
                 {155, "R-gain", 113, "HDCP_MODE_CLOSE"},
                 {156, "G-gain", 114, "XTRA"},
                 {157, "B-gain", 116, "InputHDCP"}};
    for (const auto& t : twins) {
        SCOPED_TRACE(t.id);
        EXPECT_STREQ(t.first, mox_pobj_find_subfun(t.id)->subfun_name);
        EXPECT_STREQ(t.second, mox_pobj_get_subfun_row(t.second_row)->subfun_name);
    }
    // Special rows carry the all-ones mask.
    EXPECT_EQ(0xFFFFFFFFu, mox_pobj_find_subfun(45)->subfun_value_mask);
}

TEST(DeviceSubfun, BuildAndParseValues)
{
    // Positive results are byte counts. -2 means out of range, -4 not a number, -3 a row with no
    // value bytes, and -1 no row. For id 38, "1568" becomes 12*128+32, written as
    // {0x00,0x0C,0x20}.
    struct ParseCase {
        uint8_t id;
        const char* text;
        int result;
        Bytes bytes;
    } cases[] = {
        {46, "133", 2, {0x01, 0x05}},
        {81, " 70 ", 1, {70}},
        {81, "101", -2, {}},
        {81, "-1", -2, {}},
        {81, "7x", -4, {}},
        {81, "", -4, {}},
        {81, "99999999999999999999", -2, {}},
        {200, "255", 2, {0x01, 0x7F}},
        {200, "16384", -2, {}},
        {45, "10", 9, {0, 0x08, 0, 0, 0, 0, 0, 0, 0}},
        {45, "57", -2, {}},
        {35, "1", -3, {}},
        {37, "1", -1, {}},
        {0, "1", -1, {}},
        {38, "1568", 3, {0x00, 0x0C, 0x20}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " for " + std::to_string(c.id));
        uint8_t out[16] = {};
        int r = mox_pobj_parse_subfun_value(c.id, c.text, static_cast<int>(strlen(c.text)), out, sizeof out);
        EXPECT_EQ(c.result, r);
        if (r > 0) {
            EXPECT_EQ(c.bytes, Bytes(out, out + r));
        }
    }
    uint8_t small[1];
    // A one-byte output cannot hold a two-byte value, so the call returns -1.
    EXPECT_EQ(-1, mox_pobj_parse_subfun_value(46, "1", 1, small, sizeof small));
    // An unterminated text is read only as far as its length.
    const char digits[3] = {'4', '2', '9'};
    uint8_t out[4];
    // Only the first two characters are parsed, giving 42.
    ASSERT_EQ(1, mox_pobj_parse_subfun_value(81, digits, 2, out, sizeof out));
    EXPECT_EQ(42, out[0]);
}

TEST(DeviceSubfun, BuiltValuesFormatBack)
{
    // Every row whose value bits are plain 7-bit groups reads back as built.
    for (int i = 0; i < MOX_POBJ_SUBFUN_ROWS; i++) {
        const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_get_subfun_row(i);
        if (row->subfun_id == 0 || mox_pobj_find_subfun(static_cast<uint8_t>(row->subfun_id)) != row)
            continue;
        if (row->subfun_value_bytes == 0 ||
            (row->subfun_value_mask != 0x7F7F && row->subfun_value_mask != 0x7F))
            continue;
        for (int v : {row->subfun_value_min, row->subfun_value_max}) {
            SCOPED_TRACE(std::to_string(row->subfun_id) + "=" + std::to_string(v));
            uint8_t raw[16];
            int n = mox_pobj_build_subfun_value(static_cast<uint8_t>(row->subfun_id), v, raw, sizeof raw);
            ASSERT_GT(n, 0);
            char text[32];
            ASSERT_GT(mox_pobj_format_subfun_set_value(0, static_cast<uint8_t>(row->subfun_id), raw, n, text,
                                                       sizeof text),
                      0);
            int back = atoi(text);
            // Three-byte rows keep only their last group.
            EXPECT_EQ(n == 3 ? (v & 0x7F) : v, back);
        }
    }
}

}  // namespace
