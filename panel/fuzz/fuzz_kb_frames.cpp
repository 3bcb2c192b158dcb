// Feeds arbitrary bytes to the front-panel program's frame parser as both
// links do, and hands every completed frame to the handler of its link: the
// board's reports (keys, system-detect answers) on the serial link, the
// core's answers and notices on the pipe link. No transport is attached, so
// the answers the handlers send are built (and checked) but go nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mox_hwwait.h"
#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_kb_sys.h"
#include "mox_keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        mox_hwwait_off();
        return true;
    }();
    (void)once;
    mox_kb_varinit();
    mox_kb_state().started = size > 0 && (data[0] & 1);
    MOX_KB_ORDER orders[MOX_KB_LINK_COUNT];
    for (size_t i = 0; i < size; ++i) {
        const int link = static_cast<int>(i & 1) ^ (size > 1 && (data[1] & 1));
        if (mox_kb_unpage(data[i], &orders[link]) != 0)
            continue;
        if (orders[link].len == 0 || orders[link].count != orders[link].len)
            abort();
        mox_kb_handle_frame(link, &orders[link]);
        // The alarms and their acknowledgement run over whatever the unit reported.
        mox_kb_sys_eval_power(true);
        mox_kb_sys_eval_fans(true);
        mox_kb_sys_eval_tmp(true);
        mox_kb_sys_acknowledge();
        if (mox_kb_state().dev_in_max == 0 || mox_kb_state().dev_out_max == 0 || mox_kb_state().dev_out_max >= MOX_KB_MAX_PORTS)
            abort();
    }
    mox_kb_take_events(0);
    return 0;
}
