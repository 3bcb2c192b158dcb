// Feeds arbitrary bytes from a card through the reply receiver, and every
// completed frame's payload into the device model the way card discovery and
// refresh use it (attributes and sub-function ids, signal and load bytes).
// Nothing may crash or write outside the model's arrays.
#include <cstddef>
#include <cstdint>

#include "mox_device.h"
#include "mox_subprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool created = mox_dev_class_init(em_box_type_64) == 0;
    if (!created)
        return 0;
    mox_sbprtl_optcmd cmd{};
    int counter = 0;
    for (size_t i = 0; i < size; i++) {
        int r = mox_sbprtl_rx_byte(&cmd, data[i], &counter);
        if (r == 0)
            continue;
        if (r == 1) {
            uint8_t b = static_cast<uint8_t>(cmd.cmd_id & 7);
            // The attribute answer without its leading flag byte.
            if (cmd.cmd_len >= 2)
                mox_dev_board_set_attribute(cmd.cmd_id & 1, b, cmd.cmd_buffer + 1, cmd.cmd_len - 1);
            for (int p = 0; p < cmd.cmd_len && p < 8; p++) {
                mox_dev_inport_set_signal_attribute(static_cast<uint8_t>(b * 8 + p + 1), cmd.cmd_buffer[p]);
                mox_dev_outport_set_load_attribute(static_cast<uint8_t>(b * 8 + p + 1), cmd.cmd_buffer[p]);
            }
            mox_dev_outport_set_subfun(static_cast<uint8_t>(b + 1), cmd.cmd_buffer, cmd.cmd_len);
        }
        cmd = mox_sbprtl_optcmd{};
        counter = 0;
    }
    return 0;
}
