// Configuration import (see mox_iap_json.h): the files, the result files
// and the entry points. The walk is in mox_iap_json_compare.cpp, the changes
// to the device in mox_iap_json_apply.cpp.
#include "mox_iap_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <json/json.h>

#include "mox_basetool.h"
#include "mox_cfgfile.h"
#include "mox_ctc.h"
#include "mox_device.h"
#include "mox_devstate.h"
#include "mox_devstate_cmd.h"
#include "mox_file.h"
#include "mox_iap.h"
#include "mox_iap_json_walk.h"

// Prefixes each message with the calling function's name; the ## form drops the comma when no
// arguments follow.
#define JLOG(fmt, ...) syslog(LOG_KERN | LOG_DEBUG, "iap_json  func=[%s]" fmt, __func__, ##__VA_ARGS__)

namespace iapjson {
namespace {

struct ErrCode {
    int id;
    const char* text;
};
// The result file's message per code, "%s" is the key name.
const ErrCode k_err_codes[] = {
    {em_json_bad_file, "file format error,bad json;"},
    {em_json_card_error, "indicate card error"},
    {em_json_card_link_error, "indicate card communication error"},
    {em_json_outline, "outline"},
    {em_json_bad_value, "%s's value error"},
    {em_json_differs, "%s's value different"},
    {em_json_not_found, "don't find the %s"},
    {em_json_set_failed, "set %s's value error"},
    {em_json_remote_lacks, "remote lack of %s"},
    {em_json_local_lacks, "local lack of %s"},
    {em_json_remote_type, "remote %s's value type error"},
    {em_json_local_type, "local %s's value type error"},
};
// Used for codes missing from the table; it still receives the key name.
const char* k_err_undefined = "no define this error ,key=%s";

// The last dotted segment of a path: "/matrix.in.1" gives "1", "/matrix" gives "matrix", and "/"
// stays "/".
std::string getkey(const std::string& path)
{
    if (path == "/")
        return "/";
    size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        return path.substr(dot + 1);
    return path.size() > 1 ? path.substr(1) : path;
}

// Substring search in list order, so "/matrix.card" is a matrix entry; a path naming none of the
// words is a header entry.
int getblock(const std::string& path)
{
    static const struct {
        const char* word;
        int block;
    } words[] = {{"matrix", kMatrix}, {"card", kCard}, {"port", kPort}, {"switch", kSwitch},
                 {"communication", kComm}};
    for (const auto& w : words)
        if (path.find(w.word) != std::string::npos)
            return w.block;
    return kHeader;
}

}  // namespace

std::string path_of(const Analyz& s)
{
    // The first key follows the slash with no dot: keys {"a","b"} give "/a.b"; no keys give "/".
    std::string p = "/";
    for (size_t i = 0; i < s.key.size(); ++i) {
        if (i > 0)
            p += '.';
        p += s.key[i];
    }
    return p;
}

void record_log(Analyz& s, int code, const std::string& path)
{
    // A bad file always goes to kFile; any other code is placed by the words in its path.
    int block = code == em_json_bad_file ? kFile : getblock(path);
    const char* fmt = k_err_undefined;
    // The loop does not stop at a match, so with duplicate ids the last table entry's text is
    // used.
    for (const ErrCode& e : k_err_codes)
        if (e.id == code)
            fmt = e.text;
    char msg[128];
    std::string name = getkey(path);
    // Messages are cut to 127 characters; formats without "%s" ignore the key name.
    snprintf(msg, sizeof msg, fmt, name.c_str());
    // The code packs the block with the low five bits of the negated code: block 2 and code -6
    // give 2 * 32 + 6 = 70.
    Entry e{msg, path, block * 32 + ((-code) & 31)};
    (block > kMatrix ? s.warnings : s.errors).push_back(e);
}

void record(Analyz& s, int code) { record_log(s, code, path_of(s)); }
}  // namespace iapjson

using namespace iapjson;

namespace {

// ---------------------------------------------------------------------------
// Files

// 0; -2 structurally broken; -1 unreadable, unparsable or null.
int file2val(const char* path, Json::Value* v)
{
    // A file that fails the structure check returns -2 before it is opened for parsing.
    if (mox_json_file_valid(path) != 0) {
        JLOG("json file format error \n");
        return -2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    Json::CharReaderBuilder b;
    // The file is six levels deep; a deeper one is not ours.
    b["stackLimit"] = 32;
    // Duplicate keys do not fail the parse.
    b["rejectDupKeys"] = false;
    std::string errs;
    bool ok = false;
    try {
        ok = Json::parseFromStream(b, in, v, &errs);
    } catch (const std::exception& e) {  // nesting past the limit throws
        errs = e.what();
    }
    if (!ok) {
        JLOG("reader.parse() fail \n");
        return -1;
    }
    // A document holding only null parses but is refused.
    if (v->isNull()) {
        JLOG("json is NULL \n");
        return -1;
    }
    return 0;
}

void write_entries(std::ostream& o, const std::vector<Entry>& list, bool codes)
{
    for (size_t i = 0; i < list.size(); ++i) {
        std::string msg = list[i].message;
        // Only the ".haserr" copy carries the "__zb_error_<code>" suffix.
        if (codes)
            msg += "__zb_error_" + std::to_string(list[i].code);
        // Message and key go through Json::valueToQuotedString, so quotes and control characters
        // are escaped; every entry but the last ends with a comma.
        o << "\t\t\t{\n\t\t\t\t\"message\" : " << Json::valueToQuotedString(msg.c_str())
          << ",\n\t\t\t\t\"key\" : " << Json::valueToQuotedString(list[i].key.c_str()) << "\n\t\t\t}"
          << (i + 1 < list.size() ? ",\n" : "\n");
    }
}

// The result document, members in the order of the data model.
std::string result_text(const Analyz& s, bool codes)
{
    // 1 means nothing recorded, 0 only errors, 2 only warnings, 3 both.
    int success = s.errors.empty() && s.warnings.empty() ? 1
                  : s.warnings.empty()                   ? 0
                  : s.errors.empty()                     ? 2
                                                         : 3;
    std::ostringstream o;
    o << "{\n\t\"build-time\" : " << Json::valueToQuotedString(s.build_time.c_str())
      << ",\n\t\"success\" : " << success << ",\n\t\"details\" : {";
    bool first = true;
    // Errors come before warnings; an empty list is left out, and with both empty "details" is
    // written as {}.
    for (const auto& part : {std::make_pair("errors", &s.errors), std::make_pair("warnings", &s.warnings)}) {
        if (part.second->empty())
            continue;
        o << (first ? "\n" : ",\n") << "\t\t\"" << part.first << "\" : [\n";
        write_entries(o, *part.second, codes);
        o << "\t\t]";
        first = false;
    }
    o << (first ? "}" : "\n\t}") << "\n}";
    return o.str();
}

// Replaces path whole (synced before and after the rename).
bool write_file(const std::string& path, const std::string& text, mode_t mode)
{
    return mox_file_replace(path.c_str(), text.data(), text.size(), mode) == em_file_ok;
}

void file_close(const Analyz& s, const MoxJsonImportEnv& env)
{
    JLOG("output [%s]  start", env.result.c_str());
    JLOG("errors size=%d\n", static_cast<int>(s.errors.size()));
    JLOG("warnings size=%d\n", static_cast<int>(s.warnings.size()));
    char crc[24];
    // The file CRC goes only into ".haserr": 0x1A2B becomes "crc16=0x1A2B".
    snprintf(crc, sizeof crc, "crc16=0x%04X\n", s.load_f_crc);
    // Readable and writable for everybody: the web pages rewrite it.
    if (!write_file(env.result, result_text(s, false), 0666) ||
        !write_file(env.result + ".haserr", result_text(s, true) + crc, 0666))
        syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]cannot write %s\n", __func__, env.result.c_str());
}

std::string local_time_text()
{
    time_t now = time(nullptr);
    struct tm tmv;
    // Stays empty if the local time cannot be read.
    char t[32] = "";
    if (localtime_r(&now, &tmv) != nullptr)
        strftime(t, sizeof t, "%Y/%m/%d %H:%M:%S", &tmv);
    return t;
}

uint16_t file_crc(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned short crc = 0;
    char buf[4096];
    // The last, partial chunk fails the read but its gcount bytes still enter the CRC; a file that
    // cannot be opened gives 0.
    while (in) {
        in.read(buf, sizeof buf);
        std::streamsize n = in.gcount();
        if (n > 0)
            crc = mox_btool_do_crc16(crc, reinterpret_cast<const unsigned char*>(buf), static_cast<int>(n));
    }
    return crc;
}


}  // namespace

// ---------------------------------------------------------------------------

int mox_iap_json_import(const char* remote_path, const MoxJsonImportEnv& env)
{
    Analyz s;
    // s keeps a pointer to env, which must outlive the import.
    s.env = &env;
    mox_dev_get_boxtype_number(&s.dev_type);
    uint8_t pb = 0;
    // Ports per card keeps its default when the query fails or returns 0.
    if (mox_dev_get_portmax_perboard(&pb) == 0 && pb > 0)
        s.port_of_each_card = pb;
    // CRC and time are taken before parsing, so even the bad-file result carries them.
    s.load_f_crc = file_crc(remote_path);
    s.build_time = local_time_text();

    Json::Value remote;
    struct stat st;
    // When stat fails, the size test passes and the parse decides.
    bool too_big = stat(remote_path, &st) == 0 && st.st_size > MOX_IAP_JSON_MAX_SIZE;
    if (too_big || file2val(remote_path, &remote) != 0 || !remote.isObject()) {
        record_log(s, em_json_bad_file, "/");
        file_close(s, env);
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: Remote JSON file is bad! ");
        return -1;
    }
    if (file2val(env.local.c_str(), &s.src) != 0 || !s.src.isObject()) {
        record_log(s, em_json_bad_file, "/");
        file_close(s, env);
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: Local JSON file is bad! ");
        return -1;
    }
    int r;
    try {
        // The EDID and port changes are applied only when the walk returns a non-negative result.
        r = walk(s, remote);
        if (r >= 0) {
            apply_edids(s);
            apply_kept_port_params(s);
        }
    } catch (const std::exception& e) {
        // Every access above checks its type first; this is the last guard.
        syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]%s\n", __func__, e.what());
        // An exception also leaves a bad-file entry, so the result file shows the failure.
        record_log(s, em_json_bad_file, "/");
        r = -1;
    }
    // Both result files are written on every path that reaches the walk.
    file_close(s, env);
    JLOG("update end");
    return r;
}

int mox_iap_json_cmdinfo_is_valid(const char* text, OBJ_IAP_JSON* info)
{
    // Both files are refused unless the configuration file state is 1.
    if (text == nullptr || mox_cfgfile_get_states() != 1)
        return -1;
    static const char* const names[] = {"CONFIGURATION.JSON,", "METADATA.JSON,"};
    const char* name = nullptr;
    // The names are compared case-sensitively, comma included, at the start of the text.
    for (const char* n : names)
        if (strncmp(text, n, strlen(n)) == 0)
            name = n;
    if (name == nullptr)
        return -1;
    int size = atoi(text + strlen(name));
    // Sizes of 4 or less, non-numbers included, are refused with -3.
    if (size <= 4)
        return -3;
    if (info != nullptr) {
        memset(info, 0, sizeof *info);
        // Drops the trailing comma: "METADATA.JSON," gives "METADATA.JSON" and the source path
        // "/tmp/METADATA.JSON".
        snprintf(info->filename, sizeof info->filename, "%.*s", static_cast<int>(strlen(name) - 1), name);
        snprintf(info->from_path, sizeof info->from_path, MOX_IAP_TMP_DIR "/%.64s", info->filename);
        info->cmd_filesize = size;
        info->size = size;
    }
    return 0;
}

int mox_iap_json_process(OBJ_IAP_JSON* info)
{
    if (info == nullptr)
        return -1;
    snprintf(info->obj_dir, sizeof info->obj_dir, MOX_IAP_JSON_DIR);
    JLOG("update start");
    JLOG("from_path = %s;\n", info->from_path);
    JLOG("filename = %s;\n", info->filename);
    JLOG("obj_dir = %s;\n", info->obj_dir);
    JLOG("cmd_file_size = %d;\n", info->cmd_filesize);
    JLOG("size = %d;\n", info->size);
    int r;
    if (strcmp(info->filename, "METADATA.JSON") == 0) {
        // Copied in place of "mv": nothing of the upload reaches a command.
        r = mox_file_copy(info->from_path, MOX_IAP_JSON_METADATA, 0644) == em_file_ok ? 0 : -1;
        // The upload is removed whether or not the copy succeeded.
        unlink(info->from_path);
    } else if (strcmp(info->filename, "CONFIGURATION.JSON") != 0) {
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: bad file name, name=%s; ", info->filename);
        r = -1;
    } else if (mox_cfgfile_get_states() != 1) {
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: JSON file don't build over! ");
        r = -1;
    } else {
        // A copy of the upload is kept before the import; a failed copy does not stop it.
        mox_file_copy(info->from_path, MOX_IAP_JSON_REMOTE_COPY, 0644);
        // The writer stays stopped while the walk reads the local file and
        // until the restart: its edits would race the import's own.
        mox_cfgfile_opt_disable();
        MoxJsonImportEnv env;
        r = mox_iap_json_import(info->from_path, env);
        unlink(info->from_path);
        if (r < 0) {
            // Only a failed import restarts the writer; on success it stays stopped until the
            // reset.
            mox_cfgfile_opt_enable();
        } else {
            JLOG("will reset; \n");
            // 100 tells finish in the dispatcher to send nothing now, since the device resets
            // below.
            r = 100;
            // The start-up answers the uploading port from the kept record;
            // the flag, written after it, says the restart is the import's.
            mox_iap_msg_keep();
            mox_file_replace(MOX_IAP_JSON_UPFLAG_PATH, "", 0, 0644);
            mox_dst_set_factory_flag(90);
            mox_ctc_dev_reset();
        }
    }
    JLOG("load return value = %d; \n", r);
    return r;
}

