// Register access and the card UART protocol against the chassis simulator,
// over its real EPLD socket and card UART pseudo-terminal. Runs in the
// sandbox: /dev/sppchar and /dev/ttyPSC4 point at the simulator's nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_sim_fixture.h"
#include "mox_basespp.h"
#include "mox_device.h"
#include "mox_exfunction.h"
#include "mox_hwwait.h"
#include "mox_subprotocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

using mox_test::edid_checksums_ok;
using mox_test::lock_free;
using mox_test::SimProcess;

// Power register writes from the simulator's register log: (address, value).
std::vector<std::pair<int, int>> writes(const std::vector<std::string>& log, int lo, int hi)
{
    // Each log line is read as three whitespace-separated fields: sequence, hex address and hex
    // value. Only writes whose address lies in [lo, hi] are kept, in log order. An address field
    // that does not parse reads as 0.
    std::vector<std::pair<int, int>> out;
    for (const std::string& l : log) {
        std::istringstream ss(l);
        std::string seq, addr, val;
        ss >> seq >> addr >> val;
        int a = static_cast<int>(strtol(addr.c_str(), nullptr, 16));
        if (a >= lo && a <= hi)
            out.emplace_back(a, static_cast<int>(strtol(val.c_str(), nullptr, 16)));
    }
    return out;
}

// Card UART request frames with this command id in the simulator's frame log.
int requests_with_id(const std::vector<std::string>& frames, const std::string& id)
{
    // Counts frames whose text contains " req EB 5F <id> ". The spaces around the id keep a longer
    // id holding the same digits from matching.
    int n = 0;
    for (const std::string& l : frames)
        if (l.find(" req EB 5F " + id + " ") != std::string::npos)
            n++;
    return n;
}

class DeviceSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty simulator path means there is nothing to start, so every test of both fixtures
        // is skipped.
        if (std::string(MOX_SIM_PATH).empty())
            GTEST_SKIP() << "the simulator is not part of this build";
        // The simulator is started with the fixture's port count, so DeviceSim64 gets a 64-port
        // chassis.
        ASSERT_TRUE(sim_.start(box())) << "mox_sim did not come up";
        // Init order: the external-function layer must report the EPLD link open first, then the
        // device class takes the box type, and the sub-protocol takes box/8 (2 for 16 ports, 8 for
        // 64). Powering every board on last makes each test start with all cards up.
        ASSERT_EQ(0, mox_exf_class_init());
        ASSERT_EQ(1, mox_bspp_is_open());
        // The wait scale must be 20, or the timing-based counts below would not hold.
        ASSERT_EQ(20u, mox_hwwait_get_scale());
        ASSERT_EQ(0, mox_dev_class_init(box() == 64 ? em_box_type_64 : em_box_type_16));
        ASSERT_EQ(0, mox_sbprtl_class_init(box() / 8, 1));
        ASSERT_EQ(0, mox_exf_board_power_all(1));
    }
    void TearDown() override
    {
        // Shuts down in the reverse order of SetUp, stopping the simulator last.
        mox_sbprtl_class_destroy();
        mox_dev_class_destroy();
        mox_exf_class_destroy();
        sim_.stop();
    }
    // Port count of the simulated chassis; DeviceSim64 overrides it with 64.
    virtual int box() const { return 16; }
    SimProcess sim_;
};

class DeviceSim64 : public DeviceSim {
protected:
    int box() const override { return 64; }
};

TEST_F(DeviceSim, PowerSequencingWrites24Steps)
{
    ASSERT_TRUE(sim_.ctl("reglog clear").empty());
    ASSERT_EQ(0, mox_exf_board_power_all(1));
    auto w = writes(sim_.ctl("reglog"), 0x01C, 0x01E);
    // 8 steps × 3 power registers (0x01C-0x01E) gives 24 writes. At each step all three registers
    // get (2<<step)-1, so one more bit turns on per step: 1, 3, 7, ..., 255.
    ASSERT_EQ(24u, w.size());
    for (int step = 0; step < 8; step++) {
        for (int g = 0; g < 3; g++) {
            SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(g));
            EXPECT_EQ(0x01C + g, w[step * 3 + g].first);
            EXPECT_EQ((2 << step) - 1, w[step * 3 + g].second);
        }
    }
    ASSERT_TRUE(sim_.ctl("reglog clear").empty());
    // Powering off skips the steps and writes 0 once to each register.
    ASSERT_EQ(0, mox_exf_board_power_all(0));
    w = writes(sim_.ctl("reglog"), 0x01C, 0x01E);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0x01C, 0}, {0x01D, 0}, {0x01E, 0}}), w);
}

// The run lamp (LED 0) changes state on every 22nd main-loop pass.
TEST_F(DeviceSim, RunLampTogglesEvery22Passes)
{
    // Reads the value of LED register 0x02E from the simulator; returns -1 when it is not listed.
    auto lamp = [this] {
        for (const std::string& l : sim_.ctl("leds"))
            if (l.rfind("0x02E ", 0) == 0)
                return std::stoi(l.substr(6));
        return -1;
    };
    // The count starts at init; the first change switches the lamp on.
    ASSERT_GE(lamp(), 0);
    // In each round, 21 calls leave the lamp as it was and the 22nd flips it. The expected state
    // after each round alternates 1, 0, 1.
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        int before = lamp();
        for (int pass = 0; pass < 21; pass++)
            mox_sys_run_lamp();
        EXPECT_EQ(before, lamp()) << "changed before the 22nd pass";
        mox_sys_run_lamp();
        EXPECT_EQ(round % 2, lamp()) << "no change on the 22nd pass";
    }
}

TEST_F(DeviceSim, PresenceAndChassisSize)
{
    uint16_t ports = 0;
    ASSERT_EQ(0, mox_exf_device_box_version(&ports));
    EXPECT_EQ(16, ports);
    uint8_t bit = 0;
    // Groups 0 and 1 hold boards 0-7 each, and all of them must be online. Group 2 board 0 is also
    // checked.
    for (uint8_t g = 0; g < 2; g++)
        for (uint8_t b = 0; b < 8; b++) {
            ASSERT_EQ(0, mox_exf_board_is_online(g, b, &bit));
            EXPECT_EQ(1, bit);
        }
    ASSERT_EQ(0, mox_exf_board_is_online(2, 0, &bit));
    EXPECT_EQ(1, bit);
    ASSERT_TRUE(sim_.ctl("card remove 14").empty());  // output board 5
    ASSERT_EQ(0, mox_exf_board_is_online(1, 5, &bit));
    EXPECT_EQ(0, bit);
    // A card forced off is present but not active.
    uint8_t active = 1;
    // A forced-off card is present but not active, and opening its pipe returns 2.
    ASSERT_EQ(0, mox_exf_board_power_force(0, 1, 0));
    ASSERT_EQ(0, mox_exf_board_is_active(0, 1, &active));
    EXPECT_EQ(0, active);
    EXPECT_EQ(2, mox_exf_board_uartpipe_open(0, 1));
    ASSERT_EQ(0, mox_exf_board_power_force(0, 1, 1));
    ASSERT_EQ(0, mox_exf_board_is_active(0, 1, &active));
    EXPECT_EQ(1, active);
    // An out-of-range group (3) or board (8) returns 1.
    EXPECT_EQ(1, mox_exf_board_is_online(3, 0, &bit));
    EXPECT_EQ(1, mox_exf_board_is_online(0, 8, &bit));
}

TEST_F(DeviceSim, EmptySlotPipeIsRefusedWithoutTheLock)
{
    ASSERT_TRUE(sim_.ctl("card remove 3").empty());  // input board 2
    // Open and close on the empty slot return 2 without taking the lock and without selecting any
    // pipe.
    EXPECT_EQ(2, mox_exf_board_uartpipe_open(0, 2));
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(MOX_EXF_LINK_NONE, mox_exf_board_uartpipe_get_select());
    EXPECT_EQ(2, mox_exf_board_uartpipe_close(0, 2));
    // Marking the board online in the device table does not get past the empty slot: preset
    // returns 3 and the lock stays free.
    ASSERT_EQ(0, mox_dev_board_set_online(0, 2, em_board_online_Y));
    EXPECT_EQ(3, mox_dev_board_uart_preset(0, 2));
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(1, mox_exf_board_uartpipe_open(4, 0));
    EXPECT_EQ(1, mox_exf_board_uartpipe_open(0, 8));
}

TEST_F(DeviceSim, NestedOpenSelectsOnceAndHoldsTheLock)
{
    ASSERT_TRUE(sim_.ctl("reglog clear").empty());
    // Opening the same pipe twice writes the selection only once. 0x018 gets 0x00 and 0x01A gets
    // 0xF7, which is bit 3 low for board 3. The select value 0x0103 is group 1, board 3.
    ASSERT_EQ(0, mox_exf_board_uartpipe_open(1, 3));
    ASSERT_EQ(0, mox_exf_board_uartpipe_open(1, 3));
    EXPECT_EQ(0x0103, mox_exf_board_uartpipe_get_select());
    auto w = writes(sim_.ctl("reglog"), 0x018, 0x01B);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0x018, 0x00}, {0x01A, 0xF7}}), w);
    EXPECT_FALSE(lock_free());
    // Closing a board that is not open returns 2 and leaves the lock held.
    EXPECT_EQ(2, mox_exf_board_uartpipe_close(1, 2));
    // Each open needs its own close; the lock is released only at the second close.
    ASSERT_EQ(0, mox_exf_board_uartpipe_close(1, 3));
    EXPECT_FALSE(lock_free());
    ASSERT_EQ(0, mox_exf_board_uartpipe_close(1, 3));
    EXPECT_TRUE(lock_free());
    // The selection stays until another pipe is opened; that one closes all first.
    EXPECT_EQ(0x0103, mox_exf_board_uartpipe_get_select());
    ASSERT_TRUE(sim_.ctl("reglog clear").empty());
    // Opening another pipe first writes 0xFF to all four select registers 0x018-0x01B. It then
    // writes 0x00 to 0x018 and 0xFE to 0x01B (bit 0 low), and the selection becomes 0x0200.
    ASSERT_EQ(0, mox_dev_board_uart_preset(1, 8));  // the test board: auxiliary pipe 0
    EXPECT_EQ(0x0200, mox_exf_board_uartpipe_get_select());
    w = writes(sim_.ctl("reglog"), 0x018, 0x01B);
    std::vector<std::pair<int, int>> want = {{0x018, 0xFF}, {0x019, 0xFF}, {0x01A, 0xFF},
                                             {0x01B, 0xFF}, {0x018, 0x00}, {0x01B, 0xFE}};
    EXPECT_EQ(want, w);
    ASSERT_EQ(0, mox_dev_board_uart_backset(1, 8));
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceSim, PipeBracketsKeepThreadsApart)
{
    // Two threads talk to two different cards at once; every answer matches its card.
    std::atomic<int> bad{0};
    // Each pass opens the pipe, reads the board attributes, checks the type byte and closes the
    // pipe again. A type that does not match means the other thread's card answered.
    auto worker = [&bad](uint8_t ioflag, uint8_t b, uint8_t want_type) {
        for (int i = 0; i < 10; i++) {
            if (mox_dev_board_uart_preset(ioflag, b) != 0) {
                bad++;
                continue;
            }
            uint8_t attr[64];
            int len = 0;
            if (mox_sbprtl_get_boardattr(attr, sizeof attr, &len, 1) != 0 || len < 4 || attr[0] != want_type)
                bad++;
            mox_dev_board_uart_backset(ioflag, b);
        }
    };
    // Input board 1 answers with type 41 and output board 6 with type 42, so any crossed answer is
    // counted as bad.
    std::thread a(worker, 0, 1, 41);
    std::thread b(worker, 1, 6, 42);
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceSim, InputCardCommandsRoundTrip)
{
    ASSERT_EQ(0, mox_dev_board_uart_preset(0, 0));
    uint8_t buf[256];
    int len = 0;
    ASSERT_EQ(0, mox_sbprtl_get_boardattr(buf, sizeof buf, &len, 1));
    ASSERT_GE(len, 4);
    // Input boards report type 41, then 0x10, with 3 in the fourth byte.
    EXPECT_EQ(41, buf[0]);
    EXPECT_EQ(0x10, buf[1]);
    EXPECT_EQ(3, buf[3]);
    // Once the attributes are stored, port 1 reports sub-function 125.
    ASSERT_EQ(0, mox_dev_board_set_attribute(0, 0, buf, len));
    EXPECT_EQ(1, mox_dev_inport_isHave_subfun(1, 125));

    ASSERT_EQ(0, mox_sbprtl_get_inSinfor(buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{0xE0, 0xE0}), Bytes(buf, buf + len));
    EXPECT_EQ(0, mox_sbptrl_inboard_isbusy());

    uint8_t edid[256];
    ASSERT_EQ(0, mox_sbprtl_iedid_read(2, edid, sizeof edid, &len));
    ASSERT_EQ(256, len);
    EXPECT_EQ((Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), Bytes(edid, edid + 8));
    EXPECT_TRUE(edid_checksums_ok(edid));

    // A 256-byte EDID goes in four segments, a 128- or 255-byte one in two.
    uint8_t mine[256];
    // A pattern that differs from the card's own EDID: byte i holds (i*7+3) mod 256.
    for (int i = 0; i < 256; i++)
        mine[i] = static_cast<uint8_t>(i * 7 + 3);
    struct Write {
        int len, segments;
    } cases[] = {{256, 4}, {128, 2}, {255, 2}};
    for (const Write& w : cases) {
        SCOPED_TRACE(w.len);
        ASSERT_TRUE(sim_.ctl("frames clear").empty());
        ASSERT_EQ(0, mox_sbprtl_iedid_write(2, 0, mine, w.len));
        // Only segments*64 bytes are compared. A 255-byte write is sent as two 64-byte segments,
        // so only its first 128 bytes reach the card.
        EXPECT_EQ(w.segments, requests_with_id(sim_.ctl("frames"), "11"));
        uint8_t back[256];
        ASSERT_EQ(0, mox_sbprtl_iedid_read(2, back, sizeof back, &len));
        EXPECT_EQ(Bytes(mine, mine + w.segments * 64), Bytes(back, back + w.segments * 64));
    }
    // A 127-byte EDID is refused with 240.
    EXPECT_EQ(240, mox_sbprtl_iedid_write(2, 0, mine, 127));
    // Back to the card's own EDID.
    EXPECT_EQ(1, mox_sbprtl_iedid_default(2, 0, 0));
    uint8_t again[256];
    ASSERT_EQ(0, mox_sbprtl_iedid_read(2, again, sizeof again, &len));
    EXPECT_EQ(Bytes(edid, edid + 256), Bytes(again, again + 256));
    // Both ports at once through the bitmap form.
    ASSERT_EQ(0, mox_sbprtl_iedid_write(0x03, 1, mine, 256));
    ASSERT_EQ(0, mox_sbprtl_iedid_read(1, again, sizeof again, &len));
    EXPECT_EQ(Bytes(mine, mine + 256), Bytes(again, again + 256));

    ASSERT_EQ(0, mox_sbprtl_get_inSformat(1, buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    ASSERT_EQ(0, mox_sbptrl_subfun_get_allID(1, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 20, 21, 22, 30, 64, 65, 66, 67, 68, 69, 70, 110, 125}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(1, 125, buf, sizeof buf, &len));
    // Raw temperature bytes: a leading 0, then 36 and 5.
    EXPECT_EQ((Bytes{0x00, 36, 5}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbptrl_update_get_info(2, buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    // Bypass command 0x12 with one payload byte gives a 2-byte answer.
    ASSERT_EQ(0, mox_sbptrl_bypass_cmd(0x12, Bytes{0x01}.data(), 1, buf, sizeof buf, &len));
    EXPECT_EQ(2, len);
    EXPECT_EQ(1, mox_sbptrl_inboard_reset());
    ASSERT_EQ(0, mox_dev_board_uart_backset(0, 0));
}

TEST_F(DeviceSim, OutputCardCommandsRoundTrip)
{
    ASSERT_EQ(0, mox_dev_board_uart_preset(1, 1));
    uint8_t buf[256];
    int len = 0;
    ASSERT_EQ(0, mox_sbprtl_get_outLinfor(buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{0xE0, 0xE0}), Bytes(buf, buf + len));
    // The simulator answers with nothing or a non-error line. After the display disconnects, bit 7
    // of the second status byte must be clear.
    auto answer = sim_.ctl("display 4 disconnect");
    ASSERT_TRUE(answer.empty() || answer[0].rfind("ERR", 0) != 0);
    ASSERT_EQ(0, mox_sbprtl_get_outLinfor(buf, sizeof buf, &len));
    ASSERT_EQ(2, len);
    EXPECT_EQ(0, buf[1] & 0x80);

    uint8_t edid[256];
    ASSERT_EQ(0, mox_sbprtl_oedid_read(1, edid, sizeof edid, &len));
    EXPECT_EQ(256, len);
    EXPECT_TRUE(edid_checksums_ok(edid));

    EXPECT_EQ(1, mox_sbptrl_set_outp_HDCP(1, 0));
    EXPECT_EQ(1, mox_sbptrl_set_outp_delay(2, 5));
    EXPECT_EQ(1, mox_sbptrl_outp_swready(2, 0, 0));
    const uint8_t fmt[3] = {1, 2, 3};
    EXPECT_EQ(1, mox_sbprtl_set_outSformat(1, fmt, 3));
    ASSERT_EQ(0, mox_sbptrl_get_scalerinfor(buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    // Port 3 is refused with 241, while port 1 was accepted.
    EXPECT_EQ(241, mox_sbptrl_set_outp_HDCP(3, 0));

    // Sub-functions: list, read, set, step, attribute, information.
    ASSERT_EQ(0, mox_sbptrl_subfun_get_allID(2, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 8, 20, 21, 22, 30, 36, 64, 65, 66, 67, 68, 69, 70, 81, 84, 87, 88, 91, 94, 125}), Bytes(buf, buf + len));
    // The volume starts at 50 on port 2. Setting 60 and then stepping by 1 gives 61, and port 1
    // still reads 50, so the ports are kept apart.
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(2, 81, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{50}), Bytes(buf, buf + len));
    const uint8_t v60[1] = {60};
    EXPECT_EQ(0, mox_sbptrl_subfun_set_value(2, 81, v60, 1));
    EXPECT_EQ(0, mox_sbptrl_subfun_opt_value(2, 81, 1));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(2, 81, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{61}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(1, 81, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{50}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_attribute(2, 81, buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    ASSERT_EQ(0, mox_sbptrl_subfun_get_information(2, 81, buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    // A function the card lacks: the set is refused.
    EXPECT_EQ(4, mox_sbptrl_subfun_set_value(2, 99, v60, 1));
    EXPECT_EQ(1, mox_sbptrl_outboard_reset());

    ASSERT_EQ(0, mox_sbptrl_update_get_buffer_size(buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    ASSERT_EQ(0, mox_sbptrl_update_get_uart_speed(buf, sizeof buf, &len));
    EXPECT_GE(len, 1);
    // Both update setters are refused with 242.
    EXPECT_EQ(242, mox_sbptrl_update_set_buffer_size(5));
    EXPECT_EQ(242, mox_sbptrl_update_set_uart_speed(12));
    ASSERT_EQ(0, mox_dev_board_uart_backset(1, 1));
}

TEST_F(DeviceSim, FaultyCardsFailTheirExchanges)
{
    ASSERT_TRUE(sim_.ctl("fault 5 silent").empty());  // output board 0
    ASSERT_EQ(0, mox_dev_board_uart_preset(1, 0));
    mox_sbprtl_optcmd cmd;
    const uint8_t pl[1] = {0x01};
    mox_sbprtl_build_frame(&cmd, 0x02, pl, 1, MOX_SBPRTL_END);
    // A silent card makes the raw exchange return 8 after the 300 timeout. A read then fails with
    // 1, while the HDCP set returns 0.
    EXPECT_EQ(8, mox_sbprtl_cmd_process(&cmd, 300));
    uint8_t buf[16];
    int len = 0;
    EXPECT_EQ(1, mox_sbprtl_get_outLinfor(buf, sizeof buf, &len));
    EXPECT_EQ(0, mox_sbptrl_set_outp_HDCP(1, 1));
    ASSERT_EQ(0, mox_dev_board_uart_backset(1, 0));

    ASSERT_TRUE(sim_.ctl("fault 1 garbled").empty());  // input board 0
    ASSERT_EQ(0, mox_dev_board_uart_preset(0, 0));
    // Garbled answers make both reads return 2.
    EXPECT_EQ(2, mox_sbprtl_get_inSinfor(buf, sizeof buf, &len));
    EXPECT_EQ(2, mox_sbprtl_get_boardattr(buf, sizeof buf, &len, 1));
    ASSERT_EQ(0, mox_dev_board_uart_backset(0, 0));

    // A board in error state is skipped unless debug mode is on.
    ASSERT_EQ(0, mox_dev_board_set_online(0, 3, em_board_online_ERROR));
    // A board in the ERROR state is refused with 2. In debug mode the same preset and backset
    // succeed.
    EXPECT_EQ(2, mox_dev_board_uart_preset(0, 3));
    mox_dev_class_debug(1);
    EXPECT_EQ(0, mox_dev_board_uart_preset(0, 3));
    EXPECT_EQ(0, mox_dev_board_uart_backset(0, 3));
    mox_dev_class_debug(0);
    EXPECT_TRUE(lock_free());
}

TEST_F(DeviceSim64, TwoBytePortIdsReachTheRightPort)
{
    uint16_t ports = 0;
    ASSERT_EQ(0, mox_exf_device_box_version(&ports));
    EXPECT_EQ(64, ports);
    uint8_t buf[256];
    int len = 0;
    // On the 64-port chassis, port 6 takes the new value and neighbouring port 5 keeps 50. The
    // link report grows to 8 bytes.
    ASSERT_EQ(0, mox_dev_board_uart_preset(1, 0));
    const uint8_t v70[1] = {70};
    ASSERT_EQ(0, mox_sbptrl_subfun_set_value(6, 81, v70, 1));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(6, 81, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{70}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbptrl_subfun_get_value(5, 81, buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{50}), Bytes(buf, buf + len));
    ASSERT_EQ(0, mox_sbprtl_get_outLinfor(buf, sizeof buf, &len));
    EXPECT_EQ(8, len);
    ASSERT_EQ(0, mox_dev_board_uart_backset(1, 0));

    ASSERT_EQ(0, mox_dev_board_uart_preset(0, 1));
    uint8_t before7[256], mine[256], back[256];
    ASSERT_EQ(0, mox_sbprtl_iedid_read(7, before7, sizeof before7, &len));
    for (int i = 0; i < 256; i++)
        mine[i] = static_cast<uint8_t>(255 - i);
    // Writing port 8's EDID leaves port 7's unchanged.
    ASSERT_EQ(0, mox_sbprtl_iedid_write(8, 0, mine, 256));
    ASSERT_EQ(0, mox_sbprtl_iedid_read(8, back, sizeof back, &len));
    EXPECT_EQ(Bytes(mine, mine + 256), Bytes(back, back + 256));
    ASSERT_EQ(0, mox_sbprtl_iedid_read(7, back, sizeof back, &len));
    EXPECT_EQ(Bytes(before7, before7 + 256), Bytes(back, back + 256));
    ASSERT_EQ(0, mox_sbprtl_get_inSinfor(buf, sizeof buf, &len));
    EXPECT_EQ(8, len);
    ASSERT_EQ(0, mox_dev_board_uart_backset(0, 1));
}

}  // namespace
