// The seventeen Q2 instructions and their dispatch table.
//
// Sections: parameter rules; handlers (routing, setups, status, panel, EDID,
// protocol, deferred batch, identification); the table.
#include "mox_prtl_q2_subfunc.h"

#include <array>
#include <cstring>

#include "mox_ctc.h"
#include "mox_devedid.h"
#include "mox_devstate.h"
#include "mox_devstate_cmd.h"
#include "mox_device.h"
#include "mox_log.h"
#include "mox_macro.h"
#include "mox_matrix.h"

#define SUB_TAG "prtl_q2_subfunc"

namespace {

// Factory flag value meaning "re-powered by command": the next start keeps
// the cards powered.
constexpr uint16_t kFactoryFlagRepowered = 90;
// After p1 strips bit 7, a wire byte 0xFF reads as 0x7F.
constexpr uint8_t kLoadSetupMark = 0x7F;  // byte 2 0xFF of a load: a setup recall
// Device value for "no route"; replies carry it as 0.
constexpr uint8_t kNoInput = 0xFF;
// Bitmap of inputs for the EDID manager: bit k of byte k / 8 is input k + 1.
constexpr int kInputMapLen = 9;

// Parameters without bit 7: wire 0x85 reads as 5.
uint8_t p1(const Q2_GLOBAL_VALU* g) { return g->cmdbuff[1] & MOX_Q2_VALUE_MASK; }
uint8_t p2(const Q2_GLOBAL_VALU* g) { return g->cmdbuff[2] & MOX_Q2_VALUE_MASK; }

// Values are cut to seven bits: 5 gives 0x85, 0xFF gives 0xFF.
uint8_t with_high(int v) { return static_cast<uint8_t>(MOX_Q2_BIT_HIGH | (v & MOX_Q2_VALUE_MASK)); }

// Limits tied to amounts are read at check time, so they follow the latest set_amounts from any
// port.
int upper_bound(const MOX_STRUCT_Q2_PARAM_RULE& r)
{
    switch (r.limit) {
    case em_q2_limit_inputs: return mox_prtl_q2_input_amount();
    case em_q2_limit_outputs: return mox_prtl_q2_output_amount();
    case em_q2_limit_setups: return mox_prtl_q2_setup_amount();
    case em_q2_limit_value: break;
    }
    return r.hi;
}

// Ranges include both bounds: with 8 inputs, upto(0, kIn) accepts 0 to 8. A free parameter always
// passes.
int check_param(const MOX_STRUCT_Q2_PARAM_RULE& r, uint8_t v)
{
    switch (r.kind) {
    case em_q2_param_fixed: return v == r.lo ? 0 : em_q2_err_form;
    case em_q2_param_range: return v >= r.lo && v <= upper_bound(r) ? 0 : em_q2_err_range;
    case em_q2_param_free: break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Rules that tie the two parameters together

// 0x0F: byte 2 counts setups (byte 3 0) or inputs (byte 3 1).
int check_0F(const Q2_GLOBAL_VALU* g)
{
    // The second parameter is already limited to 0 or 1 by the row; 0 checks against the setup
    // count, 1 against the input count.
    int hi = p2(g) == 0 ? mox_prtl_q2_setup_amount() : mox_prtl_q2_input_amount();
    return p1(g) >= 1 && p1(g) <= hi ? 0 : em_q2_err_range;
}

// 0x2E: byte 3 is 0x81 or 0xC1.
int check_2E(const Q2_GLOBAL_VALU* g)
{
    // The whole byte is compared, bits 7 and 6 included, so 0x01 and 0x41 fail.
    return g->cmdbuff[2] == 0x81 || g->cmdbuff[2] == 0xC1 ? 0 : em_q2_err_range;
}

// 0x2F: types 1 and 3 name an input, 2 and 4 an output.
int check_2F(const Q2_GLOBAL_VALU* g)
{
    int hi = p2(g) % 2 == 1 ? mox_prtl_q2_input_amount() : mox_prtl_q2_output_amount();
    return p1(g) >= 1 && p1(g) <= hi ? 0 : em_q2_err_range;
}

// 0x3B: a setup item (byte 2 0xFF) or a route item; the list holds at most
// MOX_Q2_LOAD_MAX items.
int check_3B(const Q2_GLOBAL_VALU* g)
{
    // Checked before the handler writes load_obj[load_obj_len], so the 65th item is refused with
    // error 2 instead of being stored.
    if (g->load_obj_len >= MOX_Q2_LOAD_MAX)
        return em_q2_err_range;
    if (p1(g) == kLoadSetupMark)
        return p2(g) >= 1 && p2(g) <= mox_prtl_q2_setup_amount() ? 0 : em_q2_err_range;
    // Route items allow 0 on both sides; output 0 means every output when executed.
    return p1(g) <= mox_prtl_q2_input_amount() && p2(g) <= mox_prtl_q2_output_amount()
               ? 0
               : em_q2_err_range;
}

// 0x3D: contents 0-3 and 10-12.
int check_3D(const Q2_GLOBAL_VALU* g)
{
    return p2(g) <= 3 || (p2(g) >= 10 && p2(g) <= 12) ? 0 : em_q2_err_range;
}

// ---------------------------------------------------------------------------
// Routing

void mx_prtl_q2_H00_resetDevice(PORT_PARAM*, Q2_GLOBAL_VALU*)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // The flag is set before the reset so the next start can read it.
    mox_dst_set_factory_flag(kFactoryFlagRepowered);
    mox_ctc_dev_reset();
}

void mx_prtl_q2_H01_switchVideo(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    uint8_t in = p1(g);
    uint8_t out = p2(g);
    // Output 0 routes the input to every output; input 0 passes the row's rule and is handed on as
    // is.
    if (out != 0)
        mox_mtx_route_one(out, in, em_mtx_echo_others);
    else
        mox_mtx_route_all(in, em_mtx_echo_others);
}

// ---------------------------------------------------------------------------
// Setups

void mx_prtl_q2_H03_storeVideoStatus(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    int n = p1(g);
    // The second parameter is 0 to store the current routes as setup n, 1 to clear setup n.
    if (p2(g) == 0)
        mox_mtx_preset_store(n, em_mtx_echo_others);
    else
        mox_mtx_preset_clear(n);
}

// Recall of setup n; announced and stored only when it succeeded.
void recall_setup(int n)
{
    mox_mtx_preset_recall(n, em_mtx_echo_others);
}

void mx_prtl_q2_H04_recallVideoStatus(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    MOX_LOG_DEBUG(SUB_TAG, "switch prst %d\n", p1(g));
    recall_setup(p1(g));
}

// ---------------------------------------------------------------------------
// Status

void mx_prtl_q2_H05_requestVideoStatus(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // Setup 0 asks the live route of the output; any other value asks the route stored in that
    // setup.
    int setup = p1(g);
    uint8_t out = p2(g);
    uint8_t in = kNoInput;
    if (setup == 0) {
        // A failing lookup is answered as "no input".
        if (mox_dev_outport_get_sw_phy_inid(out, &in) != 0)
            in = kNoInput;
    } else {
        uint8_t routes[MOX_MAC_RECORD_LEN] = {0};
        int len = 0;
        // Routes of the setup are listed by output, so output k is routes[k - 1]; outputs beyond
        // the returned length stay "no input".
        mox_mac_swmac_get(setup, routes, sizeof routes, &len);
        if (out <= len)
            in = routes[out - 1];
    }
    // The answer goes in byte 3: output fed by input 5 replies 0x85, no input replies 0x80.
    g->cmdbuff[2] = with_high(in == kNoInput ? 0 : in);
    mox_prtl_q2_s_back(port);
}

void mx_prtl_q2_H0F_requestSetupOrInput(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    int n = p1(g);
    bool yes = false;
    if (p2(g) == 0) {
        int r = mox_mac_swmac_is_active_video(n);
        MOX_LOG_DEBUG(SUB_TAG, "mac_swmac_is_active_video return %d,requestNumber=%d\n", r, n);
        // Only a return of exactly 1 counts as active; errors or other values answer 0x80.
        yes = r == 1;
    } else {
        INPORT_SIGNAL_ACT act = em_inport_signal_disable;
        // An input counts as active only when the read succeeds and reports an enabled signal.
        yes = mox_dev_inport_get_signal_active(static_cast<uint8_t>(n), &act) == 0 &&
              act == em_inport_signal_enable;
    }
    g->cmdbuff[2] = with_high(yes ? 1 : 0);
    mox_prtl_q2_s_back(port);
}

// ---------------------------------------------------------------------------
// Front panel

void mx_prtl_q2_H1E_lockFrontPanel(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // Only the low bit is passed: 1 locks the panel, 0 unlocks.
    mox_dst_kb_lock_opt(static_cast<uint8_t>(p1(g) & 1));
}

void mx_prtl_q2_H1F_requestPanelLock(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    uint8_t lock = 0;
    mox_dev_get_KB_lock_state(&lock);
    // The lock state's low bit answers in byte 3: 0x81 locked, 0x80 unlocked.
    g->cmdbuff[2] = with_high(lock & 1);
    mox_prtl_q2_s_back(port);
}

// ---------------------------------------------------------------------------
// EDID

void mx_prtl_q2_H2C_copyEDID(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    uint8_t map[kInputMapLen] = {0};
    // Input 0 means every input from 1 to the current input amount; a single input n gives first =
    // last = n.
    int first = p1(g) != 0 ? p1(g) : 1;
    int last = p1(g) != 0 ? p1(g) : mox_prtl_q2_input_amount();
    // Sets bit (n-1)%8 of byte (n-1)/8: input 9 is bit 0 of map[1]; inputs past 72 are not marked.
    for (int in = first; in <= last && in <= kInputMapLen * 8; ++in)
        map[(in - 1) / 8] |= static_cast<uint8_t>(1u << ((in - 1) % 8));
    // A non-zero output copies that output's EDID into the marked inputs; output 0 copies the
    // built-in one.
    if (p2(g) != 0)
        mox_ded_multi_inport_copy_outport(map, sizeof map, p2(g), 2);
    else
        mox_ded_multi_inport_copy_fatherboard(map, sizeof map);
}

void mx_prtl_q2_H2E_writeInputEDID(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // Acknowledged in two steps; nothing is written.
    uint8_t base = g->cmdbuff[2] & ~uint8_t{0x0F};
    // check_2E left byte 3 at 0x81 or 0xC1, so the two replies carry 0x82 then 0x83, or 0xC2 then
    // 0xC3.
    g->cmdbuff[2] = static_cast<uint8_t>(base | 0x02);
    mox_prtl_q2_s_back(port);
    g->cmdbuff[2] = static_cast<uint8_t>(base | 0x03);
    mox_prtl_q2_s_back(port);
}

void mx_prtl_q2_H2F_readEDID(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    int type = p2(g);
    // Types 1 and 2 are answered with byte 3 0x81 and no EDID data.
    if (type <= 2) {
        g->cmdbuff[2] = with_high(1);
        return mox_prtl_q2_s_back(port);
    }
    // The reply frame carries the first four bytes of the EDID.
    uint8_t edid[MOX_DED_EDID_LEN] = {0};
    auto n = static_cast<uint8_t>(p1(g));
    if (type == 3)
        mox_ded_get_inport(n, edid, sizeof edid);
    else
        mox_ded_get_outport(n, edid, sizeof edid);
    // The reply's four bytes are replaced by the first four EDID bytes; s_back then sets bit 6 of
    // the first.
    memcpy(g->cmdbuff, edid, MOX_Q2_FRAME_LEN);
    // The remaining EDID bytes stay in edidbuff beside cmdbuff; no frame sends them.
    memcpy(g->edidbuff, edid + MOX_Q2_FRAME_LEN, MOX_DED_EDID_LEN - MOX_Q2_FRAME_LEN);
    mox_prtl_q2_s_back(port);
}

// ---------------------------------------------------------------------------
// Protocol

void mx_prtl_q2_H38_changeToASCII(PORT_PARAM*, Q2_GLOBAL_VALU*)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // Dispatch already acknowledged in Q2; the port's protocol changes afterwards through the
    // control.
    mox_ctc_set_change_prtl(em_prtl_type_q3);
}

void mx_prtl_q2_H39_setAutoSave(PORT_PARAM*, Q2_GLOBAL_VALU*)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
}

// ---------------------------------------------------------------------------
// Deferred batch

void mx_prtl_q2_H3A_executeLoadedData(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // 1 executes the list; 2 discards it. Either way the list is emptied.
    if (p2(g) == 1) {
        // From the most recently loaded item to the first. The batch's routes
        // are not announced, but stored like any other: they must survive a
        // restart.
        for (int k = g->load_obj_len - 1; k >= 0; --k) {
            // Reverse order makes the earliest item for an output win: loading 1 to 3 and then 2
            // to 3 ends with input 1 on output 3.
            const q2_load_data_t& item = g->load_obj[k];
            if (item.load_type == em_q2_load_setup) {
                MOX_LOG_DEBUG(SUB_TAG, " load_out =%d\n", item.load_out);
                recall_setup(item.load_out);
            } else if (item.load_out == 0) {
                // Output 0 in a route item means every output, as in instruction 0x01.
                mox_mtx_route_all(item.load_in, em_mtx_echo_silent);
            } else {
                mox_mtx_route_one(item.load_out, item.load_in, em_mtx_echo_silent);
            }
        }
    }
    // Also emptied when nothing ran, so a new batch always starts from zero items.
    g->load_obj_len = 0;
}

void mx_prtl_q2_H3B_loadVideoData(PORT_PARAM*, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    // The index is below MOX_Q2_LOAD_MAX because dispatch ran check_3B first. The slot is cleared
    // before filling.
    q2_load_data_t& item = g->load_obj[g->load_obj_len];
    item = q2_load_data_t{};
    if (p1(g) == kLoadSetupMark) {
        item.load_type = em_q2_load_setup;
        // A setup item keeps the setup number in load_out; load_in stays 0.
        item.load_out = p2(g);
    } else {
        item.load_type = em_q2_load_vid;
        item.load_in = p1(g);
        item.load_out = p2(g);
    }
    MOX_LOG_DEBUG(SUB_TAG, "load_type=%d,load_in=%d,load_out=%d\n", item.load_type, item.load_in,
                  item.load_out);
    // The count grows only after the item is complete; execute reads items 0 to load_obj_len - 1.
    g->load_obj_len++;
}

// ---------------------------------------------------------------------------
// Identification

void mx_prtl_q2_H3D_identifyMachine(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    int type = p1(g);
    int content = p2(g);
    // Answers go in bytes 2 and 3 of the request buffer, which s_back then sends.
    auto answer = [g](uint8_t b2, uint8_t b3) {
        g->cmdbuff[1] = b2;
        g->cmdbuff[2] = b3;
    };
    // Type 1 content 0 answers the output amount in both bytes, e.g. 8 outputs gives 0x88 0x88.
    if (type == 1 && content == 0)
        answer(with_high(mox_prtl_q2_output_amount()), with_high(mox_prtl_q2_output_amount()));
    else if (type == 1 && content == 10)
        answer(with_high('X'), with_high('Q'));
    else if (type == 1 && content == 11)
        answer(with_high('Z'), with_high('J'));
    else if (type == 2 && (content == 0 || content == 10 || content == 11))
        answer(with_high(0), with_high(0));
    else if (type == 3)
        answer(with_high(6), with_high(1));
    // Combinations not listed above reply with the request unchanged apart from the direction bit.
    mox_prtl_q2_s_back(port);
}

void mx_prtl_q2_H3E_defineMachine(PORT_PARAM* port, Q2_GLOBAL_VALU* g)
{
    MOX_LOG_DEBUG(SUB_TAG, "start\n");
    int type = p1(g);
    int content = p2(g);
    // Type 3 answers the setup amount whatever the content; types 1 and 2 answer by content, and
    // other contents echo the request.
    if (type == 3)
        g->cmdbuff[2] = with_high(mox_prtl_q2_setup_amount());
    else if (content == 1)
        g->cmdbuff[2] = with_high(type == 1 ? mox_prtl_q2_input_amount() : mox_prtl_q2_output_amount());
    else if (content == 2)
        g->cmdbuff[2] = with_high(0);
    mox_prtl_q2_s_back(port);
}

// ---------------------------------------------------------------------------
// The table

constexpr MOX_STRUCT_Q2_PARAM_RULE kFree = {em_q2_param_free, 0, em_q2_limit_value, 0};
// A fixed rule keeps the value in lo; check_param compares against lo only.
constexpr MOX_STRUCT_Q2_PARAM_RULE fixed(uint8_t v) { return {em_q2_param_fixed, v, em_q2_limit_value, v}; }
constexpr MOX_STRUCT_Q2_PARAM_RULE upto(uint8_t lo, uint8_t hi) { return {em_q2_param_range, lo, em_q2_limit_value, hi}; }
// hi stays 0 because upper_bound reads the named amount instead.
constexpr MOX_STRUCT_Q2_PARAM_RULE upto(uint8_t lo, MOX_EM_Q2_LIMIT limit) { return {em_q2_param_range, lo, limit, 0}; }

constexpr MOX_EM_Q2_ADDRESSING kCmd = em_q2_addr_command;
constexpr MOX_EM_Q2_ADDRESSING kQuery = em_q2_addr_query;
constexpr MOX_EM_Q2_ADDRESSING kLoad = em_q2_addr_load;
constexpr MOX_EM_Q2_LIMIT kIn = em_q2_limit_inputs;
constexpr MOX_EM_Q2_LIMIT kOut = em_q2_limit_outputs;
constexpr MOX_EM_Q2_LIMIT kSetups = em_q2_limit_setups;

// The handler name is stored as a string beside the handler itself.
#define ROW(instr, fn, addressing, param1, param2, check) \
    {instr, #fn, addressing, param1, param2, check, fn}

// clang-format off
const MOX_STRUCT_Q2_CMD m_mox_prtl_q2_rows[] = {
    ROW(0x00, mx_prtl_q2_H00_resetDevice,          kCmd,   fixed(0),          fixed(0),       nullptr),
    ROW(0x01, mx_prtl_q2_H01_switchVideo,          kCmd,   upto(0, kIn),      upto(0, kOut),  nullptr),
    ROW(0x03, mx_prtl_q2_H03_storeVideoStatus,     kCmd,   upto(1, kSetups),  upto(0, 1),     nullptr),
    ROW(0x04, mx_prtl_q2_H04_recallVideoStatus,    kCmd,   upto(1, kSetups),  fixed(0),       nullptr),
    ROW(0x05, mx_prtl_q2_H05_requestVideoStatus,   kQuery, upto(0, kSetups),  upto(1, kOut),  nullptr),
    ROW(0x0F, mx_prtl_q2_H0F_requestSetupOrInput,  kQuery, kFree,             upto(0, 1),     check_0F),
    ROW(0x1E, mx_prtl_q2_H1E_lockFrontPanel,       kCmd,   upto(0, 1),        fixed(0),       nullptr),
    ROW(0x1F, mx_prtl_q2_H1F_requestPanelLock,     kQuery, fixed(0),          fixed(0),       nullptr),
    ROW(0x2C, mx_prtl_q2_H2C_copyEDID,             kCmd,   upto(0, kIn),      upto(0, kOut),  nullptr),
    ROW(0x2E, mx_prtl_q2_H2E_writeInputEDID,       kQuery, upto(1, kIn),      kFree,          check_2E),
    ROW(0x2F, mx_prtl_q2_H2F_readEDID,             kQuery, kFree,             upto(1, 4),     check_2F),
    ROW(0x38, mx_prtl_q2_H38_changeToASCII,        kCmd,   fixed(0),          fixed(3),       nullptr),
    ROW(0x39, mx_prtl_q2_H39_setAutoSave,          kCmd,   upto(0, 1),        fixed(0),       nullptr),
    ROW(0x3A, mx_prtl_q2_H3A_executeLoadedData,    kCmd,   fixed(0),          upto(1, 2),     nullptr),
    ROW(0x3B, mx_prtl_q2_H3B_loadVideoData,        kLoad,  kFree,             kFree,          check_3B),
    ROW(0x3D, mx_prtl_q2_H3D_identifyMachine,      kQuery, upto(1, 11),       kFree,          check_3D),
    ROW(0x3E, mx_prtl_q2_H3E_defineMachine,        kQuery, upto(1, 3),        upto(1, 6),     nullptr),
};
// clang-format on

#undef ROW

// m_mox_prtl_q2_cmd_tag: the rows above indexed by instruction number.
std::array<const MOX_STRUCT_Q2_CMD*, MOX_Q2_CMD_NUM> index_rows()
{
    // Value-initialized: every instruction without a row stays null and is answered with error 4.
    std::array<const MOX_STRUCT_Q2_CMD*, MOX_Q2_CMD_NUM> tag{};
    for (const MOX_STRUCT_Q2_CMD& row : m_mox_prtl_q2_rows)
        tag[row.instr] = &row;
    return tag;
}
// Built once during static initialization, before any port can dispatch.
const std::array<const MOX_STRUCT_Q2_CMD*, MOX_Q2_CMD_NUM> m_mox_prtl_q2_cmd_tag = index_rows();

}  // namespace

const MOX_STRUCT_Q2_CMD* mox_prtl_q2_cmd_entry(int instr)
{
    // Out-of-range numbers give null, the same as an instruction with no row.
    if (instr < 0 || instr >= MOX_Q2_CMD_NUM)
        return nullptr;
    return m_mox_prtl_q2_cmd_tag[static_cast<size_t>(instr)];
}

int mox_prtl_q2_check_params(const MOX_STRUCT_Q2_CMD* row, const Q2_GLOBAL_VALU* g)
{
    // A missing row or state is reported as a malformed frame.
    if (row == nullptr || g == nullptr)
        return em_q2_err_form;
    // A wrong fixed value makes the frame malformed, whichever byte it is in.
    int e1 = check_param(row->param1, p1(g));
    int e2 = check_param(row->param2, p2(g));
    // Form wins over range: a wrong fixed byte 2 with an out-of-range byte 3 gives error 1.
    if (e1 == em_q2_err_form || e2 == em_q2_err_form)
        return em_q2_err_form;
    if (e1 != 0 || e2 != 0)
        return em_q2_err_range;
    // The row's joint check runs only when both single-parameter rules passed.
    return row->check != nullptr ? row->check(g) : 0;
}
