// Arbitrary bytes as a package index, and each of its lines as a member
// name: whatever the parser takes is a plain, unique, bounded file name with
// a size under the cap and a 16-bit CRC, and the installation order is a
// permutation with the script and the core program at its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mox_iap_qptw.h"

namespace {
void check_name(const std::string& name)
{
    if (!mox_iap_qptw_name_is_safe(name.c_str()))
        return;
    if (name.empty() || name.size() >= MOX_IAP_QPTW_NAME_LEN || name[0] == '.' ||
        name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "..")
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        check_name(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    std::vector<qpacket_sfile_obj> ms;
    int r = mox_iap_qptw_parse_info_xml(text.data(), text.size(), &ms);
    if (r != 0) {
        if (!ms.empty())
            abort();
        return 0;
    }
    if (ms.empty() || ms.size() > MOX_IAP_QPTW_MEMBERS_MAX)
        abort();
    std::set<std::string> names;
    for (const qpacket_sfile_obj& m : ms) {
        if (memchr(m.name, '\0', sizeof m.name) == nullptr || !mox_iap_qptw_name_is_safe(m.name) ||
            !names.insert(m.name).second || m.size > MOX_IAP_QPTW_MEMBER_MAX || m.check_value > 0xFFFF ||
            (m.type != em_qpack_sfile_qmpt && m.type != em_qpack_sfile_script))
            abort();
        check_name(m.name);
    }
    std::vector<size_t> order = mox_iap_qptw_order(ms);
    if (order.size() != ms.size() || std::set<size_t>(order.begin(), order.end()).size() != ms.size())
        abort();
    bool tail = false;
    for (size_t i : order) {
        bool last = ms[i].type == em_qpack_sfile_script || strstr(ms[i].name, MOX_IAP_QPTW_CORE_MARK) != nullptr;
        if (tail && !last)
            abort();
        tail = tail || last;
    }
    return 0;
}
