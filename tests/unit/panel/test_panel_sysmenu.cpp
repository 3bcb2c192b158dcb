#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox_bi2c.h"
#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_kb_sys.h"
#include "mox_kb_sysmenu.h"
#include "mox_keyboard.h"
#include "kb_links.h"

namespace {

// The default setup's EEPROM image: header, flags, protocol, EDID states and
// routes where the panel's routing table keeps them, and back again.
TEST(PanelDefault, ImageLayoutAndRoundTrip)
{
    struct Case {
        int n_in, n_out;
        uint8_t state[3];
        uint8_t protocol;
        uint8_t flags;  // expected byte 2
    };
    const Case cases[] = {
        {17, 17, {1, 1, 1}, 2, 0x0E},
        {17, 17, {0, 1, 0}, 1, 0x04},
        {33, 33, {1, 0, 2}, 2, 0x02},
        {65, 65, {0, 0, 1}, 2, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_in << "x" << c.n_out << " flags " << int(c.flags));
        MoxKbSetup s;
        memcpy(s.state, c.state, 3);
        s.protocol = c.protocol;
        for (int i = 0; i < c.n_in; ++i)
            s.edid[i] = static_cast<uint8_t>((i * 7) % c.n_in);
        for (int o = 0; o < c.n_out; ++o)
            s.route[o] = static_cast<uint8_t>((o * 5 + 3) % (c.n_in + 1));  // N_in: none
        uint8_t image[MOX_EEPROM_SIZE];
        const size_t used = mox_kb_default_encode(s, c.n_in, c.n_out, image);
        EXPECT_EQ(used, size_t(MOX_EEPROM_OUT_BASE + c.n_out));
        EXPECT_EQ(image[0], 0xAA);
        EXPECT_EQ(image[1], 0x55);
        EXPECT_EQ(image[2], c.flags);
        EXPECT_EQ(image[3], c.protocol);
        EXPECT_EQ(0, memcmp(image + MOX_EEPROM_IN_BASE, s.edid, c.n_in));
        EXPECT_EQ(0, memcmp(image + MOX_EEPROM_OUT_BASE, s.route, c.n_out));

        MoxKbSetup back;
        ASSERT_TRUE(mox_kb_default_decode(image, used, c.n_in, c.n_out, &back));
        EXPECT_EQ(0, memcmp(back.route, s.route, c.n_out));
        EXPECT_EQ(0, memcmp(back.edid, s.edid, c.n_in));
        EXPECT_EQ(back.protocol, c.protocol);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(back.state[k], c.state[k] == 1 ? 1 : 0) << k;
    }
}

TEST(PanelDefault, DecodeRefusesWhatIsNoSetup)
{
    MoxKbSetup s;
    uint8_t image[MOX_EEPROM_SIZE];
    const size_t used = mox_kb_default_encode(s, 17, 17, image);
    MoxKbSetup out;
    EXPECT_FALSE(mox_kb_default_decode(image, used - 1, 17, 17, &out));  // cut short
    uint8_t blank[MOX_EEPROM_SIZE];
    memset(blank, 0xFF, sizeof blank);
    EXPECT_FALSE(mox_kb_default_decode(blank, sizeof blank, 17, 17, &out));  // never initialised
    EXPECT_FALSE(mox_kb_default_decode(image, sizeof image, 200, 17, &out));  // more inputs than the rows hold
    // Stored for more inputs than the device has now: those routes are none.
    image[MOX_EEPROM_OUT_BASE] = 16;
    ASSERT_TRUE(mox_kb_default_decode(image, used, 9, 17, &out));
    EXPECT_EQ(out.route[0], 9);
}

// Port counts the device configuration editor accepts.
TEST(PanelDevCfg, PortCountsAndFlags)
{
    struct Case {
        int ports;
        bool test;
        int per_card, chassis;
        bool ok;
    };
    const Case cases[] = {
        {12, false, 4, 16, true},  {13, false, 4, 16, false}, {13, true, 4, 16, true},
        {12, true, 4, 16, false},  {16, false, 2, 16, true},  {17, true, 2, 16, true},
        {18, false, 2, 16, false}, {19, true, 2, 16, false},  {0, false, 2, 16, false},
        {1, true, 2, 16, false},   {2, false, 2, 16, true},   {64, false, 8, 64, true},
        {65, true, 8, 64, true},   {72, false, 8, 64, false}, {4, false, 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mox_kb_devcfg_port_ok(c.ports, c.test, c.per_card, c.chassis), c.ok)
            << c.ports << (c.test ? " with" : " without") << " test board, " << c.per_card << " per card, "
            << c.chassis << " chassis";
    EXPECT_EQ(mox_kb_devcfg_flags(false, 16), 0x0E);
    EXPECT_EQ(mox_kb_devcfg_flags(true, 16), 0x0F);
    EXPECT_EQ(mox_kb_devcfg_flags(false, 32), 0x06);
    EXPECT_EQ(mox_kb_devcfg_flags(true, 64), 0x1F);
    EXPECT_EQ(mox_kb_devcfg_flags(false, 128), 0x16);
}

MOX_KB_ORDER unit_frame(std::vector<uint8_t> data)
{
    MOX_KB_ORDER o;
    o.addr = 0x5F;
    o.cmd = 0x20;
    o.len = static_cast<uint8_t>(data.size());
    memcpy(o.data, data.data(), data.size());
    return o;
}

// Every supply, fan and sensor of a full unit has its own alarm bit: the
// last of each alarms, and acknowledging masks exactly it.
TEST(PanelSysDetect, AlarmMasksCoverTheWholeUnit)
{
    mox_kb_sys_varinit();
    // Ten supplies, the tenth with a failed 5 V rail.
    std::vector<uint8_t> power = {0x08, 0x77, 0x77, 0x77, 0x77, 0x57};
    MOX_KB_ORDER o = unit_frame(power);
    mox_kb_sys_board_frame(&o);
    // Forty fans, the fortieth fitted and monitored but standing.
    std::vector<uint8_t> fans = {0x09, 0x00};
    for (int i = 0; i < 19; ++i)
        fans.push_back(0x77);
    fans.push_back(0x57);
    o = unit_frame(fans);
    mox_kb_sys_board_frame(&o);
    // Ten sensors, the tenth over its limit.
    std::vector<uint8_t> tmp = {0xA0, 0x00};
    for (int i = 0; i < 10; ++i) {
        tmp.push_back(i == 9 ? 0x02 : 0x00);
        tmp.push_back(40);
        tmp.push_back(5);
    }
    o = unit_frame(tmp);
    mox_kb_sys_board_frame(&o);

    EXPECT_TRUE(mox_kb_sys_eval_power(true));
    EXPECT_TRUE(mox_kb_sys_eval_fans(true));
    EXPECT_TRUE(mox_kb_sys_eval_tmp(true));
    MOX_SYS_STATE s = mox_kb_sys_snapshot();
    EXPECT_EQ(s.supply_count, 10);
    EXPECT_EQ(s.fan_count, 40);
    EXPECT_EQ(s.sensor_count, 10);
    EXPECT_TRUE(s.power_alarm);
    EXPECT_TRUE(s.fan_alarm);
    EXPECT_TRUE(s.tmp_alarm);

    mox_kb_sys_acknowledge();
    s = mox_kb_sys_snapshot();
    EXPECT_EQ(s.power_mask, ~(1u << (3 * 9 + 1)));
    EXPECT_EQ(s.fan_mask, ~(1ull << 39));
    EXPECT_EQ(s.tmp_mask, 0xFFFF);  // an alarm not yet acknowledged by the unit stays armed
    EXPECT_FALSE(s.power_alarm || s.fan_alarm || s.tmp_alarm);

    // The same errors do not alarm again; the sensor's does.
    mox_kb_sys_eval_power(true);
    mox_kb_sys_eval_fans(true);
    mox_kb_sys_eval_tmp(true);
    s = mox_kb_sys_snapshot();
    EXPECT_FALSE(s.power_alarm);
    EXPECT_FALSE(s.fan_alarm);
    EXPECT_TRUE(s.tmp_alarm);
    mox_kb_sys_varinit();
}

// Both links on one socket pair: what the program sends arrives at sv[1].
struct Links : KbLinks {
    Links()
    {
        mox_kb_sysmenu_init();
        mox_hwwait_set_scale(1);
        mox_kb_state().dev_in_max = 17;
        mox_kb_state().dev_out_max = 17;
    }
    ~Links() { mox_hwwait_set_scale(1000); }
    // Frames sent since the last call.
    std::vector<MOX_KB_ORDER> sent() { return take_frames(); }
    // The LCD text written since the last call, lines joined.
    std::string lcd()
    {
        std::string t;
        for (const MOX_KB_ORDER& o : sent())
            if (o.cmd == MOX_PANEL_CMD && o.data[0] == 0x04)
                t += std::string(reinterpret_cast<const char*>(o.data + 3), o.len - 3) + "|";
        return t;
    }
    void key(int code, int digit = 0) { mox_kb_mode_key(mox_kb_state(), MOX_KB_KEY{code, digit}); }
    void answer(uint8_t cmd, uint8_t status)
    {
        MOX_KB_ORDER o;
        o.addr = 0x90;
        o.cmd = cmd;
        o.len = 1;
        o.data[0] = status;
        mox_kb_core_frame(mox_kb_state(), &o);
    }
};

// The factory reset waits for the core: a refusal is shown and changes
// nothing, an acceptance ends the program; an answer to another request or
// before the reset was sent does not count.
TEST(PanelReset, FactoryResetWaitsForTheCoresAnswer)
{
    struct Case {
        const char* name;
        int status;  // -1: none
        bool ends;
        const char* shown;
    } cases[] = {
        {"busy", 0xF4, false, "The matrix is busy: nothing reset"},
        {"failed", 0xF2, false, "The matrix refused: nothing reset"},
        {"accepted", 0xFA, true, "Matrix erased!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Links l;
        mox_kb_take_events(0);
        mox_kb_mode_enter(mox_kb_state(), 35);
        l.answer(0xFA, 0xF4);  // nothing asked yet
        l.key(em_key_enter);
        l.key(em_key_digit, 2);
        l.key(em_key_take);
        EXPECT_NE(l.lcd().find("Are you Absolutely sure!!!"), std::string::npos);
        l.key(em_key_take);
        const auto sent = l.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().cmd, 0xFA);
        EXPECT_EQ(sent.back().data[0], 0xAA);
        EXPECT_EQ(sent.back().data[1], 0x06);
        // Keys and ticks while waiting change nothing.
        l.key(em_key_esc);
        mox_kb_mode_tick(mox_kb_state(), 1);
        EXPECT_EQ(mox_kb_state().menu_state, 36u);
        l.answer(0x04, 0xFA);  // another request's status
        mox_kb_mode_tick(mox_kb_state(), 2);
        EXPECT_EQ(mox_kb_state().menu_state, 36u);
        l.answer(0xFA, static_cast<uint8_t>(c.status));
        mox_kb_mode_tick(mox_kb_state(), 3);
        EXPECT_NE(l.lcd().find(c.shown), std::string::npos);
        const bool ends = mox_kb_take_events(0) & (1u << em_ev_factory);
        EXPECT_EQ(ends, c.ends);
        EXPECT_EQ(mox_kb_state().menu_state, c.ends ? 37u : 35u);
    }
}

// An upgrade whose end notice never comes gives the keys back after the
// silence; each notice restarts the wait.
TEST(PanelUpgrade, SilentUpgradeGivesTheKeysBack)
{
    Links l;
    const uint32_t t0 = 5000;
    mox_kb_state().upgrade_target = 3;
    mox_kb_state().upgrade_stage = 45;
    mox_kb_upgrade_notice(mox_kb_state(), t0);
    EXPECT_EQ(mox_kb_state().menu_state, 39u);
    EXPECT_NE(l.lcd().find(" 45%"), std::string::npos);
    mox_kb_mode_tick(mox_kb_state(), t0 + MOX_KB_UPGRADE_SILENCE_MS - 1);
    mox_kb_state().upgrade_stage = 46;
    mox_kb_upgrade_notice(mox_kb_state(), t0 + MOX_KB_UPGRADE_SILENCE_MS - 1);
    mox_kb_mode_tick(mox_kb_state(), t0 + MOX_KB_UPGRADE_SILENCE_MS + 10);
    EXPECT_EQ(mox_kb_state().menu_state, 39u);
    l.sent();
    mox_kb_mode_tick(mox_kb_state(), t0 + 2 * MOX_KB_UPGRADE_SILENCE_MS);
    EXPECT_EQ(mox_kb_state().menu_state, 8u);
    bool all_keys = false;
    for (const MOX_KB_ORDER& o : l.sent())
        all_keys |= o.cmd == MOX_PANEL_CMD && o.data[0] == em_disp_key_enable && o.data[1] == 0xFF &&
                    o.data[4] == 0xFF;
    EXPECT_TRUE(all_keys);
}

}  // namespace
