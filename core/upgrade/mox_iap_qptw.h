// QPTW upgrade packages: a zip archive of QMPT files and, optionally, an
// installation script "updatecfg", with an index "info.xml" that lists each
// member with its size and CRC-16.
//
// Sections: records; index; archive; job.
//
// A package job runs on the upgrade thread (mox_iap.h). It unpacks the index
// and the members it lists, nothing else, into a private folder under /tmp
// (mode 0700), checks every member before it installs any, then installs the
// QMPT members in index order through the QMPT path, runs the script, and
// installs the core daemon member ("_0.qmpt") last, since it replaces the
// running daemon. The folder and every working copy are gone when the job
// ends, whatever way it ends.
//
// The package is outside input: member names are plain file names (no
// folder, no link, no "..", at most 63 characters), sizes are capped on the
// bytes actually inflated, the index is parsed without DOCTYPE or entities,
// and the script runs without a shell text, in the job folder, under a time
// limit after which its process group is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- records ------------------------------------------------------------------

#define MOX_IAP_QPTW_PATH_LEN 256
#define MOX_IAP_QPTW_NAME_LEN 64
#define MOX_IAP_QPTW_MEMBERS_MAX 64
#define MOX_IAP_QPTW_INDEX "info.xml"
#define MOX_IAP_QPTW_SCRIPT_MARK "updatecfg"
#define MOX_IAP_QPTW_CORE_MARK "_0.qmpt"
// Caps on inflated bytes: the index, one member, the whole package.
#define MOX_IAP_QPTW_INDEX_MAX (64u * 1024u)
#define MOX_IAP_QPTW_MEMBER_MAX (16u * 1024u * 1024u)
#define MOX_IAP_QPTW_TOTAL_MAX (32u * 1024u * 1024u)
// The script's time limit unless set otherwise (real time).
#define MOX_IAP_QPTW_SCRIPT_LIMIT_MS 120000

typedef enum MOX_EM_QPACK_SFILE_TYPE {
    em_qpack_sfile_other = 0,
    em_qpack_sfile_qmpt = 1,
    em_qpack_sfile_script = 2,
    em_qpack_sfile_xml = 3,
} EM_QPACK_SFILE_TYPE;

// One member listed by the index.
typedef struct OBJ_QPACK_SUB_FILE {
    char name[MOX_IAP_QPTW_NAME_LEN];
    uint32_t size;
    int check_type;  // 1: CRC-16
    uint32_t check_value;
    EM_QPACK_SFILE_TYPE type;
} qpacket_sfile_obj;

// The package job: the uploaded archive and its announced size.
typedef struct OBJ_QPACK_FILE {
    char path[MOX_IAP_QPTW_PATH_LEN];
    int homeindex;
    uint32_t size;
} qpacket_obj;

// Result codes of a package job (besides a member's own result).
#define MOX_IAP_QPTW_ERR_INDEX (-2)   // index missing, malformed or listing nothing usable
#define MOX_IAP_QPTW_ERR_UNPACK (-3)  // not a zip, hostile entry, cap exceeded, member missing
#define MOX_IAP_QPTW_ERR_MEMBER (-4)  // a member fails its size, CRC or name rules
#define MOX_IAP_QPTW_ERR_SCRIPT (-5)  // the script failed or ran out of time

// ---- index ----------------------------------------------------------------------

// A member name that may become a file in the job folder: the device's file
// name rule (letters, digits, "._&[]-", 1 to 63 characters, no leading dot).
bool mox_iap_qptw_name_is_safe(const char* name);
// Parses the index text into members (in index order): each element File
// with attributes name, size (decimal) and crc (hexadecimal, "0x" allowed).
// Members whose name holds neither ".qmpt" nor "updatecfg" are left out.
// 0, or MOX_IAP_QPTW_ERR_INDEX for malformed XML, a DOCTYPE or entity, an
// unsafe or repeated name, a bad number, more than MOX_IAP_QPTW_MEMBERS_MAX
// members, or none taken.
int mox_iap_qptw_parse_info_xml(const char* text, size_t len, std::vector<qpacket_sfile_obj>* out);
// The same on a file (at most MOX_IAP_QPTW_INDEX_MAX bytes); -1 unreadable.
int mox_iap_qptw_read_info_xml(const char* path, std::vector<qpacket_sfile_obj>* out);

// ---- archive -----------------------------------------------------------------------

// Unpacks the index and the members it lists from the zip at zip_path into
// dir (which must exist). Every entry of the archive must be a plain file
// with a safe name (else the whole package is refused); entries not listed
// are not written. 0, MOX_IAP_QPTW_ERR_UNPACK or MOX_IAP_QPTW_ERR_INDEX.
int mox_iap_qptw_unpack(const char* zip_path, const char* dir, std::vector<qpacket_sfile_obj>* members);
// Checks every member in dir: its size, its CRC-16 and, for a QMPT member,
// the QMPT name rules. 0 or MOX_IAP_QPTW_ERR_MEMBER (names the first bad one in why).
int mox_iap_qptw_verify(const char* dir, const std::vector<qpacket_sfile_obj>& members, std::string* why);
// The installation order: QMPT members in index order, the script, the core
// daemon member last. Indices into members.
std::vector<size_t> mox_iap_qptw_order(const std::vector<qpacket_sfile_obj>& members);

// ---- job ---------------------------------------------------------------------------

// Runs the script file in dir with argument dir, in dir, without a shell
// text, output discarded; killed with its process group after limit_ms.
// 0 exit status 0, MOX_IAP_QPTW_ERR_SCRIPT otherwise.
int mox_iap_qptw_run_script(const char* script, const char* dir, int limit_ms);
// Sets the script's time limit (ms; 0 or less restores the default).
void mox_iap_qptw_set_script_limit_ms(int limit_ms);

// How one member is installed: from its file in the job folder. The default
// hands it to the QMPT path (a working copy in /tmp, the QMPT job on this
// thread). Tests put their own to see the order.
typedef int (*mox_iap_qptw_install_fn)(const qpacket_sfile_obj* member, const char* file, void* ctx);
void mox_iap_qptw_set_installer(mox_iap_qptw_install_fn fn, void* ctx);

// Fills the record from the load text "name,size" and the working copy path.
int mox_iap_qptw_cmdinfo_is_valid(const char* path, uint32_t size, qpacket_obj* rec);
// Installs the package: 0, 1 the core daemon is being replaced (it stops),
// a MOX_IAP_QPTW_ERR_* code, or the first failing member's result. The
// uploaded archive is removed too.
int mox_iap_qptw_process(qpacket_obj* rec);
