// Feeds arbitrary bytes to the panel protocol's frame parser, one at a time
// as the port thread does, and runs every completed frame through the gate,
// the dispatch and the reply builder, with the multi-frame loop. No device
// is brought up, so handlers meet a model without cards. Requests that
// reset or re-size the device are left out: they are not parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mox_prtl_la.h"

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}

bool device_control(const MOX_STRUCT_ORDER_OBJ& o)
{
    return o.order_id == 0xA1 || (o.order_id == 0xFA && o.order_vbuffer[0] == 0xAA);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MOX_STRUCT_ORDER_OBJ order;
    order = MOX_STRUCT_ORDER_OBJ{};
    for (size_t i = 0; i < size; ++i) {
        if (mox_prtl_la_cmd_unpage(&data[i], 1, &order) != 0)
            continue;
        check(order.order_vlen >= 1 && order.order_vlen <= 255);
        if (device_control(order))
            continue;
        order.opt_flag = 0;
        int frames = 0;
        do {
            mox_prtl_la_order_handle(&order);
            uint8_t out[MOXA_REPLY_BUFF_LEN];
            int len = 0;
            int r = mox_prtl_la_cmd_page(&order, out, sizeof out, &len);
            if (r == 0) {
                check(len == out[3] + 5 && out[0] == MOXA_FRAME_START);
                check(out[len - 1] != MOXA_FRAME_START);
            }
            check(++frames <= 4);
        } while (order.opt_flag > 0);
        order.order_vlen = 0;
        order.opt_flag = 0;
    }
    return 0;
}
