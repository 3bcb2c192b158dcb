/*
 * Builds the simulated chassis, reads a JSON description of it, and keeps the input EDIDs in a
 * state folder. chassis_default always runs first: it resets the Chassis (keeping only state_dir),
 * fills all 17 card positions from the built-in sub-function table, and gives every input and
 * output port a generated EDID. chassis_load_file then applies the file's cards, inputs, outputs
 * and panel on top of those defaults, in that order. chassis_load_state and
 * chassis_save_input_edid read and write one file per input, and a file exists only while that
 * input's EDID differs from its default.
 */
#include "sim_chassis.h"

#include "sim_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <json/json.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

Chassis g_chassis;

// Board types of the built-in cards: ordinary single-link HDMI cards that no rule of the firmware
// treats specially (no file-held EDID, no sink blindness, no switch-ready answer, no extra pauses).
static constexpr uint8_t k_type_in = 41;
static constexpr uint8_t k_type_out = 42;
static constexpr uint8_t k_type_test = 43;

// Sub-functions of the built-in cards: id, start value, step range, attribute bytes.
struct SubfunRow {
    Side side;
    uint8_t id;
    // Start bytes as the card reports them. A two-byte timing value is the high 7 bits then the
    // low 7 bits, so {17, 24} is 17*128+24 = 2200.
    Bytes init;
    int min, max;
};
// Audio on the outputs, picture on both sides, detailed timing (flags 1-4 one byte, numbers 5 and
// 64-70 two 7-bit halves) on both sides, temperature everywhere. Mute (91) is 1 while the sound is
// on, as the cards keep it.
static const SubfunRow k_default_subfuns[] = {
    {Side::in, 1, {0x10}, 0, 2},              // resolution detect (bit 4: automatic)
    {Side::in, 2, {0x00}, 0, 2},              // phase mode
    {Side::in, 3, {0x00}, 0, 1},              // gain
    {Side::in, 4, {0x10}, 0, 1},              // equalisation
    {Side::in, 5, {0x00, 3}, 0, 16383},       // emphasis
    {Side::in, 20, {32}, 0, 63},              // brightness
    {Side::in, 21, {32}, 0, 63},              // contrast
    {Side::in, 22, {32}, 0, 63},              // hue
    {Side::in, 30, {16}, 0, 128},             // phase
    {Side::in, 64, {17, 24}, 1, 7000},        // horizontal total 2200
    {Side::in, 65, {8, 101}, 0, 16383},       // vertical total 1125
    {Side::in, 66, {1, 20}, 0, 16383},        // pixel clock 148
    {Side::in, 67, {1, 64}, 1, 600},          // horizontal start 192
    {Side::in, 68, {15, 0}, 1, 4000},         // horizontal active 1920
    {Side::in, 69, {0, 41}, 1, 255},          // vertical start 41
    {Side::in, 70, {8, 56}, 1, 3000},         // vertical active 1080
    {Side::in, 110, {0x01}, 0, 2},            // input HDCP version
    {Side::in, 125, {0x00, 36, 5}, 0, 127},   // temperature 36.5
    {Side::out, 1, {0x10}, 0, 2},
    {Side::out, 2, {0x00}, 0, 2},
    {Side::out, 3, {0x00}, 0, 1},
    {Side::out, 4, {0x10}, 0, 1},
    {Side::out, 5, {0x00, 3}, 0, 16383},
    {Side::out, 8, {0x01}, 0, 4},             // output HDCP version
    {Side::out, 20, {32}, 0, 63},
    {Side::out, 21, {32}, 0, 63},
    {Side::out, 22, {32}, 0, 63},
    {Side::out, 30, {16}, 0, 128},
    {Side::out, 36, {0x00}, 0, 2},            // reset
    {Side::out, 64, {17, 24}, 1, 7000},
    {Side::out, 65, {8, 101}, 0, 16383},
    {Side::out, 66, {1, 20}, 0, 16383},
    {Side::out, 67, {1, 64}, 1, 600},
    {Side::out, 68, {15, 0}, 1, 4000},
    {Side::out, 69, {0, 41}, 1, 255},
    {Side::out, 70, {8, 56}, 1, 3000},
    {Side::out, 81, {50}, 0, 70},             // volume
    {Side::out, 84, {50}, 0, 100},            // balance
    {Side::out, 87, {7}, 0, 15},              // bass
    {Side::out, 88, {7}, 0, 15},              // treble
    {Side::out, 91, {0x01}, 0, 1},            // audio mute (1: sound on)
    {Side::out, 94, {0x00}, 0, 1},            // mix
    {Side::out, 125, {0x00, 38, 0}, 0, 127},  // temperature 38.0
    {Side::test, 125, {0x00, 35, 0}, 0, 127},
};

// Maps a slot number to a position in c.cards. Slots 1-4 and 9-12 fill indexes 0-7 (input side),
// slots 5-8 and 13-16 fill 8-15 (output side), and slot 200 is index 16. For example, slot 6 gives
// 8+6-5 = 9. Any other slot gives -1.
int chassis_card_index(int slot) {
    if (slot >= 1 && slot <= 4) return slot - 1;
    if (slot >= 5 && slot <= 8) return 8 + slot - 5;
    if (slot >= 9 && slot <= 12) return 4 + slot - 9;
    if (slot >= 13 && slot <= 16) return 12 + slot - 13;
    if (slot == 200) return 16;
    return -1;
}

// Inverse of chassis_card_index. Index 9 gives 9-3 = slot 6. Every index outside 0-15, negative
// ones included, gives 200.
int chassis_card_slot(int index) {
    if (index >= 0 && index <= 3) return index + 1;
    if (index >= 4 && index <= 7) return index + 5;
    if (index >= 8 && index <= 11) return index - 3;
    if (index >= 12 && index <= 15) return index + 1;
    return 200;
}

// The test board always has 2 ports. With box 32, pboard is 4, so a single-link card has 4 ports
// and a double-link card has 2.
int chassis_card_port_count(const Chassis& c, const Card& card) {
    if (card.side == Side::test) return 2;
    return card.link ? c.pboard / 2 : c.pboard;
}

// Physical port of port p on a card. Board 1 of a 32 box, port 2, gives 1*4+2 = 6. Every port of
// the test board maps to box+1, such as 33.
int chassis_card_phy_port(const Chassis& c, const Card& card, int p) {
    if (card.side == Side::test) return c.box + 1;
    return card.board * c.pboard + p;
}

// Sets the last byte of each 128-byte block so the block sums to 0 mod 256. A sum of 300 leaves
// 44, so the byte is 212. A sum already at 0 mod 256 gives 0, because of the outer % 256.
void chassis_edid_checksums(Edid& e) {
    for (int blk = 0; blk < 2; ++blk) {
        unsigned sum = 0;
        for (int i = 0; i < 127; ++i) sum += e[blk * 128 + i];
        e[blk * 128 + 127] = (uint8_t)((256 - sum % 256) % 256);
    }
}

Edid chassis_make_edid(const std::string& name, uint16_t product) {
    static const uint8_t block0[128] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
        0x59, 0x8D, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // maker "VLM", product, serial
        0x01, 0x1E, 0x01, 0x03, 0x80, 0x50, 0x2D, 0x78, 0x0A,  // week, year, version 1.3, digital
        0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54,  // chromaticity
        0x21, 0x08, 0x00,  // established timings
        0xD1, 0xC0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
        // 1920x1080 at 60 Hz
        0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0x20, 0xC2, 0x31, 0x00,
        0x00, 0x1E,
        // range limits
        0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4B, 0x1E, 0x51, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20,
        0x20, 0x20,
        // monitor name, filled below
        0x00, 0x00, 0x00, 0xFC, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
        0x20, 0x20,
        // dummy descriptor
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00,
        0x01, 0x00};  // one extension, checksum
    static const uint8_t block1[] = {
        0x02, 0x03, 0x16, 0x71,        // CEA extension, DTDs at 22, audio + YCbCr, 1 native DTD
        0x43, 0x90, 0x04, 0x03,        // video: 1080p (native), 720p, 480p
        0x23, 0x09, 0x07, 0x07,        // audio: 2-channel PCM
        0x83, 0x01, 0x00, 0x00,        // speakers
        0x65, 0x03, 0x0C, 0x00, 0x10, 0x00,  // HDMI vendor block, address 1.0.0.0
        // 1280x720 at 60 Hz
        0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E, 0x28, 0x55, 0x00, 0x20, 0xC2, 0x31, 0x00,
        0x00, 0x1E};
    Edid e{};
    std::memcpy(e.data(), block0, 128);
    std::memcpy(e.data() + 128, block1, sizeof block1);
    // The product code goes into bytes 10 and 11, low byte first.
    e[10] = product & 0xFF;
    e[11] = product >> 8;
    // Names longer than 13 characters are cut to the 13 bytes of the name descriptor. A shorter
    // name ends with 0x0A and keeps the table's spaces after it.
    for (size_t i = 0; i < name.size() && i < 13; ++i) e[95 + i] = (uint8_t)name[i];
    if (name.size() < 13) e[95 + name.size()] = 0x0A;
    chassis_edid_checksums(e);
    return e;
}

// Appends, in table order, every row whose side matches the card. It is called only from
// default_card, right after the card is cleared, so nothing is duplicated.
static void default_subfuns(Card& card) {
    for (const auto& r : k_default_subfuns) {
        if (r.side != card.side) continue;
        SubfunDef d;
        d.id = r.id;
        d.init = r.init;
        d.min = r.min;
        d.max = r.max;
        card.subfuns.push_back(d);
    }
}

// Rebuilds the ports from the current port count and sets every sub-function of each port to its
// start value, dropping earlier port state. Callers change subfuns and link before calling it.
void chassis_card_reset(Chassis& c, Card& card) {
    card.ports.assign(chassis_card_port_count(c, card), CardPort{});
    for (auto& p : card.ports)
        for (const auto& d : card.subfuns) p.values[d.id] = d.init;
}

static void default_card(Chassis& c, int index) {
    Card& card = c.cards[index];
    card = Card{};
    card.defined = card.present = true;
    // Indexes 0-7 are input boards 0-7, indexes 8-15 are output boards 0-7 (index % 8), and index
    // 16 is the test board, numbered board 0.
    card.side = index < 8 ? Side::in : index < 16 ? Side::out : Side::test;
    card.board = index < 16 ? index % 8 : 0;
    card.slot = chassis_card_slot(index);
    card.type = card.side == Side::in ? k_type_in : card.side == Side::out ? k_type_out : k_type_test;
    // 0x10 with build 3 is version 1.0.3 in the packing that load_card uses.
    card.version = 0x10;
    card.build = 3;
    default_subfuns(card);
    chassis_card_reset(c, card);
}

bool chassis_default(int box, Chassis& c) {
    // Any other box is rejected before c is touched.
    if (box != 16 && box != 32 && box != 64) return false;
    std::string state = c.state_dir;
    c = Chassis{};
    c.state_dir = state;
    c.box = box;
    c.pboard = box / 8;
    for (int i = 0; i < 17; ++i) default_card(c, i);
    // Sized box+2 so ports 1 to box+1 index directly. Entry 0 is never filled.
    c.in.assign(box + 2, Input{});
    c.out.assign(box + 2, Output{});
    for (int n = 1; n <= box + 1; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "VLM IN%02d", n);
        // Only inputs keep edid_default. chassis_save_input_edid compares against it to decide
        // whether a state file is needed.
        c.in[n].edid_default = c.in[n].edid = chassis_make_edid(name, (uint16_t)(0x1000 + n));
        std::snprintf(name, sizeof name, "VLM DISP%02d", n);
        c.out[n].edid = chassis_make_edid(name, (uint16_t)(0x2000 + n));
    }
    return true;
}

bool chassis_parse_edid_hex(const std::string& text, Edid& e) {
    Bytes b;
    int hi = -1;
    for (char ch : text) {
        // Spaces, tabs, newlines and colons are skipped anywhere, so "00:FF" and "00 ff" read
        // alike.
        if (ch == ' ' || ch == '\n' || ch == '\t' || ch == ':') continue;
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else return false;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back((uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    // An odd count of digits, or any length other than 128 or 256 bytes, fails and leaves e
    // unchanged.
    if (hi >= 0 || (b.size() != 128 && b.size() != 256)) return false;
    // A 128-byte EDID leaves the second block all 0xFF.
    e.fill(0xFF);
    std::memcpy(e.data(), b.data(), b.size());
    return true;
}

bool chassis_read_edid_file(const std::string& path, Edid& e, std::string& err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    // Two bytes larger than the largest EDID, so an oversized file fills the buffer and shows up
    // as a wrong length instead of being truncated to 256.
    uint8_t buf[258];
    size_t n = 0;
    for (;;) {
        ssize_t r = read(fd, buf + n, sizeof buf - n);
        // Stops on end of file, on a read error (keeping the bytes read so far), or when the
        // buffer is full.
        if (r <= 0 || (n += (size_t)r) == sizeof buf) break;
    }
    close(fd);
    if (n != 128 && n != 256) {
        err = "an EDID file holds 128 or 256 bytes";
        return false;
    }
    e.fill(0xFF);
    std::memcpy(e.data(), buf, n);
    return true;
}

// --- chassis description file -------------------------------------------------------------------

static bool get_int(const Json::Value& v, const char* key, int lo, int hi, int& out, std::string& err) {
    // An absent key succeeds and leaves out as it was, so callers preload out with the current
    // value as the default.
    if (!v.isMember(key)) return true;
    const Json::Value& x = v[key];
    if (!x.isInt() || x.asInt() < lo || x.asInt() > hi) {
        err = std::string("\"") + key + "\" must be an integer " + std::to_string(lo) + "-" + std::to_string(hi);
        return false;
    }
    out = x.asInt();
    return true;
}

// Accepts a non-empty array of at most max integers from 0 to 255, replacing out.
static bool get_bytes(const Json::Value& x, Bytes& out, size_t max, std::string& err) {
    if (!x.isArray() || x.empty() || x.size() > max) {
        err = "a byte list must hold 1-" + std::to_string(max) + " integers 0-255";
        return false;
    }
    out.clear();
    for (const auto& b : x) {
        if (!b.isInt() || b.asInt() < 0 || b.asInt() > 255) {
            err = "a byte list holds integers 0-255";
            return false;
        }
        out.push_back((uint8_t)b.asInt());
    }
    return true;
}

static bool load_card(Chassis& c, const Json::Value& j, std::string& err) {
    int slot = -1;
    // A missing slot leaves -1 and fails the index check below. Slots 17-199 pass this range check
    // and fail there too.
    if (!get_int(j, "slot", 1, 200, slot, err)) return false;
    int idx = chassis_card_index(slot);
    if (idx < 0) {
        err = "\"slot\" must be 1-16 or 200";
        return false;
    }
    Card& card = c.cards[idx];
    // An "empty" card is marked undefined and not present, and every other key of the entry is
    // ignored.
    if (j.get("empty", false).asBool()) {
        card.defined = card.present = false;
        return true;
    }
    card.defined = true;
    card.present = j.get("present", true).asBool();
    int v = card.type;
    if (!get_int(j, "type", 0, 81, v, err)) return false;
    card.type = (uint8_t)v;
    if (j.isMember("version")) {
        unsigned ma, mi, bu;
        char tail;
        // The %c only matches when text follows the build number, which makes sscanf return 4.
        // Only exactly three numbers are accepted. "1.0.3" packs to version 0x10, build 3.
        if (!j["version"].isString() ||
            std::sscanf(j["version"].asCString(), "%u.%u.%u%c", &ma, &mi, &bu, &tail) != 3 || ma > 15 ||
            mi > 15 || bu > 255) {
            err = "\"version\" is \"MAJOR.MINOR.BUILD\" (0-15, 0-15, 0-255)";
            return false;
        }
        card.version = (uint8_t)(ma << 4 | mi);
        card.build = (uint8_t)bu;
    }
    if (j.isMember("link")) {
        std::string l = j["link"].asString();
        if (card.side == Side::test || (l != "single" && l != "double")) {
            err = "\"link\" is \"single\" or \"double\" (the test board is single)";
            return false;
        }
        // Set before the "ports" check and the reset below, so both use the new link mode.
        card.link = l == "double";
    }
    v = card.mcu;
    if (!get_int(j, "mcu", 0, 0x3E, v, err)) return false;
    // Bit 0 is always cleared: 0x21 is stored as 0x20.
    card.mcu = (uint8_t)(v & 0x3E);
    card.upgrade = j.get("upgrade", card.upgrade).asBool();
    if (j.isMember("scaler") && !get_bytes(j["scaler"], card.scaler, 120, err)) return false;
    if (j.isMember("marm") && !get_bytes(j["marm"], card.marm, 120, err)) return false;
    if (j.isMember("subfunctions")) {
        const Json::Value& list = j["subfunctions"];
        if (!list.isArray() || list.size() > 31) {
            err = "\"subfunctions\" is a list of at most 31 entries";
            return false;
        }
        // A given list replaces the built-in sub-functions entirely. An empty list leaves the card
        // with none.
        card.subfuns.clear();
        for (const auto& s : list) {
            SubfunDef d;
            int id = -1;
            // id starts at -1, so a missing id fails the id < 1 test, and the fallback message is
            // set only when get_int left err empty.
            if (!s.isObject() || !get_int(s, "id", 1, 255, id, err) || id < 1) {
                if (err.empty()) err = "a sub-function needs an \"id\" 1-255";
                return false;
            }
            d.id = (uint8_t)id;
            if (!s.isMember("value") || !get_bytes(s["value"], d.init, 16, err)) {
                if (err.empty()) err = "a sub-function needs a \"value\" byte list";
                return false;
            }
            // An absent min or max keeps the value SubfunDef starts with.
            if (!get_int(s, "min", 0, 16383, d.min, err) || !get_int(s, "max", 0, 16383, d.max, err)) return false;
            if (s.isMember("attr") && !get_bytes(s["attr"], d.attr, 32, err)) return false;
            card.subfuns.push_back(d);
        }
    }
    // "ports" is only checked against the computed count, never used to set it.
    if (j.isMember("ports") && (!j["ports"].isInt() || j["ports"].asInt() != chassis_card_port_count(c, card))) {
        err = "\"ports\" of slot " + std::to_string(slot) + " must be " +
              std::to_string(chassis_card_port_count(c, card)) + " for this box and link mode";
        return false;
    }
    // Called last so the ports reflect the final subfuns and link.
    chassis_card_reset(c, card);
    return true;
}

static bool load_port(Chassis& c, const Json::Value& j, bool input, std::string& err) {
    int port = -1;
    if (!j.isObject() || !get_int(j, "port", 1, c.box + 1, port, err) || port < 1) {
        if (err.empty()) err = "a port entry needs \"port\" 1-" + std::to_string(c.box + 1);
        return false;
    }
    Edid e;
    // The EDID is parsed before the port is touched, so a bad EDID changes nothing.
    if (j.isMember("edid") && (!j["edid"].isString() || !chassis_parse_edid_hex(j["edid"].asString(), e))) {
        err = "\"edid\" is hexadecimal text of 128 or 256 bytes";
        return false;
    }
    if (input) {
        Input& in = c.in[port];
        int v = in.signal_on;
        if (!get_int(j, "signal", 0, 255, v, err)) return false;
        // Bit 7 is forced on signal_on. "on" defaults to bit 7 of the given "signal", or of the
        // old signal_on when "signal" is absent. With "signal": 5, signal_on becomes 0x85 and the
        // input starts off.
        in.signal_on = (uint8_t)(v | 0x80);
        in.signal = j.get("on", (v & 0x80) != 0).asBool() ? in.signal_on : 0x00;
        // Also moves edid_default, so the file's EDID counts as the default and is never saved as
        // state.
        if (j.isMember("edid")) in.edid_default = in.edid = e;
        if (j.isMember("format") && !get_bytes(j["format"], in.format, 120, err)) return false;
    } else {
        Output& out = c.out[port];
        int v = out.load_on;
        if (!get_int(j, "load", 0, 255, v, err)) return false;
        // As for inputs, bit 7 of load_on is forced on.
        out.load_on = (uint8_t)(v | 0x80);
        out.display = j.get("display", true).asBool();
        if (j.isMember("edid")) out.edid = e;
    }
    return true;
}

// Reads a list of exactly 4 bytes, none of them 0xEB (the frame start on the panel line).
static bool get_version(const Json::Value& j, const char* key, std::array<uint8_t, 4>& out, std::string& err) {
    if (!j.isMember(key)) return true;
    Bytes b;
    if (!get_bytes(j[key], b, 4, err) || b.size() != 4) {
        err = std::string("\"") + key + "\" is a list of 4 bytes";
        return false;
    }
    // The bytes are copied into out in order as each one is checked.
    for (size_t i = 0; i < 4; ++i) {
        if (b[i] == 0xEB) {
            err = std::string("\"") + key + "\" cannot hold 235 (0xEB, the frame start)";
            return false;
        }
        out[i] = b[i];
    }
    return true;
}

static bool get_bool(const Json::Value& j, const char* key, bool& out, std::string& err) {
    if (!j.isMember(key)) return true;
    // Unlike asBool, a non-boolean value such as 1 or "true" is an error.
    if (!j[key].isBool()) {
        err = std::string("\"") + key + "\" is true or false";
        return false;
    }
    out = j[key].asBool();
    return true;
}

// A list of objects under key, at most max; each entry is read by one().
template <class T, class F>
static bool get_list(const Json::Value& j, const char* key, size_t max, std::vector<T>& out, std::string& err, F one) {
    if (!j.isMember(key)) return true;
    const Json::Value& list = j[key];
    if (!list.isArray() || list.size() > max) {
        err = std::string("\"") + key + "\" is a list of at most " + std::to_string(max) + " entries";
        return false;
    }
    // The list is replaced only when the key is present. Each entry is read into a fresh T, so
    // nothing from the old list carries over.
    out.clear();
    for (const auto& e : list) {
        T t;
        if (!e.isObject()) {
            err = std::string("an entry of \"") + key + "\" is an object";
            return false;
        }
        if (!one(e, t)) return false;
        out.push_back(t);
    }
    return true;
}

static bool load_panel(Chassis& c, const Json::Value& j, std::string& err) {
    if (!j.isObject()) {
        err = "\"panel\" is an object";
        return false;
    }
    PanelBoard& p = c.panel;
    if (!get_version(j, "version", p.version, err)) return false;
    // Without "sysdetect", only the panel version is read.
    if (!j.isMember("sysdetect")) return true;
    const Json::Value& s = j["sysdetect"];
    if (!s.isObject()) {
        err = "\"sysdetect\" is an object";
        return false;
    }
    if (!get_bool(s, "present", p.sysdetect, err) || !get_version(s, "version", p.sys_version, err)) return false;
    // The lambdas write through err by reference. The ok && chain stops at the first list that
    // fails.
    bool ok = get_list(s, "supplies", k_supplies_max, p.supplies, err, [&](const Json::Value& e, Supply& x) {
        return get_bool(e, "present", x.present, err) && get_bool(e, "12v", x.v12, err) &&
               get_bool(e, "5v", x.v5, err) && get_bool(e, "fan", x.fan, err);
    });
    ok = ok && get_list(s, "fans", k_fans_max, p.fans, err, [&](const Json::Value& e, Fan& x) {
        // Read through an int so get_int can range-check it before it narrows to 16 bits.
        int speed = x.speed;
        bool r = get_bool(e, "fitted", x.fitted, err) && get_bool(e, "running", x.running, err) &&
                 get_bool(e, "monitored", x.monitored, err) && get_int(e, "speed", 0, 16383, speed, err);
        x.speed = (uint16_t)speed;
        return r;
    });
    ok = ok && get_list(s, "sensors", k_sensors_max, p.sensors, err, [&](const Json::Value& e, Sensor& x) {
        int st = x.status, deg = x.degrees, fr = x.fraction;
        bool r = get_int(e, "status", 0, 7, st, err) && get_int(e, "degrees", 0, 127, deg, err) &&
                 get_int(e, "fraction", 0, 9, fr, err);
        x.status = (uint8_t)st;
        x.degrees = (uint8_t)deg;
        x.fraction = (uint8_t)fr;
        return r;
    });
    return ok;
}

bool chassis_load_file(const std::string& file, int box, Chassis& c, std::string& err) {
    std::ifstream f(file);
    if (!f) {
        err = "cannot open " + file;
        return false;
    }
    Json::CharReaderBuilder rb;
    Json::Value root;
    std::string perr;
    if (!Json::parseFromStream(rb, f, &root, &perr) || !root.isObject()) {
        err = file + ": not a JSON object: " + perr;
        return false;
    }
    // "box" defaults to the caller's value. get_int limits it to 16-64, and chassis_default then
    // rejects values in between, such as 24. Both failures get the same message.
    if (!get_int(root, "box", 16, 64, box, err) || !chassis_default(box, c)) {
        err = file + ": \"box\" is 16, 32 or 64";
        return false;
    }
    // Lists are applied in this order on top of the defaults. On failure, c keeps whatever the
    // earlier entries set.
    const char* lists[] = {"cards", "inputs", "outputs"};
    for (int k = 0; k < 3; ++k) {
        if (!root.isMember(lists[k])) continue;
        if (!root[lists[k]].isArray()) {
            err = file + ": \"" + lists[k] + "\" is a list";
            return false;
        }
        for (const auto& j : root[lists[k]]) {
            // Card entries must be objects here. Port entries are checked for that inside
            // load_port.
            bool ok = k == 0 ? (j.isObject() && load_card(c, j, err)) : load_port(c, j, k == 1, err);
            if (!ok) {
                // "bad entry" covers failures that set no message, such as a card entry that is
                // not an object.
                err = file + ": " + (err.empty() ? std::string("bad entry") : err);
                return false;
            }
        }
    }
    if (root.isMember("panel") && !load_panel(c, root["panel"], err)) {
        err = file + ": " + err;
        return false;
    }
    return true;
}

// --- state folder --------------------------------------------------------------------------------

static std::string edid_state_path(const Chassis& c, int n) {
    // One file per input, named "<state_dir>/edid_in_<n>.bin".
    return c.state_dir + "/edid_in_" + std::to_string(n) + ".bin";
}

// Without a state folder, nothing is read. Missing files are skipped silently. A bad file is
// logged and leaves that input's EDID as it was. Only edid is replaced, never edid_default.
void chassis_load_state(Chassis& c) {
    if (c.state_dir.empty()) return;
    for (int n = 1; n <= c.box + 1; ++n) {
        Edid e;
        std::string err;
        std::string path = edid_state_path(c, n);
        if (access(path.c_str(), F_OK) != 0) continue;
        if (chassis_read_edid_file(path, e, err)) c.in[n].edid = e;
        else sim_log("state: %s: %s", path.c_str(), err.c_str());
    }
}

void chassis_save_input_edid(const Chassis& c, int n) {
    if (c.state_dir.empty() || n < 1 || n > c.box + 1) return;
    std::string path = edid_state_path(c, n);
    // An EDID back at its default has its file removed, so the next chassis_load_state keeps the
    // default.
    if (c.in[n].edid == c.in[n].edid_default) {
        unlink(path.c_str());
        return;
    }
    // Written beside and renamed over, so a crash never leaves half an EDID and a symlink placed
    // there is replaced rather than written through.
    std::string tmp = path + ".tmp";
    // Clears a leftover temporary file so O_EXCL can create a new one.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        sim_log("state: cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return;
    }
    // All 256 bytes are written, so a 128-byte EDID is saved with its 0xFF second block and reads
    // back as 256 bytes.
    bool ok = write(fd, c.in[n].edid.data(), 256) == 256;
    // A failed close also counts as a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        sim_log("state: cannot write %s", path.c_str());
        unlink(tmp.c_str());
    }
}
