// The Q2 receiving state machine and dispatcher as bytes on the wire: a port
// whose transport is a byte string in and a byte string out. Routing,
// setups and EDIDs need the device and are covered through the virtual
// device (tests/system/test_q2.py); here the amounts are set by hand (16
// inputs, 16 outputs, 8 setups) and only instructions that answer without
// the device are executed.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>

#include "mox_ctc.h"
#include "mox_prtl_q2.h"

namespace {

std::string g_in;
size_t g_pos;
std::string g_out;

int mem_read(int, char* buff, int len, void*)
{
    if (g_pos >= g_in.size())
        return 0;  // nothing within the time-out
    int n = 0;
    while (n < len && g_pos < g_in.size())
        buff[n++] = g_in[g_pos++];
    return n;
}

int mem_write(int, const char* buff, int len, void*)
{
    g_out.append(buff, static_cast<size_t>(len));
    return len;
}

std::string hex(const std::string& s)
{
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        h += b;
    }
    return h;
}

class Q2Port : public ::testing::Test {
protected:
    PRTL_INTERFACE slots{};
    PORT_PARAM port{};

    void SetUp() override
    {
        port.read = mem_read;
        port.write = mem_write;
        ASSERT_EQ(mox_prtl_q2_init(&port.global_variable, &slots), 0);
        mox_prtl_q2_set_amounts(16, 16, 8);
    }
    void TearDown() override { mox_prtl_q2_destroy(&port.global_variable); }

    Q2_GLOBAL_VALU* state() { return static_cast<Q2_GLOBAL_VALU*>(port.global_variable); }

    // Feeds bytes as the port thread would and returns what was written.
    std::string feed(const std::string& bytes)
    {
        g_in = bytes;
        g_pos = 0;
        g_out.clear();
        while (g_pos < g_in.size()) {
            int r = slots.unpage(&port);
            if (r >= 0)
                slots.handle_page(&port);
        }
        return g_out;
    }
};

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

TEST_F(Q2Port, FramesAndTheirAnswers)
{
    const Case cases[] = {
        // Commands: this machine gets the echo, bit 6 executes silently,
        // another machine is ignored.
        {"command for this machine", "\x39\x80\x80\x81", "\x79\x80\x80\x81"},
        {"command for machine 2", "\x39\x80\x80\x82", ""},
        {"command for all machines", "\x39\x80\x80\xC2", ""},
        {"for all, with this machine's number", "\x39\x80\x80\xC1", "\x79\x80\x80\xC1"},
        {"range error, this machine", "\x39\x82\x80\x81", "\x50\x80\x82\x81"},
        {"range error, machine 2", "\x39\x82\x80\x82", ""},
        {"range error, all machines", "\x01\x91\x81\xC2", ""},
        {"input above the amount", "\x01\x91\x81\x81", "\x50\x80\x82\x81"},
        {"output above the amount", "\x01\x81\x91\x81", "\x50\x80\x82\x81"},
        {"wrong fixed value", "\x39\x80\x81\x81", "\x50\x80\x81\x81"},
        {"wrong fixed value in byte 2", "\x38\x81\x83\x81", "\x50\x80\x81\x81"},
        // No handler: error 4 with byte 2 of the request, for any machine.
        {"no handler", "\x02\x80\x80\x81", "\x50\x80\x84\x81"},
        {"no handler, byte 2 copied", "\x02\x85\x80\x81", "\x50\x85\x84\x81"},
        {"no handler, machine 2", "\x3F\x80\x80\x82", "\x50\x80\x84\x81"},
        // Queries: exactly this machine, else error 1.
        {"query for machine 2", "\x3E\x81\x81\x82", "\x50\x80\x81\x81"},
        {"query for all machines", "\x3E\x81\x81\xC1", "\x50\x80\x81\x81"},
        {"identify: letters X Q", "\x3D\x81\x8A\x81", "\x7D\xD8\xD1\x81"},
        {"identify: letters Z J", "\x3D\x81\x8B\x81", "\x7D\xDA\xCA\x81"},
        {"identify: outputs", "\x3D\x81\x80\x81", "\x7D\x90\x90\x81"},
        {"identify: type 1 content 3 echoes", "\x3D\x81\x83\x81", "\x7D\x81\x83\x81"},
        {"identify: type 2", "\x3D\x82\x8A\x81", "\x7D\x80\x80\x81"},
        {"identify: type 3", "\x3D\x83\x8C\x81", "\x7D\x86\x81\x81"},
        {"identify: type 11 echoes", "\x3D\x8B\x82\x81", "\x7D\x8B\x82\x81"},
        {"identify: content 4", "\x3D\x81\x84\x81", "\x50\x80\x82\x81"},
        {"identify: type 12", "\x3D\x8C\x80\x81", "\x50\x80\x82\x81"},
        {"define: inputs", "\x3E\x81\x81\x81", "\x7E\x81\x90\x81"},
        {"define: outputs, content 2", "\x3E\x82\x82\x81", "\x7E\x82\x80\x81"},
        {"define: outputs, content 6 echoes", "\x3E\x82\x86\x81", "\x7E\x82\x86\x81"},
        {"define: setups", "\x3E\x83\x85\x81", "\x7E\x83\x88\x81"},
        {"define: content 7", "\x3E\x81\x87\x81", "\x50\x80\x82\x81"},
        {"write EDID: two replies", "\x2E\x81\x81\x81", "\x6E\x81\x82\x81\x6E\x81\x83\x81"},
        {"write EDID: second form", "\x2E\x90\xC1\x81", "\x6E\x90\xC2\x81\x6E\x90\xC3\x81"},
        {"write EDID: bad form", "\x2E\x81\x82\x81", "\x50\x80\x82\x81"},
        {"write EDID: input 0", "\x2E\x80\x81\x81", "\x50\x80\x82\x81"},
        {"read EDID: input, type 1", "\x2F\x81\x81\x81", "\x6F\x81\x81\x81"},
        {"read EDID: output 17", "\x2F\x91\x82\x81", "\x50\x80\x82\x81"},
        {"read EDID: type 5", "\x2F\x81\x85\x81", "\x50\x80\x82\x81"},
        // Bit rules: a byte without bit 7 inside a frame is error 2 whatever
        // the machine; bytes are then dropped until a start byte.
        {"byte 3 without bit 7", "\x01\x83\x05\x81\x39\x80\x80\x81",
         "\x50\x80\x82\x81\x79\x80\x80\x81"},
        {"byte 4 without bit 7", "\x39\x80\x80\x02", "\x50\x80\x82\x81"},
        {"start byte in the middle", "\x39\x80\x39\x80\x80\x81", "\x50\x80\x82\x81"},
        {"reply of another device", "\x79\x80\x80\x81", ""},
        {"stray bytes before a frame", "\x85\xFF\xC0\x39\x80\x80\x81", "\x79\x80\x80\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(feed(c.in)), hex(c.out));
        // The next frame always starts clean.
        EXPECT_EQ(hex(feed("\x39\x80\x80\x81")), hex("\x79\x80\x80\x81"));
    }
}

TEST_F(Q2Port, EveryInstructionIsRefusedWhileTheDeviceIsOwned)
{
    mox_ctc_set_iapwork();
    EXPECT_EQ(hex(feed("\x39\x80\x80\x81")), hex("\x50\x80\x83\x81"));
    EXPECT_EQ(hex(feed("\x3D\x81\x8A\x82")), hex("\x50\x80\x83\x81"));
    mox_ctc_clr_iapwork();
    mox_ctc_set_packetporcess(pthread_self());
    EXPECT_EQ(hex(feed("\x01\x83\x85\x81")), hex("\x50\x80\x83\x81"));
    mox_ctc_clr_packetporcess(pthread_self());
    EXPECT_EQ(hex(feed("\x39\x80\x80\x81")), hex("\x79\x80\x80\x81"));
}

TEST_F(Q2Port, LoadListTakesOnlyThisMachinesItemsAndHoldsSixtyFour)
{
    const Case refused[] = {
        {"machine 2", "\x3B\x81\x81\x82", "\x50\x80\x82\x81"},
        {"all machines, machine 2", "\x3B\x81\x81\xC2", "\x50\x80\x82\x81"},
        {"input 17", "\x3B\x91\x81\x81", "\x50\x80\x82\x81"},
        {"setup 9", "\x3B\xFF\x89\x81", "\x50\x80\x82\x81"},
        {"setup 0", "\x3B\xFF\x80\x81", "\x50\x80\x82\x81"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(feed(c.in)), hex(c.out));
    }
    EXPECT_EQ(state()->load_obj_len, 0);

    EXPECT_EQ(hex(feed("\x3B\xFF\x88\x81")), hex("\x7B\xFF\x88\x81"));
    EXPECT_EQ(hex(feed("\x3B\x80\x80\xC1")), hex("\x7B\x80\x80\xC1"));
    ASSERT_EQ(state()->load_obj_len, 2);
    EXPECT_EQ(state()->load_obj[0].load_type, em_q2_load_setup);
    EXPECT_EQ(state()->load_obj[0].load_out, 8);
    EXPECT_EQ(state()->load_obj[1].load_type, em_q2_load_vid);

    for (int k = 2; k < MOX_Q2_LOAD_MAX; ++k)
        feed("\x3B\x83\x84\x81");
    EXPECT_EQ(state()->load_obj_len, MOX_Q2_LOAD_MAX);
    // A full list keeps what it holds and refuses more.
    EXPECT_EQ(hex(feed("\x3B\x83\x84\x81")), hex("\x50\x80\x82\x81"));
    EXPECT_EQ(state()->load_obj_len, MOX_Q2_LOAD_MAX);
    // Clear.
    EXPECT_EQ(hex(feed("\x3A\x80\x82\x81")), hex("\x7A\x80\x82\x81"));
    EXPECT_EQ(state()->load_obj_len, 0);
}

}  // namespace
