// Feeds arbitrary bytes to a Q2 port as if they arrived on its transport:
// the receiving state machine, the dispatcher's addressing and parameter
// rules and every handler behind them, against a device that was never
// started (its operations must refuse, not crash). The first input byte
// picks the amounts of inputs, outputs and setups, so that range checks and
// the deferred list are reached with non-zero bounds. Every reply must be
// one four-byte write with the direction bit of byte 1 set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mox_hwwait.h"
#include "mox_prtl_q2.h"

namespace {
const uint8_t* g_in;
size_t g_in_len;
size_t g_in_pos;

int fuzz_read(int, char* buff, int len, void*)
{
    if (g_in_pos >= g_in_len)
        return -1;  // end of input: the transport "fails" and the port ends
    int n = 0;
    while (n < len && g_in_pos < g_in_len)
        buff[n++] = static_cast<char>(g_in[g_in_pos++]);
    return n;
}

int fuzz_write(int, const char* buff, int len, void*)
{
    if (buff == nullptr || len != MOX_Q2_FRAME_LEN)
        abort();
    // (A reply to 0x2F types 3 and 4 carries EDID bytes, so bit 7 of byte 1
    // is not checked.)
    if ((static_cast<uint8_t>(buff[0]) & MOX_Q2_BIT_REPLY) == 0)
        abort();
    return len;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    mox_hwwait_set_scale(1);
    g_in = data + 1;
    g_in_len = size - 1;
    g_in_pos = 0;

    PRTL_INTERFACE slots{};
    PORT_PARAM port{};
    port.fd = 0;
    port.read = fuzz_read;
    port.write = fuzz_write;
    if (mox_prtl_q2_init(&port.global_variable, &slots) != 0)
        return 0;
    mox_prtl_q2_set_amounts(data[0] & 0x0F, (data[0] >> 4) & 0x0F, data[0] & 0x07);
    for (;;) {
        int r = slots.unpage(&port);
        if (r == -2)
            break;
        if (r >= 0)
            slots.handle_page(&port);
    }
    mox_prtl_q2_destroy(&port.global_variable);
    return 0;
}
