// Q3 identity, clock and system commands.
//
// Sections: parsers; reply helpers; identity; clock; reset and factory;
// maintenance.
#include "mox_prtl_q3_sys.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate.h"
#include "mox_devupdate.h"
#include "mox_log.h"
#include "mox_pid_file.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"
#include "mox_prtl_q3_route.h"

#define SYS_TAG "prtl_q3_sys"

namespace {
// Indexed by weekday number with 0 as Sunday, the same numbering as rtc_time's tm_wday and
// MOX_STRUCT_Q3_TIME's wday, so a clock reading can index it directly and a parsed prefix's index
// can be stored as wday.
const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr size_t kModelMax = 19;
// Pause between the lines of the kernel identification, and its size.
constexpr useconds_t kKernelLinePauseUs = 50000;
constexpr size_t kKernelInfoMax = 511;
constexpr int kLogTailMax = 65535;
constexpr size_t kCommitPiece = 64;

// Atomic because the configuration module installs these once while handlers read them on their
// ports' threads. Both stay null until mox_prtl_q3_set_cfgfile_opt runs.
std::atomic<MOX_Q3_CFGFILE_OPT_FN> m_cfg_disable{nullptr};
std::atomic<MOX_Q3_CFGFILE_OPT_FN> m_cfg_enable{nullptr};

// The parameter text without its one trailing space.
std::string bare(const char* text)
{
    // A null text becomes an empty string, so callers reach their empty-text case instead of
    // dereferencing null. Only one trailing space is removed: "AB  " becomes "AB ".
    std::string s = text != nullptr ? text : "";
    if (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool all_digits(const std::string& s)
{
    // An empty string counts as not all digits, so an empty count or port field is rejected rather
    // than read as zero.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A host name (letters, digits, '-', '.') or dotted IPv4 address, with an
// optional ":port" of 1 to 65535.
bool valid_remote(const std::string& s)
{
    // The 64-byte limit keeps any accepted text within MOX_STRUCT_Q3_EXT_LOG's 72-byte remote
    // field.
    if (s.empty() || s.size() > 64)
        return false;
    std::string host = s;
    // The split is at the first colon, so "a:b:c" gives the port text "b:c", which fails the digit
    // check.
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        std::string port = s.substr(colon + 1);
        // The length check runs before atol, so a long run of digits cannot overflow. For example,
        // "514" passes, while "0" and "65536" are refused.
        if (!all_digits(port) || port.size() > 5 || atol(port.c_str()) < 1 ||
            atol(port.c_str()) > 65535)
            return false;
        host = s.substr(0, colon);
    }
    if (host.empty() || host.front() == '-' || host.front() == '.' || host.back() == '-' ||
        host.back() == '.')
        return false;
    for (char c : host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// Parsers

int mox_prtl_q3_parse_name(const char* text, char* name, size_t size)
{
    // Only uppercase letters are accepted, so "abc " fails with a range error rather than being
    // folded to uppercase.
    std::string s = bare(text);
    if (s.empty() || s.size() > MOX_Q3_NAME_MAX || s.front() == '-' || s.back() == '-')
        return em_q3_err_range;
    bool non_digit = false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return em_q3_err_range;
        // Tracks whether any character is a non-digit, so an all-digit name like "1234" is refused
        // while "A1" passes.
        non_digit = non_digit || c < '0' || c > '9';
    }
    // The destination must also have room for the terminator; a buffer of exactly s.size() bytes
    // is refused.
    if (!non_digit || name == nullptr || size <= s.size())
        return em_q3_err_range;
    snprintf(name, size, "%s", s.c_str());
    return 0;
}

// An empty text is a form error, while any other wrong length or a non-digit is a range error.
int mox_prtl_q3_parse_sn(const char* text, char* sn, size_t size)
{
    std::string s = bare(text);
    if (s.empty())
        return em_q3_err_form;
    if (s.size() != MOX_Q3_SN_LEN || !all_digits(s) || sn == nullptr || size <= s.size())
        return em_q3_err_range;
    snprintf(sn, size, "%s", s.c_str());
    return 0;
}

int mox_prtl_q3_parse_model(const char* text, char* model, size_t size)
{
    std::string s = bare(text);
    if (s.empty())
        return em_q3_err_form;
    // The control-character check keeps a line feed out of the stored model, which is later echoed
    // in replies.
    if (s.size() > kModelMax || mox_prtl_q3_has_ctrl(s.c_str()) || model == nullptr ||
        size <= s.size())
        return em_q3_err_range;
    snprintf(model, size, "%s", s.c_str());
    return 0;
}

void mox_prtl_q3_default_name(const char* sn, char* name, size_t size)
{
    if (sn == nullptr || sn[0] == '\0') {
        snprintf(name, size, "%s", MOX_Q3_DEFAULT_NAME);
        return;
    }
    size_t n = strlen(sn);
    // Uses the serial's last four characters when it has five or more, else the whole serial. For
    // example, "00000000000001" gives "VELMAR_0001" and "123" gives "VELMAR_123".
    snprintf(name, size, "VELMAR_%s", n < 5 ? sn : sn + n - 4);
}

int mox_prtl_q3_parse_time(const char* text, MOX_STRUCT_Q3_TIME* t)
{
    // At least four bytes are needed so that text[3] and text + 4 are inside the string.
    if (text == nullptr || t == nullptr || strlen(text) < 4)
        return em_q3_err_range;
    int wday = -1;
    // Compares only the first three characters against each day. "MON,05-06-2023,14:07:09 " sets
    // wday 1 and then requires ',' at index 3.
    for (int i = 0; i < 7; ++i)
        if (strncmp(text, kDays[i], 3) == 0)
            wday = i;
    if (wday < 0 || text[3] != ',')
        return em_q3_err_range;
    long f[6];
    char tail = 0;
    // The %c must capture the trailing space that ends a client parameter text, so trailing
    // garbage or a missing space makes the count or tail test fail.
    if (mox_prtl_q3_scan(text + 4, "%d-%d-%d,%d:%d:%d%c", f, &tail) != 7 || tail != ' ')
        return em_q3_err_form;
    MOX_STRUCT_Q3_TIME v{};
    v.day = static_cast<int>(f[0]);
    v.month = static_cast<int>(f[1]);
    v.year = static_cast<int>(f[2]);
    v.hour = static_cast<int>(f[3]);
    v.minute = static_cast<int>(f[4]);
    v.second = static_cast<int>(f[5]);
    // Anything but a real calendar time would be handed to the clock chip.
    if (v.year < 1970 || v.year > 2038 || v.month < 1 || v.month > 12 || v.day < 1 ||
        v.day > 31 || v.hour < 0 || v.hour > 23 || v.minute < 0 || v.minute > 59 ||
        v.second < 0 || v.second > 59)
        return em_q3_err_range;
    // The weekday comes from the text's prefix and is not checked against the date.
    v.wday = wday;
    *t = v;
    return 0;
}

int mox_prtl_q3_format_time(const MOX_STRUCT_Q3_TIME* t, char* out, size_t size)
{
    if (t == nullptr || out == nullptr)
        return -1;
    // Folds any wday into 0 to 6 before indexing, so -1 maps to 6 ("SAT") and 8 maps to 1 ("MON").
    // Returns snprintf's count, which may exceed size when the text was cut.
    return snprintf(out, size, "%s,%02d-%02d-%04d,%02d:%02d:%02d", kDays[((t->wday % 7) + 7) % 7],
                    t->day, t->month, t->year, t->hour, t->minute, t->second);
}

int mox_prtl_q3_parse_fct_io(const char* text, int* in, int* out)
{
    long f[2];
    char tail = 0;
    // Both values are bounded to 0 to 255 because the FCT-IO handler narrows them to uint8_t.
    if (text == nullptr || in == nullptr || out == nullptr ||
        mox_prtl_q3_scan(text, "%d,%d%c", f, &tail) != 3 || tail != ' ' ||
        !mox_prtl_q3_in_range(f[0], 0, 255) || !mox_prtl_q3_in_range(f[1], 0, 255))
        return em_q3_err_range;
    *in = static_cast<int>(f[0]);
    *out = static_cast<int>(f[1]);
    return 0;
}

int mox_prtl_q3_parse_log_tail(const char* text, int* lines)
{
    if (text == nullptr || lines == nullptr)
        return em_q3_err_form;
    std::string s = bare(text);
    // A bare space or null-free empty text selects the default of MOX_Q3_LOG_TAIL_DEFAULT lines.
    if (s.empty()) {
        *lines = MOX_Q3_LOG_TAIL_DEFAULT;
        return 0;
    }
    long n = 0;
    char tail = 0;
    // The scan runs on the raw text to demand its trailing space. all_digits on the stripped copy
    // then refuses signs, so "+5 " and "-3 " are form errors.
    if (mox_prtl_q3_scan(text, "%d%c", &n, &tail) != 2 || tail != ' ' || !all_digits(s))
        return em_q3_err_form;
    // The count must be 1 to 65535, for example "25 " gives 25 and "0 " is a range error. This
    // bound also keeps the tail command within its 160-byte buffer.
    if (n > kLogTailMax || n < 1)
        return em_q3_err_range;
    *lines = static_cast<int>(n);
    return 0;
}

int mox_prtl_q3_parse_ext_log(const char* text, MOX_STRUCT_Q3_EXT_LOG* log)
{
    if (text == nullptr || log == nullptr)
        return em_q3_err_range;
    std::string s = bare(text);
    std::string f[3];
    int fields = 0;
    size_t start = 0;
    // Splits on at most two commas, so the third field keeps everything after them. For example,
    // "ON,500,h:514" gives "ON", "500" and "h:514".
    for (; fields < 2; ++fields) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            break;
        f[fields] = s.substr(start, comma - start);
        start = comma + 1;
    }
    f[fields++] = s.substr(start);
    MOX_STRUCT_Q3_EXT_LOG v{};
    v.count = -1;
    // Only the first field's prefix is tested, so "OFF" is checked before "ON" and any extra
    // characters after either keyword are ignored.
    if (f[0].compare(0, 3, "OFF") == 0) {
        v.on = 0;
    } else if (f[0].compare(0, 2, "ON") == 0) {
        v.on = 1;
        // Only a decimal count and a host (with an optional port) go into the
        // command: anything else could add commands to it.
        if (fields >= 2) {
            // An empty or longer-than-six-digit count is refused, capping the count at 999999.
            if (!all_digits(f[1]) || f[1].size() > 6)
                return em_q3_err_range;
            v.count = atol(f[1].c_str());
        }
        if (fields == 3) {
            if (!valid_remote(f[2]))
                return em_q3_err_range;
            snprintf(v.remote, sizeof v.remote, "%s", f[2].c_str());
        }
    } else {
        return em_q3_err_range;
    }
    *log = v;
    return 0;
}

int mox_prtl_q3_ext_log_cmd(const MOX_STRUCT_Q3_EXT_LOG* log, char* out, size_t size)
{
    if (log == nullptr || out == nullptr)
        return -1;
    std::string opts;
    // The remote host is appended only together with a count. For count 500 and remote "h:514" the
    // options are " -b500 -R h:514", and count -1 gives no options.
    if (log->count >= 0) {
        opts = " -b" + std::to_string(log->count);
        if (log->remote[0] != '\0')
            opts += std::string(" -R ") + log->remote;
    }
    return snprintf(out, size,
                    "start-stop-daemon -S --exec /sbin/syslogd -- -n -O " MOX_Q3_LOG_PATH
                    " -s 2000 -L %s &",
                    opts.c_str());
}

void mox_prtl_q3_set_cfgfile_opt(MOX_Q3_CFGFILE_OPT_FN disable, MOX_Q3_CFGFILE_OPT_FN enable)
{
    // Either pointer may be null, which makes cfgfile_opt skip that direction.
    m_cfg_disable = disable;
    m_cfg_enable = enable;
}

// ---------------------------------------------------------------------------
// Reply helpers

namespace {
// Runs handler as if the client had sent id with params (the steps of
// FCT-FACTORY, each answering under its own name).
void run_as(const MOX_Q3_REQ& req, int id, const char* params, MOX_Q3_HANDLER_FN handler)
{
    // Swaps the shared command record to the step's id and parameters so the handler replies under
    // the step's name. Afterwards only cmd_id is restored, and cmd_buff keeps the last step's
    // parameters.
    MOX_STRUCT_Q3_CMD& cmd = req.state.cmdinfo;
    uint16_t own = cmd.cmd_id;
    cmd.cmd_id = static_cast<uint16_t>(id);
    snprintf(cmd.cmd_buff, sizeof cmd.cmd_buff, "%s", params);
    cmd.all_data_len = static_cast<uint16_t>(strlen(cmd.cmd_buff));
    MOX_Q3_REQ step = req.as(id);
    step.params = cmd.cmd_buff;
    step.params_len = cmd.all_data_len;
    handler(step);
    cmd.cmd_id = own;
}

void cfgfile_opt(bool enable)
{
    // Before any installation both pointers are null, and the call does nothing.
    MOX_Q3_CFGFILE_OPT_FN fn = enable ? m_cfg_enable.load() : m_cfg_disable.load();
    if (fn != nullptr)
        fn();
}

// Stores, records and publishes a machine name that has passed the rules.
void apply_name(const char* name)
{
    // The name is stored first and the database record updated before the shell command publishes
    // it. The name reaching here holds only characters parse_name allows, or the fixed default.
    mox_dev_set_machine_name(name, static_cast<int>(strlen(name)));
    mox_dup_db_update_device(em_dev_dbup_dns);
    std::string cmd = std::string("/nandflash/vantacore/dns-name -s ") + name + " &";
    mox_btool_system(cmd.c_str());
}

// The common end of RESET and FACTORY once the reply is out: from here on
// every other command is refused until the device has restarted.
void restart_device(bool factory)
{
    // The broadcast happens before any state is reset, and the device reset call comes last. The
    // factory path also resets the device state and the EDID class data.
    mox_dup_bcast_factory(factory ? 1 : 0);
    MOX_LOG_NOTICE(SYS_TAG, "%s\n", factory ? "Start Factory" : "Start RESET");
    mox_ctc_set_iapwork();
    if (factory) {
        mox_dst_reset_device_factory();
        mox_ded_class_factory();
    } else {
        mox_dst_reset_device_repower();
    }
    mox_ctc_dev_reset();
}
}  // namespace

// ---------------------------------------------------------------------------
// Identity

void mox_prtl_q3_get_model(const MOX_Q3_REQ& req)
{
    char model[MOX_DEV_NAME_LEN] = "";
    mox_dev_get_name(model, sizeof model);
    req.reply(model);
}

void mox_prtl_q3_set_fct_model(const MOX_Q3_REQ& req)
{
    char model[MOX_DEV_NAME_LEN];
    int err = mox_prtl_q3_parse_model(req.params, model, sizeof model);
    if (err != 0)
        return req.err(err);
    mox_dev_set_name(model, static_cast<int>(strlen(model)));
    mox_dup_db_update_device(em_dev_dbup_name);
    // Four extra bytes leave room for " OK" and the terminator after a name of up to
    // MOX_DEV_NAME_LEN - 1 characters. The reply reads the name back from the device rather than
    // echoing the parsed text.
    char text[MOX_DEV_NAME_LEN + 4] = "";
    mox_dev_get_name(text, MOX_DEV_NAME_LEN);
    strcat(text, " OK");
    req.reply(text);
}

void mox_prtl_q3_get_name(const MOX_Q3_REQ& req)
{
    char name[MOX_DEV_NAME_LEN] = "";
    mox_dev_get_machine_name(name, sizeof name);
    req.reply(name);
}

void mox_prtl_q3_set_name(const MOX_Q3_REQ& req)
{
    char name[MOX_Q3_NAME_MAX + 1];
    int err = mox_prtl_q3_parse_name(req.params, name, sizeof name);
    if (err != 0)
        return req.err(err);
    apply_name(name);
    req.reply(name);
}

void mox_prtl_q3_set_defname(const MOX_Q3_REQ& req)
{
    char sn[MOX_DEV_NAME_LEN] = "";
    // A failed serial read leaves an empty serial, which gives MOX_Q3_DEFAULT_NAME.
    if (mox_dev_get_sn(sn, sizeof sn) != 0)
        sn[0] = '\0';
    char name[MOX_DEV_NAME_LEN + 8];
    mox_prtl_q3_default_name(sn, name, sizeof name);
    // A serial number outside the name rules (it only passes FCT-SN as digits)
    // never reaches the publishing command unchecked.
    char checked[MOX_Q3_NAME_MAX + 1];
    // Appends the trailing space that client parameter texts carry, so the generated name goes
    // through parse_name exactly as a NAME request would.
    std::string with_space = std::string(name) + " ";
    if (mox_prtl_q3_parse_name(with_space.c_str(), checked, sizeof checked) != 0)
        snprintf(checked, sizeof checked, "%s", MOX_Q3_DEFAULT_NAME);
    apply_name(checked);
    req.reply("OK");
}

void mox_prtl_q3_get_build_date(const MOX_Q3_REQ& req)
{
    req.reply(MOX_Q3_BUILD_DATE);
}

void mox_prtl_q3_get_version(const MOX_Q3_REQ& req)
{
    char v[32] = "";
    mox_dev_get_soft_version(v, sizeof v);
    req.reply(v);
}

void mox_prtl_q3_get_prot_version(const MOX_Q3_REQ& req)
{
    req.reply(MOX_Q3_PROT_VER);
}

void mox_prtl_q3_get_sn(const MOX_Q3_REQ& req)
{
    char sn[64] = "";
    mox_dev_get_sn(sn, sizeof sn);
    req.reply(sn);
}

void mox_prtl_q3_set_fct_sn(const MOX_Q3_REQ& req)
{
    char sn[MOX_Q3_SN_LEN + 1];
    int err = mox_prtl_q3_parse_sn(req.params, sn, sizeof sn);
    if (err != 0)
        return req.err(err);
    mox_dev_set_sn(sn, MOX_Q3_SN_LEN);
    mox_dup_db_update_device(em_dev_dbup_sn);
    std::string text = std::string(sn) + " OK";
    req.reply(text.c_str());
}

// ---------------------------------------------------------------------------
// Clock

void mox_prtl_q3_get_time(const MOX_Q3_REQ& req)
{
    struct rtc_time tm;
    memset(&tm, 0, sizeof tm);
    if (mox_btool_get_rc(&tm) != 0)
        return req.err(em_q3_err_hw);
    // rtc_time counts months from 0 and years from 1900, so tm_mon 5 and tm_year 123 become month
    // 6 of 2023.
    MOX_STRUCT_Q3_TIME t = {tm.tm_wday, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                            tm.tm_hour, tm.tm_min,  tm.tm_sec};
    char text[64];
    mox_prtl_q3_format_time(&t, text, sizeof text);
    req.reply(text);
}

void mox_prtl_q3_set_time(const MOX_Q3_REQ& req)
{
    MOX_STRUCT_Q3_TIME t;
    int err = mox_prtl_q3_parse_time(req.params, &t);
    if (err != 0)
        return req.err(err);
    struct rtc_time tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_sec = t.second;
    tm.tm_min = t.minute;
    tm.tm_hour = t.hour;
    tm.tm_mday = t.day;
    tm.tm_mon = t.month - 1;
    tm.tm_year = t.year - 1900;
    // A clock write failure is answered as a range error. On success the reply echoes the client's
    // parameter text as sent.
    if (mox_btool_set_rc(&tm) != 0)
        return req.err(em_q3_err_range);
    mox_btool_set_rc2s();
    req.reply(req.params);
}

// ---------------------------------------------------------------------------
// Reset and factory

void mox_prtl_q3_set_reset(const MOX_Q3_REQ& req)
{
    // The configuration writer is stopped before the reply, and the reply goes out before
    // restart_device takes the device down.
    cfgfile_opt(false);
    req.reply("OK");
    restart_device(false);
}

void mox_prtl_q3_set_factory(const MOX_Q3_REQ& req)
{
    cfgfile_opt(false);
    req.reply("OK");
    restart_device(true);
}

void mox_prtl_q3_set_fct_ionum(const MOX_Q3_REQ& req)
{
    int in = 0, out = 0;
    int err = mox_prtl_q3_parse_fct_io(req.params, &in, &out);
    if (err != 0)
        return req.err(err);
    cfgfile_opt(false);
    // When the new port counts are refused, the writer is switched back on so the device keeps
    // saving its configuration.
    if (mox_dst_set_device_io(static_cast<uint8_t>(in), static_cast<uint8_t>(out)) != 0) {
        cfgfile_opt(true);
        return req.err(em_q3_err_range);
    }
    req.reply("OK");
    mox_ctc_set_iapwork();
    // The reply is sent before the repower flag and reset.
    mox_dst_set_factory_flag(MOX_DST_FLAG_REPOWER);
    mox_ctc_dev_reset();
}

void mox_prtl_q3_set_fct_factory(const MOX_Q3_REQ& req)
{
    cfgfile_opt(false);
    // n keeps 16 when the box type getter leaves it unchanged.
    uint16_t n = 16;
    mox_dev_get_boxtype_number(&n);
    char text[64];
    // For n = 16 the model becomes "XQ-1616ZJ-WM" and the port counts 17,17. Each step text ends
    // in a space, as the step parsers expect.
    snprintf(text, sizeof text, "XQ-%02d%02dZJ-WM ", n, n);
    run_as(req, e_mox_prtl_q3_set_fct_model, text, mox_prtl_q3_set_fct_model);
    run_as(req, e_mox_prtl_q3_set_name, MOX_Q3_DEFAULT_NAME " ", mox_prtl_q3_set_name);
    run_as(req, e_mox_prtl_q3_set_fct_sn, "00000000000001 ", mox_prtl_q3_set_fct_sn);
    mox_dst_set_device_io(static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n + 1));
    snprintf(text, sizeof text, "%d,%d ", n + 1, n + 1);
    // The port-count step is answered under FCT-IO's name directly instead of through run_as, and
    // its result is not checked.
    req.as(e_mox_prtl_q3_set_fct_io).reply(text);
    req.reply("OK");
    restart_device(true);
}

void mox_prtl_q3_set_module_into(const MOX_Q3_REQ& req)
{
    req.reply("OK");
    // The supervisor reads the user-command flag and restores the saved
    // program copy before it starts the daemon again.
    pidf_stat_flag st = {1, 0, 0, 1};
    mox_pidf_set_prog_stat(g_mox_pidf_id, &st, getpid());
    // The process interrupts itself only after the reply and the status flag are written.
    kill(getpid(), SIGINT);
}

// ---------------------------------------------------------------------------
// Maintenance

void mox_prtl_q3_get_ext_commit(const MOX_Q3_REQ& req)
{
    int fd = open(MOX_Q3_COMMIT_INFO_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        MOX_LOG_ERR(SYS_TAG, "open %s failed\n", MOX_Q3_COMMIT_INFO_PATH);
        // On open failure the client gets an error and never a READY.
        return req.err(em_q3_err_no_file);
    }
    req.reply("READY");
    char piece[kCommitPiece];
    ssize_t n;
    // The file is passed on raw in pieces of up to 64 bytes between READY and OK, with no line
    // conversion.
    while ((n = read(fd, piece, sizeof piece)) > 0)
        req.write(piece, static_cast<int>(n));
    close(fd);
    req.reply("OK");
}

void mox_prtl_q3_get_cfgfilestates(const MOX_Q3_REQ& req)
{
    req.reply(mox_dup_get_cfgfile_state() == 1 ? "1" : "0");
}

void mox_prtl_q3_set_dev_dbgmode(const MOX_Q3_REQ& req)
{
    // Any value other than 1, including a missing one, turns debug mode off.
    bool on = mox_prtl_q3_number_at(req.params) == 1;
    mox_dev_class_debug(on ? 1 : 0);
    req.reply(on ? "1" : "0");
}

void mox_prtl_q3_get_ext_kernel_info(const MOX_Q3_REQ& req)
{
    // The "e" mode flag sets close-on-exec on the pipe's descriptor.
    FILE* p = popen("uname -a", "re");
    std::string text;
    if (p != nullptr) {
        char line[256];
        while (fgets(line, sizeof line, p) != nullptr) {
            text += line;
            usleep(kKernelLinePauseUs);
        }
        pclose(p);
    }
    // Trailing line ends are stripped and the text is cut to 511 bytes, so the reply adds its own
    // line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.size() > kKernelInfoMax)
        text.resize(kKernelInfoMax);
    req.reply(text.c_str());
}

void mox_prtl_q3_set_ext_log(const MOX_Q3_REQ& req)
{
    MOX_STRUCT_Q3_EXT_LOG log;
    int err = mox_prtl_q3_parse_ext_log(req.params, &log);
    if (err != 0)
        return req.err(err);
    char last[256];
    if (log.on == 1) {
        // Both daemons are stopped before syslogd is started again with the parsed options. klogd
        // is not restarted, and the reply carries the last command run.
        mox_btool_system("start-stop-daemon -K --name syslogd &");
        mox_btool_system("start-stop-daemon -K --name klogd &");
        mox_prtl_q3_ext_log_cmd(&log, last, sizeof last);
        mox_btool_system(last);
    } else {
        mox_btool_system("start-stop-daemon -K --name klogd &");
        snprintf(last, sizeof last, "start-stop-daemon -K --name syslogd &");
        mox_btool_system(last);
    }
    req.reply(last);
}

void mox_prtl_q3_get_ext_log(const MOX_Q3_REQ& req)
{
    int lines = 0;
    int err = mox_prtl_q3_parse_log_tail(req.params, &lines);
    if (err != 0)
        return req.err(err);
    char command[160];
    snprintf(command, sizeof command,
             "tail -%d " MOX_Q3_LOG_PATH " | sed 's/func=\\[\\S*\\]/:/g' ", lines);
    FILE* p = popen(command, "re");
    if (p == nullptr)
        return req.err(em_q3_err_hw);
    // No READY or OK is sent; the output opens with a line end, and each line's LF is turned into
    // CRLF. A line over 1023 bytes arrives in pieces, and each piece gets its own CRLF.
    req.write("\r\n", 2);
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            --n;
        req.write(line, static_cast<int>(n));
        req.write("\r\n", 2);
    }
    pclose(p);
}

void mox_prtl_q3_ext_telnetd(const MOX_Q3_REQ& req)
{
    (void)req;
    // Kills every process whose fifth ps column matches telnetd, then starts a new one. No reply
    // is sent.
    mox_btool_system("kill -9 `ps|awk '{if($5~/telnetd/)print $1\" \"}'`");
    mox_btool_system("/bin/telnetd &");
}
