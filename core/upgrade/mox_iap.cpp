// Upgrade dispatcher.
//
// Sections: names; working copy; queue and thread; outcome; progress; files.
#include "mox_iap.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_fd.h"
#include "mox_ex_iap.h"
#include "mox_fifo.h"
#include "mox_file.h"
#include "mox_log.h"

#define IAP_TAG "iap"

namespace {

// Marks of the file types in the load text, tested in this order.
struct TypeRule {
    // Up to three marks per rule; unused slots hold nullptr, and type_of skips them.
    const char* marks[3];
    EM_UPFILE_TYPE type;
};
// The first rule with any matching mark wins, so "TEST_QPTW_A.qmpt" is judged a QPTW file because
// its rule is tested before the QMPT rule.
const TypeRule k_type_rules[] = {
    {{"TEST_QPTW_", ".QPTW", ".qptw"}, em_upfile_qptw},
    {{".QMPT", ".qmpt", nullptr}, em_upfile_qmpt},
    {{".JSON", ".json", nullptr}, em_upfile_json},
};

// Second-generation containers start with this mark.
const char k_gen2_mark[] = "MOXUP000";
// Copy chunk size: a 1300-byte upload is copied as 512, 512 and 276 bytes.
const size_t k_copy_block = 512;

// A queued job: its own copy of the object, and ret, the reply flag given to mox_iap_set_flag (0
// makes finish send nothing).
struct Job {
    iap_obj obj;
    unsigned char ret;
};

// Also read by the guard's destructor, so the flag can only fall while the queue is seen empty
// under this lock.
std::mutex m_mtx;  // guards the queue, the running count and state
// Woken on every queued job and on stop.
std::condition_variable m_cond;
std::deque<Job> m_queue;
// 1 from the moment the thread pops a job until it has finished, so mox_iap_pending still counts a
// job that has left the queue.
int m_running = 0;
// The thread keeps waiting for jobs while this is true; clearing it ends the thread at its next
// wake-up.
bool m_state = false;
// Once set, later start calls return 0 without starting another thread.
bool m_started = false;
// Written by mox_iap_set_web_fid and read by mox_iap_announce without the queue mutex, hence
// atomic; -1 means no web pipe.
std::atomic<int> m_web_fid{-1};

// The upgrade-running flag: raised when a job is queued (so no command slips
// in between the upload and the job's start) and held while it runs; it
// falls once a job ends, whatever way, with no other job waiting.
class IapWorkGuard {
public:
    // The flag is usually already raised by mox_iap_set_flag; raising it again keeps it up for the
    // whole job.
    IapWorkGuard() { mox_ctc_set_iapwork(); }
    ~IapWorkGuard()
    {
        // The lock keeps this test ordered with mox_iap_set_flag pushing a job; if one is waiting,
        // the flag stays raised for it.
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_queue.empty())
            mox_ctc_clr_iapwork();
    }
    IapWorkGuard(const IapWorkGuard&) = delete;
    IapWorkGuard& operator=(const IapWorkGuard&) = delete;
};

// Searches the whole command text, size part included, so "A.qmpt,1024 " gives em_upfile_qmpt; no
// mark found gives em_upfile_unknown.
EM_UPFILE_TYPE type_of(const char* text)
{
    for (const TypeRule& r : k_type_rules)
        for (const char* m : r.marks)
            if (m != nullptr && strstr(text, m) != nullptr)
                return r.type;
    return em_upfile_unknown;
}

// The job's own record, with the outcome given, becomes the one the
// handshake reads back.
void keep_record(const iap_obj& o, uint32_t outcome)
{
    // Nothing is written when the job carries no record or its bytes do not decode.
    OBJ_MOX_IAP_MSG rec;
    if (o.record_len <= 0 || mox_iap_msg_decode(o.record, static_cast<size_t>(o.record_len), &rec) != 0)
        return;
    rec.outcome = outcome;
    if (mox_iap_msg_write(MOX_IAP_MSG_PATH, &rec) != 0)
        MOX_LOG_ERR(IAP_TAG, "cannot write %s\n", MOX_IAP_MSG_PATH);
}

// The parameter text of the job's record ("name,size "); the file name when
// the record holds none.
std::string record_text(const iap_obj& o)
{
    // Decoded again from the stored bytes rather than kept from keep_record.
    OBJ_MOX_IAP_MSG rec;
    if (o.record_len > 0 && mox_iap_msg_decode(o.record, static_cast<size_t>(o.record_len), &rec) == 0)
        return rec.text;
    return o.fname;
}

bool reply_kept_for(int port_type)
{
    // Only these port types get the message flag raised after the outcome is announced.
    return port_type == em_port_type_uart || port_type == em_port_type_usb ||
           port_type == em_port_type_udp || port_type == em_port_type_tcp;
}

void finish(Job& job, int result)
{
    // 1: the daemon is being replaced and answers after its restart.
    if (result == 1 || result == 100 || job.ret == 0)
        return;
    // The record's outcome is updated before the keep file is removed and the line announced.
    keep_record(job.obj, mox_iap_result_outcome(result));
    // Answered now: no restart repeats it.
    unlink(MOX_IAP_MSG_KEEP);
    MOX_LOG_NOTICE(IAP_TAG, "iap_result = %d; \n", result);
    // The result text clamps its length to the buffer, so a long record text is cut rather than
    // overrun.
    char line[320];
    std::string text = record_text(job.obj);
    int n = mox_iap_result_text(result, text.c_str(), line, sizeof line);
    mox_iap_announce(line, n);
    if (reply_kept_for(job.obj.origin_type))
        g_mox_ctc_IAP_message_flag = 1;
}

void run_job(Job& job)
{
    // Stays -1 if processing throws.
    int result = -1;
    // The core daemon answers after its restart, from the record it finds.
    // So does an import, which ends in a restart, and a package, which may
    // hold the core daemon.
    if (job.ret != 0 && ((job.obj.file_type == em_upfile_qmpt && job.obj.qmpt.slot_id == MOX_IAP_SLOT_CORE) ||
                         job.obj.file_type == em_upfile_json || job.obj.file_type == em_upfile_qptw)) {
        // Cleared before the pending record is written; finish raises it again only if it answers
        // now.
        g_mox_ctc_IAP_message_flag = 0;
        // Pending until the job ends here, or until the start-up after the
        // restart it ends in tells how it went.
        keep_record(job.obj, em_iap_msg_pending);
    }
    {
        // The guard's scope ends before finish, so the upgrade-running flag may fall before the
        // outcome line is sent.
        IapWorkGuard busy;
        // Any standard exception becomes result -1, so the thread survives the job and the port
        // still gets an error reply.
        try {
            result = mox_iap_process(&job.obj);
        } catch (const std::exception& e) {
            MOX_LOG_ERR(IAP_TAG, "job %s failed: %s\n", job.obj.fname, e.what());
            result = -1;
        }
    }
    // A failing reply is only logged; the loop goes on to the next job.
    try {
        finish(job, result);
    } catch (const std::exception& e) {
        MOX_LOG_ERR(IAP_TAG, "reply of %s failed: %s\n", job.obj.fname, e.what());
    }
}

void mox_iap_check_flag()
{
    // Names the detached thread as seen by system tools.
    pthread_setname_np(pthread_self(), "iap_check_flag");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            // Stop takes precedence: when m_state is false the thread returns even with jobs still
            // queued, and they are never run.
            m_cond.wait(lk, [] { return !m_state || !m_queue.empty(); });
            if (!m_state)
                return;
            job = m_queue.front();
            m_queue.pop_front();
            // Set under the same lock as the pop, so no observer sees the job neither queued nor
            // running.
            m_running = 1;
        }
        run_job(job);
        std::lock_guard<std::mutex> lk(m_mtx);
        // Cleared only after the reply, so mox_iap_pending counts a job until its outcome is out.
        m_running = 0;
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// Names

void mox_iap_class_init(iap_obj* info)
{
    // A null object is ignored.
    if (info != nullptr)
        memset(info, 0, sizeof *info);
}

void mox_iap_class_destroy()
{
    // Only wakes the thread; a job in progress runs to its end before the wait sees the flag.
    std::lock_guard<std::mutex> lk(m_mtx);
    m_state = false;
    m_cond.notify_all();
}

bool mox_iap_name_is_safe(const char* name)
{
    // A leading dot is refused, which rules out "." and ".." and hidden names.
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return false;
    size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p, ++n) {
        // Cast so bytes above 127 compare as positive; the loop stops at the terminator, so strchr
        // never sees 0, which it would otherwise match.
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  strchr("._&[]-", c) != nullptr;
        // n is the count before this character, so the 64th character (n = 63) is refused, leaving
        // at most 63 plus the terminator for fname.
        if (!ok || n >= MOX_IAP_FNAME_LEN - 1)
            return false;
    }
    return true;
}

int mox_iap_cmdinfo_is_valid(const char* cmd_value, iap_obj* info)
{
    // With a null info the parse runs into this local object and only its result matters.
    iap_obj scratch;
    if (info == nullptr)
        info = &scratch;
    // Cleared before any check, so a refused command leaves the object zeroed.
    mox_iap_class_init(info);
    if (cmd_value == nullptr)
        return -1;
    const char* comma = strchr(cmd_value, ',');
    if (comma == nullptr)
        return -1;
    // The name is the text before the first comma; "A.qmpt,1024 " gives "A.qmpt".
    std::string name(cmd_value, static_cast<size_t>(comma - cmd_value));
    if (!mox_iap_name_is_safe(name.c_str()))
        return -1;
    snprintf(info->fname, sizeof info->fname, "%s", name.c_str());
    snprintf(info->fpath, sizeof info->fpath, MOX_IAP_TMP_DIR "/%s", info->fname);
    // atoi gives 0 for non-numeric text, and a negative value wraps when cast to uint32_t.
    info->size = static_cast<uint32_t>(atoi(comma + 1));
    info->check_type = em_check_default;
    MOX_LOG_DEBUG(IAP_TAG, "mox_iap_cmdinfo_is_valid,iap_info->fname=%s,size=%d \n", info->fname,
                  static_cast<int>(info->size));
    // Judged on the whole text, not only on the name.
    info->file_type = type_of(cmd_value);
    switch (info->file_type) {
    case em_upfile_qmpt: {
        int r = mox_iap_qmpt_cmdinfo_is_valid(cmd_value, &info->qmpt);
        // The grammar reads the size as a long; the two readings must agree.
        if (r == 0 && info->qmpt.filesize != info->size)
            return -5;
        return r;
    }
    case em_upfile_json: {
        int r = mox_iap_json_cmdinfo_is_valid(cmd_value, &info->json);
        // json.size is cast to the same width before comparing, so both size readings must agree
        // exactly.
        if (r == 0 && static_cast<uint32_t>(info->json.size) != info->size)
            return -5;
        return r;
    }
    case em_upfile_qptw:
        // The QPTW check is given the working-copy path and the announced size.
        return mox_iap_qptw_cmdinfo_is_valid(info->fpath, info->size, &info->qptw);
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Working copy

int mox_iap_update_file(iap_obj* info, FILE* fobj)
{
    if (fobj == nullptr || info == nullptr)
        return -1;
    // The name reaches a path below, so it is checked again here.
    if (!mox_iap_name_is_safe(info->fname))
        return -2;
    // Eight bytes: the mark without its terminator; a stream shorter than eight bytes is not
    // second generation.
    char mark[sizeof k_gen2_mark - 1];
    // Rewound before the mark is read and again before the copy, so the copy always starts at byte
    // 0 whatever the stream's position.
    rewind(fobj);
    bool gen2 = fread(mark, 1, sizeof mark, fobj) == sizeof mark &&
                memcmp(mark, k_gen2_mark, sizeof mark) == 0;
    snprintf(info->fpath, sizeof info->fpath, MOX_IAP_TMP_DIR "/%s", info->fname);
    MOX_LOG_NOTICE(IAP_TAG, "IAP_TOOL - create file %s;\n", info->fpath);
    unlink(info->fpath);  // never write through whatever stands there
    // O_EXCL makes the open fail, giving -2, if anything appears at the path between the unlink
    // and this call.
    MoxFd out(open(info->fpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid())
        return -2;
    rewind(fobj);
    MOX_LOG_NOTICE(IAP_TAG, "IAP_TOOL - start copy tmpfile [%dBYTE];\n", static_cast<int>(info->size));
    unsigned char block[k_copy_block];
    uint32_t copied = 0;
    unsigned short crc = 0;
    // Reads at most the announced size: extra bytes in the stream are not copied, and a short
    // stream stops the loop on a read of 0.
    while (copied < info->size) {
        size_t want = info->size - copied < k_copy_block ? info->size - copied : k_copy_block;
        size_t got = fread(block, 1, want, fobj);
        if (got == 0)
            break;
        if (!mox_file_write_all(out.get(), block, got)) {
            // The descriptor is closed before the partial copy is removed.
            out.reset();
            unlink(info->fpath);
            return -2;
        }
        // CRC-16 seeded with 0 over exactly the bytes written; it becomes check_value only if the
        // copy completes.
        crc = mox_btool_do_crc16(crc, block, static_cast<int>(got));
        copied += static_cast<uint32_t>(got);
    }
    if (copied != info->size) {
        MOX_LOG_ERR(IAP_TAG, "%s: %u of %u bytes\n", info->fpath, copied, info->size);
        out.reset();
        unlink(info->fpath);
        return -3;
    }
    // The generation is marked only after a complete copy.
    if (gen2)
        info->qmpt.file_generation = 2;
    info->check_value = crc;
    return 0;
}

void mox_iap_set_origin(iap_obj* info, const unsigned char* record, int len, int port_type)
{
    if (info == nullptr)
        return;
    info->origin_type = port_type;
    info->record_len = 0;
    // A null, empty or oversized record leaves record_len 0, so keep_record later writes nothing
    // for this job.
    if (record != nullptr && len > 0 && len <= MOX_IAP_RECORD_MAX) {
        memcpy(info->record, record, static_cast<size_t>(len));
        info->record_len = len;
    }
}

// ---------------------------------------------------------------------------
// Queue and thread

int mox_iap_set_flag(const iap_obj* info, unsigned char flag)
{
    if (info == nullptr)
        return -1;
    std::lock_guard<std::mutex> lk(m_mtx);
    // At most MOX_IAP_QUEUE_LEN jobs wait; a job already running does not count against it.
    if (m_queue.size() >= MOX_IAP_QUEUE_LEN)
        return -1;
    Job job;
    job.obj = *info;
    // Cleared because it could point into the caller's object; mox_iap_process sets it to the
    // member of the job's own copy.
    job.obj.type_obj = nullptr;
    job.ret = flag;
    m_queue.push_back(job);
    // Raised under the lock before the thread can take the job, so no command slips in between
    // upload and start.
    mox_ctc_set_iapwork();
    m_cond.notify_one();
    return 0;
}

int mox_iap_pending()
{
    std::lock_guard<std::mutex> lk(m_mtx);
    return static_cast<int>(m_queue.size()) + m_running;
}

int mox_iap_check_flag_thread()
{
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_started)
        return 0;
    // Set before the thread exists, so its first wait finds it running.
    m_state = true;
    try {
        // The std::thread constructor throws std::system_error when the thread cannot be created;
        // it is caught and reported with errno.
        std::thread(mox_iap_check_flag).detach();
    } catch (const std::exception& e) {
        fprintf(stderr, "func %s pthread_create error:%d,%s:\n", __func__, errno, e.what());
        m_state = false;
        return -1;
    }
    m_started = true;
    return 0;
}

int mox_iap_process(iap_obj* info)
{
    if (info == nullptr)
        return -1;
    syslog(LOG_KERN | LOG_DEBUG, "mox_iap_process: iap_file_type=%d; ", info->file_type);
    switch (info->file_type) {
    case em_upfile_qmpt:
        // type_obj points into the same object, so it stays valid while the object does.
        info->type_obj = &info->qmpt;
        snprintf(info->qmpt.name, sizeof info->qmpt.name, "%s", info->fname);
        // Marked by mox_iap_update_file when the upload starts with the second-generation mark.
        if (info->qmpt.file_generation == 2)
            return mox_ex_iap_process(&info->qmpt);
        return mox_iap_qmpt_process(&info->qmpt);
    case em_upfile_json:
        info->type_obj = &info->json;
        return mox_iap_json_process(&info->json);
    case em_upfile_qptw:
        info->type_obj = &info->qptw;
        return mox_iap_qptw_process(&info->qptw);
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Outcome

uint32_t mox_iap_result_outcome(int result)
{
    // -3 is the refusal; every other negative is a failure; 0, 1, 100 and any other non-negative
    // value count as success.
    if (result == -3)
        return em_iap_msg_refused;
    return result < 0 ? em_iap_msg_failed : em_iap_msg_ok;
}

int mox_iap_result_text(int result, const char* name, char* out, int size)
{
    if (out == nullptr || size <= 0)
        return 0;
    int n;
    uint32_t outcome = mox_iap_result_outcome(result);
    if (outcome != em_iap_msg_ok) {
        n = snprintf(out, static_cast<size_t>(size), "~01@LOAD ERR %03u\r\n", outcome);
    } else {
        // Trailing spaces are trimmed, so the record text "A.qmpt,1024 " gives "~01@LOAD
        // A.qmpt,1024 OK\r\n".
        std::string s = name != nullptr ? name : "";
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        n = snprintf(out, static_cast<size_t>(size), "~01@LOAD %s OK\r\n", s.c_str());
    }
    // snprintf returns the untruncated length; clamping to size - 1 gives the bytes actually
    // stored in out.
    return n < size ? n : size - 1;
}

void mox_iap_set_web_fid(int fid)
{
    m_web_fid = fid;
}

void mox_iap_announce(const char* line, int len)
{
    if (line == nullptr || len <= 0)
        return;
    // Read once, so a concurrent change cannot split the test from the write.
    int web = m_web_fid.load();
    if (web >= 0)
        mox_pip_web_write_bytes(web, line, len);
    // The ASCII ports get the line whether or not a web pipe is set.
    mox_ctc_echo_q3(1, line, static_cast<size_t>(len), nullptr);
}

// ---------------------------------------------------------------------------
// Progress

void mox_iap_upprogress_info(int prog_value)
{
    // A fixed 7-byte frame with the progress in byte 5; only its low byte is sent, so 255 goes out
    // as 0xFF and 256 would go out as 0x00.
    const char frame[7] = {'\xEB', '\x90', '\x20', '\x02', '\x05', static_cast<char>(prog_value & 0xFF),
                           '\x0F'};
    mox_ctc_broadcast(0, em_prtl_type_moxa, frame, sizeof frame, nullptr);
}

// ---------------------------------------------------------------------------
// Files

int mox_iap_get_upfile_infor(const char* path, unsigned long* size, unsigned short* sum)
{
    if (path == nullptr || size == nullptr || sum == nullptr)
        return 1;
    MoxFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return 2;
    unsigned long n = 0;
    unsigned short s = 0;
    unsigned char buf[4096];
    for (;;) {
        ssize_t r = read(fd.get(), buf, sizeof buf);
        // An interrupted read is retried instead of ending the scan.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return 2;
        if (r == 0)
            break;
        for (ssize_t i = 0; i < r; ++i)
            s = static_cast<unsigned short>(s + buf[i]);
        n += static_cast<unsigned long>(r);
    }
    *size = n;
    *sum = s;
    return 0;
}
