// Arbitrary bytes arriving on a port while a packet transfer is open: the
// packet framing, the sequence and length checks, the acknowledgements and
// the temporary file. The first two input bytes choose the announced size;
// a transfer that ends (completed or failed) is opened again, so one input
// exercises several transfers. Nothing may crash, write outside the
// buffers, or leave the transfer owner set after the transfer ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>

#include "mox_ctc.h"
#include "mox_hwwait.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_packet.h"

namespace {
const uint8_t* g_in;
size_t g_in_len;
size_t g_in_pos;
int g_done;
// Opening a transfer drops whatever waits on the port; the input is held back
// until the transfer is open.
bool g_open;

int fuzz_read(int, char* buff, int len, void*)
{
    if (!g_open)
        return 0;
    if (g_in_pos >= g_in_len)
        return -1;
    int n = 0;
    while (n < len && g_in_pos < g_in_len)
        buff[n++] = static_cast<char>(g_in[g_in_pos++]);
    return n;
}

int fuzz_write(int, const char* buff, int len, void*)
{
    if (buff == nullptr || len <= 0 || len > 4096)
        abort();
    volatile char sink = 0;
    for (int i = 0; i < len; ++i)
        sink = static_cast<char>(sink ^ buff[i]);
    (void)sink;
    return len;
}

void done(PORT_PARAM* port)
{
    auto* g = static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port->global_variable);
    if (g->packetinfo.error_flag == 0 && g->packetinfo.current_size != g->packetinfo.tatol_size)
        abort();
    ++g_done;
    mox_prtl_q3_packet_end(port);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    mox_hwwait_set_scale(1);
    mox_prtl_q3_packet_install();
    uint32_t total = 1 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 4096);
    g_in = data + 2;
    g_in_len = size - 2;
    g_in_pos = 0;
    g_done = 0;

    PRTL_INTERFACE slots{};
    PORT_PARAM port{};
    port.read = fuzz_read;
    port.write = fuzz_write;
    if (mox_prtl_q3_init(&port.global_variable, &slots) != 0)
        return 0;
    auto* g = static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port.global_variable);
    g_open = false;
    if (mox_prtl_q3_packet_begin(&port, e_mox_prtl_q3_set_ldedid, total, "0,0X01,256,0 ") != 0)
        abort();
    g_open = true;
    for (;;) {
        int r = mox_prtl_q3_packet_unpage(&port);
        if (r == -2)
            break;
        if (r > 0) {
            int before = g_done;
            mox_prtl_q3_packet_handle(&port, done);
            if (g_done != before) {
                if (mox_ctc_is_packetporcess() || g->mode != em_q3_mode_normal)
                    abort();
                g_open = false;
                if (mox_prtl_q3_packet_begin(&port, e_mox_prtl_q3_set_ldedid, total, "0,0X01,256,0 ") != 0)
                    abort();
                g_open = true;
            }
        }
        if (g->cmdinfo.get_count > MOX_Q3_PACKET_MAX_FRAME)
            abort();
    }
    mox_prtl_q3_packet_end(&port);
    mox_prtl_q3_destroy(&port.global_variable);
    return 0;
}
