#include "sim_xpoint.h"

#include "sim_chassis.h"
#include "sim_log.h"

#include <array>
#include <set>

// Sections: latch interface, chip register file, pipe tables, route read-back.

// --- latch interface -------------------------------------------------------------------------------

static constexpr uint16_t k_latch_bus = 0x0F6;
static constexpr int k_chip_regs = 1024;  // 8 address bits plus 2 high bits in the control latch
static constexpr int k_reg_apply = 0xB9;
static constexpr int k_reg_input_base = 256;  // input pipe enables: bit 0 = pipe passes its source
static constexpr int k_pipes = 144;

struct Chip {
    uint8_t addr = 0xFF;
    uint8_t data = 0xFF;
    uint8_t ctrl = 0xFF;
    std::array<uint8_t, k_chip_regs> pending;  // written, not yet applied
    std::array<uint8_t, k_chip_regs> active;   // what the chip switches now
};

static std::array<Chip, 2> m_chips;
static std::array<uint8_t, 7> m_strobe;  // last value of 0x0F0-0x0F5 (0x0F6 is the bus)
static uint8_t m_bus = 0xFF;

static void chip_reset(Chip& c) {
    c.pending.fill(0xFF);
    c.active.fill(0xFF);
}

void xpoint_init() {
    m_strobe.fill(0xFF);
    m_bus = 0xFF;
    for (auto& c : m_chips) {
        c.addr = c.data = c.ctrl = 0xFF;
        chip_reset(c);
    }
}

static void chip_register_write(int n, Chip& c, int reg, uint8_t value) {
    c.pending[reg] = value;
    if (reg == k_reg_apply && (value & 1)) c.active = c.pending;
}

// The control latch drives the chip's control lines: bit 2 low holds the chip in reset, bit 1
// going low strobes a register write, bits 7-6 are the high bits of a 16-bit register address.
// A write is the sequence 0x36, 0x34, 0x36, 0x3F (plus the high address bits).
static void chip_control(int n, Chip& c, uint8_t value) {
    uint8_t prev = c.ctrl;
    c.ctrl = value;
    if (!(value & 0x04)) {
        chip_reset(c);
        return;
    }
    if ((value & 0x3F) == 0x34) {
        if ((prev & 0x3F) != 0x36 || (prev & 0xC0) != (value & 0xC0)) {
            sim_log("xpoint: chip %d write strobe %02X after control %02X ignored", n, value, prev);
            return;
        }
        int reg = ((value >> 6) << 8) | c.addr;
        chip_register_write(n, c, reg, c.data);
    } else if ((value & 0x3F) != 0x36 && (value & 0x3F) != 0x3F && value != 0xFF) {
        sim_log("xpoint: chip %d unknown control value %02X", n, value);
    }
}

void xpoint_epld_write(uint16_t addr, uint8_t value) {
    if (addr == k_latch_bus) {
        m_bus = value;
        return;
    }
    int i = addr - 0x0F0;  // 0-2 chip 0 data/address/control, 3-5 chip 1
    uint8_t prev = m_strobe[i];
    m_strobe[i] = value;
    // A latch takes the bus when its strobe goes low.
    if (value != 0x00 || prev == 0x00) return;
    Chip& c = m_chips[i / 3];
    switch (i % 3) {
    case 0: c.data = m_bus; break;
    case 1: c.addr = m_bus; break;
    default: chip_control(i / 3, c, m_bus); break;
    }
}

uint8_t xpoint_register(int chip, int reg) {
    if (chip < 0 || chip > 1 || reg < 0 || reg >= k_chip_regs) return 0xFF;
    return m_chips[chip].active[reg];
}

// --- pipe tables -------------------------------------------------------------------------------------
// One row per timing row: row 0 is "nothing", rows 1 ... box the ports, row box + 1 the test port.

static const uint8_t k_out_64[66][2] = {
    {106, 106}, {134, 122}, {138, 132}, {142, 126}, {136, 120}, {130, 114}, {128, 140}, {124, 116},
    {110, 104}, {108, 102}, {96, 90},   {112, 84},  {98, 78},   {100, 72},  {86, 92},   {88, 80},
    {74, 68},   {66, 60},   {54, 48},   {76, 42},   {62, 36},   {64, 30},   {50, 56},   {52, 44},
    {38, 32},   {24, 18},   {12, 6},    {40, 0},    {26, 20},   {28, 8},    {2, 14},    {16, 34},
    {22, 10},   {9, 21},    {1, 7},     {5, 13},    {29, 19},   {11, 25},   {15, 17},   {23, 3},
    {33, 27},   {31, 37},   {43, 49},   {41, 55},   {45, 61},   {53, 67},   {57, 39},   {65, 51},
    {69, 63},   {73, 79},   {85, 91},   {77, 97},   {81, 103},  {89, 109},  {93, 75},   {101, 87},
    {105, 99},  {115, 121}, {127, 133}, {113, 139}, {117, 123}, {119, 135}, {141, 111}, {143, 129},
    {137, 125}, {35, 47}};
static const uint8_t k_in_64[66][2] = {
    {27, 18},   {129, 141}, {137, 133}, {143, 125}, {127, 121}, {139, 117}, {113, 135}, {131, 119},
    {103, 111}, {109, 105}, {101, 93},  {115, 89},  {95, 85},   {99, 77},   {81, 97},   {83, 87},
    {71, 79},   {73, 69},   {61, 57},   {67, 53},   {63, 45},   {51, 41},   {49, 65},   {35, 55},
    {39, 47},   {37, 29},   {25, 21},   {19, 13},   {31, 9},    {3, 5},     {15, 33},   {17, 23},
    {7, 1},     {0, 14},    {4, 8},     {16, 12},   {2, 20},    {30, 24},   {10, 6},    {38, 22},
    {26, 32},   {28, 36},   {40, 44},   {48, 52},   {42, 56},   {62, 60},   {58, 46},   {70, 54},
    {74, 64},   {68, 72},   {76, 84},   {80, 88},   {90, 92},   {94, 100},  {106, 78},  {102, 86},
    {122, 96},  {104, 108}, {116, 120}, {112, 124}, {130, 132}, {126, 136}, {142, 110}, {140, 118},
    {134, 128}, {34, 66}};
static const uint8_t k_out_32[34][4] = {
    {106, 106, 106, 106}, {138, 122, 134, 132}, {136, 126, 142, 120}, {128, 114, 130, 140},
    {110, 116, 124, 104}, {96, 102, 108, 90},   {98, 84, 112, 78},    {86, 72, 100, 92},
    {74, 80, 88, 68},     {54, 60, 66, 48},     {62, 42, 76, 36},     {50, 30, 64, 56},
    {38, 44, 52, 32},     {12, 18, 24, 6},      {26, 0, 40, 20},      {2, 8, 28, 14},
    {22, 34, 16, 10},     {1, 21, 9, 7},        {29, 13, 5, 19},      {15, 25, 11, 17},
    {33, 3, 23, 27},      {43, 37, 31, 49},     {45, 55, 41, 61},     {57, 67, 53, 39},
    {69, 51, 65, 63},     {85, 79, 73, 91},     {81, 97, 77, 103},    {93, 109, 89, 75},
    {105, 87, 101, 99},   {127, 121, 115, 133}, {117, 139, 113, 123}, {141, 135, 119, 111},
    {137, 129, 143, 125}, {71, 47, 35, 95}};
static const uint8_t k_in_32[34][4] = {
    {11, 18, 27, 36},     {137, 141, 129, 133}, {127, 125, 143, 121}, {113, 117, 139, 135},
    {103, 119, 131, 111}, {101, 105, 109, 93},  {95, 89, 115, 85},    {81, 77, 99, 97},
    {71, 87, 83, 79},     {61, 69, 73, 57},     {63, 53, 67, 45},     {49, 41, 51, 65},
    {39, 55, 35, 47},     {25, 29, 37, 21},     {31, 13, 19, 9},      {15, 5, 3, 33},
    {7, 23, 17, 1},       {4, 14, 0, 8},        {2, 12, 16, 20},      {10, 24, 30, 6},
    {26, 22, 38, 32},     {40, 36, 28, 44},     {42, 52, 48, 56},     {58, 60, 62, 46},
    {74, 54, 70, 64},     {76, 72, 68, 84},     {90, 88, 80, 92},     {106, 100, 94, 78},
    {122, 86, 102, 96},   {116, 108, 104, 120}, {130, 124, 112, 132}, {142, 136, 126, 110},
    {134, 118, 140, 128}, {98, 66, 34, 138}};
static const uint8_t k_out_16[18][4] = {
    {41, 41, 41, 41}, {68, 66, 60, 54}, {58, 70, 52, 64}, {48, 42, 36, 30}, {56, 50, 62, 44},
    {24, 18, 12, 6},  {32, 26, 38, 14}, {0, 20, 8, 10},   {34, 22, 2, 4},   {17, 9, 21, 1},
    {23, 11, 35, 5},  {7, 13, 19, 25},  {3, 15, 29, 27},  {31, 37, 43, 49}, {39, 45, 33, 51},
    {55, 61, 67, 69}, {63, 65, 57, 71}, {46, 28, 40, 16}};
static const uint8_t k_in_16[18][4] = {
    {11, 19, 27, 35}, {71, 69, 61, 57}, {51, 67, 43, 59}, {53, 45, 41, 37}, {63, 55, 65, 49},
    {29, 25, 21, 13}, {39, 33, 47, 31}, {9, 5, 17, 7},    {15, 1, 23, 3},   {0, 14, 4, 8},
    {16, 22, 6, 30},  {12, 20, 24, 28}, {38, 46, 32, 48}, {36, 40, 44, 52}, {62, 64, 54, 70},
    {56, 60, 68, 66}, {50, 42, 58, 34}, {2, 18, 26, 10}};

// The box's tables as (rows, pipes per row, output pipe, input pipe).
struct Tables {
    int rows;
    int pipes;
    const uint8_t* out;
    const uint8_t* in;
    int chips;
};

static Tables box_tables(int box) {
    if (box == 64) return Tables{66, 2, &k_out_64[0][0], &k_in_64[0][0], 2};
    if (box == 32) return Tables{34, 4, &k_out_32[0][0], &k_in_32[0][0], 1};
    return Tables{18, 4, &k_out_16[0][0], &k_in_16[0][0], 1};
}

// --- route read-back ---------------------------------------------------------------------------------

// Input port of an input timing row, or 0 for row 0 and rows no port owns.
static int input_port_of_row(const Chassis& c, int row) {
    if (row <= 0 || row > c.box + 1) return 0;
    if (row == c.box + 1) return row;
    int b = (row - 1) / c.pboard, pos = (row - 1) % c.pboard;
    const Card& card = c.cards[b];
    if (card.defined && card.link) return b * c.pboard + pos / 2 + 1;  // both rows of a double-link port
    return row;
}

// Output timing rows of output port o; empty for a position a double-link card lacks.
static std::vector<int> output_rows(const Chassis& c, int o) {
    if (o == c.box + 1) return {o};
    int b = (o - 1) / c.pboard, p = (o - 1) % c.pboard;
    const Card& card = c.cards[8 + b];
    if (card.defined && card.link) {
        if (p >= c.pboard / 2) return {};
        int r = b * c.pboard + 2 * p + 1;
        return {r, r + 1};
    }
    return {o};
}

std::vector<std::pair<int, int>> xpoint_routes() {
    const Chassis& c = g_chassis;
    Tables t = box_tables(c.box);
    // Input pipe -> timing row, by pipe position first: the 32-port box's "nothing" row shares
    // pipe 36 with input row 21 (position 3 there, position 1 in row 21).
    std::vector<std::array<int, k_pipes>> row_at(t.pipes);
    std::array<int, k_pipes> row_any;
    row_any.fill(-1);
    for (auto& a : row_at) a.fill(-1);
    for (int r = t.rows - 1; r >= 0; --r)
        for (int k = 0; k < t.pipes; ++k) {
            int p = t.in[r * t.pipes + k];
            row_at[k][p] = r;
            if (row_any[p] <= 0) row_any[p] = r;
        }

    std::vector<std::pair<int, int>> routes;
    for (int o = 1; o <= c.box + 1; ++o) {
        std::vector<int> rows = output_rows(c, o);
        if (rows.empty()) continue;
        std::set<int> feeds;
        for (int r : rows)
            for (int chip = 0; chip < t.chips; ++chip)
                for (int k = 0; k < t.pipes; ++k) {
                    const Chip& ch = m_chips[chip];
                    uint8_t src = ch.active[t.out[r * t.pipes + k]];
                    if (src >= k_pipes || !(ch.active[k_reg_input_base + src] & 1)) continue;
                    int row = row_at[k][src] >= 0 ? row_at[k][src] : row_any[src];
                    int port = input_port_of_row(c, row);
                    if (port > 0) feeds.insert(port);
                }
        routes.emplace_back(o, feeds.empty() ? 0 : feeds.size() == 1 ? *feeds.begin() : -1);
    }
    return routes;
}
