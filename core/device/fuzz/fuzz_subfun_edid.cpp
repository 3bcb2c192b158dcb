// Feeds arbitrary bytes to the parsers of outside values: the sub-function
// value parser (decimal text from a user) and both formatting directions
// (raw bytes from a card), and the EDID check and repair (uploaded files and
// display EDIDs). Nothing may crash or touch memory outside the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox_devedid.h"
#include "mox_portobj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t id = data[0];
    const uint8_t* rest = data + 1;
    size_t n = size - 1;

    // Exactly the bytes given: a heap copy lets the sanitizer see any overrun.
    std::vector<uint8_t> text(rest, rest + n);
    uint8_t out[16];
    mox_pobj_parse_subfun_value(id, reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()),
                                out, sizeof out);
    std::vector<uint8_t> raw(rest, rest + n);
    char buf[32];
    mox_pobj_format_subfun_get_value(0, id, raw.data(), static_cast<int>(raw.size()), buf, sizeof buf);
    mox_pobj_format_subfun_set_value(0, id, raw.data(), static_cast<int>(raw.size()), buf, sizeof buf);
    mox_pobj_get_subfun_string(0, id, buf, sizeof buf);

    // EDID data: 128 or 256 bytes by the first byte, the rest of the input
    // on top of a valid template so the deeper steps are reached.
    int len = (id & 1) ? MOX_DED_BLOCK_LEN : MOX_DED_EDID_LEN;
    std::vector<uint8_t> edid(VLM_EDID_DEF_HDMI, VLM_EDID_DEF_HDMI + len);
    for (size_t i = 0; i + 1 < n; i += 2)
        edid[rest[i] % len] = rest[i + 1];
    std::vector<uint8_t> copy = edid;
    mox_ded_ediddata_is_valid(copy.data(), len);
    if (mox_ded_ediddata_correct(edid.data(), len) == 0 && mox_ded_ediddata_is_valid(edid.data(), len) != 0)
        __builtin_trap();  // a repaired EDID must pass the check
    return 0;
}
