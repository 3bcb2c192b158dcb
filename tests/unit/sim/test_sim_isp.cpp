// A card's programming window and ROM loader, driven as the firmware's card programming bridge
// drives them: the EPLD power bits and the raw card UART.
#include <gtest/gtest.h>

#include <numeric>

#include "sim_fixture.h"

namespace {

void power_cycle(EpldClient& epld) {
    epld.power(0, 0xFE);  // input board 0 (slot 1) off, then on
    epld.power(0, 0xFF);
}

bool answers_requests(UartClient& uart) {
    uart.send(0x00, {0x01});
    return !uart.reply(1000).empty();
}

TEST(SimIsp, SyncAsFirstByteAfterPowerOnStartsTheLoopbackUntilPowerLoss) {
    SimProc sim;
    EpldClient epld(sim.sock("sppchar"));
    UartClient uart(sim.sock("ttyPSC4"));
    ASSERT_TRUE(sim.ready() && epld.ok() && uart.ok());
    epld.select(1);

    // Powered since the start: a sync is line noise.
    uart.raw({0x7F});
    EXPECT_EQ(uart.recv(1, 300), Bytes{});
    EXPECT_TRUE(answers_requests(uart));
    // After a power-on, a first byte other than the sync closes the window.
    power_cycle(epld);
    uart.raw({0x00, 0x7F});
    EXPECT_EQ(uart.recv(1, 300), Bytes{});
    EXPECT_TRUE(answers_requests(uart));

    power_cycle(epld);
    EXPECT_NE(sim.ctl("isp 1").find("window 1"), std::string::npos);
    uart.raw({0x7F});
    EXPECT_EQ(uart.recv(1), Bytes{0x79});
    Bytes every(256);
    std::iota(every.begin(), every.end(), 0);
    uart.raw(every);
    EXPECT_EQ(uart.recv(256), every);  // a request frame's 0xEB is data too
    std::string state = sim.ctl("isp 1");
    EXPECT_NE(state.find("loader 1\nreceived 256\nbytes 00 01 02"), std::string::npos) << state;
    EXPECT_EQ(sim.ctl("isp 1 send 0A EB"), "OK\n");
    EXPECT_EQ(uart.recv(2), (Bytes{0x0A, 0xEB}));
    EXPECT_EQ(sim.ctl("isp 1 clear"), "OK\n");
    EXPECT_NE(sim.ctl("isp 1").find("received 0\n"), std::string::npos);

    // Losing power ends the loader: the card answers requests again.
    power_cycle(epld);
    EXPECT_TRUE(answers_requests(uart));
    EXPECT_NE(sim.ctl("isp 1").find("loader 0"), std::string::npos);
    for (const char* bad : {"isp 1 send 0A", "isp 2 send 00", "isp 1 send XY", "isp 17", "isp"})
        EXPECT_EQ(sim.ctl(bad).compare(0, 4, "ERR "), 0) << bad;
}

}  // namespace
