// Configuration import: the changes to the device, through the device
// layer's setters (whose SQL binds its parameters), for what the walk in
// mox_iap_json_compare.cpp found different.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "mox_basetool.h"
#include "mox_dbase.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_devupdate.h"
#include "mox_iap_json_walk.h"
#include "mox_macro.h"
#include "mox_matrix.h"
#include "mox_net.h"
#include "mox_portobj.h"

// Turns what the comparison walk accepted into device writes. Port parameters are packed into the
// 7-bit value bytes a card takes and sent through the matrix layer. EDIDs collected in
// Analyz::edid are written across the cards with pauses between rounds. Machine name, routes,
// presets, MAC, addresses, network rows and serial speed go to their device-layer setters. Setters
// that return a code give 0 or em_json_set_failed (apply_port_param can also give
// em_json_bad_value) and leave recording to the caller. apply_edids and apply_kept_port_params
// work through lists the walk fills, so they only have something to do after it.
#define JLOG(fmt, ...) syslog(LOG_KERN | LOG_DEBUG, "iap_json  func=[%s]" fmt, __func__, ##__VA_ARGS__)

namespace iapjson {
namespace {

// The value bytes of sub-function sid for value v on a board of the type;
// the byte count, 0 when the sid is left alone, em_json_bad_value when out of range.
int param_bytes(uint8_t board_type, int sid, int v, uint8_t* out)
{
    // Sub-functions above the pair id take any value up to 14 bits as two 7-bit bytes, high part
    // first: v = 300 gives {2, 44}.
    if (sid > MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        if (v < 0 || v > 0x3FFF)
            return em_json_bad_value;
        out[0] = static_cast<uint8_t>((v >> 7) & 0x7F);
        out[1] = static_cast<uint8_t>(v & 0x7F);
        return 2;
    }
    // The pair id itself and ids below 1 have no encoding.
    if (sid < 1 || sid == MOX_POBJ_SUBFUN_ID_7BIT_PAIR)
        return em_json_bad_value;
    // The board type decides the byte count; each byte carries 7 bits, high group first: c = 2, v
    // = 1000 gives {7, 104}, and v must stay below 1 << 14.
    int c = mox_pobj_get_subfun_value_bytes(board_type, static_cast<uint8_t>(sid));
    if (c >= 1 && c <= 3) {
        if (v < 0 || v >= (1 << (7 * c)))
            return em_json_bad_value;
        for (int i = 0; i < c; ++i)
            out[i] = static_cast<uint8_t>((v >> (7 * (c - 1 - i))) & 0x7F);
        return c;
    }
    // With no byte count, only the output resolution is written. It is a 9-byte mask with one bit
    // set; every other such sid is skipped.
    if (c == 0) {
        if (sid != em_subfun_out_resolution)
            return 0;
        if (v < 0 || v > 56)
            return em_json_bad_value;
        memset(out, 0, 9);
        // v = 10 sets bit 3 of byte 1 (10 / 7 = 1, 10 % 7 = 3).
        out[v / 7] = static_cast<uint8_t>(1 << (v % 7));
        return 9;
    }
    return em_json_bad_value;
}

int board_type_of(int io, int port, uint8_t* t)
{
    // Keeps the port inside 1 ... 255 so the uint8_t cast below cannot wrap.
    if (port < 1 || port > 255)
        return -1;
    return io == 0 ? mox_dev_inport_get_board_type(static_cast<uint8_t>(port), t)
                   : mox_dev_outport_get_board_type(static_cast<uint8_t>(port), t);
}

}  // namespace

// 0 written, em_json_bad_value out of range, em_json_set_failed the card refused it.
int apply_port_param(int io, int port, int sid, int v)
{
    uint8_t bt = 0;
    // A port whose board type cannot be read counts as a refused write, not as a bad value.
    if (board_type_of(io, port, &bt) != 0)
        return em_json_set_failed;
    uint8_t bytes[9];
    int n = param_bytes(bt, sid, v, bytes);
    if (n < 0)
        return em_json_bad_value;
    // A skipped sid reports success, so callers neither record it nor pause.
    if (n == 0)
        return 0;
    return mox_mtx_port_param(static_cast<uint8_t>(io), static_cast<uint8_t>(port),
                              static_cast<uint8_t>(sid), bytes, n, em_mtx_after_none) == 0
               ? 0
               : em_json_set_failed;
}

namespace {
// Announces and writes one input's stored EDID.
void edid_set(Analyz& s, int port)
{
    std::string key = std::to_string(port);
    const Json::Value* e = member(s.edid, key.c_str());
    // An input with no stored EDID still takes its pause, so the writes keep the same spacing.
    if (e == nullptr || !e->isString()) {
        s.wait(500);
        return;
    }
    char data[512];
    int len = 0;
    // The hex text is decoded into at most sizeof data bytes; len receives the count actually
    // decoded.
    mox_btool_scanef_hex_array(e->asCString(), nullptr, data, sizeof data, &len);
    JLOG("set edid portid =%d\n", port);
    uint8_t bt = 0;
    char msg[64];
    // These board types, a port past 255, or an unreadable type are announced as NOSUP. They are
    // not written and not recorded as errors.
    bool nosup = port > 255 || mox_dev_inport_get_board_type(static_cast<uint8_t>(port), &bt) != 0 ||
                 bt == 8 || bt == 22 || bt == 32 || bt == 33;
    if (nosup) {
        snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_NOSUP", port);
    } else {
        int r = mox_ded_inport_autocorret_copy_buffer(static_cast<uint8_t>(port),
                                                      reinterpret_cast<const uint8_t*>(data), len);
        if (r == 0) {
            snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_OK", port);
        } else {
            snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_ERR(%d)", port, r);
            // The failure goes under "port/<n>/EDID" because apply_edids opened the "port" scope.
            KeyScope k(s, {std::to_string(port), "EDID"});
            record(s, em_json_set_failed);
        }
    }
    mox_dup_bcast_dbgmsg(msg);
}

}  // namespace

void apply_edids(Analyz& s)
{
    KeyScope k(s, {"port"});
    const int p = s.port_of_each_card;
    // The "port" scope is opened before this check and simply ends on return.
    if (s.edid.empty())
        return;  // nothing to spread: no pauses either
    // Writes the i-th port of each of 8 cards per round and pauses 1000 ms after it. With p = 4
    // the first round is ports 1, 5, ..., 29, and port 33 follows the loop.
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < 8; ++j)
            edid_set(s, p * j + i + 1);
        s.wait(1000);
    }
    edid_set(s, 8 * p + 1);
}

void apply_kept_port_params(Analyz& s)
{
    // Entries come from port_args_save. Failures here are only logged, never recorded in the
    // result file.
    for (const Json::Value& a : s.port_argvs) {
        int io = a["io"].asInt(), port = a["portid"].asInt();
        int sid = a["param"]["sid"].asInt(), v = a["param"]["value"].asInt();
        JLOG("set io =%d.port=%d sid= %d , value= %d", io, port, sid, v);
        int r = apply_port_param(io, port, sid, v);
        if (r != 0)
            syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]set Err%d", __func__, r);
    }
}

int apply_machine_name(const std::string& name)
{
    if (mox_dev_set_machine_name(name.c_str(), static_cast<int>(name.size())) != 0)
        return em_json_set_failed;
    // The device record is refreshed only after the name was accepted.
    mox_dup_db_update_device(7);
    return 0;
}

int apply_route(int out, int in)
{
    return mox_mtx_route_keep(static_cast<uint8_t>(out), static_cast<uint8_t>(in)) != 0 ? em_json_set_failed : 0;
}

int apply_preset(int id, const std::vector<uint8_t>& map, bool keep_all)
{
    // When every output of the preset says "keep", the preset is cleared instead of written.
    int r = keep_all ? mox_mtx_preset_clear(id)
                     : mox_mtx_preset_write(id, map.data(), static_cast<int>(map.size()), true);
    return r != 0 ? em_json_set_failed : 0;
}

void apply_mac(const Analyz& s, const std::string& mac)
{
    // The MAC is saved first, then after a 500 ms pause the network script is run.
    mox_net_savetosh(mac.c_str());
    s.wait(500);
    mox_net_runnetsh();
}

int apply_addresses(const char* ip, const char* mask, const char* gate)
{
    // The three columns are written in order and the first failure stops the rest; columns already
    // written stay written.
    if (mox_db_update_string(em_db_t_sysconf, 4, ip, MOX_NET_ROW_ETH) != 0 ||
        mox_db_update_string(em_db_t_sysconf, 5, mask, MOX_NET_ROW_ETH) != 0 ||
        mox_db_update_string(em_db_t_sysconf, 7, gate, MOX_NET_ROW_ETH) != 0)
        return em_json_set_failed;
    return 0;
}

int apply_net_row(int row, int value)
{
    char t[16];
    // The value is stored as decimal text in column 3 of the given row.
    snprintf(t, sizeof t, "%d", value);
    return mox_db_update_string(em_db_t_sysconf, 3, t, row) != 0 ? em_json_set_failed : 0;
}

int apply_uart_speed(int speed)
{
    return mox_net_set_uart_baud(speed) != 0 ? em_json_set_failed : 0;
}

}  // namespace iapjson
