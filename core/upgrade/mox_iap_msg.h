// The upgrade message record: which port started an upload, with what text,
// and how its job ended, so that the next handshake on that port repeats the
// outcome (also after the daemon restarted). Every read and write of the
// record's bytes is here.
//
// Layout, integers of 4 bytes, most significant byte first:
//   command id | text length L (4..255) | L bytes of text | port type |
//   first peer parameter (32 bytes) | second peer parameter (32 bytes) |
//   [outcome]
// The outcome is present only when the job did not end well (or has not
// ended yet): a record without it is a success, so records written before
// the field existed, and every record of a success, read as they always did.
//
// Files: /tmp/upgrademsg.txt is the one the handshake reads; the copy on
// flash, /nandflash/upgrademsg.txt, outlives a restart or a reboot that a
// job ends in (the core's self-upgrade, the configuration import).
#pragma once

#include <cstddef>
#include <cstdint>

#define MOX_IAP_MSG_PATH "/tmp/upgrademsg.txt"
#define MOX_IAP_MSG_KEEP "/nandflash/upgrademsg.txt"
#define MOX_IAP_MSG_PARAM_LEN 32
#define MOX_IAP_MSG_TEXT_MAX 255
// The largest record.
#define MOX_IAP_MSG_MAX (8 + MOX_IAP_MSG_TEXT_MAX + 4 + 2 * MOX_IAP_MSG_PARAM_LEN + 4)

// The outcome: 0 the job succeeded, else the error number its result line
// carried (7, 16), or pending while the answer waits for the restart the
// job ends in.
enum MOX_EM_IAP_MSG_OUTCOME : uint32_t {
    em_iap_msg_ok = 0,
    em_iap_msg_refused = 7,   // the job's file was refused (result -3)
    em_iap_msg_failed = 16,   // the job failed
    em_iap_msg_pending = 0xFFFFFFFFu,
};

typedef struct OBJ_MOX_IAP_MSG {
    uint32_t cmd_id;
    char text[MOX_IAP_MSG_TEXT_MAX + 1];
    int port_type;
    char param1[MOX_IAP_MSG_PARAM_LEN + 1];
    char param2[MOX_IAP_MSG_PARAM_LEN + 1];
    uint32_t outcome;
} OBJ_MOX_IAP_MSG;

// Encodes rec into out: its length, or -1 when it does not fit or the text
// is outside 4..255 bytes.
int mox_iap_msg_encode(const OBJ_MOX_IAP_MSG* rec, unsigned char* out, size_t size);
// Decodes len bytes: 0, or -1 when the record is short or its text length is
// outside 4..255. A record without the outcome reads as a success.
int mox_iap_msg_decode(const unsigned char* data, size_t len, OBJ_MOX_IAP_MSG* out);
// The record in the file at path: 0, or -1 when it is missing or broken.
int mox_iap_msg_read(const char* path, OBJ_MOX_IAP_MSG* out);
// Replaces the file at path with the record (durably). 0 or -1.
int mox_iap_msg_write(const char* path, const OBJ_MOX_IAP_MSG* rec);
// Keeps the record of /tmp on flash for the restart a job ends in. 0 or -1.
int mox_iap_msg_keep();
// At start-up: resolves the record kept by a job that ended in a restart
// (on flash, else the one in /tmp). job_done says the restart is the one
// the job asked for (the new core program runs, or the import's restart
// flag was found); otherwise a pending job has failed (the new program
// could not run and the saved one was put back, or the power went). The
// resolved record is left in /tmp and the copy on flash is removed. 1 when
// a record now waits for its handshake, else 0.
int mox_iap_msg_resume(bool job_done);
