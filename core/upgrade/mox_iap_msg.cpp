// The upgrade message record: its bytes, its files, and its resolution at
// start-up.
#include "mox_iap_msg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mox_fd.h"
#include "mox_file.h"
#include "mox_log.h"

#define MSG_TAG "iap"

namespace {

// Texts shorter than four bytes are refused by both encode and decode, so the 4..255 range holds
// in both directions.
const size_t k_min_text = 4;

// Stores v most significant byte first, the byte order of every integer in the record; get_u32
// reads it back the same way.
void put_u32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get_u32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The length of the record without its outcome.
size_t base_len(size_t text_len)
{
    // Command id and text length take 8 bytes, then the text, 4 bytes of port type and the two
    // 32-byte parameters: a 10-byte text gives 8 + 10 + 4 + 64 = 86 bytes, or 90 with an outcome.
    return 8 + text_len + 4 + 2 * MOX_IAP_MSG_PARAM_LEN;
}

}  // namespace

int mox_iap_msg_encode(const OBJ_MOX_IAP_MSG* rec, unsigned char* out, size_t size)
{
    if (rec == nullptr || out == nullptr)
        return -1;
    // Bounded by the array, so a text without a terminator is measured only up to its size and
    // then fails the 255 limit.
    size_t tl = strnlen(rec->text, sizeof rec->text);
    // The outcome is appended only when the job did not end well, so a success is always written
    // in the short form.
    size_t need = base_len(tl) + (rec->outcome != em_iap_msg_ok ? 4 : 0);
    if (tl < k_min_text || tl > MOX_IAP_MSG_TEXT_MAX || need > size)
        return -1;
    put_u32(out, rec->cmd_id);
    put_u32(out + 4, static_cast<uint32_t>(tl));
    unsigned char* p = out + 8;
    memcpy(p, rec->text, tl);
    p += tl;
    put_u32(p, static_cast<uint32_t>(rec->port_type));
    p += 4;
    // The parameter area is zeroed first, so a parameter shorter than 32 bytes is padded with
    // zeros and a full one is stored without a terminator.
    memset(p, 0, 2 * MOX_IAP_MSG_PARAM_LEN);
    memcpy(p, rec->param1, strnlen(rec->param1, MOX_IAP_MSG_PARAM_LEN));
    p += MOX_IAP_MSG_PARAM_LEN;
    memcpy(p, rec->param2, strnlen(rec->param2, MOX_IAP_MSG_PARAM_LEN));
    p += MOX_IAP_MSG_PARAM_LEN;
    if (rec->outcome != em_iap_msg_ok)
        put_u32(p, rec->outcome);
    return static_cast<int>(need);
}

int mox_iap_msg_decode(const unsigned char* data, size_t len, OBJ_MOX_IAP_MSG* out)
{
    if (data == nullptr || out == nullptr || len < 8)
        return -1;
    // Zeroing the whole record leaves a terminator after the 32 copied bytes of each 33-byte
    // parameter, and the text gets its own terminator below.
    memset(out, 0, sizeof *out);
    out->cmd_id = get_u32(data);
    uint32_t tl = get_u32(data + 4);
    // The length is checked against the whole base record before any copy, so a short file never
    // reads past len.
    if (tl < k_min_text || tl > MOX_IAP_MSG_TEXT_MAX || len < base_len(tl))
        return -1;
    const unsigned char* p = data + 8;
    memcpy(out->text, p, tl);
    out->text[tl] = '\0';
    p += tl;
    out->port_type = static_cast<int>(get_u32(p));
    p += 4;
    memcpy(out->param1, p, MOX_IAP_MSG_PARAM_LEN);
    p += MOX_IAP_MSG_PARAM_LEN;
    memcpy(out->param2, p, MOX_IAP_MSG_PARAM_LEN);
    p += MOX_IAP_MSG_PARAM_LEN;
    // A record of exactly base length reads as a success; bytes after the outcome are ignored.
    out->outcome = len >= base_len(tl) + 4 ? get_u32(p) : static_cast<uint32_t>(em_iap_msg_ok);
    return 0;
}

int mox_iap_msg_read(const char* path, OBJ_MOX_IAP_MSG* out)
{
    if (path == nullptr || out == nullptr)
        return -1;
    MoxFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    // A file longer than the largest record is read only up to that size, and decode judges what
    // was read.
    unsigned char data[MOX_IAP_MSG_MAX];
    size_t got = 0;
    while (got < sizeof data) {
        ssize_t r = read(fd.get(), data + got, sizeof data - got);
        // An interrupted read is retried; any other error or the end of the file stops reading.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return mox_iap_msg_decode(data, got, out);
}

int mox_iap_msg_write(const char* path, const OBJ_MOX_IAP_MSG* rec)
{
    unsigned char data[MOX_IAP_MSG_MAX];
    int n = mox_iap_msg_encode(rec, data, sizeof data);
    if (n < 0 || path == nullptr) {
        MOX_LOG_ERR(MSG_TAG, "upgrade message not recordable\n");
        return -1;
    }
    return mox_file_replace(path, data, static_cast<size_t>(n), 0644) == em_file_ok ? 0 : -1;
}

int mox_iap_msg_keep()
{
    return mox_file_copy(MOX_IAP_MSG_PATH, MOX_IAP_MSG_KEEP, 0644) == em_file_ok ? 0 : -1;
}

int mox_iap_msg_resume(bool job_done)
{
    OBJ_MOX_IAP_MSG rec;
    // The copy on flash is preferred, because it is the one a job ending in a restart left behind.
    bool kept = mox_iap_msg_read(MOX_IAP_MSG_KEEP, &rec) == 0;
    if (!kept && mox_iap_msg_read(MOX_IAP_MSG_PATH, &rec) != 0)
        return 0;
    // Answered once: a later restart does not announce it again.
    unlink(MOX_IAP_MSG_KEEP);
    // Only a pending job is decided by job_done: pending with job_done false becomes
    // em_iap_msg_failed (16), pending with true becomes a success.
    if (rec.outcome == em_iap_msg_pending) {
        rec.outcome = job_done ? em_iap_msg_ok : em_iap_msg_failed;
        MOX_LOG_NOTICE(MSG_TAG, "job [%s] ended %s\n", rec.text, job_done ? "well" : "in the saved program");
    } else if (!job_done) {
        return 0;
    }
    // Written to /tmp in every remaining case, so a record found only on flash reaches the file
    // the handshake reads; 1 only when that write succeeds.
    return mox_iap_msg_write(MOX_IAP_MSG_PATH, &rec) == 0 ? 1 : 0;
}
