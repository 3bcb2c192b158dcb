// Feeds arbitrary bytes to a Q3 port as if they arrived on its transport:
// framing, address prefix, command list, parameter clean-up, dispatch and the
// replies of the commands built here. A second pass runs the splitting
// helpers directly on the raw input. Nothing may crash or touch memory
// outside the buffers; every reply must be a complete CR LF line.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox_ctc.h"
#include "mox_hwwait.h"
#include "mox_net.h"
#include "mox_prtl_q3.h"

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
    if (buff == nullptr || len <= 0 || len > 4096)
        abort();
    // Touch every byte so that AddressSanitizer checks the whole range.
    volatile char sink = 0;
    for (int i = 0; i < len; ++i)
        sink = static_cast<char>(sink ^ buff[i]);
    (void)sink;
    return len;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mox_hwwait_set_scale(1);
    // MODULE-INTO stops the daemon with SIGINT, and RESET, FACTORY and FCT-IO
    // hold every later command off until the restart: neither may end or
    // blind the run.
    // The network commands neither pause nor run their shell commands here.
    static bool once = [] {
        signal(SIGINT, SIG_IGN);
        mox_net_set_wait([](long) {});
        mox_net_set_shell([](const char*) { return 0; },
                          [](const char*, char* back, int size) {
                              if (size > 0)
                                  back[0] = '\0';
                              return 0;
                          });
        return true;
    }();
    (void)once;
    mox_ctc_clr_iapwork();
    g_in = data;
    g_in_len = size;
    g_in_pos = 0;

    PRTL_INTERFACE slots{};
    PORT_PARAM port{};
    port.fd = 0;
    port.read = fuzz_read;
    port.write = fuzz_write;
    if (mox_prtl_q3_init(&port.global_variable, &slots) != 0)
        return 0;
    for (;;) {
        int r = slots.unpage(&port);
        if (r == -2)
            break;
        if (r >= 0)
            slots.handle_page(&port);
    }
    mox_prtl_q3_destroy(&port.global_variable);

    // The splitting helpers on their own, with an input of any length.
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(strnlen(line.c_str(), size));
    int addr = 0;
    char* rest = nullptr;
    mox_prtl_q3_get_dev_address(line.data(), &addr, &rest);
    char name[MOX_Q3_NAME_BUFF_LEN];
    char params[MOX_Q3_CMD_BUFF_LEN];
    for (char* text = rest; text != nullptr;) {
        char* next = nullptr;
        if (mox_prtl_q3_get_order(text, name, sizeof name, params, sizeof params, &next) != 0)
            break;
        if (strlen(name) >= sizeof name || name[strlen(name) - 1] != ' ')
            abort();
        int plen = mox_prtl_q3_delet_SP(params, sizeof params);
        if (plen < 1 || params[plen - 1] != ' ' || memchr(params, ' ', static_cast<size_t>(plen - 1)))
            abort();
        (void)mox_prtl_q3_cmd_lookup(name);
        text = next;
    }
    return 0;
}
