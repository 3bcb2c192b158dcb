// EDID data without hardware: the default templates, the validity check and
// the repair, and the card and box EDIDs built from the device model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mox_devedid.h"
#include "mox_device.h"

namespace {

using Edid = std::vector<uint8_t>;

// Returns a fresh 256-byte copy of the HDMI template, so each case can change its own bytes.
Edid hdmi()
{
    return Edid(VLM_EDID_DEF_HDMI, VLM_EDID_DEF_HDMI + 256);
}

// An EDID block is valid when its 128 bytes sum to 0 modulo 256. A block with a correct checksum
// byte therefore returns 0. The largest possible sum is 128 × 255 = 32640, which fits in the
// unsigned accumulator.
int block_sum(const Edid& e, int block)
{
    unsigned s = 0;
    for (int i = 0; i < 128; i++)
        s += e[block * 128 + i];
    return static_cast<int>(s % 256);
}

// The descriptor at byte 90 has its text field 5 bytes in, at byte 95, and that field is 13 bytes
// long.
std::string name_text(const uint8_t* e)
{
    return std::string(reinterpret_cast<const char*>(e) + 95, 13);
}

// Each template announces one extension, passes the check, and is not rewritten by it.
TEST(DeviceEdid, TemplatesAreValidTwoBlockEdids)
{
    for (const uint8_t* t : {VLM_EDID_DEF_HDMI, VLM_EDID_DEF_DVI, VLM_EDID_DEF_DP}) {
        Edid e(t, t + 256);
        EXPECT_EQ(1, e[126]);
        EXPECT_EQ(0, mox_ded_ediddata_is_valid(e.data(), 256));
        EXPECT_EQ(Edid(t, t + 256), e);  // nothing to rewrite
        EXPECT_EQ(0x00, e[90]);
        EXPECT_EQ(0xFC, e[93]);  // the third descriptor is the monitor name
    }
    EXPECT_NE(0, memcmp(VLM_EDID_DEF_HDMI, VLM_EDID_DEF_DVI, 256));
    EXPECT_NE(0, memcmp(VLM_EDID_DEF_HDMI, VLM_EDID_DEF_DP, 256));
}

// spoil damages a fresh copy. check and repair are the codes expected from the validity check and
// from the repair on that copy, both given size bytes. after, when not null, inspects the repaired
// copy.
struct CheckCase {
    const char* what;
    int size;
    std::function<void(Edid&)> spoil;
    int check;
    int repair;
    std::function<void(const Edid&)> after;
};

TEST(DeviceEdid, CheckAndRepair)
{
    // -1 marks faults that the repair also refuses. -2 to -6 mark faults the repair fixes. The
    // last case expects -4 even though it also carries the -3 and -2 faults.
    const CheckCase cases[] = {
        {"valid", 256, [](Edid&) {}, 0, 0, nullptr},
        {"bad header", 256, [](Edid& e) { e[3] = 0x00; }, -1, -1, nullptr},
        {"size 100", 100, [](Edid&) {}, -1, -1, nullptr},
        {"no video information", 256, [](Edid& e) { e[54] = e[55] = 0; }, -1, -1, nullptr},
        {"extension is not CEA", 256, [](Edid& e) { e[128] = 0x70; }, -1, -1, nullptr},
        {"128 bytes announcing an extension", 128, [](Edid&) {}, 0, 0,
         [](const Edid& e) {
             EXPECT_EQ(0, e[126]);
             EXPECT_EQ(0, block_sum(e, 0));
         }},
        {"two extensions on 256 bytes", 256, [](Edid& e) { e[126] = 2; }, -4, 0,
         [](const Edid& e) {
             EXPECT_EQ(1, e[126]);
             EXPECT_EQ(0, e[254]);
         }},
        {"three extensions on 128 bytes", 128, [](Edid& e) { e[126] = 3; }, -4, 0,
         [](const Edid& e) { EXPECT_EQ(0, e[126]); }},
        {"byte 254 set", 256, [](Edid& e) { e[254] = 0x11; }, -4, 0,
         [](const Edid& e) { EXPECT_EQ(0, e[254]); }},
        {"DTD offset too small", 256, [](Edid& e) { e[130] = 2; }, -2, 0,
         [](const Edid& e) { EXPECT_EQ(hdmi()[130], e[130]); }},
        {"DTD offset too large", 256, [](Edid& e) { e[130] = 110; }, -2, 0,
         [](const Edid& e) { EXPECT_EQ(hdmi()[130], e[130]); }},
        {"DTD offset not to be found", 256,
         [](Edid& e) {
             // With the offset wrong and every block header 0x3F claiming 31 bytes up to byte 254,
             // the repair finds no place where the DTDs start and gives up with -1.
             e[130] = 2;
             for (int i = 132; i < 254; i++)
                 e[i] = 0x3F;  // data blocks of 31 bytes up to the end
         },
         -2, -1, nullptr},
        {"native DTD count with bit 3", 256, [](Edid& e) { e[131] = 0x7A; }, -3, 0,
         [](const Edid& e) { EXPECT_EQ(0x70 | ((127 - e[130]) / 18), e[131]); }},
        {"stale block-0 checksum", 256, [](Edid& e) { e[20] ^= 0x01; }, -6, 0, nullptr},
        {"stale block-1 checksum", 256, [](Edid& e) { e[140] ^= 0x40; }, -6, 0, nullptr},
        {"several faults at once", 256,
         [](Edid& e) {
             e[126] = 2;
             e[131] = 0x7A;
             e[130] = 1;
         },
         -4, 0, nullptr},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        Edid e = hdmi();
        c.spoil(e);
        // The check and the repair each get their own copy, because the check rewrites checksums
        // in place. With a shared buffer, the check's writes would hide faults from the repair.
        Edid checked = e;
        EXPECT_EQ(c.check, mox_ded_ediddata_is_valid(checked.data(), c.size));
        Edid repaired = e;
        EXPECT_EQ(c.repair, mox_ded_ediddata_correct(repaired.data(), c.size));
        // Whenever the repair reports success, the result must pass the check with every checksum
        // zero. A 128-byte buffer has only block 0.
        if (c.repair == 0) {
            EXPECT_EQ(0, mox_ded_ediddata_is_valid(repaired.data(), c.size));
            EXPECT_EQ(0, block_sum(repaired, 0));
            if (c.size == 256) {
                EXPECT_EQ(0, block_sum(repaired, 1));
            }
        }
        if (c.after)
            c.after(repaired);
    }
}

// The check reports -6 but also corrects both checksums in place, so a second check returns 0.
TEST(DeviceEdid, CheckRewritesChecksums)
{
    Edid e = hdmi();
    e[20] ^= 0x01;
    e[140] ^= 0x40;
    EXPECT_EQ(-6, mox_ded_ediddata_is_valid(e.data(), 256));
    EXPECT_EQ(0, block_sum(e, 0));
    EXPECT_EQ(0, block_sum(e, 1));
    EXPECT_EQ(0, mox_ded_ediddata_is_valid(e.data(), 256));
}

// A checksum byte of 0 is correct when bytes 0 to 126 already sum to a multiple of 256. For
// example, if they sum to 200 modulo 256, byte 12 is raised by 56, with the uint8_t wrapping.
TEST(DeviceEdid, ZeroChecksumOfASumOfZeroPasses)
{
    Edid e = hdmi();
    e[127] = 0;
    int s = 0;
    for (int i = 0; i < 127; i++)
        s += e[i];
    // Make bytes 0-126 sum to a multiple of 256 through the serial number.
    e[12] = static_cast<uint8_t>(e[12] + (256 - s % 256) % 256);
    ASSERT_EQ(0, block_sum(e, 0));
    EXPECT_EQ(0, mox_ded_ediddata_is_valid(e.data(), 256));
    EXPECT_EQ(0, e[127]);
    EXPECT_EQ(0, mox_ded_CountEDIDCRC(e.data(), 0));
    // Block index 0 is accepted and an argument of 2 is refused with -1.
    EXPECT_EQ(-1, mox_ded_CountEDIDCRC(e.data(), 2));
}

// For each listed type, the adjustment clears the extension count and recomputes the block-0
// checksum. Type 41 leaves the data unchanged.
TEST(DeviceEdid, SingleBlockAdjustment)
{
    for (uint8_t type : {0, 16, 17, 18, 32, 33}) {
        Edid e = hdmi();
        mox_ded_single_block_adjust(type, e.data());
        EXPECT_EQ(0, e[126]);
        EXPECT_EQ(0, block_sum(e, 0));
    }
    Edid e = hdmi();
    mox_ded_single_block_adjust(41, e.data());
    EXPECT_EQ(hdmi(), e);
}

class DeviceEdidModel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mox_dev_class_init(em_box_type_16)); }
    void TearDown() override { mox_dev_class_destroy(); }
    // Sets the board's 4-byte attribute with the type in the first byte, then marks the board
    // online.
    static void attach(uint8_t io, uint8_t b, uint8_t type)
    {
        const uint8_t attr[4] = {type, 0x10, 0x00, 3};
        ASSERT_EQ(0, mox_dev_board_set_attribute(io, b, attr, 4));
        ASSERT_EQ(0, mox_dev_board_set_online(io, b, em_board_online_Y));
    }
};

// Each name fills the 13-byte text field, ends with a newline and is padded with spaces. The rest
// of block 0 before the name, and all of block 1, must match the template.
TEST_F(DeviceEdidModel, CardDefaultCarriesTheCardName)
{
    struct NameCase {
        uint8_t io, b, type;
        const uint8_t* tmpl;
        const char* text;
    } cases[] = {
        {0, 0, 2, VLM_EDID_DEF_HDMI, "XQ-16HDMI-IN\n"},
        {0, 1, 28, VLM_EDID_DEF_HDMI, "XQ-16HDBT-PO\n"},  // seven characters at most
        {0, 2, 26, VLM_EDID_DEF_HDMI, "XQ-16DP-IN\n  "},
        {0, 3, 0, VLM_EDID_DEF_DVI, "XQ-16DVI-IN\n "},
        {1, 0, 7, VLM_EDID_DEF_DP, "XQ-16CV-OUT\n "},
        {1, 1, 33, VLM_EDID_DEF_DVI, "XQ-16CV-TX-O\n"},
        {1, 8, 65, VLM_EDID_DEF_HDMI, "XQ-16TEST-IO\n"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        attach(c.io, c.b, c.type);
        uint8_t e[256];
        ASSERT_EQ(0, mox_ded_get_board(c.io, c.b, e, sizeof e));
        EXPECT_EQ(c.text, name_text(e));
        EXPECT_EQ(0, memcmp(e, c.tmpl, 95));
        EXPECT_EQ(0, memcmp(e + 128, c.tmpl + 128, 128));
        EXPECT_EQ(0, mox_ded_ediddata_is_valid(e, 256));
    }
    // An unknown type gives 2. A board index of 9 and a buffer one byte short of 256 both give 1.
    attach(0, 4, MOX_BOARD_TYPE_UNKNOWN);
    uint8_t e[256];
    EXPECT_EQ(2, mox_ded_get_board(0, 4, e, sizeof e));
    EXPECT_EQ(1, mox_ded_get_board(0, 9, e, sizeof e));
    EXPECT_EQ(1, mox_ded_get_board(0, 0, e, 255));
    // Slot 2 is input board 1.
    uint8_t s[256];
    ASSERT_EQ(0, mox_ded_get_slot(2, s, sizeof s));
    ASSERT_EQ(0, mox_ded_get_board(0, 1, e, sizeof e));
    EXPECT_EQ(0, memcmp(e, s, 256));
}

// The box is re-created as the 64 model. Matrix EDID types 0 to 2 carry the box name and pass the
// check, and type 3 is refused with 1.
TEST_F(DeviceEdidModel, BoxEdid)
{
    mox_dev_class_destroy();
    ASSERT_EQ(0, mox_dev_class_init(em_box_type_64));
    for (int t : {0, 1, 2}) {
        uint8_t e[256];
        ASSERT_EQ(0, mox_ded_get_matrix(t, e, sizeof e));
        EXPECT_EQ("XQ-6464ZJ-WM\n", name_text(e));
        EXPECT_EQ(0, mox_ded_ediddata_is_valid(e, 256));
    }
    uint8_t e[256], s[256];
    EXPECT_EQ(1, mox_ded_get_matrix(3, e, sizeof e));
    ASSERT_EQ(0, mox_ded_get_slot(0, s, sizeof s));
    ASSERT_EQ(0, mox_ded_get_matrix(0, e, sizeof e));
    EXPECT_EQ(0, memcmp(e, s, 256));
    EXPECT_EQ(0, memcmp(e, VLM_EDID_DEF_HDMI, 95));
}

}  // namespace
