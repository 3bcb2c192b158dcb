// Q2 receiving, dispatch and replies.
//
// Sections: amounts; state and slots; receiving; dispatch; reply helpers.
#include "mox_prtl_q2.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mox_ctc.h"
#include "mox_device.h"
#include "mox_log.h"
#include "mox_macro.h"
#include "mox_prtl_q2_subfunc.h"

#define Q2_TAG "prtl_q2"

namespace {
// Atomics because any port's init writes these bytes while other ports' threads read them.
std::atomic<uint8_t> mx_prtl_q2_machine_number{MOX_Q2_MACHINE_NUMBER};
std::atomic<uint8_t> mx_prtl_q2_input_amount{0};
std::atomic<uint8_t> mx_prtl_q2_output_amount{0};
std::atomic<uint8_t> mx_prtl_q2_setup_amount{0};

Q2_GLOBAL_VALU* state_of(PORT_PARAM* port)
{
    if (port == nullptr)
        return nullptr;
    return static_cast<Q2_GLOBAL_VALU*>(port->global_variable);
}

// Nothing is sent when the port has no write slot. Every frame is exactly MOX_Q2_FRAME_LEN bytes.
void write_frame(PORT_PARAM* port, const uint8_t* frame)
{
    if (port->write != nullptr)
        port->write(port->fd, reinterpret_cast<const char*>(frame), MOX_Q2_FRAME_LEN,
                    port->special_param);
}

// Byte 4 names this machine (bit 6 aside).
bool for_this_machine(const Q2_GLOBAL_VALU* g)
{
    // With machine number 1, byte 4 0x81 or 0xC1 is for this machine, and 0xC2 is not.
    return (g->cmdbuff[3] & MOX_Q2_MACHINE_MASK) == mx_prtl_q2_machine_number.load();
}

bool for_all_machines(const Q2_GLOBAL_VALU* g)
{
    return (g->cmdbuff[3] & MOX_Q2_BIT_ALL) != 0;
}

// The addressing and parameter rules of the row; the handler runs only when
// they pass. Returns nothing: every outcome is answered (or not) here.
void dispatch(PORT_PARAM* port, Q2_GLOBAL_VALU* g, const MOX_STRUCT_Q2_CMD* row)
{
    // Worked out once, because the outcome decides both whether the handler runs and whether
    // anything is answered.
    bool mine = for_this_machine(g);
    switch (row->addressing) {
    case em_q2_addr_command: {
        // A broadcast for all machines with another machine number still runs the handler, but
        // silently: no reply and no error frame.
        if (!mine && !for_all_machines(g))
            return;
        int err = mox_prtl_q2_check_params(row, g);
        if (err != 0) {
            if (mine)
                mox_prtl_q2_s_err(err, port);
            return;
        }
        if (mine) {
            // The reply goes out before the action; the handler works on the
            // request, so the direction bit is taken off again.
            mox_prtl_q2_s_back(port);
            // s_back set the direction bit in cmdbuff[0]; handlers read the frame as a request.
            g->cmdbuff[0] &= static_cast<uint8_t>(~MOX_Q2_BIT_REPLY);
        }
        break;
    }
    case em_q2_addr_query: {
        // A query must name exactly this machine without the all-machines bit; with machine 1 only
        // 0x81 passes, and 0xC1 or 0x82 are answered with error 1.
        if (g->cmdbuff[3] != (MOX_Q2_BIT_HIGH | mx_prtl_q2_machine_number.load()))
            return mox_prtl_q2_s_err(em_q2_err_form, port);
        int err = mox_prtl_q2_check_params(row, g);
        if (err != 0)
            return mox_prtl_q2_s_err(err, port);
        break;
    }
    case em_q2_addr_load: {
        // A load for another machine is refused with error 2 rather than ignored.
        int err = mine ? mox_prtl_q2_check_params(row, g) : em_q2_err_range;
        if (err != 0)
            return mox_prtl_q2_s_err(err, port);
        mox_prtl_q2_s_back(port);
        g->cmdbuff[0] &= static_cast<uint8_t>(~MOX_Q2_BIT_REPLY);
        break;
    }
    }
    // Reached only when the row's addressing and parameter rules passed; queries leave the answer
    // to the handler.
    row->handler(port, g);
}
}  // namespace

// ---------------------------------------------------------------------------
// Amounts

void mox_prtl_q2_set_amounts(uint8_t inputs, uint8_t outputs, uint8_t setups)
{
    // The machine number goes back to its default on every call.
    mx_prtl_q2_machine_number = MOX_Q2_MACHINE_NUMBER;
    mx_prtl_q2_input_amount = inputs;
    mx_prtl_q2_output_amount = outputs;
    mx_prtl_q2_setup_amount = setups;
}

uint8_t mox_prtl_q2_machine_number() { return mx_prtl_q2_machine_number.load(); }
uint8_t mox_prtl_q2_input_amount() { return mx_prtl_q2_input_amount.load(); }
uint8_t mox_prtl_q2_output_amount() { return mx_prtl_q2_output_amount.load(); }
uint8_t mox_prtl_q2_setup_amount() { return mx_prtl_q2_setup_amount.load(); }

// ---------------------------------------------------------------------------
// State and slots

int mox_prtl_q2_init(void** global_variable, PRTL_INTERFACE* interface)
{
    if (global_variable == nullptr || interface == nullptr) {
        MOX_LOG_ERR(Q2_TAG, "param\n");
        return -1;
    }
    // calloc zeroes the state: mode normal, count 0 (waiting for a start byte), no error and an
    // empty deferred list.
    auto* g = static_cast<Q2_GLOBAL_VALU*>(calloc(1, sizeof(Q2_GLOBAL_VALU)));
    if (g == nullptr) {
        MOX_LOG_ERR(Q2_TAG, "malloc");
        return -1;
    }
    // Clamped to 0..0x7F because a frame parameter has only seven bits; a negative count (failure)
    // becomes 0.
    int setups = mox_mac_swmac_get_macro_number_video();
    mox_prtl_q2_set_amounts(dev_get_total_active_number_in(), dev_get_total_active_number_out(),
                            static_cast<uint8_t>(setups < 0 ? 0 : (setups > 0x7F ? 0x7F : setups)));
    *global_variable = g;
    interface->unpage = mox_prtl_q2_unpage;
    interface->handle_page = mox_prtl_q2_handle_page;
    interface->say_hello = mox_prtl_q2_hello;
    // Q2 fills neither the upgrade nor the status slot.
    interface->iap_message = nullptr;
    interface->get_status = nullptr;
    MOX_LOG_DEBUG(Q2_TAG, "over\n");
    return 0;
}

int mox_prtl_q2_destroy(void** global_variable)
{
    if (global_variable == nullptr || *global_variable == nullptr)
        return -1;
    free(*global_variable);
    *global_variable = nullptr;
    return 0;
}

void mox_prtl_q2_hello(PORT_PARAM* port)
{
    (void)port;
}

// ---------------------------------------------------------------------------
// Receiving

int mox_prtl_q2_unpage(PORT_PARAM* port)
{
    Q2_GLOBAL_VALU* g = state_of(port);
    // -2 tells the port loop to stop; it is also returned when the port has no state or no read
    // slot.
    if (g == nullptr || port->read == nullptr)
        return -2;
    char c = 0;
    int r = port->read(port->fd, &c, 1, port->special_param);
    if (r < 0)
        return -2;
    // A read of zero bytes is "nothing yet", not an error.
    if (r == 0)
        return -1;
    auto byte = static_cast<uint8_t>(c);
    MOX_LOG_DEBUG(Q2_TAG, "count=%d data:0x%02x\n", g->count, byte);
    // Any mode other than normal is left after dropping this byte.
    if (g->mode != em_mox_prtl_q2_normal) {
        g->mode = em_mox_prtl_q2_normal;
        return -1;
    }
    // Checked before the start-byte test, so even a new start byte inside a frame breaks it: 0x01
    // 0x81 0x01 yields error 2 on the third byte.
    if (g->count != 0 && (byte & MOX_Q2_BIT_HIGH) == 0) {
        // A frame broken by a byte without bit 7: answered with error 2,
        // then bytes are dropped until the next start byte.
        g->error = em_q2_err_range;
        // Returning 0 hands the broken frame to handle_page, which answers the error and resets
        // count.
        g->cmdbuff[g->count] = byte;
        return 0;
    }
    // A start byte has bits 7 and 6 clear; it always restarts the frame with a cleared buffer.
    if ((byte & (MOX_Q2_BIT_HIGH | MOX_Q2_BIT_REPLY)) == 0) {
        MOX_LOG_DEBUG(Q2_TAG, "get start %x\n", byte);
        memset(g->cmdbuff, 0, sizeof g->cmdbuff);
        g->error = 0;
        g->cmdbuff[0] = byte;
        g->count = 1;
        return -1;
    }
    // Outside a frame: stray bytes and other devices' replies.
    if (g->count == 0)
        return -1;
    // Only bytes with bit 7 get here, so bytes 2 to 4 all carry it.
    g->cmdbuff[g->count++] = byte;
    if (g->count < MOX_Q2_FRAME_LEN)
        return -1;
    MOX_LOG_DEBUG(Q2_TAG, "recv OK,0x%02x 0x%02x 0x%02x 0x%02x \n", g->cmdbuff[0], g->cmdbuff[1],
                  g->cmdbuff[2], g->cmdbuff[3]);
    // Frame complete; count stays at 4 until handle_page resets it.
    return MOX_Q2_FRAME_LEN;
}

// ---------------------------------------------------------------------------
// Dispatch

void mox_prtl_q2_handle_page(PORT_PARAM* port)
{
    Q2_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // Marked busy for the whole handling, handler included, and cleared on every path at the end.
    mox_ctc_set_busy();
    // Order of checks: a receive error first, then a device owned by an upgrade, transfer or
    // programming (error 3), then the instruction lookup (error 4).
    if (g->error != 0) {
        MOX_LOG_ERR(Q2_TAG, "error no zero \n");
        mox_prtl_q2_s_err(g->error, port);
    } else if (mox_ctc_is_owned()) {
        mox_prtl_q2_s_err(em_q2_err_busy, port);
    } else {
        // Only the low six bits of byte 1 name the instruction; the direction bit is masked off.
        const MOX_STRUCT_Q2_CMD* row = mox_prtl_q2_cmd_entry(g->cmdbuff[0] & MOX_Q2_INSTR_MASK);
        if (row == nullptr) {
            MOX_LOG_ERR(Q2_TAG, "no function_handel \n");
            mox_prtl_q2_s_err(em_q2_err_no_cmd, port);
        } else {
            dispatch(port, g, row);
        }
    }
    // Reset on every path, so the next call to unpage waits for a fresh start byte.
    g->error = 0;
    g->count = 0;
    mox_ctc_clr_busy();
}

// ---------------------------------------------------------------------------
// Reply helpers

void mox_prtl_q2_s_back(PORT_PARAM* port)
{
    Q2_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // The reply is the request buffer itself with bit 6 set, so handlers put answers in cmdbuff
    // before calling this.
    g->cmdbuff[0] |= MOX_Q2_BIT_REPLY;
    write_frame(port, g->cmdbuff);
}

void mox_prtl_q2_s_err(int Error_Num, PORT_PARAM* port)
{
    Q2_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_LOG_DEBUG("prtl_q2_subfunc", "Error_Num=%d\n", Error_Num);
    // With machine 1, error 2 gives 0x50 0x80 0x82 0x81; error 4 copies the request's byte 2 in
    // place of 0x80.
    uint8_t frame[MOX_Q2_FRAME_LEN] = {
        MOX_Q2_ERR_FRAME,
        Error_Num == em_q2_err_no_cmd ? g->cmdbuff[1] : uint8_t{MOX_Q2_BIT_HIGH},
        static_cast<uint8_t>(MOX_Q2_BIT_HIGH | (Error_Num & MOX_Q2_VALUE_MASK)),
        static_cast<uint8_t>(MOX_Q2_BIT_HIGH | mx_prtl_q2_machine_number.load()),
    };
    write_frame(port, frame);
}
