// The EDID manager and the card command service against the chassis
// simulator: what the simulated cards hold and receive, what the model and
// the files under /nandflash/matrix_cfg say. Runs in the sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device_sim_fixture.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_matrix.h"
#include "mox_devswitch.h"
#include "mox_exfunction.h"
#include "mox_hwwait.h"
#include "mox_subprotocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mox_test::lock_free;
using mox_test::SimProcess;

// 16-port chassis: input board 1 keeps its EDIDs in files (type 22), input
// board 2 takes single-block EDIDs (type 0), input board 3 has the HDCP mode
// function 155, output board 0 carries the audio and setup functions.
const char* const kChassis16 = R"({
  "box": 16,
  "cards": [
    {"slot": 2, "type": 22},
    {"slot": 3, "type": 0},
    {"slot": 4, "type": 41, "subfunctions": [{"id": 155, "value": [0, 0], "min": 0, "max": 16383}]},
    {"slot": 5, "type": 42, "subfunctions": [
      {"id": 1, "value": [0], "min": 0, "max": 2},
      {"id": 36, "value": [0], "min": 0, "max": 2},
      {"id": 73, "value": [0], "min": 0, "max": 127},
      {"id": 81, "value": [50], "min": 0, "max": 100},
      {"id": 84, "value": [50], "min": 0, "max": 100, "attr": [1, 1, 0, 0, 0, 100]},
      {"id": 87, "value": [20], "min": 0, "max": 127, "attr": [1, 0, 0, 0, 0, 0, 0, 58]},
      {"id": 88, "value": [5], "min": 0, "max": 127},
      {"id": 91, "value": [0], "min": 0, "max": 1}]}
  ]
})";

// One call seen by the configuration-file set hook: side, physical port, sub-function and value
// bytes. == compares all four, so a test can match a whole record.
struct Recorded {
    uint8_t io, phy;
    int fun;
    Bytes value;
    bool operator==(const Recorded& o) const
    {
        return std::tie(io, phy, fun, value) == std::tie(o.io, o.phy, o.fun, o.value);
    }
};
// Filled by record_set in call order. SetUp clears both lists before installing the hooks, so they
// hold only what the test body caused.
std::vector<Recorded> g_set;
std::vector<std::pair<uint8_t, uint8_t>> g_update;

// The set hook copies vlen value bytes and reports success to the caller.
int record_set(uint8_t io, uint8_t phy, int fun, const uint8_t* v, int vlen)
{
    g_set.push_back({io, phy, fun, Bytes(v, v + vlen)});
    return 0;
}

// The update hook records each side and port whose entry is to be read again.
int record_update(uint8_t io, uint8_t phy)
{
    g_update.emplace_back(io, phy);
    return 0;
}

// Matches side, port and function only; the value is not compared.
bool recorded(uint8_t io, uint8_t phy, int fun)
{
    for (const Recorded& r : g_set)
        if (r.io == io && r.phy == phy && r.fun == fun)
            return true;
    return false;
}

Bytes file_bytes(const std::string& path)
{
    // A missing file gives an empty vector, which fails any comparison with real content.
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes template_hdmi()
{
    // The HDMI template is taken as two 128-byte blocks.
    return Bytes(VLM_EDID_DEF_HDMI, VLM_EDID_DEF_HDMI + 256);
}

// An EDID unlike the templates and the simulator's: the HDMI template with
// another product code.
Bytes other_edid()
{
    Bytes e = template_hdmi();
    // Byte 10 is the low byte of the EDID product code. The checksums are recomputed afterwards,
    // so the copy still validates.
    e[10] = 0x99;
    mox_ded_CountEDIDCRC(e.data(), 0);
    return e;
}

class DeviceCards : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty MOX_SIM_PATH means there is no simulator, and every test of the fixture is
        // skipped.
        if (std::string(MOX_SIM_PATH).empty())
            GTEST_SKIP() << "the simulator is not part of this build";
        // The simulator starts first with the box size and chassis description. The modules
        // follow, the EDID manager last, after every card is powered, and TearDown takes them down
        // in reverse.
        ASSERT_TRUE(sim_.start(box(), chassis())) << "mox_sim did not come up";
        ASSERT_EQ(0, mox_exf_class_init());
        ASSERT_EQ(0, mox_dev_class_init(box() == 64 ? em_box_type_64 : em_box_type_16));
        ASSERT_EQ(0, mox_sbprtl_class_init(box() / 8, 1));
        ASSERT_EQ(0, mox_exf_board_power_all(1));
        ASSERT_EQ(0, mox_ded_class_init());
        // What card discovery does: every answering card attached with its attributes.
        for (uint8_t io = 0; io < 2; io++)
            for (uint8_t b = 0; b <= MOX_DEV_TEST_BOARD; b++) {
                // Preset routes the UART to one board, and boards where it fails are skipped. Each
                // successful preset is paired with a backset.
                if (mox_dev_board_uart_preset(io, b) != 0)
                    continue;
                uint8_t attr[64];
                int len = 0;
                // Only answers of at least four bytes, the attribute header, attach a board.
                if (mox_sbprtl_get_boardattr(attr, sizeof attr, &len, 1) == 0 && len >= 4) {
                    mox_dev_board_set_attribute(io, b, attr, len);
                    mox_dev_board_set_online(io, b, em_board_online_Y);
                }
                mox_dev_board_uart_backset(io, b);
            }
        // Every output, including the test port, gets load byte 0xE0. The EDID code therefore sees
        // a connected display on each output until a test clears the byte.
        for (uint8_t out = 1; out <= box() + 1; out++)
            mox_dev_outport_set_load_attribute(out, 0xE0);
        g_set.clear();
        g_update.clear();
        mox_dst_set_cfgfile_hooks(record_set, record_update);
    }
    void TearDown() override
    {
        // The hooks are removed before any module goes down. The switch module is destroyed even
        // when a test never initialised it.
        mox_dst_set_cfgfile_hooks(nullptr, nullptr);
        mox_dsw_class_destroy();
        mox_ded_class_destroy();
        mox_sbprtl_class_destroy();
        mox_dev_class_destroy();
        mox_exf_class_destroy();
        sim_.stop();
    }
    // DeviceCards64 overrides these two functions to run the same setup on a 64-port box.
    virtual int box() const { return 16; }
    virtual std::string chassis() const { return kChassis16; }

    // Reads an input's EDID through the manager. A failed read is reported as a non-fatal failure.
    Bytes input_edid(uint8_t in)
    {
        uint8_t e[256];
        EXPECT_EQ(0, mox_ded_get_inport(in, e, sizeof e));
        return Bytes(e, e + 256);
    }
    Bytes board_default(uint8_t io, uint8_t b)
    {
        uint8_t e[256];
        EXPECT_EQ(0, mox_ded_get_board(io, b, e, sizeof e));
        return Bytes(e, e + 256);
    }
    // 0xFFFF stays if the getter fails. The tests see 0x0100 after a board default, 0x02nn after a
    // copy from output nn, and 0x0300 after a supplied EDID.
    static uint16_t source(uint8_t in)
    {
        uint16_t s = 0xFFFF;
        mox_dev_inport_get_edid_source(in, &s);
        return s;
    }
    // The simulator answers an accepted control command with no lines.
    void clear_frames() { ASSERT_TRUE(sim_.ctl("frames clear").empty()); }
    // Reads a sub-function value straight from the card. Preset yields the zero-based card port,
    // which the sub-protocol takes one-based, hence cp + 1; backset releases the UART even when
    // the read failed.
    Bytes subfun(uint8_t io, uint8_t phy, uint8_t fun)
    {
        uint8_t v[64];
        int len = 0;
        uint8_t cp = 0;
        EXPECT_EQ(0, mox_dst_cmd_preset(io, phy, &cp));
        EXPECT_EQ(0, mox_sbptrl_subfun_get_value(static_cast<uint8_t>(cp + 1), fun, v, sizeof v, &len));
        mox_dst_cmd_backset(io, phy);
        return Bytes(v, v + len);
    }

    // The simulator process, started first in SetUp and stopped last in TearDown.
    SimProcess sim_;
};

class DeviceCards64 : public DeviceCards {
protected:
    int box() const override { return 64; }
    // An empty chassis string passes no card list to the simulator.
    std::string chassis() const override { return std::string(); }
};

// ---- EDID manager --------------------------------------------------------------

TEST_F(DeviceCards, DisplayEdidCopiedToInputsPortByPort)
{
    uint8_t disp[256];
    // The display on output 1 is the simulator's: its checksums are valid, it is not the HDMI
    // template, and its text contains DISP.
    ASSERT_EQ(0, mox_ded_get_outport(1, disp, sizeof disp));
    EXPECT_TRUE(mox_test::edid_checksums_ok(disp));
    EXPECT_NE(0, memcmp(disp, VLM_EDID_DEF_HDMI, 256));
    EXPECT_NE(std::string::npos, std::string(reinterpret_cast<char*>(disp), 256).find("DISP"));

    clear_frames();
    // Bit 0 is input 1 and bit 1 is input 2.
    const uint8_t map[1] = {0x03};
    ASSERT_EQ(0, mox_ded_multi_inport_copy_outport(map, 1, 1, 0));
    // One input at a time in the index form, four segments each.
    std::vector<std::string> w = sim_.requests("11");
    // Two inputs times four segments make eight frames. Each frame names the card port index (i /
    // 4) and the segment (i % 4).
    ASSERT_EQ(8u, w.size());
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(w[i]);
        char head[32];
        snprintf(head, sizeof head, "EB 5F 11 82 %02X %02X", i / 4, i % 4);
        EXPECT_EQ(0u, w[i].find(head));
    }
    for (uint8_t in : {1, 2}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(Bytes(disp, disp + 256), input_edid(in));
        // 0x0201 marks an EDID copied from output 1. The hook receives sub-function 300 for side 0
        // and the input.
        EXPECT_EQ(0x0201, source(in));
        EXPECT_TRUE(recorded(0, in, 300));
    }
    // Input 3 was not in the map and keeps source 0.
    EXPECT_EQ(0, source(3));
    // No lock may stay held after the multi-port copy.
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceCards, SingleBlockCardGetsTwoSegments)
{
    // Input 5 is on board 2, the single-block card of type 0.
    Bytes before = input_edid(5);
    clear_frames();
    Bytes mine = other_edid();
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(5, mine.data(), 256));
    // Only two segments go out to a single-block card.
    EXPECT_EQ(2u, sim_.requests("11").size());
    Bytes after = input_edid(5);
    Bytes want = mine;
    // The stored first block has byte 126, the extension count, set to 0 and its checksum
    // recomputed. The second block stays as it was.
    want[126] = 0;
    mox_ded_CountEDIDCRC(want.data(), 0);
    EXPECT_EQ(Bytes(want.begin(), want.begin() + 128), Bytes(after.begin(), after.begin() + 128));
    EXPECT_EQ(Bytes(before.begin() + 128, before.end()), Bytes(after.begin() + 128, after.end()));
    // 0x0300 marks an EDID supplied by the caller.
    EXPECT_EQ(0x0300, source(5));
    // The caller's EDID is not adjusted.
    EXPECT_EQ(other_edid(), mine);
    // A buffer of a single 128-byte block is refused with 1.
    EXPECT_EQ(1, mox_ded_inport_copy_buffer(5, mine.data(), 128));
}

TEST_F(DeviceCards, FileEdidCardsKeepTheirEdidsInFiles)
{
    clear_frames();
    Bytes mine = other_edid();
    // Input 3 is on board 1, the type 22 card that keeps its EDIDs in files.
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(3, mine.data(), 256));
    // No EDID frames go to a file-EDID card; in_3.edid holds all 256 bytes instead.
    EXPECT_TRUE(sim_.requests("11").empty());
    EXPECT_EQ(mine, file_bytes("/nandflash/matrix_cfg/in_3.edid"));
    EXPECT_EQ(mine, input_edid(3));
    EXPECT_EQ(0x0300, source(3));
    // No file yet: all 0xFF.
    EXPECT_EQ(Bytes(256, 0xFF), input_edid(4));

    // The card type record: a new file-EDID card gets every port's file.
    EXPECT_EQ(0xFF, mox_ded_get_inputcard_type_record(1));
    // The type record holds one byte per board, 17 in all, and reads 0xFF for board 1 beforehand.
    // Updating to 22 writes 22 at index 1 and gives every port of the board a file holding the
    // board default.
    ASSERT_EQ(0, mox_ded_update_inputcard_port_edidfile(1, 22));
    Bytes record = file_bytes(MOX_DED_TYPE_FILE);
    ASSERT_EQ(17u, record.size());
    EXPECT_EQ(22, record[1]);
    EXPECT_EQ(0xFF, record[0]);
    Bytes def = board_default(0, 1);
    EXPECT_EQ(def, input_edid(3));
    EXPECT_EQ(def, input_edid(4));
    // The same type again changes nothing.
    ASSERT_EQ(0, unlink("/nandflash/matrix_cfg/in_4.edid"));
    // Calling again with the type the record already holds does nothing, so the deleted file stays
    // gone.
    ASSERT_EQ(0, mox_ded_update_inputcard_port_edidfile(1, 22));
    EXPECT_NE(0, access("/nandflash/matrix_cfg/in_4.edid", F_OK));
    // The record survives a restart of the module; factory clears it.
    mox_ded_class_destroy();
    ASSERT_EQ(0, mox_ded_class_init());
    // The record is read back from its file on init.
    EXPECT_EQ(22, mox_ded_get_inputcard_type_record(1));
    // Factory reset sets every byte of the record to 0xFF.
    ASSERT_EQ(0, mox_ded_class_factory());
    EXPECT_EQ(Bytes(17, 0xFF), file_bytes(MOX_DED_TYPE_FILE));
}

TEST_F(DeviceCards, NothingConnectedGivesCardDefaults)
{
    ASSERT_TRUE(sim_.ctl("display 2 disconnect").empty());
    // Load byte 0x00 makes output 2 count as unconnected.
    mox_dev_outport_set_load_attribute(2, 0x00);
    uint8_t e[256];
    ASSERT_EQ(0, mox_ded_get_outport(2, e, sizeof e));
    // With nothing attached, output 2 yields output board 0's default EDID.
    EXPECT_EQ(board_default(1, 0), Bytes(e, e + 256));

    Bytes mine = other_edid();
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(1, mine.data(), 256));
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(7, mine.data(), 256));
    const uint8_t map[1] = {0x41};  // inputs 1 and 7
    ASSERT_EQ(0, mox_ded_multi_inport_copy_outport(map, 1, 2, 0));
    // Each input gets its own board's default, not the output's: input 1 from board 0, input 7
    // from board 3. The source 0x0202 still names output 2.
    EXPECT_EQ(board_default(0, 0), input_edid(1));
    EXPECT_EQ(board_default(0, 3), input_edid(7));
    EXPECT_EQ(0x0202, source(1));
    EXPECT_EQ(0x0202, source(7));

    ASSERT_EQ(0, mox_ded_inport_copy_buffer(1, mine.data(), 256));
    // The auto-correcting copy from an unconnected output gives the same default.
    ASSERT_EQ(0, mox_ded_inport_autocorret_copy_outport(1, 2));
    EXPECT_EQ(board_default(0, 0), input_edid(1));
    // Outputs 18 and 0 are outside the 16-port box and fail with 1.
    EXPECT_EQ(1, mox_ded_multi_inport_copy_outport(map, 1, 18, 0));
    EXPECT_EQ(1, mox_ded_multi_inport_copy_outport(map, 1, 0, 0));
}

TEST_F(DeviceCards, FailedWriteKeepsTheSource)
{
    // Copying the board default sets source 0x0100.
    ASSERT_EQ(0, mox_ded_inport_copy_fatherboard(1));
    EXPECT_EQ(0x0100, source(1));
    EXPECT_EQ(board_default(0, 0), input_edid(1));
    g_set.clear();
    // Slot 1 is input board 0. With that card silent, the write returns a code above 4, and the
    // earlier source stays with nothing recorded.
    ASSERT_TRUE(sim_.ctl("fault 1 silent").empty());
    Bytes mine = other_edid();
    EXPECT_LT(4, mox_ded_inport_copy_buffer(1, mine.data(), 256));
    EXPECT_EQ(0x0100, source(1));
    EXPECT_FALSE(recorded(0, 1, 300));
    const uint8_t map[1] = {0x01};
    // The multi-port write fails as well, keeps the source and leaves no lock held.
    EXPECT_NE(0, mox_ded_multi_inport_copy_buffer(map, 1, mine.data(), 256, 0));
    EXPECT_EQ(0x0100, source(1));
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceCards, InputRouteSurvivesTheWrite)
{
    // The switch module is started only in this test; TearDown destroys it.
    ASSERT_EQ(0, mox_dsw_class_init(16));
    ASSERT_EQ(0, mox_dsw_pair(1, 1));
    auto routes = sim_.ctl("routes");
    ASSERT_FALSE(routes.empty());
    // The simulator lists route "1 1" after the pair, and again after the EDID write to input 1.
    EXPECT_EQ("1 1", routes[0]);
    Bytes mine = other_edid();
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(1, mine.data(), 256));
    routes = sim_.ctl("routes");
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ("1 1", routes[0]);
}

TEST_F(DeviceCards, ChecksAndRepairsBeforeWritingSeveral)
{
    Bytes bad = other_edid();
    // Byte 126 claims two extensions, although the buffer holds only one.
    bad[126] = 2;  // repairable: one extension
    // Each map byte covers eight inputs, so bit 0 of the second byte is input 9.
    const uint8_t map[2] = {0x00, 0x01};  // input 9
    Bytes before = input_edid(9);
    // With repair flag 0 the bad EDID is refused with 1 and input 9 keeps its EDID. With flag 1 it
    // is repaired into exactly other_edid().
    EXPECT_EQ(1, mox_ded_multi_inport_copy_buffer(map, 2, bad.data(), 256, 0));
    EXPECT_EQ(before, input_edid(9));
    ASSERT_EQ(0, mox_ded_multi_inport_copy_buffer(map, 2, bad.data(), 256, 1));
    EXPECT_EQ(other_edid(), input_edid(9));
    Bytes hopeless = other_edid();
    hopeless[0] = 0x12;
    // A broken header cannot be repaired and is refused with 1.
    EXPECT_EQ(1, mox_ded_multi_inport_autocorret_copy_buffer(map, 2, hopeless.data(), 256));
    // Another input's EDID, and a slot's default.
    ASSERT_EQ(0, mox_ded_multi_inport_copy_inport(map, 2, 1, 0));
    EXPECT_EQ(input_edid(1), input_edid(9));
    // Slot 5 is output board 0, so input 9 gets that board's default; this copy also sets source
    // 0x0300.
    ASSERT_EQ(0, mox_ded_multi_inport_copy_slot(map, 2, 5, 0));
    EXPECT_EQ(board_default(1, 0), input_edid(9));
    EXPECT_EQ(0x0300, source(9));
    ASSERT_TRUE(sim_.ctl("card remove 6").empty());
    mox_dev_board_set_online(1, 1, em_board_online_N);
    // Slot 6, output board 1, cannot be copied from once it is removed and marked offline.
    EXPECT_EQ(1, mox_ded_multi_inport_copy_slot(map, 2, 6, 0));
}

TEST_F(DeviceCards, UploadedFileIsRepairedAndWritten)
{
    // A single block with a stale checksum; the short file is padded with 0xFF.
    Bytes block = other_edid();
    // 128 bytes with byte 126 set to 0, while the checksum is left from the two-block EDID.
    block.resize(128);
    block[126] = 0;
    {
        std::ofstream f("/tmp/upload.edid", std::ios::binary);
        f.write(reinterpret_cast<const char*>(block.data()), 128);
    }
    clear_frames();
    const uint8_t map[1] = {0x01};
    // The name is resolved under /tmp, where the file was written. The 128-byte file is padded
    // with 0xFF and goes out in two segments.
    ASSERT_EQ(0, mox_ded_multi_inport_autocorret_copy_file(map, 1, "upload.edid"));
    EXPECT_EQ(2u, sim_.requests("11").size());
    Bytes in1 = input_edid(1);
    // After repair the extension count stays 0 and the block's checksum is right.
    EXPECT_EQ(0, in1[126]);
    EXPECT_TRUE(mox_test::edid_checksums_ok(in1.data(), 1));
    for (const char* name : {"ab", "../etc/passwd", "sub/x.edid", ".."})
        EXPECT_EQ(1, mox_ded_multi_inport_autocorret_copy_file(map, 1, name)) << name;
    // A name that passes the checks but has no file gives 2. A symbolic link also gives 2, even
    // though its target exists.
    EXPECT_EQ(2, mox_ded_multi_inport_autocorret_copy_file(map, 1, "missing.edid"));
    ASSERT_EQ(0, symlink("/tmp/upload.edid", "/tmp/link.edid"));
    EXPECT_EQ(2, mox_ded_multi_inport_autocorret_copy_file(map, 1, "link.edid"));
}

TEST_F(DeviceCards64, OneBitmapWritePerCard)
{
    // In the 64-port box, board 0 holds inputs 1-8 and board 1 holds inputs 9-16.
    Bytes before2 = input_edid(2);
    clear_frames();
    Bytes mine = other_edid();
    const uint8_t map[2] = {0x05, 0x02};  // inputs 1, 3 and 10
    ASSERT_EQ(0, mox_ded_multi_inport_copy_buffer(map, 2, mine.data(), 256, 0));
    std::vector<std::string> w = sim_.requests("11");
    ASSERT_EQ(8u, w.size());
    // There is one bitmap frame per card and segment: card 0 with mask 05 for inputs 1 and 3, and
    // card 1 with mask 02 for input 10, four segments each.
    EXPECT_EQ(0u, w[0].find("EB 5F 11 83 00 05 00"));
    EXPECT_EQ(0u, w[4].find("EB 5F 11 83 00 02 00"));
    for (uint8_t in : {1, 3, 10}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(mine, input_edid(in));
        EXPECT_EQ(0x0300, source(in));
    }
    // Input 2, on the same card but outside the mask, is left alone.
    EXPECT_EQ(before2, input_edid(2));
    EXPECT_EQ(0, source(2));

    // Card defaults, each card its own; a card whose pipe is gone is skipped.
    ASSERT_TRUE(sim_.ctl("card remove 2").empty());  // input board 1
    // Inputs 1 and 9, one on each card.
    const uint8_t both[2] = {0x01, 0x01};
    // The removed card makes the call return 3, yet card 0 is still handled. Input 10 on the
    // removed card keeps source 0x0300.
    EXPECT_EQ(3, mox_ded_multi_inport_copy_fatherboard(both, 2));
    EXPECT_EQ(board_default(0, 0), input_edid(1));
    EXPECT_EQ(0x0100, source(1));
    EXPECT_EQ(0x0300, source(9 + 1));
}

// ---- card command service ---------------------------------------------------------

TEST_F(DeviceCards, LookupRefusesBadPortsWithoutTheUart)
{
    clear_frames();
    uint8_t cp = 9;
    // Side 0 with port 0, side 2 and a null out-pointer fail with 1; port 18 fails with 2.
    EXPECT_EQ(1, mox_dst_cmd_preset(0, 0, &cp));
    EXPECT_EQ(1, mox_dst_cmd_preset(2, 1, &cp));
    EXPECT_EQ(1, mox_dst_cmd_preset(1, 1, nullptr));
    EXPECT_EQ(2, mox_dst_cmd_preset(1, 18, &cp));
    uint8_t buf[64];
    int len = 0;
    const uint8_t v[1] = {1};
    // Each refused call gives up before using the UART, as the empty frame list and the free lock
    // confirm.
    EXPECT_EQ(1, mox_dst_user_cmd80_02(1, 0, 81, buf, sizeof buf, &len));
    EXPECT_EQ(1, mox_dst_user_cmd80_03(1, 0, 81, v, 1));
    EXPECT_EQ(1, mox_dst_user_cmd80_03(1, 1, 81, v, 0));
    EXPECT_EQ(1, mox_dst_user_cmd80_07(1, 0, 81, 1));
    EXPECT_EQ(1, mox_dst_user_cmd80_04(1, 1, 120, buf, sizeof buf, &len));
    EXPECT_TRUE(sim_.ctl("frames").empty());
    EXPECT_TRUE(lock_free());

    // The test board: its output is card port 2, its input card port 1.
    ASSERT_EQ(0, mox_dst_cmd_preset(1, 17, &cp));
    EXPECT_EQ(1, cp);
    ASSERT_EQ(0, mox_dst_cmd_backset(1, 17));
    ASSERT_EQ(0, mox_dst_cmd_preset(0, 17, &cp));
    EXPECT_EQ(0, cp);
    ASSERT_EQ(0, mox_dst_cmd_backset(0, 17));
    // Port 4 is position 1 on output board 1, so it is card port 1.
    ASSERT_EQ(0, mox_dst_cmd_preset(1, 4, &cp));
    EXPECT_EQ(1, cp);
    ASSERT_EQ(0, mox_dst_cmd_backset(1, 4));
    // A pulled card cannot be reached.
    ASSERT_TRUE(sim_.ctl("card remove 6").empty());
    // Slot 6 is output board 1, which holds ports 3-4. Once it is removed, preset fails with 3 and
    // the list command with 1.
    EXPECT_EQ(3, mox_dst_cmd_preset(1, 3, &cp));
    EXPECT_EQ(1, mox_dst_user_cmd80_08(1, 3, buf, sizeof buf, &len));
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceCards, BassAndTrebleCorrections)
{
    uint8_t v[1] = {5};
    clear_frames();
    // Bass (function 87) is shifted by 43 on its way to the card, while the caller's buffer keeps
    // 5.
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 1, 87, v, 1));
    EXPECT_EQ(5, v[0]);
    EXPECT_EQ(Bytes{48}, subfun(1, 1, 87));  // 5 + 43 on the card
    bool sent = false;
    // The frame carries card port 01, function 0x57 (87) and the shifted value 0x30 (48).
    for (const std::string& f : sim_.requests("80"))
        sent = sent || f.find("EB 5F 80 04 01 00 57 30 0F") == 0;
    EXPECT_TRUE(sent);
    // The hook records the user's value, not the card's.
    EXPECT_TRUE((Recorded{1, 1, 87, {5}} == g_set.at(0)));
    // The audio follow-up unmutes the port.
    EXPECT_EQ(Bytes{1}, subfun(1, 1, 91));
    // Function 91 is set to 1 after the bass and is recorded as the second entry.
    EXPECT_TRUE((Recorded{1, 1, 91, {1}} == g_set.at(1)));

    uint8_t buf[64];
    int len = 0;
    ASSERT_EQ(0, mox_dst_user_cmd80_02(1, 1, 87, buf, sizeof buf, &len));
    // Reading back removes the 43 again.
    EXPECT_EQ(Bytes{5}, Bytes(buf, buf + len));
    // A card without bass refuses the read: the refusal byte is not a shifted value.
    ASSERT_EQ(0, mox_dst_user_cmd80_02(0, 1, 87, buf, sizeof buf, &len));
    // Input port 1 on input board 0 has no function 87.
    EXPECT_EQ(Bytes{0xF2}, Bytes(buf, buf + len));
    // Treble at 5 is sent as it is.
    uint8_t t[1] = {7};
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 1, 88, t, 1));
    // Treble (function 88) is not shifted.
    EXPECT_EQ(Bytes{7}, subfun(1, 1, 88));
    ASSERT_EQ(0, mox_dst_user_cmd80_02(1, 1, 88, buf, sizeof buf, &len));
    EXPECT_EQ(Bytes{7}, Bytes(buf, buf + len));
    // Their attributes show the range 0-15.
    ASSERT_EQ(0, mox_dst_user_cmd80_09(1, 1, 87, buf, sizeof buf, &len));
    // The card holds 0 at index 5 of function 87's attributes, but the reply shows 15 there.
    // Function 84's attributes pass through unchanged.
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 15, 0, 58}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_dst_user_cmd80_09(1, 1, 84, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{1, 1, 0, 0, 0, 100}), Bytes(buf, buf + len));
    // A refused set leaves the caller's value and records nothing.
    g_set.clear();
    uint8_t two[2] = {5, 5};
    // A two-byte value for a one-byte function is refused with 4.
    EXPECT_EQ(4, mox_dst_user_cmd80_03(1, 1, 87, two, 2));
    EXPECT_EQ(5, two[0]);
    EXPECT_TRUE(g_set.empty());
}

TEST_F(DeviceCards, WhatIsRecordedAfterASet)
{
    const uint8_t two[1] = {2}, one[1] = {1}, five[1] = {5}, sixty[1] = {60};
    // Function 1 set to 2 reaches the card but is not recorded; set to 1, it is recorded.
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 1, 1, two, 1));
    EXPECT_EQ(Bytes{2}, subfun(1, 1, 1));
    EXPECT_FALSE(recorded(1, 1, 1));
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 1, 1, one, 1));
    EXPECT_TRUE((Recorded{1, 1, 1, {1}} == g_set.back()));
    // Function 73 is recorded as 0, although 5 was sent, and no function 91 follows it.
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 1, 73, five, 1));
    EXPECT_TRUE((Recorded{1, 1, 73, {0}} == g_set.back()));
    EXPECT_FALSE(recorded(1, 1, 91));
    // Function 81 set on port 2 changes only port 2. The value is recorded, then function 91
    // follows as the last record.
    ASSERT_EQ(0, mox_dst_user_cmd80_03(1, 2, 81, sixty, 1));
    EXPECT_EQ(Bytes{60}, subfun(1, 2, 81));
    EXPECT_EQ(Bytes{50}, subfun(1, 1, 81));
    EXPECT_TRUE((Recorded{1, 2, 81, {60}} == g_set.at(g_set.size() - 2)));
    EXPECT_TRUE((Recorded{1, 2, 91, {1}} == g_set.back()));
    EXPECT_EQ(Bytes{1}, subfun(1, 2, 91));
}

TEST_F(DeviceCards, StepListAttributesAndPassThrough)
{
    // A step of +1 on function 81 moves 50 to 51, and function 91 follows it just as after a set.
    ASSERT_EQ(0, mox_dst_user_cmd80_07(1, 1, 81, 1));
    EXPECT_EQ(Bytes{51}, subfun(1, 1, 81));
    EXPECT_TRUE((Recorded{1, 1, 91, {1}} == g_set.back()));
    // An id the port does not list is refused with 4.
    EXPECT_EQ(4, mox_dst_user_cmd80_07(1, 1, 99, 1));

    uint8_t buf[200];
    int len = 0;
    ASSERT_EQ(0, mox_dst_user_cmd80_08(1, 1, buf, sizeof buf, &len));
    // The list returns the port's function ids in the order the chassis lists them.
    EXPECT_EQ((Bytes{1, 36, 73, 81, 84, 87, 88, 91}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_dst_user_cmd80_01(1, 1, buf, sizeof buf, &len));
    // The first byte is the card type: 42 for output board 0 and 43 for the output test board.
    EXPECT_EQ(42, buf[0]);
    ASSERT_EQ(0, mox_dst_user_cmd80_01(1, 17, buf, sizeof buf, &len));
    EXPECT_EQ(43, buf[0]);

    uint8_t pass[8] = {9, 1, 2, 3};
    int rlen = 0;
    // The pass-through reply overwrites the caller's buffer, and rlen gives its length.
    ASSERT_EQ(0, mox_dst_user_cmd80_05(0, 1, pass, 4, sizeof pass, &rlen));
    EXPECT_EQ((Bytes{0, 1, 2, 3}), Bytes(pass, pass + rlen));
    ASSERT_EQ(0, mox_dst_user_cmd80_06(0, 1, pass, 4, sizeof pass, &rlen));
    EXPECT_EQ((Bytes{1, 1, 2, 3}), Bytes(pass, pass + rlen));
    // Never more than the caller's buffer.
    uint8_t small[4] = {0, 7, 7, 7};
    // A capacity of 2 caps the reply at 2 bytes, so small[2] keeps its 7. A 4-byte request with
    // capacity 2 is refused with 1.
    ASSERT_EQ(0, mox_dst_user_cmd80_05(0, 1, small, 2, 2, &rlen));
    EXPECT_EQ(2, rlen);
    EXPECT_EQ(7, small[2]);
    EXPECT_EQ(1, mox_dst_user_cmd80_05(0, 1, small, 4, 2, &rlen));
}

TEST_F(DeviceCards, HdcpAndBlankingSetters)
{
    // Input board 3 lists function 155: the mode is sent inverted as its low byte.
    ASSERT_EQ(0, mox_dst_set_inport_HDCP(7, 1));
    // Inputs 7 and 8 are board 3, positions 0 and 1. Mode 1 reaches the card as {0, 0} and mode 0
    // as {0, 1}.
    EXPECT_EQ((Bytes{0, 0}), subfun(0, 7, 155));
    ASSERT_EQ(0, mox_dst_set_inport_HDCP(8, 0));
    EXPECT_EQ((Bytes{0, 1}), subfun(0, 8, 155));
    EXPECT_TRUE((Recorded{0, 8, 155, {0, 1}} == g_set.back()));
    // The ordinary input card has function 110.
    ASSERT_EQ(0, mox_dst_set_inport_HDCP(1, 2));
    // Function 110 takes the mode unchanged.
    EXPECT_EQ(Bytes{2}, subfun(0, 1, 110));
    EXPECT_TRUE((Recorded{0, 1, 110, {2}} == g_set.back()));
    // The test board has neither.
    EXPECT_EQ(1, mox_dst_set_inport_HDCP(17, 1));
    // Reading back: 155 is on with a second byte of 0, 110 with any byte but 0.
    struct {
        uint8_t in;
        uint8_t mode;
    } const reads[] = {{7, 1}, {8, 0}, {1, 1}};
    // The read maps the stored 2 on input 1 to 1.
    for (const auto& r : reads) {
        uint8_t mode = 9;
        EXPECT_EQ(1, mox_dst_inport_has_HDCP_setting(r.in)) << int(r.in);
        ASSERT_EQ(0, mox_dst_get_inport_HDCP(r.in, &mode)) << int(r.in);
        EXPECT_EQ(r.mode, mode) << int(r.in);
    }
    uint8_t mode = 9;
    EXPECT_EQ(0, mox_dst_inport_has_HDCP_setting(17));
    // The test board has no HDCP function, so the read fails with 1.
    EXPECT_EQ(1, mox_dst_get_inport_HDCP(17, &mode));

    clear_frames();
    ASSERT_EQ(0, mox_dst_set_outport_HDCP(2, 1));
    ASSERT_EQ(0, mox_dst_set_outport_HDCP(2, 2));
    // Output HDCP goes out as command 03 for card port 01, with mode 1 sent as 01 and mode 2 as
    // 00.
    std::vector<std::string> w = sim_.requests("03");
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(0u, w[0].find("EB 5F 03 02 01 01 0F"));
    EXPECT_EQ(0u, w[1].find("EB 5F 03 02 01 00 0F"));

    // The blanking level is kept in the model and sent as command 05 to card port 00 of output
    // board 1, which is port 3.
    ASSERT_EQ(0, mox_dst_set_outport_time_black(3, 11));
    uint8_t level = 0;
    ASSERT_EQ(0, mox_dev_outport_get_time_black(3, &level));
    EXPECT_EQ(11, level);
    w = sim_.requests("05");
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(0u, w[0].find("EB 5F 05 02 00 0B 0F"));

    ASSERT_TRUE(sim_.ctl("fault 6 silent").empty());
    // A silent card gives 3, a removed card gives 2, and port 0 gives 1.
    EXPECT_EQ(3, mox_dst_set_outport_HDCP(3, 1));
    ASSERT_TRUE(sim_.ctl("card remove 6").empty());
    EXPECT_EQ(2, mox_dst_set_outport_HDCP(3, 1));
    EXPECT_EQ(1, mox_dst_set_outport_time_black(0, 1));
}

TEST_F(DeviceCards, ConfigurationCheckAndPortReset)
{
    // Function 84, with the attribute flag set, returns 0 and asks for port 1's entry to be read
    // again. Function 81 returns 2 and asks nothing, and function 36 on port 2 returns 0 and asks
    // for port 2.
    EXPECT_EQ(0, mox_dst_port_check_update_json(1, 1, 84));  // attribute flag set
    EXPECT_EQ(2, mox_dst_port_check_update_json(1, 1, 81));  // flag clear
    EXPECT_EQ(0, mox_dst_port_check_update_json(1, 2, 36));
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {1, 2}}), g_update);

    Bytes mine = other_edid();
    ASSERT_EQ(0, mox_ded_inport_copy_buffer(2, mine.data(), 256));
    g_update.clear();
    // A factory reset of input 2 restores board 0's default EDID and source 0x0100, with one
    // update request.
    ASSERT_EQ(0, mox_dst_port_reset_factory(0, 2));
    EXPECT_EQ(board_default(0, 0), input_edid(2));
    EXPECT_EQ(0x0100, source(2));
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>{{0, 2}}), g_update);

    // Option 3 locks the keys and option 2 unlocks them.
    ASSERT_EQ(0, mox_dst_kb_lock_opt(3));
    uint8_t lock = 0;
    ASSERT_EQ(0, mox_dev_get_KB_lock_state(&lock));
    EXPECT_EQ(1, lock);
    ASSERT_EQ(0, mox_dst_kb_lock_opt(2));
    ASSERT_EQ(0, mox_dev_get_KB_lock_state(&lock));
    EXPECT_EQ(0, lock);
}

// The matrix service's port parameter: the value the card took is recorded,
// then the port's entry is read again, unless the caller (the import) says
// not to; a value no card took is neither recorded nor followed up.
TEST_F(DeviceCards, MatrixServicePortParameter)
{
    const uint8_t v[1] = {40};
    // One row per case; name labels the failure messages.
    struct Case {
        const char* name;
        uint8_t phy;
        MTX_PARAM_AFTER after;
        bool ok;
        std::vector<std::pair<uint8_t, uint8_t>> updates;
    } const cases[] = {
        {"entry read again", 1, em_mtx_after_refresh, true, {{1, 1}}},
        {"import", 2, em_mtx_after_none, true, {}},
        {"no such port", 0, em_mtx_after_refresh, false, {}},
    };
    // Both lists are cleared for each case, so each row sees only its own records and update
    // requests.
    for (const Case& c : cases) {
        g_set.clear();
        g_update.clear();
        EXPECT_EQ(c.ok, mox_mtx_port_param(1, c.phy, 84, v, 1, c.after) == 0) << c.name;
        EXPECT_EQ(c.ok, recorded(1, c.phy, 84)) << c.name;
        EXPECT_EQ(c.updates, g_update) << c.name;
        if (c.ok) {
            // The card's value is checked only when the set succeeded.
            EXPECT_EQ(Bytes{40}, subfun(1, c.phy, 84)) << c.name;
        }
    }
}

}  // namespace
