// Arbitrary query strings and upload requests: no crash, and what passes
// holds only what the program's checks allow. The input is the Content-Type
// line, a line end, then the body; the whole input is also taken as a query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "mox_web_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> args;
    if (mox_web_parse_query(text, args)) {
        for (const auto& a : args) {
            if (a.first.empty() || a.first.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
                abort();
            int v = -1;
            // Leading zeros are allowed ("007"); anything but digits is not.
            if (mox_web_parse_number(a.second, 0, 999, v) &&
                (v < 0 || v > 999 || a.second.find_first_not_of("0123456789") != std::string::npos))
                abort();
        }
    }
    if (mox_web_upload_name_ok(text) &&
        (text.find('/') != std::string::npos || text.find("..") != std::string::npos || text[0] == '.'))
        abort();

    // A checked upgrade name holds nothing a Q3 line or a path gives meaning to.
    std::string firmware;
    if (mox_web_firmware_name(text, firmware) &&
        (firmware.size() > 63 || firmware.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.[]&") !=
                                     std::string::npos || firmware[0] == '.'))
        abort();
    std::string login_error;
    size_t colon = text.find(':');
    if (colon != std::string::npos &&
        mox_web_login_ok(text.substr(0, colon), text.substr(colon + 1), login_error) &&
        text.find(':', colon + 1) != std::string::npos)
        abort();

    std::string bytes;
    if (mox_web_base64url_decode(text, bytes) && bytes.size() != text.size() * 6 / 8)
        abort();

    size_t eol = text.find('\n');
    std::string type = text.substr(0, eol);
    std::string body = eol == std::string::npos ? "" : text.substr(eol + 1);
    std::string file, error;
    if (mox_web_upload_extract(type, body, file, error)) {
        if (file.size() < kMoxWebUploadMin || file.size() > kMoxWebUploadMax ||
            body.find(file) == std::string::npos)
            abort();
    } else if (error.empty()) {
        abort();
    }
    return 0;
}
