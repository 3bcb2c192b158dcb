// Upgrade dispatcher: recognises an uploaded file from its name, makes its
// working copy in /tmp under that name, and runs it as a job on the upgrade
// thread; reports progress to the panel ports and the outcome to the web
// pipe and every ASCII port, and leaves the upgrade message record of the
// job for the port that started it (confirmed on its next handshake, also
// after the daemon restarted).
//
// Jobs wait in a short queue (MOX_IAP_QUEUE_LEN), each with its own file,
// record and origin port; a job posted to a full queue is refused, and the
// caller answers busy. The thread takes one job at a time and survives any
// job: a bad job ends in its error reply. The upgrade-running flag
// (mox_ctc_set_iapwork) is raised for the job and cleared on every way out.
//
// Locks: the queue mutex is a leaf (nothing is called while it is held).
#pragma once

#include <cstdint>
#include <cstdio>

#include "mox_iap_json.h"
#include "mox_iap_msg.h"
#include "mox_iap_qmpt.h"
#include "mox_iap_qptw.h"

#define MOX_IAP_FNAME_LEN 64
#define MOX_IAP_FPATH_LEN 128
#define MOX_IAP_TMP_DIR "/tmp"
#define MOX_IAP_QUEUE_LEN 4
// Largest record of the message file (mox_iap_msg.h).
#define MOX_IAP_RECORD_MAX MOX_IAP_MSG_MAX
#define MOX_IAP_UPGRADEMSG_PATH MOX_IAP_MSG_PATH
#define MOX_IAP_UPGRADEMSG_KEEP MOX_IAP_MSG_KEEP

typedef enum MOX_EM_UPFILE_TYPE {
    em_upfile_unknown = 0,
    em_upfile_qmpt = 1,
    em_upfile_qptw = 2,
    em_upfile_json = 3,
} EM_UPFILE_TYPE;

typedef enum MOX_EM_CHECK_TYPE {
    em_check_default = 0,
    em_check_adds = 0,
    em_check_crc16 = 1,
    em_check_crc32 = 2,
    em_check_md5 = 3,
} EM_CHECK_TYPE;

// One job, copied by value into the queue.
typedef struct OBJ_MOX_IAP {
    char fpath[MOX_IAP_FPATH_LEN];  // working copy "/tmp/<fname>"
    char fname[MOX_IAP_FNAME_LEN];
    int fid;
    uint32_t size;  // announced size
    EM_UPFILE_TYPE file_type;
    EM_CHECK_TYPE check_type;
    uint32_t check_value;  // CRC-16 of the working copy
    void* type_obj;        // set while the job runs: &qmpt, &qptw or &json
    void* iap_method;
    IAP_CMD_INFO qmpt;
    OBJ_IAP_JSON json;
    qpacket_obj qptw;
    // Origin: the message record the handshake of that port reads back,
    // and its port type (a reply is kept for uart, usb, udp, tcp).
    unsigned char record[MOX_IAP_RECORD_MAX];
    int record_len;
    int origin_type;
} iap_obj;

// Clears the object.
void mox_iap_class_init(iap_obj* info);
// Ends the upgrade thread when it next wakes.
void mox_iap_class_destroy();

// A file name the device accepts: letters, digits and "._&[]-" only, 1 to
// 63 characters, no leading dot. Nothing else reaches a path.
bool mox_iap_name_is_safe(const char* name);
// Judges "name,size " and fills info (a null info only validates): 0
// valid, -1 no comma, unsafe name or unknown type, else the type's result.
int mox_iap_cmdinfo_is_valid(const char* cmd_value, iap_obj* info);
// The working copy of the uploaded stream: 0, -1 null stream, -2 the copy
// cannot be created, -3 fewer bytes than announced (the copy is removed).
int mox_iap_update_file(iap_obj* info, FILE* fobj);
// The job's origin: the message record bytes and the port type.
void mox_iap_set_origin(iap_obj* info, const unsigned char* record, int len, int port_type);
// Queues the job (flag 1: reply wanted). 0, or -1 when the queue is full.
int mox_iap_set_flag(const iap_obj* info, unsigned char flag);
// Jobs queued or running.
int mox_iap_pending();
// Starts the upgrade thread (once).
int mox_iap_check_flag_thread();
// Runs the type's processing on the calling thread.
int mox_iap_process(iap_obj* info);
// Byte count and 16-bit sum of a file: 0, 1 null argument, 2 unreadable.
int mox_iap_get_upfile_infor(const char* path, unsigned long* size, unsigned short* sum);
// Progress frame to every panel port: 0 start, 1-99, 100 transfer done,
// 255 finished.
void mox_iap_upprogress_info(int prog_value);
// The outcome line for a job result into out: "~01@LOAD ERR 007" (-3),
// "~01@LOAD ERR 016" (other negative), "~01@LOAD <name> OK". Its length.
int mox_iap_result_text(int result, const char* name, char* out, int size);
// The outcome the message record keeps for a job result (the error number
// of its result line, 0 for a success).
uint32_t mox_iap_result_outcome(int result);
// Where unsolicited lines for the web pages go (the web pipe), -1 none.
void mox_iap_set_web_fid(int fid);
// Writes one line to the web pipe and queues it for every ASCII port.
void mox_iap_announce(const char* line, int len);
