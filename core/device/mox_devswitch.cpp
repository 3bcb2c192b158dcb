/*
 * Routes outputs to inputs on the mainboard video switch chips: each port maps to a row of pipe
 * numbers for its box size (16, 32 or 64 ports), and a route writes the output row's pipe
 * registers with the input row's pipe numbers and then applies the chip. mox_dsw_class_init must
 * run first, because the row count it sets bounds every table lookup. A single route goes
 * preprocess (row conversion, switch-ready message to the output card), card pause, chip write,
 * then record of the route. Batch commands fill a queue indexed by output, sort it into batches by
 * port position on the card, run each entry the same way, and empty the queue. Every entry point
 * holds MoxSwitchLock, and many take it again inside a caller that already holds it.
 */
#include "mox_devswitch.h"

#include <cstring>

#include "mox_cardpipe.h"
#include "mox_boardtype.h"
#include "mox_device.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_subprotocol.h"
#include "mox_swchip.h"

namespace {

// Pipe numbers per timing row: row 0 is "nothing" (its input pipes carry no
// source, its output pipes are a dummy output), rows 1 ... ports the ports,
// row ports + 1 the test port. One table pair per box size.
const uint8_t MOX_C_OUTTIMING_VAL[66][2] = {
    {106, 106}, {134, 122}, {138, 132}, {142, 126}, {136, 120}, {130, 114},
    {128, 140}, {124, 116}, {110, 104}, {108, 102}, { 96,  90}, {112,  84},
    { 98,  78}, {100,  72}, { 86,  92}, { 88,  80}, { 74,  68}, { 66,  60},
    { 54,  48}, { 76,  42}, { 62,  36}, { 64,  30}, { 50,  56}, { 52,  44},
    { 38,  32}, { 24,  18}, { 12,   6}, { 40,   0}, { 26,  20}, { 28,   8},
    {  2,  14}, { 16,  34}, { 22,  10}, {  9,  21}, {  1,   7}, {  5,  13},
    { 29,  19}, { 11,  25}, { 15,  17}, { 23,   3}, { 33,  27}, { 31,  37},
    { 43,  49}, { 41,  55}, { 45,  61}, { 53,  67}, { 57,  39}, { 65,  51},
    { 69,  63}, { 73,  79}, { 85,  91}, { 77,  97}, { 81, 103}, { 89, 109},
    { 93,  75}, {101,  87}, {105,  99}, {115, 121}, {127, 133}, {113, 139},
    {117, 123}, {119, 135}, {141, 111}, {143, 129}, {137, 125}, { 35,  47},
};

const uint8_t MOX_C_INTIMING_VAL[66][2] = {
    { 27,  18}, {129, 141}, {137, 133}, {143, 125}, {127, 121}, {139, 117},
    {113, 135}, {131, 119}, {103, 111}, {109, 105}, {101,  93}, {115,  89},
    { 95,  85}, { 99,  77}, { 81,  97}, { 83,  87}, { 71,  79}, { 73,  69},
    { 61,  57}, { 67,  53}, { 63,  45}, { 51,  41}, { 49,  65}, { 35,  55},
    { 39,  47}, { 37,  29}, { 25,  21}, { 19,  13}, { 31,   9}, {  3,   5},
    { 15,  33}, { 17,  23}, {  7,   1}, {  0,  14}, {  4,   8}, { 16,  12},
    {  2,  20}, { 30,  24}, { 10,   6}, { 38,  22}, { 26,  32}, { 28,  36},
    { 40,  44}, { 48,  52}, { 42,  56}, { 62,  60}, { 58,  46}, { 70,  54},
    { 74,  64}, { 68,  72}, { 76,  84}, { 80,  88}, { 90,  92}, { 94, 100},
    {106,  78}, {102,  86}, {122,  96}, {104, 108}, {116, 120}, {112, 124},
    {130, 132}, {126, 136}, {142, 110}, {140, 118}, {134, 128}, { 34,  66},
};

// On 32- and 16-port boxes a row has four pipes on the single chip 0, and the tables have ports +
// 2 rows (34 and 18).
const uint8_t MOX_C_OUTTIMING_VAL_32[34][4] = {
    {106, 106, 106, 106}, {138, 122, 134, 132}, {136, 126, 142, 120}, {128, 114, 130, 140}, {110, 116, 124, 104}, { 96, 102, 108,  90},
    { 98,  84, 112,  78}, { 86,  72, 100,  92}, { 74,  80,  88,  68}, { 54,  60,  66,  48}, { 62,  42,  76,  36}, { 50,  30,  64,  56},
    { 38,  44,  52,  32}, { 12,  18,  24,   6}, { 26,   0,  40,  20}, {  2,   8,  28,  14}, { 22,  34,  16,  10}, {  1,  21,   9,   7},
    { 29,  13,   5,  19}, { 15,  25,  11,  17}, { 33,   3,  23,  27}, { 43,  37,  31,  49}, { 45,  55,  41,  61}, { 57,  67,  53,  39},
    { 69,  51,  65,  63}, { 85,  79,  73,  91}, { 81,  97,  77, 103}, { 93, 109,  89,  75}, {105,  87, 101,  99}, {127, 121, 115, 133},
    {117, 139, 113, 123}, {141, 135, 119, 111}, {137, 129, 143, 125}, { 71,  47,  35,  95},
};

const uint8_t MOX_C_INTIMING_VAL_32[34][4] = {
    { 11,  18,  27,  36}, {137, 141, 129, 133}, {127, 125, 143, 121}, {113, 117, 139, 135}, {103, 119, 131, 111}, {101, 105, 109,  93},
    { 95,  89, 115,  85}, { 81,  77,  99,  97}, { 71,  87,  83,  79}, { 61,  69,  73,  57}, { 63,  53,  67,  45}, { 49,  41,  51,  65},
    { 39,  55,  35,  47}, { 25,  29,  37,  21}, { 31,  13,  19,   9}, { 15,   5,   3,  33}, {  7,  23,  17,   1}, {  4,  14,   0,   8},
    {  2,  12,  16,  20}, { 10,  24,  30,   6}, { 26,  22,  38,  32}, { 40,  36,  28,  44}, { 42,  52,  48,  56}, { 58,  60,  62,  46},
    { 74,  54,  70,  64}, { 76,  72,  68,  84}, { 90,  88,  80,  92}, {106, 100,  94,  78}, {122,  86, 102,  96}, {116, 108, 104, 120},
    {130, 124, 112, 132}, {142, 136, 126, 110}, {134, 118, 140, 128}, { 98,  66,  34, 138},
};

const uint8_t MOX_C_OUTTIMING_VAL_16[18][4] = {
    { 41,  41,  41,  41}, { 68,  66,  60,  54}, { 58,  70,  52,  64}, { 48,  42,  36,  30}, { 56,  50,  62,  44}, { 24,  18,  12,   6},
    { 32,  26,  38,  14}, {  0,  20,   8,  10}, { 34,  22,   2,   4}, { 17,   9,  21,   1}, { 23,  11,  35,   5}, {  7,  13,  19,  25},
    {  3,  15,  29,  27}, { 31,  37,  43,  49}, { 39,  45,  33,  51}, { 55,  61,  67,  69}, { 63,  65,  57,  71}, { 46,  28,  40,  16},
};

const uint8_t MOX_C_INTIMING_VAL_16[18][4] = {
    { 11,  19,  27,  35}, { 71,  69,  61,  57}, { 51,  67,  43,  59}, { 53,  45,  41,  37}, { 63,  55,  65,  49}, { 29,  25,  21,  13},
    { 39,  33,  47,  31}, {  9,   5,  17,   7}, { 15,   1,  23,   3}, {  0,  14,   4,   8}, { 16,  22,   6,  30}, { 12,  20,  24,  28},
    { 38,  46,  32,  48}, { 36,  40,  44,  52}, { 62,  64,  54,  70}, { 56,  60,  68,  66}, { 50,  42,  58,  34}, {  2,  18,  26,  10},
};

// 16, 32 or 64 after mox_dsw_class_init; 0 before, which makes is64 false and pboard_of_box 2.
int m_dsw_devport_number = 0;
// Bounds every row lookup; 0 before init and after destroy, so out_pipes and in_pipes then refuse
// every row.
int m_dsw_row_number = 0;  // MOX_DSW_TIMING_PORT_NUMBER: ports + 2
// Pending input per output, indexed by output - 1 and by the port count for the test port; 0xFF
// marks no pending route.
uint8_t m_dsw_routing_port_buffer[MOX_DSW_QUEUE_LEN];
// Routes of one batch run, one batch per port position on a card, rebuilt by each
// ex_mox_dsw_pair_update_fast.
dsw_switch_array m_dsw_switch_array[MOX_DSW_BATCHES];

bool is64()
{
    return m_dsw_devport_number == 64;
}

// The 64-port box splits a row over two chips, two pipes each; the smaller boxes use four pipes on
// chip 0.
int pipes_per_row()
{
    return is64() ? 2 : 4;
}

// Pipes of a row; false for a row outside the table of this box.
bool out_pipes(uint8_t row, uint8_t* p)
{
    // A lookup before init fails here, since the row count is still 0.
    if (row >= m_dsw_row_number)
        return false;
    const uint8_t* src = is64() ? MOX_C_OUTTIMING_VAL[row]
                         : m_dsw_devport_number == 32 ? MOX_C_OUTTIMING_VAL_32[row]
                                                      : MOX_C_OUTTIMING_VAL_16[row];
    memcpy(p, src, static_cast<size_t>(pipes_per_row()));
    return true;
}

bool in_pipes(uint8_t row, uint8_t* p)
{
    if (row >= m_dsw_row_number)
        return false;
    const uint8_t* src = is64() ? MOX_C_INTIMING_VAL[row]
                         : m_dsw_devport_number == 32 ? MOX_C_INTIMING_VAL_32[row]
                                                      : MOX_C_INTIMING_VAL_16[row];
    memcpy(p, src, static_cast<size_t>(pipes_per_row()));
    return true;
}

void apply(uint8_t chip)
{
    mox_swc_video_chip_write(chip, MOX_SWC_REG_APPLY, 1);
}

// set(chip, O, I): O[k] <- I[k] from the last pipe down to the first, apply.
void set_pipes(uint8_t chip, const uint8_t* o, const uint8_t* i)
{
    for (int k = pipes_per_row() - 1; k >= 0; k--)
        mox_swc_video_chip_write(chip, o[k], i[k]);
    apply(chip);
}

// I(a) with its last pipe taken from I(b).
void mixed(const uint8_t* a, const uint8_t* b, uint8_t* out)
{
    // For example with four pipes, a = {1,2,3,4} and b = {5,6,7,8} give {1,2,3,8}.
    int n = pipes_per_row();
    memcpy(out, a, static_cast<size_t>(n));
    out[n - 1] = b[n - 1];
}

// Ports per card: eight cards of 8, 4 or 2 ports cover 64, 32 or 16 ports.
int pboard_of_box()
{
    return is64() ? 8 : m_dsw_devport_number == 32 ? 4 : 2;
}

// Card pause before the chip follows the switch-ready of an output's route:
// the batch or the single-route pause of the card's type.
void card_pause(uint8_t out, uint16_t MOX_STRUCT_BTYPE_CAPS::*pause)
{
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    // With no readable board type there is no pause; a pause of 0 in the capabilities also skips
    // the wait.
    if (mox_dev_outport_get_board_type(out, &type) != 0)
        return;
    uint16_t ms = mox_btype_caps(type)->*pause;
    if (ms != 0)
        mox_hwwait_ms(ms);
}

void clear_queue()
{
    memset(m_dsw_routing_port_buffer, 0xFF, sizeof m_dsw_routing_port_buffer);
}

// Enables or disables the input pipes of a row by bit 0 of their input-pipe register; a row
// outside the table is ignored.
void set_input_row(uint8_t row, bool enable)
{
    uint8_t p[4];
    if (!in_pipes(row, p))
        return;
    if (is64()) {
        // On the 64-port box chip 1 is written and applied before chip 0, each pipe keeping its
        // other property bits.
        for (int chip = 1; chip >= 0; chip--) {
            for (int k = 0; k < 2; k++) {
                uint8_t prop = mox_swc_get_pipe_property(p[k]);
                prop = enable ? static_cast<uint8_t>(prop | 1) : static_cast<uint8_t>(prop & 0xFE);
                mox_swc_video_chip_write_16Addr(static_cast<uint8_t>(chip),
                                                static_cast<uint16_t>(MOX_SWC_REG_INPIPE + p[k]), prop);
            }
            apply(static_cast<uint8_t>(chip));
        }
    } else {
        // The smaller boxes write fixed values that differ only in bit 0.
        for (int k = 0; k < 4; k++)
            mox_swc_video_chip_write_16Addr(0, static_cast<uint16_t>(MOX_SWC_REG_INPIPE + p[k]),
                                            enable ? 0xA3 : 0xA2);
        apply(0);
    }
}

// Closes an output row by routing it to the input pipes of row 0, which carry no source.
void close_output_row(uint8_t row)
{
    uint8_t o[4], i[4];
    if (!out_pipes(row, o) || !in_pipes(0, i))
        return;
    if (is64())
        set_pipes(1, o, i);
    set_pipes(0, o, i);
}

// Where a port sits in the pipe tables: its row, and for a double-link card
// the second row beside it. A position that a double-link card lacks is
// refused (its row is not the port's).
struct PortRow {
    uint8_t row = 0, board = 0, pos = 0;
    bool double_link = false, refused = false;
};

// 0, or 1 when the port cannot be converted (port 0 is row 0).
int port_row(uint8_t side, uint8_t phy, PortRow* pr)
{
    *pr = PortRow();
    // Port 0 stays row 0 with single link and nothing refused.
    if (phy == 0)
        return 0;
    uint8_t pboard = 0;
    // The result is ignored; pboard stays 0 when the call does not set it, which would put every
    // port on row pos + 1.
    mox_dev_get_portmax_perboard(&pboard);
    int r = mox_dev_check_board_id(side, phy, &pr->board, &pr->pos);
    if (r != 0 && r != MOX_DEV_DOUBLE_LINK_POS)
        return 1;
    // Single link: with 4 ports per card, board 2 position 1 gives row 2 * 4 + 1 + 1 = 10.
    pr->row = static_cast<uint8_t>(pr->board * pboard + pr->pos + 1);
    BOARD_LINK_MODE lm = em_link_single;
    if (mox_dev_board_get_linkmode(side, pr->board, &lm) == 0 && lm == em_link_double) {
        // A double-link port takes two rows: board 2 position 1 gives row 2 * 4 + 2 + 1 = 11, and
        // row 12 beside it.
        pr->row = static_cast<uint8_t>(pr->board * pboard + 2 * pr->pos + 1);
        pr->double_link = true;
        // Refused only when the card really is double-link; the position code on a single-link
        // card still gives a usable row.
        pr->refused = r == MOX_DEV_DOUBLE_LINK_POS;
    }
    return 0;
}

// Every row a usable port occupies (none for a refused position).
template <typename Fn>
int for_port_rows(uint8_t side, uint8_t phy, Fn fn)
{
    PortRow pr;
    // 2 for port 0 or a port that cannot be converted; a refused port returns 0 without touching
    // any row.
    if (phy == 0 || port_row(side, phy, &pr) != 0)
        return 2;
    if (pr.refused)
        return 0;
    fn(pr.row);
    if (pr.double_link)
        fn(static_cast<uint8_t>(pr.row + 1));
    return 0;
}

}  // namespace

// Any port count other than 32 or 64 falls back to 16. Inputs are set first (row 0 disabled, all
// others enabled), then every output row is routed to row 0, with a 100 ms settle after each.
int mox_dsw_class_init(int ports)
{
    MoxSwitchLock lock;
    m_dsw_devport_number = (ports == 32 || ports == 64) ? ports : 16;
    mox_swc_class_init(m_dsw_devport_number);
    m_dsw_row_number = m_dsw_devport_number + 2;
    clear_queue();
    memset(m_dsw_switch_array, 0, sizeof m_dsw_switch_array);
    mox_dsw_close_all_port(0);
    mox_hwwait_ms(100);
    mox_dsw_close_all_port(1);
    mox_hwwait_ms(100);
    return 0;
}

void mox_dsw_class_destroy()
{
    MoxSwitchLock lock;
    clear_queue();
    // A row count of 0 makes every later chip operation fail its row lookup.
    m_dsw_row_number = 0;
}

int mox_dsw_get_row_number()
{
    return m_dsw_row_number;
}

// Returns MOX_DSW_BAD_ROW for a port beyond the rows or a null pointer, MOX_DSW_SAME_ROUTE, 1 when
// a port cannot be converted, else the refuse bits (0x10 input, 0x01 output), so 0 means the route
// may go to the chip.
int mox_dsw_switch_preprocess(uint8_t out, uint8_t in, uint8_t* out_row, uint8_t* in_row,
                              uint8_t* link_mode, uint8_t bsend_cmd)
{
    if (out >= m_dsw_row_number || in >= m_dsw_row_number || out_row == nullptr ||
        in_row == nullptr || link_mode == nullptr)
        return MOX_DSW_BAD_ROW;
    // The same-route check runs only when the card message is to be sent; chip-only callers always
    // rewrite.
    if (bsend_cmd == 1) {
        uint8_t cur = 0;
        if (mox_dev_outport_get_sw_phy_inid(out, &cur) == 0 && cur == in)
            return MOX_DSW_SAME_ROUTE;
    }
    uint8_t refuse = 0, mode = 0;
    PortRow ir, orow;
    if (port_row(0, in, &ir) != 0 || port_row(1, out, &orow) != 0)
        return 1;
    *in_row = ir.row;
    *out_row = orow.row;
    // link_mode marks a double-link input with 0x10 and a double-link output with 0x01;
    // mox_dsw_switch_mainboard_chip picks its case from it.
    if (ir.double_link)
        mode |= 0x10;
    if (ir.refused)
        refuse |= 0x10;
    if (orow.double_link)
        mode |= 0x01;
    if (orow.refused)
        refuse |= 0x01;
    *link_mode = mode;
    uint8_t ob = orow.board, op = orow.pos;

    // The output card hears the switch-ready only for a usable route to a real output; a refused
    // or port-0 route skips it.
    if (refuse == 0 && bsend_cmd == 1 && out != 0) {
        uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
        mox_dev_board_get_type(1, ob, &type);
        PORT_HDCP_TYPE hdcp = em_port_HDCP_disable;
        if (in != 0)
            mox_dev_inport_get_signal_hdcp(in, &hdcp);
        MoxCardPipe pipe(1, ob);
        if (pipe.is_open()) {
            // Most cards take the message silently; a wait of 0 expects no reply.
            mox_sbptrl_outp_swready(static_cast<uint8_t>(op + 1), static_cast<uint8_t>(hdcp & 1),
                                    mox_btype_caps(type)->swready_wait_ms);
            mox_hwwait_ms(10);
        }
    }
    return refuse;
}

// All row lookups happen before the lock, so a bad row returns MOX_DSW_BAD_ROW without writing
// anything; any link_mode outside the four cases does the same.
int mox_dsw_switch_mainboard_chip(uint8_t out_row, uint8_t in_row, uint8_t link_mode)
{
    uint8_t o[4], o1[4], o0[4], i[4], i1[4], i0[4], m[4];
    bool d_out = (link_mode & 0x01) != 0, d_in = (link_mode & 0x10) != 0;
    if (!out_pipes(out_row, o) || !in_pipes(in_row, i) || !in_pipes(0, i0) || !out_pipes(0, o0))
        return MOX_DSW_BAD_ROW;
    if (d_out && !out_pipes(static_cast<uint8_t>(out_row + 1), o1))
        return MOX_DSW_BAD_ROW;
    if (d_in && !in_pipes(static_cast<uint8_t>(in_row + 1), i1))
        return MOX_DSW_BAD_ROW;
    MoxSwitchLock lock;
    if (!is64()) {
        switch (link_mode) {
        case em_dsw_link_ISOS:
            set_pipes(0, o, i);
            break;
        // Double-link output: its first row gets the input, and its second row gets the no-source
        // pipes of row 0 with only the last pipe from the input.
        case em_dsw_link_ISOD:
            set_pipes(0, o, i);
            mixed(i0, i, m);
            set_pipes(0, o1, m);
            break;
        // Double-link input to a single output: the output takes the first input row with its last
        // pipe from the second, and the dummy output row 0 takes the second input row with its
        // last pipe from the first.
        case em_dsw_link_IDOS:
            mixed(i, i1, m);
            set_pipes(0, o, m);
            mixed(i1, i, m);
            set_pipes(0, o0, m);
            break;
        case em_dsw_link_IDOD:
            mixed(i, i1, m);
            set_pipes(0, o, m);
            set_pipes(0, o1, i1);
            break;
        default:
            return MOX_DSW_BAD_ROW;
        }
        return 0;
    }
    switch (link_mode) {
    case em_dsw_link_ISOS:
        // Single link on the 64-port box writes pipe 0 before pipe 1 on chip 1, then chip 0,
        // applying each chip after its two writes.
        for (int chip = 1; chip >= 0; chip--) {
            mox_swc_video_chip_write(static_cast<uint8_t>(chip), o[0], i[0]);
            mox_swc_video_chip_write(static_cast<uint8_t>(chip), o[1], i[1]);
            apply(static_cast<uint8_t>(chip));
        }
        break;
    // On two chips, chip 1 carries the plain rows and chip 0 the mixed ones, chip 1 written before
    // chip 0 for each row.
    case em_dsw_link_ISOD:
        set_pipes(1, o, i);
        set_pipes(0, o, i);
        set_pipes(1, o1, i0);
        mixed(i0, i, m);
        set_pipes(0, o1, m);
        break;
    case em_dsw_link_IDOS:
        set_pipes(1, o, i);
        set_pipes(1, o0, i1);
        mixed(i, i1, m);
        set_pipes(0, o, m);
        mixed(i1, i, m);
        set_pipes(0, o0, m);
        break;
    case em_dsw_link_IDOD:
        set_pipes(1, o, i);
        mixed(i, i1, m);
        set_pipes(0, o, m);
        set_pipes(1, o1, i1);
        set_pipes(0, o1, i1);
        break;
    default:
        return MOX_DSW_BAD_ROW;
    }
    return 0;
}

// A refused, converted-with-failure or same route is still recorded as the output's input; only an
// out-of-range row leaves the record unchanged. The chip result is not returned.
int mox_dsw_pair(uint8_t out, uint8_t in)
{
    MoxSwitchLock lock;
    uint8_t out_row = 0, in_row = 0, mode = 0;
    int r = mox_dsw_switch_preprocess(out, in, &out_row, &in_row, &mode, 1);
    if (r == 0) {
        card_pause(out, &MOX_STRUCT_BTYPE_CAPS::pair_pause_ms);
        mox_dsw_switch_mainboard_chip(out_row, in_row, mode);
    }
    if (r != MOX_DSW_BAD_ROW)
        mox_dev_outport_set_sw_phy_inid(out, in);
    return r;
}

// Chip only: no switch-ready message, no same-route check, no pause and no record, so it can
// replay a recorded route.
int mox_dsw_pair_swchip(uint8_t out, uint8_t in)
{
    MoxSwitchLock lock;
    uint8_t out_row = 0, in_row = 0, mode = 0;
    int r = mox_dsw_switch_preprocess(out, in, &out_row, &in_row, &mode, 0);
    if (r == 0)
        r = mox_dsw_switch_mainboard_chip(out_row, in_row, mode);
    return r;
}

int ex_mox_dsw_pair_ready(uint8_t out, uint8_t in)
{
    // Output must be 1 ... row count and within the queue, input 0 ... row count; anything else is
    // dropped with 1.
    if (out < 1 || out > m_dsw_row_number || in > m_dsw_row_number || out > MOX_DSW_QUEUE_LEN)
        return 1;
    m_dsw_routing_port_buffer[out - 1] = in;
    return 0;
}

// Batch k holds every queued output at position k of its card; with 4 ports per card output 6
// (card 1, position 1) goes to batch 1. Entries past a batch's capacity are dropped, and the
// result is always 0.
int ex_mox_dsw_pair_update_fast()
{
    MoxSwitchLock lock;
    int pboard = pboard_of_box();
    memset(m_dsw_switch_array, 0, sizeof m_dsw_switch_array);
    auto add = [](int batch, uint8_t out, uint8_t in) {
        dsw_switch_array& a = m_dsw_switch_array[batch];
        if (a.sw_num < MOX_DSW_BATCH_LEN) {
            a.out_id[a.sw_num] = out;
            a.in_id[a.sw_num] = in;
            a.sw_num++;
        }
    };
    for (int j = 0; j < 8; j++)
        for (int k = 0; k < pboard; k++) {
            int out = j * pboard + k + 1;
            if (m_dsw_routing_port_buffer[out - 1] != 0xFF)
                add(k, static_cast<uint8_t>(out), m_dsw_routing_port_buffer[out - 1]);
        }
    // The test port rides with the first ports of the cards.
    if (m_dsw_devport_number > 0 && m_dsw_routing_port_buffer[m_dsw_devport_number] != 0xFF)
        add(0, static_cast<uint8_t>(m_dsw_devport_number + 1),
            m_dsw_routing_port_buffer[m_dsw_devport_number]);

    // Each entry runs like mox_dsw_pair but with the batch pause of the output card's type.
    for (const dsw_switch_array& a : m_dsw_switch_array)
        for (int e = 0; e < a.sw_num; e++) {
            uint8_t out_row = 0, in_row = 0, mode = 0;
            int r = mox_dsw_switch_preprocess(a.out_id[e], a.in_id[e], &out_row, &in_row, &mode, 1);
            if (r == 0) {
                card_pause(a.out_id[e], &MOX_STRUCT_BTYPE_CAPS::batch_pause_ms);
                mox_dsw_switch_mainboard_chip(out_row, in_row, mode);
            }
            if (r != MOX_DSW_BAD_ROW)
                mox_dev_outport_set_sw_phy_inid(a.out_id[e], a.in_id[e]);
        }
    // The queue is emptied even when entries failed, so a failed route is not retried by the next
    // batch run.
    clear_queue();
    return 0;
}

int mox_dsw_all(uint8_t in)
{
    // Input 0 is allowed and routes every output to no source.
    if (in > dev_get_total_active_number_in())
        return 1;
    MoxSwitchLock lock;
    // Output ports + 1 is the test port, so it follows the same input.
    for (int out = 1; out <= m_dsw_devport_number + 1; out++)
        ex_mox_dsw_pair_ready(static_cast<uint8_t>(out), in);
    return ex_mox_dsw_pair_update_fast();
}

int mox_dsw_map()
{
    MoxSwitchLock lock;
    uint8_t ins = dev_get_total_active_number_in(), outs = dev_get_total_active_number_out();
    for (uint8_t out = 1; out <= outs; out++)
        ex_mox_dsw_pair_ready(out, out > ins ? 1 : out);
    return ex_mox_dsw_pair_update_fast();
}

int mox_dsw_npair(const uint8_t* pairs, int len)
{
    if (pairs == nullptr || len < 2)
        return 1;
    MoxSwitchLock lock;
    // Pairs are (output, input); an odd last byte is ignored, so len 5 gives two routes. Invalid
    // pairs are dropped by ex_mox_dsw_pair_ready.
    for (int k = 0; k + 1 < len; k += 2)
        ex_mox_dsw_pair_ready(pairs[k], pairs[k + 1]);
    return ex_mox_dsw_pair_update_fast();
}

int mox_dsw_serial(uint8_t start, const uint8_t* ins, int n)
{
    if (ins == nullptr || n <= 0)
        return 1;
    // The last output, start + n - 1, must exist: start 3 with 4 inputs needs at least 6 active
    // outputs.
    if (start + n - 1 > dev_get_total_active_number_out())
        return 2;
    MoxSwitchLock lock;
    for (int k = 0; k < n; k++)
        ex_mox_dsw_pair_ready(static_cast<uint8_t>(start + k), ins[k]);
    return ex_mox_dsw_pair_update_fast();
}

int mox_dsw_open_port(uint8_t ioflag, uint8_t phy)
{
    if (ioflag > 1)
        return 1;
    // A port beyond the rows is silently accepted with 0.
    if (phy >= m_dsw_row_number)
        return 0;
    MoxSwitchLock lock;
    if (ioflag == 0)
        return for_port_rows(0, phy, [](uint8_t row) { set_input_row(row, true); });
    uint8_t in = 0;
    // The lookup result is ignored; without a recorded input the output is routed to input 0,
    // which carries no source.
    mox_dev_outport_get_sw_phy_inid(phy, &in);
    return mox_dsw_pair_swchip(phy, in);
}

int mox_dsw_close_port(uint8_t ioflag, uint8_t phy)
{
    if (ioflag > 1)
        return 1;
    if (phy >= m_dsw_row_number)
        return 0;
    MoxSwitchLock lock;
    if (ioflag == 0)
        return for_port_rows(0, phy, [](uint8_t row) { set_input_row(row, false); });
    // Every row of the output, two for a double-link card, is routed to the no-source inputs of
    // row 0.
    return for_port_rows(1, phy, close_output_row);
}

int mox_dsw_close_all_port(uint8_t ioflag)
{
    if (ioflag > 1)
        return 1;
    MoxSwitchLock lock;
    if (ioflag == 1) {
        for (int row = 0; row < m_dsw_row_number; row++)
            close_output_row(static_cast<uint8_t>(row));
        return 0;
    }
    // Input row 0 is kept disabled while every other input row is enabled.
    set_input_row(0, false);
    for (int row = 1; row < m_dsw_row_number; row++)
        set_input_row(static_cast<uint8_t>(row), true);
    return 0;
}

int mox_dsw_set_input_port_property(uint8_t in, uint8_t value)
{
    // Only the 64-port box has per-pipe properties; in is used directly as a row, and bit 0 is
    // always set in the stored value, the bit set_input_row toggles.
    if (!is64() || in >= 66)
        return 1;
    uint8_t p[4];
    if (!in_pipes(in, p))
        return 1;
    MoxSwitchLock lock;
    mox_swc_set_pipe_property(p[0], static_cast<uint8_t>(value | 1));
    mox_swc_set_pipe_property(p[1], static_cast<uint8_t>(value | 1));
    return 0;
}

// Reapplies pending register writes: chip 1 before chip 0 on the 64-port box, chip 0 alone
// otherwise.
int mox_dsw_update_mainboard_chip()
{
    MoxSwitchLock lock;
    if (is64())
        apply(1);
    apply(0);
    return 0;
}
