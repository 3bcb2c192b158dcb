// Q3 framing, dispatch and replies.
//
// Sections: state and slots; framing; line splitting; dispatch; reply
// helpers; handshake and deferred upgrade reply; greeting; HELP.
#include "mox_prtl_q3.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_devupdate.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_prtl_q3_args.h"

// Runs the Q3 text protocol on one port. mox_prtl_q3_init allocates the per-port state and fills
// the slots. unpage collects bytes between '#' and CR into cmdinfo.cmd_buff and returns a length
// once a line is complete; handle_page then splits the line into an optional "NN@" address and
// '|'-separated commands, looks up each command's row, applies the busy and parameter rules and
// calls the row's handler with a MOX_Q3_REQ. The reply helpers build "~NN@NAME ..." lines, mostly
// inside cmd_buff. While the mode is packet, framing and handling go to the ops installed by
// mox_prtl_q3_set_packet_ops.
#define Q3_TAG "prtl_q3"

namespace {
// Pause after each HELP line so that slow serial peers are not overrun.
constexpr uint32_t kHelpLinePauseMs = 100;
// Name that get_order gives an empty or lone-space command; like every name it produces, it ends
// in a space.
constexpr const char* kHandshakeName = "# ";

// All null until mox_prtl_q3_set_packet_ops is called; then setmode refuses packet mode, and
// unpage and handle_page do nothing in that mode.
MOX_STRUCT_Q3_PACKET_OPS m_mox_prtl_q3_packet_ops = {nullptr, nullptr, nullptr};

// Null for a null port; every entry point tests the result before touching the state.
MOX_STRUCT_Q3_GLOBAL_VALU* state_of(PORT_PARAM* port)
{
    if (port == nullptr)
        return nullptr;
    return static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port->global_variable);
}

// "~NN@NAME " for command id: a '?' in the table name becomes the space that
// ends the header.
int build_header(int dev_addr, int id, char* out, size_t size)
{
    const MOX_STRUCT_Q3_CMD_ARRAY* entry = mox_prtl_q3_cmd_entry(id);
    // An unknown id answers under the end-of-list row, so the header always has a name.
    if (entry == nullptr)
        entry = mox_prtl_q3_cmd_entry(e_mox_prtl_q3_end_of_list);
    char name[MOX_Q3_NAME_BUFF_LEN];
    // Copied so that the '?' edit never touches the table; a longer name is cut to the buffer.
    snprintf(name, sizeof name, "%s", entry->cmdname);
    char* q = strchr(name, '?');
    if (q != nullptr) {
        q[0] = ' ';
        q[1] = '\0';
    }
    // Example: address 5 and a table name "VID?" give "~05@VID ".
    int n = snprintf(out, size, "~%02d@%s", dev_addr, name);
    // snprintf returns the untruncated length, so it is clamped to the bytes really stored (size
    // 64, 70 wanted: 63); callers append at this offset.
    return n < 0 ? 0 : (static_cast<size_t>(n) >= size ? static_cast<int>(size) - 1 : n);
}

int build_header(const MOX_STRUCT_Q3_CMD& cmd, char* out, size_t size)
{
    return build_header(cmd.dev_addr, cmd.cmd_id, out, size);
}

// "~NN@NAME text\r\n" under command id, formatted in the reply buffer.
void send_text(PORT_PARAM* port, MOX_STRUCT_Q3_CMD& cmd, int id, const char* text)
{
    char hdr[64];
    size_t hl = static_cast<size_t>(build_header(cmd.dev_addr, id, hdr, sizeof hdr));
    size_t tl = strlen(text);
    // Needs room for the header, the text, CR LF and the terminator that the memcpy below also
    // copies.
    if (hl + tl + 2 < sizeof cmd.cmd_buff) {
        // The text may be the parameter text itself, inside cmd_buff.
        memmove(cmd.cmd_buff + hl, text, tl);
        // The header goes in only after the memmove, so a text that lies inside cmd_buff is moved
        // before the header overwrites its start.
        memcpy(cmd.cmd_buff, hdr, hl);
        memcpy(cmd.cmd_buff + hl + tl, "\r\n", 3);
        mox_prtl_q3_write(port, cmd.cmd_buff, static_cast<int>(hl + tl + 2));
        return;
    }
    // Too long for the reply buffer: send it in pieces rather than cut it.
    mox_prtl_q3_write(port, hdr, static_cast<int>(hl));
    mox_prtl_q3_write(port, text, tl > INT_MAX ? INT_MAX : static_cast<int>(tl));
    mox_prtl_q3_write(port, "\r\n", 2);
}

// "~NN@NAME ERR nnn\r\n" under command id.
void send_err(PORT_PARAM* port, MOX_STRUCT_Q3_CMD& cmd, int id, int err)
{
    // Also kept in error_flag; %03d turns 7 into "ERR 007".
    cmd.error_flag = static_cast<uint16_t>(err);
    int hl = build_header(cmd.dev_addr, id, cmd.cmd_buff, sizeof cmd.cmd_buff);
    int n = snprintf(cmd.cmd_buff + hl, sizeof cmd.cmd_buff - static_cast<size_t>(hl), "ERR %03d\r\n",
                     cmd.error_flag);
    mox_prtl_q3_write(port, cmd.cmd_buff, hl + n);
}

// Run after each command so the next one in the list starts with no id or error left over;
// cmd_buff is left as it is.
void reset_command(MOX_STRUCT_Q3_CMD& cmd)
{
    cmd.all_data_len = 0;
    cmd.cmd_id = 0;
    cmd.error_flag = 0;
}

// The row's parameter rule against the split parameter text (length 1 = none).
bool params_allowed(const MOX_STRUCT_Q3_CMD_ARRAY& entry, const MOX_STRUCT_Q3_CMD& cmd)
{
    // all_data_len comes from mox_prtl_q3_delet_SP and counts the trailing space, so "" becomes "
    // " with length 1 and "1,2" becomes "1,2 " with length 4.
    switch (entry.params) {
    case em_q3_params_none:
        return cmd.all_data_len <= 1;
    case em_q3_params_needed:
        return cmd.all_data_len > 1;
    default:
        return true;
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// State and slots

int mox_prtl_q3_init(void** global_variable_out, PRTL_INTERFACE* interface)
{
    if (global_variable_out == nullptr || interface == nullptr) {
        MOX_LOG_ERR(Q3_TAG, "parameter error!\n");
        return -1;
    }
    // calloc leaves every other field zero, including the packet temp file pointer that destroy
    // and unpage test.
    auto* g = static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(calloc(1, sizeof(MOX_STRUCT_Q3_GLOBAL_VALU)));
    if (g == nullptr) {
        MOX_LOG_ERR(Q3_TAG, "err:malloc\n");
        return -1;
    }
    g->mode = em_q3_mode_normal;
    // Replies use address 1 until a line names another.
    g->cmdinfo.dev_addr = 1;
    *global_variable_out = g;
    interface->unpage = mox_prtl_q3_unpage;
    interface->handle_page = mox_prtl_q3_handle_page;
    interface->say_hello = mox_prtl_q3_hello;
    // No IAP hook: upgrade outcomes reach the client through the handshake reply instead.
    interface->iap_message = nullptr;
    interface->get_status = mox_prtl_q3_handle_get_status;
    return 0;
}

int mox_prtl_q3_destroy(void** global_variable)
{
    if (global_variable == nullptr || *global_variable == nullptr)
        return -1;
    auto* g = static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(*global_variable);
    // Closes a temp file left open by a transfer that never ended.
    if (g->packetinfo.tmpfile_id != nullptr)
        fclose(g->packetinfo.tmpfile_id);
    free(g);
    *global_variable = nullptr;
    return 0;
}

int mox_prtl_q3_handle_get_status(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    // The state's mode as an int, or 0 without state.
    return g == nullptr ? 0 : static_cast<int>(g->mode);
}

void mox_prtl_q3_set_packet_ops(const MOX_STRUCT_Q3_PACKET_OPS* ops)
{
    // A null table resets all three hooks, which disables packet mode.
    if (ops == nullptr)
        m_mox_prtl_q3_packet_ops = {nullptr, nullptr, nullptr};
    else
        m_mox_prtl_q3_packet_ops = *ops;
}

int mox_prtl_q3_setmode(PORT_PARAM* port, int mode)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    // Accepts only values from em_q3_mode_normal through em_q3_mode_other.
    if (g == nullptr || mode < em_q3_mode_normal || mode > em_q3_mode_other)
        return -1;
    if (mode == em_q3_mode_packet) {
        // Without a packet handler the port could only sit deaf until the
        // time-out; refuse instead.
        if (m_mox_prtl_q3_packet_ops.unpage == nullptr || m_mox_prtl_q3_packet_ops.handle == nullptr)
            return -1;
        // Start time of the transfer; unpage ends packet mode once more than
        // MOX_Q3_PACKET_TIMEOUT_S seconds have passed.
        g->packetinfo.timeout = static_cast<uint32_t>(mox_btool_get_runtimesec());
        // Whatever the client sent before the switch is not part of a packet.
        char c;
        // Reads one byte at a time until read returns something other than 1.
        while (port->read != nullptr && port->read(port->fd, &c, 1, port->special_param) == 1) {
        }
    }
    g->mode = static_cast<MOX_EM_Q3_MODE>(mode);
    return 0;
}

int mox_prtl_q3_getmode(PORT_PARAM* port)
{
    return mox_prtl_q3_handle_get_status(port);
}

// ---------------------------------------------------------------------------
// Framing

int mox_prtl_q3_frame_byte(MOX_STRUCT_Q3_CMD* cmd, unsigned char byte)
{
    // Letters are folded to upper case, parameters included, so names and keywords match in one
    // case.
    if (byte >= 'a' && byte <= 'z')
        byte = static_cast<unsigned char>(byte - 'a' + 'A');
    // A '#' starts a new line wherever it comes, discarding any partial one; -1 means no line is
    // ready.
    if (byte == '#') {
        memset(cmd->cmd_buff, 0, sizeof cmd->cmd_buff);
        cmd->get_count = 0;
        cmd->cmd_count_flag = 1;
        return -1;
    }
    // A CR outside a line is ignored, and so is the LF that follows a CR, because the line has
    // already ended.
    if (byte == '\r') {
        if (cmd->cmd_count_flag != 1)
            return -1;
        cmd->cmd_buff[cmd->get_count & MOX_Q3_CMD_BUFF_MASK] = '\0';
        // The length counts the terminator: "#VID 1\r" stores "VID 1" and returns 6; "#\r" returns
        // 1.
        cmd->all_data_len = static_cast<uint16_t>(cmd->get_count + 1);
        cmd->cmd_count_flag = 0;
        cmd->get_count = 0;
        return cmd->all_data_len;
    }
    // Bytes before the first '#' are dropped.
    if (cmd->cmd_count_flag == 1) {
        cmd->cmd_buff[cmd->get_count & MOX_Q3_CMD_BUFF_MASK] = static_cast<char>(byte);
        // An over-long line wraps inside the buffer instead of overrunning it.
        cmd->get_count = static_cast<uint16_t>((cmd->get_count + 1) & MOX_Q3_CMD_BUFF_MASK);
    }
    return -1;
}

// -2 tells the caller to stop the port (no state, no read callback or a failed read), -1 means
// nothing yet, and a positive value is a complete line waiting in cmd_buff.
int mox_prtl_q3_unpage(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr || port->read == nullptr) {
        MOX_LOG_ERR(Q3_TAG, "parameter error!\n");
        return -2;
    }
    if (g->mode == em_q3_mode_packet) {
        uint32_t now = static_cast<uint32_t>(mox_btool_get_runtimesec());
        // Unsigned subtraction keeps the age right even when the seconds counter wraps.
        if (now - g->packetinfo.timeout > MOX_Q3_PACKET_TIMEOUT_S) {
            MOX_LOG_ERR(Q3_TAG, "packet mode time out\n");
            // Time-out: back to normal mode, abort hook, temp file closed, the transfer owner
            // cleared for this thread, and framing reset so that stray packet bytes cannot start a
            // line half-way.
            g->mode = em_q3_mode_normal;
            if (m_mox_prtl_q3_packet_ops.abort != nullptr)
                m_mox_prtl_q3_packet_ops.abort(port);
            if (g->packetinfo.tmpfile_id != nullptr) {
                fclose(g->packetinfo.tmpfile_id);
                g->packetinfo.tmpfile_id = nullptr;
            }
            mox_ctc_clr_packetporcess(pthread_self());
            g->cmdinfo.cmd_count_flag = 0;
            g->cmdinfo.get_count = 0;
            return -1;
        }
        if (m_mox_prtl_q3_packet_ops.unpage == nullptr)
            return -1;
        return m_mox_prtl_q3_packet_ops.unpage(port);
    }
    char c;
    // One byte per call; the caller polls again.
    int r = port->read(port->fd, &c, 1, port->special_param);
    if (r < 0)
        return -2;
    if (r == 0)
        return -1;
    return mox_prtl_q3_frame_byte(&g->cmdinfo, static_cast<unsigned char>(c));
}

// ---------------------------------------------------------------------------
// Line splitting

int mox_prtl_q3_get_dev_address(char* line, int* address_out, char** rest_out)
{
    if (line == nullptr || address_out == nullptr || rest_out == nullptr)
        return -1;
    char* at = strchr(line, '@');
    // Without '@' the address is 1 and the whole line holds commands.
    if (at == nullptr) {
        *address_out = 1;
        *rest_out = line;
        return 0;
    }
    *address_out = static_cast<int>(mox_prtl_q3_number_at(line));
    *rest_out = at + 1;
    return 0;
}

int mox_prtl_q3_get_order(char* text, char* name_out, int name_size, char* params_out,
                          int params_size, char** next_out)
{
    if (text == nullptr || name_out == nullptr || params_out == nullptr || next_out == nullptr ||
        name_size < 3 || params_size < 2)
        return -1;
    // Zeroed so that a copy cut short below is still terminated.
    memset(name_out, 0, static_cast<size_t>(name_size));
    memset(params_out, 0, static_cast<size_t>(params_size));
    // Cuts the list in place at the first '|'; next_out lets the caller walk the remaining
    // commands one call at a time.
    char* bar = strchr(text, '|');
    *next_out = nullptr;
    if (bar != nullptr) {
        *bar = '\0';
        *next_out = bar + 1;
    }
    if (text[0] == '\0' || (text[0] == ' ' && text[1] == '\0')) {
        snprintf(name_out, static_cast<size_t>(name_size), "%s", kHandshakeName);
        params_out[0] = ' ';
        return 0;
    }
    char* sp = strchr(text, ' ');
    // A name followed only by a space, with more commands after the '|', is refused; the
    // dispatcher then stops, dropping the rest of the line.
    if (sp != nullptr && sp[1] == '\0' && bar != nullptr)
        return -1;
    size_t nlen = sp != nullptr ? static_cast<size_t>(sp - text) : strlen(text);
    // Name, its space and the terminator must fit.
    if (nlen > static_cast<size_t>(name_size) - 2)
        nlen = static_cast<size_t>(name_size) - 2;
    memcpy(name_out, text, nlen);
    name_out[nlen] = ' ';
    name_out[nlen + 1] = '\0';
    // With no space there are no parameters, and params_out becomes " ".
    const char* params = sp != nullptr ? sp + 1 : "";
    size_t plen = strlen(params);
    if (plen > static_cast<size_t>(params_size) - 2)
        plen = static_cast<size_t>(params_size) - 2;
    memcpy(params_out, params, plen);
    params_out[plen] = ' ';
    params_out[plen + 1] = '\0';
    return 0;
}

int mox_prtl_q3_delet_SP(char* text, int size)
{
    if (text == nullptr || size < 2)
        return 0;
    // Forces a terminator at the last byte before any string call.
    text[size - 1] = '\0';
    mox_btool_del_str_sp(text);
    size_t len = strlen(text);
    if (len > static_cast<size_t>(size) - 2)
        len = static_cast<size_t>(size) - 2;
    // One space is appended after the text returned by mox_btool_del_str_sp; the return value
    // counts it, so it is at least 1 whenever size is at least 2.
    text[len] = ' ';
    text[len + 1] = '\0';
    return static_cast<int>(len + 1);
}

// ---------------------------------------------------------------------------
// Dispatch

void mox_prtl_q3_handle_page(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // The busy mark covers all handling of the line, handlers included.
    mox_ctc_set_busy();
    if (g->mode == em_q3_mode_packet) {
        if (m_mox_prtl_q3_packet_ops.handle != nullptr)
            m_mox_prtl_q3_packet_ops.handle(port);
    } else {
        mox_prtl_q3_handle_normal(port);
    }
    mox_ctc_clr_busy();
}

void mox_prtl_q3_handle_normal(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_STRUCT_Q3_CMD& cmd = g->cmdinfo;
    char line[MOX_Q3_CMD_BUFF_LEN];
    // A copy is needed because get_order writes the name and parameters into cmd_buff, which would
    // overwrite the line still being split.
    memcpy(line, cmd.cmd_buff, sizeof line);
    line[sizeof line - 1] = '\0';

    int addr = 1;
    char* rest = line;
    mox_prtl_q3_get_dev_address(line, &addr, &rest);
    // An address outside 1 to 255 gets a format error under address 1, and none of the line's
    // commands run.
    if (addr < 1 || addr > 255) {
        cmd.dev_addr = 1;
        cmd.error_flag = em_q3_err_form;
        mox_prtl_q3_no_cmd(port);
        reset_command(cmd);
        return;
    }
    cmd.dev_addr = static_cast<uint16_t>(addr);

    for (char* text = rest; text != nullptr;) {
        char* next = nullptr;
        if (mox_prtl_q3_get_order(text, cmd.name_buff, sizeof cmd.name_buff, cmd.cmd_buff,
                                  sizeof cmd.cmd_buff, &next) != 0)
            break;
        // Advanced before any handling, so every continue below moves on to the next command.
        text = next;
        cmd.all_data_len = static_cast<uint16_t>(mox_prtl_q3_delet_SP(cmd.cmd_buff, sizeof cmd.cmd_buff));
        // The one look-up: every rule below reads this row.
        const MOX_STRUCT_Q3_CMD_ARRAY* row = mox_prtl_q3_cmd_entry(mox_prtl_q3_cmd_lookup(cmd.name_buff));
        cmd.cmd_id = static_cast<uint16_t>(row->cmd_id);

        // An upgrade or a file transfer owns the device: nothing else runs,
        // except the uploads whose jobs wait for the running one. Card
        // programming owns the card line until the restart: only the
        // handshake, the programming command itself and the restart run.
        bool programming = mox_ctc_is_slotisp() && !row->runs_while_programming;
        if ((mox_ctc_is_iapwork() && !row->queues_upgrade) || mox_ctc_is_packetporcess() || programming) {
            // While an upgrade or transfer owns the device, the handshake gets no reply at all;
            // any other command, and anything during card programming, gets the busy error. Either
            // way the rest of the line is dropped.
            if (row->cmd_id != e_mox_prtl_q3_get_ok || programming) {
                cmd.error_flag = em_q3_err_busy;
                mox_prtl_q3_no_cmd(port);
            }
            reset_command(cmd);
            break;
        }

        // An unknown name gets the unknown error under the end-of-list id, and the next command
        // still runs.
        if (row->cmd_id == e_mox_prtl_q3_end_of_list || row->function_handel == nullptr) {
            MOX_LOG_ERR(Q3_TAG, "unknown cmd [%s] param [%s]\n", cmd.name_buff, cmd.cmd_buff);
            cmd.error_flag = em_q3_err_unknown;
            cmd.cmd_id = e_mox_prtl_q3_end_of_list;
            mox_prtl_q3_no_cmd(port);
            reset_command(cmd);
            continue;
        }
        size_t nlen = strlen(cmd.name_buff);
        // Names ending in "? " are not logged; the others are logged at debug level.
        if (nlen < 2 || cmd.name_buff[nlen - 2] != '?')
            MOX_LOG_DEBUG(Q3_TAG, "cmd [%s] param [%s]\n", cmd.name_buff, cmd.cmd_buff);
        // An abbreviation answers under its long form's name, errors included.
        const MOX_STRUCT_Q3_CMD_ARRAY* answers_as =
            row->reply_id != MOX_Q3_REPLY_OWN ? mox_prtl_q3_cmd_entry(row->reply_id) : row;
        cmd.cmd_id = static_cast<uint16_t>(answers_as->cmd_id);
        // The rule comes from the matched row, but the error goes out under answers_as, since
        // cmd_id already holds that id.
        if (!params_allowed(*row, cmd)) {
            mox_prtl_q3_reply_err(port, row->params_err);
            reset_command(cmd);
            continue;
        }
        // Handlers reply through req, whose row is answers_as, so an abbreviation's replies carry
        // the long name.
        const MOX_Q3_REQ req = {port, *answers_as, *g, cmd.cmd_buff, cmd.all_data_len};
        row->function_handel(req);
        reset_command(cmd);
    }
}

// ---------------------------------------------------------------------------
// Reply helpers

int mox_prtl_q3_write(PORT_PARAM* port, const char* buff, int len)
{
    if (port == nullptr || port->write == nullptr || buff == nullptr || len <= 0)
        return -1;
    return mox_ctc_port_write(port, buff, len);
}

int mox_prtl_q3_backheader(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return 0;
    // Leaves the header in cmd_buff and returns its length, so the caller can append the reply
    // text after it.
    return build_header(g->cmdinfo, g->cmdinfo.cmd_buff, sizeof g->cmdinfo.cmd_buff);
}

void mox_prtl_q3_s_back(PORT_PARAM* port, const char* text)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr || text == nullptr)
        return;
    // cmd_id is the id the dispatcher set for the running command.
    send_text(port, g->cmdinfo, g->cmdinfo.cmd_id, text);
}

void mox_prtl_q3_s_err(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    send_err(port, g->cmdinfo, g->cmdinfo.cmd_id, g->cmdinfo.error_flag);
}

std::string mox_prtl_q3_params(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return std::string();
    // Up to the terminator but never past the buffer.
    return std::string(g->cmdinfo.cmd_buff, strnlen(g->cmdinfo.cmd_buff, sizeof g->cmdinfo.cmd_buff));
}

void mox_prtl_q3_reply_err(PORT_PARAM* port, int err)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    g->cmdinfo.error_flag = static_cast<uint16_t>(err);
    mox_prtl_q3_s_err(port);
}

void mox_prtl_q3_reply_fmt(PORT_PARAM* port, const char* fmt, ...)
{
    char text[MOX_Q3_CMD_BUFF_LEN];
    va_list ap;
    va_start(ap, fmt);
    // A longer text is cut to MOX_Q3_CMD_BUFF_LEN - 1 characters before it is sent.
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    mox_prtl_q3_s_back(port, text);
}

void MOX_Q3_REQ::reply(const char* text) const
{
    // row.cmd_id is the request's own id, which as() may have changed.
    if (text != nullptr)
        send_text(port, state.cmdinfo, row.cmd_id, text);
}

void MOX_Q3_REQ::reply_fmt(const char* fmt, ...) const
{
    char text[MOX_Q3_CMD_BUFF_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0)
        reply(text);
}

void MOX_Q3_REQ::err(int e) const
{
    send_err(port, state.cmdinfo, row.cmd_id, e);
}

int MOX_Q3_REQ::write(const char* buff, int len) const
{
    return mox_prtl_q3_write(port, buff, len);
}

MOX_Q3_REQ MOX_Q3_REQ::as(int id) const
{
    const MOX_STRUCT_Q3_CMD_ARRAY* other = mox_prtl_q3_cmd_entry(id);
    // An id without a row keeps the current row, so replies still have a name.
    return {port, other != nullptr ? *other : row, state, params, params_len};
}

void mox_prtl_q3_unknown(const MOX_Q3_REQ& req)
{
    mox_prtl_q3_no_cmd(req.port);
}

void mox_prtl_q3_no_cmd(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_STRUCT_Q3_CMD& cmd = g->cmdinfo;
    MOX_LOG_ERR(Q3_TAG, "no cmd [%s] err %d\n", cmd.name_buff, cmd.error_flag);
    char out[32];
    // No command name in this reply: address 5 and error 3 give "~05@ ERR 003".
    int n = snprintf(out, sizeof out, "~%02d@ ERR %03d\r\n", cmd.dev_addr, cmd.error_flag);
    mox_prtl_q3_write(port, out, n);
}

// ---------------------------------------------------------------------------
// Handshake and deferred upgrade reply

void mox_prtl_q3_get_ok(const MOX_Q3_REQ& req)
{
    PORT_PARAM* port = req.port;
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    char out[32];
    int n = snprintf(out, sizeof out, "~%02d@ OK\r\n", g->cmdinfo.dev_addr);
    mox_prtl_q3_write(port, out, n);
    // The handshake also carries any finished upgrade's outcome.
    mox_prtl_q3_iapmsg(port);
}

int mox_prtl_q3_upgrademsg_decode(const unsigned char* data, size_t len,
                                  MOX_STRUCT_Q3_UPGRADEMSG* out)
{
    return mox_iap_msg_decode(data, len, out);
}

void mox_prtl_q3_iapmsg(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // Only when the global flag is exactly 1.
    if (g_mox_ctc_IAP_message_flag != 1) {
        MOX_LOG_DEBUG(Q3_TAG, "no upgrade message\n");
        return;
    }
    MOX_STRUCT_Q3_UPGRADEMSG rec;
    if (mox_iap_msg_read(MOX_Q3_UPGRADEMSG_PATH, &rec) != 0) {
        MOX_LOG_ERR(Q3_TAG, "no readable upgrade message in %s\n", MOX_Q3_UPGRADEMSG_PATH);
        return;
    }
    // A pending outcome leaves the flag set, so a later handshake announces it.
    if (rec.outcome == em_iap_msg_pending) {
        MOX_LOG_DEBUG(Q3_TAG, "upgrade [%s] not ended yet\n", rec.text);
        return;
    }
    const MOX_STRUCT_Q3_CMD_ARRAY* entry =
        rec.cmd_id < MOX_Q3_CMD_NUM ? mox_prtl_q3_cmd_entry(static_cast<int>(rec.cmd_id)) : nullptr;
    if (entry == nullptr) {
        MOX_LOG_ERR(Q3_TAG, "bad command id %u in upgrade message\n", rec.cmd_id);
        return;
    }
    int my_type = em_port_type_unknow;
    char p1[64] = "";
    char p2[64] = "";
    if (mox_ctc_get_upgrade_port(pthread_self(), &my_type, p1, p2) != 0) {
        MOX_LOG_DEBUG(Q3_TAG, "port of this thread unknown\n");
        return;
    }
    // Only a port of the same type as the one in the message hears the outcome; unknown and pip
    // ports never do.
    if (rec.port_type != my_type || my_type == em_port_type_unknow || my_type == em_port_type_pip) {
        MOX_LOG_DEBUG(Q3_TAG, "upgrade message for port type %d, this is %d\n", rec.port_type, my_type);
        return;
    }
    // The whole address: 10.0.0.1 is not the peer 10.0.0.12.
    if ((my_type == em_port_type_udp || my_type == em_port_type_tcp) && strcmp(rec.param1, p1) != 0) {
        MOX_LOG_DEBUG(Q3_TAG, "upgrade message for peer %s, this is %s\n", rec.param1, p1);
        return;
    }
    size_t tl = strlen(rec.text);
    // Trailing spaces are stripped so the reply ends "... OK" or "... ERR nnn" with no gap before
    // the result.
    while (tl > 0 && rec.text[tl - 1] == ' ')
        rec.text[--tl] = '\0';
    // The job's own outcome, as its result line told it; the text names
    // the upload it answers, as the LOAD's own error reply does.
    char out[512];
    int n = rec.outcome == em_iap_msg_ok
                ? snprintf(out, sizeof out, "~%02d@%s%s OK\r\n", g->cmdinfo.dev_addr, entry->cmdname, rec.text)
                : snprintf(out, sizeof out, "~%02d@%s%s ERR %03u\r\n", g->cmdinfo.dev_addr, entry->cmdname,
                           rec.text, rec.outcome);
    // Cleared before the write: the outcome is announced once, and whoever
    // has read the announcement sees the flag down.
    g_mox_ctc_IAP_message_flag = 0;
    mox_prtl_q3_write(port, out, n);
    if (rec.outcome == em_iap_msg_ok)
        MOX_LOG_NOTICE(Q3_TAG, "load ok back\n");
    else
        MOX_LOG_NOTICE(Q3_TAG, "load err %03u back\n", rec.outcome);
}

// ---------------------------------------------------------------------------
// Greeting

void mox_prtl_q3_hello(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    int n = mox_dup_bcast_get_q3_hello(g->hello_buff, sizeof g->hello_buff);
    if (n <= 0)
        return;
    // A longer count is cut to the buffer before writing.
    if (n > static_cast<int>(sizeof g->hello_buff))
        n = sizeof g->hello_buff;
    mox_prtl_q3_write(port, g->hello_buff, n);
}

// ---------------------------------------------------------------------------
// HELP

void mox_prtl_q3_qsort(int* ids, int left, int right)
{
    // In-place quicksort of command ids by their names (mox_btool_strcmp), with left and right
    // inclusive.
    if (ids == nullptr || left >= right)
        return;
    const char* pivot = mox_prtl_q3_cmd_entry(ids[(left + right) / 2])->cmdname;
    int i = left;
    int j = right;
    while (i <= j) {
        while (mox_btool_strcmp(mox_prtl_q3_cmd_entry(ids[i])->cmdname, pivot) < 0)
            ++i;
        while (mox_btool_strcmp(mox_prtl_q3_cmd_entry(ids[j])->cmdname, pivot) > 0)
            --j;
        if (i <= j) {
            int t = ids[i];
            ids[i] = ids[j];
            ids[j] = t;
            ++i;
            --j;
        }
    }
    mox_prtl_q3_qsort(ids, left, j);
    mox_prtl_q3_qsort(ids, i, right);
}

void mox_prtl_q3_get_help(const MOX_Q3_REQ& req)
{
    if (req.has_params())
        return req.err(em_q3_err_range);
    constexpr int kCount = MOX_Q3_HELP_LAST_ID - MOX_Q3_HELP_FIRST_ID + 1;
    int ids[kCount];
    // The HELP commands form the unbroken id range from MOX_Q3_HELP_FIRST_ID to
    // MOX_Q3_HELP_LAST_ID.
    for (int k = 0; k < kCount; ++k)
        ids[k] = MOX_Q3_HELP_FIRST_ID + k;
    mox_prtl_q3_qsort(ids, 0, kCount - 1);

    uint32_t total = 0;
    auto emit = [&](const char* buf, int n) {
        int w = req.write(buf, n);
        // Only bytes actually written are counted; a failed write adds nothing.
        if (w > 0)
            total += static_cast<uint32_t>(w);
    };
    char line[512];
    int n = snprintf(line, sizeof line, "~%02d@Device available protocol 7000 commands:\r\n",
                     req.state.cmdinfo.dev_addr);
    emit(line, n);
    for (int id : ids) {
        const MOX_STRUCT_Q3_CMD_ARRAY* e = mox_prtl_q3_cmd_entry(id);
        // A row with a syntax gets a 48-column description, a tab and the syntax; any other row
        // gets a 64-column description.
        if (e->help_syn[0] != '\0')
            n = snprintf(line, sizeof line, "%-16s%-48s\tsyntax:%s\r\n", e->cmdname, e->help_func,
                         e->help_syn);
        else
            n = snprintf(line, sizeof line, "%-16s%-64s\r\n", e->cmdname, e->help_func);
        emit(line, n);
        mox_hwwait_ms(kHelpLinePauseMs);
    }
    n = snprintf(line, sizeof line, "\r\nTo get help for command use: HELP\r\n");
    emit(line, n);
    // Kept in the port state for mox_prtl_q3_get_debug_help_num to report.
    req.state.help_byte_number = total;
}

void mox_prtl_q3_get_debug_help_num(const MOX_Q3_REQ& req)
{
    // Parameters here give a format error, whereas HELP gives a range error.
    if (req.has_params())
        return req.err(em_q3_err_form);
    char text[16];
    snprintf(text, sizeof text, "%u", req.state.help_byte_number);
    req.reply(text);
}
