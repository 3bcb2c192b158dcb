// Card microcontrollers on the card UART: answers, silence, faults, stored EDIDs.
#include "sim_fixture.h"

#include <gtest/gtest.h>

namespace {

// Bundles one simulator process with its two client connections, the EPLD register socket
// "sppchar" and the card UART "ttyPSC4". Members initialize in declaration order, and epld and
// uart are built from sim.sock(...), so sim must stay declared first.
struct Rig {
    SimProc sim;
    EpldClient epld;
    UartClient uart;
    // args and dir go straight to SimProc; the EDID test passes an earlier simulator's dir here so
    // the new one starts on the same directory.
    explicit Rig(const std::vector<std::string>& args = {}, const std::string& dir = "")
        : sim(args, dir), epld(sim.sock("sppchar")), uart(sim.sock("ttyPSC4")) {}
    // True only when the simulator reports ready and both sockets are connected; every test
    // asserts this before sending anything.
    bool ok() const { return sim.ready() && epld.ok() && uart.ok(); }
    // One request/answer exchange: select the slot through the EPLD, send a frame with command id,
    // payload and end byte, then wait up to timeout_ms for one frame. Tests treat an empty result
    // as silence and pass a 300 ms timeout when they expect it.
    Bytes ask(int slot, uint8_t id, const Bytes& payload, uint8_t end = 0x0F, int timeout_ms = 3000) {
        // Selection comes first because an unselected card stays silent, as the power and select
        // test shows.
        epld.select(slot);
        uart.send(id, payload, end);
        return uart.frame(timeout_ms);
    }
};

// Reads a 256-byte EDID sent as four nibble frames after a port id of c bytes.
Bytes read_edid(UartClient& u, uint8_t id, size_t c) {
    // Each frame must be four leading bytes (f[2] the command id), c port-id bytes, the segment
    // index k, 128 nibble bytes and one end byte, so 135 bytes when c is 1. Any mismatch returns
    // empty, which the callers' size checks catch.
    Bytes e;
    for (int k = 0; k < 4; ++k) {
        Bytes f = u.frame();
        if (f.size() != 4 + c + 129 + 1 || f[2] != id || f[4 + c] != k) return {};
        // Byte j of a segment is rebuilt from two frame bytes: the high nibble of the first and
        // the low nibble of the second. With c = 1 and j = 0, that is f[6] & 0xF0 combined with
        // f[7] & 0x0F; four segments of 64 give the 256 bytes.
        for (int j = 0; j < 64; ++j) e.push_back((uint8_t)((f[5 + c + 2 * j] & 0xF0) | (f[6 + c + 2 * j] & 0x0F)));
    }
    return e;
}

// Applies the EDID block rule: each 128-byte block must sum to 0 modulo 256. If the first 127
// bytes sum to 0x1234, the last byte must be 0xCC, because 0x34 + 0xCC = 0x100. e must hold at
// least 256 bytes, so callers assert the size first.
bool checksums_right(const Bytes& e) {
    for (int blk = 0; blk < 2; ++blk) {
        unsigned sum = 0;
        // An unsigned sum cannot overflow here, since 128 × 255 = 32640.
        for (int i = 0; i < 128; ++i) sum += e[blk * 128 + i];
        if (sum % 256) return false;
    }
    return true;
}

}  // namespace

// Drives one simulator through a table of card commands and compares whole reply frames. The cases
// run in order on shared state. On slot 5, sub-function 81 reads 50, is set to 60, reads 60, is
// stepped, and then reads 61. Reordering the table would therefore change the expected answers.
TEST(SimCard, EveryCommandAnswersFromCardState) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    // A case with an empty reply expects no frame at all. Its end byte is the one sent, so the
    // last case can check that a wrong end byte gets silence.
    struct Case {
        int slot;
        uint8_t id;
        Bytes req;
        Bytes reply;  // whole frame; empty = the card keeps silent
        uint8_t end;
    };
    const Case cases[] = {
        // attributes: flag echo, type 41, version 1.0, MCU byte, build 3, sub-function ids
        {1, 0x00, {0x01}, {0xEB, 0x5F, 0x00, 0x17, 0x01, 41, 0x10, 0x10, 0x03,
         1, 2, 3, 4, 5, 20, 21, 22, 30, 64, 65, 66, 67, 68, 69, 70, 110, 125, 0x0F}, 0x0F},
        {5, 0x00, {0x01}, {0xEB, 0x5F, 0x00, 0x1E, 0x01, 42, 0x10, 0x10, 0x03,
         1, 2, 3, 4, 5, 8, 20, 21, 22, 30, 36, 64, 65, 66, 67, 68, 69, 70, 81, 84, 87, 88, 91, 94, 125, 0x0F}, 0x0F},
        {1, 0x12, {0x01}, {0xEB, 0x5F, 0x12, 0x02, 0xE0, 0xE0, 0x0F}, 0x0F},
        {5, 0x02, {0x01}, {0xEB, 0x5F, 0x02, 0x02, 0xE0, 0xE0, 0x0F}, 0x0F},
        {200, 0x02, {0x01}, {0xEB, 0x5F, 0x02, 0x01, 0xE0, 0x0F}, 0x0F},
        {5, 0x03, {0x01, 0x00}, {0xEB, 0x5F, 0x03, 0x01, 0xFA, 0x0F}, 0x0F},
        {5, 0x05, {0x00, 0x03}, {0xEB, 0x5F, 0x05, 0x01, 0xFA, 0x0F}, 0x0F},
        {5, 0x0B, {0x00, 0x10, 0x20}, {0xEB, 0x5F, 0x0B, 0x01, 0xFA, 0x0F}, 0x0F},
        {5, 0x0D, {0x00, 0x01}, {}, 0x0F},  // ordinary output cards take switch-ready silently
        {5, 0x0F, {0x01}, {0xEB, 0x5F, 0x0F, 0x01, 0x00, 0x0F}, 0x0F},
        {5, 0x04, {0x01}, {0xEB, 0x5F, 0x04, 0x01, 0xFA, 0x0F}, 0x0F},
        {1, 0x14, {0x01}, {0xEB, 0x5F, 0x14, 0x01, 0xFA, 0x0F}, 0x0F},
        {1, 0x15, {0x00}, {0xEB, 0x5F, 0x15, 0x02, 0x00, 0x00, 0x0F}, 0x0F},
        {1, 0x1B, {0x01}, {0xEB, 0x5F, 0x1B, 0x02, 0x01, 0x00, 0x0F}, 0x0F},
        {1, 0x13, {0x01, 0x03}, {0xEB, 0x5F, 0x13, 0x01, 0xFA, 0x0F}, 0x0F},
        {1, 0x5B, {0x02, 0x01}, {0xEB, 0x5F, 0x5B, 0x02, 0x02, 0x01, 0x0F}, 0x0F},
        // sub-functions: get, set, get, step, list, attribute, information, unknown function
        {5, 0x80, {0x00, 0x01, 81}, {0xEB, 0x5F, 0x80, 0x04, 0x00, 0x01, 81, 50, 0x0F}, 0x0F},
        {5, 0x80, {0x01, 0x01, 81, 60}, {0xEB, 0x5F, 0x80, 0x04, 0x01, 0x01, 81, 0xFA, 0x0F}, 0x0F},
        {5, 0x80, {0x00, 0x01, 81}, {0xEB, 0x5F, 0x80, 0x04, 0x00, 0x01, 81, 60, 0x0F}, 0x0F},
        {5, 0x80, {0x03, 0x01, 81, 0x01}, {0xEB, 0x5F, 0x80, 0x04, 0x03, 0x01, 81, 0xFA, 0x0F}, 0x0F},
        {5, 0x80, {0x00, 0x01, 81}, {0xEB, 0x5F, 0x80, 0x04, 0x00, 0x01, 81, 61, 0x0F}, 0x0F},
        {5, 0x80, {0x00, 0x00, 81}, {0xEB, 0x5F, 0x80, 0x04, 0x00, 0x00, 81, 50, 0x0F}, 0x0F},  // port 1 kept
        {5, 0x80, {0x01, 0x01, 81, 1, 2}, {0xEB, 0x5F, 0x80, 0x04, 0x01, 0x01, 81, 0xF7, 0x0F}, 0x0F},
        {5, 0x80, {0x06, 0x00}, {0xEB, 0x5F, 0x80, 0x1B, 0x06, 0x00, 1, 2, 3, 4, 5, 8, 20, 21, 22, 30, 36, 64, 65, 66, 67, 68, 69, 70, 81, 84, 87, 88, 91, 94, 125, 0x0F}, 0x0F},
        {5, 0x80, {0x07, 0x00, 81}, {0xEB, 0x5F, 0x80, 0x09, 0x07, 0x00, 81, 1, 0, 0, 0, 0, 70, 0x0F}, 0x0F},
        {1, 0x80, {0x02, 0x00, 125}, {0xEB, 0x5F, 0x80, 0x06, 0x02, 0x00, 125, 0, 36, 5, 0x0F}, 0x0F},
        {1, 0x80, {0x00, 0x00, 81}, {0xEB, 0x5F, 0x80, 0x04, 0x00, 0x00, 81, 0xF2, 0x0F}, 0x0F},
        // upgrade information and the boot loader's queries
        {1, 0x20, {0x04, 0x02}, {0xEB, 0x5F, 0x20, 0x04, 0x04, 0x02, 0x10, 0x03, 0x0F}, 0x0F},
        {5, 0x20, {0x0A, 0x00}, {0xEB, 0x5F, 0x20, 0x08, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 0xA5}, 0xA5},
        {5, 0x20, {0x08, 0x00}, {0xEB, 0x5F, 0x20, 0x05, 0x08, 0x00, 0, 1, 2, 0xA5}, 0xA5},
        // pass-through loops back
        {200, 0xFA, {0x00, 0x12, 0x34}, {0xEB, 0x5F, 0xFA, 0x03, 0x00, 0x12, 0x34, 0x0F}, 0x0F},
        // unknown request, a command of the other side, a bad port, a wrong end byte: silence
        {1, 0x77, {0x01}, {}, 0x0F},
        {5, 0x12, {0x01}, {}, 0x0F},
        {1, 0x1B, {0x05}, {}, 0x0F},
        {1, 0x12, {0x01}, {}, 0xA5},
    };
    // Each case reuses the same Rig, so any state left by a case, such as a stored sub-function
    // value, carries into the next.
    for (const auto& c : cases) {
        // A silent case waits only 300 ms; waiting the full 3000 ms would just slow the run.
        Bytes got = rig.ask(c.slot, c.id, c.req, c.end, c.reply.empty() ? 300 : 3000);
        EXPECT_EQ(got, c.reply) << "slot " << c.slot << " command " << std::hex << (int)c.id;
    }
    // Every exchange is in the frame log with its slot.
    std::string frames = rig.sim.ctl("frames 2");
    // The logged bytes show the frame layout: EB 5F, command 12, payload length 01, payload 01,
    // end byte A5. This comes from the last case, so a request that got no answer is still logged
    // with its slot.
    EXPECT_NE(frames.find(" 1 req EB 5F 12 01 01 A5\n"), std::string::npos) << frames;
}

// A chassis file gives slot 5 card type 6 in a 64 box. In this box, sub-function requests carry a
// two-byte port id instead of the single byte used in the first test. A get may name only one
// port, while a set may name several.
TEST(SimCard, SwitchReadyAnsweredOnlyByType6AndPortIdsOf64Box) {
    // This first simulator only provides a directory to write the chassis file into before the
    // real rig starts.
    SimProc probe;
    ASSERT_TRUE(probe.ready());
    std::string file = write_file(probe.dir(), "t6.json", R"({"box": 64, "cards": [{"slot": 5, "type": 6}]})");
    Rig rig({"--chassis", file});
    ASSERT_TRUE(rig.ok());
    // Port 3 of an 8-port card: the one-hot byte 0x04 as two nibbles.
    EXPECT_EQ(rig.ask(5, 0x0D, {0x00, 0x04, 0x01}), (Bytes{0xEB, 0x5F, 0x0D, 0x01, 0xFA, 0x0F}));
    EXPECT_EQ(rig.sim.ctl("swready"), "3 1 1\nOK\n");
    // In the 64 box the same status command on slot 1 returns eight data bytes, where the default
    // chassis of the first test returned two.
    EXPECT_EQ(rig.ask(1, 0x12, {0x01}), (Bytes{0xEB, 0x5F, 0x12, 0x08, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0x0F}));
    // The two port bytes 0x08 0x00 lengthen the reply, so its length byte is 0x05 rather than the
    // 0x04 seen with a one-byte port id.
    EXPECT_EQ(rig.ask(6, 0x80, {0x00, 0x08, 0x00, 81}),
              (Bytes{0xEB, 0x5F, 0x80, 0x05, 0x00, 0x08, 0x00, 81, 50, 0x0F}));
    // A set to several ports at once (bitmap form), then each port reads the new value.
    EXPECT_EQ(rig.ask(6, 0x80, {0x01, 0x0F, 0x0F, 81, 9}),
              (Bytes{0xEB, 0x5F, 0x80, 0x05, 0x01, 0x0F, 0x0F, 81, 0xFA, 0x0F}));
    // Port bytes 0x00 0x01 name a single port, which now reads the 9 set just before.
    EXPECT_EQ(rig.ask(6, 0x80, {0x00, 0x00, 0x01, 81}),
              (Bytes{0xEB, 0x5F, 0x80, 0x05, 0x00, 0x00, 0x01, 81, 9, 0x0F}));
    // A get naming two ports is not answered.
    EXPECT_TRUE(rig.ask(6, 0x80, {0x00, 0x00, 0x03, 81}, 0x0F, 300).empty());
}

// Covers input EDIDs and display EDIDs on one chassis. Inputs are read, written in segments, kept
// across a restart and reset to defaults. Displays are read, disconnected and loaded from files.
TEST(SimCard, EdidsReadWrittenDefaultedAndKept) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    // Input 2 (card port 2 of slot 1) holds a valid two-block EDID.
    rig.epld.select(1);
    // Port byte 0x01 is input 2, so input ports are numbered from zero on the wire.
    rig.uart.send(0x1A, {0x01});
    Bytes def = read_edid(rig.uart, 0x1A, 1);
    ASSERT_EQ(def.size(), 256u);
    // The first eight bytes are the fixed EDID header.
    EXPECT_EQ(Bytes(def.begin(), def.begin() + 8), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    // In EDID, byte 126 counts extension blocks, so 1 means a second 128-byte block follows, which
    // checksums_right then checks.
    EXPECT_EQ(def[126], 1);
    EXPECT_TRUE(checksums_right(def));

    // Write a new EDID in four segments to input 2.
    Bytes mine(256);
    // The bytes run 255 down to 0, so every byte differs from its neighbours and misplaced data
    // shows up.
    for (int i = 0; i < 256; ++i) mine[i] = (uint8_t)(255 - i);
    for (int k = 0; k < 4; ++k) {
        // Each segment starts with the port byte and the segment index, then carries 64 bytes
        // split into nibble pairs. This is the reverse of read_edid: 0xFF is sent as 0xF0, 0x0F.
        Bytes seg{0x01, (uint8_t)k};
        for (int j = 0; j < 64; ++j) {
            seg.push_back(mine[64 * k + j] & 0xF0);
            seg.push_back(mine[64 * k + j] & 0x0F);
        }
        rig.uart.send(0x11, seg);
        // Each segment is acknowledged with its port, its index and 0xFA.
        EXPECT_EQ(rig.uart.frame(), (Bytes{0xEB, 0x5F, 0x11, 0x03, 0x01, (uint8_t)k, 0xFA, 0x0F}));
    }
    rig.uart.send(0x1A, {0x01});
    EXPECT_EQ(read_edid(rig.uart, 0x1A, 1), mine);
    rig.uart.send(0x1A, {0x00});  // input 1 untouched
    // Input 1 must differ from mine, which shows the write reached only port byte 0x01.
    EXPECT_NE(read_edid(rig.uart, 0x1A, 1), mine);

    // The written EDID outlives the simulator.
    std::string dir = rig.sim.dir();
    // stop must return 0 before a second simulator starts on the same dir; the EDID read back
    // afterwards shows the write was kept there.
    EXPECT_EQ(rig.sim.stop(), 0);
    Rig again({}, dir);
    ASSERT_TRUE(again.ok());
    again.epld.select(1);
    again.uart.send(0x1A, {0x01});
    EXPECT_EQ(read_edid(again.uart, 0x1A, 1), mine);
    // EDID default (bitmap form: all ports) brings the card's own EDID back.
    again.uart.send(0x13, {0x02, 0x03});
    EXPECT_EQ(again.uart.frame(), (Bytes{0xEB, 0x5F, 0x13, 0x01, 0xFA, 0x0F}));
    again.uart.send(0x1A, {0x01});
    // The result must equal def, the EDID read at the start, not merely any valid EDID.
    EXPECT_EQ(read_edid(again.uart, 0x1A, 1), def);

    // Displays: read through the output card; gone when disconnected; replaced from a file.
    again.epld.select(5);
    // Command 0x01 on output slot 5 reads the display EDID with the same four-segment layout as
    // input EDIDs.
    again.uart.send(0x01, {0x00});
    Bytes disp = read_edid(again.uart, 0x01, 1);
    ASSERT_EQ(disp.size(), 256u);
    EXPECT_TRUE(checksums_right(disp));
    EXPECT_NE(disp, def);
    EXPECT_EQ(again.sim.ctl("display 1 disconnect"), "OK\n");
    EXPECT_EQ(again.ask(5, 0x02, {0x01}), (Bytes{0xEB, 0x5F, 0x02, 0x02, 0x00, 0xE0, 0x0F}));
    again.uart.send(0x01, {0x00});
    // After the disconnect, the display EDID request gets no answer.
    EXPECT_TRUE(again.uart.frame(300).empty());
    // The file holds the 256 raw bytes of mine, and display 2 is port byte 0x01 in the request
    // below.
    std::string path = write_file(dir, "disp.bin", std::string(mine.begin(), mine.end()));
    EXPECT_EQ(again.sim.ctl("display-edid 2 " + path), "OK\n");
    again.uart.send(0x01, {0x01});
    EXPECT_EQ(read_edid(again.uart, 0x01, 1), mine);
    std::string shortf = write_file(dir, "short.bin", "abc");
    // A three-byte file is rejected with an "ERR " reply.
    EXPECT_EQ(again.sim.ctl("display-edid 2 " + shortf).compare(0, 4, "ERR "), 0);

    // Source signal on and off, with HDCP.
    EXPECT_EQ(again.sim.ctl("signal 1 off"), "1 0x00\nOK\n");
    EXPECT_EQ(again.sim.ctl("signal 2 on hdcp"), "2 0xF0\nOK\n");
    // The status bytes match the values the control replies printed per input: 0x00 for input 1
    // and 0xF0 for input 2.
    EXPECT_EQ(again.ask(1, 0x12, {0x01}), (Bytes{0xEB, 0x5F, 0x12, 0x02, 0x00, 0xF0, 0x0F}));
}

// Checks each way a card is kept off the line: board power, no selection, master off, a second
// select, a pulled card, and test-board power. Each case restores what it changed before the next,
// so a later card answer proves the line works again.
TEST(SimCard, UnpoweredUnselectedOrPulledCardsStaySilent) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    const Bytes attr_req{0x01};
    // Per the comment, clearing the low bit of board 0's power byte turns input board 0 off; 0xFF
    // turns it back on.
    rig.epld.power(0, 0xFE);  // input board 0 off
    EXPECT_TRUE(rig.ask(1, 0x00, attr_req, 0x0F, 300).empty());
    rig.epld.power(0, 0xFF);
    EXPECT_FALSE(rig.ask(1, 0x00, attr_req).empty());

    rig.epld.select(0);  // master disconnected
    rig.uart.send(0x00, attr_req);
    EXPECT_TRUE(rig.uart.frame(300).empty());

    rig.epld.select(1);
    rig.epld.write(0x018, 0xFF);  // select kept, master off
    rig.uart.send(0x00, attr_req);
    EXPECT_TRUE(rig.uart.frame(300).empty());

    rig.epld.select(1);
    rig.epld.write(0x01A, 0xFE);  // a second card on the line: nobody gets through
    rig.uart.send(0x00, attr_req);
    EXPECT_TRUE(rig.uart.frame(300).empty());

    EXPECT_EQ(rig.sim.ctl("card remove 1"), "OK\n");
    EXPECT_TRUE(rig.ask(1, 0x00, attr_req, 0x0F, 300).empty());
    EXPECT_EQ(rig.sim.ctl("card insert 1"), "OK\n");
    EXPECT_FALSE(rig.ask(1, 0x00, attr_req).empty());

    // The test board answers on the auxiliary pipe and is powered by 0x01E.
    EXPECT_FALSE(rig.ask(200, 0x00, attr_req).empty());
    // Writing 0x00 to power group 2 silences slot 200, the test board.
    rig.epld.power(2, 0x00);
    EXPECT_TRUE(rig.ask(200, 0x00, attr_req, 0x0F, 300).empty());
}

// Injected faults on slot 1 replace one another and are cleared with "none". A garbled reply keeps
// the frame length and the 0xEB start but changes the command byte.
TEST(SimCard, FaultInjection) {
    Rig rig({"--line-rate"});
    ASSERT_TRUE(rig.ok());
    const Bytes good{0xEB, 0x5F, 0x12, 0x02, 0xE0, 0xE0, 0x0F};
    EXPECT_EQ(rig.ask(1, 0x12, {0x01}), good);

    EXPECT_EQ(rig.sim.ctl("fault 1 silent"), "OK\n");
    EXPECT_TRUE(rig.ask(1, 0x12, {0x01}, 0x0F, 300).empty());
    EXPECT_EQ(rig.ask(2, 0x12, {0x01}), good);  // other cards unaffected

    EXPECT_EQ(rig.sim.ctl("fault 1 garbled"), "OK\n");
    Bytes g = rig.ask(1, 0x12, {0x01});
    ASSERT_EQ(g.size(), good.size());
    EXPECT_EQ(g[0], 0xEB);
    EXPECT_NE(g[2], 0x12);
    EXPECT_NE(g, good);

    EXPECT_EQ(rig.sim.ctl("fault 1 slow 1500"), "OK\n");
    rig.epld.select(1);
    rig.uart.send(0x12, {0x01});
    EXPECT_TRUE(rig.uart.frame(200).empty());  // far from its 1.5 s delay
    // A long wait then receives the unchanged reply, so "slow" only delays the answer.
    EXPECT_EQ(rig.uart.frame(10000), good);

    EXPECT_EQ(rig.sim.ctl("fault 1 none"), "OK\n");
    EXPECT_EQ(rig.ask(1, 0x12, {0x01}), good);
    // A fault with a non-numeric delay is rejected with "ERR ".
    EXPECT_EQ(rig.sim.ctl("fault 7 slow x").compare(0, 4, "ERR "), 0);
}

// Sends 600 randomized, partly malformed frames and some EPLD junk, then checks the simulator
// still answers. The generator is a fixed-seed linear congruential one, so every run sends the
// same bytes and a failure reproduces. rnd uses the seed's upper bits, because the low bits of
// such a generator repeat quickly.
TEST(SimCard, GarbageFromTheFirmwareNeverStopsTheSimulator) {
    Rig rig({"--box", "64"});
    ASSERT_TRUE(rig.ok());
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const uint8_t ids[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0B, 0x0D, 0x0F, 0x11, 0x12,
                           0x13, 0x14, 0x15, 0x1A, 0x1B, 0x20, 0x5B, 0x80, 0xFA, 0x33};
    const int slots[] = {1, 5, 9, 13, 200};
    for (int i = 0; i < 600; ++i) {
        if (i % 20 == 0) rig.epld.select(slots[rnd(5)]);
        // One payload in eight has up to 199 bytes; the rest have 0 to 5.
        Bytes payload(rnd(8) == 0 ? rnd(200) : rnd(6));
        // Three bytes in four are nibble values 0–15 and the rest span 0–255.
        for (auto& b : payload) b = (uint8_t)(rnd(4) == 0 ? rnd(256) : rnd(16));
        // Nine frames in ten end with 0x0F; the rest get a random end byte.
        Bytes f = make_frame(ids[rnd(sizeof ids)], payload, rnd(10) ? 0x0F : (uint8_t)rnd(256));
        // One frame in ten is cut to between 1 and its full size.
        if (rnd(10) == 0) f.resize(rnd((uint32_t)f.size()) + 1);  // cut short
        rig.uart.raw(f);
        if (i % 50 == 0) {
            Bytes junk(4);
            for (auto& b : junk) b = (uint8_t)rnd(256);
            // Half the time the first byte is 'W', the EPLD write request letter, so random
            // registers get written.
            junk[0] = rnd(2) ? 'W' : (uint8_t)rnd(256);
            rig.epld.raw(junk);
        }
        // Answers are drained with 1 ms waits so they do not pile up between iterations.
        while (!rig.uart.frame(1).empty()) {
        }
    }
    while (!rig.uart.frame(500).empty()) {
    }
    EXPECT_EQ(rig.sim.ctl("help").substr(rig.sim.ctl("help").size() - 3), "OK\n");
    // Junk EPLD writes may have switched input board 0 off, so power is restored before the final
    // known exchange.
    rig.epld.power(0, 0xFF);
    EXPECT_EQ(rig.ask(1, 0x15, {0x00}), (Bytes{0xEB, 0x5F, 0x15, 0x02, 0x00, 0x00, 0x0F}));
}
