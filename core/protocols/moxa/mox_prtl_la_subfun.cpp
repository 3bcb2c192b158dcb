// Panel protocol command handlers.
//
// Sections: helpers; command table; address and status; routing; delays and
// HDCP; cards; presets; EDIDs; device control.
#include "mox_prtl_la_subfun.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mox_ctc.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate.h"
#include "mox_devstate_cmd.h"
#include "mox_devupdate.h"
#include "mox_macro.h"
#include "mox_matrix.h"

namespace {

// Loaded in the factory reset of command 0xFA and set through mox_prtl_la_set_cfgfile_opt; while
// it is null, that reset skips the call.
std::atomic<MOX_LA_CFGFILE_OPT_FN> m_la_cfg_disable{nullptr};

// ---------------------------------------------------------------------------
// Helpers

// Fixed main-version byte the panel shows.
constexpr uint8_t kMainVersion = 0x66;
// Board type shown for a slot when mox_dev_board_get_type leaves its output untouched.
constexpr uint8_t kUnknownBoard = 81;
// Presets are numbered 0..59 on the wire and 1..60 in the model.
constexpr int kPresetsOnWire = 60;
constexpr int kEdidLen = 256;
constexpr int kEdidChunk = 64;
// Four frames of 64 EDID bytes, each frame carrying them as 128 nibble bytes.
constexpr int kEdidFrames = kEdidLen / kEdidChunk;
// Request length of one EDID write chunk: input, offset header and 128 split bytes.
constexpr int kEdidWriteLen = 132;
// Sub-function id that, written with the value 2 through command 0x80 sub 3, asks for the factory
// after-action instead of a refresh.
constexpr uint8_t kSfunPortReset = 0x24;
// Sub-function ids below this are never queried for a version text.
constexpr uint8_t kFirstVersionSfun = 151;
// A reply frame's length byte.
constexpr int kMaxReply = 255;

// Marks the core busy (the main loop stays away from the cards) for a scope.
struct BusyScope {
    // The destructor clears the busy mark on every exit of the scope, including the early back()
    // returns of the handlers.
    BusyScope() { mox_ctc_set_busy(); }
    ~BusyScope() { mox_ctc_clr_busy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

void back(MOX_STRUCT_ORDER_OBJ* o, uint8_t status)
{
    mox_prtl_la_subfun_set_backflag(o, status);
}

int n_in()
{
    return dev_get_total_active_number_in();
}

int n_out()
{
    return dev_get_total_active_number_out();
}

// A wire input (0-based) as the model's input; "one past the last" or more
// is no input.
uint8_t wire_input(uint8_t b)
{
    // Computed in int so 255 cannot wrap. Example with 8 active inputs: 0 becomes 1, 7 becomes 8,
    // and 8 or more becomes 0 (no input).
    int in = b + 1;
    return static_cast<uint8_t>(in > n_in() ? 0 : in);
}

// The model's input as a wire byte: no input is reported as N_in.
uint8_t input_on_wire(uint8_t in)
{
    // Inverse of wire_input. Example with 8 active inputs: model input 3 is sent as 2, and 0 is
    // sent as 8.
    return static_cast<uint8_t>(in == 0 ? n_in() : in - 1);
}

uint8_t* data(MOX_STRUCT_ORDER_OBJ* o)
{
    return o->order_vbuffer;
}

// Reply = the request's first keep bytes, then extra (cut to one frame).
void reply_after(MOX_STRUCT_ORDER_OBJ* o, int keep, const uint8_t* extra, int n)
{
    // A negative extra length counts as 0, and the total is clipped to one frame. Example: keep 3
    // with 300 extra bytes copies 252 and sets order_vlen 255. memmove tolerates extra overlapping
    // the buffer.
    if (n < 0)
        n = 0;
    if (keep + n > kMaxReply)
        n = kMaxReply - keep;
    memmove(data(o) + keep, extra, static_cast<size_t>(n));
    o->order_vlen = keep + n;
}

uint8_t side_flag(uint8_t selector)
{
    // Even selectors give side 1 and odd ones side 0.
    return (selector & 1) != 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command table

const MOX_STRUCT_LA_CMD m_mox_prtl_la_cmds[] = {
    {0x00, mox_prtl_la_subfun_cmd_00}, {0x01, mox_prtl_la_subfun_cmd_01},
    {0x02, mox_prtl_la_subfun_cmd_02}, {0x03, mox_prtl_la_subfun_cmd_03},
    {0x04, mox_prtl_la_subfun_cmd_04}, {0x0D, mox_prtl_la_subfun_cmd_0D},
    {0x0F, mox_prtl_la_subfun_cmd_0F}, {0x1B, mox_prtl_la_subfun_cmd_1B},
    {0x20, mox_prtl_la_subfun_cmd_20}, {0x2A, mox_prtl_la_subfun_cmd_2A},
    {0x2D, mox_prtl_la_subfun_cmd_2D}, {0x80, mox_prtl_la_subfun_cmd_80},
    {0x9C, mox_prtl_la_subfun_cmd_9C}, {0x9E, mox_prtl_la_subfun_cmd_9E},
    {0x9F, mox_prtl_la_subfun_cmd_9F}, {0xA1, mox_prtl_la_subfun_cmd_A1},
    {0xA2, mox_prtl_la_subfun_cmd_A2}, {0xE3, mox_prtl_la_subfun_cmd_E3},
    {0xFA, mox_prtl_la_subfun_cmd_FA}, {0xFD, mox_prtl_la_subfun_cmd_FD},
};

}  // namespace

void mox_prtl_la_set_cfgfile_opt(MOX_LA_CFGFILE_OPT_FN disable)
{
    m_la_cfg_disable = disable;
}

void mox_prtl_la_subfun_class_init() {}

void mox_prtl_la_subfun_class_destroy() {}

const MOX_STRUCT_LA_CMD* mox_prtl_la_subfun_find(uint8_t cmd)
{
    // Linear scan returning the first row with the command byte; the table holds each byte once.
    for (const MOX_STRUCT_LA_CMD& row : m_mox_prtl_la_cmds)
        if (row.cmd == cmd)
            return &row;
    return nullptr;
}

void mox_prtl_la_subfun_dispatch(MOX_STRUCT_ORDER_OBJ* order)
{
    const MOX_STRUCT_LA_CMD* row = mox_prtl_la_subfun_find(static_cast<uint8_t>(order->order_id));
    // An unknown command gets NOCMD and a zero opt_flag, so the reply loop stops after one frame.
    if (row == nullptr) {
        order->opt_flag = 0;
        return back(order, MOXA_BACK_NOCMD);
    }
    row->handler(order);
}

// ---------------------------------------------------------------------------
// Address and status

void mox_prtl_la_subfun_cmd_00(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    // Address 0 is the address query: the reply frame carries the device address in its address
    // field, or MOXA_ADDR_NOTICE when it cannot be read, then the main-version byte and OK.
    if (o->order_addr == MOXA_ADDR_ANY) {
        // The address query: the reply's address field tells the panel ours.
        uint8_t addr = MOXA_ADDR_NOTICE;
        if (mox_dev_get_address(&addr) != 0)
            addr = MOXA_ADDR_NOTICE;
        o->order_addr = addr;
        d[0] = kMainVersion;
        d[1] = MOXA_BACK_OK;
        o->order_vlen = 2;
        return;
    }
    // An 8-byte request carries a new address in d[7]. Zero is ignored; the reply is OK either way
    // and uses the new address only when setting it worked, after which the device record is
    // updated.
    if (o->order_vlen == 8) {
        if (d[7] != 0 && mox_dev_set_address(d[7]) == 0) {
            o->order_addr = d[7];
            mox_dup_db_update_device(em_dev_dbup_address);
        }
        return back(o, MOXA_BACK_OK);
    }
    if (o->order_vlen == 1) {
        // A one-byte request gets 0x80 and the active input and output counts.
        d[0] = 0x80;
        d[1] = static_cast<uint8_t>(n_in());
        d[2] = static_cast<uint8_t>(n_out());
        o->order_vlen = 3;
        return;
    }
    back(o, MOXA_BACK_PARAM);
}

void mox_prtl_la_subfun_cmd_20(MOX_STRUCT_ORDER_OBJ* o)
{
    const uint8_t* d = data(o);
    if (o->order_vlen == 6 && d[0] == 7) {
        // Byte 1 equal to 1 selects 0, anything else 1. The last two bytes form a big-endian
        // 16-bit value: 0x01, 0x02 give 0x0102.
        uint8_t soft = d[1] == 1 ? 0 : 1;
        mox_dev_set_KB_version(soft, d[2], d[3], static_cast<uint16_t>((d[4] << 8) | d[5]));
    }
    // The panel's version report is never answered.
    o->order_vlen = 0;
}

void mox_prtl_la_subfun_cmd_2A(MOX_STRUCT_ORDER_OBJ* o)
{
    if (o->order_vlen != 1)
        return back(o, MOXA_BACK_FAIL);
    // Answers a one-byte request with six bytes of 1.
    memset(data(o), 1, 6);
    o->order_vlen = 6;
}

void mox_prtl_la_subfun_cmd_2D(MOX_STRUCT_ORDER_OBJ* o)
{
    if (o->order_vlen != 1)
        return back(o, MOXA_BACK_FAIL);
    data(o)[0] = 1;
    o->order_vlen = 1;
}

void mox_prtl_la_subfun_cmd_A1(MOX_STRUCT_ORDER_OBJ* o)
{
    const uint8_t* d = data(o);
    if (o->order_vlen < 3)
        return back(o, MOXA_BACK_PARAM);
    // The wire order is address, outputs, inputs, while mox_dst_set_device_io takes inputs first.
    // The address is set only after the size change worked, and a failed address set still replies
    // OK.
    uint8_t addr = d[0], outs = d[1], ins = d[2];
    BusyScope busy;
    if (mox_dst_set_device_io(ins, outs) != 0)
        return back(o, MOXA_BACK_FAIL);
    if (mox_dev_set_address(addr) == 0)
        mox_dup_db_update_device(em_dev_dbup_address);
    back(o, MOXA_BACK_OK);
}

void mox_prtl_la_subfun_cmd_A2(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t addr = MOXA_ADDR_NOTICE;
    if (mox_dev_get_address(&addr) != 0)
        addr = MOXA_ADDR_NOTICE;
    uint8_t test = 0;
    dev_get_testboard_enable(&test);
    DEVICE_BOX_TYPE box = em_box_type_16;
    mox_dev_get_boxtype(&box);
    // Bit 0 mirrors the test board setting; the box type adds 0x06, 0x1E or 0x0E, the last also
    // for any other type. Example: a 32-type box with the test board on gives 0x07.
    uint8_t flags = static_cast<uint8_t>(test & 1);
    flags |= box == em_box_type_32 ? 0x06 : box == em_box_type_64 ? 0x1E : 0x0E;
    const uint8_t reply[] = {addr, static_cast<uint8_t>(n_in()), static_cast<uint8_t>(n_out()), 0x80, flags, 0x00};
    memcpy(data(o), reply, sizeof reply);
    o->order_vlen = sizeof reply;
}

void mox_prtl_la_subfun_cmd_E3(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    if (o->order_vlen >= 2 && d[0] == 0) {
        // Only the low bit of d[1] is kept as the lock state, and the change is echoed as text
        // through mox_ctc_echo_q3 before the OK reply.
        uint8_t lock = d[1] & 1;
        mox_dev_set_KB_lock_state(lock);
        char text[32];
        int n = snprintf(text, sizeof text, "~01@LOCK-FP %s OK\r\n", lock != 0 ? "ON" : "OFF");
        mox_ctc_echo_q3(0, text, static_cast<size_t>(n), nullptr);
        return back(o, MOXA_BACK_OK);
    }
    if (o->order_vlen >= 1 && d[0] == 1) {
        // Sub 1 reads the lock state back as two bytes, 1 and the state, which stays 0 if the read
        // fails.
        uint8_t lock = 0;
        mox_dev_get_KB_lock_state(&lock);
        d[0] = 1;
        d[1] = lock;
        o->order_vlen = 2;
        return;
    }
    back(o, MOXA_BACK_FAIL);
}

// ---------------------------------------------------------------------------
// Routing

void mox_prtl_la_subfun_cmd_01(MOX_STRUCT_ORDER_OBJ* o)
{
    // Outputs beyond the active ones do not exist: they are neither announced
    // nor switched.
    int n = o->order_vlen < n_out() ? o->order_vlen : n_out();
    uint8_t pairs[2 * MOXA_ORDER_BUFF_LEN];
    // Data byte i is the wire input for output i+1. Example with 4 active outputs and 8 inputs,
    // data 02 08: output 1 to input 3, output 2 to no input; bytes past the active outputs are
    // ignored.
    for (int i = 0; i < n; ++i) {
        pairs[2 * i] = static_cast<uint8_t>(i + 1);
        pairs[2 * i + 1] = wire_input(data(o)[i]);
    }
    // An empty request routes nothing yet still replies OK.
    if (n > 0)
        mox_mtx_route_many(pairs, 2 * n, nullptr, em_mtx_echo_others);
    back(o, MOXA_BACK_OK);
}

void mox_prtl_la_subfun_cmd_02(MOX_STRUCT_ORDER_OBJ* o)
{
    // Pairs are (output, input), both 0-based on the wire; an odd length is refused. Example: 00
    // 03 routes output 1 to input 4.
    if (o->order_vlen % 2 != 0)
        return back(o, MOXA_BACK_PARAM);
    uint8_t pairs[MOXA_ORDER_BUFF_LEN];
    for (int i = 0; i < o->order_vlen; i += 2) {
        pairs[i] = static_cast<uint8_t>(data(o)[i] + 1);
        pairs[i + 1] = wire_input(data(o)[i + 1]);
    }
    // A pair naming no output refuses the whole list; the reply stays OK,
    // as the panel program has always been answered.
    mox_mtx_route_many(pairs, o->order_vlen, nullptr, em_mtx_echo_others);
    back(o, MOXA_BACK_OK);
}

void mox_prtl_la_subfun_cmd_1B(MOX_STRUCT_ORDER_OBJ* o)
{
    // Routes every output to the input in d[0]; a wire byte past the last input gives 0, no input.
    mox_mtx_route_all(wire_input(data(o)[0]), em_mtx_echo_others);
    back(o, MOXA_BACK_OK);
}

void mox_prtl_la_subfun_cmd_04(MOX_STRUCT_ORDER_OBJ* o)
{
    // One reply byte per active output; an output whose input cannot be read keeps 0 and is
    // reported as N_in.
    int outs = n_out();
    for (int out = 1; out <= outs; ++out) {
        uint8_t in = 0;
        mox_dev_outport_get_sw_phy_inid(static_cast<uint8_t>(out), &in);
        data(o)[out - 1] = input_on_wire(in);
    }
    o->order_vlen = outs;
}

// ---------------------------------------------------------------------------
// Delays and HDCP

void mox_prtl_la_subfun_cmd_03(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    // Selector 2 reports output 1's level alone. Selector 5 keeps d[0] as an echo and puts each
    // output's level after it, so the reply is N_out+1 bytes.
    if (d[0] == 2) {
        uint8_t level = 0;
        mox_dev_outport_get_time_black(1, &level);
        d[0] = level;
        o->order_vlen = 1;
        return;
    }
    if (d[0] == 5) {
        int outs = n_out();
        for (int out = 1; out <= outs; ++out) {
            uint8_t level = 0;
            mox_dev_outport_get_time_black(static_cast<uint8_t>(out), &level);
            d[out] = level;
        }
        o->order_vlen = outs + 1;
        return;
    }
    back(o, MOXA_BACK_NOCMD);
}

void mox_prtl_la_subfun_cmd_0F(MOX_STRUCT_ORDER_OBJ* o)
{
    const uint8_t* d = data(o);
    int len = o->order_vlen;
    auto set = [](int out, uint8_t level) { mox_mtx_out_delay(static_cast<uint8_t>(out), level); };
    // One byte sets every active output to that level (0..15). Longer requests are (0-based
    // output, level) pairs; more pairs than outputs refuse the request, but a pair with an unknown
    // output or a level of 16 or more is skipped and the reply is still OK.
    if (len == 1) {
        if (d[0] >= 16)
            return back(o, MOXA_BACK_PARAM);
        for (int out = 1, n = n_out(); out <= n; ++out)
            set(out, d[0]);
        return back(o, MOXA_BACK_OK);
    }
    if (len % 2 != 0 || n_out() < len / 2)
        return back(o, MOXA_BACK_PARAM);
    for (int i = 0; i < len; i += 2)
        if (d[i] < n_out() && d[i + 1] < 16)
            set(d[i] + 1, d[i + 1]);
    back(o, MOXA_BACK_OK);
}

void mox_prtl_la_subfun_cmd_0D(MOX_STRUCT_ORDER_OBJ* o)
{
    const uint8_t* d = data(o);
    if (o->order_vlen != 2 || d[1] > em_port_HDCP_enable || d[0] > n_out())
        return back(o, MOXA_BACK_PARAM);
    // d[0] equal to N_out means all outputs. Example with 4 outputs: d[0] 4 sets outputs 1..4,
    // d[0] 2 sets output 3 only.
    int first = d[0] == n_out() ? 1 : d[0] + 1;
    int last = d[0] == n_out() ? n_out() : d[0] + 1;
    for (int out = first; out <= last; ++out)
        mox_mtx_out_hdcp(static_cast<uint8_t>(out), d[1]);
    back(o, MOXA_BACK_OK);
}

// ---------------------------------------------------------------------------
// Cards

namespace {

// Card information tables of 0x80 / 0: one byte per card slot, inputs 0..7
// then outputs 0..7 (selectors 0..2), or two bytes per slot of one side plus
// the test card (selectors 3, 4).
int card_table(uint8_t selector, uint8_t* out)
{
    // Selectors 0..2 give 2*MOX_DEV_TEST_BOARD bytes, selectors 3 and 4 give
    // 2*MOX_DEV_TEST_BOARD+2.
    int n = 0;
    if (selector <= 2) {
        for (uint8_t io = 0; io <= 1; ++io)
            for (uint8_t b = 0; b < MOX_DEV_TEST_BOARD; ++b) {
                uint8_t v = 0;
                if (selector == 0) {
                    v = kUnknownBoard;
                    mox_dev_board_get_type(io, b, &v);
                } else if (selector == 1) {
                    uint16_t ver = 0;
                    // Only the high byte of the version is shown; a failed read leaves 0.
                    if (mox_dev_board_get_version(io, b, &ver) == 0)
                        v = static_cast<uint8_t>(ver >> 8);
                } else {
                    BOARD_LINK_MODE l = em_link_unknow;
                    if (mox_dev_board_get_linkmode(io, b, &l) != 0)
                        l = em_link_unknow;
                    v = static_cast<uint8_t>(l);
                }
                out[n++] = v;
            }
        return n;
    }
    uint8_t io = selector == 3 ? 0 : 1;
    for (uint8_t b = 0; b < MOX_DEV_TEST_BOARD; ++b) {
        uint8_t flags = 0;
        mox_dev_board_get_subfun_flag(io, b, &flags);
        // Each card's flags are split into a byte with the high nibble and a byte with the low
        // nibble; the test card adds a 0 byte and its bit 0 only.
        out[n++] = flags & 0xF0;
        out[n++] = flags & 0x0F;
    }
    uint8_t flags = 0;
    mox_dev_board_get_subfun_flag(io, MOX_DEV_TEST_BOARD, &flags);
    out[n++] = 0x00;
    out[n++] = flags & 0x01;
    return n;
}

// True when the sub-function's information names a version (those ids are
// hidden from the panel's element list).
bool is_version_sfun(uint8_t io, uint8_t phy, uint8_t id)
{
    // A failed query counts as not a version, so the id stays in the list; the text is searched
    // from info offset 4 within at most 32 bytes.
    if (id < kFirstVersionSfun)
        return false;
    uint8_t info[32] = {0};
    int len = 0;
    if (mox_dst_user_cmd80_04(io, phy, id, info, sizeof info, &len) != 0)
        return false;
    if (len > static_cast<int>(sizeof info))
        len = sizeof info;
    for (int i = 4; i + 7 <= len; ++i)
        if (memcmp(info + i, "Version", 7) == 0)
            return true;
    return false;
}

void card_access(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    int len = o->order_vlen;
    uint8_t sub = d[0];
    // Request layout: sub, side selector, 0-based card (sent 1-based as phy), sub-function id,
    // then values. Subs 2, 3, 4, 7 and 9 need the id; 3 and 7 also need a value at d[4].
    uint8_t io = side_flag(d[1]);
    uint8_t phy = static_cast<uint8_t>(d[2] + 1);
    uint8_t fun = d[3];
    bool needs_fun = sub == 2 || sub == 3 || sub == 4 || sub == 7 || sub == 9;
    if (len < 3 || (needs_fun && len < 4) || ((sub == 3 || sub == 7) && len < 5))
        return back(o, MOXA_BACK_FAIL);

    uint8_t buf[516] = {0};
    int got = 0;
    int r = 1;
    switch (sub) {
    // Replies keep the request's first 3 bytes (4 when a sub-function id is given) as an echo and
    // append the card's answer, clipped to one frame by reply_after.
    case 1:
        r = mox_dst_user_cmd80_01(io, phy, buf, 515, &got);
        return r != 0 ? back(o, MOXA_BACK_FAIL) : reply_after(o, 3, buf, got);
    case 2:
    case 4:
    case 9:
        r = sub == 2   ? mox_dst_user_cmd80_02(io, phy, fun, buf, 514, &got)
            : sub == 4 ? mox_dst_user_cmd80_04(io, phy, fun, buf, 514, &got)
                       : mox_dst_user_cmd80_09(io, phy, fun, buf, 514, &got);
        return r != 0 ? back(o, MOXA_BACK_FAIL) : reply_after(o, 4, buf, got);
    case 3: {
        // The factory after-action is chosen only for kSfunPortReset with value 2; every other
        // write refreshes. The status goes in d[4] so the 5-byte reply echoes the header.
        MTX_PARAM_AFTER after = fun == kSfunPortReset && d[4] == 2 ? em_mtx_after_factory : em_mtx_after_refresh;
        r = mox_mtx_port_param(io, phy, fun, d + 4, len - 4, after);
        d[4] = r == 0 ? MOXA_BACK_OK : MOXA_BACK_FAIL;
        o->order_vlen = 5;
        return;
    }
    case 5:
    case 6: {
        // Subs 5 and 6 pass the bytes after the header as input in buf, which then receives the
        // answer.
        memcpy(buf, d + 3, static_cast<size_t>(len - 3));
        r = sub == 5 ? mox_dst_user_cmd80_05(io, phy, buf, len - 3, 514, &got)
                     : mox_dst_user_cmd80_06(io, phy, buf, len - 3, 514, &got);
        return r != 0 ? back(o, MOXA_BACK_FAIL) : reply_after(o, 3, buf, got);
    }
    case 7:
        // Only bit 0 of d[4] is passed as the step value.
        r = mox_mtx_port_param_step(io, phy, fun, d[4] & 1);
        d[4] = r == 0 ? MOXA_BACK_OK : MOXA_BACK_FAIL;
        o->order_vlen = 5;
        return;
    case 8: {
        r = mox_dst_user_cmd80_08(io, phy, buf, 32, &got);
        if (r != 0)
            return back(o, MOXA_BACK_FAIL);
        // The id list is cut to 32 entries; each id may cost a further card query in
        // is_version_sfun.
        if (got > 32)
            got = 32;
        uint8_t ids[32];
        int n = 0;
        for (int i = 0; i < got; ++i)
            if (!is_version_sfun(io, phy, buf[i]))
                ids[n++] = buf[i];
        return reply_after(o, 3, ids, n);
    }
    default:
        return back(o, MOXA_BACK_FAIL);
    }
}

}  // namespace

void mox_prtl_la_subfun_cmd_80(MOX_STRUCT_ORDER_OBJ* o)
{
    // The busy mark covers every card query of this handler. d[0] 0 returns a table (d[1] must be
    // 0, selector d[2] at most 4), 1..9 go to card_access, larger values fail.
    BusyScope busy;
    uint8_t* d = data(o);
    if (d[0] == 0) {
        if (o->order_vlen < 3 || d[1] != 0 || d[2] > 4)
            return back(o, MOXA_BACK_FAIL);
        uint8_t table[24];
        int n = card_table(d[2], table);
        return reply_after(o, 3, table, n);
    }
    if (d[0] <= 9)
        return card_access(o);
    back(o, MOXA_BACK_FAIL);
}

// ---------------------------------------------------------------------------
// Presets

void mox_prtl_la_subfun_cmd_9C(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    // d[1] is the 0-based preset. With three or more bytes the rest is a route list written as the
    // preset; with two, d[0] selects clear (0), recall (1), read (2) or store (3).
    if (o->order_vlen < 2 || d[1] >= kPresetsOnWire)
        return back(o, MOXA_BACK_PARAM);
    int id = d[1] + 1;
    if (o->order_vlen >= 3) {
        uint8_t routes[128];
        // Entries the request does not give stay 0xFF; given ones go through wire_input, so a wire
        // input past the last becomes 0.
        memset(routes, 0xFF, sizeof routes);
        for (int i = 2; i < o->order_vlen && i - 2 < static_cast<int>(sizeof routes); ++i)
            routes[i - 2] = wire_input(d[i]);
        mox_mtx_preset_write(id, routes, 65, false);
        return back(o, MOXA_BACK_OK);
    }
    switch (d[0]) {
    case 0:
        mox_mtx_preset_clear(id);
        return back(o, MOXA_BACK_OK);
    case 1:
        mox_mtx_preset_recall(id, em_mtx_echo_others);
        return back(o, MOXA_BACK_OK);
    case 2: {
        uint8_t routes[128];
        memset(routes, 0xFF, sizeof routes);
        int len = 0;
        mox_mac_swmac_get(id, routes, sizeof routes, &len);
        uint8_t number = d[1];
        int outs = n_out();
        // The read reply is the preset number, then one wire input per active output, with 0xFF
        // kept for entries the stored preset leaves unset.
        d[0] = number;
        for (int out = 1; out <= outs; ++out) {
            uint8_t in = routes[out - 1];
            d[out] = in == 0xFF ? 0xFF : input_on_wire(in);
        }
        o->order_vlen = outs + 1;
        return;
    }
    case 3:
        mox_mtx_preset_store(id, em_mtx_echo_others);
        return back(o, MOXA_BACK_OK);
    default:
        return back(o, MOXA_BACK_PARAM);
    }
}

// ---------------------------------------------------------------------------
// EDIDs: 256 bytes in four chunks of 64, each byte sent as its high and low
// nibble so that no data byte can be a start byte.

void mox_prtl_la_subfun_cmd_9E(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    uint8_t* stage = d + MOXA_EDID_STAGE_DATA;
    // opt_flag is 0 on the first call of a request and positive on continuation calls. Selector 0
    // reads an output, 1 and 255 read an input; 2..254 are refused.
    if (o->opt_flag <= 0) {
        uint8_t sel = d[2], port = d[3];
        if (o->order_vlen < 4 || (sel >= 2 && sel <= 254))
            return back(o, MOXA_BACK_PARAM);
        bool input = (sel & 1) != 0;
        if (port + 1 > (input ? n_in() : n_out()))
            return back(o, MOXA_BACK_PARAM);
        // The 1-based port is staged at MOXA_EDID_STAGE_PORT so continuation frames, which no
        // longer have the request, can report it.
        memset(d + MOXA_EDID_STAGE_PORT, 0, 1 + kEdidLen);
        d[MOXA_EDID_STAGE_PORT] = static_cast<uint8_t>(port + 1);
        BusyScope busy;
        int r = input ? mox_ded_get_inport(static_cast<uint8_t>(port + 1), stage, kEdidLen)
                      : mox_ded_get_outport(static_cast<uint8_t>(port + 1), stage, kEdidLen);
        if (r != 0)
            return back(o, MOXA_BACK_FAIL);
        // Four frames remain; handle_page calls back while opt_flag stays positive.
        o->opt_flag = kEdidFrames;
    }
    // Example: opt_flag 4 gives chunk 0 at offset 0x00, opt_flag 1 gives chunk 3 at 0xC0, and the
    // decrement to 0 ends the loop. If the gate refuses a later frame, it zeroes opt_flag and the
    // transfer stops there.
    int chunk = kEdidFrames - o->opt_flag;
    int offset = chunk * kEdidChunk;
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = static_cast<uint8_t>(d[MOXA_EDID_STAGE_PORT] - 1);
    d[3] = static_cast<uint8_t>(offset);
    for (int k = 0; k < kEdidChunk; ++k) {
        // Example: EDID byte 0x3C goes out as 0x30, 0x0C. A high-nibble byte has low nibble 0 and
        // a low-nibble byte is at most 0x0F, so neither can be 0xEB.
        d[4 + 2 * k] = stage[offset + k] & 0xF0;
        d[5 + 2 * k] = stage[offset + k] & 0x0F;
    }
    // 132 bytes: four header bytes (00, 00, 0-based port, offset) and 128 nibble bytes.
    o->order_vlen = 4 + 2 * kEdidChunk;
    o->opt_flag--;
}

void mox_prtl_la_subfun_cmd_9F(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    uint8_t* stage_port = d + MOXA_EDID_STAGE_PORT;
    uint8_t* stage = d + MOXA_EDID_STAGE_DATA;
    auto refuse = [&]() {
        *stage_port = 0xFF;
        back(o, MOXA_BACK_PARAM);
    };
    // Each request is one chunk: d[2] the 0-based input, d[3] the offset, then 128 nibble bytes.
    uint8_t in = static_cast<uint8_t>(d[2] + 1);
    int offset = d[3];
    if (o->order_vlen != kEdidWriteLen || in > n_in())
        return refuse();
    // Offset 0 starts a transfer for the input and clears the stage. 0x40, 0x80 and 0xC0 are taken
    // only for the staged input; any refusal sets the staged port to 0xFF, so later chunks are
    // refused until a new offset 0.
    if (offset == 0x00) {
        memset(stage_port, 0, 1 + kEdidLen);
        *stage_port = in;
    } else if (offset != 0x40 && offset != 0x80 && offset != 0xC0) {
        return refuse();
    } else if (*stage_port != in) {
        return refuse();
    }
    // Example: 0x30 and 0x0C merge back into 0x3C; bits in the other nibble of each byte are
    // dropped.
    for (int k = 0; k < kEdidChunk; ++k)
        stage[offset + k] = static_cast<uint8_t>((d[4 + 2 * k] & 0xF0) | (d[5 + 2 * k] & 0x0F));
    if (offset != 0xC0)
        return;  // the reply repeats the request
    BusyScope busy;
    // The 0xC0 chunk writes the whole staged EDID to the input, whatever chunks arrived before it.
    // The staged port is then 0, so a further 0x40..0xC0 chunk is refused until a new offset 0.
    int r = mox_ded_inport_autocorret_copy_buffer(in, stage, kEdidLen);
    *stage_port = 0;
    back(o, r == 0 ? MOXA_BACK_OK : MOXA_BACK_PARAM);
}

namespace {

// An input back to its card's own EDID, announced when it worked.
void restore_card_edid(uint8_t in)
{
    // Mode 2 announces the input as both source and target.
    if (mox_ded_inport_copy_fatherboard(in) == 0)
        mox_dup_bcast_edid_cpedid(2, in, in);
}

}  // namespace

void mox_prtl_la_subfun_cmd_FD(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    int len = o->order_vlen;
    if (len < 2)
        return back(o, MOXA_BACK_PARAM);
    int ins = n_in();
    // d[1] 0 answers one byte per input from d[0] on: the 0-based source number for source kinds 2
    // and 6, otherwise N_out. d[1] 1 keeps 00 01 as an echo and gives a code per input: kind 2 as
    // 1, 6 as 2, 3 as 3, others 0.
    if (d[0] == 0x00) {
        if (d[1] > 1)
            return back(o, MOXA_BACK_PARAM);
        bool kinds = d[1] == 1;
        int at = kinds ? 2 : 0;
        for (int in = 1; in <= ins; ++in) {
            uint16_t src = 0;
            mox_dev_inport_get_edid_source(static_cast<uint8_t>(in), &src);
            int kind = src >> 8, nn = src & 0xFF;
            if (kinds)
                d[at++] = static_cast<uint8_t>(kind == 2 ? 1 : kind == 6 ? 2 : kind == 3 ? 3 : 0);
            else
                d[at++] = static_cast<uint8_t>(kind == 2 || kind == 6 ? nn - 1 : n_out());
        }
        o->order_vlen = at;
        return;
    }
    if (d[0] < 2 || d[0] > 4)
        return back(o, MOXA_BACK_FAIL);
    // Subs 3 and 4 need exactly three bytes; d[1] is the 0-based target input.
    if ((d[0] != 2 && len != 3) || d[1] + 1 > ins)
        return back(o, MOXA_BACK_PARAM);
    uint8_t in = static_cast<uint8_t>(d[1] + 1);
    if (d[0] == 2) {
        restore_card_edid(in);
    } else if (d[0] == 3) {
        BusyScope busy;
        // d[2] is a 0-based output, and N_out restores the card's own EDID instead. A copy is
        // announced in mode 1 only when it worked.
        if (d[2] == n_out())
            restore_card_edid(in);
        else if (mox_ded_inport_autocorret_copy_outport(in, static_cast<uint8_t>(d[2] + 1)) == 0)
            mox_dup_bcast_edid_cpedid(1, static_cast<uint8_t>(d[2] + 1), in);
    } else {
        BusyScope busy;
        if (d[2] == ins) {
            restore_card_edid(in);
        } else {
            uint8_t mask[64] = {0};
            // The source is input d[2], where N_in restores. The target is a bitmask: d[1] 10 sets
            // bit 2 of mask[1] and passes length 2.
            mask[d[1] / 8] = static_cast<uint8_t>(1u << (d[1] % 8));
            mox_ded_multi_inport_autocorret_copy_inport(mask, d[1] / 8 + 1, static_cast<uint8_t>(d[2] + 1));
        }
    }
    // The input record is updated and OK returned whatever the copy results were.
    mox_dup_db_update_inport(em_inp_dbup_edid, in);
    back(o, MOXA_BACK_OK);
}

// ---------------------------------------------------------------------------
// Device control

void mox_prtl_la_subfun_cmd_FA(MOX_STRUCT_ORDER_OBJ* o)
{
    uint8_t* d = data(o);
    int len = o->order_vlen;
    // Needs exactly four bytes with 0x03 first and 0xAA 0x55 last; d[1] 3 picks Q3, 2 picks Q2,
    // and any other value is answered OK with no change.
    if (len == 4 && d[0] == 0x03 && d[2] == 0xAA && d[3] == 0x55) {
        // Takes effect at the next control pass, after this reply.
        if (d[1] == 3)
            mox_ctc_set_change_prtl(em_prtl_type_q3);
        else if (d[1] == 2)
            mox_ctc_set_change_prtl(em_prtl_type_q2);
        return back(o, MOXA_BACK_OK);
    }
    if (len >= 2 && d[0] == 0x00) {
        uint8_t what = d[1];
        int n = 2;
        // Status replies keep 00 and the selector and append: for 0x00 one signal byte per input,
        // 0x01 one load byte per output, 0x0E one online byte per card of both sides plus the test
        // card, 0xF0 five fixed bytes.
        if (what == 0x00) {
            for (int in = 1, ins = n_in(); in <= ins; ++in)
                mox_dev_inport_get_signal_attribute(static_cast<uint8_t>(in), &d[n++]);
        } else if (what == 0x01) {
            for (int out = 1, outs = n_out(); out <= outs; ++out)
                mox_dev_outport_get_load_attribute(static_cast<uint8_t>(out), &d[n++]);
        } else if (what == 0x0E) {
            for (uint8_t io = 0; io <= 1; ++io)
                for (uint8_t b = 0; b < MOX_DEV_TEST_BOARD; ++b) {
                    BOARD_ONLINE s = em_board_online_N;
                    // A failed read counts as offline.
                    d[n++] = mox_dev_board_get_online(io, b, &s) == 0 && s == em_board_online_Y ? 1 : 0;
                }
            BOARD_ONLINE s = em_board_online_N;
            d[n++] = mox_dev_board_get_online(0, MOX_DEV_TEST_BOARD, &s) == 0 && s == em_board_online_Y ? 1 : 0;
        } else if (what == 0xF0) {
            const uint8_t states[] = {0x00, 0x03, 0x00, 0x03, 0x03};
            memcpy(d + 2, states, sizeof states);
            n += sizeof states;
        } else {
            return back(o, MOXA_BACK_FAIL);
        }
        o->order_vlen = n;
        return;
    }
    if (len >= 2 && d[0] == 0xAA && d[1] == 0x06) {
        // Other panel requests are answered busy while the settings reset.
        mox_ctc_set_iapwork();
        // The file writer is stopped before the factory notice and the state and EDID resets, and
        // the iapwork mark ends only after both resets.
        MOX_LA_CFGFILE_OPT_FN disable = m_la_cfg_disable.load();
        if (disable != nullptr)
            disable();
        mox_dup_bcast_factory(1);
        mox_dst_reset_device_factory();
        mox_ded_class_factory();
        mox_ctc_clr_iapwork();
        back(o, MOXA_BACK_OK);
        // Set after back(), which leaves opt_flag alone; handle_page reads it after writing the OK
        // and then resets the device.
        o->opt_flag = MOXA_OPT_RESTART;
        return;
    }
    if (len >= 2 && d[0] == 0xAA && d[1] == 0x01) {
        // Only stores the flag and asks for the restart; the settings themselves are not reset
        // here.
        mox_dst_set_factory_flag(0x5A);
        back(o, MOXA_BACK_OK);
        o->opt_flag = MOXA_OPT_RESTART;
        return;
    }
    back(o, MOXA_BACK_FAIL);
}
