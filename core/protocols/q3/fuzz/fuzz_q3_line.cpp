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
// What the port wrote since the last handled frame.
std::string g_out;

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
    // Appending reads every byte, so AddressSanitizer checks the whole range.
    g_out.append(buff, static_cast<size_t>(len));
    return len;
}

// The replies to one frame: nothing, or whole lines that each end in CR LF
// (a long reply may arrive in several writes).
void check_replies()
{
    if (g_out.empty())
        return;
    if (g_out.size() < 2 || g_out.compare(g_out.size() - 2, 2, "\r\n") != 0)
        abort();
    for (size_t i = 0; i < g_out.size(); ++i) {
        if (g_out[i] == '\n' && (i == 0 || g_out[i - 1] != '\r'))
            abort();
        if (g_out[i] == '\r' && (i + 1 == g_out.size() || g_out[i + 1] != '\n'))
            abort();
    }
    g_out.clear();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No hardware here: pacing (HELP's pause per line) would only slow the run.
    mox_hwwait_off();
    // MODULE-INTO stops the daemon with SIGINT, and RESET, FACTORY and FCT-IO
    // hold every later command off until the restart: neither may end or
    // blind the run; the network commands neither pause nor run their shell
    // commands here.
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
    g_out.clear();
    for (;;) {
        int r = slots.unpage(&port);
        if (r == -2)
            break;
        if (r >= 0) {
            slots.handle_page(&port);
            check_replies();
        }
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
