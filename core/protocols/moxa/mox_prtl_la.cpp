// Panel protocol framing, gate and dispatch.
#include "mox_prtl_la.h"

#include <cstdlib>
#include <cstring>

#include "mox_ctc.h"
#include "mox_device.h"
#include "mox_log.h"
#include "mox_prtl_la_subfun.h"

#define LA_TAG "prtl_la"

namespace {

// Parser states kept in the low byte of opt_flag between calls. kIdle, kHunting and kComplete
// behave alike: each waits for a start byte, so the kComplete left by a finished frame makes the
// next byte begin a fresh hunt.
enum ParserState {
    kIdle = 0,
    kHunting = 1,
    kStart = 2,
    kAddress = 3,
    kCommand = 4,
    kData = 5,
    kDataDone = 6,
    kComplete = 7,
};

// The port's order object is kept untyped in port->global_variable; a null port yields null, and
// callers then return without reading or writing.
MOX_STRUCT_ORDER_OBJ* order_of(PORT_PARAM* port)
{
    if (port == nullptr)
        return nullptr;
    return static_cast<MOX_STRUCT_ORDER_OBJ*>(port->global_variable);
}

// Only the low 8 bits of the sum count. Example: address 0x01, command 0x04, length 0x01 and data
// 0xE5 sum to 0xEB, which would look like a new frame to the peer, so 0x14 is sent instead.
uint8_t check_byte(const uint8_t* from_address, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += from_address[i];
    uint8_t c = static_cast<uint8_t>(sum & 0xFF);
    return c == MOXA_FRAME_START ? MOXA_CHECK_SUBSTITUTE : c;
}

// Clears what one request leaves behind; the EDID staging area stays.
void clear_request(MOX_STRUCT_ORDER_OBJ* order)
{
    order->order_addr = 0;
    order->order_id = 0;
    order->order_vlen = 0;
    // The memset stops at MOXA_EDID_STAGE_PORT because the 0x9E and 0x9F handlers keep their port
    // id and EDID bytes from that offset on between requests.
    memset(order->order_vbuffer, 0, MOXA_EDID_STAGE_PORT);
    order->opt_flag = 0;
}

}  // namespace

// Returns -1 and stores nothing when an argument is null or allocation fails. The zeroed object
// starts the parser in kIdle with count 0; get_status is left null for this protocol.
int mox_prtl_la_init(void** global_variable_out, PRTL_INTERFACE* moxa_interface)
{
    if (global_variable_out == nullptr || moxa_interface == nullptr)
        return -1;
    auto* order = static_cast<MOX_STRUCT_ORDER_OBJ*>(calloc(1, sizeof(MOX_STRUCT_ORDER_OBJ)));
    if (order == nullptr) {
        MOX_LOG_ERR(LA_TAG, "err:malloc\n");
        return -1;
    }
    *global_variable_out = order;
    moxa_interface->unpage = mox_prtl_la_unpage;
    moxa_interface->handle_page = mox_prtl_la_handle_page;
    moxa_interface->say_hello = mox_prtl_la_hello;
    moxa_interface->iap_message = mox_prtl_la_iapmsg;
    moxa_interface->get_status = nullptr;
    return 0;
}

int mox_prtl_la_destroy(void** global_variable)
{
    if (global_variable != nullptr) {
        // Nulling the caller's pointer makes a second destroy free a null pointer, which does
        // nothing.
        free(*global_variable);
        *global_variable = nullptr;
    }
    return 0;
}

void mox_prtl_la_class_init()
{
    mox_prtl_la_subfun_class_init();
}

void mox_prtl_la_class_destroy()
{
    mox_prtl_la_subfun_class_destroy();
}

void mox_prtl_la_hello(PORT_PARAM*) {}

void mox_prtl_la_iapmsg(PORT_PARAM*) {}

// Example: EB 01 04 02 AA BB CC gives EB to kStart, 01 as address, 04 as command, 02 as length, AA
// and BB as data (count reaches 2, kDataDone) and CC as the check byte, which is not compared; the
// call returns 0 with *used 7.
int mox_prtl_la_cmd_unpage(const uint8_t* buf, size_t len, MOX_STRUCT_ORDER_OBJ* order, size_t* used)
{
    if (buf == nullptr || order == nullptr)
        return 2;
    // Resuming from the saved state and count lets one frame arrive split across any number of
    // calls, as with the one-byte reads of mox_prtl_la_unpage.
    int state = order->opt_flag & 0xFF;
    int count = (order->opt_flag >> 8) & 0xFF;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = buf[i];
        // A start byte forces kHunting before the switch, which turns it straight into kStart, so
        // one arriving in the address, length, data or check position drops the partial frame and
        // begins a new one.
        if (b == MOXA_FRAME_START)
            state = kHunting;
        switch (state) {
        case kIdle:
        case kHunting:
        case kComplete:
            state = b == MOXA_FRAME_START ? kStart : kHunting;
            break;
        case kStart:
            order->order_addr = b;
            state = kAddress;
            break;
        case kAddress:
            order->order_id = b;
            state = kCommand;
            break;
        case kCommand:
            order->order_vlen = b;
            count = 0;
            state = kData;
            break;
        case kData:
            // A length of 0 never completes: bytes are stored until the next
            // start byte, kept inside the request part of the buffer.
            order->order_vbuffer[count] = b;
            // The count is masked to a byte because opt_flag stores it in bits 8..15.
            count = (count + 1) & 0xFF;
            if (order->order_vlen != 0 && count == order->order_vlen) {
                count = 0;
                state = kDataDone;
            }
            break;
        case kDataDone:
            state = kComplete;
            // Only the state is saved, so the count is 0 on the next call; bytes after the check
            // byte stay in buf for the caller.
            order->opt_flag = state;
            if (used != nullptr)
                *used = i + 1;
            return 0;
        default:
            state = kHunting;
            break;
        }
    }
    // Every return without a completed frame saves state and count so the next call resumes
    // mid-frame.
    order->opt_flag = state | (count << 8);
    if (used != nullptr)
        *used = len;
    return 1;
}

int mox_prtl_la_unpage(PORT_PARAM* port)
{
    MOX_STRUCT_ORDER_OBJ* order = order_of(port);
    if (order == nullptr || port->read == nullptr)
        return -1;
    char c;
    int r = port->read(port->fd, &c, 1, port->special_param);
    if (r < 0)
        return -2;
    if (r == 0)
        return -1;
    uint8_t b = static_cast<uint8_t>(c);
    return mox_prtl_la_cmd_unpage(&b, 1, order) == 0 ? 0 : -1;
}

// Wildcard addresses are accepted even when the device address cannot be read. A foreign address
// is accepted only when command sync is on; a failed read of either setting refuses with 1.
int log_prtl_la_check_address(uint8_t addr)
{
    if (addr == MOXA_ADDR_ANY || addr == MOXA_ADDR_ANY2)
        return 0;
    uint8_t mine = 0;
    if (mox_dev_get_address(&mine) != 0)
        return 1;
    if (addr == mine)
        return 0;
    DEVICE_SYNC_STATE sync = em_dev_cmd_async;
    if (dev_get_cmd_sync(&sync) != 0)
        return 1;
    return sync == em_dev_cmd_sync ? 0 : 2;
}

void mox_prtl_la_subfun_set_backflag(MOX_STRUCT_ORDER_OBJ* order, uint8_t status)
{
    order->order_vbuffer[0] = status;
    order->order_vlen = 1;
}

int mox_prtl_la_order_handle(MOX_STRUCT_ORDER_OBJ* order)
{
    if (order == nullptr)
        return 1;
    if (mox_ctc_is_owned() == 1) {
        // The busy reply also ends a multi-frame reply in progress.
        order->opt_flag = 0;
        mox_prtl_la_subfun_set_backflag(order, MOXA_BACK_BUSY);
        return 0;
    }
    // A refused address gets a single FAIL byte and, like the busy reply, zeroes opt_flag so no
    // further frames follow.
    if (log_prtl_la_check_address(static_cast<uint8_t>(order->order_addr)) != 0) {
        order->opt_flag = 0;
        mox_prtl_la_subfun_set_backflag(order, MOXA_BACK_FAIL);
        return 0;
    }
    mox_prtl_la_subfun_dispatch(order);
    return 0;
}

// A frame is N+5 bytes. Example: a one-byte 0xFA reply to address 0x01, command 0x04 builds EB 01
// 04 01 FA 00, since 0x01+0x04+0x01+0xFA is 0x100. A length of 0 returns 3, so handlers that set
// order_vlen 0 send nothing.
int mox_prtl_la_cmd_page(const MOX_STRUCT_ORDER_OBJ* order, uint8_t* out, size_t size, int* framelen)
{
    if (order == nullptr || out == nullptr || framelen == nullptr)
        return 1;
    int n = order->order_vlen & 0xFF;
    if (order->order_vlen <= 0)
        return 3;
    if (size < static_cast<size_t>(order->order_vlen) + 5 || order->order_vlen > 255)
        return 2;
    out[0] = MOXA_FRAME_START;
    out[1] = static_cast<uint8_t>(order->order_addr);
    out[2] = static_cast<uint8_t>(order->order_id);
    out[3] = static_cast<uint8_t>(n);
    memcpy(out + 4, order->order_vbuffer, static_cast<size_t>(n));
    out[4 + n] = check_byte(out + 1, static_cast<size_t>(n) + 3);
    *framelen = n + 5;
    return 0;
}

void mox_prtl_la_handle_page(PORT_PARAM* port)
{
    MOX_STRUCT_ORDER_OBJ* order = order_of(port);
    if (order == nullptr)
        return;
    // Zeroing opt_flag clears the parser's kComplete, so a handler sees 0 on its first call and a
    // positive count only on continuation calls; command 0x9E uses this to tell them apart.
    order->opt_flag = 0;
    // A handler that answers in several frames (the EDID read) is called
    // again while it leaves a positive frame count, and is gated each time.
    do {
        mox_prtl_la_order_handle(order);
        uint8_t frame[MOXA_REPLY_BUFF_LEN];
        int len = 0;
        // A reply that does not build (length 0 or too long for the buffer) is skipped without
        // ending the loop.
        if (mox_prtl_la_cmd_page(order, frame, sizeof frame, &len) == 0 && port->write != nullptr)
            port->write(port->fd, reinterpret_cast<const char*>(frame), len, port->special_param);
    } while (order->opt_flag > 0);
    // The restart request must be read before clear_request zeroes opt_flag; the reset runs only
    // after the reply frame has been written.
    bool restart = order->opt_flag == MOXA_OPT_RESTART;
    clear_request(order);
    if (restart)
        mox_ctc_dev_reset();
}
