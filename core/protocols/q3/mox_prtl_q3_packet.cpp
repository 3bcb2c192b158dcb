// Q3 packet mode and file transfer.
//
// Sections: owner table; transfer open and close; framing; one packet;
// GET; LOAD-INFO?; upgrade message record; LOAD and MODULE-LOAD.
#include "mox_prtl_q3_packet.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_file.h"
#include "mox_hwwait.h"
#include "mox_iap.h"
#include "mox_log.h"
#include "mox_prtl_q3_args.h"
#include "mox_prtl_q3_edid.h"

// Log tag used by every message of the packet and transfer code.
#define PKT_TAG "prtl_q3"

namespace {
// GET sends files in pieces with a pause after each, so that serial peers
// keep up.
constexpr size_t kGetPiece = 128;
// With 128-byte pieces and 60 ms after each, a 1 KiB file spends about 480 ms in pauses.
constexpr uint32_t kGetPieceMs = 60;
// A GET name for /tmp must be shorter than this (with its trailing space).
constexpr size_t kGetNameMax = 32;
// A joined directory/name path must be 5 to 127 characters long, or the GET is refused.
constexpr size_t kGetPathMin = 5;
constexpr size_t kGetPathMax = 127;

// The commands that may own a transfer and what completes it.
struct PacketOwner {
    // Id of the command that opened the transfer, matched against the packet state's owner id.
    uint16_t cmd_id;
    // Called once when the transfer ends, whether it completed or failed.
    MOX_Q3_PACKET_DONE_FN done;
};
const PacketOwner m_mox_prtl_q3_packet_owner[] = {
    {e_mox_prtl_q3_set_ldedid, mox_prtl_q3_set_ldedid_done},
    {e_mox_prtl_q3_set_load, mox_prtl_q3_set_load_done},
};

// Files the web server stored, for MODULE-LOAD.
#define MOX_Q3_WEB_UPLOAD_DIR "/tmp/www"

struct WebFile {
    // Compared with the whole parameter text, so only these exact spellings select a web file.
    const char* param;  // upper-cased parameter text, with its trailing space
    const char* file;
};
const WebFile m_mox_prtl_q3_web_files[] = {
    {"CONFIGURATION.JSON ", "configuration.json"},
    {"CONFIG_LOG.JSON ", "config_log.json"},
    {"METADATA.JSON ", "metadata.json"},
};

// A descriptor closed when it goes out of scope.
struct FdGuard {
    int fd;
    // A negative descriptor means nothing is open and nothing is closed.
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
    // Copying is deleted so each descriptor is closed by one guard only.
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
};

// Each port keeps its protocol state behind global_variable. A null port gives null.
MOX_STRUCT_Q3_GLOBAL_VALU* state_of(PORT_PARAM* port)
{
    if (port == nullptr)
        return nullptr;
    return static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port->global_variable);
}

// Reads two bytes big-endian: 0x01,0x02 gives 0x0102.
uint16_t be16(const char* p)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

void ack(PORT_PARAM* port, uint16_t id, int err)
{
    char out[32];
    // The packet id is written as four hex digits: id 10 with error 5 gives "~000A ERR 005\r\n".
    int n = err == 0 ? snprintf(out, sizeof out, "~%04X OK\r\n", id)
                     : snprintf(out, sizeof out, "~%04X ERR %03d\r\n", id, err);
    mox_prtl_q3_write(port, out, n);
}

// A failed packet ends the transfer: acknowledge it with its error, then
// let the owner answer.
int fail(PORT_PARAM* port, MOX_STRUCT_Q3_PACKET& pk, uint16_t id, int err, MOX_Q3_PACKET_DONE_FN done)
{
    // The error is recorded before done runs, so the owner sees that the transfer failed.
    pk.error_flag = static_cast<uint16_t>(err);
    ack(port, id, err);
    done(port);
    return 1;
}

void close_tmpfile(MOX_STRUCT_Q3_PACKET& pk)
{
    if (pk.tmpfile_id != nullptr) {
        fclose(pk.tmpfile_id);
        pk.tmpfile_id = nullptr;
    }
}

// "~NN@GET " and more, written in one piece.
void get_line(PORT_PARAM* port, const char* fmt, const char* name, long size = 0)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    const MOX_STRUCT_Q3_CMD_ARRAY* e = mox_prtl_q3_cmd_entry(e_mox_prtl_q3_get_getfile);
    char out[320];
    // The line starts with the two-digit device address and the GET command name, and fmt supplies
    // the rest. A line too long for the buffer is cut one byte short of it.
    int n = snprintf(out, sizeof out, "~%02d@%s", g->cmdinfo.dev_addr, e->cmdname);
    n += snprintf(out + n, sizeof out - static_cast<size_t>(n), fmt, name, size);
    if (n >= static_cast<int>(sizeof out))
        n = static_cast<int>(sizeof out) - 1;
    mox_prtl_q3_write(port, out, n);
}
}  // namespace

void mox_prtl_q3_packet_install()
{
    // The table is static, so the pointer handed over stays valid for the life of the program.
    static const MOX_STRUCT_Q3_PACKET_OPS ops = {mox_prtl_q3_packet_unpage, mox_prtl_q3_handle_packet,
                                                 mox_prtl_q3_packet_abort};
    mox_prtl_q3_set_packet_ops(&ops);
}

// ---------------------------------------------------------------------------
// Transfer open and close

int mox_prtl_q3_packet_begin(PORT_PARAM* port, uint16_t owner_id, uint32_t total, const char* text)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    // An empty transfer is refused, as is a missing port state or text.
    if (g == nullptr || text == nullptr || total == 0)
        return em_q3_err_range;
    MOX_STRUCT_Q3_PACKET& pk = g->packetinfo;
    // A temporary file left by an earlier transfer is closed before the state is reset.
    close_tmpfile(pk);
    snprintf(g->packet_text, sizeof g->packet_text, "%s", text);
    pk.cmd_id = owner_id;
    // The framer raises prev_packet_id before each header, so starting at 0 makes the first
    // expected packet id 1.
    pk.prev_packet_id = 0;
    pk.current_size = 0;
    pk.error_flag = 0;
    pk.tatol_size = total;
    pk.tmpfile_id = tmpfile();
    if (pk.tmpfile_id == nullptr) {
        MOX_LOG_ERR(PKT_TAG, "tmpfile failed: %s\n", strerror(errno));
        return em_q3_err_tmpfile;
    }
    // Two ports may pass the busy rule at the same moment: only the one that
    // became the owner goes on.
    mox_ctc_set_packetporcess(pthread_self());
    if (!pthread_equal(mox_ctc_get_packetporcess(), pthread_self())) {
        close_tmpfile(pk);
        return em_q3_err_busy;
    }
    // The frame counters are cleared so the first byte in packet mode starts a new frame.
    g->cmdinfo.cmd_count_flag = 0;
    g->cmdinfo.get_count = 0;
    // If the mode switch fails, the temporary file and the ownership taken above are both
    // released.
    if (mox_prtl_q3_setmode(port, em_q3_mode_packet) != 0) {
        close_tmpfile(pk);
        mox_ctc_clr_packetporcess(pthread_self());
        return em_q3_err_tmpfile;
    }
    return 0;
}

void mox_prtl_q3_packet_end(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // This is the counterpart of packet_begin: the temporary file is closed, the port returns to
    // normal mode and this thread gives up ownership.
    close_tmpfile(g->packetinfo);
    g->cmdinfo.cmd_count_flag = 0;
    g->cmdinfo.get_count = 0;
    mox_prtl_q3_setmode(port, em_q3_mode_normal);
    mox_ctc_clr_packetporcess(pthread_self());
}

void mox_prtl_q3_packet_abort(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_LOG_NOTICE(PKT_TAG, "transfer of %s dropped after %u of %u bytes\n", g->packet_text,
                   g->packetinfo.current_size, g->packetinfo.tatol_size);
    // Unlike packet_end, this leaves the port mode and the transfer owner as they are; only the
    // file and the frame counters are cleared.
    close_tmpfile(g->packetinfo);
    g->cmdinfo.cmd_count_flag = 0;
    g->cmdinfo.get_count = 0;
}

// ---------------------------------------------------------------------------
// Framing

int mox_prtl_q3_packet_frame_byte(MOX_STRUCT_Q3_GLOBAL_VALU* g, unsigned char byte, uint32_t now)
{
    MOX_STRUCT_Q3_CMD& cmd = g->cmdinfo;
    MOX_STRUCT_Q3_PACKET& pk = g->packetinfo;
    // The stages below hand a frame over at MOX_Q3_PACKET_MAX_FRAME bytes at
    // the latest; this only guards the buffer.
    if (cmd.get_count >= MOX_Q3_PACKET_MAX_FRAME) {
        cmd.get_count = 0;
        cmd.cmd_count_flag = 0;
    }
    cmd.cmd_buff[cmd.get_count++] = static_cast<char>(byte);
    // Every byte refreshes the packet timestamp.
    pk.timeout = now;
    auto hand_over = [&cmd](uint16_t len) {
        cmd.cmd_count_flag = 0;
        cmd.get_count = 0;
        cmd.all_data_len = len;
        return static_cast<int>(len);
    };
    if (cmd.cmd_count_flag == 0) {
        if (cmd.get_count < 2)
            return -1;
        // Stage 0 waits for the two id bytes. The expected id is one more than the last. On a
        // mismatch, prev_packet_id is set to 0xFFFF and a 2-byte frame is handed over at once.
        uint16_t id = be16(cmd.cmd_buff);
        pk.prev_packet_id = static_cast<uint16_t>(pk.prev_packet_id + 1);
        if (id != pk.prev_packet_id) {
            MOX_LOG_ERR(PKT_TAG, "PacketID Get=%d(0x%X), Want=%d;\n", id, id, pk.prev_packet_id);
            pk.prev_packet_id = 0xFFFF;
            return hand_over(2);
        }
        cmd.cmd_count_flag = 1;
        return -1;
    }
    if (cmd.cmd_count_flag == 1) {
        if (cmd.get_count < 4)
            return -1;
        // Stage 1 reads the length field L at bytes 2..3, and the frame is L + 4 bytes. Worked
        // case: L = 130 gives 134 bytes, namely 2 id, 2 length, 128 data and 2 CRC. A length that
        // would reach the buffer limit is clipped to it.
        uint32_t flen = static_cast<uint32_t>(be16(cmd.cmd_buff + 2)) + 4;
        if (flen > MOX_Q3_PACKET_MAX_FRAME - 1)
            flen = MOX_Q3_PACKET_MAX_FRAME;
        cmd.all_data_len = static_cast<uint16_t>(flen);
        cmd.cmd_count_flag = 2;
    }
    // -1 means the frame is incomplete. Otherwise the counters reset and the frame length is
    // returned.
    if (cmd.get_count < cmd.all_data_len)
        return -1;
    return hand_over(cmd.all_data_len);
}

int mox_prtl_q3_packet_unpage(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr || port->read == nullptr)
        return -2;
    char c;
    // Exactly one byte is read per call. -2 means a read error or a missing port or reader, and -1
    // means no byte yet.
    int r = port->read(port->fd, &c, 1, port->special_param);
    if (r < 0)
        return -2;
    if (r == 0)
        return -1;
    return mox_prtl_q3_packet_frame_byte(g, static_cast<unsigned char>(c),
                                         static_cast<uint32_t>(mox_btool_get_runtimesec()));
}

void mox_prtl_q3_handle_packet(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    // A transfer whose owner is in the table is completed by that owner's done function.
    for (const PacketOwner& o : m_mox_prtl_q3_packet_owner) {
        if (o.cmd_id == g->packetinfo.cmd_id) {
            mox_prtl_q3_packet_handle(port, o.done);
            return;
        }
    }
    // Not a transfer this build completes: answer under the owner's name
    // and give the port back.
    g->cmdinfo.cmd_id = g->packetinfo.cmd_id < MOX_Q3_CMD_NUM ? g->packetinfo.cmd_id
                                                              : static_cast<uint16_t>(e_mox_prtl_q3_end_of_list);
    g->cmdinfo.error_flag = em_q3_err_form;
    mox_prtl_q3_packet_end(port);
    mox_prtl_q3_s_err(port);
    g->cmdinfo.cmd_id = 0;
    g->cmdinfo.error_flag = 0;
}

// ---------------------------------------------------------------------------
// One packet

int mox_prtl_q3_packet_handle(PORT_PARAM* port, MOX_Q3_PACKET_DONE_FN done)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr || done == nullptr)
        return 0;
    MOX_STRUCT_Q3_CMD& cmd = g->cmdinfo;
    MOX_STRUCT_Q3_PACKET& pk = g->packetinfo;
    uint16_t id = be16(cmd.cmd_buff);
    // A 2-byte frame is the framing's verdict on the sequence; the number
    // test alone would let a packet numbered 0xFFFF through after it.
    if (cmd.all_data_len < 4 || id != pk.prev_packet_id) {
        MOX_LOG_ERR(PKT_TAG, "packet %d out of sequence (want %d)\n", id, pk.prev_packet_id);
        return fail(port, pk, id, em_q3_err_sequence, done);
    }
    // Packet 1 starts a new running CRC and clears the stored check value, so LOAD-INFO? reports
    // this transfer only.
    if (id == 1) {
        pk.checkout = 0;
        pk.reserved = 0;
    }
    uint16_t l = be16(cmd.cmd_buff + 2);
    // Below 2 there is not even room for the CRC.
    if (l > MOX_Q3_PACKET_MAX_L || l < 2)
        return fail(port, pk, id, em_q3_err_too_long, done);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(cmd.cmd_buff + 4);
    unsigned len = l - 2u;
    uint16_t got = be16(cmd.cmd_buff + 4 + len);
    uint16_t crc = mox_btool_do_crc16(0, data, len);
    // Peers rely on a CRC mismatch being accepted: it is only logged.
    if (crc != got)
        MOX_LOG_ERR(PKT_TAG, "Packet_ID_0x%04X(%d), DataLen=%d, CRC=%d(Get_%d);\n", id, id, len, crc, got);
    // The running CRC over all data is kept in reserved and reported by LOAD-INFO?.
    pk.reserved = mox_btool_do_crc16(pk.reserved, data, len);
    // Data past the announced total is acknowledged but not written. Worked case: with total 300
    // and 256 bytes stored, a 128-byte packet writes 44 bytes.
    uint32_t room = pk.tatol_size - pk.current_size;
    uint32_t n = len < room ? len : room;
    if (n > 0 && (pk.tmpfile_id == nullptr || fwrite(data, 1, n, pk.tmpfile_id) != n)) {
        MOX_LOG_ERR(PKT_TAG, "temporary file write failed\n");
        return fail(port, pk, id, em_q3_err_tmpfile, done);
    }
    pk.current_size += n;
    ack(port, id, 0);
    // The packet is acknowledged before done runs. The return value is 1 when the transfer ended,
    // by completion or failure, and 0 while more packets are expected.
    if (pk.current_size == pk.tatol_size) {
        pk.error_flag = 0;
        done(port);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// GET

int mox_prtl_q3_getfile_path(const char* name, const char* directory, char* out, size_t size)
{
    // The name must be a single path component: no '/', no "..", and not ".".
    if (name == nullptr || directory == nullptr || out == nullptr || name[0] == '\0' ||
        strchr(name, '/') != nullptr || strstr(name, "..") != nullptr || strcmp(name, ".") == 0)
        return -1;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", directory, name);
    // Worked case: "/tmp" and "a.bin" join to "/tmp/a.bin", 10 characters, which lies inside the
    // bounds.
    if (n < static_cast<int>(kGetPathMin) || n > static_cast<int>(kGetPathMax))
        return -1;
    char dir_real[PATH_MAX];
    char file_real[PATH_MAX];
    if (realpath(directory, dir_real) == nullptr || realpath(path, file_real) == nullptr)
        return -1;
    // A link may point to another file of the same folder, not out of it.
    size_t dl = strlen(dir_real);
    // The resolved file must sit directly in the resolved directory, with no further '/' after it.
    if (strncmp(file_real, dir_real, dl) != 0 || file_real[dl] != '/' ||
        strchr(file_real + dl + 1, '/') != nullptr)
        return -1;
    struct stat st;
    if (stat(file_real, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (strlen(file_real) + 1 > size)
        return -1;
    memcpy(out, file_real, strlen(file_real) + 1);
    return 0;
}

int mox_prtl_q3_get_getfile_other(PORT_PARAM* port, const char* name, const char* directory)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return -1;
    char path[PATH_MAX];
    FdGuard file(-1);
    struct stat st;
    if (mox_prtl_q3_getfile_path(name, directory, path, sizeof path) == 0)
        file.fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing, irregular or empty file gets the GET line with "ERR 012".
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        MOX_LOG_ERR(PKT_TAG, "GET %s/%s: no such file\n", directory, name);
        get_line(port, "%sERR 012\r\n", "");
        return -1;
    }
    long size = static_cast<long>(st.st_size);
    // The READY line carries the size. The OK line follows even if a read stops before that size
    // is sent.
    get_line(port, "%s,%ld READY\r\n", name, size);
    char piece[kGetPiece];
    long sent = 0;
    while (sent < size) {
        ssize_t r = read(file.fd, piece, sizeof piece);
        if (r <= 0)
            break;
        mox_prtl_q3_write(port, piece, static_cast<int>(r));
        sent += r;
        mox_hwwait_ms(kGetPieceMs);
    }
    get_line(port, "%s OK\r\n", name);
    return 0;
}

void mox_prtl_q3_get_getfile(const MOX_Q3_REQ& req)
{
    // The three web file names are matched first, by exact text, and served from the web
    // directory.
    for (const WebFile& w : m_mox_prtl_q3_web_files)
        if (strcmp(req.params, w.param) == 0) {
            mox_prtl_q3_get_getfile_other(req.port, w.file, MOX_Q3_GET_WEB_DIR);
            return;
        }
    // params_len includes the trailing space, so the bare name must be at most 30 characters.
    if (req.params_len >= kGetNameMax) {
        req.err(em_q3_err_tmpfile);
        return;
    }
    std::string name = req.params;
    if (!name.empty() && name.back() == ' ')
        name.pop_back();
    mox_prtl_q3_get_getfile_other(req.port, name.c_str(), MOX_Q3_GET_TMP_DIR);
}

// ---------------------------------------------------------------------------
// LOAD-INFO?

void mox_prtl_q3_get_load_info(const MOX_Q3_REQ& req)
{
    // Shows the running CRC of the received data next to the check value the LOAD completion
    // stored.
    req.reply_fmt("Packet_0x%04X, TmpFile_0x%04X", req.state.packetinfo.reserved, req.state.packetinfo.checkout);
}

// ---------------------------------------------------------------------------
// Upgrade message record

int mox_prtl_q3_upgrademsg_encode(const MOX_STRUCT_Q3_UPGRADEMSG* rec, unsigned char* out, size_t size)
{
    return mox_iap_msg_encode(rec, out, size);
}

int mox_prtl_q3_upgrademsg_build(PORT_PARAM* port, int cmd_id, unsigned char* out, size_t size, int* port_type)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr || out == nullptr)
        return -1;
    MOX_STRUCT_Q3_UPGRADEMSG rec;
    memset(&rec, 0, sizeof rec);
    // The record carries the command id, the kept transfer text and the port this thread
    // registered for the upgrade. If that lookup fails, the port type is unknown.
    rec.cmd_id = static_cast<uint32_t>(cmd_id);
    snprintf(rec.text, sizeof rec.text, "%s", g->packet_text);
    char p1[MOX_CTC_PORT_TEXT_LEN + 1] = "";
    char p2[MOX_CTC_PORT_TEXT_LEN + 1] = "";
    int type = em_port_type_unknow;
    if (mox_ctc_get_upgrade_port(pthread_self(), &type, p1, p2) != 0)
        type = em_port_type_unknow;
    rec.port_type = type;
    snprintf(rec.param1, sizeof rec.param1, "%s", p1);
    snprintf(rec.param2, sizeof rec.param2, "%s", p2);
    if (port_type != nullptr)
        *port_type = type;
    int n = mox_prtl_q3_upgrademsg_encode(&rec, out, size);
    if (n < 0)
        MOX_LOG_ERR(PKT_TAG, "upgrade message text [%s] not recordable\n", rec.text);
    // Returns the encoded length, or a negative value when the record cannot be encoded.
    return n;
}

int mox_prtl_q3_set_load_recored_appmsg(PORT_PARAM* port, int cmd_id, const char* path)
{
    if (path == nullptr)
        return -1;
    unsigned char data[MOX_Q3_UPGRADEMSG_MAX];
    int n = mox_prtl_q3_upgrademsg_build(port, cmd_id, data, sizeof data, nullptr);
    if (n < 0)
        return -1;
    // Replaced whole: bytes of a longer earlier record must not follow it.
    return mox_file_replace(path, data, static_cast<size_t>(n), 0644) == em_file_ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// LOAD and MODULE-LOAD

namespace {
// Hands a stored upload to the upgrade dispatcher with its own record of the
// port that asked. The record reaches the message file when the job ends,
// so a queued job never answers for another. 0, or the error to reply.
int post_job(PORT_PARAM* port, iap_obj* obj)
{
    unsigned char rec[MOX_Q3_UPGRADEMSG_MAX];
    int type = em_port_type_unknow;
    int n = mox_prtl_q3_upgrademsg_build(port, e_mox_prtl_q3_set_load, rec, sizeof rec, &type);
    // The record of the asking port travels with the job itself, not through shared state.
    mox_iap_set_origin(obj, rec, n, type);
    g_mox_ctc_IAP_message_flag = 0;
    // If the job cannot be posted, the stored upload is deleted and the request is answered as
    // busy.
    if (mox_iap_set_flag(obj, 1) != 0) {
        unlink(obj->fpath);
        return em_q3_err_busy;
    }
    return 0;
}

bool queue_full()
{
    // The queue counts as full only when more than MOX_IAP_QUEUE_LEN jobs are pending.
    return mox_iap_pending() > MOX_IAP_QUEUE_LEN;
}

void reply_kept_text(PORT_PARAM* port, const char* tail)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    // The reply is the kept command text followed by tail.
    std::string text = std::string(g->packet_text) + tail;
    mox_prtl_q3_s_back(port, text.c_str());
}
}  // namespace

void mox_prtl_q3_set_load(const MOX_Q3_REQ& req)
{
    // The text is repeated in every reply of the transfer.
    if (req.params_len > MOX_Q3_PACKET_TEXT_LEN)
        return req.err(em_q3_err_range);
    const char* comma = strchr(req.params, ',');
    // The size is the number after the first comma. Without a comma, the size stays 0 and
    // packet_begin refuses it as a range error.
    long size = comma != nullptr ? mox_prtl_q3_number_at(comma + 1) : 0;
    if (comma != nullptr && size < 2)
        return req.err(em_q3_err_too_long);
    if (mox_iap_cmdinfo_is_valid(req.params, nullptr) != 0)
        return req.err(em_q3_err_range);
    // Nothing is sent for a job that could not wait its turn.
    if (queue_full())
        return req.err(em_q3_err_busy);
    int err = mox_prtl_q3_packet_begin(req.port, e_mox_prtl_q3_set_load, static_cast<uint32_t>(size), req.params);
    if (err != 0)
        return req.err(err);
    // The READY reply repeats the kept command text.
    req.reply((std::string(req.state.packet_text) + "READY").c_str());
}

void mox_prtl_q3_set_load_done(PORT_PARAM* port)
{
    MOX_STRUCT_Q3_GLOBAL_VALU* g = state_of(port);
    if (g == nullptr)
        return;
    MOX_STRUCT_Q3_PACKET& pk = g->packetinfo;
    // A transfer that failed, a command text that no longer validates, or an upload the dispatcher
    // cannot store are all answered with the range error.
    int err = pk.error_flag != 0 ? em_q3_err_range : 0;
    iap_obj obj;
    mox_iap_class_init(&obj);
    if (err == 0 && (mox_iap_cmdinfo_is_valid(g->packet_text, &obj) != 0 ||
                     mox_iap_update_file(&obj, pk.tmpfile_id) != 0))
        err = em_q3_err_range;
    if (err == 0)
        MOX_LOG_NOTICE(PKT_TAG, "LOAD %s, %u bytes, check 0x%04X\n", obj.fname, obj.size, obj.check_value);
    // The file is stored from the temporary file before packet_end closes it, and the port leaves
    // packet mode before the job is posted.
    mox_prtl_q3_packet_end(port);
    pk.checkout = static_cast<uint16_t>(obj.check_value);
    if (err == 0)
        err = post_job(port, &obj);
    pk.error_flag = static_cast<uint16_t>(err);
    // The command id is set so any error reply goes out under LOAD.
    g->cmdinfo.cmd_id = e_mox_prtl_q3_set_load;
    if (err != 0) {
        char tail[16];
        snprintf(tail, sizeof tail, "ERR %03d", err);
        reply_kept_text(port, tail);
    }
    // On success the dispatcher answers once the job has run.
}

void mox_prtl_q3_set_update_file(const MOX_Q3_REQ& req)
{
    // The text is repeated in the replies of the job.
    if (req.params_len > MOX_Q3_PACKET_TEXT_LEN)
        return req.err(em_q3_err_range);
    iap_obj obj;
    if (mox_iap_cmdinfo_is_valid(req.params, &obj) != 0)
        return req.err(em_q3_err_range);
    // The name passed the dispatcher's rule: it cannot leave the folder.
    std::string path = std::string(MOX_Q3_WEB_UPLOAD_DIR "/") + obj.fname;
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        MOX_LOG_ERR(PKT_TAG, "open file(%s) failed!\n", path.c_str());
        return req.err(em_q3_err_not_uploaded);
    }
    struct stat st;
    // The stored upload must be a regular file of exactly the size named in the command before it
    // is handed over.
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == obj.size && mox_iap_update_file(&obj, f) == 0;
    fclose(f);
    if (!ok)
        return req.err(em_q3_err_range);
    // When the queue is full, the copy just made is deleted and the request is answered as busy.
    if (queue_full()) {
        unlink(obj.fpath);
        return req.err(em_q3_err_busy);
    }
    // The kept text becomes "name,size", so the job's record and this reply carry the same text.
    snprintf(req.state.packet_text, sizeof req.state.packet_text, "%s,%u", obj.fname, obj.size);
    int err = post_job(req.port, &obj);
    if (err != 0)
        return req.err(err);
    req.reply_fmt("%s,%u START", obj.fname, obj.size);
}
