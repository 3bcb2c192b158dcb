// QMPT upgrade files: the file name grammar and its validity rules, the
// targets a file names (one card slot, every card of the listed types, the
// core daemon, the front-panel program, the auxiliary processor, an EDID),
// and first-generation card programming over the card UART.
//
// Sections: record; name grammar and rules; job; card programming.
//
// A job runs on the upgrade thread (mox_iap.h) with the upgrade-running flag
// raised. Card work holds one card's UART pipe (MoxCardPipe: switching lock ->
// card UART lock) for the whole of that card, so the refresh steps of the
// main loop and the port handlers never interleave with a transfer.
#pragma once

#include <cstdint>

#define MOX_IAP_QMPT_TYPES_MAX 10
#define MOX_IAP_QMPT_NAME_LEN 128

// Target slot codes.
#define MOX_IAP_SLOT_CORE 0
#define MOX_IAP_SLOT_CARD_LAST 200
#define MOX_IAP_SLOT_KEYBOARD 201
#define MOX_IAP_SLOT_NOTHING 202
#define MOX_IAP_SLOT_ARM 203
#define MOX_IAP_SLOT_ALL 255
#define MOX_IAP_SLOT_EDID 300

// First-generation card transfer: 512-byte packets, 4 number bytes, 507 file
// bytes, one sum byte.
#define MOX_IAP_PACKET_LEN 512
#define MOX_IAP_PACKET_DATA 507
#define MOX_IAP_PACKET_SENDS 4

#define MOX_IAP_KB_SCRIPT "/nandflash/vantacore/iap_kb.sh"
#define MOX_IAP_CORE_STAGE "/tmp/mox_core_veve"

// ---- record -----------------------------------------------------------------

typedef struct IAP_CMD_INFO {
    int app_flag;       // 0 input card, 1 output card, 2 program or EDID
    int port_number;    // ports per card named in the file name
    int slot_id;        // MOX_IAP_SLOT_* or a card slot 1-200
    int type_number;
    int type_value[MOX_IAP_QMPT_TYPES_MAX];
    int ver_major, ver_minor, ver_build;
    char name[MOX_IAP_QMPT_NAME_LEN];
    unsigned long filesize;
    int subfile_number;
    uint16_t update_cnt;    // cards tried so far
    uint16_t update_total;  // cards that need this file
    uint16_t update_ok;     // cards programmed and answering with the new image
    int file_generation;
} IAP_CMD_INFO;

// ---- name grammar and rules ----------------------------------------------------

// Parses the load text "name,size " into rec: 0, -1 no comma or "[" or null
// input, -2 bad target or types, -3 bad version, -4 bad suffix, -5 bad size.
int mox_analyse_iapcmd_load(const char* text, IAP_CMD_INFO* rec);
// The rules applied to a parsed record for a chassis with ports_per_card
// ports on each card: 0 valid, -4 slot, -5 port count, -6 slot of the other side.
int mox_iap_qmpt_check_rules(const IAP_CMD_INFO* rec, int ports_per_card);
// Both, with this chassis' ports per card.
int mox_iap_qmpt_cmdinfo_is_valid(const char* text, IAP_CMD_INFO* rec);
// (major & 0xF) << 12 | (minor & 0xF) << 8 | (build & 0xFF).
uint16_t mox_iap_qmpt_version(const IAP_CMD_INFO* rec);

// ---- job -----------------------------------------------------------------------

// Runs the job for the file /tmp/<rec->name>: 2 null record, 1 the core
// daemon is being replaced (it stops), 0 done, -3 no card needed the file,
// -1 a target failed (never reported as success: every card must succeed).
int mox_iap_qmpt_process(IAP_CMD_INFO* rec);

// The card jobs, for one slot or all cards of the listed types; 0 when every
// target card succeeded, -3 none needed the file, -1 otherwise.
int mox_iap_subboard_process(IAP_CMD_INFO* rec);
// The card loop of mox_iap_subboard_process with the work on one card
// given: card() returns as mox_iap_signal_board_process.
typedef int (*mox_iap_card_fn)(uint8_t ioflag, uint8_t b, int f_type, uint16_t f_version, void* ctx);
int mox_iap_subboard_each(IAP_CMD_INFO* rec, mox_iap_card_fn card, void* ctx);
// Counts the cards that need the file into update_total.
int mox_iap_subboard_update_infor(IAP_CMD_INFO* rec);
// One card: 0, -1 null path, -2 bad side/board, -3 other type, -4 file older
// than the card, -5 pipe refused, -7 transfer failed.
int mox_iap_signal_board_process(uint8_t ioflag, uint8_t b, int f_type, uint16_t f_version,
                                 const char* path);
// One card through its pipe: the board progress, the transfer (0 success),
// then the card's attributes read back and its entries refreshed, or the
// card taken offline. 0, -5 pipe refused, -7 transfer failed (upgrade state
// 2 when mark_error).
typedef int (*mox_iap_transfer_fn)(void* ctx);
int mox_iap_card_program(uint8_t ioflag, uint8_t b, mox_iap_transfer_fn transfer, void* ctx, bool mark_error);
// Per-card result line "~01@LOAD slot,cnt,total OK|FAIL" to the web pipe and
// every ASCII port.
void mox_iap_subboard_cmd_back(const IAP_CMD_INFO* rec, int result);
// Board progress frame (8 bytes) to the panel ports: type 0 input, 1 output
// (id the board), 2 the test board (id 0) or the auxiliary processor (id 1).
void mox_iap_upprogress_board(int type, int id);
// Slot code of a board progress frame, -1 when none.
int mox_iap_upprogress_board_code(int type, int id);

// The core program staged as /tmp/mox_core_veve, the state file marked for
// the supervisor, then the daemon stops itself. 0 when the stop was asked.
int mox_iap_update_core(const char* path);
// The front-panel program through its install script (no shell).
int mox_iap_update_keyboard(const char* path);

// ---- card programming -------------------------------------------------------------

// Transfers the file to the card whose pipe is open: 0 success (verdict
// accepted, reset sent), -2 file unreadable, -3 boot mode refused, -4 file
// information refused, -5 file cannot be opened, 1-4 a packet failed
// (transport, not a packet answer, wrong number, refused four times), 12 no
// verdict, 13 wrong verdict. Once a packet has gone out a failure leaves the
// card in its boot loader, where the next transfer finds it.
int mox_iap_update_subboard(const char* path);
// Builds packet number n from data (len <= 507 bytes, the rest zero).
void mox_iap_build_packet(uint32_t n, const uint8_t* data, int len, uint8_t* out512);
