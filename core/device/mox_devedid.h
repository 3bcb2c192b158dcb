// The EDID manager: default EDIDs, reading the EDIDs of inputs and of the
// displays behind outputs, writing EDIDs into input cards (or into the files
// that stand in for the EDID memory of some card types), the check and the
// repair of EDID data, and the EDID source word of every input.
//
// Sections: storage and constants; templates and checksums; default EDIDs;
// reading; writing one input; writing several inputs; card type record;
// checking and repairing.
//
// Locks: every card exchange runs inside the card's UART pipe bracket
// (switching lock -> UART lock), and an input's chip pipes are disabled while
// its EDID is written. The multi-input writes of the 16/32-port boxes release
// the bracket between inputs and pause 3 s between positions.
//
// Results of the port operations: 0 success, 1 bad arguments (or EDID data
// that fails the check), 2 port not valid (or a source EDID that cannot be
// read), 3 card pipe not available, otherwise the card exchange result + 4.
#pragma once

#include <cstdint>

// ---- storage and constants -------------------------------------------------

#define MOX_DED_EDID_LEN 256
#define MOX_DED_BLOCK_LEN 128
#define MOX_DED_CFG_DIR "/nandflash/matrix_cfg"
#define MOX_DED_TYPE_FILE "/nandflash/matrix_cfg/in_slot.type"
#define MOX_DED_TYPE_RECORDS 17
// File-held EDID of physical input n: "%s/in_%d.edid" with the directory.
#define MOX_DED_PORT_FILE_FMT "%s/in_%d.edid"
// Uploaded EDID files: "/tmp/%s" with a bare file name of 3-120 characters.
#define MOX_DED_UPLOAD_DIR "/tmp"
#define MOX_DED_UPLOAD_NAME_MIN 3
#define MOX_DED_UPLOAD_NAME_MAX 120
// Bitmap bytes the 64-port box uses (8 boards and the test board).
#define MOX_DED_MAP_MAX 9
// Bitmap bytes an uploaded file may target.
#define MOX_DED_FILE_MAP_MAX 8

// EDID source word of an input port.
#define MOX_DED_SRC_NONE 0x0000
#define MOX_DED_SRC_DEFAULT 0x0100
#define MOX_DED_SRC_OUTPUT 0x0200  // | output number
#define MOX_DED_SRC_BUFFER 0x0300

typedef enum MOX_ENUM_DED_EDID_TYPE {
    em_ded_edid_hdmi = 0,
    em_ded_edid_dvi = 1,
    em_ded_edid_dp = 2,
} DED_EDID_TYPE;

// ---- templates and checksums ---------------------------------------------

extern const uint8_t VLM_EDID_DEF_HDMI[MOX_DED_EDID_LEN];
extern const uint8_t VLM_EDID_DEF_DVI[MOX_DED_EDID_LEN];
extern const uint8_t VLM_EDID_DEF_DP[MOX_DED_EDID_LEN];

// Writes the checksum byte of block 0 or 1 ((256 - sum) mod 256); returns it,
// or -1 for a null EDID or another block.
int mox_ded_CountEDIDCRC(uint8_t* edid, int block);

// 1 for the card types that hold their inputs' EDIDs in files (mox_boardtype.h).
int mox_ded_is_file_edid_type(uint8_t type);
// 1 for the input card types that take only a single-block EDID (mox_boardtype.h).
int mox_ded_is_single_block_type(uint8_t type);
// Clears a non-zero extension count and fixes the block-0 checksum when type
// is a single-block type; the EDID holds 256 bytes.
void mox_ded_single_block_adjust(uint8_t type, uint8_t* edid);

// ---- lifecycle -------------------------------------------------------------

// Creates the directory and loads (or recreates) the card type record.
int mox_ded_class_init();
void mox_ded_class_destroy();
// Rewrites the card type record with 0xFF.
int mox_ded_class_factory();

// ---- default EDIDs ---------------------------------------------------------

// Card default EDID of board b (0-8) of side ioflag, with the monitor name
// patched from the card's display name. 0, 1 bad arguments / buflen < 256,
// 2 no card (type 81).
int mox_ded_get_board(uint8_t ioflag, uint8_t b, uint8_t* buf, int buflen);
// Box EDID of template edid_type (DED_EDID_TYPE). 0 or 1.
int mox_ded_get_matrix(int edid_type, uint8_t* buf, int buflen);
// Slot 0: the box EDID (HDMI); other slots: the default EDID of the slot's card.
int mox_ded_get_slot(uint8_t slot, uint8_t* buf, int buflen);

// ---- reading (buflen at least 256) -----------------------------------------

int mox_ded_get_inport(uint8_t in, uint8_t* buf, int buflen);
// A display not detected as present gives the output card's default EDID.
int mox_ded_get_outport(uint8_t out, uint8_t* buf, int buflen);
// Reads an uploaded file "/tmp/<name>" (bare name, 3-120 characters) into
// 256 bytes, padding a short file with 0xFF. 0, 1 bad name, 2 unreadable.
int mox_ded_read_upload_file(const char* name, uint8_t* buf, int buflen);

// ---- writing one input -----------------------------------------------------

// len must be 256. Source becomes 0x0300.
int mox_ded_inport_copy_buffer(uint8_t in, const uint8_t* edid, int len);
// The input's card default EDID; source becomes 0x0100.
int mox_ded_inport_copy_fatherboard(uint8_t in);
// Repair, then write one input (1 when not repairable). Source 0x0300.
int mox_ded_inport_autocorret_copy_buffer(uint8_t in, const uint8_t* edid, int len);
// Nothing connected on out: the card default; else the display's EDID,
// repaired. Source 0x0200 | out.
int mox_ded_inport_autocorret_copy_outport(uint8_t in, uint8_t out);

// ---- writing several inputs -------------------------------------------------
// map: bit k of byte k / 8 selects input k + 1; len bytes given (at most 9
// are used). correct_mode 0 rejects an EDID that fails the check (1);
// otherwise it is repaired first and only what cannot be repaired is
// rejected. Result: 0 when every selected write succeeded, else the result
// of the last failed one.

int mox_ded_multi_inport_copy_fatherboard(const uint8_t* map, int len);
int mox_ded_multi_inport_copy_buffer(const uint8_t* map, int len, const uint8_t* edid, int edidlen,
                                     int correct_mode);
int mox_ded_multi_inport_copy_inport(const uint8_t* map, int len, uint8_t src_in, int correct_mode);
int mox_ded_multi_inport_copy_slot(const uint8_t* map, int len, uint8_t slot, int correct_mode);
int mox_ded_multi_inport_copy_outport(const uint8_t* map, int len, uint8_t out, int correct_mode);
int mox_ded_multi_inport_autocorret_copy_buffer(const uint8_t* map, int len, const uint8_t* edid,
                                                int edidlen);
int mox_ded_multi_inport_autocorret_copy_inport(const uint8_t* map, int len, uint8_t src_in);
// name: uploaded file under /tmp (at most 8 bitmap bytes are used).
int mox_ded_multi_inport_autocorret_copy_file(const uint8_t* map, int len, const char* name);

// ---- card type record -------------------------------------------------------

// After an input card is attached: remember its type for board position b
// and, for file-EDID types, create every port's EDID file from the card
// default. Nothing happens when the record already holds type.
int mox_ded_update_inputcard_port_edidfile(uint8_t b, uint8_t type);
// The type recorded for board position b (0xFF = none); 0xFF for b > 16.
uint8_t mox_ded_get_inputcard_type_record(uint8_t b);

// ---- checking and repairing -------------------------------------------------

// 0 valid, or -1 header / video information / extension tag, -2 DTD offset,
// -3 native DTD count, -4 block count, -6 checksum. Rewrites both checksums
// of the blocks it checks. size must be 128 or 256 (else -1).
int mox_ded_ediddata_is_valid(uint8_t* edid, int size);
// 0 when the EDID is (now) valid, -1 when it cannot be repaired.
int mox_ded_ediddata_correct(uint8_t* edid, int size);
