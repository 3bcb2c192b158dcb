/*
 * Checks and parses what the web program takes from outside: query strings, decimal numbers,
 * base64url text, upload and firmware file names, logins and the uploaded file inside a request
 * body. Helpers in the anonymous namespace serve the public functions. refuse sets the error text,
 * header_params splits a header value into its first token and its parameters, and multipart_file
 * walks a multipart body one part at a time. mox_web_upload_extract reads Content-Type through
 * header_params and hands multipart bodies to multipart_file, which checks the file part's name
 * with mox_web_upload_name_ok. It then applies the size limits to whatever data came out. No
 * function keeps state between calls.
 */
#include "mox_web_params.h"

#include <cstring>

namespace {

const size_t kMaxBoundary = 70;    // the longest multipart allows
const size_t kMaxPartHeads = 4096;  // all header lines of one part
const size_t kMaxUploadName = 128;

// Sets the error and returns false, so a caller can reject and report in one statement.
bool refuse(std::string& error, const char* why) {
    error = why;
    return false;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Strips only blanks and tabs; a value made only of them becomes "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The parameters after the first ';' of a header value (Content-Type,
// Content-Disposition), names lower-cased, quotes removed. False on a
// malformed one: an open quote, a repeated name, a control character.
bool header_params(const std::string& value, std::string& first,
                   std::map<std::string, std::string>& params) {
    size_t pos = value.find(';');
    // With no ';', pos is npos and substr takes the whole value, so the loop below never runs.
    first = lower(trim(value.substr(0, pos)));
    while (pos != std::string::npos) {
        // Steps past the ';' that ended the previous parameter; for "form-data; name=\"file\"" the
        // first pass reads from the blank after "form-data".
        ++pos;
        size_t eq = value.find('=', pos);
        // A trailing ';' or blank tail is accepted, but any other text without '=' rejects the
        // value.
        if (eq == std::string::npos) return trim(value.substr(pos)).empty();
        std::string name = lower(trim(value.substr(pos, eq - pos)));
        size_t v = value.find_first_not_of(" \t", eq + 1);
        std::string val;
        if (v != std::string::npos && value[v] == '"') {
            size_t close = value.find('"', v + 1);
            if (close == std::string::npos) return false;
            val = value.substr(v + 1, close - v - 1);
            pos = value.find(';', close + 1);
            // After a closing quote only blanks may come before the next ';', so text after a
            // quoted value is rejected.
            if (!trim(value.substr(close + 1, pos == std::string::npos ? std::string::npos
                                                                        : pos - close - 1)).empty())
                return false;
        } else {
            pos = value.find(';', eq + 1);
            val = trim(value.substr(eq + 1, pos == std::string::npos ? std::string::npos : pos - eq - 1));
        }
        // The check runs on the value after quotes are removed, so a control character inside
        // quotes is rejected too.
        for (unsigned char c : val)
            if (c < 0x20 || c == 0x7f) return false;
        if (name.empty() || params.count(name)) return false;
        params[name] = val;
    }
    return true;
}

// The body of the one part named "file" in a multipart/form-data body.
bool multipart_file(const std::string& boundary, const std::string& body, std::string& data,
                    std::string& error) {
    const std::string delim = "--" + boundary;
    // The body may open with the delimiter itself; otherwise the first delimiter must follow a
    // CRLF, and any preamble before it is skipped.
    size_t pos = body.compare(0, delim.size(), delim) == 0 ? 0 : body.find("\r\n" + delim);
    if (pos == std::string::npos) return refuse(error, "no multipart part");
    // Moves past the CRLF so that pos sits on the "--" of the delimiter, as every pass of the loop
    // expects.
    if (pos != 0) pos += 2;
    bool found = false;
    for (;;) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) return refuse(error, "malformed multipart body");
        pos += 2;
        size_t heads_end = body.find("\r\n\r\n", pos);
        // Bounds the header block of each part so one part cannot hold an unbounded header.
        if (heads_end == std::string::npos || heads_end - pos > kMaxPartHeads)
            return refuse(error, "malformed multipart body");
        // The appended CRLF lets the line loop below also end the last header line on a CRLF.
        std::string heads = body.substr(pos, heads_end - pos) + "\r\n";
        size_t content = heads_end + 4;
        // The part's content runs up to the CRLF before the next delimiter; that CRLF belongs to
        // the delimiter, not to the file.
        size_t next = body.find("\r\n" + delim, content);
        if (next == std::string::npos) return refuse(error, "unterminated multipart body");

        std::string name, filename;
        bool has_filename = false, has_disposition = false;
        for (size_t l = 0, e; (e = heads.find("\r\n", l)) != std::string::npos; l = e + 2) {
            std::string line = heads.substr(l, e - l);
            size_t colon = line.find(':');
            if (colon == std::string::npos) return refuse(error, "malformed part header");
            if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
            std::string kind;
            std::map<std::string, std::string> params;
            // A second Content-Disposition in one part is rejected, as is any kind other than
            // form-data.
            if (has_disposition || !header_params(line.substr(colon + 1), kind, params) ||
                kind != "form-data")
                return refuse(error, "malformed part header");
            has_disposition = true;
            // operator[] yields "" when a parameter is absent, so a part without a name simply
            // does not match "file".
            name = params["name"];
            has_filename = params.count("filename") != 0;
            filename = params["filename"];
        }
        if (!has_disposition) return refuse(error, "malformed part header");
        if (name == "file") {
            if (found) return refuse(error, "more than one file");
            if (!has_filename || !mox_web_upload_name_ok(filename))
                return refuse(error, "unacceptable file name");
            data = body.substr(content, next - content);
            found = true;
        }
        // Lands on the "--" of the next delimiter, so the next pass skips it by delim.size() and
        // sees either "--" (end) or CRLF (another part).
        pos = next + 2;
    }
    if (!found) return refuse(error, "no file in the request");
    return true;
}

}  // namespace

bool mox_web_parse_query(const std::string& q, std::map<std::string, std::string>& out) {
    if (q.empty()) return true;
    size_t pos = 0;
    for (;;) {
        size_t end = q.find('&', pos);
        if (end == std::string::npos) end = q.size();
        std::string pair = q.substr(pos, end - pos);
        size_t eq = pair.find('=');
        // An empty pair, as from "a=1&&b=2" or a trailing '&', has no '=' and is rejected here.
        if (eq == std::string::npos || eq == 0) return false;
        std::string name = pair.substr(0, eq);
        for (char c : name)
            if (c < 'a' || c > 'z') return false;
        if (out.count(name)) return false;
        out[name] = pair.substr(eq + 1);
        if (end == q.size()) return true;
        pos = end + 1;
    }
}

bool mox_web_parse_number(const std::string& s, int low, int high, int& value) {
    // Nine digits at most stay below 10^9, so v never overflows and fits an int before the range
    // check.
    if (s.empty() || s.size() > 9) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

bool mox_web_base64url_decode(const std::string& text, std::string& out) {
    // Every 4 characters give 3 bytes, and a remainder of 2 or 3 characters gives 1 or 2 bytes; a
    // remainder of 1 carries only 6 bits, which is not a whole byte.
    if (text.size() % 4 == 1) return false;
    out.clear();
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return false;
        // Keeps only the low 24 bits, which is enough because at most 13 pending bits are ever
        // needed before a byte is taken out.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Takes the top 8 of the pending bits; for example two characters give 12 bits, one
            // byte comes out and 4 leftover bits are dropped.
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

bool mox_web_upload_name_ok(const std::string& name) {
    if (name.empty() || name.size() > kMaxUploadName || name[0] == '.') return false;
    if (name.find("..") != std::string::npos) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != 0 && strchr(" ._-()+,[]", c) != nullptr);
        if (!ok) return false;
    }
    // The size check keeps substr in range and requires at least one character before ".json".
    return name.size() > 5 && lower(name.substr(name.size() - 5)) == ".json";
}

bool mox_web_upload_extract(const std::string& content_type, const std::string& body,
                            std::string& data, std::string& error) {
    std::string kind;
    std::map<std::string, std::string> params;
    if (!header_params(content_type, kind, params)) return refuse(error, "malformed content type");
    if (kind == "multipart/form-data") {
        // A missing boundary shows up as an empty string and is rejected on the next line.
        const std::string& b = params["boundary"];
        if (b.empty() || b.size() > kMaxBoundary) return refuse(error, "malformed content type");
        if (!multipart_file(b, body, data, error)) return false;
    } else if (kind == "application/json" || kind == "application/octet-stream" ||
               kind == "text/plain") {
        data = body;
    } else {
        return refuse(error, "unsupported content type");
    }
    // Both size limits apply to the extracted file, whether it came from a multipart part or from
    // the whole body.
    if (data.size() < kMoxWebUploadMin) return refuse(error, "the file is empty");
    if (data.size() > kMoxWebUploadMax) return refuse(error, "the file is too large");
    return true;
}

bool mox_web_firmware_name(const std::string& given, std::string& name)
{
    // The minimum of 6 leaves at least one character before the 5-character extension and keeps
    // the substr below in range.
    if (given.size() < 6 || given.size() > 63 || given[0] == '.' || given.find("..") != std::string::npos)
        return false;
    std::string up;
    for (char c : given) {
        // Upper-casing happens before the check, so a lower-case ".qmpt" is accepted and stored as
        // ".QMPT".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c != 0 && strchr("_-.[]&", c) != nullptr);
        if (!ok) return false;
        up += c;
    }
    std::string tail = up.substr(up.size() - 5);
    if (tail != ".QMPT" && tail != ".QPTW") return false;
    name = up;
    return true;
}

bool mox_web_login_ok(const std::string& user, const std::string& password, std::string& error)
{
    if (user.empty() || user.size() > 32) return refuse(error, "the user name must have 1 to 32 characters");
    for (char c : user) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return refuse(error, "the user name may hold letters, digits, _ . - only");
    }
    if (password.size() < 4 || password.size() > 8)
        return refuse(error, "the password must have 4 to 8 characters");
    // Reading as unsigned char makes bytes of 0x80 and above fail the >= 0x7f test instead of
    // turning negative.
    for (unsigned char c : password)
        if (c < 0x20 || c >= 0x7f || c == ':')
            return refuse(error, "the password may hold printable characters except ':' only");
    return true;
}

unsigned mox_web_crc16(const std::string& data)
{
    unsigned crc = 0;
    for (unsigned char b : data) {
        // Each byte is XORed into the high byte, then eight shifts follow; a set top bit XORs in
        // the polynomial, and the mask keeps 16 bits.
        crc ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}
