// Feeds arbitrary parameter texts, cleaned up as the dispatcher does it, to
// the parsers of the parameter and module commands (64-port box with its test
// port). Nothing may crash, and an accepted text must give values inside the
// ranges the handlers then index with or send to a card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_isp.h"
#include "mox_prtl_q3_module.h"
#include "mox_prtl_q3_param.h"

namespace {
constexpr int kPorts = 65;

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

    int side = -1, word = -1;
    const char* rest = nullptr;
    if (mox_prtl_q3_parse_stage(text, &side, &word, &rest) == 0)
        check((side == 0 || side == 1) && rest > text && rest <= text + strlen(text));
    MOX_STRUCT_Q3_PARAM_SET set;
    if (mox_prtl_q3_parse_param_set(text, &set) == 0) {
        int64_t v = 0;
        mox_prtl_q3_param_new_value(mox_prtl_q3_param_row(e_mox_prtl_q3_set_mute), &set, 0, &v);
        mox_prtl_q3_param_new_value(mox_prtl_q3_param_row(e_mox_prtl_q3_set_volume), &set, 70, &v);
    }
    MOX_STRUCT_XCMD_SIGNAL_ID id;
    if (mox_prtl_q3_parse_xcmd_signal_id(text, kPorts, kPorts, &id, &rest) == 0) {
        check(id.port_id.port_index >= 1 && id.port_id.port_index <= kPorts);
        char canon[64];
        check(mox_prtl_q3_format_xcmd_signal_id(&id, canon, sizeof canon) > 7);
    }
    MOX_STRUCT_Q3_MODULE_REG reg;
    if (mox_prtl_q3_parse_module_reg(text, &reg) == 0)
        check(reg.form == 'S' ? reg.device <= 1 && reg.address <= 0x3FF : reg.device + reg.address <= 0xFFF);
    MOX_STRUCT_Q3_MODULE_ISP isp;
    if (mox_prtl_q3_parse_module_isp(text, &isp) == 0)
        check(isp.slot >= 1 && isp.slot <= 16 && isp.wait >= 0 && isp.wait <= MOX_SUBISP_WAIT_MAX &&
              isp.param.speed > 0);
    int slot = 0, len = 0;
    uint8_t cmd = 0;
    uint8_t bytes[MOX_Q3_DBG_MAX];
    if (mox_prtl_q3_parse_module_dbg(text, &slot, &cmd, bytes, &len) == 0)
        check(len >= 1 && len <= MOX_Q3_DBG_MAX && ((slot >= 1 && slot <= 16) || slot == 200));
    if (n >= 3) {
        uint8_t raw[9];
        long value = static_cast<long>(data[1]) << 8 | data[2];
        if (mox_prtl_q3_module_func_bytes(42, data[0], value, raw, &len) == 0)
            check(len >= 1 && len <= 9);
    }
    return 0;
}
