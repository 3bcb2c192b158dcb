// Input: a key path, a NUL byte, then the file text. Whatever the bytes, the
// located range lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox_mmapjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = memchr(data, 0, size);
    if (nul == nullptr)
        return 0;
    size_t klen = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    std::string key(text, klen);
    static bool once = [] {
        mox_mmapjson_update_portlist(16);
        return true;
    }();
    (void)once;
    size_t b = 0, e = 0;
    if (mox_mmapjson_locate(text + klen + 1, size - klen - 1, key, &b, &e) == 0 &&
        (b > e || e > size - klen - 1))
        abort();
    return 0;
}
