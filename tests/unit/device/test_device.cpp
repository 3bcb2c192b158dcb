// Device object, numbering, decoders and card frame handling without hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox_boardtype.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_subprotocol.h"

namespace {

// Each test starts from a freshly initialised 16-port box, and TearDown destroys the device class.
// Port, board and name settings therefore never carry into the next test, even when a test
// re-initialises with another box type.
class Device : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mox_dev_class_init(em_box_type_16)); }
    void TearDown() override { mox_dev_class_destroy(); }
    // Does by hand what card discovery does: it stores a card's attribute answer and marks the
    // board online. An ASSERT failing here returns only from the helper, so the calling test goes
    // on. Calling it again for the same board overwrites the earlier attributes.
    static void attach(uint8_t ioflag, uint8_t b, std::vector<uint8_t> attr)
    {
        ASSERT_EQ(0, mox_dev_board_set_attribute(ioflag, b, attr.data(), static_cast<int>(attr.size())));
        ASSERT_EQ(0, mox_dev_board_set_online(ioflag, b, em_board_online_Y));
    }
};

// For each listed box, the device layer must size boards, ports and the test port from its table.
TEST_F(Device, CreationFollowsTheBoxTable)
{
    struct Row {
        DEVICE_BOX_TYPE box;
        uint8_t pboard;
        uint16_t ports;
    } rows[] = {{em_box_type_16, 2, 16}, {em_box_type_32, 4, 32}, {em_box_type_64, 8, 64}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ports);
        // The fixture has already initialised a 16-port box, and nothing is destroyed between loop
        // passes. Init must therefore accept an existing class and rebuild it for the new box.
        ASSERT_EQ(0, mox_dev_class_init(r.box));
        uint8_t pb = 0, in = 0, out = 0, addr = 0;
        uint16_t n = 0;
        mox_dev_get_portmax_perboard(&pb);
        mox_dev_get_boxtype_number(&n);
        dev_get_active_number(&in, &out);
        mox_dev_get_address(&addr);
        EXPECT_EQ(r.pboard, pb);
        EXPECT_EQ(r.ports, n);
        EXPECT_EQ(r.ports, in);
        EXPECT_EQ(r.ports, out);
        // Inputs count one more than the box size because the test port sits after the last
        // ordinary port: 16 ports give 17, and 64 give 65.
        EXPECT_EQ(r.ports + 1, dev_get_total_active_number_in());
        EXPECT_EQ(144, addr);
        // Every port object of the box exists, the test port included.
        uint8_t lgc = 0;
        // Port number ports + 1 is the test port. Asking for its logical id proves the object
        // exists, and that logical ids start out equal to the port number.
        EXPECT_EQ(0, mox_dev_outport_get_lgc_id(static_cast<uint8_t>(r.ports + 1), &lgc));
        EXPECT_EQ(r.ports + 1, lgc);
        PORT_AV_SYNC_STATE av;
        EXPECT_EQ(0, mox_dev_outport_get_av_sync(1, &av));
        // A new output starts out asynchronous.
        EXPECT_EQ(em_av_opt_async, av);
    }
    // 65 port objects per side cannot hold a 128-port box.
    EXPECT_NE(0, mox_dev_class_init(em_box_type_128));
}

TEST_F(Device, TextsAreCutToTheFieldAndTheBuffer)
{
    char buf[32];
    // The serial number fits a 32-byte buffer whole. The 10-byte buffer keeps 9 characters plus
    // the terminator, so the getter cuts to size minus one and still returns 0.
    ASSERT_EQ(0, mox_dev_get_sn(buf, sizeof buf));
    EXPECT_STREQ("00000000000001", buf);
    char small[10];
    ASSERT_EQ(0, mox_dev_get_sn(small, sizeof small));
    EXPECT_STREQ("000000000", small);
    std::string longname(40, 'N');
    // The 40-character name is accepted without error but reads back as 31 characters into the
    // 32-byte buffer.
    ASSERT_EQ(0, mox_dev_set_machine_name(longname.c_str(), static_cast<int>(longname.size())));
    ASSERT_EQ(0, mox_dev_get_machine_name(buf, sizeof buf));
    EXPECT_EQ(std::string(31, 'N'), buf);
    // A zero length or a null pointer is refused with 1 and leaves the model name from init in
    // place, as the read below shows.
    EXPECT_EQ(1, mox_dev_set_name("X", 0));
    EXPECT_EQ(1, mox_dev_set_name(nullptr, 3));
    ASSERT_EQ(0, mox_dev_get_name(buf, sizeof buf));
    EXPECT_STREQ("XQ-1616ZJ-WM", buf);

    char ver[16];
    ASSERT_EQ(0, mox_dev_get_soft_version(ver, sizeof ver));
    EXPECT_STREQ("06.06.0001", ver);
    char date[24];
    // A date of the form "Mon  d yyyy" becomes a leading space, then year, month number and
    // zero-padded day. The double space before a one-digit day does not shift the fields.
    ASSERT_EQ(0, mox_dev_format_build_date("Mar  7 2025", "09:05:01", date, sizeof date));
    EXPECT_STREQ(" 2025/03/07 09:05:01", date);
    // An unknown month name is not an error: the month field becomes 00 and the rest is formatted
    // as usual.
    ASSERT_EQ(0, mox_dev_format_build_date("Xyz  7 2025", "09:05:01", date, sizeof date));
    EXPECT_STREQ(" 2025/00/07 09:05:01", date);
}

TEST_F(Device, SlotsAndBoardsConvertBothWays)
{
    // Slots 1-4 are input boards 0-3 and slots 5-8 output boards 0-3. Slots 9-12 are input boards
    // 4-7, slots 13-16 output boards 4-7, and slot 200 names board 8 on the input side.
    struct Row {
        uint8_t slot, ioflag, board;
    } rows[] = {{1, 0, 0}, {4, 0, 3}, {5, 1, 0}, {8, 1, 3}, {9, 0, 4},
                {12, 0, 7}, {13, 1, 4}, {16, 1, 7}, {200, 0, 8}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.slot);
        uint8_t io = 9, b = 9, slot = 0;
        ASSERT_EQ(0, mox_dev_get_board_fromSlot(r.slot, &io, &b));
        EXPECT_EQ(r.ioflag, io);
        EXPECT_EQ(r.board, b);
        // Converting back must give the same slot; for input board 8 that slot is 200.
        ASSERT_EQ(0, mox_dev_get_slot_fromBoard(io, b, &slot));
        EXPECT_EQ(r.slot, slot);
    }
    uint8_t io, b;
    // Slot 17 also reaches board 8, yet the round trip above shows that board 8 converts back to
    // 200, not 17.
    EXPECT_EQ(0, mox_dev_get_board_fromSlot(17, &io, &b));
    EXPECT_EQ(8, b);
    // Slots 0 and 18 are outside the table and fail with 1.
    EXPECT_EQ(1, mox_dev_get_board_fromSlot(0, &io, &b));
    EXPECT_EQ(1, mox_dev_get_board_fromSlot(18, &io, &b));
    uint8_t idx;
    // The flat board index puts output boards after the eight input boards: output board 3 is 8 +
    // 3 = 11, and output board 8 is 16.
    EXPECT_EQ(0, mox_dev_board_get_index(1, 3, &idx));
    EXPECT_EQ(11, idx);
    EXPECT_EQ(0, mox_dev_board_get_index(1, 8, &idx));
    EXPECT_EQ(16, idx);
    // A side other than 0 or 1 fails with 2 and a board above 8 fails with 3, so callers can tell
    // the two faults apart.
    EXPECT_EQ(2, mox_dev_board_get_index(2, 0, &idx));
    EXPECT_EQ(3, mox_dev_board_get_index(0, 9, &idx));
}

TEST_F(Device, PortNumbersMapToBoardsAndTheTestPort)
{
    uint8_t b, p;
    // Port 0 is not an error here: it returns 0 and reports 255 for both board and position.
    EXPECT_EQ(0, mox_dev_check_board_id(0, 0, &b, &p));
    EXPECT_EQ(255, b);
    EXPECT_EQ(255, p);
    // In the 16-port box each board holds two ports, so port 3 is board 1, position 0, and ports 3
    // and 4 share board 1.
    EXPECT_EQ(0, mox_dev_check_board_id(0, 3, &b, &p));
    EXPECT_EQ(1, b);
    EXPECT_EQ(0, p);
    // Port 17 is the test port and lands on board 8; port 18 lies past it and fails with 2.
    EXPECT_EQ(0, mox_dev_check_board_id(1, 17, &b, &p));
    EXPECT_EQ(8, b);
    EXPECT_EQ(2, mox_dev_check_board_id(1, 18, &b, &p));
    uint8_t phy;
    // Physical ids count from one along the whole side. Output board 7, position 1 is 7 * 2 + 1 +
    // 1 = 16, and position 0 of the input test board is 17.
    EXPECT_EQ(0, mox_dev_outport_get_phy_id(7, 1, &phy));
    EXPECT_EQ(16, phy);
    EXPECT_EQ(0, mox_dev_inport_get_phy_id(8, 0, &phy));
    EXPECT_EQ(17, phy);
    // The input test board has one port, so position 1 on it fails with 2.
    EXPECT_EQ(2, mox_dev_inport_get_phy_id(8, 1, &phy));

    // Every port accessor rejects 0 and numbers above the total.
    uint8_t v;
    // 0, 18 and 65 are out of range in the 16-port box, and 200 is out of range in every box. 65
    // is the test port's number in a 64-port box, yet it must still fail here.
    for (uint8_t bad : {0, 18, 65, 200}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(0, mox_dev_inport_get_lgc_id(bad, &v));
        EXPECT_NE(0, mox_dev_outport_get_sw_phy_inid(bad, &v));
        EXPECT_NE(0, mox_dev_inport_set_signal_attribute(bad, 0x80));
        // The signal query returns a plain yes or no instead of an error code, so a bad port reads
        // as inactive.
        EXPECT_EQ(0, mox_dev_inport_is_signal_active(bad));
    }

    // Without the test board, board 8 and port active + 1 are gone on both sides.
    ASSERT_EQ(0, dev_set_testboard_enable(0));
    // With the test board off, the input board count drops from 9 to 8.
    EXPECT_EQ(8, dev_get_total_active_number_inboard());
    // While the test board is off, port 17 fails the lookup with 2 and board 8 fails the online
    // query with 2.
    EXPECT_EQ(2, mox_dev_check_board_id(0, 17, &b, &p));
    EXPECT_NE(0, mox_dev_outport_get_lgc_id(17, &v));
    EXPECT_EQ(2, mox_dev_inport_get_phy_id(8, 0, &phy));
    BOARD_ONLINE st;
    EXPECT_EQ(2, mox_dev_board_get_online(1, 8, &st));
    ASSERT_EQ(0, dev_set_testboard_enable(1));
    EXPECT_EQ(9, dev_get_total_active_number_inboard());

    // Fewer usable ports move the test port down.
    EXPECT_EQ(1, dev_set_active_number(1, 16));
    // Active numbers the box does not allow fail with 1: 17 is above the 16 ports, and 1 is
    // refused as well.
    EXPECT_EQ(1, dev_set_active_number(17, 16));
    // With 12 active inputs, six two-port boards remain and the test board follows them. The board
    // count becomes 6 + 1 = 7, and the test port moves from 17 to 13.
    ASSERT_EQ(0, dev_set_active_number(12, 16));
    EXPECT_EQ(7, dev_get_total_active_number_inboard());
    EXPECT_EQ(0, mox_dev_check_board_id(0, 13, &b, &p));
    EXPECT_EQ(8, b);
    // Port 14 now lies past the test port and fails the way 18 did before.
    EXPECT_EQ(2, mox_dev_check_board_id(0, 14, &b, &p));
}

TEST_F(Device, DoubleLinkCardsOfferHalfTheirPositions)
{
    // A 64-port box has eight ports per board, so output board 2 covers ports 17-24 and port 17 +
    // pos addresses its positions.
    ASSERT_EQ(0, mox_dev_class_init(em_box_type_64));
    attach(1, 2, {3, 0x12, 0x01, 4});  // output board 2, double link
    uint8_t b, p, n;
    // Position 3 is within the four ports the double-link card reports and resolves normally.
    EXPECT_EQ(0, mox_dev_check_board_id(1, 17 + 3, &b, &p));
    for (uint8_t pos = 4; pos < 8; pos++) {
        SCOPED_TRACE(pos);
        // Positions 4-7 return MOX_DEV_DOUBLE_LINK_POS instead of 0, yet board and position are
        // still filled in.
        EXPECT_EQ(MOX_DEV_DOUBLE_LINK_POS, mox_dev_check_board_id(1, static_cast<uint8_t>(17 + pos), &b, &p));
        EXPECT_EQ(2, b);
        EXPECT_EQ(pos, p);
    }
    // The double-link card reports four ports and board 3, which has no attributes, reports eight.
    // The output test board reports two.
    ASSERT_EQ(0, mox_dev_board_get_port_number(1, 2, &n));
    EXPECT_EQ(4, n);
    ASSERT_EQ(0, mox_dev_board_get_port_number(1, 3, &n));
    EXPECT_EQ(8, n);
    ASSERT_EQ(0, mox_dev_board_get_port_number(1, 8, &n));
    EXPECT_EQ(2, n);
    uint8_t flags;
    // With no sub-function ids after the four header bytes, the flag byte is 0.
    ASSERT_EQ(0, mox_dev_board_get_subfun_flag(1, 2, &flags));
    EXPECT_EQ(0, flags);
    // With ids 8 and 36 appended, the double-link card's flag becomes 0x0F, four bits for its four
    // positions. The ordinary card on board 3 gets 0xFF, eight bits.
    attach(1, 2, {3, 0x12, 0x01, 4, 8, 36});
    ASSERT_EQ(0, mox_dev_board_get_subfun_flag(1, 2, &flags));
    EXPECT_EQ(0x0F, flags);
    attach(1, 3, {3, 0x12, 0x00, 4, 8});
    ASSERT_EQ(0, mox_dev_board_get_subfun_flag(1, 3, &flags));
    EXPECT_EQ(0xFF, flags);
}

TEST_F(Device, AttributesVersionsAndMcuDecode)
{
    // Type 5, version 2.3, LPC maker with model 1, build 0x47, two sub-functions.
    attach(0, 1, {5, 0x23, 0x12, 0x47, 110, 125});
    uint16_t v;
    // The 16-bit version joins the version byte and the build byte: 0x23 and 0x47 give 0x2347.
    ASSERT_EQ(0, mox_dev_board_get_version(0, 1, &v));
    EXPECT_EQ(0x2347, v);
    BOARD_MCU_MANUFACTURE m;
    BOARD_MCU_TYPE t;
    // MCU byte 0x12 decodes to the LPC maker and the LPC1778 model.
    ASSERT_EQ(0, mox_dev_board_get_mcumanufacturer(0, 1, &m));
    ASSERT_EQ(0, mox_dev_board_get_mcutype(0, 1, &t));
    EXPECT_EQ(em_mcu_manu_NXP_LPC, m);
    EXPECT_EQ(em_mcu_LPC1778, t);
    OBJ_BASE_BOARD bo{};
    bo.attr_value[1] = 0x23;
    bo.attr_value[3] = 0x47;
    // The build is the low four bits of byte 3, so 0x47 gives 7. Major and minor are the high and
    // low halves of byte 1, so 0x23 gives 2 and 3.
    EXPECT_EQ(7, mox_bobj_get_version_build(&bo));
    EXPECT_EQ(2, mox_bobj_get_version_major(&bo));
    EXPECT_EQ(3, mox_bobj_get_version_minor(&bo));
    // Input port 3 is board 1, position 0 in the 16-port box, and that board lists 110 and 125.
    // Port 1 is on board 0, which lists nothing.
    EXPECT_EQ(1, mox_dev_inport_isHave_subfun(3, 125));
    EXPECT_EQ(0, mox_dev_inport_isHave_subfun(3, 8));
    EXPECT_EQ(0, mox_dev_inport_isHave_subfun(1, 125));

    struct McuRow {
        uint8_t byte2;
        BOARD_MCU_MANUFACTURE maker;
        BOARD_MCU_TYPE model;
    } rows[] = {{0x00, em_mcu_manu_NXP_SCT, em_mcu_P89V51RD2BN}, {0x02, em_mcu_manu_NXP_SCT, em_mcu_STC11F60XE},
                {0x04, em_mcu_manu_NXP_SCT, em_mcu_STC89LE516RD_A}, {0x06, em_mcu_manu_NXP_SCT, em_mcu_STC90C516RD_A},
                {0x0E, em_mcu_manu_NXP_SCT, em_mcu_P89V51RD2BN}, {0x14, em_mcu_manu_NXP_LPC, em_mcu_LPC1768},
                {0x20, em_mcu_manu_UNKNOW, em_mcu_P89V51RD2BN}};
    // Bytes 0x0E and 0x20 still yield the P89V51RD2BN model, the latter with an unknown maker.
    for (const McuRow& r : rows) {
        SCOPED_TRACE(r.byte2);
        OBJ_BASE_BOARD mcu{};
        mcu.attr_value[2] = r.byte2;
        EXPECT_EQ(r.maker, mox_bobj_get_mcu_manufacture(&mcu));
        EXPECT_EQ(r.model, mox_bobj_get_mcu_type(&mcu));
    }
    // Without a board every decoder returns its unknown value. The type becomes 81, the code the
    // capability test treats as no card.
    EXPECT_EQ(em_mcu_manu_UNKNOW, mox_bobj_get_mcu_manufacture(nullptr));
    EXPECT_EQ(em_mcu_UNKNOW, mox_bobj_get_mcu_type(nullptr));
    EXPECT_EQ(em_link_unknow, mox_bobj_get_linkmode(nullptr));
    EXPECT_EQ(81, mox_bobj_get_type(nullptr));

    // A short answer keeps type 0 and the version byte.
    const uint8_t two[2] = {0x31, 0x99};
    // The two-byte answer is accepted, yet afterwards attr[0] reads 0 and attr[1] reads 0x31, the
    // answer's first byte.
    ASSERT_EQ(0, mox_dev_board_set_attribute(0, 1, two, 2));
    uint8_t attr[4];
    ASSERT_EQ(0, mox_dev_board_get_attribute(0, 1, attr));
    EXPECT_EQ(0, attr[0]);
    EXPECT_EQ(0x31, attr[1]);
    // A one-byte answer is too short and is refused with 1.
    EXPECT_EQ(1, mox_dev_board_set_attribute(0, 1, two, 1));
}

TEST_F(Device, LongSubfunctionListsKeepTheFirst32)
{
    // A header for type 1 with version byte 0x10, followed by ids 1 to 139, far more than the 32
    // kept.
    std::vector<uint8_t> answer = {1, 0x10, 0, 0};
    for (int i = 1; i <= 139; i++)
        answer.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(0, mox_dev_board_set_attribute(0, 0, answer.data(), static_cast<int>(answer.size())));
    uint8_t ids[32];
    int n = 0;
    // The board keeps the first 32 ids, so the count is 32 and the last id kept is 32.
    ASSERT_EQ(0, mox_dev_board_get_subfun_value(0, 0, ids, sizeof ids, &n));
    EXPECT_EQ(32, n);
    EXPECT_EQ(32, ids[31]);
    // The neighbouring board is untouched.
    ASSERT_EQ(0, mox_dev_board_get_subfun_value(0, 1, ids, sizeof ids, &n));
    EXPECT_EQ(0, n);
    // Per-port arrays take at most 32 bytes as well.
    ASSERT_EQ(0, mox_dev_outport_set_subfun(2, answer.data(), static_cast<int>(answer.size())));
    ASSERT_EQ(0, mox_dev_outport_get_subfun(2, ids, sizeof ids, &n));
    EXPECT_EQ(30, n);  // the first 32 bytes hold two zeros, which are skipped
}

TEST_F(Device, FailureCounterSaturatesIntoErrorState)
{
    ASSERT_EQ(0, mox_dev_board_set_online(1, 0, em_board_online_Y));
    // Fourteen failed checks leave the board online.
    for (int i = 0; i < 14; i++)
        mox_dev_board_add_check_number(1, 0);
    BOARD_ONLINE st;
    mox_dev_board_get_online(1, 0, &st);
    EXPECT_EQ(em_board_online_Y, st);
    // Two more calls make 16, yet the counter stops at 15 and the board turns to the error state.
    mox_dev_board_add_check_number(1, 0);
    mox_dev_board_add_check_number(1, 0);
    EXPECT_EQ(15, mox_dev_board_get_check_number(1, 0));
    mox_dev_board_get_online(1, 0, &st);
    EXPECT_EQ(em_board_online_ERROR, st);
    // Marking the board online again resets the counter to 0.
    ASSERT_EQ(0, mox_dev_board_set_online(1, 0, em_board_online_Y));
    EXPECT_EQ(0, mox_dev_board_get_check_number(1, 0));
    // Board 9 does not exist. This getter has no error return and gives 128 instead.
    EXPECT_EQ(128, mox_dev_board_get_check_number(1, 9));
}

TEST_F(Device, SignalAndLoadBytesDecode)
{
    // The single byte 0xF9 sets every field checked below for input 4.
    ASSERT_EQ(0, mox_dev_inport_set_signal_attribute(4, 0xF9));
    INPORT_SIGNAL_ACT act;
    PORT_SIGNAL_PRATIO ratio;
    PORT_SIGNAL_TYPE type;
    PORT_HDCP_TYPE hdcp;
    PORT_SIGNAL_CS_STD std_;
    PORT_SIGNAL_CS cs;
    mox_dev_inport_get_signal_active(4, &act);
    mox_dev_inport_get_signal_ratio(4, &ratio);
    mox_dev_inport_get_signal_type(4, &type);
    mox_dev_inport_get_signal_hdcp(4, &hdcp);
    mox_dev_inport_get_signal_cs_std(4, &std_);
    mox_dev_inport_get_signal_cs(4, &cs);
    EXPECT_EQ(em_inport_signal_enable, act);
    EXPECT_EQ(em_port_signal_ratio_16_9, ratio);
    EXPECT_EQ(em_port_signal_type_HDMI, type);
    EXPECT_EQ(em_port_HDCP_enable, hdcp);
    EXPECT_EQ(em_port_signal_std_BT709, std_);
    EXPECT_EQ(em_port_signal_cs_YUV422, cs);
    EXPECT_EQ(1, mox_dev_inport_is_signal_active(4));
    // The decoder also works on raw bytes: 0x02 gives YUV444 and 0x03 gives RGB, while 0xF9 above
    // gave YUV422.
    EXPECT_EQ(em_port_signal_cs_YUV444, mox_pobj_get_insignal_cs_v(0x02));
    EXPECT_EQ(em_port_signal_cs_RGB, mox_pobj_get_insignal_cs_v(0x03));
    // Each decoder reports its unknown value when given a null port.
    EXPECT_EQ(em_port_signal_ratio_unknow, mox_pobj_get_insignal_ratio(nullptr));
    EXPECT_EQ(em_port_signal_type_unknow, mox_pobj_get_insignal_type(nullptr));
    EXPECT_EQ(em_port_signal_std_unknow, mox_pobj_get_insignal_csstd(nullptr));
    EXPECT_EQ(em_port_signal_cs_unknow, mox_pobj_get_insignal_cs(nullptr));

    // Output 3 sits on output board 1, which has no attributes stored yet, so the load state comes
    // from the byte alone.
    ASSERT_EQ(0, mox_dev_outport_set_load_attribute(3, 0xE2));
    OUTPORT_LOAD_ACT load;
    mox_dev_outport_get_load_active(3, &load);
    EXPECT_EQ(em_outport_load_enable, load);
    mox_dev_outport_get_load_cs(3, &cs);
    EXPECT_EQ(em_port_signal_cs_YUV444, cs);
    // Output cards of types 22, 32 and 33 cannot sense a sink.
    for (uint8_t t : {22, 32, 33}) {
        SCOPED_TRACE(t);
        // Each type attached to output board 1 changes the reading for the same stored load byte
        // 0xE2, so the card type is consulted on every query.
        attach(1, 1, {t, 0x10, 0, 0});
        mox_dev_outport_get_load_active(3, &load);
        EXPECT_EQ(em_outport_load_cannot_detect, load);
        EXPECT_EQ(0, mox_dev_outport_is_load_active(3));
    }
    // Type 23 can sense a sink, so the stored byte counts again.
    attach(1, 1, {23, 0x10, 0, 0});
    EXPECT_EQ(1, mox_dev_outport_is_load_active(3));
}

TEST_F(Device, TypeNamesComeFromTheTable)
{
    char buf[32];
    int len = 0;
    // Type 2 has a name in the table, and the returned length excludes the terminator.
    attach(0, 0, {2, 0x10, 0, 0});
    ASSERT_EQ(0, mox_dev_board_get_type_string(0, 0, buf, sizeof buf, &len));
    EXPECT_STREQ("HDMI-IN", buf);
    EXPECT_EQ(7, len);
    attach(0, 0, {37, 0x10, 0, 0});
    ASSERT_EQ(0, mox_dev_board_get_type_string(0, 0, buf, sizeof buf, &len));
    // Type 37 has no table name of its own and gets a generated one.
    EXPECT_STREQ("ID_25", buf);
    // A 16-byte buffer is refused with 1, although the five-character name would fit.
    EXPECT_EQ(1, mox_dev_board_get_type_string(0, 0, buf, 16, &len));
    // Type 34 shows its two-letter name in every box but the 16-port one.
    mox_bobj_type_name(34, em_box_type_16, buf, sizeof buf);
    std::string long34 = buf;
    EXPECT_GT(long34.size(), 2u);
    mox_bobj_type_name(34, em_box_type_32, buf, sizeof buf);
    EXPECT_EQ(2u, strlen(buf));
    mox_bobj_type_name(34, em_box_type_64, buf, sizeof buf);
    EXPECT_EQ(2u, strlen(buf));
    // Every code from 0 to 81 yields a non-empty name of at most 31 characters, so a 32-byte
    // buffer holds any of them.
    for (int code = 0; code <= 81; code++) {
        ASSERT_GT(mox_bobj_type_name(static_cast<uint8_t>(code), em_box_type_16, buf, sizeof buf), 0);
        EXPECT_LE(strlen(buf), 31u);
    }
}

// What each kind of card can do, one row per type: the capability table and
// what the device layer makes of it (EDID helpers, an output's load state).
struct CapsCase {
    // The card type code, the value stored as attribute byte 0.
    uint8_t type;
    int edid;  // DED_EDID_TYPE of the default EDID
    // How many 128-byte EDID blocks the card takes; 1 marks a single-block card.
    int blocks;
    // The expected capability bits, built from the em_btype_cap_ constants below.
    unsigned flags;
    int swready, pair, batch;  // ms
};

TEST_F(Device, CardTypeCapabilities)
{
    constexpr int HDMI = em_ded_edid_hdmi, DVI = em_ded_edid_dvi, DP = em_ded_edid_dp;
    constexpr unsigned NOLOAD = em_btype_cap_load_undetectable, FILE = em_btype_cap_edid_in_file,
                       NOHDCP = em_btype_cap_no_hdcp_setting, NOSINK = em_btype_cap_no_sink_hdcp,
                       PAIRED = em_btype_cap_paired_ports, VGA = em_btype_cap_subparams_follow_signal,
                       K4 = em_btype_cap_signal_4k30, NO98V2 = em_btype_cap_no_sid98_value2;
    const CapsCase cases[] = {
        {0, DVI, 1, 0, 0, 0, 0},
        {2, HDMI, 2, 0, 0, 0, 0},  // a card without a rule of its own
        {6, HDMI, 2, NOHDCP, 300, 0, 50},
        {7, DP, 2, 0, 0, 0, 0},
        {16, DVI, 1, NOHDCP | NOSINK | VGA, 0, 0, 0},
        {17, DVI, 1, NOSINK | VGA, 0, 0, 0},
        {18, DVI, 1, NOHDCP | NOSINK | VGA, 0, 0, 0},
        {22, HDMI, 2, NOLOAD | FILE | NOSINK, 0, 0, 0},
        {23, HDMI, 2, 0, 0, 0, 0},
        {32, DVI, 1, NOLOAD | FILE | NOSINK | NO98V2, 0, 0, 0},
        {33, DVI, 1, NOLOAD | NOSINK, 0, 0, 0},
        {46, HDMI, 2, PAIRED, 0, 0, 0},
        {47, HDMI, 2, FILE, 0, 0, 0},
        {54, HDMI, 2, K4, 0, 0, 0},
        {55, HDMI, 2, K4, 0, 0, 0},
        {61, HDMI, 2, 0, 0, 200, 100},
        {67, HDMI, 2, 0, 0, 0, 100},
        {80, HDMI, 2, 0, 0, 0, 100},
        {81, HDMI, 2, 0, 0, 0, 0},  // no card
        {200, HDMI, 2, 0, 0, 0, 0},
    };
    for (const CapsCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The lookup returns a record for every code, even 81 and 200. Both get the HDMI two-block
        // defaults with no flags.
        const MOX_STRUCT_BTYPE_CAPS* caps = mox_btype_caps(c.type);
        ASSERT_NE(nullptr, caps);
        EXPECT_EQ(c.edid, caps->edid_template);
        EXPECT_EQ(c.blocks, caps->edid_blocks);
        EXPECT_EQ(c.flags, caps->flags);
        EXPECT_EQ(c.swready, caps->swready_wait_ms);
        EXPECT_EQ(c.pair, caps->pair_pause_ms);
        EXPECT_EQ(c.batch, caps->batch_pause_ms);
        // Only codes up to 80 count as cards.
        EXPECT_EQ(c.type <= 80 ? 1 : 0, mox_btype_is_card(c.type));
        // The EDID helpers follow the record: the file flag makes a type file-EDID, and one block
        // makes it single-block.
        EXPECT_EQ((c.flags & FILE) ? 1 : 0, mox_ded_is_file_edid_type(c.type));
        EXPECT_EQ(c.blocks == 1 ? 1 : 0, mox_ded_is_single_block_type(c.type));
        // A connected sink counts only on a card that can sense one.
        attach(1, 0, {c.type, 0x10, 0, 0});
        // With load byte 0x80 the reading is enabled on every type except those flagged as unable
        // to sense a load.
        ASSERT_EQ(0, mox_dev_outport_set_load_attribute(1, 0x80));
        OUTPORT_LOAD_ACT load = em_outport_load_disable;
        ASSERT_EQ(0, mox_dev_outport_get_load_active(1, &load));
        EXPECT_EQ((c.flags & NOLOAD) ? em_outport_load_cannot_detect : em_outport_load_enable, load);
    }
}

// HDCP-MOD applies to an input on a known card type that has an HDCP setting
// and lists sub-function 110 or 155.
TEST_F(Device, HdcpSettingDependsOnTypeAndFunctions)
{
    // One row per card: its type, the sub-function ids it lists, and whether HDCP-MOD is expected
    // to apply.
    struct Case {
        uint8_t type;
        std::vector<uint8_t> funs;
        int has;
    };
    // Types 6, 16 and 18 carry the no-HDCP-setting flag and give 0 despite listing 110 or 155.
    // Types 81 and 90 are not cards, so they give 0 as well.
    const Case cases[] = {
        {2, {110}, 1},  {2, {20, 155}, 1}, {2, {20}, 0},   {2, {}, 0},    {17, {110}, 1},
        {6, {110}, 0},  {16, {155}, 0},    {18, {110}, 0}, {80, {110}, 1}, {81, {110}, 0},
        {90, {155}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        std::vector<uint8_t> attr = {c.type, 0x10, 0, 0};
        attr.insert(attr.end(), c.funs.begin(), c.funs.end());
        attach(0, 0, attr);
        // Input 1 is on board 0, which attach has just rewritten, so each row is judged alone. The
        // streamed count labels which id list failed.
        EXPECT_EQ(c.has, mox_dst_inport_has_HDCP_setting(1)) << c.funs.size();
    }
    // Ports 0 and 18 are outside the 16-port box and give 0, not an error code.
    EXPECT_EQ(0, mox_dst_inport_has_HDCP_setting(0));
    EXPECT_EQ(0, mox_dst_inport_has_HDCP_setting(18));
}

TEST_F(Device, RoutesAndLevelsCheckTheirRange)
{
    // A route may name any input up to 17, the test port; 18 is refused.
    EXPECT_EQ(0, mox_dev_outport_set_sw_phy_inid(2, 17));
    EXPECT_EQ(1, mox_dev_outport_set_sw_phy_inid(2, 18));
    // Blanking levels run from 0 to 15.
    EXPECT_EQ(0, mox_dev_outport_set_time_black(2, 15));
    EXPECT_EQ(1, mox_dev_outport_set_time_black(2, 16));
    // Logical ids run from 1 to 17 in the 16-port box.
    EXPECT_EQ(1, mox_dev_inport_set_lgc_id(2, 0));
    EXPECT_EQ(1, mox_dev_inport_set_lgc_id(2, 18));
    EXPECT_EQ(0, mox_dev_inport_set_lgc_id(2, 17));
    // An output's defaults are blanking level 1 and route 0.
    ASSERT_EQ(0, mox_dev_outport_set_default(2));
    uint8_t v;
    mox_dev_outport_get_time_black(2, &v);
    EXPECT_EQ(1, v);
    mox_dev_outport_get_sw_phy_inid(2, &v);
    EXPECT_EQ(0, v);
    ASSERT_EQ(0, mox_dev_inport_set_default(2));
    uint16_t src;
    mox_dev_inport_get_edid_source(2, &src);
    // An input's default EDID source is 0x0100, the value the card tests see after copying a
    // board's default EDID.
    EXPECT_EQ(256, src);
}

// ---- card frames -----------------------------------------------------------

int feed(mox_sbprtl_optcmd* cmd, const std::vector<uint8_t>& bytes)
{
    // Zeroing the command resets the receive state, and the counter is local, so every call parses
    // a fresh frame.
    memset(cmd, 0, sizeof *cmd);
    int counter = 0;
    for (uint8_t b : bytes) {
        // Returns at the first non-zero result. 1 means a frame is complete and other values, such
        // as 5, report a fault; a 0 after the last byte means more bytes are still awaited.
        int r = mox_sbprtl_rx_byte(cmd, b, &counter);
        if (r != 0)
            return r;
    }
    return 0;
}

TEST(DeviceFrame, RequestFramesCarryHeaderPayloadAndEnd)
{
    mox_sbprtl_optcmd cmd;
    const uint8_t pl[3] = {0x00, 0x02, 0x51};
    // A frame is the start bytes EB 5F, the command id, the payload length, the payload and an end
    // byte, so a 3-byte payload gives 8 bytes.
    ASSERT_EQ(0, mox_sbprtl_build_frame(&cmd, 0x80, pl, 3, MOX_SBPRTL_END));
    std::vector<uint8_t> got(cmd.cmd_buffer, cmd.cmd_buffer + cmd.cmd_len);
    EXPECT_EQ((std::vector<uint8_t>{0xEB, 0x5F, 0x80, 0x03, 0x00, 0x02, 0x51, 0x0F}), got);
    // The upgrade variant differs only in its end byte.
    ASSERT_EQ(0, mox_sbprtl_build_frame(&cmd, 0x20, pl, 2, MOX_SBPRTL_END_UPGRADE));
    EXPECT_EQ(0xA5, cmd.cmd_buffer[cmd.cmd_len - 1]);
    std::vector<uint8_t> big(140, 1);
    // A 140-byte payload is refused with 240. 139 is accepted and gives 2 + 1 + 1 + 139 + 1 = 144
    // bytes.
    EXPECT_EQ(240, mox_sbprtl_build_frame(&cmd, 0x01, big.data(), 140, MOX_SBPRTL_END));
    EXPECT_EQ(0, mox_sbprtl_build_frame(&cmd, 0x01, big.data(), 139, MOX_SBPRTL_END));
    EXPECT_EQ(144, cmd.cmd_len);
}

TEST(DeviceFrame, ReceiveStateMachine)
{
    mox_sbprtl_optcmd cmd;
    // Noise before the start byte is skipped; the trailing byte completes the frame.
    EXPECT_EQ(1, feed(&cmd, {0x00, 0x33, 0xEB, 0x5F, 0x12, 0x02, 0x80, 0x90, 0x0F}));
    // cmd_id and cmd_len hold the received id and payload length, and cmd_buffer holds only the
    // payload.
    EXPECT_EQ(0x12, cmd.cmd_id);
    EXPECT_EQ(2, cmd.cmd_len);
    EXPECT_EQ(0x90, cmd.cmd_buffer[1]);
    // An empty payload completes on the byte after the length.
    EXPECT_EQ(1, feed(&cmd, {0xEB, 0x5F, 0x15, 0x00, 0x0F}));
    // Without the trailing byte the frame is not complete.
    EXPECT_EQ(0, feed(&cmd, {0xEB, 0x5F, 0x12, 0x01, 0x80}));
    // An unfinished frame leaves the parser in the state whose flag is 4.
    EXPECT_EQ(4, cmd.cmd_optflag);
    // A length byte of 145 is refused with 5. A length of 144 is accepted, and the parser then
    // waits for the payload.
    EXPECT_EQ(5, feed(&cmd, {0xEB, 0x5F, 0x12, 145}));
    EXPECT_EQ(0, feed(&cmd, {0xEB, 0x5F, 0x12, 144}));
}

TEST(DeviceFrame, PortIdEncodings)
{
    // ppb is the number of ports per board and port is a one-based position on the board. bytes is
    // the expected encoding, empty where the call returns no bytes.
    struct Row {
        int ppb;
        uint8_t port;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {2, 1, {0x00}},       {2, 2, {0x01}},       {4, 4, {0x03}},
        {8, 1, {0x00, 0x01}}, {8, 5, {0x01, 0x00}}, {8, 8, {0x08, 0x00}},
        {16, 9, {0x00, 0x01, 0x00, 0x00}},          {16, 8, {0x00, 0x00, 0x08, 0x00}},
        {16, 16, {0x08, 0x00, 0x00, 0x00}},         {2, 3, {}},
        {8, 0, {}},           {8, 9, {}},           {3, 1, {}},
    };
    // Two- and four-port boards use one byte holding port - 1. Eight-port boards use two bytes and
    // sixteen-port boards four, each byte a four-bit group, highest group first. Port 5 of 8 is
    // bit 0 of the first byte, and port 8 is bit 3. A position past ppb, position 0 and an
    // unsupported ppb such as 3 give no bytes.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.ppb) + "/" + std::to_string(r.port));
        uint8_t buf[4];
        int c = mox_sbprtl_format_portid_for(r.ppb, r.port, buf);
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(buf, buf + c));
    }
    uint8_t buf[4];
    ASSERT_EQ(1, mox_sbprtl_format_portid_bitmap_for(4, 0x0005, buf));
    EXPECT_EQ(0x04, buf[0]);
    // The bitmap form splits the mask into four-bit groups, highest first: 0x00A5 on an eight-port
    // board gives 0A 05, and 0x1234 on a sixteen-port board gives 01 02 03 04.
    ASSERT_EQ(2, mox_sbprtl_format_portid_bitmap_for(8, 0x00A5, buf));
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x05}), std::vector<uint8_t>(buf, buf + 2));
    ASSERT_EQ(4, mox_sbprtl_format_portid_bitmap_for(16, 0x1234, buf));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(buf, buf + 4));

    uint8_t n8[8];
    // Each byte of the word becomes two bytes, first the high nibble left in place, then the low
    // nibble, most significant byte first: 0x12 gives 10 02.
    mox_sbprtl_nibble_u32(0x12AB00FF, n8);
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0x02, 0xA0, 0x0B, 0x00, 0x00, 0xF0, 0x0F}),
              std::vector<uint8_t>(n8, n8 + 8));
}

TEST(DeviceFrame, UpgradeIdTables)
{
    // Index 2 maps to 4096, and an index past the table gives -1.
    EXPECT_EQ(4096, mox_sbptrl_update_get_uart_buffer_size_value(2));
    EXPECT_EQ(-1, mox_sbptrl_update_get_uart_buffer_size_value(5));
    // In the reverse lookup 12288 is index 4, and an unlisted size such as 2048 falls back to
    // index 0 instead of failing.
    EXPECT_EQ(4, mox_sbptrl_update_get_uart_buffer_size_id(12288));
    EXPECT_EQ(0, mox_sbptrl_update_get_uart_buffer_size_id(2048));
    EXPECT_EQ(600000, mox_sbptrl_update_get_uart_speed_value(11));
    EXPECT_EQ(-1, mox_sbptrl_update_get_uart_speed_value(12));
    // 115200 is index 5, and an unlisted speed falls back to index 2.
    EXPECT_EQ(5, mox_sbptrl_update_get_uart_speed_id(115200));
    EXPECT_EQ(2, mox_sbptrl_update_get_uart_speed_id(1234));
}

}  // namespace
