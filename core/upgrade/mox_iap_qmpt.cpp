// QMPT upgrade files.
//
// Sections: name grammar; rules; targets; cards; card transfer; progress.
#include "mox_iap_qmpt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_cardpipe.h"
#include "mox_cfgfile.h"
#include "mox_ctc.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_fd.h"
#include "mox_file.h"
#include "mox_hwwait.h"
#include "mox_iap.h"
#include "mox_log.h"
#include "mox_pid_file.h"
#include "mox_subprotocol.h"

#define QMPT_TAG "iap_qmpt"

namespace {

// Numbers in a name: decimal digits only, small enough for an int.
const int k_max_digits = 9;
// Packets per progress step: one step per hundredth of the file.
const unsigned long k_progress_bytes = 50700;
// Tries at giving the card the file's size and sum, one second apart.
const int k_fileinfo_tries = 3;
// Reads of the card's attributes after a transfer, three seconds apart.
const int k_attr_tries = 3;
// The first two bytes every packet answer must start with.
const uint8_t k_bag_ack_id = 0x2F;
const uint8_t k_bag_ack_len = 0x05;
// The card's answer after the last packet: anything else fails the transfer with 13.
const uint8_t k_verdict[3] = {0x02, 0xFA, 0x00};

bool read_number(const char*& p, const char* end, long* v)
{
    // Reads at most k_max_digits digits; a tenth digit right after them makes the whole number
    // fail rather than be cut short, and no digit at all also fails. On success p moves past the
    // digits.
    const char* q = p;
    long n = 0;
    while (q < end && *q >= '0' && *q <= '9' && q - p < k_max_digits) {
        n = n * 10 + (*q - '0');
        ++q;
    }
    if (q == p || (q < end && *q >= '0' && *q <= '9'))
        return false;
    *v = n;
    p = q;
    return true;
}

bool starts_with(const char* p, const char* end, const char* word)
{
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0;
}

bool is_exactly(const char* p, const char* end, const char* word)
{
    // The whole span must be the word, not only begin with it.
    return static_cast<size_t>(end - p) == strlen(word) && starts_with(p, end, word);
}

const char* find(const char* p, const char* end, char c)
{
    // memchr returns null when c is absent, which callers take as a malformed name.
    const void* f = memchr(p, c, static_cast<size_t>(end - p));
    return static_cast<const char*>(f);
}

int parse_target(const char* p, const char* end, IAP_CMD_INFO* rec)
{
    long n = 0;
    const char* q = p;
    // IN and OUT must be followed by the port count and nothing else before the underscore; APP
    // and EDID only need to begin the span and carry no count. Error -2 covers any other target.
    if (starts_with(p, end, "IN")) {
        q = p + 2;
        rec->app_flag = 0;
    } else if (starts_with(p, end, "OUT")) {
        q = p + 3;
        rec->app_flag = 1;
    } else if (starts_with(p, end, "APP") || starts_with(p, end, "EDID")) {
        rec->app_flag = 2;
        return 0;
    } else {
        return -2;
    }
    if (!read_number(q, end, &n) || q != end)
        return -2;
    rec->port_number = static_cast<int>(n);
    return 0;
}

int parse_types(const char* p, const char* end, IAP_CMD_INFO* rec)
{
    // An APP or EDID file carries the single type X; card files carry one or more numbers joined
    // by '&', with no empty or trailing entry.
    if (rec->app_flag == 2)
        return is_exactly(p, end, "X") ? 0 : -2;
    if (p == end)
        return -2;
    while (p < end) {
        long t = 0;
        if (!read_number(p, end, &t))
            return -2;
        // Types past MOX_IAP_QMPT_TYPES_MAX are still parsed but not kept.
        if (rec->type_number < MOX_IAP_QMPT_TYPES_MAX)
            rec->type_value[rec->type_number++] = static_cast<int>(t);
        if (p == end)
            break;
        if (*p != '&' || p + 1 == end)
            return -2;
        ++p;
    }
    return 0;
}

int parse_version(const char* p, const char* end, IAP_CMD_INFO* rec)
{
    long v[3] = {0, 0, 0};
    // Exactly three numbers separated by dots and nothing after them, else -3: "1.2.30" gives
    // major 1, minor 2, build 30.
    for (int i = 0; i < 3; ++i) {
        if (!read_number(p, end, &v[i]))
            return -3;
        if (i < 2) {
            if (p == end || *p != '.')
                return -3;
            ++p;
        }
    }
    if (p != end)
        return -3;
    rec->ver_major = static_cast<int>(v[0]);
    rec->ver_minor = static_cast<int>(v[1]);
    rec->ver_build = static_cast<int>(v[2]);
    return 0;
}

int parse_suffix(const char* p, const char* end, IAP_CMD_INFO* rec)
{
    // "_N" names every card slot and is taken only for IN and OUT files; otherwise a slot number
    // must follow the underscore, in either case of the extension.
    if (rec->app_flag != 2 && (is_exactly(p, end, "_N.QMPT") || is_exactly(p, end, "_N.qmpt"))) {
        rec->slot_id = MOX_IAP_SLOT_ALL;
        return 0;
    }
    if (p == end || *p != '_')
        return -4;
    ++p;
    long slot = 0;
    if (!read_number(p, end, &slot) || !(is_exactly(p, end, ".QMPT") || is_exactly(p, end, ".qmpt")))
        return -4;
    rec->slot_id = static_cast<int>(slot);
    return 0;
}

int parse_size(const char* p, IAP_CMD_INFO* rec)
{
    const char* end = p + strlen(p);
    long size = 0;
    // The size must be followed by exactly one space that ends the text, so "1024 " passes and
    // "1024" or "1024  " give -5.
    if (!read_number(p, end, &size) || !is_exactly(p, end, " "))
        return -5;
    rec->filesize = static_cast<unsigned long>(size);
    return 0;
}

// ---- targets ------------------------------------------------------------------

// Runs a program with an argument vector and no shell; its exit status, or
// -1 when it could not be run.
int run_program(const char* const argv[])
{
    // Runs the program directly with execv, so no shell parses the arguments; the child exits with
    // 127 when execv fails.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    // waitpid is retried after a signal; a child ended by a signal counts as -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr bool same_text(const char* a, const char* b)
{
    // Evaluated at compile time, so the assert below stops the build when the two folders differ.
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
static_assert(same_text(MOX_DED_UPLOAD_DIR, MOX_IAP_TMP_DIR), "the EDID target reads the working copy by name");

std::string tmp_path(const IAP_CMD_INFO* rec)
{
    return std::string(MOX_IAP_TMP_DIR "/") + rec->name;
}

bool online(uint8_t ioflag, uint8_t b)
{
    BOARD_ONLINE st = em_board_online_N;
    // A failed query counts as offline.
    return mox_dev_board_get_online(ioflag, b, &st) == 0 && st == em_board_online_Y;
}

// A card whose last transfer failed waits in its boot loader, offline in the
// model; it is still a target, so the next upload can recover it.
bool reachable(uint8_t ioflag, uint8_t b)
{
    BOARD_UPGRADE u = em_board_upgrade_N;
    return online(ioflag, b) ||
           (mox_dev_board_get_upgrade(ioflag, b, &u) == 0 && u == em_board_upgrade_Error);
}

bool needs_file(uint8_t ioflag, uint8_t b, int type, uint16_t fver)
{
    uint8_t t = 0;
    uint16_t v = 0;
    if (!reachable(ioflag, b) || mox_dev_board_get_type(ioflag, b, &t) != 0 ||
        mox_dev_board_get_version(ioflag, b, &v) != 0)
        return false;
    // The same version qualifies, so a card can be reprogrammed with what it runs: a card at
    // 0x1205 takes file 1.2.5, since that also gives 0x1205.
    return t == type && fver >= v;
}

bool single_slot(int slot)
{
    // A single card slot: 1..16 or MOX_IAP_SLOT_CARD_LAST.
    return (slot >= 1 && slot <= 16) || slot == MOX_IAP_SLOT_CARD_LAST;
}

uint8_t board_of_slot(int slot, uint8_t* ioflag)
{
    uint8_t io = 0, b = 0;
    mox_dev_get_board_fromSlot(static_cast<uint8_t>(slot), &io, &b);
    // ioflag may be null when only the board index is wanted.
    if (ioflag != nullptr)
        *ioflag = io;
    return b;
}

void progress_step(unsigned long packet, unsigned long per_step, int* value)
{
    // Raises the value once every per_step packets and never beyond 99; the caller sends 100
    // itself at the end. With per_step 3, packets 3, 6 and 9 give 1, 2 and 3.
    if (packet % per_step != 0 || *value >= 99)
        return;
    ++*value;
    mox_iap_upprogress_info(*value);
}

// Leaves boot mode only while the card's program is untouched.
void leave_boot_mode()
{
    mox_sbptrl_update_switchmode(0);
}
}  // namespace

// ---------------------------------------------------------------------------
// Name grammar

int mox_analyse_iapcmd_load(const char* text, IAP_CMD_INFO* rec)
{
    if (text == nullptr || rec == nullptr)
        return -1;
    // Zeroing first matters: parse_types appends from type_number 0, and unparsed fields stay 0.
    memset(rec, 0, sizeof *rec);
    // Every part is searched only before the comma, and the size is read after it:
    // "[IN2_3&5_1.2.30]_4.QMPT,1024 " gives an input file for 2 ports, types 3 and 5, version
    // 1.2.30, slot 4, 1024 bytes.
    const char* comma = strchr(text, ',');
    if (comma == nullptr)
        return -1;
    // A missing comma or '[' is -1; later parts fail with -2 (target, types), -3 (version), -4
    // (slot) or -5 (size).
    const char* open = find(text, comma, '[');
    if (open == nullptr)
        return -1;
    const char* p = open + 1;
    const char* us1 = find(p, comma, '_');
    if (us1 == nullptr)
        return -2;
    int r = parse_target(p, us1, rec);
    if (r != 0)
        return r;
    p = us1 + 1;
    const char* us2 = find(p, comma, '_');
    if (us2 == nullptr)
        return -2;
    if ((r = parse_types(p, us2, rec)) != 0)
        return r;
    p = us2 + 1;
    const char* close = find(p, comma, ']');
    if (close == nullptr)
        return -3;
    if ((r = parse_version(p, close, rec)) != 0)
        return r;
    if ((r = parse_suffix(close + 1, comma, rec)) != 0)
        return r;
    if ((r = parse_size(comma + 1, rec)) != 0)
        return r;
    // The name is everything before the comma, cut to fit the field.
    size_t n = static_cast<size_t>(comma - text);
    if (n >= sizeof rec->name)
        n = sizeof rec->name - 1;
    memcpy(rec->name, text, n);
    rec->name[n] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// Rules

int mox_iap_qmpt_check_rules(const IAP_CMD_INFO* rec, int ports_per_card)
{
    if (rec == nullptr)
        return -1;
    // A slot number above MOX_IAP_SLOT_ARM, or an empty size, passes only as an all-cards file for
    // IN or OUT or as an EDID file for the APP target; the port count of an all-cards file is
    // checked later, in mox_iap_subboard_each.
    if (rec->slot_id > MOX_IAP_SLOT_ARM || rec->filesize == 0) {
        bool ok = (rec->app_flag <= 1 && rec->slot_id == MOX_IAP_SLOT_ALL) ||
                  (rec->app_flag == 2 && rec->slot_id == MOX_IAP_SLOT_EDID);
        return ok ? 0 : -4;
    }
    // Other APP files, for the core, keyboard, ARM board or no target, need no further check.
    if (rec->app_flag == 2)
        return 0;
    if (rec->slot_id < 1 || rec->slot_id > MOX_IAP_SLOT_CARD_LAST)
        return -4;
    // The file must be built for as many ports per card as the box has, else -5.
    if (rec->port_number != ports_per_card)
        return -5;
    int s = rec->slot_id;
    // Input cards sit in slots 1..4 and 9..12, output cards in 5..8 and 13..16, and slot 200 is
    // accepted for both: an OUT file for slot 10 gives -6.
    bool in = (s >= 1 && s <= 4) || (s >= 9 && s <= 12) || s == 200;
    bool out = (s >= 5 && s <= 8) || (s >= 13 && s <= 16) || s == 200;
    if ((rec->app_flag == 0 && in) || (rec->app_flag == 1 && out))
        return 0;
    return -6;
}

int mox_iap_qmpt_cmdinfo_is_valid(const char* text, IAP_CMD_INFO* rec)
{
    int r = mox_analyse_iapcmd_load(text, rec);
    if (r != 0)
        return r;
    uint8_t ppc = 0;
    mox_dev_get_portmax_perboard(&ppc);
    return mox_iap_qmpt_check_rules(rec, ppc);
}

uint16_t mox_iap_qmpt_version(const IAP_CMD_INFO* rec)
{
    if (rec == nullptr)
        return 0;
    // Major and minor keep four bits each, build eight: 1.2.30 gives 0x121E, and a build of 300
    // wraps to 44, giving 0x122C.
    return static_cast<uint16_t>(((rec->ver_major & 0xF) << 12) | ((rec->ver_minor & 0xF) << 8) |
                                 (rec->ver_build & 0xFF));
}

// ---------------------------------------------------------------------------
// Job

int mox_iap_qmpt_process(IAP_CMD_INFO* rec)
{
    // Returns 2 for no record, 1 once the core program is staged and the daemon is stopping, 0 on
    // success, else a negative code.
    if (rec == nullptr)
        return 2;
    MOX_LOG_NOTICE(QMPT_TAG,
                   "FLAG_%02X, SLOT_%d, PORT_NUM_%d, TypeNumber_%02d; Ver_%02d.%02d.%04d; File[%s, %ldBYTE], GEN_%d; \n",
                   rec->app_flag, rec->slot_id, rec->port_number, rec->type_number, rec->ver_major,
                   rec->ver_minor, rec->ver_build, rec->name, static_cast<long>(rec->filesize),
                   rec->file_generation);
    if (!mox_iap_name_is_safe(rec->name))
        return -1;
    std::string path = tmp_path(rec);
    MOX_LOG_NOTICE(QMPT_TAG, "IAP file [%s];\n", path.c_str());
    // Nothing is programmed from a copy that is not whole.
    struct stat st;
    // The working copy must be a regular file of exactly the announced size; otherwise it is
    // deleted and nothing is programmed.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long>(st.st_size) != rec->filesize) {
        MOX_LOG_ERR(QMPT_TAG, "%s is not the announced %ld bytes\n", path.c_str(),
                    static_cast<long>(rec->filesize));
        unlink(path.c_str());
        return -1;
    }
    int result = 0;
    switch (rec->slot_id) {
    case MOX_IAP_SLOT_CORE:
        // Returning here skips the unlink below, so the working copy outlives the staging.
        if (mox_iap_update_core(path.c_str()) == 0)
            return 1;
        result = -1;
        break;
    case MOX_IAP_SLOT_KEYBOARD:
        result = mox_iap_update_keyboard(path.c_str()) == 0 ? 0 : -1;
        // The three-second wait follows the keyboard script whether it succeeded or not.
        mox_hwwait_ms(3000);
        break;
    case MOX_IAP_SLOT_NOTHING:
        break;
    case MOX_IAP_SLOT_ARM: {
        // The pipe to the ARM board is opened before anything is sent, and progress names it with
        // code 203.
        MoxCardPipe pipe(3, 0);
        if (pipe.status() != 0) {
            result = -1;
            break;
        }
        mox_iap_upprogress_board(2, 1);
        result = mox_iap_update_subboard(path.c_str()) == 0 ? 0 : -1;
        pipe.close();
        mox_iap_upprogress_info(255);
        break;
    }
    case MOX_IAP_SLOT_EDID: {
        // Every input the box has (a bit for a port it lacks would fail the job).
        uint8_t map[8];
        memset(map, 0, sizeof map);
        // One bit per physical input 1..64, bit (phy-1)%8 of byte (phy-1)/8: input 10 sets bit 1
        // of byte 1.
        for (int phy = 1; phy <= 64; ++phy) {
            uint8_t b = 0, p = 0;
            if (mox_dev_check_board_id(0, static_cast<uint8_t>(phy), &b, &p) == 0)
                map[(phy - 1) / 8] = static_cast<uint8_t>(map[(phy - 1) / 8] | (1u << ((phy - 1) % 8)));
        }
        // The EDID manager takes a bare name and reads it from its upload folder.
        result = mox_ded_multi_inport_autocorret_copy_file(map, sizeof map, rec->name) == 0 ? 0 : -1;
        break;
    }
    default:
        // Any other slot number leaves the result 0 and only deletes the copy.
        if ((rec->slot_id >= 1 && rec->slot_id <= MOX_IAP_SLOT_CARD_LAST) ||
            rec->slot_id == MOX_IAP_SLOT_ALL)
            result = mox_iap_subboard_process(rec);
        mox_iap_upprogress_info(255);
        break;
    }
    // The working copy is deleted after every job that reaches this point, successful or not.
    unlink(path.c_str());
    return result;
}

int mox_iap_update_core(const char* path)
{
    if (path == nullptr)
        return -1;
    // The supervisor installs the staged copy only when it is whole.
    if (mox_file_copy(path, MOX_IAP_CORE_STAGE, 0755) != 0) {
        MOX_LOG_ERR(QMPT_TAG, "cannot stage %s as %s\n", path, MOX_IAP_CORE_STAGE);
        return -1;
    }
    MOX_LOG_NOTICE(QMPT_TAG, "run :copy %s %s \n", path, MOX_IAP_CORE_STAGE);
    // A reboot in between still finds the record of the port to answer.
    mox_iap_msg_keep();
    mox_hwwait_ms(1000);
    pidf_stat_flag st = {1, 1, 0, 0};
    // If the state file cannot be marked, the staged copy is removed so that it is not installed.
    if (mox_pidf_set_prog_stat(g_mox_pidf_id, &st, getpid()) != 0) {
        MOX_LOG_ERR(QMPT_TAG, "cannot mark the state file\n");
        unlink(MOX_IAP_CORE_STAGE);
        return -1;
    }
    // The daemon's own stop path releases the state-file lock last.
    kill(getpid(), SIGINT);
    mox_hwwait_ms(3000);
    return 0;
}

int mox_iap_update_keyboard(const char* path)
{
    // The path is passed as one argument with no shell, so spaces or shell characters in it are
    // not interpreted.
    const char* const argv[] = {MOX_IAP_KB_SCRIPT, path, "mox_keyboard", "/nandflash", nullptr};
    int r = run_program(argv);
    MOX_LOG_NOTICE(QMPT_TAG, "%s %s mox_keyboard /nandflash: %d \n", MOX_IAP_KB_SCRIPT, path, r);
    return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Cards

int mox_iap_subboard_update_infor(IAP_CMD_INFO* rec)
{
    if (rec == nullptr)
        return -1;
    // The counters start at zero for every job, so a record can be processed again.
    rec->update_total = 0;
    rec->update_cnt = 0;
    rec->update_ok = 0;
    uint16_t fver = mox_iap_qmpt_version(rec);
    uint8_t side = static_cast<uint8_t>(rec->app_flag);
    // For all slots, every board index below MOX_DEV_TEST_BOARD on the file's side is tried
    // against every listed type.
    if (rec->slot_id == MOX_IAP_SLOT_ALL) {
        for (int t = 0; t < rec->type_number; ++t)
            for (uint8_t b = 0; b < MOX_DEV_TEST_BOARD; ++b)
                if (needs_file(side, b, rec->type_value[t], fver))
                    rec->update_total++;
    } else if (single_slot(rec->slot_id)) {
        uint8_t io = 0;
        uint8_t b = board_of_slot(rec->slot_id, &io);
        // A single slot counts only when it lies on the file's side, except
        // MOX_IAP_SLOT_CARD_LAST, which counts for either side.
        if (io == side || rec->slot_id == MOX_IAP_SLOT_CARD_LAST)
            for (int t = 0; t < rec->type_number; ++t)
                if (needs_file(io, b, rec->type_value[t], fver))
                    rec->update_total++;
    } else {
        // Any other slot is counted as one target.
        rec->update_total = 1;
    }
    return 0;
}

void mox_iap_subboard_cmd_back(const IAP_CMD_INFO* rec, int result)
{
    if (rec == nullptr)
        return;
    char line[96];
    // Slot 4 with one of one card done gives "~01@LOAD 4,1,1 OK"; any negative result prints FAIL.
    int n = snprintf(line, sizeof line, "~%02d@%s %d,%d,%d %s\r\n", 1, "LOAD", rec->slot_id, rec->update_cnt,
                     rec->update_total, result < 0 ? "FAIL" : "OK");
    mox_iap_announce(line, n);
}

int mox_iap_subboard_process(IAP_CMD_INFO* rec)
{
    if (rec == nullptr)
        return -1;
    std::string path = tmp_path(rec);
    return mox_iap_subboard_each(
        rec,
        [](uint8_t io, uint8_t b, int type, uint16_t ver, void* ctx) {
            // ctx is the working copy's path, handed through as void* and cast back here.
            return mox_iap_signal_board_process(io, b, type, ver, static_cast<std::string*>(ctx)->c_str());
        },
        &path);
}

int mox_iap_subboard_each(IAP_CMD_INFO* rec, mox_iap_card_fn card, void* ctx)
{
    if (rec == nullptr)
        return -1;
    uint8_t ppc = 0;
    mox_dev_get_portmax_perboard(&ppc);
    // Checked again here because the rules let an all-cards file pass without a port count check.
    if (rec->port_number != ppc) {
        MOX_LOG_ERR(QMPT_TAG, "ERROR PORT_NUM_%d[max=%d];\n", rec->port_number, ppc);
        return -1;
    }
    if (rec->app_flag != 0 && rec->app_flag != 1) {
        MOX_LOG_ERR(QMPT_TAG, "ERROR APP_FLAG_%d;\n", rec->app_flag);
        return -1;
    }
    mox_iap_subboard_update_infor(rec);
    // No matching card gives -3; only a single slot announces it, after one second, and an
    // all-cards job stays silent.
    if (rec->update_total == 0) {
        MOX_LOG_NOTICE(QMPT_TAG, "No find suit board\n");
        if (single_slot(rec->slot_id)) {
            mox_hwwait_ms(1000);
            mox_iap_subboard_cmd_back(rec, -3);
        }
        return -3;
    }
    uint16_t fver = mox_iap_qmpt_version(rec);
    bool failed = false;
    auto account = [&](int res) {
        // Only a transfer that ran, or a pipe that could not be opened, is counted and announced;
        // a card refused for type or version in mox_iap_signal_board_process is skipped, and the
        // total check below then fails the job.
        if (res == 0 || res == -5 || res == -7) {
            rec->update_cnt++;
            if (res == 0)
                rec->update_ok++;
            else
                failed = true;
            mox_iap_subboard_cmd_back(rec, res);
        }
    };
    uint8_t side = static_cast<uint8_t>(rec->app_flag);
    for (int t = 0; t < rec->type_number; ++t) {
        MOX_LOG_NOTICE(QMPT_TAG, "UP_FILE TYPE_%02d, VERSION_0x%04X;\n", rec->type_value[t], fver);
        if (single_slot(rec->slot_id)) {
            uint8_t io = side;
            uint8_t b = board_of_slot(rec->slot_id, &io);
            if (!needs_file(io, b, rec->type_value[t], fver))
                continue;
            int res = card(io, b, rec->type_value[t], fver, ctx);
            MOX_LOG_NOTICE(QMPT_TAG, "res =%d\n", res);
            account(res);
        } else {
            for (uint8_t b = 0; b < MOX_DEV_TEST_BOARD; ++b) {
                if (!needs_file(side, b, rec->type_value[t], fver))
                    continue;
                uint8_t slot = 0;
                mox_dev_get_slot_fromBoard(side, b, &slot);
                int res = card(side, b, rec->type_value[t], fver, ctx);
                // The announced slot is the card's own for the length of one line, then goes back
                // to all slots for the next card.
                rec->slot_id = slot;
                account(res);
                rec->slot_id = MOX_IAP_SLOT_ALL;
            }
        }
    }
    // Every card that needed the file must have taken it.
    if (failed || rec->update_ok < rec->update_total)
        return -1;
    return 0;
}

int mox_iap_signal_board_process(uint8_t ioflag, uint8_t b, int f_type, uint16_t f_version, const char* path)
{
    if (path == nullptr)
        return -1;
    // Board index MOX_DEV_TEST_BOARD is accepted here, and mox_iap_card_program reports it with
    // progress code 200.
    if (ioflag > 1 || b > MOX_DEV_TEST_BOARD)
        return -2;
    uint8_t type = 0;
    uint16_t ver = 0;
    mox_dev_board_get_type(ioflag, b, &type);
    mox_dev_board_get_version(ioflag, b, &ver);
    MOX_LOG_NOTICE(QMPT_TAG, "UP IO_%d, BOARD_%d;\n", ioflag, b);
    MOX_LOG_NOTICE(QMPT_TAG, "iap file [%s];\n", path);
    MOX_LOG_NOTICE(QMPT_TAG, "UP_FILE TYPE_%d, VERSION_0x%04X;\n", f_type, f_version);
    MOX_LOG_NOTICE(QMPT_TAG, "b_type_%d, b_version_0x%04X;\n", type, ver);
    // Type and version are checked again against the card as it is now: -3 for another type, -4
    // for an older file.
    if (type != f_type)
        return -3;
    if (f_version < ver)
        return -4;
    struct Ctx {
        const char* path;
    } ctx = {path};
    // mark_error is set, so a failed transfer leaves the card marked as failed and still reachable
    // for the next upload.
    return mox_iap_card_program(
        ioflag, b, [](void* c) { return mox_iap_update_subboard(static_cast<Ctx*>(c)->path); }, &ctx, true);
}

int mox_iap_card_program(uint8_t ioflag, uint8_t b, mox_iap_transfer_fn transfer, void* ctx, bool mark_error)
{
    MoxCardPipe pipe(ioflag, b);
    // -5 when no pipe to the card can be opened; nothing is marked then.
    if (pipe.status() != 0)
        return -5;
    if (b == MOX_DEV_TEST_BOARD)
        mox_iap_upprogress_board(2, 0);
    else
        mox_iap_upprogress_board(ioflag, b);
    int result = 0;
    // Any nonzero result of the transfer becomes -7.
    if (transfer(ctx) != 0) {
        result = -7;
        if (mark_error)
            mox_dev_board_set_upgrade(ioflag, b, em_board_upgrade_Error);
    } else {
        // The card restarts after a good transfer, so its attributes are asked for only after
        // three seconds.
        mox_hwwait_ms(3000);
    }
    bool attrs = false;
    if (result == 0) {
        for (int i = 0; i < k_attr_tries && !attrs; ++i) {
            uint8_t buf[64];
            int len = 0;
            if (mox_sbprtl_get_boardattr(buf, sizeof buf, &len, 1) == 0 && len > 0) {
                mox_dev_board_set_attribute(ioflag, b, buf, len);
                mox_dev_board_set_upgrade(ioflag, b, em_board_upgrade_N);
                // A card recovered from its boot loader was offline until now.
                mox_dev_board_set_online(ioflag, b, em_board_online_Y);
                attrs = true;
            } else if (i + 1 < k_attr_tries) {
                mox_hwwait_ms(3000);
            }
        }
    }
    pipe.close();
    // The check number is reset whatever the result was.
    mox_dev_board_set_check_number(ioflag, b, 0);
    uint8_t ports = 0;
    mox_dev_board_get_port_number(ioflag, b, &ports);
    // A card that did not answer with attributes is marked offline even after a good transfer,
    // whose result stays 0.
    if (!attrs)
        mox_dev_board_set_online(ioflag, b, em_board_online_N);
    if (attrs) {
        // Port sub-parameters are reread only after the card answered, one physical port at a
        // time.
        for (uint8_t p = 0; p < ports; ++p) {
            uint8_t phy = 0;
            if ((ioflag == 0 ? mox_dev_inport_get_phy_id(b, p, &phy) : mox_dev_outport_get_phy_id(b, p, &phy)) == 0)
                mox_dst_cfgfile_update_port_subparameter(ioflag, phy);
        }
    }
    uint8_t slot = 0;
    // The card's entry in the configuration is refreshed in every case.
    if (mox_dev_get_slot_fromBoard(ioflag, b, &slot) == 0)
        mox_cfgfile_update_card(slot);
    MOX_LOG_NOTICE(QMPT_TAG, "mox_iap_signal_board_process over;\n");
    return result;
}

// ---------------------------------------------------------------------------
// Card transfer

void mox_iap_build_packet(uint32_t n, const uint8_t* data, int len, uint8_t* out)
{
    // The packet number comes first, most significant byte first, then the data padded with zeros
    // to MOX_IAP_PACKET_DATA bytes.
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    memset(out + 4, 0, MOX_IAP_PACKET_DATA);
    if (data != nullptr && len > 0)
        memcpy(out + 4, data, static_cast<size_t>(len < MOX_IAP_PACKET_DATA ? len : MOX_IAP_PACKET_DATA));
    // The last byte is the sum of the data area modulo 256: data 0x01, 0x02, 0xFF sums to 0x02.
    uint8_t sum = 0;
    for (int i = 4; i < 4 + MOX_IAP_PACKET_DATA; ++i)
        sum = static_cast<uint8_t>(sum + out[i]);
    out[MOX_IAP_PACKET_LEN - 1] = sum;
}

namespace {
// One packet, sent up to four times: 0, 1 transport, 2 not a packet answer,
// 3 wrong packet number, 4 refused every time.
int send_packet(const uint8_t* pkt, uint32_t n)
{
    // A packet is sent again only when the card answers with the right number but without
    // MOX_SBPRTL_DONE; a transport error, a wrong answer or a wrong number ends at once.
    for (int sends = 0; sends < MOX_IAP_PACKET_SENDS; ++sends) {
        uint8_t reply[16];
        int len = 0;
        if (mox_sbptrl_update_bag(pkt, MOX_IAP_PACKET_LEN, reply, sizeof reply, &len) != 0)
            return 1;
        if (len < 7 || reply[0] != k_bag_ack_id || reply[1] != k_bag_ack_len)
            return 2;
        // Bytes 3..6 of the answer carry the packet number, most significant first.
        uint32_t id = (static_cast<uint32_t>(reply[3]) << 24) | (static_cast<uint32_t>(reply[4]) << 16) |
                      (static_cast<uint32_t>(reply[5]) << 8) | reply[6];
        if (id != n)
            return 3;
        if (reply[2] == MOX_SBPRTL_DONE)
            return 0;
    }
    return 4;
}
}  // namespace

int mox_iap_update_subboard(const char* path)
{
    unsigned long size = 0;
    unsigned short sum = 0;
    // The size and sum come from mox_iap_get_upfile_infor; an empty or unreadable file is -2
    // before the card is touched.
    if (path == nullptr || mox_iap_get_upfile_infor(path, &size, &sum) != 0 || size == 0) {
        MOX_LOG_ERR(QMPT_TAG, " check upfile failed!\n");
        return -2;
    }
    MOX_LOG_NOTICE(QMPT_TAG, " check upfile(%s), size %ld(BYTE), rong %d; \n", path, static_cast<long>(size), sum);
    // A file of 1,014,000 bytes gives per_step 20, so progress rises every 20 packets; a file
    // under 50,700 bytes rises with every packet.
    unsigned long per_step = size / k_progress_bytes;
    if (per_step == 0)
        per_step = 1;
    // -3 when the card will not enter boot mode; from here on, failures before the first packet
    // leave boot mode again.
    if (mox_sbptrl_update_switchmode(1) != 0)
        return -3;
    MOX_LOG_NOTICE(QMPT_TAG, " Enter BOOT_MODE Success\n");
    mox_hwwait_ms(1000);
    bool told = false;
    for (int i = 0; i < k_fileinfo_tries && !told; ++i) {
        if (i > 0)
            mox_hwwait_ms(1000);
        told = mox_sbptrl_update_file_information(static_cast<uint32_t>(size), sum, 0) == 0;
    }
    if (!told) {
        leave_boot_mode();
        return -4;
    }
    MOX_LOG_NOTICE(QMPT_TAG, " set upfile information Success!\n");
    // Read what was measured: a file that changed since is not sent.
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) {
        MOX_LOG_ERR(QMPT_TAG, " open iap file failed!\n");
        leave_boot_mode();
        return -5;
    }
    mox_iap_upprogress_info(0);
    int progress = 0;
    int fail = 0;
    uint32_t n = 0;
    unsigned long sent = 0;
    uint8_t data[MOX_IAP_PACKET_DATA];
    uint8_t pkt[MOX_IAP_PACKET_LEN];
    while (sent < size) {
        // The last packet may be short; mox_iap_build_packet pads it with zeros.
        size_t want = size - sent < MOX_IAP_PACKET_DATA ? size - sent : MOX_IAP_PACKET_DATA;
        size_t got = fread(data, 1, want, f);
        // A short read ends the transfer with 1, the same code as a transport error.
        if (got != want) {
            fail = 1;
            break;
        }
        mox_iap_build_packet(n, data, static_cast<int>(got), pkt);
        fail = send_packet(pkt, n);
        if (fail != 0)
            break;
        sent += got;
        ++n;
        if (n % per_step == 0)
            MOX_LOG_DEBUG(QMPT_TAG, " Put file_packet[%ld] to sub_board. \n", static_cast<long>(n));
        progress_step(n, per_step, &progress);
    }
    fclose(f);
    int result = 0;
    if (fail != 0) {
        // The card's program is half written: it stays in its boot loader.
        MOX_LOG_ERR(QMPT_TAG, " download file Error! flag_i = %d, packet_id=%ld;\n", fail, static_cast<long>(n));
        // The result is send_packet's code 1..4, or 1 for a short read; callers treat any nonzero
        // result as failure.
        result = fail;
    } else {
        MOX_LOG_NOTICE(QMPT_TAG, "get sub_board write flash over. Wait CMD_0x20_0x02(0xFA 0x00) back!\n");
        uint8_t back[16];
        int len = 0;
        // 12 when the card gives no verdict, 13 when it differs from k_verdict.
        if (mox_sbptrl_get_back(back, sizeof back, &len) != 0) {
            MOX_LOG_ERR(QMPT_TAG, " sub_board check up_file no back!\n");
            result = 12;
        } else if (len < 3 || memcmp(back, k_verdict, sizeof k_verdict) != 0) {
            MOX_LOG_ERR(QMPT_TAG, " sub_board check up_file Error!\n");
            result = 13;
        } else {
            // The card is told to restart only after a good verdict.
            mox_sbptrl_update_reset(0);
            MOX_LOG_NOTICE(QMPT_TAG, " send up_reset command! Success! \n");
        }
    }
    // 100 is reported after every transfer that got past the file information, good or not.
    mox_iap_upprogress_info(100);
    return result;
}

// ---------------------------------------------------------------------------
// Progress

int mox_iap_upprogress_board_code(int type, int id)
{
    if ((type == 0 || type == 1) && id >= 0 && id <= 7) {
        // Input cards 0..3 give 1..4 and 4..7 give 9..12; output cards 0..3 give 5..8 and 4..7
        // give 13..16, matching the slot rules. Board (2,0) gives 200, (2,1) gives 203, anything
        // else -1.
        int base = type == 0 ? (id < 4 ? 1 : 5) : (id < 4 ? 5 : 9);
        return id + base;
    }
    if (type == 2 && id == 0)
        return 200;
    if (type == 2 && id == 1)
        return 203;
    return -1;
}

void mox_iap_upprogress_board(int type, int id)
{
    int c = mox_iap_upprogress_board_code(type, id);
    // An unknown board sends nothing.
    if (c < 0)
        return;
    // The code is split into two 7-bit bytes, high first: 203 gives 0x01 and 0x4B.
    const char frame[8] = {'\xEB', '\x90', '\x20', '\x03', '\x06', static_cast<char>((c >> 7) & 0x7F),
                           static_cast<char>(c & 0x7F), '\x0F'};
    mox_ctc_broadcast(0, em_prtl_type_moxa, frame, sizeof frame, nullptr);
}
