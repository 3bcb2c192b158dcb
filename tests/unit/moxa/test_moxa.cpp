/*
 * Tests the LA protocol layer along a request's path: bytes fed to mox_prtl_la_cmd_unpage fill a
 * MOX_STRUCT_ORDER_OBJ, mox_prtl_la_order_handle replaces its payload with an answer, and
 * mox_prtl_la_cmd_page turns the struct into a reply frame with a check byte. Further tests cover
 * the status answers while an upgrade is flagged, the exact contents of the command table, and the
 * Lua script loader. Each test builds its own zeroed order, and the upgrade flag set with
 * mox_ctc_set_iapwork is cleared right after its one use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mox_ctc.h"
#include "mox_prtl_la.h"
#include "mox_prtl_la_subfun.h"
#include "mox_prtl_moxa2q3.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the bytes one at a time, as the port thread does; returns the
// number of frames completed and leaves the last one in order.
int feed(MOX_STRUCT_ORDER_OBJ& order, const Bytes& bytes)
{
    // Only a return of 0 counts as a finished frame; the same order struct is reused, so each
    // frame overwrites the last.
    int frames = 0;
    for (uint8_t b : bytes)
        if (mox_prtl_la_cmd_unpage(&b, 1, &order) == 0)
            ++frames;
    return frames;
}

// After mox_prtl_la_order_handle these bytes hold the answer, which is how the gate test reads the
// status back.
Bytes request_data(const MOX_STRUCT_ORDER_OBJ& o)
{
    return Bytes(o.order_vbuffer, o.order_vbuffer + o.order_vlen);
}

Bytes reply_frame(const MOX_STRUCT_ORDER_OBJ& o)
{
    uint8_t out[MOXA_REPLY_BUFF_LEN];
    int len = 0;
    if (mox_prtl_la_cmd_page(&o, out, sizeof out, &len) != 0)
        return {};
    return Bytes(out, out + len);
}

}  // namespace

TEST(MoxaParser, FramesRestartOnEveryStartByte)
{
    // Each case gives the wire bytes, how many frames must finish, and the address, command and
    // data of the last one.
    struct Case {
        const char* what;
        Bytes wire;
        int frames;
        int addr, cmd;
        Bytes data;
    } cases[] = {
        {"plain", {0xEB, 0x01, 0x2D, 0x01, 0x00, 0x0F}, 1, 0x01, 0x2D, {0x00}},
        {"noise before", {0x11, 0x22, 0xEB, 0x05, 0x04, 0x02, 0x07, 0x08, 0x99}, 1, 0x05, 0x04, {0x07, 0x08}},
        {"start inside data drops the partial frame",
         {0xEB, 0x01, 0x02, 0x04, 0x01, 0xEB, 0x02, 0x2A, 0x01, 0x00, 0x00}, 1, 0x02, 0x2A, {0x00}},
        {"check byte is never verified", {0xEB, 0x01, 0x2D, 0x01, 0x00, 0xEA}, 1, 0x01, 0x2D, {0x00}},
        {"length 0 stores until the next start byte",
         {0xEB, 0x01, 0x2D, 0x00, 0x01, 0x02, 0x03, 0xEB, 0x03, 0x2D, 0x01, 0x09, 0x00}, 1, 0x03, 0x2D, {0x09}},
        {"two frames back to back",
         {0xEB, 0x01, 0x2D, 0x01, 0x00, 0x0F, 0xEB, 0x01, 0x2A, 0x01, 0x05, 0x0F}, 2, 0x01, 0x2A, {0x05}},
        {"incomplete", {0xEB, 0x01, 0x2D, 0x02, 0x00}, 0, 0x01, 0x2D, {}},
    };
    // However many bytes follow it, a length-0 frame does not complete.
    Bytes zero = {0xEB, 0x01, 0x9E, 0x00};
    // 0xF5 is not the start byte, so nothing restarts the frame either.
    zero.insert(zero.end(), 600, 0xF5);
    MOX_STRUCT_ORDER_OBJ z = {};
    EXPECT_EQ(feed(z, zero), 0);

    // A fresh zeroed order per case keeps state from leaking between cases; a case with no
    // finished frame checks only the count.
    for (const Case& c : cases) {
        MOX_STRUCT_ORDER_OBJ order = {};
        EXPECT_EQ(feed(order, c.wire), c.frames) << c.what;
        if (c.frames == 0)
            continue;
        EXPECT_EQ(order.order_addr, c.addr) << c.what;
        EXPECT_EQ(order.order_id, c.cmd) << c.what;
        EXPECT_EQ(request_data(order), c.data) << c.what;
    }
    // A whole buffer at once stops after the first frame.
    MOX_STRUCT_ORDER_OBJ order = {};
    const uint8_t two[] = {0xEB, 0x01, 0x2D, 0x01, 0x00, 0x0F, 0xEB, 0x01, 0x2A, 0x01, 0x05, 0x0F};
    size_t used = 0;
    EXPECT_EQ(mox_prtl_la_cmd_unpage(two, sizeof two, &order, &used), 0);
    // used is 6, exactly one frame: start, address, command, length 1, one data byte, check. A
    // later null buffer returns 2, unlike the 0 of a finished frame.
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(mox_prtl_la_cmd_unpage(nullptr, 1, &order), 2);
}

TEST(MoxaReply, CheckByteIsTheSumWithTheStartByteReplaced)
{
    MOX_STRUCT_ORDER_OBJ o = {};
    o.order_addr = 0x01;
    o.order_id = 0x2D;
    o.order_vlen = 1;
    o.order_vbuffer[0] = 0x01;
    // 0x01 + 0x2D + 0x01 + 0x01 = 0x30, the sum of address, command, length and data.
    EXPECT_EQ(reply_frame(o), (Bytes{0xEB, 0x01, 0x2D, 0x01, 0x01, 0x30}));
    // 0x01 + 0x2D + 0x01 + 0xBC = 0xEB: sent as 0x14.
    o.order_vbuffer[0] = 0xBC;
    EXPECT_EQ(reply_frame(o), (Bytes{0xEB, 0x01, 0x2D, 0x01, 0xBC, 0x14}));
    o.order_vlen = 0;
    uint8_t out[8];
    int len = 0;
    // A zero-length payload is refused with 3; four data bytes need 4 + 5 = 9 bytes, more than the
    // 8-byte buffer holds, and give 2.
    EXPECT_EQ(mox_prtl_la_cmd_page(&o, out, sizeof out, &len), 3);
    o.order_vlen = 4;
    EXPECT_EQ(mox_prtl_la_cmd_page(&o, out, sizeof out, &len), 2);
}

TEST(MoxaGate, BusyAndUnknownCommandsAreAnsweredWithAStatus)
{
    auto status = [](uint8_t addr, uint8_t cmd, Bytes data) {
        MOX_STRUCT_ORDER_OBJ o = {};
        o.order_addr = addr;
        o.order_id = cmd;
        o.order_vlen = static_cast<int>(data.size());
        std::copy(data.begin(), data.end(), o.order_vbuffer);
        mox_prtl_la_order_handle(&o);
        return request_data(o);
    };
    // Groups without commands, and unknown commands in known groups.
    for (uint8_t cmd : {0x05, 0x0E, 0x31, 0x4F, 0x50, 0x66, 0x7A, 0xB0, 0xC3, 0xD9, 0xE0, 0xFF})
        EXPECT_EQ(status(0x00, cmd, {0x00}), Bytes{MOXA_BACK_NOCMD}) << std::hex << int(cmd);
    EXPECT_EQ(status(0x50, 0x2D, {0x00}), Bytes{0x01});
    EXPECT_EQ(status(0x00, 0x2D, {0x00, 0x00}), Bytes{MOXA_BACK_FAIL});

    // An upgrade answers every request busy, queries too, and ends a
    // multi-frame reply.
    mox_ctc_set_iapwork();
    MOX_STRUCT_ORDER_OBJ o = {};
    o.order_id = 0x9E;
    o.order_vlen = 4;
    o.opt_flag = 3;
    mox_prtl_la_order_handle(&o);
    // Cleared right after the call so the flag does not outlive this one request.
    mox_ctc_clr_iapwork();
    EXPECT_EQ(request_data(o), Bytes{MOXA_BACK_BUSY});
    // opt_flag going from 3 to 0 is how the busy answer ends the multi-frame reply.
    EXPECT_EQ(o.opt_flag, 0);
}

TEST(MoxaTable, EveryCommandHasOneRow)
{
    const uint8_t known[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x0D, 0x0F, 0x1B, 0x20, 0x2A,
                             0x2D, 0x80, 0x9C, 0x9E, 0x9F, 0xA1, 0xA2, 0xE3, 0xFA, 0xFD};
    int rows = 0;
    // Scanning all 256 codes and matching the count against the 20 listed proves that each listed
    // code has a row and no other code does.
    for (int cmd = 0; cmd <= 0xFF; ++cmd)
        if (mox_prtl_la_subfun_find(static_cast<uint8_t>(cmd)) != nullptr)
            ++rows;
    EXPECT_EQ(rows, static_cast<int>(sizeof known));
    for (uint8_t cmd : known)
        EXPECT_NE(mox_prtl_la_subfun_find(cmd), nullptr) << std::hex << int(cmd);
}

TEST(MoxaScript, LoadsTheImageScriptAndSurvivesBrokenOnes)
{
    std::string good = std::string(MOX_IMAGE_DIR) + "/nandflash/vantacore/moxa2pq7000_congfig.lua";
    ASSERT_EQ(mox_prtl_moxa80_2_q3_init_path(good.c_str()), 0);
    EXPECT_GT(mox_prtl_moxa80_2_q3_get_number("rows"), 0);

    char broken[] = "/tmp/moxa2q3_XXXXXX";
    int fd = mkstemp(broken);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    // The script sets rows and then raises an error; the load must still fail as a whole.
    fputs("rows = 3\nerror('no good')\n", f);
    fclose(f);
    EXPECT_EQ(mox_prtl_moxa80_2_q3_init_path(broken), -1);
    f = fopen(broken, "w");
    fputs("this is not lua (", f);
    fclose(f);
    EXPECT_EQ(mox_prtl_moxa80_2_q3_init_path(broken), -1);
    unlink(broken);
    EXPECT_EQ(mox_prtl_moxa80_2_q3_init_path("/nonexistent/script.lua"), -1);
    // After the failed loads rows reads -1, so the value from the earlier good load is gone.
    EXPECT_EQ(mox_prtl_moxa80_2_q3_get_number("rows"), -1);
    EXPECT_EQ(mox_prtl_moxa80_2_q3_destroy(), 0);
}
