// What the web program takes from outside: query strings, numbers, the file
// name a browser sends and the upload body in its two forms.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mox_web_params.h"

namespace {

TEST(WebParams, Query)
{
    struct Case {
        const char* q;
        bool ok;
        size_t count;
    };
    // From the cases: "" gives zero pairs. Each pair needs a lowercase key and "=". An empty pair,
    // a trailing "&", a repeated key, a percent escape or a space refuses the whole string.
    const Case cases[] = {
        {"", true, 0},
        {"a=routes", true, 1},
        {"a=route&out=1&in=2", true, 3},
        {"a=", true, 1},                // an empty value is judged by the number check
        {"a=route&&out=1", false, 0},  // an empty pair
        {"a=route&", false, 0},
        {"=1", false, 0},
        {"a", false, 0},
        {"A=routes", false, 0},
        {"a=1&a=2", false, 0},
        {"o%75t=1", false, 0},
        {"a b=1", false, 0},
    };
    // The count is checked only on success; out may hold anything after a refusal.
    for (const Case& c : cases) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(mox_web_parse_query(c.q, out), c.ok) << c.q;
        if (c.ok) {
            EXPECT_EQ(out.size(), c.count) << c.q;
        }
    }
}

TEST(WebParams, Number)
{
    struct Case {
        const char* s;
        int low;
        bool ok;
        int value;
    };
    // Only plain decimal digits within [low, 999] pass. Leading zeros are read ("007" gives 7). A
    // sign, point, hex prefix, percent escape or trailing character is refused, and a twenty-digit
    // value is refused instead of wrapping.
    const Case cases[] = {
        {"0", 0, true, 0},    {"999", 1, true, 999}, {"007", 1, true, 7}, {"0", 1, false, 0},
        {"1000", 1, false, 0}, {"", 0, false, 0},     {"-1", 0, false, 0}, {"+1", 0, false, 0},
        {"1.0", 0, false, 0},  {"0x1", 0, false, 0},  {"%31", 0, false, 0}, {"1;", 0, false, 0},
        {"99999999999999999999", 0, false, 0},
    };
    for (const Case& c : cases) {
        // v starts at -1, so a success that never sets v shows as a mismatch.
        int v = -1;
        EXPECT_EQ(mox_web_parse_number(c.s, c.low, 999, v), c.ok) << c.s;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.s;
        }
    }
}

TEST(WebParams, LargeNumbers)
{
    // 8*1024*1024 = 8388608 is accepted as the inclusive upper bound, and 8388609 is one past it.
    const int high = 8 * 1024 * 1024;
    int v = -1;
    EXPECT_TRUE(mox_web_parse_number("8388608", 0, high, v));
    EXPECT_EQ(v, high);
    EXPECT_FALSE(mox_web_parse_number("8388609", 0, high, v));
    EXPECT_FALSE(mox_web_parse_number("999999999", 0, high, v));
    EXPECT_FALSE(mox_web_parse_number("1234567890", 0, high, v));  // ten digits: refused unread
}

TEST(WebParams, Base64url)
{
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // URL-safe alphabet, no padding: 2 characters give 1 byte, 3 give 2, 4 give 3. In "-_8", '-'
    // is 62, '_' is 63 and '8' is 60, giving the bits 111110 111111 111100. The first 16 bits are
    // 0xfb 0xff and the last two are zero.
    const Case cases[] = {
        {"", true, ""},
        {"QQ", true, "A"},
        {"QUI", true, "AB"},
        {"QUJD", true, "ABC"},
        {"-_8", true, "\xfb\xff"},
        {"Q", false, ""},      // no byte count gives one character
        {"QQ==", false, ""},   // no padding
        {"QU+D", false, ""},   // the plain alphabet's characters are refused
        {"QU/D", false, ""},
        {"QU%2", false, ""},
        {"QU D", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(mox_web_base64url_decode(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(WebParams, UploadName)
{
    // The ".json" check ignores case. Spaces, parentheses, brackets, commas, plus signs,
    // underscores and hyphens are allowed.
    for (const char* ok : {"configuration.json", "CONFIGURATION.JSON", "configuration (1).json",
                           "room_2-b [copy],+.Json"})
        EXPECT_TRUE(mox_web_upload_name_ok(ok)) << ok;
    // 124 letters plus ".json" make 129 characters, which is refused. substr(1) makes 128, which
    // is accepted.
    const std::string longname = std::string(124, 'a') + ".json";
    // The (…, 14) string keeps its NUL, so ".txt" after the NUL is part of the name and must not
    // be cut off at the NUL.
    for (const std::string& bad :
         {std::string(""), std::string(".json"), std::string(".hidden.json"), std::string("../x.json"),
          std::string("a/b.json"), std::string("a\\b.json"), std::string("x..json"), std::string("$(reboot).json"),
          std::string("`id`.json"), std::string("a;b.json"), std::string("a|b.json"), std::string("a\"b.json"),
          std::string("a'b.json"), std::string("a\r\n#VID 1>2.json"), std::string("conf.txt"),
          std::string("conf.json\0.txt", 14), longname})
        EXPECT_FALSE(mox_web_upload_name_ok(bad)) << bad;
    EXPECT_TRUE(mox_web_upload_name_ok(longname.substr(1)));
}

std::string part(const std::string& disposition, const std::string& content) {
    // One part with boundary "B": headers ending in CRLF, a blank line, the content, then the CRLF
    // that belongs before the next delimiter.
    return "--B\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/json\r\n\r\n" +
           content + "\r\n";
}

TEST(WebParams, UploadBody)
{
    // Every accepted case must return doc byte for byte. The content's own trailing CRLF is kept,
    // and only the CRLF before the delimiter is dropped.
    const std::string doc = "{\"filename\":\"matrix configuration\"}\r\n";
    const std::string file = part("form-data; name=\"file\"; filename=\"configuration.json\"", doc);
    const std::string note = part("form-data; name=\"note\"", "hello");
    struct Case {
        const char* what;
        std::string type;
        std::string body;
        bool ok;
    };
    // Accepted bodies are either multipart, with exactly one "file" part carrying a valid
    // non-empty file name and a closing "--B--", or a raw application/json or octet-stream body.
    // The media type ignores case, the boundary may be quoted, and other fields are skipped.
    // Bodies below a minimum size or above kMoxWebUploadMax are refused.
    const Case cases[] = {
        {"multipart", "multipart/form-data; boundary=B", file + "--B--\r\n", true},
        {"quoted boundary, other fields", "Multipart/Form-Data; boundary=\"B\"", note + file + "--B--\r\n", true},
        {"raw json", "application/json", doc, true},
        {"raw octets", "application/octet-stream", doc, true},
        {"no boundary", "multipart/form-data", file + "--B--\r\n", false},
        {"no file part", "multipart/form-data; boundary=B", note + "--B--\r\n", false},
        {"two files", "multipart/form-data; boundary=B", file + file + "--B--\r\n", false},
        {"unterminated", "multipart/form-data; boundary=B", file, false},
        {"hostile name", "multipart/form-data; boundary=B",
         part("form-data; name=\"file\"; filename=\"../../nandflash/x.json\"", doc) + "--B--\r\n", false},
        {"shell name", "multipart/form-data; boundary=B",
         part("form-data; name=\"file\"; filename=\"$(reboot);.json\"", doc) + "--B--\r\n", false},
        {"no file name", "multipart/form-data; boundary=B", part("form-data; name=\"file\"", doc) + "--B--\r\n",
         false},
        {"open quote", "multipart/form-data; boundary=B",
         part("form-data; name=\"file\"; filename=\"c.json", doc) + "--B--\r\n", false},
        {"empty file", "multipart/form-data; boundary=B",
         part("form-data; name=\"file\"; filename=\"c.json\"", "") + "--B--\r\n", false},
        {"form type", "application/x-www-form-urlencoded", doc, false},
        {"no type", "", doc, false},
        {"too small", "application/json", "{}", false},
        {"too large", "application/json", std::string(kMoxWebUploadMax + 1, ' '), false},
    };
    for (const Case& c : cases) {
        std::string data, error;
        // error must be filled exactly when the upload is refused.
        EXPECT_EQ(mox_web_upload_extract(c.type, c.body, data, error), c.ok) << c.what << ": " << error;
        if (c.ok) {
            EXPECT_EQ(data, doc) << c.what;
        }
        else EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(WebParams, FirmwareName)
{
    struct Case {
        const char* given;
        const char* name;  // nullptr: refused
    };
    // Accepted names end in .QMPT or .QPTW in any case and are returned in uppercase. A leading
    // dot, path parts, spaces, commas, "#", ">", "|", "@", CR, shell characters and other
    // extensions are refused.
    const Case cases[] = {
        {"card[in2_41_1.3.9]_1.qmpt", "CARD[IN2_41_1.3.9]_1.QMPT"},
        {"MATRIX[IN16_41&42_1.2.3]_N.QMPT", "MATRIX[IN16_41&42_1.2.3]_N.QMPT"},
        {"pack-1.qptw", "PACK-1.QPTW"},
        {".QMPT", nullptr},
        {".HIDDEN[IN2_41_1.2.3]_3.QMPT", nullptr},
        {"../[IN2_41_1.2.3]_3.QMPT", nullptr},
        {"A/B[IN2_41_1.2.3]_3.QMPT", nullptr},
        {"A B.QMPT", nullptr},
        {"A,9.QMPT", nullptr},
        {"A#VID 1>2.QMPT", nullptr},
        {"A|RESET.QMPT", nullptr},
        {"5@A.QMPT", nullptr},
        {"A\r.QMPT", nullptr},
        {"$(REBOOT).QMPT", nullptr},
        {"A;REBOOT.QMPT", nullptr},
        {"A`X`.QMPT", nullptr},
        {"FIRMWARE.BIN", nullptr},
        {"CONFIGURATION.JSON", nullptr},
        {"A.QMPT.TXT", nullptr},
    };
    for (const Case& c : cases) {
        // "untouched" shows that a refused name leaves the output unchanged.
        std::string name = "untouched";
        EXPECT_EQ(mox_web_firmware_name(c.given, name), c.name != nullptr) << c.given;
        EXPECT_EQ(name, c.name ? c.name : "untouched") << c.given;
    }
    std::string n;
    // 58 + 5 = 63 characters are accepted, and 59 + 5 = 64 are refused.
    EXPECT_TRUE(mox_web_firmware_name(std::string(58, 'A') + ".QMPT", n));  // 63
    EXPECT_FALSE(mox_web_firmware_name(std::string(59, 'A') + ".QMPT", n));  // 64: longer than the core keeps
}

TEST(WebParams, Login)
{
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    // The password must be 4 to 8 characters ("abc" and "123456789" fail). Colons, newlines,
    // spaces and non-ASCII bytes are refused in either field, as are an empty or overlong user
    // name.
    const Case cases[] = {
        {"admin", "s3cret!", true}, {"tech.1_a-b", "abcd", true}, {"admin", "12345678", true},
        {"", "secret", false},       {"ad min", "secret", false}, {"ad:min", "secret", false},
        {"admin\n", "secret", false}, {"admin", "abc", false},     {"admin", "123456789", false},
        {"admin", "se:cret", false}, {"admin", "se\ncret", false}, {"admin", "sécret", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "secret", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(mox_web_login_ok(c.user, c.password, error), c.ok) << c.user << " / " << c.password;
        // error must be set exactly when the login is refused.
        EXPECT_EQ(error.empty(), c.ok) << c.user;
    }
}

TEST(WebParams, Crc16)
{
    // Empty input gives 0, the zero initial value of CRC-16/XMODEM.
    EXPECT_EQ(mox_web_crc16(""), 0u);
    EXPECT_EQ(mox_web_crc16("123456789"), 0x31C3u);  // the XMODEM check value
}

}  // namespace
