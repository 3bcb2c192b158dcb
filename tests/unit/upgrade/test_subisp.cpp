// Configuring the card programming pass-through against the chassis
// simulator: the card pair's power, the card line held for the card, and
// refused configurations that change nothing. Each test runs in a process of
// its own (the hold lasts for the process, as it lasts until the restart).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device_sim_fixture.h"
#include "mox_basespp.h"
#include "mox_device.h"
#include "mox_exfunction.h"
#include "mox_subisp.h"
#include "mox_subprotocol.h"

namespace {

using mox_test::lock_free;
using mox_test::SimProcess;

const UART_PARAM k_line = {115200, em_uart_param_parity_E, em_uart_param_databits_8, em_uart_param_stopbits_1};

int reg(SimProcess& sim, const char* address)
{
    std::vector<std::string> out = sim.ctl(std::string("reg ") + address);
    if (out.empty())
        return -1;
    std::istringstream ss(out[0]);
    std::string a, v;
    ss >> a >> v;
    return static_cast<int>(strtol(v.c_str(), nullptr, 16));
}

class SubIsp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(MOX_SIM_PATH).empty())
            GTEST_SKIP() << "the simulator is not part of this build";
        ASSERT_TRUE(sim_.start(16)) << "mox_sim did not come up";
        ASSERT_EQ(0, mox_exf_class_init());
        ASSERT_EQ(0, mox_dev_class_init(em_box_type_16));
        ASSERT_EQ(0, mox_sbprtl_class_init(2, 1));
        ASSERT_EQ(0, mox_exf_board_power_all(1));
    }
    void TearDown() override
    {
        mox_sbprtl_class_destroy();
        mox_dev_class_destroy();
        mox_exf_class_destroy();
        sim_.stop();
    }
    SimProcess sim_;
};

TEST_F(SubIsp, ConfigurationPowersThePairOffAndHoldsTheLine)
{
    ASSERT_EQ(0, mox_subisp_setcom(em_exf_board_type_out, 5, &k_line, 10));
    // Output board 5 is in pair 2: boards 4 and 5 off, the others on.
    EXPECT_EQ(0xCF, reg(sim_, "0x01D"));
    EXPECT_EQ(0xFF, reg(sim_, "0x01C"));
    EXPECT_EQ(0x00, reg(sim_, "0x018"));
    EXPECT_EQ(0xDF, reg(sim_, "0x01A"));
    EXPECT_EQ(0x0105, mox_exf_board_uartpipe_get_select());
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(em_subisp_idle, mox_subisp_check());

    // Other card traffic cannot take the line: every bracket is refused.
    EXPECT_EQ(4, mox_exf_board_uartpipe_open(0, 1));
    EXPECT_EQ(4, mox_exf_board_uartpipe_open(1, 5));
    EXPECT_EQ(3, mox_dev_board_uart_preset(0, 1));
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(0xDF, reg(sim_, "0x01A"));
    EXPECT_EQ(0xFF, reg(sim_, "0x019"));

    mox_subisp_set_into();
    EXPECT_EQ(em_subisp_requested, mox_subisp_check());
}

TEST_F(SubIsp, RefusedConfigurationChangesNothing)
{
    ASSERT_TRUE(sim_.ctl("reglog clear").empty());
    UART_PARAM odd_rate = k_line;
    odd_rate.speed = 12345;
    UART_PARAM six_bits = k_line;
    six_bits.em_databits = static_cast<UART_SET_PARAM_DATABITS>(6);
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_out, 8, &k_line, 10));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_out, -1, &k_line, 10));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_aux, 0, &k_line, 10));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_in, 0, nullptr, 10));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_in, 0, &k_line, MOX_SUBISP_WAIT_MAX + 1));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_in, 0, &odd_rate, 1));
    EXPECT_EQ(-1, mox_subisp_setcom(em_exf_board_type_in, 0, &six_bits, 1));
    EXPECT_TRUE(sim_.ctl("reglog").empty());
    // The line is not held: other cards are reached as before.
    ASSERT_EQ(0, mox_exf_board_uartpipe_open(0, 1));
    EXPECT_EQ(0, mox_exf_board_uartpipe_close(0, 1));
    EXPECT_TRUE(lock_free());
}

}  // namespace
