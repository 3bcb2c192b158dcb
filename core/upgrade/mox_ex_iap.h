// Second-generation QMPT containers: a marked file holding sub-files, each
// one image with a fixed header segment, custom segments handed to the chip
// before programming, and the program data. The job splits the container
// into /tmp/<name>-<k>, checks each sub-file and installs it on the core
// daemon, the front-panel program or the cards (first-generation transfer
// fed from the program data, or the negotiated transfer for chips that need a
// faster line, larger packets and a segment handshake).
//
// Every length and offset read from a file is bounded by that file: a short
// or lying file ends the scan or the analysis with an error, never a read
// outside it. A negotiated line speed is set back to 19200 on every way out.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mox_iap_qmpt.h"

#define MOX_EX_IAP_MARK "MOXUP000"
#define MOX_EX_IAP_MARK_LEN 8
#define MOX_EX_IAP_FIX_LEN 64
#define MOX_EX_IAP_CUS_MAX 10
// A body must exceed this many bytes.
#define MOX_EX_IAP_BODY_MIN 70
#define MOX_EX_IAP_CORE_NEW "/tmp/mox_core_veve_new"
#define MOX_EX_IAP_KEYBOARD_NEW "/tmp/mox_keyboard_new"
#define MOX_EX_IAP_BASE_SPEED 19200
#define MOX_EX_IAP_FAST_SPEED 115200
#define MOX_EX_IAP_BIG_PACKET 4096

typedef struct MOX_STRUCT_IAP_PROGRAM_SEGMENT {
    unsigned long program_size;
    uint8_t fix_segment[MOX_EX_IAP_FIX_LEN];
    unsigned long cus_segment_offset[MOX_EX_IAP_CUS_MAX];
    int cus_segment_number;
    unsigned long program_data_len;
    unsigned long program_data_start;
    uint16_t program_data_reng;
} IAP_PROGRAM_SEGMENT;

// 0 when the stream starts with the mark, -3 otherwise, -1 null stream.
int mox_ex_iap_update_file(FILE* f);
// Runs the job for /tmp/<rec->name>; the result goes to the dispatcher's
// reply (-3 no good sub-file, other negatives a failure, 1 the core daemon
// is being replaced, 0 done).
int mox_ex_iap_process(IAP_CMD_INFO* rec);
// Splits /tmp/<name> into /tmp/<name>-1 ... and sets subfile_number; the
// scan ends at the first bad sub-file, which is removed.
int mox_ex_iap_analyse_subfile(IAP_CMD_INFO* rec);
// Analyses one sub-file: 0, -1 null, -2 short size, -3 size below 70 or not
// the file's, -4 first block too short, -5 first block cut, -6/-7 extension
// block missing or cut, -8 no program length, -9 program length mismatch.
int mox_ex_iap_analyse_segment(FILE* f, IAP_PROGRAM_SEGMENT* seg);
// Opens, analyses and closes: 1 null argument, 2 cannot open, else as above.
int mox_ex_iap_get_upfile_infor(const char* path, IAP_PROGRAM_SEGMENT* seg);
// Platform of a fixed segment (sum of bytes 8 and 9) and its start address.
int mox_ex_iap_platform(const IAP_PROGRAM_SEGMENT* seg);
uint32_t mox_ex_iap_start_address(const IAP_PROGRAM_SEGMENT* seg);

int mox_ex_iap_update_core(IAP_CMD_INFO* rec);
int mox_ex_iap_update_keyboard(IAP_CMD_INFO* rec);
int mox_ex_iap_subboard_process(IAP_CMD_INFO* rec);
int mox_ex_iap_signal_board_process(uint8_t ioflag, uint8_t b, int f_type, uint16_t f_version,
                                    const char* path);

// Card transfers on the open card pipe. Platform 1: the first-generation
// transfer of the program data (its results). Platform 2: 0, -1 null, -4
// file information refused, -5 cannot open, -6 segment handshake refused,
// 12 no verdict, 13 wrong verdict, 14 packet failure, 15 no second
// verdict, 16 wrong second verdict. Both lines end at 19200.
int mox_ex_iap_update_subboard(const char* path, IAP_PROGRAM_SEGMENT* seg);
int mox_ex_iap_update_subboard_chip(const char* path, IAP_PROGRAM_SEGMENT* seg);
// Segment handshake: 0, 1 null, 2-4 fixed segment, 5-10 a custom segment.
int mox_ex_iap_updata_subboard_chip_check(FILE* f, IAP_PROGRAM_SEGMENT* seg);
// Line speed: 0 set (or already the card's), 1-5 refused at a step.
int mox_ex_iap_update_subchip_set_uartspeed(long speed);
// Packet length to use: size + 5 when the card takes that buffer, else 512.
long mox_ex_iap_update_subchip_set_packetsize(long size);
// Packet number n of an n_len-byte packet from len data bytes.
void mox_ex_iap_build_packet(uint32_t n, const uint8_t* data, long len, uint8_t* out, long n_len);
