// Arbitrary bytes as a second-generation container and as one sub-file: the
// split and the segment analysis never read outside the file, every
// sub-file made is no larger than the container, and every offset found
// lies inside its sub-file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_ex_iap.h"

namespace {
const char k_name[] = "FZ[IN16_41_1.0.0]_1.QMPT";

void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);
}

void check_subfile(const std::string& path, long limit)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size > limit)
        abort();
    IAP_PROGRAM_SEGMENT seg;
    if (mox_ex_iap_get_upfile_infor(path.c_str(), &seg) != 0)
        return;
    if (seg.cus_segment_number < 0 || seg.cus_segment_number > MOX_EX_IAP_CUS_MAX ||
        seg.program_data_start + seg.program_data_len != static_cast<unsigned long>(st.st_size))
        abort();
    for (int i = 0; i < seg.cus_segment_number; ++i)
        if (seg.cus_segment_offset[i] >= seg.program_data_start)
            abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = std::string("/tmp/") + k_name;
    write_file(path, data, size);
    IAP_CMD_INFO rec{};
    snprintf(rec.name, sizeof rec.name, "%s", k_name);
    mox_ex_iap_analyse_subfile(&rec);
    for (int k = 1; k <= rec.subfile_number; ++k) {
        std::string sp = path + "-" + std::to_string(k);
        check_subfile(sp, static_cast<long>(size));
        unlink(sp.c_str());
    }
    // A sub-file past the last good one is never left behind.
    if (access((path + "-" + std::to_string(rec.subfile_number + 1)).c_str(), F_OK) == 0)
        abort();
    write_file(path, data, size);
    check_subfile(path, static_cast<long>(size));
    unlink(path.c_str());
    return 0;
}
