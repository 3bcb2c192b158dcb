// Each card's microcontroller: answers one request frame from the card's state, as the card would.
// Sections: helpers (frames, port ids), command handlers, command table.
#include "sim_card.h"

#include "sim_boot.h"
#include "sim_log.h"

#include <algorithm>
#include <functional>

namespace {

struct Req {
    Card& card;
    uint8_t id;
    const Bytes& p;
    uint8_t end;
    std::vector<Bytes>& out;
};

// Execution flags a card answers with.
constexpr uint8_t k_done = 0xFA;
constexpr uint8_t k_refused = 0xF2;  // no such sub-function
constexpr uint8_t k_bad = 0xF7;      // wrong value size

void reply(Req& r, uint8_t id, const Bytes& payload) {
    Bytes f{0xEB, 0x5F, id, (uint8_t)payload.size()};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(r.end == 0xA5 ? 0xA5 : 0x0F);
    r.out.push_back(std::move(f));
}

bool malformed(Req& r, const char* why) {
    sim_log("card %d: command %02X (%zu payload bytes): %s; no answer", r.card.slot, r.id, r.p.size(), why);
    return false;
}

int port_count(const Card& c) { return chassis_card_port_count(g_chassis, c); }

// Decodes the port id at p[off] into a mask of card ports (bit p - 1). Returns its byte count,
// 0 when it names no port of this card. Boxes of 2 or 4 ports per board send one byte, the index
// or (the ports per board itself) all ports; boxes of 8 send the one-hot or bitmap byte as two
// nibbles.
size_t pid_decode(const Req& r, size_t off, unsigned& mask) {
    mask = 0;
    int pb = g_chassis.pboard;
    unsigned all = (1u << port_count(r.card)) - 1;
    size_t c;
    if (pb == 2 || pb == 4) {
        if (off >= r.p.size()) return 0;
        uint8_t b = r.p[off];
        mask = b < pb ? 1u << b : b == pb ? all : 0;
        c = 1;
    } else {
        if (off + 2 > r.p.size() || r.p[off] > 0x0F || r.p[off + 1] > 0x0F) return 0;
        mask = (unsigned)(r.p[off] << 4 | r.p[off + 1]);
        c = 2;
    }
    if (mask == 0 || (mask & ~all)) return 0;
    return c;
}

// The one card port (1-based) in mask, 0 when mask names several.
int single_port(unsigned mask) {
    if (!mask || (mask & (mask - 1))) return 0;
    int p = 1;
    while (!(mask & 1)) mask >>= 1, ++p;
    return p;
}

// Physical input port behind card port p; 0 when that card port is not an input. The test board
// is one card: port 1 is its input, port 2 its output.
int in_phy(const Card& c, int p) {
    if (c.side == Side::out || (c.side == Side::test && p != 1)) return 0;
    return chassis_card_phy_port(g_chassis, c, p);
}
// Physical output port behind card port p. The test board answers output requests on either of
// its ports: the switch-ready path numbers its output 1, the other paths 2.
int out_phy(const Card& c, int p) {
    if (c.side == Side::in) return 0;
    return chassis_card_phy_port(g_chassis, c, p);
}

Bytes pid_bytes(const Req& r, size_t off, size_t c) { return Bytes(r.p.begin() + off, r.p.begin() + off + c); }

void for_ports(unsigned mask, const std::function<void(int)>& f) {
    for (int p = 1; mask; ++p, mask >>= 1)
        if (mask & 1) f(p);
}

// Sends a 256-byte EDID as four frames: port id, segment number, 64 bytes as nibble pairs.
void reply_edid(Req& r, uint8_t id, const Bytes& pid, const Edid& e) {
    for (int k = 0; k < 4; ++k) {
        Bytes pl = pid;
        pl.push_back((uint8_t)k);
        for (int j = 0; j < 64; ++j) {
            uint8_t v = e[64 * k + j];
            pl.push_back(v & 0xF0);
            pl.push_back(v & 0x0F);
        }
        reply(r, id, pl);
    }
}

// --- command handlers -----------------------------------------------------------------------------
// Each returns false when the card keeps silent.

bool cmd_attributes(Req& r) {
    if (r.p.size() != 1 || r.p[0] > 1) return malformed(r, "expected the data flag");
    if (r.card.boot.running) {  // the boot loader: version 0.0.0, no sub-functions
        reply(r, 0x00, {r.p[0], r.card.type, 0x00, (uint8_t)(r.card.mcu | r.card.link), 0x00});
        return true;
    }
    Bytes pl{r.p[0], r.card.type, r.card.version, (uint8_t)(r.card.mcu | r.card.link), r.card.build};
    for (const auto& d : r.card.subfuns) pl.push_back(d.id);
    reply(r, 0x00, pl);
    return true;
}

bool cmd_signal(Req& r) {
    if (r.p != Bytes{0x01}) return malformed(r, "expected 01");
    Bytes pl;
    for (int p = 1; p <= port_count(r.card); ++p)
        if (int n = in_phy(r.card, p)) pl.push_back(g_chassis.in[n].signal);
    reply(r, 0x12, pl);
    return true;
}

bool cmd_load(Req& r) {
    if (r.p != Bytes{0x01}) return malformed(r, "expected 01");
    Bytes pl;
    int ports = r.card.side == Side::test ? 1 : port_count(r.card);
    for (int p = 1; p <= ports; ++p) {
        const Output& o = g_chassis.out[out_phy(r.card, p)];
        pl.push_back(o.display ? o.load_on : 0x00);
    }
    reply(r, 0x02, pl);
    return true;
}

bool cmd_edid_read(Req& r, bool display) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    int p = single_port(mask);
    if (!c || !p || r.p.size() != c) return malformed(r, "expected one port id");
    int n = display ? out_phy(r.card, p) : in_phy(r.card, p);
    if (!n) return malformed(r, "port has no EDID of that kind");
    if (display && !g_chassis.out[n].display) return malformed(r, "no display connected");
    reply_edid(r, r.id, pid_bytes(r, 0, c), display ? g_chassis.out[n].edid : g_chassis.in[n].edid);
    return true;
}
bool cmd_display_edid(Req& r) { return cmd_edid_read(r, true); }
bool cmd_input_edid(Req& r) { return cmd_edid_read(r, false); }

bool cmd_edid_write(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    if (!c || r.p.size() != c + 129 || r.p[c] > 3) return malformed(r, "expected port id, segment, 128 bytes");
    bool ok = true;
    for_ports(mask, [&](int p) { ok = ok && in_phy(r.card, p); });
    if (!ok) return malformed(r, "not an input port");
    int k = r.p[c];
    for_ports(mask, [&](int p) {
        int n = in_phy(r.card, p);
        for (int j = 0; j < 64; ++j)
            g_chassis.in[n].edid[64 * k + j] = (uint8_t)((r.p[c + 1 + 2 * j] & 0xF0) | (r.p[c + 2 + 2 * j] & 0x0F));
        chassis_save_input_edid(g_chassis, n);
    });
    Bytes pl = pid_bytes(r, 0, c);
    pl.push_back((uint8_t)k);
    pl.push_back(k_done);
    reply(r, 0x11, pl);
    return true;
}

bool cmd_edid_default(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    if (!c || r.p.size() != c + 1) return malformed(r, "expected port id, EDID type");
    bool ok = true;
    for_ports(mask, [&](int p) { ok = ok && in_phy(r.card, p); });
    if (!ok) return malformed(r, "not an input port");
    for_ports(mask, [&](int p) {
        int n = in_phy(r.card, p);
        g_chassis.in[n].edid = g_chassis.in[n].edid_default;
        chassis_save_input_edid(g_chassis, n);
    });
    reply(r, 0x13, {k_done});
    return true;
}

// Output-port settings taking one byte after the port id (HDCP 0x03, delay 0x05).
bool cmd_port_byte(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    if (!c || r.p.size() != c + 1) return malformed(r, "expected port id and one byte");
    bool ok = true;
    for_ports(mask, [&](int p) { ok = ok && out_phy(r.card, p); });
    if (!ok) return malformed(r, "not an output port");
    uint8_t v = r.p[c];
    for_ports(mask, [&](int p) {
        CardPort& cp = r.card.ports[p - 1];
        if (r.id == 0x03) cp.hdcp_mode = v & 1;
        else cp.delay = v & 0x0F;
    });
    reply(r, r.id, {k_done});
    return true;
}

bool cmd_out_format(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    if (!c || r.p.size() < c + 1 || r.p.size() > c + 136) return malformed(r, "expected port id and format");
    bool ok = true;
    for_ports(mask, [&](int p) { ok = ok && out_phy(r.card, p); });
    if (!ok) return malformed(r, "not an output port");
    for_ports(mask, [&](int p) { r.card.ports[p - 1].out_format.assign(r.p.begin() + c, r.p.end()); });
    reply(r, 0x0B, {k_done});
    return true;
}

// Switch-ready: the output port is about to carry a new source (with or without HDCP). Only the
// card types that the firmware waits for answer it; for the others an answer would be read as
// the reply to the next request.
bool cmd_switch_ready(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    int p = single_port(mask);
    if (!c || !p || r.p.size() != c + 1 || !out_phy(r.card, p)) return malformed(r, "expected output port id, HDCP");
    CardPort& cp = r.card.ports[p - 1];
    ++cp.swready_count;
    cp.swready_hdcp = r.p[c] & 1;
    if (r.card.type != 6) return false;
    reply(r, 0x0D, {k_done});
    return true;
}

bool cmd_scaler(Req& r) {
    if (r.p != Bytes{0x01}) return malformed(r, "expected 01");
    reply(r, 0x0F, r.card.scaler);
    return true;
}

bool cmd_reset(Req& r) {
    if (r.p.size() != 1) return malformed(r, "expected the device type");
    chassis_card_reset(g_chassis, r.card);
    if (r.id == 0x14) {
        // An input card's factory reset also restores the EDIDs it holds.
        for (int p = 1; p <= port_count(r.card); ++p)
            if (int n = in_phy(r.card, p)) {
                g_chassis.in[n].edid = g_chassis.in[n].edid_default;
                chassis_save_input_edid(g_chassis, n);
            }
    }
    sim_log("card %d: reset", r.card.slot);
    reply(r, r.id, {k_done});
    return true;
}

bool cmd_busy(Req& r) {
    if (r.p != Bytes{0x00}) return malformed(r, "expected 00");
    reply(r, 0x15, {0x00, r.card.busy});
    return true;
}

bool cmd_in_format(Req& r) {
    unsigned mask = 0;
    size_t c = pid_decode(r, 0, mask);
    int p = single_port(mask);
    if (!c || !p || r.p.size() != c || !in_phy(r.card, p)) return malformed(r, "expected one input port id");
    Bytes pl = pid_bytes(r, 0, c);
    const Bytes& f = g_chassis.in[in_phy(r.card, p)].format;
    pl.insert(pl.end(), f.begin(), f.end());
    reply(r, 0x1B, pl);
    return true;
}

bool cmd_marm(Req& r) {
    if (r.p.size() != 2 || r.p[1] != 0x01) return malformed(r, "expected data flag, 01");
    Bytes pl{r.p[0]};
    pl.insert(pl.end(), r.card.marm.begin(), r.card.marm.end());
    reply(r, 0x5B, pl);
    return true;
}

// Loop-back used by the service pass-through: the card returns what it was sent.
bool cmd_passthrough(Req& r) {
    if (r.p.empty()) return malformed(r, "empty pass-through");
    reply(r, r.id, r.p);
    return true;
}

// --- sub-functions (0x80) -----------------------------------------------------------------------

const SubfunDef* subfun_def(const Card& c, uint8_t id) {
    for (const auto& d : c.subfuns)
        if (d.id == id) return &d;
    return nullptr;
}

// Numeric value of raw bytes: one byte as is, two bytes as a pair of 7-bit halves.
int subfun_number(const Bytes& v) {
    if (v.size() == 2) return (v[0] & 0x7F) << 7 | (v[1] & 0x7F);
    return v.empty() ? 0 : v.back();
}
void subfun_set_number(Bytes& v, int n) {
    if (v.size() == 2) {
        v[0] = (uint8_t)((n >> 7) & 0x7F);
        v[1] = (uint8_t)(n & 0x7F);
    } else if (!v.empty()) {
        v.back() = (uint8_t)n;
    }
}

bool cmd_subfun(Req& r) {
    if (r.p.empty()) return malformed(r, "no sub-command");
    uint8_t sub = r.p[0];
    unsigned mask = 0;
    size_t c = pid_decode(r, 1, mask);
    if (!c) return malformed(r, "bad port id");
    int p = single_port(mask);
    size_t fo = 1 + c;  // offset of the function id
    Bytes head{sub};
    head.insert(head.end(), r.p.begin() + 1, r.p.begin() + 1 + c);
    bool has_fun = sub != 0x06;
    if (has_fun && r.p.size() <= fo) return malformed(r, "no function id");
    uint8_t fun = has_fun ? r.p[fo] : 0;
    if (has_fun) head.push_back(fun);
    const SubfunDef* def = has_fun ? subfun_def(r.card, fun) : nullptr;
    Bytes pl = head;

    switch (sub) {
    case 0x00:  // get value
    case 0x02:  // get information
        if (!p || r.p.size() != fo + 1) return malformed(r, "expected one port and a function id");
        if (!def) pl.push_back(k_refused);
        else {
            const Bytes& v = r.card.ports[p - 1].values[fun];
            pl.insert(pl.end(), v.begin(), v.end());
        }
        break;
    case 0x01: {  // set value
        if (r.p.size() < fo + 2) return malformed(r, "no value bytes");
        Bytes v(r.p.begin() + fo + 1, r.p.end());
        if (!def) {
            pl.push_back(k_refused);
        } else if (v.size() != def->init.size()) {
            sim_log("card %d: function %d takes %zu value bytes, got %zu", r.card.slot, fun, def->init.size(), v.size());
            pl.push_back(k_bad);
        } else {
            for_ports(mask, [&](int q) {
                CardPort& cp = r.card.ports[q - 1];
                if (fun == 36 && v[0]) {  // "Reset": the port returns to its start values
                    for (const auto& d : r.card.subfuns) cp.values[d.id] = d.init;
                } else {
                    cp.values[fun] = v;
                }
            });
            pl.push_back(k_done);
        }
        break;
    }
    case 0x03:  // step up or down
        if (r.p.size() != fo + 2) return malformed(r, "expected function id and direction");
        if (!def) pl.push_back(k_refused);
        else {
            for_ports(mask, [&](int q) {
                Bytes& v = r.card.ports[q - 1].values[fun];
                int n = subfun_number(v) + ((r.p[fo + 1] & 1) ? 1 : -1);
                subfun_set_number(v, std::clamp(n, def->min, def->max));
            });
            pl.push_back(k_done);
        }
        break;
    case 0x06:  // list the port's function ids
        if (!p || r.p.size() != fo) return malformed(r, "expected one port");
        for (const auto& d : r.card.subfuns) pl.push_back(d.id);
        break;
    case 0x07:  // attribute: value bytes, flags, range as 7-bit pairs
        if (!p || r.p.size() != fo + 1) return malformed(r, "expected one port and a function id");
        if (!def) pl.push_back(k_refused);
        else if (!def->attr.empty()) pl.insert(pl.end(), def->attr.begin(), def->attr.end());
        else {
            Bytes a{(uint8_t)def->init.size(), 0x00, (uint8_t)(def->min >> 7), (uint8_t)(def->min & 0x7F),
                    (uint8_t)(def->max >> 7), (uint8_t)(def->max & 0x7F)};
            pl.insert(pl.end(), a.begin(), a.end());
        }
        break;
    default: return malformed(r, "unknown sub-function command");
    }
    reply(r, 0x80, pl);
    return true;
}

// --- upgrade queries (0x20) -----------------------------------------------------------------------

// Size ids 0-2 (512, 1024, 4096 bytes) and line speed ids 1-6 (9600 ... 230400 baud).
const Bytes k_buffer_ids{0, 1, 2};
const Bytes k_speed_ids{1, 2, 3, 4, 5, 6};

bool cmd_upgrade(Req& r) {
    if (r.p.empty()) return malformed(r, "no sub-command");
    uint8_t sub = r.p[0];
    if (sub == 0x04) {
        if (r.p.size() != 2) return malformed(r, "expected info id");
        if (!r.card.upgrade) return false;  // cards without a boot loader do not know the query
        bool boot = r.card.boot.running;
        reply(r, 0x20, {0x04, r.p[1], boot ? (uint8_t)0 : r.card.version, boot ? (uint8_t)0 : r.card.build});
        return true;
    }
    if ((sub == 0x08 || sub == 0x0A) && r.p.size() == 2 && r.p[1] == 0x00) {
        Bytes pl{sub, 0x00};
        const Bytes& ids = sub == 0x08 ? k_buffer_ids : k_speed_ids;
        pl.insert(pl.end(), ids.begin(), ids.end());
        reply(r, 0x20, pl);
        return true;
    }
    return boot_answer(r.card, r.p, r.end, r.out);
}

// --- command table ----------------------------------------------------------------------------------

constexpr unsigned IN = 1, OUT = 2, TEST = 4, ANY = IN | OUT | TEST;

struct CmdRow {
    uint8_t id;
    unsigned sides;  // card kinds that know the command
    bool (*fn)(Req&);
};

const CmdRow k_commands[] = {
    {0x00, ANY, cmd_attributes},     {0x01, OUT | TEST, cmd_display_edid}, {0x02, OUT | TEST, cmd_load},
    {0x03, OUT | TEST, cmd_port_byte}, {0x04, OUT, cmd_reset},            {0x05, OUT | TEST, cmd_port_byte},
    {0x0B, OUT | TEST, cmd_out_format}, {0x0D, OUT | TEST, cmd_switch_ready}, {0x0F, OUT | TEST, cmd_scaler},
    {0x11, IN | TEST, cmd_edid_write}, {0x12, IN | TEST, cmd_signal},     {0x13, IN | TEST, cmd_edid_default},
    {0x14, IN | TEST, cmd_reset},      {0x15, IN | TEST, cmd_busy},       {0x1A, IN | TEST, cmd_input_edid},
    {0x1B, IN | TEST, cmd_in_format},  {0x20, ANY, cmd_upgrade},          {0x5B, ANY, cmd_marm},
    {0x80, ANY, cmd_subfun},           {0xFA, ANY, cmd_passthrough},
};

}  // namespace

std::vector<Bytes> card_answer(Card& card, uint8_t id, const Bytes& payload, uint8_t end) {
    std::vector<Bytes> out;
    unsigned side = card.side == Side::in ? IN : card.side == Side::out ? OUT : TEST;
    if (card.boot.running && id != 0x00 && id != 0x20) {
        sim_log("card %d: in its boot loader, command %02X not answered", card.slot, id);
        return out;
    }
    for (const auto& row : k_commands) {
        if (row.id != id) continue;
        if (!(row.sides & side)) break;
        Req r{card, id, payload, end, out};
        if (!row.fn(r)) out.clear();
        return out;
    }
    sim_log("card %d: unknown command %02X, no answer", card.slot, id);
    return out;
}
