// EPLD register socket and control socket of the simulator.
#include "sim_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(SimEpld, PowerOnStateHelloAndBoxSize) {
    struct Case {
        const char* box;
        int code;
    };
    for (Case c : {Case{"16", 3}, Case{"32", 2}, Case{"64", 1}}) {
        SimProc sim({"--box", c.box, "--scale", "20"});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e.hello_scale(), 20u);
        EXPECT_EQ(e.read(0xAAA) & 3, c.code) << c.box;
        // Power, master and select registers start at 0xFF: cards powered, line disconnected.
        for (uint16_t r : {0x018, 0x019, 0x01A, 0x01B, 0xC00, 0x01C, 0x01D, 0x01E}) EXPECT_EQ(e.read(r), 0xFF) << r;
        // Every slot and the test board hold a card.
        EXPECT_EQ(e.read(0xF44), 0xFF);
        EXPECT_EQ(e.read(0x020), 0xFF);
        EXPECT_EQ(e.read(0x021) & 1, 1);
        // A register without a meaning keeps what was written.
        EXPECT_EQ(e.read(0x123), 0xFF);
        e.write(0x123, 0x5A);
        EXPECT_EQ(e.read(0x123), 0x5A);
    }
}

TEST(SimEpld, PresenceLedsRegLogAndBadRequests) {
    SimProc sim;
    ASSERT_TRUE(sim.ready());
    EpldClient e(sim.sock("sppchar"));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(sim.ctl("card remove 6"), "OK\n");
    EXPECT_EQ(e.read(0x020), 0xFD);  // output board 1
    EXPECT_EQ(sim.ctl("card remove 200"), "OK\n");
    EXPECT_EQ(e.read(0x021) & 1, 0);
    EXPECT_EQ(sim.ctl("card insert 6"), "OK\n");
    EXPECT_EQ(e.read(0x020), 0xFF);

    EXPECT_EQ(sim.ctl("reglog clear"), "OK\n");
    e.raw({'X', 0x00, 0x2E, 0x01});  // dropped, the next request is read normally
    e.write(0x02E, 1);
    e.write(0x02F, 0);
    e.raw({'R', 0x1A, 0xAA, 0});  // address masked to 12 bits
    EXPECT_EQ(e.recv(4), (Bytes{'V', 0x0A, 0xAA, 0x03}));
    std::string leds = sim.ctl("leds");
    EXPECT_EQ(leds, "0x02E 1\n0x02F 0\nOK\n");
    // Writes sent just before a control command are in its answer.
    e.write(0x0AB, 0x42);
    EXPECT_EQ(sim.ctl("reglog"), "1 0x02E 0x01\n2 0x02F 0x00\n3 0x0AB 0x42\nOK\n");
    EXPECT_EQ(sim.ctl("reg 0xAAA"), "0xAAA 0x03\nOK\n");

    // Later connections get the new scale.
    EXPECT_EQ(sim.ctl("scale 50"), "50\nOK\n");
    EpldClient e2(sim.sock("sppchar"));
    EXPECT_EQ(e2.hello_scale(), 50u);

    for (const char* bad : {"nonsense", "card insert 17", "signal 18 on", "fault 1 loud", "scale 0", "routes x y"}) {
        std::string a = sim.ctl(bad);
        EXPECT_EQ(a.compare(0, 4, "ERR "), 0) << bad << ": " << a;
    }
}

TEST(SimEpld, SocketsRemovedOnTermAndBadChassisRefused) {
    SimProc sim;
    ASSERT_TRUE(sim.ready());
    std::string dir = sim.dir();
    EXPECT_EQ(sim.stop(), 0);
    for (const char* n : {"sppchar", "rtc0", "ctl", "ttyPSC4", "ready"})
        EXPECT_NE(access((dir + "/sock/" + n).c_str(), F_OK), 0) << n;

    for (const char* box : {"16", "32", "64"}) {
        SimProc ex({"--chassis", std::string(MOX_SIM_SRC) + "/chassis-" + box + ".json"});
        EXPECT_TRUE(ex.ready()) << box;
    }

    // A chassis file that says something impossible is refused with its reason.
    const char* bad_files[] = {
        "{\"box\": 16, \"cards\": [{\"slot\": 33}]}",
        "{\"box\": 24}",
        "{\"cards\": [{\"slot\": 200, \"link\": \"double\"}]}",
        "{\"cards\": [{\"slot\": 1, \"ports\": 4}]}",
        "{\"cards\": [{\"slot\": 1, \"version\": \"1.16.0\"}]}",
        "{\"cards\": [{\"slot\": 1, \"subfunctions\": [{\"id\": 81}]}]}",
        "{\"inputs\": [{\"port\": 18}]}",
        "{\"outputs\": [{\"port\": 1, \"edid\": \"00FF\"}]}",
        "[1, 2]",
        "{\"box\": 16,",
    };
    for (const char* text : bad_files) {
        std::string bad = write_file(dir, "bad.json", text);
        SimProc sim2({"--chassis", bad}, dir);
        EXPECT_FALSE(sim2.ready()) << text;
    }
}
