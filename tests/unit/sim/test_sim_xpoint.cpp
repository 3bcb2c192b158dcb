// Crosspoint chips programmed through the EPLD latch registers, read back as routes.
#include "sim_fixture.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

using Pipes = std::vector<int>;
using Table = std::map<int, Pipes>;  // timing row -> pipes

// The rows these tests use, from the pipe tables of each box.
const Table k_out16 = {{0, {41, 41, 41, 41}}, {1, {68, 66, 60, 54}}, {2, {58, 70, 52, 64}},
                       {3, {48, 42, 36, 30}}, {4, {56, 50, 62, 44}}, {17, {46, 28, 40, 16}}};
const Table k_in16 = {{0, {11, 19, 27, 35}}, {1, {71, 69, 61, 57}}, {2, {51, 67, 43, 59}}, {3, {53, 45, 41, 37}},
                      {4, {63, 55, 65, 49}}, {5, {29, 25, 21, 13}}, {6, {39, 33, 47, 31}}, {7, {9, 5, 17, 7}},
                      {16, {50, 42, 58, 34}}};
const Table k_out32 = {{1, {138, 122, 134, 132}}, {10, {62, 42, 76, 36}}, {33, {71, 47, 35, 95}}};
const Table k_in32 = {{0, {11, 18, 27, 36}}, {1, {137, 141, 129, 133}}, {32, {134, 118, 140, 128}}, {33, {98, 66, 34, 138}}};
const Table k_out64 = {{0, {106, 106}}, {1, {134, 122}}, {3, {142, 126}}, {4, {136, 120}}, {40, {33, 27}}, {65, {35, 47}}};
const Table k_in64 = {{0, {27, 18}}, {1, {129, 141}}, {10, {101, 93}}, {33, {0, 14}}, {64, {134, 128}}};

// The firmware's side of the latch interface.
class Chip {
public:
    explicit Chip(EpldClient& e) : e_(e) {}

    void latch(uint16_t strobe, uint8_t v) {
        e_.write(0x0F6, 0xFF);
        e_.write(strobe, 0xFF);
        e_.write(0x0F6, v);
        e_.write(strobe, 0x00);
        e_.write(strobe, 0xFF);
    }
    void write(int chip, int reg, uint8_t v) {
        uint16_t base = chip ? 0x0F3 : 0x0F0;
        latch(base + 1, (uint8_t)(reg & 0xFF));
        latch(base, v);
        uint8_t h = (uint8_t)((reg >> 8) << 6);
        for (uint8_t c : {0x36, 0x34, 0x36, 0x3F}) latch(base + 2, (uint8_t)(h + c));
    }
    void apply(int chip) { write(chip, 0xB9, 1); }
    void reset(int chip, int pipes_enabled_value) {
        for (uint16_t r = 0x0F0; r <= 0x0F6; ++r) e_.write(r, 0xFF);
        latch(chip ? 0x0F5 : 0x0F2, 0xFB);
        latch(chip ? 0x0F5 : 0x0F2, 0xFF);
        for (int reg : {0xBF, 0xBF}) write(chip, reg, 0xAA);
        write(chip, 0xBF, 0x00);
        write(chip, 0xB8, 0x01);
        write(chip, 0xBA, 0xB3);
        write(chip, 0xBB, 0x1F);
        for (int j = 0; j < 144; ++j) write(chip, 256 + j, (uint8_t)pipes_enabled_value);
        apply(chip);
    }
    // set(chip, O, I): every output pipe of O takes the input pipe of I, last pipe first, then apply.
    void set(int chip, const Pipes& o, const Pipes& i) {
        for (int k = (int)o.size() - 1; k >= 0; --k) write(chip, o[k], (uint8_t)i[k]);
        apply(chip);
    }
    void enable_input(int chip, const Pipes& i, bool on) {
        for (int p : i) write(chip, 256 + p, on ? 0xA3 : 0xA2);
        apply(chip);
    }

private:
    EpldClient& e_;
};

Pipes with(Pipes p, size_t k, int v) {
    p[k] = v;
    return p;
}

// The answer of "routes" as output -> input.
std::map<int, int> routes(const SimProc& sim) {
    std::map<int, int> r;
    std::istringstream is(sim.ctl("routes"));
    std::string line;
    while (std::getline(is, line) && line != "OK") {
        int o, i;
        std::istringstream ls(line);
        if (ls >> o >> i) r[o] = i;
    }
    return r;
}

}  // namespace

TEST(SimXpoint, SingleLinkRoutesEachBox) {
    {
        SimProc sim({"--box", "16"});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        Chip chip(e);
        chip.reset(0, 0xA3);
        auto r = routes(sim);
        ASSERT_EQ(r.size(), 17u);  // 16 outputs and the test port
        EXPECT_EQ(r[1], 0);        // nothing programmed yet

        chip.set(0, k_out16.at(1), k_in16.at(3));    // out 1 <- in 3
        chip.set(0, k_out16.at(4), k_in16.at(4));    // out 4 <- in 4
        chip.set(0, k_out16.at(17), k_in16.at(16));  // test port <- in 16
        chip.set(0, k_out16.at(2), k_in16.at(7));    // out 2 <- in 7, then input 7 disabled
        chip.enable_input(0, k_in16.at(7), false);
        // out 3: two pipes from input 5, two from input 6
        chip.set(0, k_out16.at(3), {k_in16.at(5)[0], k_in16.at(5)[1], k_in16.at(6)[2], k_in16.at(6)[3]});
        r = routes(sim);
        EXPECT_EQ(r[1], 3);
        EXPECT_EQ(r[4], 4);
        EXPECT_EQ(r[17], 16);
        EXPECT_EQ(r[2], 0);
        EXPECT_EQ(r[3], -1);
        chip.set(0, k_out16.at(1), k_in16.at(0));  // closed: row 0 feeds nothing
        chip.enable_input(0, k_in16.at(7), true);
        r = routes(sim);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[2], 7);

        // Writes are held until the apply strobe.
        chip.write(0, k_out16.at(4)[0], (uint8_t)k_in16.at(3)[0]);
        EXPECT_EQ(routes(sim)[4], 4);
        chip.apply(0);
        EXPECT_EQ(routes(sim)[4], -1);
    }
    {
        SimProc sim({"--box", "32"});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        Chip chip(e);
        chip.reset(0, 0xA3);
        chip.set(0, k_out32.at(1), k_in32.at(32));
        chip.set(0, k_out32.at(10), k_in32.at(1));
        chip.set(0, k_out32.at(33), k_in32.at(33));
        auto r = routes(sim);
        ASSERT_EQ(r.size(), 33u);
        EXPECT_EQ(r[1], 32);
        EXPECT_EQ(r[10], 1);
        EXPECT_EQ(r[33], 33);
        EXPECT_EQ(r[2], 0);
        // Closing shares pipe 36 with input 21: it still counts as nothing.
        chip.set(0, k_out32.at(10), k_in32.at(0));
        EXPECT_EQ(routes(sim)[10], 0);
    }
    {
        SimProc sim({"--box", "64"});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        Chip chip(e);
        chip.reset(0, 0x27);
        chip.reset(1, 0x27);
        for (int c : {1, 0}) {
            chip.set(c, k_out64.at(1), k_in64.at(64));
            chip.set(c, k_out64.at(40), k_in64.at(33));
            chip.set(c, k_out64.at(65), k_in64.at(1));
        }
        // Only chip 1 carries output 3 from input 10: still one input feeding it.
        chip.set(1, k_out64.at(3), k_in64.at(10));
        // Output 4: chip 1 from input 10, chip 0 from input 1.
        chip.set(1, k_out64.at(4), k_in64.at(10));
        chip.set(0, k_out64.at(4), k_in64.at(1));
        auto r = routes(sim);
        ASSERT_EQ(r.size(), 65u);
        EXPECT_EQ(r[1], 64);
        EXPECT_EQ(r[40], 33);
        EXPECT_EQ(r[65], 1);
        EXPECT_EQ(r[3], 10);
        EXPECT_EQ(r[4], -1);
        // Disabling input 64's pipes (bit 0 of the property cleared) on chip 1 only leaves chip 0.
        for (int p : k_in64.at(64)) chip.write(1, 256 + p, 0x26);
        chip.apply(1);
        EXPECT_EQ(routes(sim)[1], 64);
        for (int p : k_in64.at(64)) chip.write(0, 256 + p, 0x26);
        chip.apply(0);
        EXPECT_EQ(routes(sim)[1], 0);
    }
}

TEST(SimXpoint, DoubleLinkCards) {
    SimProc probe;
    ASSERT_TRUE(probe.ready());
    // 16-port box: input board 0 and output board 0 double-link (one port each, two rows).
    std::string file = write_file(probe.dir(), "dl16.json",
                                  R"({"box": 16, "cards": [{"slot": 1, "link": "double", "ports": 1},
                                                          {"slot": 5, "link": "double"}]})");
    {
        SimProc sim({"--chassis", file});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        Chip chip(e);
        chip.reset(0, 0xA3);
        // IDOD: out 1 <- in 1 over rows 1-2 on both sides.
        chip.set(0, k_out16.at(1), with(k_in16.at(1), 3, k_in16.at(2)[3]));
        chip.set(0, k_out16.at(2), k_in16.at(2));
        // IDOS: out 3 <- in 1.
        chip.set(0, k_out16.at(3), with(k_in16.at(1), 3, k_in16.at(2)[3]));
        chip.set(0, k_out16.at(0), with(k_in16.at(2), 3, k_in16.at(1)[3]));
        auto r = routes(sim);
        EXPECT_EQ(r.size(), 16u);  // output 2 does not exist
        EXPECT_EQ(r.count(2), 0u);
        EXPECT_EQ(r[1], 1);
        EXPECT_EQ(r[3], 1);
    }
    // 64-port box, output board 0 double-link: ports 1-4 over rows 1-8. ISOD: out 2 <- in 10.
    file = write_file(probe.dir(), "dl64.json", R"({"box": 64, "cards": [{"slot": 5, "link": "double"}]})");
    {
        SimProc sim({"--chassis", file});
        ASSERT_TRUE(sim.ready());
        EpldClient e(sim.sock("sppchar"));
        Chip chip(e);
        chip.reset(0, 0x27);
        chip.reset(1, 0x27);
        chip.set(1, k_out64.at(3), k_in64.at(10));
        chip.set(0, k_out64.at(3), k_in64.at(10));
        chip.set(1, k_out64.at(4), k_in64.at(0));
        chip.set(0, k_out64.at(4), with(k_in64.at(0), 1, k_in64.at(10)[1]));
        auto r = routes(sim);
        EXPECT_EQ(r.size(), 61u);  // ports 5-8 of the double-link card are missing
        for (int o = 5; o <= 8; ++o) EXPECT_EQ(r.count(o), 0u) << o;
        EXPECT_EQ(r[2], 10);
        EXPECT_EQ(r[1], 0);
    }
}
