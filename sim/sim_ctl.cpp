/*
 * Runs a line-based text control interface over a Unix socket. Each request line is split into
 * words, matched by its first word against the command table, and answered with any result lines
 * followed by one "OK" or "ERR why" line. Before a command runs, the firmware's pending register
 * writes are drained so the command sees their effect. Commands read and change the shared
 * g_chassis (cards, inputs, outputs, panel board) and call into the EPLD, card UART, boot loader,
 * panel, EEPROM and ISP modules to inject faults, simulate physical events such as pulling a card
 * or unplugging a display, and read back logs.
 */
#include "sim_ctl.h"

#include "sim_boot.h"
#include "sim_card.h"
#include "sim_chassis.h"
#include "sim_epld.h"
#include "sim_i2c.h"
#include "sim_isp.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_panel.h"
#include "sim_serve.h"
#include "sim_xpoint.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Collects result lines for one reply; ok() and err() each append the single closing status line,
// and err keeps any lines gathered so far in front of it.
struct Answer {
    std::string text;
    void line(const std::string& s) { text += s + '\n'; }
    std::string ok() { return text + "OK\n"; }
    std::string err(const std::string& why) { return text + "ERR " + why + '\n'; }
};

// Reads a decimal number lo-hi; false when s is not one.
bool number(const std::string& s, long lo, long hi, long& v) {
    // An empty string is rejected up front because strtol would leave end on the terminator and
    // read it as 0; the nine-character cap keeps any value inside a 32-bit long. Base 0 means
    // "0x1F" (hex) and a leading 0 (octal) are read as well as plain decimal.
    if (s.empty() || s.size() > 9) return false;
    char* end;
    v = std::strtol(s.c_str(), &end, 0);
    return *end == '\0' && v >= lo && v <= hi;
}

// Uppercase, two digits per byte, separated by single spaces; an empty vector gives an empty
// string, and x holds at most " FF" plus its terminator.
std::string hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
        s += x;
    }
    return s;
}

// Faults the control socket injects: name and the numbers that may follow it (default, range).
struct FaultArg {
    // def is used when the number is left out; lo and hi are inclusive bounds.
    long def, lo, hi;
};
struct FaultRow {
    const char* name;
    Fault fault;
    // How many numbers may follow the name; only that many entries of a are filled, and the rest
    // are zero.
    int args;
    FaultArg a[2];
};
// do_fault searches this table by name and fault_name searches it by value, so each Fault appears
// once.
const FaultRow k_faults[] = {
    {"none", Fault::none, 0, {}},
    {"silent", Fault::silent, 0, {}},
    {"garbled", Fault::garbled, 0, {}},
    {"slow", Fault::slow, 1, {{1000, 1, 600000}}},
    {"boot-refuse", Fault::boot_refuse, 0, {}},
    {"ack-lost", Fault::ack_lost, 1, {{0, 0, 16777215}}},
    {"nak", Fault::nak, 2, {{0, 0, 16777215}, {1, 1, 100}}},
    {"verdict", Fault::verdict, 0, {}},
    {"mute-after", Fault::mute_after, 1, {{1, 1, 16777215}}},
    {"speed-refuse", Fault::speed_refuse, 0, {}},
    {"segment-refuse", Fault::segment_refuse, 1, {{0, 0, 10}}},
    {"no-verdict", Fault::no_verdict, 0, {}},
};
const char* k_fault_usage =
    "usage: fault SLOT none|silent|garbled|slow [MS]|boot-refuse|ack-lost [N]|nak [N [COUNT]]|verdict|mute-after [K]"
    "|speed-refuse|segment-refuse [K]|no-verdict";

// A value missing from the table is shown as "none".
const char* fault_name(Fault f) {
    for (const auto& r : k_faults)
        if (r.fault == f) return r.name;
    return "none";
}

// number lets 1-200 through and chassis_card_index narrows that to 1-16 or 200, so "100" passes
// the first test but fails the second. The card returned may still be an empty slot (defined
// false); callers check that themselves.
Card* slot_card(const std::string& s, std::string& err) {
    long slot;
    int idx = number(s, 1, 200, slot) ? chassis_card_index((int)slot) : -1;
    if (idx < 0) {
        err = "slot is 1-16 or 200";
        return nullptr;
    }
    return &g_chassis.cards[idx];
}

std::string do_routes(const Args&) {
    Answer a;
    for (const auto& r : xpoint_routes()) a.line(std::to_string(r.first) + " " + std::to_string(r.second));
    return a.ok();
}

std::string do_reglog(const Args& args) {
    Answer a;
    if (args.size() > 1) {
        if (args[1] != "clear") return a.err("usage: reglog [clear]");
        epld_reglog_clear();
        return a.ok();
    }
    char buf[48];
    for (const auto& w : epld_reglog()) {
        // Sequence number in decimal, the address as three hex digits and the value as two.
        std::snprintf(buf, sizeof buf, "%llu 0x%03X 0x%02X", (unsigned long long)w.seq, w.addr, w.value);
        a.line(buf);
    }
    return a.ok();
}

std::string do_frames(const Args& args) {
    Answer a;
    size_t last = 0;
    if (args.size() > 1) {
        long n;
        if (args[1] == "clear") {
            card_frames_clear();
            return a.ok();
        }
        if (!number(args[1], 1, 1000000, n)) return a.err("usage: frames [clear|N]");
        last = (size_t)n;
    }
    const auto& f = card_frames();
    // Shows only the last N frames when N is smaller than the log. With 10 frames and N=3, i runs
    // 7..9; with N=0 (no argument) or N of 10 or more, every frame is shown.
    for (size_t i = last && last < f.size() ? f.size() - last : 0; i < f.size(); ++i)
        a.line(std::to_string(f[i].seq) + " " + std::to_string(f[i].slot) + (f[i].request ? " req " : " rep ") +
               hex(f[i].bytes));
    return a.ok();
}

std::string do_card(const Args& args) {
    Answer a;
    std::string err;
    const char* usage = "usage: card insert|remove SLOT | card power SLOT off|on";
    // The power form needs exactly four words; any other request must be insert or remove with
    // exactly three words.
    bool power = args.size() == 4 && args[1] == "power" && (args[3] == "off" || args[3] == "on");
    if (!power && (args.size() != 3 || (args[1] != "insert" && args[1] != "remove"))) return a.err(usage);
    Card* card = slot_card(args[2], err);
    if (!card) return a.err(err);
    if (power) {
        if (!card->defined) return a.err("slot is empty");
        bool on = args[3] == "on";
        // boot_power_loss runs only on an on-to-off change, so a second "off" does not report
        // another loss.
        if (card->power_on && !on) boot_power_loss(*card);
        card->power_on = on;
        sim_log("ctl: card %d power %s", card->slot, args[3].c_str());
        return a.ok();
    }
    bool insert = args[1] == "insert";
    // A slot that never held a card takes the card of the same index from a fresh built-in chassis
    // of the current box size. The index is found from the pointer offset into cards, so the slot
    // mapping stays the same.
    if (insert && !card->defined) {
        // An empty slot gets the ordinary card of its side.
        Chassis def;
        chassis_default(g_chassis.box, def);
        int idx = (int)(card - g_chassis.cards.data());
        *card = def.cards[idx];
    }
    // Only pulling a card that is actually seated counts as a power loss; removing an absent card
    // just keeps present false.
    if (!insert && card->present) boot_power_loss(*card);
    card->present = insert;
    // Every insert, including putting back a defined card, returns its ports to their start state,
    // so values set before removal are lost.
    if (insert) chassis_card_reset(g_chassis, *card);
    sim_log("ctl: card %s %d", args[1].c_str(), card->slot);
    return a.ok();
}

std::string do_cards(const Args&) {
    Answer a;
    char buf[160];
    for (const auto& c : g_chassis.cards) {
        if (!c.defined) {
            std::snprintf(buf, sizeof buf, "%d empty", c.slot ? c.slot : 0);
        } else {
            // The version byte is split into its high nibble (major) and low nibble (minor), so
            // 0x10 with build 0 prints as 1.0.0.
            std::snprintf(buf, sizeof buf, "%d %s type=%d version=%d.%d.%d link=%s present=%d powered=%d fault=%s app=%d mode=%s",
                          c.slot, c.side == Side::in ? "in" : c.side == Side::out ? "out" : "test", c.type,
                          c.version >> 4, c.version & 15, c.build, c.link ? "double" : "single", c.present,
                          epld_card_powered(c), fault_name(c.fault), c.boot.app_valid, c.boot.running ? "boot" : "app");
        }
        std::string line = buf;
        // Only a card told another line speed than the normal one says so.
        if (c.defined && boot_speed(c) != 19200) line += " speed=" + std::to_string(boot_speed(c));
        a.line(line);
    }
    return a.ok();
}

std::string do_signal(const Args& args) {
    Answer a;
    long n;
    // Ports run 1 to box+1, the last being the test port; "hdcp" is only accepted after "on".
    if (args.size() < 3 || args.size() > 4 || !number(args[1], 1, g_chassis.box + 1, n) ||
        (args[2] != "on" && args[2] != "off") || (args.size() == 4 && (args[2] != "on" || args[3] != "hdcp")))
        return a.err("usage: signal INPUT on|off [hdcp]");
    Input& in = g_chassis.in[n];
    if (args[2] == "off") in.signal = 0x00;
    else in.signal = (uint8_t)((in.signal_on & ~0x10) | 0x80 | (args.size() == 4 ? 0x10 : 0));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld 0x%02X", n, in.signal);
    a.line(buf);
    return a.ok();
}

std::string do_display(const Args& args) {
    Answer a;
    long n;
    if (args.size() != 3 || !number(args[1], 1, g_chassis.box + 1, n) ||
        (args[2] != "connect" && args[2] != "disconnect"))
        return a.err("usage: display OUTPUT connect|disconnect");
    // Only the connection flag changes; the display's EDID and load byte stay as they were.
    g_chassis.out[n].display = args[2] == "connect";
    return a.ok();
}

std::string do_display_edid(const Args& args) {
    Answer a;
    long n;
    if (args.size() != 3 || !number(args[1], 1, g_chassis.box + 1, n)) return a.err("usage: display-edid OUTPUT FILE");
    Edid e;
    std::string err;
    // The output's EDID is replaced only when the whole file was read, so a bad file leaves the
    // old EDID in place.
    if (!chassis_read_edid_file(args[2], e, err)) return a.err(err);
    g_chassis.out[n].edid = e;
    return a.ok();
}

std::string do_leds(const Args&) {
    Answer a;
    char buf[32];
    for (uint16_t r : k_reg_led) {
        // One line per LED register: the address in hex and the value epld_read returns, printed
        // in decimal.
        std::snprintf(buf, sizeof buf, "0x%03X %d", r, epld_read(r));
        a.line(buf);
    }
    return a.ok();
}

std::string fault_panel(const Args& args) {
    Answer a;
    static const struct {
        const char* name;
        PanelFault f;
    } k_kinds[] = {{"none", PanelFault::none},
                   {"silent", PanelFault::silent},
                   {"foreign", PanelFault::foreign},
                   {"garbled", PanelFault::garbled}};
    // count stays 0 when no COUNT is given. A COUNT is refused after "none" and must be 1-1000000
    // after the other kinds; do_fault already made sure args[2] exists.
    long count = 0;
    if (args.size() == 4 && (args[2] == "none" || !number(args[3], 1, 1000000, count)))
        return a.err("COUNT (1-1000000) goes with silent, foreign or garbled");
    for (const auto& k : k_kinds)
        if (args[2] == k.name) {
            panel_set_fault(k.f, (unsigned)count);
            sim_log("ctl: fault panel %s %ld", k.name, count);
            return a.ok();
        }
    return a.err("usage: fault panel none|silent|foreign|garbled [COUNT]");
}

std::string fault_eeprom(const Args& args) {
    Answer a;
    static const struct {
        const char* name;
        EepromFault f;
    } k_kinds[] = {{"none", EepromFault::none},
                   {"noread", EepromFault::noread},
                   {"nowrite", EepromFault::nowrite},
                   {"absent", EepromFault::absent}};
    // Only the three-word form matches; a request with extra words falls through to the usage
    // text.
    for (const auto& k : k_kinds)
        if (args.size() == 3 && args[2] == k.name) {
            eeprom_set_fault(k.f);
            sim_log("ctl: fault eeprom %s", k.name);
            return a.ok();
        }
    return a.err("usage: fault eeprom none|noread|nowrite|absent");
}

std::string do_fault(const Args& args) {
    Answer a;
    std::string err;
    // "panel" and "eeprom" are checked before the slot is parsed, so they are never read as slot
    // numbers.
    if (args.size() >= 3 && args[1] == "panel") return fault_panel(args);
    if (args.size() >= 3 && args[1] == "eeprom") return fault_eeprom(args);
    if (args.size() < 3) return a.err(k_fault_usage);
    Card* card = slot_card(args[1], err);
    if (!card) return a.err(err);
    if (!card->defined) return a.err("slot is empty");
    const FaultRow* row = nullptr;
    for (const auto& r : k_faults)
        if (args[2] == r.name) row = &r;
    // Rejects an unknown fault name or more numbers than the row takes; fewer are allowed and take
    // their defaults.
    if (!row || args.size() > 3 + (size_t)row->args) return a.err(k_fault_usage);
    // Missing numbers take the row's defaults, and entries the row does not fill are zero. "nak 5"
    // gives {5, 1}; "verdict" gives {0, 0}.
    long v[2] = {row->a[0].def, row->a[1].def};
    for (size_t i = 3; i < args.size(); ++i) {
        const FaultArg& fa = row->a[i - 3];
        if (!number(args[i], fa.lo, fa.hi, v[i - 3]))
            return a.err(std::string("number after ") + row->name + " is " + std::to_string(fa.lo) + "-" + std::to_string(fa.hi));
    }
    card->fault = row->fault;
    // slow changes only slow_ms. Every other fault, "none" included, overwrites fault_n and
    // fault_count with v.
    if (row->fault == Fault::slow) card->slow_ms = (int)v[0];
    else card->fault_n = v[0], card->fault_count = v[1];
    // The boot module is told only after the fault and its numbers are stored, so it sees the new
    // values.
    boot_fault_changed(*card);
    sim_log("ctl: fault %d %s", card->slot, args[2].c_str());
    return a.ok();
}

std::string do_scale(const Args& args) {
    Answer a;
    long v;
    // With no argument the current scale is just printed; a new one must be 1-1000000.
    if (args.size() > 2 || (args.size() == 2 && !number(args[1], 1, 1000000, v))) return a.err("usage: scale [PERMILLE]");
    if (args.size() == 2) epld_set_scale((uint32_t)v);
    a.line(std::to_string(epld_scale()));
    return a.ok();
}

std::string do_reg(const Args& args) {
    Answer a;
    long addr;
    // Register addresses are 12-bit, 0 to 0xFFF.
    if (args.size() != 2 || !number(args[1], 0, 0xFFF, addr)) return a.err("usage: reg ADDRESS");
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%03lX 0x%02X", addr, epld_read((uint16_t)addr));
    a.line(buf);
    return a.ok();
}

// Switch-ready messages each output port has received: OUT COUNT HDCP (the test board takes
// them on either of its card ports; both count for the test port).
std::string do_swready(const Args&) {
    Answer a;
    // Keyed by physical output port, so lines come out in port order. Counts from both test-board
    // card ports add up on the test port, and HDCP is taken from the last port visited with a
    // nonzero count.
    std::map<int, std::pair<unsigned, int>> seen;
    for (const auto& c : g_chassis.cards) {
        if (!c.defined || c.side == Side::in) continue;
        for (size_t p = 0; p < c.ports.size(); ++p) {
            const CardPort& cp = c.ports[p];
            if (!cp.swready_count) continue;
            auto& s = seen[chassis_card_phy_port(g_chassis, c, (int)p + 1)];
            s.first += cp.swready_count;
            s.second = cp.swready_hdcp;
        }
    }
    // Each line is the port, then the summed count, then the HDCP byte.
    for (const auto& s : seen)
        a.line(std::to_string(s.first) + " " + std::to_string(s.second.first) + " " + std::to_string(s.second.second));
    return a.ok();
}

// The value a card keeps for one of its ports: side in|out, the physical port, the function id.
std::string do_subfun(const Args& args) {
    Answer a;
    long n, id;
    if (args.size() != 4 || (args[1] != "in" && args[1] != "out") || !number(args[2], 1, g_chassis.box + 1, n) ||
        !number(args[3], 1, 255, id))
        return a.err("usage: subfun in|out PORT ID");
    bool out = args[1] == "out";
    for (const auto& c : g_chassis.cards) {
        // Test-board cards pass this filter for both sides; the next check picks their input or
        // output card port.
        if (!c.defined || (c.side == Side::in && out) || (c.side == Side::out && !out)) continue;
        for (size_t p = 0; p < c.ports.size(); ++p) {
            // The test board is one card: port 1 its input, port 2 its output.
            if (c.side == Side::test && (int)p != (out ? 1 : 0)) continue;
            if (chassis_card_phy_port(g_chassis, c, (int)p + 1) != n) continue;
            auto v = c.ports[p].values.find((uint8_t)id);
            // The first card port that maps to the physical port decides the reply: a missing id
            // is an error, and no other card is searched.
            if (v == c.ports[p].values.end()) return a.err("the card has no function " + std::to_string(id));
            a.line(hex(v->second));
            return a.ok();
        }
    }
    return a.err("no card holds that port");
}

// Hexadecimal bytes, two digits each, in one or more words ("EB5F" or "EB 5F").
bool hex_bytes(const Args& args, size_t from, Bytes& out) {
    // The words are joined before pairing, so digit pairs may cross word boundaries: "E B5F" reads
    // the same as "EB5F" and gives {0xEB, 0x5F}. An empty or odd-length string fails.
    std::string digits;
    for (size_t i = from; i < args.size(); ++i) digits += args[i];
    if (digits.empty() || digits.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end;
        std::string two = digits.substr(i, 2);
        if (!isxdigit((unsigned char)two[0]) || !isxdigit((unsigned char)two[1])) return false;
        // Both characters are checked as hex digits, so strtol always gives 0-255 here.
        out.push_back((uint8_t)std::strtol(two.c_str(), &end, 16));
    }
    return true;
}

// Characters the LCD shows that are not printable ASCII appear as '?'.
std::string lcd_text(const std::string& s) {
    std::string t = s;
    for (char& c : t)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) c = '?';
    return t;
}

std::string do_panel(const Args& args) {
    Answer a;
    char buf[64];
    if (args.size() == 1) {
        PanelState p = panel_state();
        for (int l = 0; l < 2; ++l) a.line("LCD" + std::to_string(l) + " \"" + lcd_text(p.lcd[l]) + "\"");
        // Steady and blinking LEDs as two 32-bit masks.
        std::snprintf(buf, sizeof buf, "LEDS 0x%08X 0x%08X", p.steady, p.blink);
        a.line(buf);
        std::snprintf(buf, sizeof buf, "KEYS 0x%08X", p.keys_enabled);
        a.line(buf);
        return a.ok();
    }
    // "log" is only taken with at most three words; a longer log request falls through to the
    // usage text.
    if (args[1] == "log" && args.size() <= 3) {
        if (args.size() == 3) {
            if (args[2] != "clear") return a.err("usage: panel log [clear]");
            panel_log_clear();
            return a.ok();
        }
        for (const auto& f : panel_log())
            a.line(std::to_string(f.seq) + (f.from_board ? " tx " : " rx ") + hex(f.bytes));
        return a.ok();
    }
    if (args[1] == "send") {
        Bytes b;
        // The 1100-word limit in the command table leaves room for 1024 bytes written one pair per
        // word.
        if (!hex_bytes(args, 2, b) || b.size() > 1024) return a.err("usage: panel send HEX (1-1024 bytes)");
        panel_send_raw(b);
        return a.ok();
    }
    return a.err("usage: panel [log [clear]|send HEX]");
}

std::string do_key(const Args& args) {
    Answer a;
    if (args.size() < 2) return a.err("usage: key NAME [tap|down|up]");
    uint32_t bits = panel_key_bits(args[1]);
    // panel_key_bits returning 0 marks an unknown name.
    if (!bits) return a.err("NAME is 0-9, ESC, ENTER, EXIT, DEFAULT, TAKE, MENU, LOCK or keys joined by +");
    // With no action word the key is tapped.
    std::string act = args.size() == 3 ? args[2] : "tap";
    if (act != "tap" && act != "down" && act != "up") return a.err("usage: key NAME [tap|down|up]");
    panel_key(bits, act == "tap" ? KeyAction::tap : act == "down" ? KeyAction::down : KeyAction::up);
    return a.ok();
}

std::string do_eeprom(const Args& args) {
    Answer a;
    long addr, v;
    if (args.size() == 2 && args[1] == "dump") {
        const auto& m = eeprom_bytes();
        char buf[8];
        // Sixteen rows of sixteen bytes, each row prefixed with its starting offset.
        for (int row = 0; row < 256; row += 16) {
            std::snprintf(buf, sizeof buf, "0x%02X ", row);
            a.line(buf + hex(Bytes(m.begin() + row, m.begin() + row + 16)));
        }
        return a.ok();
    }
    // ADDR is 0-255 and at most 256 bytes may follow; a malformed ADDR falls through to the usage
    // text.
    if (args.size() >= 4 && args[1] == "set" && number(args[2], 0, 255, addr)) {
        Bytes b;
        if (!hex_bytes(args, 3, b) || b.size() > 256) return a.err("usage: eeprom set ADDR HEX (1-256 bytes)");
        eeprom_set((uint8_t)addr, b);
        return a.ok();
    }
    if (args.size() == 3 && args[1] == "fill" && number(args[2], 0, 255, v)) {
        eeprom_fill((uint8_t)v);
        return a.ok();
    }
    return a.err("usage: eeprom dump|set ADDR HEX|fill BYTE");
}

// The system-detect unit's state, shown and changed at run time (alarms come and go).
std::string do_sysdetect(const Args& args) {
    Answer a;
    PanelBoard& p = g_chassis.panel;
    long n, deg;
    const char* usage = "usage: sysdetect [supply N good|bad|absent | fan N running|stopped|absent | "
                        "sensor N DEGREES [over]]";
    if (args.size() == 1) {
        char buf[96];
        a.line(std::string("UNIT ") + (p.sysdetect ? "present" : "absent"));
        for (size_t i = 0; i < p.supplies.size(); ++i) {
            const Supply& s = p.supplies[i];
            std::snprintf(buf, sizeof buf, "SUPPLY %zu present=%d 12v=%d 5v=%d fan=%d", i, s.present, s.v12, s.v5,
                          s.fan);
            a.line(buf);
        }
        for (size_t i = 0; i < p.fans.size(); ++i) {
            const Fan& f = p.fans[i];
            std::snprintf(buf, sizeof buf, "FAN %zu fitted=%d running=%d monitored=%d speed=%u", i, f.fitted,
                          f.running, f.monitored, f.speed);
            a.line(buf);
        }
        for (size_t i = 0; i < p.sensors.size(); ++i) {
            const Sensor& t = p.sensors[i];
            std::snprintf(buf, sizeof buf, "SENSOR %zu status=%u %u.%u", i, t.status, t.degrees, t.fraction);
            a.line(buf);
        }
        return a.ok();
    }
    // Every change needs at least the kind, the index and the state or temperature.
    if (args.size() < 4) return a.err(usage);
    const std::string &what = args[1], &state = args[3];
    // The index range comes from the current vector size; for an empty vector the upper bound is
    // -1, so no index fits and the usage text is returned.
    if (what == "supply" && number(args[2], 0, (long)p.supplies.size() - 1, n)) {
        Supply& s = p.supplies[n];
        if (state != "good" && state != "bad" && state != "absent") return a.err(usage);
        s.present = state != "absent";
        // "good" sets the 12 V, 5 V and fan flags, while "bad" and "absent" clear all three; only
        // "absent" clears present.
        s.v12 = s.v5 = s.fan = state == "good";
    } else if (what == "fan" && number(args[2], 0, (long)p.fans.size() - 1, n)) {
        Fan& f = p.fans[n];
        if (state != "running" && state != "stopped" && state != "absent") return a.err(usage);
        f.fitted = state != "absent";
        // "stopped" and "absent" both stop the fan; monitored and speed are left unchanged.
        f.running = state == "running";
    } else if (what == "sensor" && number(args[2], 0, (long)p.sensors.size() - 1, n) && number(state, 0, 127, deg) &&
               (args.size() == 4 || args[4] == "over")) {
        Sensor& t = p.sensors[n];
        t.degrees = (uint8_t)deg;
        t.fraction = 0;
        // Sets bit 1 (over the limit) with "over" and clears it otherwise, keeping the other bits
        // such as alarm acknowledged. Status 0x04 with "over" becomes 0x06, and the fraction
        // resets to 0.
        t.status = (uint8_t)((t.status & ~0x02) | (args.size() == 5 ? 0x02 : 0));
    } else {
        return a.err(usage);
    }
    sim_log("ctl: sysdetect %s %s %s", what.c_str(), args[2].c_str(), state.c_str());
    return a.ok();
}

// The boot ROM of a card being programmed through the pass-through.
std::string do_isp(const Args& args) {
    Answer a;
    const char* usage = "usage: isp SLOT [clear|send HEX]";
    std::string err;
    Card* card = args.size() >= 2 ? slot_card(args[1], err) : nullptr;
    // err is empty only when no slot word was given, and then the usage text is shown instead.
    if (!card) return a.err(err.empty() ? usage : err);
    if (args.size() == 2) {
        IspState s = isp_state(*card);
        constexpr size_t k_shown = 1024;
        // Only the last 1024 received bytes are shown, so a long session does not flood the reply.
        Bytes tail(s.last.size() > k_shown ? s.last.end() - k_shown : s.last.begin(), s.last.end());
        a.line(std::string("window ") + (s.window ? "1" : "0"));
        a.line(std::string("loader ") + (s.loader ? "1" : "0"));
        a.line("received " + std::to_string(s.received));
        a.line("bytes " + hex(tail));
        return a.ok();
    }
    if (args[2] == "clear" && args.size() == 3) {
        isp_clear(*card);
        return a.ok();
    }
    Bytes b;
    if (args[2] != "send" || !hex_bytes(args, 3, b) || b.size() > 1024) return a.err(usage);
    // Bytes are refused unless the card is in its ROM loader.
    if (!isp_send(*card, b)) return a.err("the card is not in its ROM loader");
    return a.ok();
}

std::string do_help(const Args&);

// One help line per row. Several rows share a name so that each usage form is listed, but ctl_run
// stops at the first row with the name, so rows that share a name must also share fn and max_args.
struct CtlRow {
    const char* name;
    size_t max_args;  // words after the name
    std::string (*fn)(const Args&);
    const char* usage;
};

const CtlRow k_ctl[] = {
    {"routes", 0, do_routes, "routes                      crosspoint route per output: OUT IN"},
    {"reglog", 1, do_reglog, "reglog [clear]              register writes: SEQ ADDRESS VALUE"},
    {"frames", 1, do_frames, "frames [clear|N]            card UART frames: SEQ SLOT req|rep BYTES"},
    {"card", 3, do_card, "card insert|remove SLOT     put a card in or pull it out"},
    {"card", 3, do_card, "card power SLOT off|on      cut or restore the card's own power"},
    {"cards", 0, do_cards, "cards                       every slot and its card"},
    {"signal", 3, do_signal, "signal INPUT on|off [hdcp]  switch the source on an input"},
    {"display", 2, do_display, "display OUTPUT connect|disconnect"},
    {"display-edid", 2, do_display_edid, "display-edid OUTPUT FILE    the display's EDID (128 or 256 bytes)"},
    {"leds", 0, do_leds, "leds                        LED registers"},
    {"fault", 4, do_fault, "fault SLOT none|silent|garbled|slow [MS]"},
    {"fault", 4, do_fault, "fault SLOT boot-refuse|ack-lost [N]|nak [N [COUNT]]|verdict|mute-after [K]"},
    {"fault", 4, do_fault, "fault SLOT speed-refuse|segment-refuse [K]|no-verdict"},
    {"fault", 4, do_fault, "fault panel none|silent|foreign|garbled [COUNT]"},
    {"fault", 4, do_fault, "fault eeprom none|noread|nowrite|absent"},
    {"panel", 1100, do_panel, "panel [log [clear]|send HEX] LCD, LEDs and enabled keys; frames; bytes from the board"},
    {"key", 2, do_key, "key NAME [tap|down|up]      press a panel key (NAME 0-9, ESC, ENTER, EXIT, DEFAULT,\n"
                       "                            TAKE, MENU, LOCK; chords as ESC+ENTER+LOCK)"},
    {"sysdetect", 4, do_sysdetect, "sysdetect [supply N good|bad|absent | fan N running|stopped|absent |\n"
                                   "          sensor N DEGREES [over]]  the system-detect unit behind the panel"},
    {"eeprom", 300, do_eeprom, "eeprom dump|set ADDR HEX|fill BYTE  the panel EEPROM"},
    {"scale", 1, do_scale, "scale [PERMILLE]            time scale sent to new register connections"},
    {"swready", 0, do_swready, "swready                     switch-ready per output: OUT COUNT HDCP"},
    {"reg", 1, do_reg, "reg ADDRESS                 read an EPLD register"},
    {"subfun", 3, do_subfun, "subfun in|out PORT ID       a card's stored sub-function value: BYTES"},
    {"isp", 1100, do_isp, "isp SLOT [clear|send HEX]   a card's boot ROM: window, loader, bytes it received; send"},
    {"help", 0, do_help, "help                        this list"},
};

// Lists the usage of every row, repeated names included.
std::string do_help(const Args&) {
    Answer a;
    for (const auto& r : k_ctl) a.line(r.usage);
    return a.ok();
}

}  // namespace

std::string ctl_run(const std::string& line) {
    Args args;
    std::istringstream is(line);
    // Words are split on any whitespace, so extra blanks between words do not matter.
    for (std::string w; is >> w;) args.push_back(w);
    if (args.empty()) return "ERR empty request\n";
    // The firmware's register writes sent before this moment take effect first.
    epld_drain_all();
    for (const auto& r : k_ctl)
        if (args[0] == r.name)
            return args.size() - 1 > r.max_args ? std::string("ERR too many arguments\n") : r.fn(args);
    return "ERR unknown command " + args[0] + " (try help)\n";
}

// --- socket ----------------------------------------------------------------------------------------

static constexpr size_t k_request_max = 4096;

bool ctl_listen(const std::string& path) {
    // Each complete line in the buffer is answered in arrival order, and the answers are appended
    // to out; a partial line stays in the buffer until its newline arrives.
    return sim_serve_unix(path, [](std::string& in, std::string& out) {
        size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            // A trailing carriage return is dropped so clients that end lines with CRLF are
            // understood.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out += ctl_run(line);
        }
        // This runs only after the complete lines are consumed, so it drops an unfinished request
        // longer than 4096 bytes. The bytes of that line that arrive later, up to its newline, are
        // then read as a request of their own.
        if (in.size() > k_request_max) {
            in.clear();
            out += "ERR request too long\n";
        }
        return true;
    });
}
