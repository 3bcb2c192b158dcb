// Feeds arbitrary bytes to the panel board's receiver and to the EEPROM's request reader. Byte 0
// picks the target (bit 0 clear: the panel line, set: the I2C stream). Nothing may crash; every
// frame the board builds must be well formed with no start byte inside, and every I2C answer must
// have the size its header says.
#include "sim_chassis.h"
#include "sim_i2c.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_panel.h"

#include <cstdint>
#include <cstdlib>

static void check_frame(const Bytes& f) {
    if (f.size() < 5 || f[0] != 0xEB || f[1] != 0x5F || f[3] != f.size() - 5) std::abort();
    for (size_t i = 1; i < f.size(); ++i)
        if (f[i] == 0xEB) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = sim_log_open("/dev/null") && chassis_default(16, g_chassis);
    (void)once;
    if (size < 1) return 0;
    if (!(data[0] & 1)) {
        panel_reset();
        panel_receive(data + 1, size - 1);
        // The same bytes as one frame, answered directly.
        Bytes f(data + 1, data + size);
        for (const Bytes& a : panel_answer(f)) check_frame(a);
        sim_timers_clear();
        return 0;
    }
    eeprom_load("");
    size_t pos = 1, used;
    for (;;) {
        Bytes a = i2c_transfer(data + pos, size - pos, used);
        if (!used) break;
        if (a.size() < 3 || a[0] != 'A' || a[1] > 1) std::abort();
        if (data[pos] == 'R' && a[1] == 0 ? a.size() != 3u + a[2] : a.size() != 3) std::abort();
        pos += used;
    }
    return 0;
}
