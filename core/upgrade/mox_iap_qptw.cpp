// QPTW upgrade packages.
//
// Sections: index; archive; verification and order; script; job.
#include "mox_iap_qptw.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_devstate.h"
#include "mox_devswitch.h"
#include "mox_fd.h"
#include "mox_iap.h"
#include "mox_log.h"

#define QPTW_TAG "iap_qptw"

namespace {

// Nesting deeper than this is not an index.
const int k_max_depth = 16;
// Entries an archive may hold (members, the index, and some room).
const zip_int64_t k_max_entries = 4 * MOX_IAP_QPTW_MEMBERS_MAX;
// Value the factory flag takes while a package script reinstalls: the cards
// keep their power at the next start.
const uint16_t k_factory_flag_script = 90;
// Sent with sizeof minus one, so the port echo carries the text and its CR LF but not the
// terminating zero.
const char k_reset_line[] = "~01@RESET OK\r\n";

// Script time limit, read when a script starts; mox_iap_qptw_set_script_limit_ms may change it
// from another thread.
std::atomic<int> m_script_limit_ms{MOX_IAP_QPTW_SCRIPT_LIMIT_MS};
// When set, mox_iap_qptw_process hands every member to this function instead of install_script or
// install_qmpt.
std::atomic<mox_iap_qptw_install_fn> m_installer{nullptr};
// Given back unchanged as the installer's last argument.
std::atomic<void*> m_installer_ctx{nullptr};

// Matches the mark anywhere in s, not only at the end of a name.
bool contains(const char* s, const char* mark)
{
    return strstr(s, mark) != nullptr;
}

// ---- index ------------------------------------------------------------------

// Decimal digits only, at most max.
bool parse_decimal(const char* s, uint32_t max, uint32_t* v)
{
    // An empty string is refused as well as a missing one.
    if (s == nullptr || *s == '\0')
        return false;
    uint64_t n = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(*s - '0');
        // Checked after each digit and held in 64 bits, so n cannot wrap: with max 1000, "1001" is
        // refused at its fourth digit.
        if (n > max)
            return false;
    }
    *v = static_cast<uint32_t>(n);
    return true;
}

// Hexadecimal of a CRC-16, "0x" allowed.
bool parse_crc(const char* s, uint32_t* v)
{
    if (s == nullptr)
        return false;
    // The prefix is skipped before the length check, so "0x1A2B" passes and a bare "0x" is refused
    // as empty.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    // At most four digits, so a parsed value never exceeds 0xFFFF.
    if (*s == '\0' || strlen(s) > 4)
        return false;
    uint32_t n = 0;
    for (; *s != '\0'; ++s) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            return false;
        n = n * 16 + static_cast<uint32_t>(d);
    }
    *v = n;
    return true;
}

// State the expat callbacks share through the parser's user data: out collects members, names
// catches a repeated member name, depth counts open elements, and scripts and cores enforce one of
// each; once bad is set every later start element is ignored.
struct IndexParse {
    XML_Parser parser = nullptr;
    std::vector<qpacket_sfile_obj>* out = nullptr;
    std::set<std::string> names;
    int depth = 0;
    int scripts = 0;
    int cores = 0;
    bool bad = false;

    // Stopping without resume makes XML_Parse return an error, so the caller sees the failure both
    // in its status and in bad.
    void fail()
    {
        bad = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// A File element: the member, when its name is one a package installs.
void take_file(IndexParse& ip, const XML_Char** attrs)
{
    const char* name = nullptr;
    const char* size = nullptr;
    const char* crc = nullptr;
    // Attributes come as name, value pairs ending in a null; unknown attributes are ignored and a
    // repeated one keeps its last value.
    for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
        if (strcmp(attrs[i], "name") == 0)
            name = attrs[i + 1];
        else if (strcmp(attrs[i], "size") == 0)
            size = attrs[i + 1];
        else if (strcmp(attrs[i], "crc") == 0)
            crc = attrs[i + 1];
    }
    // A File element without a name spoils the whole index.
    if (name == nullptr)
        return ip.fail();
    bool qmpt = contains(name, ".qmpt");
    // A member that is neither a QMPT file nor a script is skipped without failing the index.
    if (!qmpt && !contains(name, MOX_IAP_QPTW_SCRIPT_MARK))
        return;
    qpacket_sfile_obj m;
    memset(&m, 0, sizeof m);
    // A missing size or crc reaches the parsers as null and fails them; the name enters the
    // duplicate set before the later checks, but any failure here ends the parse anyway.
    if (!mox_iap_qptw_name_is_safe(name) || !ip.names.insert(name).second ||
        !parse_decimal(size, MOX_IAP_QPTW_MEMBER_MAX, &m.size) || !parse_crc(crc, &m.check_value) ||
        ip.out->size() >= MOX_IAP_QPTW_MEMBERS_MAX)
        return ip.fail();
    snprintf(m.name, sizeof m.name, "%s", name);
    // Every member gets check_type 1; mox_iap_qptw_verify compares check_value with the file's
    // CRC-16.
    m.check_type = 1;
    m.type = qmpt ? em_qpack_sfile_qmpt : em_qpack_sfile_script;
    // One script and one core program: a second would leave it open which runs.
    if ((m.type == em_qpack_sfile_script && ++ip.scripts > 1) ||
        (qmpt && contains(name, MOX_IAP_QPTW_CORE_MARK) && ++ip.cores > 1))
        return ip.fail();
    // Pushed only after every check passed, so out never holds a member the index refused.
    ip.out->push_back(m);
    MOX_LOG_DEBUG(QPTW_TAG, "name =[%s]\n", m.name);
    MOX_LOG_DEBUG(QPTW_TAG, "size =[%d]\n", static_cast<int>(m.size));
    MOX_LOG_DEBUG(QPTW_TAG, "check_value =[%x]\n", m.check_value);
}

void XMLCALL on_start(void* data, const XML_Char* el, const XML_Char** attrs)
{
    IndexParse& ip = *static_cast<IndexParse*>(data);
    if (ip.bad)
        return;
    // File elements are taken at any depth up to the limit, e.g. both <File> and <Pkg><File>.
    if (++ip.depth > k_max_depth)
        return ip.fail();
    if (strcmp(el, "File") == 0)
        take_file(ip, attrs);
}

void XMLCALL on_end(void* data, const XML_Char*)
{
    --static_cast<IndexParse*>(data)->depth;
}

// No document type and no entity of any kind: nothing in an index needs
// them, and they are how an XML file grows without bound.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    static_cast<IndexParse*>(data)->fail();
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*)
{
    static_cast<IndexParse*>(data)->fail();
}

// ---- archive ----------------------------------------------------------------

struct ZipCloser {
    // The archive is opened read-only, so discarding it just closes it.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// An entry that may be unpacked: a plain file, not stored encrypted.
bool plain_entry(zip_t* za, zip_uint64_t i)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0)
        return false;
    if (opsys == ZIP_OPSYS_UNIX) {
        // Many archivers store only the permission bits: no type is a file.
        mode_t mode = static_cast<mode_t>(attr >> 16);
        // The high 16 bits are the Unix mode: 0x81A4 (0100644) is a regular file and passes,
        // 0xA1FF (0120777) is a link and is refused, 0 has no type bits and passes.
        if ((mode & S_IFMT) != 0 && !S_ISREG(mode))
            return false;
    } else if (opsys == ZIP_OPSYS_DOS && (attr & 0x10u) != 0) {
        return false;  // directory
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0)
        return false;
    // An entry whose stat gives no encryption method counts as unencrypted.
    return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method == ZIP_EM_NONE;
}

// Inflates entry i into dir/name, at most cap bytes counted as they come
// (the header's size is not trusted); *used gets the bytes written.
int extract(zip_t* za, zip_uint64_t i, int dirfd, const char* name, uint64_t cap, uint64_t* used)
{
    ZipFilePtr zf(zip_fopen_index(za, i, 0));
    if (!zf)
        return MOX_IAP_QPTW_ERR_UNPACK;
    // O_EXCL fails on any name already in the folder rather than overwrite it, and O_NOFOLLOW
    // refuses a link standing at that name.
    MoxFd out(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return MOX_IAP_QPTW_ERR_UNPACK;
    unsigned char buf[16384];
    uint64_t n = 0;
    for (;;) {
        zip_int64_t r = zip_fread(zf.get(), buf, sizeof buf);
        if (r < 0)
            return MOX_IAP_QPTW_ERR_UNPACK;  // includes the archive's own CRC check
        if (r == 0)
            break;
        n += static_cast<uint64_t>(r);
        // Checked before the chunk is written, so no more than cap bytes reach disk: with cap 100
        // and 64-byte reads, the second read makes 128 and returns with only 64 written.
        if (n > cap) {
            MOX_LOG_ERR(QPTW_TAG, "%s inflates beyond %llu bytes\n", name, static_cast<unsigned long long>(cap));
            return MOX_IAP_QPTW_ERR_UNPACK;
        }
        const unsigned char* p = buf;
        size_t left = static_cast<size_t>(r);
        // Repeats on short writes and on EINTR until the whole chunk is out.
        while (left > 0) {
            ssize_t w = write(out.get(), p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return MOX_IAP_QPTW_ERR_UNPACK;
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    *used = n;
    return 0;
}

// ---- job --------------------------------------------------------------------

// The private job folder under /tmp, removed with all it holds (also what a
// script left there) on every way out.
class JobDir {
public:
    JobDir()
    {
        char tmpl[] = MOX_IAP_TMP_DIR "/qptw.XXXXXX";
        // If either step fails m_path stays empty, valid() is false and the destructor removes
        // nothing.
        if (mkdtemp(tmpl) != nullptr && chmod(tmpl, 0700) == 0)
            m_path = tmpl;
        else if (tmpl[0] != '\0')
            rmdir(tmpl);
    }
    ~JobDir()
    {
        if (m_path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);  // links are removed, never followed
        if (ec)
            MOX_LOG_ERR(QPTW_TAG, "cannot remove %s: %s\n", m_path.c_str(), ec.message().c_str());
    }
    JobDir(const JobDir&) = delete;
    JobDir& operator=(const JobDir&) = delete;
    bool valid() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Removes one file when it leaves scope; an empty path removes nothing.
class UnlinkGuard {
public:
    explicit UnlinkGuard(std::string path) : m_path(std::move(path)) {}
    ~UnlinkGuard()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    UnlinkGuard(const UnlinkGuard&) = delete;
    UnlinkGuard& operator=(const UnlinkGuard&) = delete;

private:
    std::string m_path;
};

// ASCII letters only; other bytes are kept as they are.
std::string upper(const char* s)
{
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// The QMPT job of a member, as its upload would be: the load text in upper
// case (the QMPT grammar's spelling), the working copy in /tmp.
bool qmpt_object(const qpacket_sfile_obj& m, iap_obj* obj)
{
    // E.g. member "card_in.qmpt" of 1000 bytes gives "CARD_IN.QMPT,1000 ", the "name,size " text
    // of the load grammar.
    std::string text = upper(m.name) + "," + std::to_string(m.size) + " ";
    // False both when the text does not parse and when it names another upload kind than QMPT.
    return mox_iap_cmdinfo_is_valid(text.c_str(), obj) == 0 && obj->file_type == em_upfile_qmpt;
}

int install_qmpt(const qpacket_sfile_obj& m, const char* file)
{
    std::unique_ptr<iap_obj> obj(new iap_obj);
    if (!qmpt_object(m, obj.get()))
        return -1;
    MOX_LOG_NOTICE(QPTW_TAG, "iap_info->fname is [%s]\n", obj->fname);
    FILE* f = fopen(file, "rb");
    if (f == nullptr)
        return -1;
    // Builds the job's working copy at obj->fpath from the unpacked member; the source is closed
    // whatever the result.
    int r = mox_iap_update_file(obj.get(), f);
    fclose(f);
    if (r != 0)
        return -1;
    // Made only after the copy exists, so it is removed once mox_iap_process returns, whatever it
    // returns.
    UnlinkGuard copy(obj->fpath);
    // Its result goes straight to the job loop, where 1 and -3 have their own meanings.
    return mox_iap_process(obj.get());
}

// The script finishes an installation on a quiet device: outputs off, the
// cards kept powered over the restart it may make, every port told.
int install_script(const char* file, const char* dir)
{
    // Outputs are closed and the factory flag is set before the ports are told and the script
    // starts, so the device is already quiet while it runs.
    mox_dsw_close_all_port(1);
    mox_dst_set_factory_flag(k_factory_flag_script);
    mox_ctc_echo_q3(1, k_reset_line, sizeof k_reset_line - 1, nullptr);
    // The limit in force at this moment applies to this script.
    return mox_iap_qptw_run_script(file, dir, m_script_limit_ms.load());
}
}  // namespace

// ---------------------------------------------------------------------------
// Index

bool mox_iap_qptw_name_is_safe(const char* name)
{
    // ".." is refused here in addition to whatever mox_iap_name_is_safe refuses.
    return mox_iap_name_is_safe(name) && strcmp(name, "..") != 0;
}

int mox_iap_qptw_parse_info_xml(const char* text, size_t len, std::vector<qpacket_sfile_obj>* out)
{
    // The length limit is checked before any parsing; out is cleared only once the arguments pass.
    if (text == nullptr || out == nullptr || len > MOX_IAP_QPTW_INDEX_MAX)
        return MOX_IAP_QPTW_ERR_INDEX;
    out->clear();
    // The parser is freed by the unique_ptr on every return.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> p(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!p)
        return MOX_IAP_QPTW_ERR_INDEX;
    IndexParse ip;
    ip.parser = p.get();
    ip.out = out;
    XML_SetUserData(p.get(), &ip);
    XML_SetElementHandler(p.get(), on_start, on_end);
    XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
    XML_SetEntityDeclHandler(p.get(), on_entity);
    // Parameter entities are never read, so no external DTD is fetched.
    XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text is parsed in one call marked final.
    bool ok = XML_Parse(p.get(), text, static_cast<int>(len), XML_TRUE) == XML_STATUS_OK;
    // An index with no installable member is refused too; out is cleared so a caller never sees a
    // partial list.
    if (!ok || ip.bad || out->empty()) {
        out->clear();
        return MOX_IAP_QPTW_ERR_INDEX;
    }
    return 0;
}

int mox_iap_qptw_read_info_xml(const char* path, std::vector<qpacket_sfile_obj>* out)
{
    if (path == nullptr || out == nullptr)
        return -1;
    // O_NOFOLLOW refuses an index that is a link.
    MoxFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        text.append(buf, static_cast<size_t>(r));
        // Stops as soon as the text passes the limit, without reading the rest; read errors return
        // -1, an oversized index MOX_IAP_QPTW_ERR_INDEX.
        if (text.size() > MOX_IAP_QPTW_INDEX_MAX)
            return MOX_IAP_QPTW_ERR_INDEX;
    }
    return mox_iap_qptw_parse_info_xml(text.data(), text.size(), out);
}

// ---------------------------------------------------------------------------
// Archive

int mox_iap_qptw_unpack(const char* zip_path, const char* dir, std::vector<qpacket_sfile_obj>* members)
{
    if (zip_path == nullptr || dir == nullptr || members == nullptr)
        return MOX_IAP_QPTW_ERR_UNPACK;
    members->clear();
    int zerr = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on open.
    ZipPtr za(zip_open(zip_path, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!za) {
        MOX_LOG_ERR(QPTW_TAG, "unzip %s failed!", zip_path);
        return MOX_IAP_QPTW_ERR_UNPACK;
    }
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    // An empty archive is refused, as is one with more entries than k_max_entries.
    if (n <= 0 || n > k_max_entries)
        return MOX_IAP_QPTW_ERR_UNPACK;
    // Every entry is judged, listed or not: a package with a path, a link or
    // a folder in it was not made by us and is refused as a whole.
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < n; ++i) {
        // Raw names are the bytes as stored, so the safety check sees exactly what openat will
        // use.
        const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr || !mox_iap_qptw_name_is_safe(name) || !seen.insert(name).second ||
            !plain_entry(za.get(), static_cast<zip_uint64_t>(i))) {
            MOX_LOG_ERR(QPTW_TAG, "unzip %s failed! entry %lld refused", zip_path, static_cast<long long>(i));
            return MOX_IAP_QPTW_ERR_UNPACK;
        }
    }
    // Members are created with openat relative to this descriptor, so every name lands inside the
    // job folder.
    MoxFd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd.valid())
        return MOX_IAP_QPTW_ERR_UNPACK;
    // The index is unpacked first under its own cap and then read back from the folder by path.
    zip_int64_t idx = zip_name_locate(za.get(), MOX_IAP_QPTW_INDEX, ZIP_FL_ENC_RAW);
    uint64_t used = 0;
    if (idx < 0 ||
        extract(za.get(), static_cast<zip_uint64_t>(idx), dirfd.get(), MOX_IAP_QPTW_INDEX, MOX_IAP_QPTW_INDEX_MAX,
                &used) != 0 ||
        mox_iap_qptw_read_info_xml((std::string(dir) + "/" MOX_IAP_QPTW_INDEX).c_str(), members) != 0) {
        MOX_LOG_ERR(QPTW_TAG, "Don't find info.xml file, or info.xml file error!");
        members->clear();
        return MOX_IAP_QPTW_ERR_INDEX;
    }
    uint64_t total = 0;
    for (const qpacket_sfile_obj& m : *members) {
        zip_int64_t e = zip_name_locate(za.get(), m.name, ZIP_FL_ENC_RAW);
        // Each member may use at most what is left of the package budget: with a total limit of 10
        // and 7 already written, the cap is 3 even if the member limit is larger, so total never
        // passes the limit.
        uint64_t left = MOX_IAP_QPTW_TOTAL_MAX - total;
        uint64_t cap = left < MOX_IAP_QPTW_MEMBER_MAX ? left : MOX_IAP_QPTW_MEMBER_MAX;
        if (e < 0 || extract(za.get(), static_cast<zip_uint64_t>(e), dirfd.get(), m.name, cap, &used) != 0) {
            MOX_LOG_ERR(QPTW_TAG, "unzip %s failed! member %s", zip_path, m.name);
            return MOX_IAP_QPTW_ERR_UNPACK;
        }
        total += used;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Verification and order

int mox_iap_qptw_verify(const char* dir, const std::vector<qpacket_sfile_obj>& members, std::string* why)
{
    // Checks stop at the first fault, tried in order: present as a regular file (lstat, links not
    // followed), size, CRC-16, then for QMPT members the name grammar.
    for (const qpacket_sfile_obj& m : members) {
        std::string file = std::string(dir) + "/" + m.name;
        struct stat st;
        const char* fault = nullptr;
        // Used only by the name check of a QMPT member.
        std::unique_ptr<iap_obj> obj(new iap_obj);
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            fault = "missing";
        else if (static_cast<uint64_t>(st.st_size) != m.size)
            fault = "size";
        else if (mox_btool_file_crc16(file.c_str()) != m.check_value)
            fault = "crc";
        else if (m.type == em_qpack_sfile_qmpt && !qmpt_object(m, obj.get()))
            fault = "name";
        if (fault != nullptr) {
            MOX_LOG_ERR(QPTW_TAG, "member %s: bad %s\n", m.name, fault);
            if (why != nullptr)
                *why = std::string(m.name) + ": " + fault;
            return MOX_IAP_QPTW_ERR_MEMBER;
        }
    }
    return 0;
}

// Ordinary members keep index order, then the script, then the core program: members [core, a,
// script, b] give indices [1, 3, 2, 0].
std::vector<size_t> mox_iap_qptw_order(const std::vector<qpacket_sfile_obj>& members)
{
    std::vector<size_t> order;
    std::vector<size_t> script, core;
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].type == em_qpack_sfile_script)
            script.push_back(i);
        else if (contains(members[i].name, MOX_IAP_QPTW_CORE_MARK))
            core.push_back(i);
        else
            order.push_back(i);
    }
    order.insert(order.end(), script.begin(), script.end());
    order.insert(order.end(), core.begin(), core.end());
    return order;
}

// ---------------------------------------------------------------------------
// Script

int mox_iap_qptw_run_script(const char* script, const char* dir, int limit_ms)
{
    if (script == nullptr || dir == nullptr)
        return MOX_IAP_QPTW_ERR_SCRIPT;
    // Everything the child needs is made before fork (only exec-safe calls after).
    const char* const argv[] = {"/bin/sh", script, dir, nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return MOX_IAP_QPTW_ERR_SCRIPT;
    if (pid == 0) {
        // The child leads its own process group, so kill(-pid) reaches the script and everything
        // it started.
        setpgid(0, 0);
        sigset_t all;
        sigemptyset(&all);
        // The child unblocks every signal it inherited and restores SIGPIPE's default.
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDWR);
        // Exit code 126 when /dev/null or the job folder cannot be opened; the parent reports any
        // non-zero exit as a script failure.
        if (null < 0 || chdir(dir) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // None of the daemon's descriptors reach the script.
        if (close_range(3, ~0u, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
        execv(argv[0], const_cast<char* const*>(argv));
        // Reached only when exec fails.
        _exit(127);
    }
    // Set from both sides, so the group exists whichever process runs first.
    setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    for (;;) {
        // Polls every 20 ms: a 1000 ms limit gives about 50 tries before the kill.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return MOX_IAP_QPTW_ERR_SCRIPT;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The whole group is killed, then the script is reaped so no zombie remains.
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            MOX_LOG_ERR(QPTW_TAG, "script %s stopped after %d ms\n", script, limit_ms);
            return MOX_IAP_QPTW_ERR_SCRIPT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    MOX_LOG_NOTICE(QPTW_TAG, "script %s ended: status %d\n", script, status);
    // Only exit status 0 succeeds; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : MOX_IAP_QPTW_ERR_SCRIPT;
}

void mox_iap_qptw_set_script_limit_ms(int limit_ms)
{
    // Zero or a negative value restores the default limit.
    m_script_limit_ms = limit_ms > 0 ? limit_ms : MOX_IAP_QPTW_SCRIPT_LIMIT_MS;
}

void mox_iap_qptw_set_installer(mox_iap_qptw_install_fn fn, void* ctx)
{
    m_installer_ctx = ctx;
    // A null fn restores the built-in installs.
    m_installer = fn;
}

// ---------------------------------------------------------------------------
// Job

int mox_iap_qptw_cmdinfo_is_valid(const char* path, uint32_t size, qpacket_obj* rec)
{
    if (path == nullptr || rec == nullptr)
        return -1;
    // The record is zeroed first; a path longer than rec->path is cut by snprintf.
    memset(rec, 0, sizeof *rec);
    snprintf(rec->path, sizeof rec->path, "%s", path);
    rec->size = size;
    MOX_LOG_DEBUG(QPTW_TAG, "fpath=[%s]\n", rec->path);
    return 0;
}

int mox_iap_qptw_process(qpacket_obj* rec)
{
    if (rec == nullptr)
        return -1;
    MOX_LOG_NOTICE(QPTW_TAG, "path=[%s],size=[%d]\n", rec->path, static_cast<int>(rec->size));
    // The uploaded package is removed on every return, early failures included.
    UnlinkGuard upload(rec->path);
    // Everything unpacked, plus whatever a script leaves in the folder, is removed when the job
    // returns.
    JobDir dir;
    if (!dir.valid()) {
        MOX_LOG_ERR(QPTW_TAG, "no job folder: %s\n", strerror(errno));
        return MOX_IAP_QPTW_ERR_UNPACK;
    }
    std::vector<qpacket_sfile_obj> members;
    int r = mox_iap_qptw_unpack(rec->path, dir.path().c_str(), &members);
    if (r != 0)
        return r;
    std::string why;
    // Every member is verified before any is installed, so one bad member installs nothing.
    if (mox_iap_qptw_verify(dir.path().c_str(), members, &why) != 0) {
        MOX_LOG_ERR(QPTW_TAG, "package %s refused, nothing installed: %s\n", rec->path, why.c_str());
        return MOX_IAP_QPTW_ERR_MEMBER;
    }
    MOX_LOG_NOTICE(QPTW_TAG, "start\n");
    // The installer is read once and used for the whole job.
    mox_iap_qptw_install_fn fn = m_installer.load();
    void* ctx = m_installer_ctx.load();
    int failed = 0;
    for (size_t i : mox_iap_qptw_order(members)) {
        const qpacket_sfile_obj& m = members[i];
        // The same test mox_iap_qptw_order uses, so these members come after all the others.
        bool last_stage = m.type == em_qpack_sfile_script || contains(m.name, MOX_IAP_QPTW_CORE_MARK);
        // The script and the core program finish an installation; they
        // do not run on top of one that went wrong.
        if (last_stage && failed != 0)
            break;
        std::string file = dir.path() + "/" + m.name;
        if (fn != nullptr)
            r = fn(&m, file.c_str(), ctx);
        else if (m.type == em_qpack_sfile_script)
            r = install_script(file.c_str(), dir.path().c_str());
        else
            r = install_qmpt(m, file.c_str());
        MOX_LOG_NOTICE(QPTW_TAG, "member %s: %d\n", m.name, r);
        if (r == 1)
            return 1;  // the core daemon is being replaced
        // A card image no card of this chassis needs is not a fault of the
        // package: one package serves many chassis.
        if (r < 0 && r != -3 && failed == 0)
            failed = r;
    }
    return failed;
}
