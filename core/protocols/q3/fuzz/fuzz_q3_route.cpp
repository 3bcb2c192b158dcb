// Feeds arbitrary parameter texts, cleaned up as the dispatcher does it, to
// every parser of the routing, preset, signal and panel commands (64-port box
// with its test port, 60 presets). Nothing may crash, and an accepted text
// must give numbers inside the ranges the handlers then index with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_route.h"

namespace {
constexpr int kPorts = 65;
constexpr int kPresets = 60;

void check(bool ok)
{
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char text[MOX_Q3_CMD_BUFF_LEN];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    mox_prtl_q3_delet_SP(text, sizeof text);

    MOX_STRUCT_Q3_VID_SET set;
    if (mox_prtl_q3_parse_vid(text, kPorts, kPorts, &set) == 0) {
        check(set.all == 0 || (set.all_in >= 0 && set.all_in <= kPorts));
        check(set.route[0] == MOX_Q3_ROUTE_UNCHANGED);
        for (int out = kPorts + 1; out <= MOX_Q3_ROUTE_MAX_OUT; ++out)
            check(set.route[out] == MOX_Q3_ROUTE_UNCHANGED);
        for (int out = 1; out <= kPorts; ++out)
            check(set.route[out] == MOX_Q3_ROUTE_UNCHANGED || set.route[out] <= kPorts);
    }
    int a = -1, b = -1;
    if (mox_prtl_q3_parse_vid_get(text, kPorts, &a) == 0)
        check(a >= 0 && a <= kPorts);
    if (mox_prtl_q3_parse_route_get(text, kPorts, &a) == 0)
        check(a >= 0 && a <= kPorts);
    if (mox_prtl_q3_parse_route_set(text, kPorts, kPorts, &a, &b) == 0)
        check(a >= 0 && a <= kPorts && b >= 0 && b <= kPorts);
    if (mox_prtl_q3_parse_preset(text, kPresets, &a) == 0)
        check(a >= 1 && a <= kPresets);
    if (mox_prtl_q3_parse_prst_vid(text, kPresets, kPorts, &a, &b) == 0)
        check(a >= 1 && a <= kPresets && b >= 0 && b <= kPorts);
    if (mox_prtl_q3_parse_port_query(text, kPorts, &a) == 0)
        check(a >= 0 && a <= kPorts);
    if (mox_prtl_q3_parse_hdcp_mod_get(text, kPorts, &a) == 0)
        check(a >= 1 && a <= kPorts);
    if (mox_prtl_q3_parse_hdcp_mod_set(text, kPorts, &a, &b) == 0)
        check(a >= 1 && a <= kPorts && (b == 0 || b == 1));
    if (mox_prtl_q3_parse_hdcp_stat(text, &a, &b) == 0)
        check((a == 0 || a == 1) && b >= 0 && b <= 255);
    if (mox_prtl_q3_parse_lock_fp(text, &a) == 0)
        check(a == 0 || a == 1);
    (void)mox_prtl_q3_has_ctrl(text);
    return 0;
}
