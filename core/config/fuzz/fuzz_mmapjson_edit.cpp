// Input: a key path, a NUL byte, a value text, a NUL byte, then the file text.
// The text is written to a file and mapped as the editor maps the description
// file; the value is then written under the key (plainly and forced), read
// back, written as a port element and as routing values. Whatever the bytes,
// nothing may crash or touch memory outside the mapping, and the file stays
// one whose mapped length is what is on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox_mmapjson.h"

namespace {
const std::string& path()
{
    static const std::string p = "/tmp/fuzz_mmapjson_edit." + std::to_string(getpid()) + ".json";
    return p;
}

bool split(const uint8_t* data, size_t size, std::string* key, std::string* value, std::string* text)
{
    const char* s = reinterpret_cast<const char*>(data);
    const void* a = memchr(s, 0, size);
    if (a == nullptr)
        return false;
    size_t ka = static_cast<size_t>(static_cast<const char*>(a) - s);
    const void* b = memchr(s + ka + 1, 0, size - ka - 1);
    if (b == nullptr)
        return false;
    size_t kb = static_cast<size_t>(static_cast<const char*>(b) - s);
    key->assign(s, ka);
    value->assign(s + ka + 1, kb - ka - 1);
    text->assign(s + kb + 1, size - kb - 1);
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string key, value, text;
    if (!split(data, size, &key, &value, &text))
        return 0;
    static bool once = [] {
        mox_mmapjson_update_portlist(16);
        return true;
    }();
    (void)once;
    FILE* f = fopen(path().c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (mox_mmapjson_init(path().c_str(), 0) == 0) {
        char back[256];
        mox_mmapjson_set_string(key.c_str(), value.c_str(), 0);
        mox_mmapjson_get_string(key.c_str(), back, sizeof back);
        mox_mmapjson_set_string(key.c_str(), value.c_str(), 1);
        if (mox_mmapjson_get_string(key.c_str(), back, sizeof back) >= static_cast<int>(sizeof back))
            abort();
        int index = value.empty() ? 1 : static_cast<uint8_t>(value[0]) % 70;
        mox_mmapjson_set_port_element(index, value.c_str());
        int ins[4];
        for (int i = 0; i < 4; ++i)
            ins[i] = i < static_cast<int>(value.size()) ? static_cast<int8_t>(value[i]) : i;
        mox_mmapjson_update_switch_routing(ins, 4);
        mox_mmapjson_sync();
    }
    mox_mmapjson_destroy();
    unlink(path().c_str());
    return 0;
}
