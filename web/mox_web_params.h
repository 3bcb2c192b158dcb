// What the web program accepts from outside: the query string, numbers in it
// and the body of a configuration upload. Pure functions over text, so they
// can be tested and fuzzed without a web server or a core.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// Above any configuration file a 64x64 box writes; a larger body is refused
// before a byte of it is read.
constexpr size_t kMoxWebUploadMax = 8u * 1024u * 1024u;
// A core refuses imports of 4 bytes or less; such a body is refused here.
constexpr size_t kMoxWebUploadMin = 5;

// Splits name=value pairs into out. False on a pair without '=', a name with
// anything but a-z, a repeated name or an empty pair. Values are kept as
// given: no percent decoding, so an escaped character never passes a later
// check meant for plain digits.
bool mox_web_parse_query(const std::string& q, std::map<std::string, std::string>& out);

// A decimal number of plain digits (at most 9) within [low, high].
bool mox_web_parse_number(const std::string& s, int low, int high, int& value);

// Base64url text without padding (A-Z a-z 0-9 - _: safe in a query string
// as it is) decoded into out; false on any other character or a length that
// no byte count gives.
bool mox_web_base64url_decode(const std::string& text, std::string& out);

// True when a browser's file name for the upload is an ordinary one: 1 to 128
// characters of letters, digits, blank and . _ - ( ) + , [ ], ending in
// ".json" (any case), not starting with '.', without "..". The name is never
// used to store the file; a name outside this set tells of a forged request.
bool mox_web_upload_name_ok(const std::string& name);

// The uploaded file inside a request body. content_type is the request's
// Content-Type: multipart/form-data (the part named "file", whose file name
// must pass mox_web_upload_name_ok) or application/json,
// application/octet-stream, text/plain (the body itself). On success data
// holds the file and the result is true; otherwise error says why.
bool mox_web_upload_extract(const std::string& content_type, const std::string& body,
                            std::string& data, std::string& error);

// The name an upgrade file is installed under, from the name the browser
// gives: upper-cased (the core upper-cases every command line and looks the
// file up by that name), 6 to 63 characters of A-Z 0-9 _ - . [ ] &, ending in
// ".QMPT" or ".QPTW", not starting with '.', without "..". None of these
// characters means anything to a Q3 line (no blank, comma, '#', '|', '@') or
// to a path (no '/'), so the checked name is safe in both. False otherwise.
bool mox_web_firmware_name(const std::string& given, std::string& name);

// A web login the password tool can write and the web server can check:
// user 1 to 32 of A-Z a-z 0-9 _ . -; password 4 to 8 printable ASCII
// characters without ':' (the traditional crypt keeps only the first 8, so
// a longer one would let its tail be anything). error says why not.
bool mox_web_login_ok(const std::string& user, const std::string& password, std::string& error);

// CRC-16 of the packets of a Q3 transfer (polynomial 0x1021, start 0).
unsigned mox_web_crc16(const std::string& data);
