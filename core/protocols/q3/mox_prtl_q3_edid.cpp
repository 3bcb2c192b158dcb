// Q3 EDID commands.
//
// Sections: text helpers; parsers; availability and reading; handlers.
#include "mox_prtl_q3_edid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mox_basetool.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devupdate.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"
#include "mox_prtl_q3_packet.h"

#define EDID_TAG "prtl_q3"

namespace {
// The card needs a moment before an input's or display's EDID can be read.
constexpr uint32_t kReadPauseMs = 1000;

// ---------------------------------------------------------------------------
// Text helpers

bool skip(const char*& p, const char* literal)
{
    // Consumes literal only when p starts with it. On a mismatch p is left unchanged and false is
    // returned, so a failed chain of skips and scans stops at the first bad token.
    size_t n = strlen(literal);
    if (strncmp(p, literal, n) != 0)
        return false;
    p += n;
    return true;
}


// The count of active inputs is the upper bound for input ids and for the highest bit of a bitmap.
int n_in()
{
    return dev_get_total_active_number_in();
}

int n_out()
{
    return dev_get_total_active_number_out();
}

MOX_STRUCT_Q3_GLOBAL_VALU* state_of(PORT_PARAM* port)
{
    return port == nullptr ? nullptr : static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port->global_variable);
}

// The reply and announcement form of a parameter text: no trailing space,
// the bitmap's "0X" written "0x".
std::string echo_text(const char* text)
{
    // Every 'X' is lowered, not only the bitmap's. For example "1,2,0,0X3F " becomes "1,2,0,0x3F".
    std::string s(text);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    for (char& c : s)
        if (c == 'X')
            c = 'x';
    return s;
}

// ---------------------------------------------------------------------------
// Availability and reading

bool slot_available(int slot)
{
    // Slot 0 is taken as present without asking the board layer.
    if (slot == 0)
        return true;
    // A failed slot-to-board mapping or a failed online query counts as unavailable.
    uint8_t io = 0, b = 0;
    BOARD_ONLINE online = em_board_online_N;
    if (mox_dev_get_board_fromSlot(static_cast<uint8_t>(slot), &io, &b) != 0 ||
        mox_dev_board_get_online(io, b, &online) != 0)
        return false;
    return online == em_board_online_Y;
}

bool source_available(int io, int id)
{
    // io 0 is inputs, 1 is outputs, and any other value is treated as a slot; the parsers here
    // only let 0 to 2 through.
    if (io == 0)
        return mox_dev_inport_is_active_board(static_cast<uint8_t>(id)) == 1;
    if (io == 1)
        return mox_dev_outport_is_active_board(static_cast<uint8_t>(id)) == 1;
    return slot_available(id);
}

void read_edid(int io, int id, uint8_t* buf)
{
    // The buffer is prefilled with 0xFF, and a failed read is only logged, so callers still send
    // or use the all-0xFF buffer.
    memset(buf, 0xFF, MOX_DED_EDID_LEN);
    int r;
    if (io == 2) {
        r = mox_ded_get_slot(static_cast<uint8_t>(id), buf, MOX_DED_EDID_LEN);
    } else {
        // Only input and output reads pause; slot reads are immediate.
        mox_hwwait_ms(kReadPauseMs);
        r = io == 0 ? mox_ded_get_inport(static_cast<uint8_t>(id), buf, MOX_DED_EDID_LEN)
                    : mox_ded_get_outport(static_cast<uint8_t>(id), buf, MOX_DED_EDID_LEN);
    }
    if (r != 0)
        MOX_LOG_ERR(EDID_TAG, "EDID of %d,%d not read (%d)\n", io, id, r);
}

// Stored EDID sources of the inputs follow the cards.
void store_inputs()
{
    // Input ids run from 1 to n inclusive.
    for (int i = 1, n = n_in(); i <= n; ++i)
        mox_dup_db_update_inport(em_inp_dbup_edid, static_cast<uint8_t>(i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers

int mox_prtl_q3_sunfunc_check_bit_len(const char* hex, int n_in, uint8_t* map, int* len)
{
    if (hex == nullptr || map == nullptr || len == nullptr)
        return -1;
    size_t digits = 0;
    // The hex digits end at a space or the end of the text.
    while (hex[digits] != '\0' && hex[digits] != ' ')
        ++digits;
    if (digits == 0 || digits > MOX_Q3_EDID_MAP_DIGITS)
        return -1;
    // An odd count reads as if it had a leading '0'.
    char padded[MOX_Q3_EDID_MAP_DIGITS + 2];
    // An odd count shifts the digits one place after a '0'. For example "1FF" becomes "01FF":
    // bytes = 2, map[1] = 0x01, map[0] = 0xFF.
    size_t pad = digits % 2;
    padded[0] = '0';
    memcpy(padded + pad, hex, digits);
    size_t total = digits + pad;
    int bytes = static_cast<int>(total / 2);
    // The whole map is cleared, so bytes past len are zero.
    memset(map, 0, MOX_Q3_EDID_MAP_MAX);
    for (int k = 0; k < bytes; ++k) {
        int hi = mox_btool_hexval(padded[2 * k]);
        int lo = mox_btool_hexval(padded[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        // Written most significant byte first, kept least significant first.
        map[bytes - 1 - k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // This finds the highest set bit. An all-zero bitmap is refused, and so is one naming an input
    // above n_in. For example, with 8 inputs "1FF" has bit 8 set, and 9 > 8 fails.
    int highest = -1;
    for (int bit = bytes * 8 - 1; bit >= 0 && highest < 0; --bit)
        if (map[bit / 8] & (1u << (bit % 8)))
            highest = bit;
    if (highest < 0 || highest + 1 > n_in)
        return -1;
    *len = bytes;
    return 0;
}

// This accepts exactly "io,id". Syntax faults give em_q3_err_unknown. Out-of-range values give
// em_q3_err_range: io 0 allows 1..n_in, io 1 allows 1..n_out, io 2 allows 0..MOX_Q3_EDID_SLOT_MAX.
// For example, "0,3" with 4 inputs gives io 0, id 3.
int mox_prtl_q3_parse_gedid(const char* text, int n_in, int n_out, int* io, int* id)
{
    if (text == nullptr || io == nullptr || id == nullptr)
        return em_q3_err_unknown;
    const char* p = text;
    long v_io = 0, v_id = 0;
    if (!mox_prtl_q3_scan_int(p, &v_io) || !skip(p, ",") || !mox_prtl_q3_scan_int(p, &v_id) || !mox_prtl_q3_at_end(p))
        return em_q3_err_unknown;
    // hi is computed before io is range-checked; an io outside 0..2 is refused on the next line
    // anyway.
    long hi = v_io == 0 ? n_in : v_io == 1 ? n_out : MOX_Q3_EDID_SLOT_MAX;
    long lo = v_io == 2 ? 0 : 1;
    if (v_io < 0 || v_io > 2 || v_id < lo || v_id > hi)
        return em_q3_err_range;
    *io = static_cast<int>(v_io);
    *id = static_cast<int>(v_id);
    return 0;
}

// The form is "src_io,src_id,dst_type,0X<bitmap>" with an optional ",safe". The safe flag is the
// first comma after the first "0X". It is cut off and replaced by a space, so the bitmap parser
// stops there.
int mox_prtl_q3_parse_cpedid(const char* text, int n_in, int n_out, MOX_STRUCT_Q3_CPEDID* out)
{
    if (text == nullptr || out == nullptr)
        return em_q3_err_form;
    memset(out, 0, sizeof *out);
    std::string body(text);
    size_t x = body.find("0X");
    size_t comma = x == std::string::npos ? std::string::npos : body.find(',', x);
    if (comma != std::string::npos) {
        const char* f = body.c_str() + comma + 1;
        // The safe flag must be one character directly after the comma with nothing but the end
        // after it.
        if (f[0] == ' ' || !mox_prtl_q3_at_end(f + 1))
            return em_q3_err_form;
        if (f[0] != '0' && f[0] != '1')
            return em_q3_err_range;
        out->safe = f[0] - '0';
        body.erase(comma);
        body += ' ';
    }
    const char* p = body.c_str();
    long src_io = 0, src_id = 0, dst_type = 0;
    if (!mox_prtl_q3_scan_int(p, &src_io) || !skip(p, ",") || !mox_prtl_q3_scan_int(p, &src_id) || !skip(p, ",") ||
        !mox_prtl_q3_scan_int(p, &dst_type) || !skip(p, ",0X") || *p == ' ' || *p == '\0')
        return em_q3_err_form;
    // Only destination type 0 is accepted.
    if (src_io < 0 || src_io > 2 || dst_type != 0)
        return em_q3_err_range;
    long hi = src_io == 0 ? n_in : src_io == 1 ? n_out : MOX_Q3_EDID_SLOT_MAX;
    if (src_id < (src_io == 2 ? 0 : 1) || src_id > hi)
        return em_q3_err_range;
    // Any bitmap fault, including a bit above the input count, is reported as a range error.
    if (mox_prtl_q3_sunfunc_check_bit_len(p, n_in, out->map, &out->map_len) != 0)
        return em_q3_err_range;
    out->src_io = static_cast<int>(src_io);
    out->src_id = static_cast<int>(src_id);
    return 0;
}

// The form is "dst_type,0X<bitmap>,size,safe". dst_type must be a number but its value is not
// checked here. A missing or malformed tail after the bitmap gives em_q3_err_unknown; every other
// fault gives em_q3_err_range.
int mox_prtl_q3_parse_ldedid(const char* text, int n_in, MOX_STRUCT_Q3_LDEDID* out)
{
    if (text == nullptr || out == nullptr)
        return em_q3_err_range;
    memset(out, 0, sizeof *out);
    const char* p = text;
    long dst_type = 0;
    if (!mox_prtl_q3_scan_int(p, &dst_type) || !skip(p, ",0X"))
        return em_q3_err_range;
    const char* bitmap = p;
    const char* comma = strchr(bitmap, ',');
    if (comma == nullptr || comma == bitmap)
        return em_q3_err_range;
    std::string hex(bitmap, static_cast<size_t>(comma - bitmap));
    p = comma;
    long size = 0, safe = 0;
    if (!skip(p, ",") || !mox_prtl_q3_scan_int(p, &size) || !skip(p, ",") || !mox_prtl_q3_scan_int(p, &safe) || !mox_prtl_q3_at_end(p))
        return em_q3_err_unknown;
    // size is 128 or 256 bytes and safe is 0 or 1.
    if ((size != 128 && size != 256) || (safe != 0 && safe != 1))
        return em_q3_err_range;
    if (mox_prtl_q3_sunfunc_check_bit_len(hex.c_str(), n_in, out->map, &out->map_len) != 0)
        return em_q3_err_range;
    out->size = static_cast<int>(size);
    out->safe = static_cast<int>(safe);
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers

void mox_prtl_q3_set_gedid(const MOX_Q3_REQ& req)
{
    int io = 0, id = 0;
    int err = mox_prtl_q3_parse_gedid(req.params, n_in(), n_out(), &io, &id);
    if (err != 0)
        return req.err(err);
    if (!source_available(io, id))
        return req.err(em_q3_err_hw);
    // The reply sequence is a header, the raw EDID as two writes of MOX_DED_BLOCK_LEN bytes, a
    // CRLF, then "io,id OK".
    req.reply_fmt("%d,%d,256", io, id);
    uint8_t edid[MOX_DED_EDID_LEN];
    read_edid(io, id, edid);
    req.write(reinterpret_cast<const char*>(edid), MOX_DED_BLOCK_LEN);
    req.write(reinterpret_cast<const char*>(edid) + MOX_DED_BLOCK_LEN, MOX_DED_BLOCK_LEN);
    req.write("\r\n", 2);
    req.reply_fmt("%d,%d OK", io, id);
}

void mox_prtl_q3_get_gedid_cs(const MOX_Q3_REQ& req)
{
    int io = 0, id = 0;
    int err = mox_prtl_q3_parse_gedid(req.params, n_in(), n_out(), &io, &id);
    // The parser accepts slots, but this command refuses them as out of range.
    if (err == 0 && io == 2)
        err = em_q3_err_range;
    if (err != 0)
        return req.err(err);
    if (!source_available(io, id))
        return req.err(em_q3_err_hw);
    uint8_t edid[MOX_DED_EDID_LEN];
    read_edid(io, id, edid);
    // Bytes 127 and 255 are the last bytes of the first two 128-byte EDID blocks, which EDID
    // defines as checksums.
    req.reply_fmt("%d,%d,0x%02X,0x%02X", io, id, edid[127], edid[255]);
}

void mox_prtl_q3_set_cpedid(const MOX_Q3_REQ& req)
{
    MOX_STRUCT_Q3_CPEDID cp;
    int err = mox_prtl_q3_parse_cpedid(req.params, n_in(), n_out(), &cp);
    if (err != 0)
        return req.err(err);
    if (!source_available(cp.src_io, cp.src_id))
        return req.err(em_q3_err_hw);
    // The text is built once and shared by the log, the reply and the broadcast.
    std::string text = echo_text(req.params);
    uint8_t src = static_cast<uint8_t>(cp.src_id);
    // src_io 1 copies from an output, 2 from a slot, and 0 from an input.
    int r = cp.src_io == 1   ? mox_ded_multi_inport_copy_outport(cp.map, cp.map_len, src, cp.safe)
            : cp.src_io == 2 ? mox_ded_multi_inport_copy_slot(cp.map, cp.map_len, src, cp.safe)
                             : mox_ded_multi_inport_copy_inport(cp.map, cp.map_len, src, cp.safe);
    // A failed copy is answered as a range error; nothing is stored or broadcast.
    if (r != 0) {
        MOX_LOG_ERR(EDID_TAG, "CPEDID %s failed (%d)\n", text.c_str(), r);
        return req.err(em_q3_err_range);
    }
    // Stored input sources are updated before the reply, and the broadcast follows the reply.
    store_inputs();
    req.reply(text.c_str());
    mox_dup_bcast_edid(em_edid_cp, text.c_str());
}

void mox_prtl_q3_set_ldedid(const MOX_Q3_REQ& req)
{
    // The text is repeated in every reply of the transfer.
    if (req.params_len > MOX_Q3_PACKET_TEXT_LEN)
        return req.err(em_q3_err_range);
    MOX_STRUCT_Q3_LDEDID ld;
    int err = mox_prtl_q3_parse_ldedid(req.params, n_in(), &ld);
    if (err != 0)
        return req.err(err);
    // This starts the data transfer of ld.size bytes. The READY reply echoes the packet text from
    // the port state, not the raw parameters.
    err = mox_prtl_q3_packet_begin(req.port, e_mox_prtl_q3_set_ldedid, static_cast<uint32_t>(ld.size),
                                   req.params);
    if (err != 0)
        return req.err(err);
    std::string text = echo_text(req.state.packet_text) + " READY";
    req.reply(text.c_str());
}

void mox_prtl_q3_set_ldedid_done(PORT_PARAM* port)
{
    // This finishes an LDEDID transfer. It rechecks the stored text, reads the received bytes,
    // validates them and writes them to the inputs, then replies with OK or ERR under the LDEDID
    // name.
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_STRUCT_Q3_PACKET& pk = g->packetinfo;
    int err = pk.error_flag;
    MOX_STRUCT_Q3_LDEDID req;
    // The text is parsed again because the input count may have changed since the transfer began.
    if (err == 0 && mox_prtl_q3_parse_ldedid(g->packet_text, n_in(), &req) != 0)
        err = em_q3_err_range;  // the box shrank during the transfer
    if (err == 0) {
        uint8_t edid[MOX_DED_EDID_LEN];
        memset(edid, 0xFF, sizeof edid);
        // The data is read from the start of the temporary file. A short read is a tmpfile error,
        // and a 128-byte EDID leaves the second block at 0xFF.
        if (pk.tmpfile_id == nullptr || fseek(pk.tmpfile_id, 0, SEEK_SET) != 0 ||
            fread(edid, 1, static_cast<size_t>(req.size), pk.tmpfile_id) != static_cast<size_t>(req.size)) {
            err = em_q3_err_tmpfile;
        } else {
            // With safe 1, the validity result is replaced by the correction result, so an invalid
            // EDID that can be corrected is accepted.
            int r = mox_ded_ediddata_is_valid(edid, req.size);
            if (req.safe == 1)
                r = mox_ded_ediddata_correct(edid, req.size);
            if (r != 0) {
                MOX_LOG_ERR(EDID_TAG, "LDEDID: EDID refused (%d)\n", r);
                err = em_q3_err_range;
            } else {
                // A failed write to the inputs is only logged; the reply still says OK.
                int w = mox_ded_multi_inport_copy_buffer(req.map, req.map_len, edid, MOX_DED_EDID_LEN, 0);
                if (w != 0)
                    MOX_LOG_ERR(EDID_TAG, "LDEDID: write to inputs gave %d\n", w);
                store_inputs();
            }
        }
    }
    std::string text = echo_text(g->packet_text);
    mox_prtl_q3_packet_end(port);
    // The outcome is written to error_flag after mox_prtl_q3_packet_end, so the packet keeps this
    // command's result.
    pk.error_flag = static_cast<uint16_t>(err);
    char tail[16];
    // The tail is " OK" or a three-digit error, for example err 7 gives " ERR 007".
    if (err == 0)
        snprintf(tail, sizeof tail, " OK");
    else
        snprintf(tail, sizeof tail, " ERR %03d", err);
    text += tail;
    // The reply goes out while the port's current command is LDEDID, and the command is reset to 0
    // afterwards.
    g->cmdinfo.cmd_id = e_mox_prtl_q3_set_ldedid;
    mox_prtl_q3_s_back(port, text.c_str());
    g->cmdinfo.cmd_id = 0;
    // Only a successful load is broadcast.
    if (err == 0)
        mox_dup_bcast_edid(em_edid_ld, text.c_str());
}
