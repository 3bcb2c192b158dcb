// Arbitrary load texts through the dispatcher's judgement and the QMPT
// grammar: no crash, and an accepted name is always a plain name of /tmp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox_iap.h"
#include "mox_iap_qmpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the protocol hands over a C string
    IAP_CMD_INFO rec;
    if (mox_analyse_iapcmd_load(text.c_str(), &rec) == 0) {
        for (int ports : {2, 4, 8, 16})
            mox_iap_qmpt_check_rules(&rec, ports);
        if (rec.type_number > MOX_IAP_QMPT_TYPES_MAX)
            abort();
    }
    iap_obj obj;
    if (mox_iap_cmdinfo_is_valid(text.c_str(), &obj) == 0) {
        if (!mox_iap_name_is_safe(obj.fname) || strncmp(obj.fpath, "/tmp/", 5) != 0 ||
            strchr(obj.fpath + 5, '/') != nullptr)
            abort();
    }
    return 0;
}
