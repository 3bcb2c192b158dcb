// Q3 module information and maintenance commands.
//
// Sections: slots and guards; information queries; service access; power
// and chip; sub-functions of a port.
#include "mox_prtl_q3_module.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>

#include "mox_basespp.h"
#include "mox_basetool.h"
#include "mox_cardpipe.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_matrix.h"
#include "mox_devswitch.h"
#include "mox_dswlock.h"
#include "mox_exfunction.h"
#include "mox_log.h"
#include "mox_portobj.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"
#include "mox_prtl_q3_isp.h"
#include "mox_subprotocol.h"
#include "mox_swchip.h"

#define Q3_TAG "prtl_q3"

namespace {

// ---------------------------------------------------------------------------
// Slots and guards

constexpr uint8_t kCardRefused = 0xF2;
// Size of the answer buffers for card sub-function and temperature queries, and of the line-speed
// code list read by MODULE-UART?.
constexpr int kFuncBufLen = 64;
// The line-speed code of 230400 baud in a card's list.
constexpr uint8_t kSpeedCode230400 = 6;
// Register space of the EPLD and of the crosspoint chip.
constexpr long kEpldAddrMax = 0xFFF;
// Highest register address of a crosspoint chip for the S form of MODULE-REG; kChipMax is the
// highest chip number it accepts.
constexpr long kChipRegMax = 0x3FF;
constexpr long kChipMax = 1;

// A board as the device layer addresses it: side (0 is the input side and anything else the output
// side, as n_of_side reads it) and the board index on that side.
struct Board {
    uint8_t side = 0;
    uint8_t b = 0;
};

// A slot 1-16 or 200 and its board (slot 200: the test board on the output
// side); false for any other number.
bool board_of_slot(long slot, Board* out)
{
    // Slot 200 maps straight to the test board without asking the device layer; slots 1-16 go
    // through mox_dev_get_board_fromSlot, and a failed lookup counts as no board.
    if (slot == MOX_Q3_MODULE_TEST_SLOT) {
        *out = {1, MOX_DEV_TEST_BOARD};
        return true;
    }
    if (!mox_prtl_q3_in_range(slot, 1, 16))
        return false;
    uint8_t io = 0, b = 0;
    if (mox_dev_get_board_fromSlot(static_cast<uint8_t>(slot), &io, &b) != 0)
        return false;
    *out = {io, b};
    return true;
}

bool board_online(const Board& bd)
{
    BOARD_ONLINE st = em_board_online_N;
    // A failed online query counts as offline: only a successful query that reports
    // em_board_online_Y gives true.
    return mox_dev_board_get_online(bd.side, bd.b, &st) == 0 && st == em_board_online_Y;
}

std::string version_text(uint16_t v)
{
    char text[16];
    // The top four bits, the next four bits and the low byte print as the three fields; for
    // example 0x1203 prints "01.02.0003".
    snprintf(text, sizeof text, "%02d.%02d.%04d", v >> 12, (v >> 8) & 0xF, v & 0xFF);
    return text;
}

std::string panel_version(uint8_t app)
{
    uint16_t major = 0, minor = 0, build = 0;
    // The fields start at zero, so zeros print unless the query fills them; app is nonzero for the
    // panel application and zero for the panel hardware.
    mox_dev_get_KB_version(app, &major, &minor, &build);
    char text[24];
    snprintf(text, sizeof text, "%02d.%02d.%04d", major, minor, build);
    return text;
}

std::string core_version()
{
    char text[16];
    snprintf(text, sizeof text, "%02d.%02d.%04d", MOX_Q3_CORE_VERSION_MAJOR, MOX_Q3_CORE_VERSION_MINOR,
             MOX_Q3_CORE_VERSION_BUILD);
    return text;
}

int n_of_side(int side)
{
    // Active port count of a side, used as the upper bound of port numbers: side 0 counts inputs,
    // any other side outputs.
    return side == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
}

// "slot%c" with the trailing space: the slot, or -1.
long slot_param(const std::string& text)
{
    long v[1];
    char c[1];
    // Needs a number followed directly by one space, the form the dispatcher hands over; "5 "
    // gives 5, while "5" or "5x" gives -1, which no slot lookup accepts.
    if (mox_prtl_q3_scan(text.c_str(), "%d%c", v, c) != 2 || c[0] != ' ')
        return -1;
    return v[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Information queries

namespace {

// One board line of MODULE-INFO?: slot, side, first, last, type, version,
// upgrade state.
void reply_info_line(const MOX_Q3_REQ& req, long slot, const Board& bd, int side, int first, int last)
{
    // Type, version and upgrade state start at unknown, 0 and N, so a failed query prints those
    // values instead of leftovers; the last field is 0 for every line printed here.
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    uint16_t version = 0;
    BOARD_UPGRADE up = em_board_upgrade_N;
    mox_dev_board_get_type(bd.side, bd.b, &type);
    mox_dev_board_get_version(bd.side, bd.b, &version);
    mox_dev_board_get_upgrade(bd.side, bd.b, &up);
    req.reply_fmt("%ld,%d,%d,%d,%d,%s,%d,0", slot, side, first, last, type,
                          version_text(version).c_str(), static_cast<int>(up));
}

void module_info_slot(const MOX_Q3_REQ& req, long slot, const Board& bd)
{
    if (!board_online(bd)) {
        uint8_t bit = 0;
        // An offline test board is asked about as board 0 of the auxiliary group. The last reply
        // field is 2 when that query reports the board present and 3 otherwise.
        uint8_t group = bd.b == MOX_DEV_TEST_BOARD ? static_cast<uint8_t>(em_exf_board_type_aux) : bd.side;
        uint8_t b = bd.b == MOX_DEV_TEST_BOARD ? 0 : bd.b;
        mox_exf_board_is_online(group, b, &bit);
        return req.reply_fmt("%ld,2,0,0,0,00.00.0000,0,%d", slot, bit ? 2 : 3);
    }
    if (bd.b == MOX_DEV_TEST_BOARD) {
        uint8_t test = 0;
        dev_get_testboard_enable(&test);
        // With the test board disabled both of its lines report port range 0-0; when enabled, each
        // side's line gives that side's active port count as both first and last.
        int n_in = test ? dev_get_total_active_number_in() : 0;
        int n_out = test ? dev_get_total_active_number_out() : 0;
        reply_info_line(req, slot, bd, 0, n_in, n_in);
        return reply_info_line(req, slot, bd, 1, n_out, n_out);
    }
    uint8_t per = 0, count = 0, test = 0;
    mox_dev_get_portmax_perboard(&per);
    mox_dev_board_get_port_number(bd.side, bd.b, &count);
    dev_get_testboard_enable(&test);
    // Ports are numbered in blocks of per per board: with per 4, board 2 holding 4 ports spans
    // 9-12.
    int first = per * bd.b + 1;
    int last = first + count - 1;
    int active = bd.side == 0 ? dev_get_total_active_number_inboard() : dev_get_total_active_number_outboard();
    // An enabled test board is counted among the active boards, so it is taken off before deciding
    // whether this board carries active ports.
    if (test)
        --active;
    // A board at or beyond the active count prints its range as 0,0.
    if (bd.b >= active)
        first = last = 0;
    reply_info_line(req, slot, bd, bd.side, first, last);
}

// One MODULE-TYPE? answer for n.
void module_type_one(const MOX_Q3_REQ& req, long n)
{
    // The core answers MODULE-TYPE? with a form error, while the panel pseudo-modules get fixed
    // names. A board that is offline answers state 3; an unknown type or a failed type query
    // answers state 2.
    if (n == MOX_Q3_MODULE_CORE)
        return req.err(em_q3_err_form);
    if (n == MOX_Q3_MODULE_PANEL_APP)
        return req.reply_fmt("%ld,APP,0", n);
    if (n == MOX_Q3_MODULE_PANEL_HW)
        return req.reply_fmt("%ld,HW,0", n);
    Board bd;
    if (!board_of_slot(n, &bd))
        return req.err(em_q3_err_range);
    if (!board_online(bd))
        return req.reply_fmt("%ld,0,3", n);
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    if (mox_dev_board_get_type(bd.side, bd.b, &type) != 0 || type == MOX_BOARD_TYPE_UNKNOWN)
        return req.reply_fmt("%ld,0,2", n);
    req.reply_fmt("%ld,%d,0", n, type);
}

// "side,board[,sid...]" without a header.
void module_help_line(const MOX_Q3_REQ& req, const Board& bd)
{
    // The sub-function ids are appended only when the query succeeds; otherwise the line carries
    // just side and board.
    std::string line = std::to_string(bd.side) + "," + std::to_string(bd.b);
    uint8_t ids[MOX_DEV_SUBFUN_LEN];
    int len = 0;
    if (mox_dev_board_get_subfun_value(bd.side, bd.b, ids, sizeof ids, &len) == 0)
        for (int i = 0; i < len; ++i)
            line += "," + std::to_string(ids[i]);
    line += "\r\n";
    req.write(line.data(), static_cast<int>(line.size()));
}

// HW-TEMP? numbering: 1-16 as the slots, 17 the test board; nothing else
// (the slot numbering's 200 is not one of its numbers).
bool board_of_temp_number(long n, Board* bd)
{
    // Number 17 maps to the test board without a lookup or an online check, and hwtemp_one skips
    // the online test for it as well.
    if (n == 17) {
        *bd = {1, MOX_DEV_TEST_BOARD};
        return true;
    }
    return mox_prtl_q3_in_range(n, 1, 16) && board_of_slot(n, bd);
}

void hwtemp_one(PORT_PARAM* port, long n)
{
    Board bd;
    if (!board_of_temp_number(n, &bd))
        return mox_prtl_q3_reply_err(port, em_q3_err_range);
    if (n != 17 && !board_online(bd))
        return mox_prtl_q3_reply_err(port, em_q3_err_temperature);
    uint8_t per = 0;
    mox_dev_get_portmax_perboard(&per);
    // The test board has one port per side: the one after the box's ports.
    int phy = bd.b == MOX_DEV_TEST_BOARD ? per * MOX_DEV_TEST_BOARD + 1 : per * (bd.b + 1) - 1;
    uint8_t buf[kFuncBufLen];
    int len = 0;
    if (phy > 255 ||
        mox_dst_user_cmd80_02(bd.side, static_cast<uint8_t>(phy), em_subfun_temperature, buf, sizeof buf, &len) != 0 ||
        len < 3 || buf[0] == kCardRefused)
        return mox_prtl_q3_reply_err(port, em_q3_err_temperature);
    mox_prtl_q3_reply_fmt(port, "%ld,%d.%d", n, buf[1], buf[2]);
}

}  // namespace

void mox_prtl_q3_get_module_info(const MOX_Q3_REQ& req)
{
    // An unparsable parameter gives -1, which falls through to board_of_slot and is refused as out
    // of range.
    long n = slot_param(std::string(req.params));
    if (n == MOX_Q3_MODULE_CORE)
        return req.reply_fmt("0,2,0,0,0,%s,1,0", core_version().c_str());
    if (n == MOX_Q3_MODULE_PANEL_APP || n == MOX_Q3_MODULE_PANEL_HW)
        return req.reply_fmt("%ld,2,0,0,0,%s,%d,0", n,
                                     panel_version(n == MOX_Q3_MODULE_PANEL_APP).c_str(),
                                     n == MOX_Q3_MODULE_PANEL_APP ? 1 : 0);
    Board bd;
    if (!board_of_slot(n, &bd))
        return req.err(em_q3_err_range);
    module_info_slot(req, n, bd);
}

void mox_prtl_q3_get_module_type(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    // A '*' anywhere in the parameters lists slots 1-16 and then the two panel pseudo-modules, one
    // answer line each, with no overall error.
    if (text.find('*') != std::string::npos) {
        for (long n = 1; n <= 16; ++n)
            module_type_one(req, n);
        module_type_one(req, MOX_Q3_MODULE_PANEL_APP);
        return module_type_one(req, MOX_Q3_MODULE_PANEL_HW);
    }
    module_type_one(req, mox_prtl_q3_number_at(text.c_str()));
}

void mox_prtl_q3_get_module_ver(const MOX_Q3_REQ& req)
{
    long n = slot_param(std::string(req.params));
    if (n == MOX_Q3_MODULE_CORE)
        return req.reply_fmt("0,%s", core_version().c_str());
    if (n == MOX_Q3_MODULE_PANEL_APP || n == MOX_Q3_MODULE_PANEL_HW)
        return req.reply_fmt("%ld,%s", n, panel_version(n == MOX_Q3_MODULE_PANEL_APP).c_str());
    // The version is chosen from whether the assembled kernel description contains the marker
    // text; a failed uname leaves it empty, so the zero version is sent.
    if (n == MOX_Q3_MODULE_OS) {
        // The kernel's own description, as "uname -a" prints it.
        struct utsname u;
        std::string all;
        if (uname(&u) == 0)
            all = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine;
        bool ours = all.find("2018") != std::string::npos;
        return req.reply_fmt("220,%s", ours ? "01.00.0001" : "00.00.0000");
    }
    Board bd;
    if (!board_of_slot(n, &bd))
        return req.err(em_q3_err_range);
    if (!board_online(bd))
        return req.err(em_q3_err_hw);
    uint16_t version = 0;
    mox_dev_board_get_version(bd.side, bd.b, &version);
    req.reply_fmt("%ld,%s", n, version_text(version).c_str());
}

void mox_prtl_q3_get_module_help(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    Board bd;
    // Only the exact text "* " lists every mapped slot, and it sends no OK header; a single slot
    // is answered with OK followed by its line.
    if (text == "* ") {
        for (long n = 1; n <= 16; ++n)
            if (board_of_slot(n, &bd))
                module_help_line(req, bd);
        return;
    }
    long n = slot_param(text);
    if (!mox_prtl_q3_in_range(n, 1, 16) || !board_of_slot(n, &bd))
        return req.err(em_q3_err_range);
    req.reply_fmt("OK");
    module_help_line(req, bd);
}

void mox_prtl_q3_get_module_uart(const MOX_Q3_REQ& req)
{
    long n = slot_param(std::string(req.params));
    Board bd;
    // 17 stands for the test board here and maps to slot 200; 0 and anything above 17 are refused.
    if (!mox_prtl_q3_in_range(n, 1, 17) || !board_of_slot(n == 17 ? MOX_Q3_MODULE_TEST_SLOT : n, &bd))
        return req.err(em_q3_err_range);
    if (!board_online(bd))
        return req.err(em_q3_err_hw);
    long rate = 19200;
    {
        // The braces end line's lifetime before the reply is sent. The rate stays 19200 unless the
        // card's speed list can be read and contains the 230400 code.
        MoxCardPipe line(bd.side, bd.b);
        if (!line.is_open())
            return req.err(em_q3_err_hw);
        uint8_t codes[kFuncBufLen];
        int len = 0;
        if (mox_sbptrl_update_get_uart_speed(codes, sizeof codes, &len) == 0 &&
            memchr(codes, kSpeedCode230400, static_cast<size_t>(len)) != nullptr)
            rate = 230400;
    }
    req.reply_fmt("%ld,%ld", n, rate);
}

void mox_prtl_q3_get_hwtemp(const MOX_Q3_REQ& req)
{
    PORT_PARAM* port = req.port;
    // Reads parameters through mox_prtl_q3_params instead of req.params. Any '*' asks all
    // seventeen numbers, each answered or refused on its own; an unparsable number is a form error
    // and 0 has its own error.
    std::string text = mox_prtl_q3_params(port);
    if (text.find('*') != std::string::npos) {
        for (long n = 1; n <= 17; ++n)
            hwtemp_one(port, n);
        return;
    }
    long n = slot_param(text);
    if (n < 0)
        return mox_prtl_q3_reply_err(port, em_q3_err_form);
    if (n == 0)
        return mox_prtl_q3_reply_err(port, em_q3_err_slot0);
    hwtemp_one(port, n);
}

// ---------------------------------------------------------------------------
// Service access

int mox_prtl_q3_parse_module_dbg(const char* text, int* slot, uint8_t* cmd, uint8_t* data, int* len)
{
    if (text == nullptr || slot == nullptr || cmd == nullptr || data == nullptr || len == nullptr)
        return em_q3_err_form;
    // Expected text "slot,CC,hexpairs": for example "3,A1,0102 " gives slot 3, command 0xA1 and
    // data bytes 01 02. A missing comma is reported as unknown, not as a range error.
    const char* c1 = strchr(text, ',');
    if (c1 == nullptr)
        return em_q3_err_unknown;
    Board bd;
    long s = mox_prtl_q3_number_at(text);
    if (!board_of_slot(s, &bd))
        return em_q3_err_range;
    const char* c2 = strchr(c1 + 1, ',');
    if (c2 == nullptr)
        return em_q3_err_unknown;
    char hexcmd[3] = {0, 0, 0};
    // The command must be exactly two hex digits between the two commas.
    if (c2 - c1 - 1 != 2 || !isxdigit(static_cast<unsigned char>(c1[1])) ||
        !isxdigit(static_cast<unsigned char>(c1[2])))
        return em_q3_err_range;
    hexcmd[0] = c1[1];
    hexcmd[1] = c1[2];
    // Hex digit pairs up to the trailing space; anything else is refused, not guessed at.
    const char* p = c2 + 1;
    int n = 0;
    while (isxdigit(static_cast<unsigned char>(p[0])) && isxdigit(static_cast<unsigned char>(p[1]))) {
        if (n == MOX_Q3_DBG_MAX)
            return em_q3_err_range;
        char pair[3] = {p[0], p[1], 0};
        data[n++] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        p += 2;
    }
    // At least one data byte is needed, and whatever follows the last full pair must be accepted
    // by mox_prtl_q3_at_end; more than MOX_Q3_DBG_MAX pairs are refused.
    if (n == 0 || !mox_prtl_q3_at_end(p))
        return em_q3_err_range;
    *slot = static_cast<int>(s);
    *cmd = static_cast<uint8_t>(strtoul(hexcmd, nullptr, 16));
    *len = n;
    return 0;
}

void mox_prtl_q3_get_module_dbg(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    int slot = 0, len = 0;
    uint8_t id = 0;
    uint8_t data[MOX_Q3_DBG_MAX];
    int err = mox_prtl_q3_parse_module_dbg(text.c_str(), &slot, &id, data, &len);
    if (err != 0)
        return req.err(err);
    Board bd;
    // The parser already accepted this slot through the same lookup, so its result is not checked
    // again.
    board_of_slot(slot, &bd);
    uint8_t answer[MOX_Q3_DBG_MAX];
    int alen = 0;
    {
        MoxCardPipe line(bd.side, bd.b);
        if (!line.is_open())
            return req.err(em_q3_err_range);
        if (mox_sbptrl_bypass_cmd(id, data, len, answer, sizeof answer, &alen) != 0)
            return req.err(em_q3_err_no_answer);
    }
    // The buffer holds three characters per answer byte plus room for the header. The hex writer
    // is given three bytes less than what remains, and the resize cuts the unused zero padding
    // before CRLF is appended.
    std::string out(3 * MOX_Q3_DBG_MAX + 64, '\0');
    int n = snprintf(&out[0], out.size(), "~%02d@%s%d,%02X,", req.state.cmdinfo.dev_addr, req.row.cmdname, slot,
                     id);
    mox_btool_sprintf_hex_array(&out[n], static_cast<int>(out.size()) - n - 3, reinterpret_cast<const char*>(answer),
                                alen, " ");
    out.resize(strlen(out.c_str()));
    out += "\r\n";
    req.write(out.data(), static_cast<int>(out.size()));
}

namespace {

// "0X" and one to eight hexadecimal digits; p moves past them.
bool read_hex(const char*& p, long* value)
{
    // The marker must be the uppercase "0X", while the digits may be in either case. For example
    // "0X1F," gives 31 and leaves p at the comma; a ninth digit makes the whole field fail rather
    // than be cut.
    if (p[0] != '0' || p[1] != 'X')
        return false;
    const char* q = p + 2;
    long v = 0;
    int n = 0;
    for (; isxdigit(static_cast<unsigned char>(*q)) && n < 8; ++q, ++n)
        v = v * 16 + (*q <= '9' ? *q - '0' : toupper(static_cast<unsigned char>(*q)) - 'A' + 10);
    if (n == 0 || isxdigit(static_cast<unsigned char>(*q)))
        return false;
    *value = v;
    p = q;
    return true;
}

}  // namespace

int mox_prtl_q3_parse_module_reg(const char* text, MOX_STRUCT_Q3_MODULE_REG* reg)
{
    if (text == nullptr || reg == nullptr)
        return em_q3_err_form;
    char form = text[0];
    if ((form != 'W' && form != 'S' && form != 'R') || text[1] != ',')
        return em_q3_err_range;
    // R has device and address only, while W and S also carry a value that must fit in one byte;
    // the fields must end in exactly one space.
    int fields = form == 'R' ? 2 : 3;
    long v[3] = {0, 0, 0};
    const char* p = text + 2;
    for (int k = 0; k < fields; ++k) {
        if ((k > 0 && *p++ != ',') || !read_hex(p, &v[k]))
            return em_q3_err_range;
    }
    if (strcmp(p, " ") != 0 || v[2] > 0xFF)
        return em_q3_err_range;
    // Beyond these the write would land on another register (the address wraps).
    if (form == 'S' ? (v[0] > kChipMax || v[1] > kChipRegMax) : v[0] + v[1] > kEpldAddrMax)
        return em_q3_err_range;
    reg->form = form;
    reg->device = static_cast<uint16_t>(v[0]);
    reg->address = static_cast<uint16_t>(v[1]);
    reg->value = static_cast<uint8_t>(v[2]);
    return 0;
}

void mox_prtl_q3_set_module_reg(const MOX_Q3_REQ& req)
{
    MOX_STRUCT_Q3_MODULE_REG reg;
    int err = mox_prtl_q3_parse_module_reg(std::string(req.params).c_str(), &reg);
    if (err != 0)
        return req.err(err);
    int r = 0;
    if (reg.form == 'W') {
        r = mox_bspp_write_byte(reg.device, reg.address, reg.value);
    } else if (reg.form == 'S') {
        // The switch lock is held only for the chip write, until the end of this branch.
        MoxSwitchLock lock;
        r = mox_swc_video_chip_write_16Addr(static_cast<uint8_t>(reg.device), reg.address, reg.value);
    } else {
        // A read stores the byte in reg.value, so the reply echoes the value read; W and S echo
        // the value written.
        r = mox_bspp_read_byte(reg.device, reg.address, &reg.value);
    }
    if (r != 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%c,0x%04X,0x%04X,0x%02X OK", reg.form, reg.device, reg.address, reg.value);
}

// ---------------------------------------------------------------------------
// Power and chip

void mox_prtl_q3_set_fct_isp(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    MOX_LOG_NOTICE(Q3_TAG, "module isp [%s]\n", text.c_str());
    // POWERON, and POWEROFF, are checked as prefixes; any other text is treated as the card
    // programming form and handed to the MODULE-ISP parser.
    bool on = text.rfind("POWERON,", 0) == 0;
    bool off = text.rfind("POWEROFF,", 0) == 0;
    if (on || off) {
        const char* arg = text.c_str() + (on ? 8 : 9);
        if (strcmp(arg, "* ") == 0) {
            mox_exf_board_power_all(on ? 1 : 0);
            return req.reply_fmt("%sOK", text.c_str());
        }
        long v[1];
        char c[1];
        Board bd;
        if (mox_prtl_q3_scan(arg, "%d%c", v, c) != 2 || c[0] != ' ' || !mox_prtl_q3_in_range(v[0], 1, 16) ||
            !board_of_slot(v[0], &bd))
            return req.err(em_q3_err_range);
        // Power is switched per pair of boards: both boards of the pair.
        uint8_t first = static_cast<uint8_t>(bd.b & ~1u);
        mox_exf_board_power(bd.side, first, on ? 1 : 0);
        mox_exf_board_power(bd.side, static_cast<uint8_t>(first + 1), on ? 1 : 0);
        return req.reply_fmt("%sOK", text.c_str());
    }
    mox_prtl_q3_module_isp_program(req, text.c_str());
}

void mox_prtl_q3_set_ext_port_power(const MOX_Q3_REQ& req)
{
    long v[3];
    char c[1];
    // Side 0 or 1, a port from 1 to that side's active count, and state 1 opens the port while 0
    // closes it.
    if (mox_prtl_q3_scan(std::string(req.params).c_str(), "%d,%d,%d%c", v, c) != 4)
        return req.err(em_q3_err_form);
    if (!mox_prtl_q3_in_range(v[0], 0, 1) || !mox_prtl_q3_in_range(v[2], 0, 1) ||
        !mox_prtl_q3_in_range(v[1], 1, n_of_side(static_cast<int>(v[0]))))
        return req.err(em_q3_err_range);
    uint8_t side = static_cast<uint8_t>(v[0]);
    uint8_t phy = static_cast<uint8_t>(v[1]);
    if (v[2] == 1)
        mox_dsw_open_port(side, phy);
    else
        mox_dsw_close_port(side, phy);
    req.reply_fmt("%ld,%ld,%ld OK", v[0], v[1], v[2]);
}

void mox_prtl_q3_set_reset_swchip(const MOX_Q3_REQ& req)
{
    // 16 is kept when the box version query fails; the reply reports the port count that the
    // switch was reinitialised with.
    uint16_t ports = 16;
    if (mox_exf_device_box_version(&ports) != 0)
        ports = 16;
    mox_dsw_class_init(ports);
    req.reply_fmt("%d OK", ports);
}

// ---------------------------------------------------------------------------
// Sub-functions of a port

namespace {

// Sub-function ids run up to kSidMax, with kSidReserved refused; k7BitPairMax is the largest value
// two 7-bit bytes hold.
constexpr int kSidMax = 255;
constexpr int kSidReserved = 235;
constexpr long k7BitPairMax = 16383;

// sid,side,port as both MODULE-FUNC forms check them.
int func_target(const long* v)
{
    // The array is in command order: v[0] sid, v[1] side, v[2] port from 1 to the side's active
    // count.
    if (!mox_prtl_q3_in_range(v[1], 0, 1) || !mox_prtl_q3_in_range(v[2], 1, n_of_side(static_cast<int>(v[1]))) ||
        !mox_prtl_q3_in_range(v[0], 1, kSidMax) || v[0] == kSidReserved)
        return em_q3_err_range;
    return 0;
}

uint8_t board_type_of(int side, int port)
{
    // Stays MOX_BOARD_TYPE_UNKNOWN when the port query does not set it.
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    if (side == 0)
        mox_dev_inport_get_board_type(static_cast<uint8_t>(port), &type);
    else
        mox_dev_outport_get_board_type(static_cast<uint8_t>(port), &type);
    return type;
}

}  // namespace

int mox_prtl_q3_module_func_bytes(uint8_t board_type, uint8_t sid, long value, uint8_t* raw, int* len)
{
    if (raw == nullptr || len == nullptr)
        return em_q3_err_form;
    // Ids up to MOX_POBJ_SUBFUN_ID_7BIT_PAIR take their range from the table, and a missing entry
    // is a hardware error; higher ids accept 0-16383.
    long lo = 0, hi = k7BitPairMax;
    if (sid <= MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        int mn = 0, mx = 0;
        if (mox_pobj_get_subfun_min_max_value(sid, &mn, &mx) != 0) {
            MOX_LOG_ERR(Q3_TAG, "no range for sid %d\n", sid);
            return em_q3_err_hw;
        }
        lo = mn;
        hi = mx;
    }
    if (!mox_prtl_q3_in_range(value, lo, hi))
        return em_q3_err_range;
    int bytes = mox_pobj_get_subfun_value_bytes(board_type, sid);
    // A non-positive byte count marks a special row: reset, resolution and setup numbers get a
    // fixed width and a second range check, and any other such id is refused.
    if (bytes <= 0) {
        // Rows of a special format: what a card takes for them.
        if (sid == em_subfun_reset)
            bytes = 1, lo = 1, hi = 2;
        else if (sid == em_subfun_out_resolution)
            bytes = 9, lo = 0, hi = 56;
        else if (sid == em_subfun_restore_setup || sid == em_subfun_recall_setup)
            bytes = 1, lo = 0, hi = 128;
        else
            return em_q3_err_hw;
        if (!mox_prtl_q3_in_range(value, lo, hi))
            return em_q3_err_range;
    }
    if (bytes > 4 && sid != em_subfun_out_resolution)
        return em_q3_err_hw;
    if (sid == em_subfun_out_resolution) {
        // One bit per resolution: byte value / 7, bit value % 7.
        memset(raw, 0, 9);
        // Value 20 sets bit 6 of byte 2, which is 0x40, and the other eight bytes stay zero.
        raw[value / 7] = static_cast<uint8_t>(1u << (value % 7));
    } else {
        for (int i = 0; i < bytes; ++i)
            raw[i] = static_cast<uint8_t>((value >> (7 * (bytes - 1 - i))) & 0x7F);
    }
    *len = bytes;
    return 0;
}

void mox_prtl_q3_get_module_func(const MOX_Q3_REQ& req)
{
    long v[3];
    char c[1];
    if (mox_prtl_q3_scan(std::string(req.params).c_str(), "%d,%d,%d%c", v, c) != 4 || c[0] != ' ')
        return req.err(em_q3_err_form);
    int err = func_target(v);
    if (err != 0)
        return req.err(err);
    uint8_t side = static_cast<uint8_t>(v[1]), phy = static_cast<uint8_t>(v[2]), sid = static_cast<uint8_t>(v[0]);
    uint8_t buf[kFuncBufLen];
    int len = 0;
    char value[32];
    // The card's first answer byte must not be kCardRefused, and its bytes are formatted for the
    // port's board type; any failure along the way is reported as a hardware error.
    if (mox_dst_user_cmd80_02(side, phy, sid, buf, sizeof buf, &len) != 0 || len < 1 || buf[0] == kCardRefused ||
        mox_pobj_format_subfun_get_value(board_type_of(side, phy), sid, buf, len, value, sizeof value) <= 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%ld,%ld,%ld,%s", v[0], v[1], v[2], value);
}

void mox_prtl_q3_set_module_func(const MOX_Q3_REQ& req)
{
    long v[4];
    char c[1];
    if (mox_prtl_q3_scan(std::string(req.params).c_str(), "%d,%d,%d,%d%c", v, c) != 5 || c[0] != ' ')
        return req.err(em_q3_err_form);
    int err = func_target(v);
    if (err != 0)
        return req.err(err);
    uint8_t side = static_cast<uint8_t>(v[1]), phy = static_cast<uint8_t>(v[2]), sid = static_cast<uint8_t>(v[0]);
    uint8_t raw[9];
    int len = 0;
    err = mox_prtl_q3_module_func_bytes(board_type_of(side, phy), sid, v[3], raw, &len);
    // The port may still refuse a value that passed the range checks.
    if (err == 0 && mox_dev_port_refuses_subfun_value(side, phy, sid, v[3]))
        err = em_q3_err_hw;
    if (err != 0)
        return req.err(err);
    // Reset with value 2 asks for the factory handling after the write, and every other write asks
    // for a refresh.
    MTX_PARAM_AFTER after = sid == em_subfun_reset && v[3] == 2 ? em_mtx_after_factory : em_mtx_after_refresh;
    if (mox_mtx_port_param(side, phy, sid, raw, len, after) != 0) {
        MOX_LOG_ERR(Q3_TAG, "don't support sid %d on %d,%d\n", sid, side, phy);
        return req.err(em_q3_err_hw);
    }
    req.reply_fmt("%ld,%ld,%ld,%ld", v[0], v[1], v[2], v[3]);
}
