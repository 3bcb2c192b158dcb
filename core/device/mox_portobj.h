// The sub-function table: the known card sub-functions (id, name, raw value
// size, value bits and range) and the rules that turn their raw value bytes
// into the decimal text of the ASCII protocol and the configuration file, and
// back.
//
// The table is constant data; no function here touches the hardware or keeps
// state, so every function may be called from any thread.
//
// Value bytes come from cards and from users: every function takes the number
// of bytes the caller holds and reads nothing beyond it (missing bytes count
// as 0).
#pragma once

#include <cstdint>

typedef struct MOX_STRUCT_SUBFUN_INFO {
    int subfun_id;            // 0 only in the closing row
    const char* subfun_name;  // configuration file and help texts
    int subfun_value_bytes;   // raw value bytes; 0 = special format
    int subfun_value_type;    // kind code carried with the row; nothing reads it
    int subfun_value_offset;  // right shift before masking (get direction only)
    uint32_t subfun_value_mask;  // 0x7F7F: two 7-bit bytes
    int subfun_value_min;
    int subfun_value_max;
} MOX_STRUCT_SUBFUN_INFO;

// Rows of the table, the closing row included.
#define MOX_POBJ_SUBFUN_ROWS 120
// Ids above this one are two 7-bit bytes whatever the table says.
#define MOX_POBJ_SUBFUN_ID_7BIT_PAIR 150
// Value bytes a special-format row may look at (id 45 reads byte 9).
#define MOX_POBJ_SUBFUN_SPECIAL_BYTES 10

// The sub-function ids the firmware itself acts on, by the names of their
// rows in the table; every other id only passes through by number.
enum MOX_ENUM_SUBFUN_ID {
    em_subfun_resolution_detect = 1,  // ResolutionDetect
    em_subfun_phase_mode = 2,         // PhaseMode
    em_subfun_reset = 36,             // Reset
    em_subfun_out_resolution = 45,    // OutResolution (special format)
    em_subfun_restore_setup = 73,     // RestoreSetup
    em_subfun_recall_setup = 74,      // RecallSetup
    em_subfun_volume = 81,            // Volume
    em_subfun_audio_balance = 84,     // AudioBalance
    em_subfun_audio_bass = 87,        // AudioBass
    em_subfun_audio_treble = 88,      // AudioTreble
    em_subfun_audio_mute = 91,        // AudioMute
    em_subfun_audio_mix_mode = 94,    // AudioMixMode
    em_subfun_in_hdcp_version = 110,  // InHDCPVersion
    em_subfun_temperature = 125,      // Temperature
    em_subfun_hdcp_mode_close = 155,  // HDCP_MODE_CLOSE (its first row is R-gain)
    em_subfun_partner = 158,          // ST
};
// Not a card sub-function: the id under which the description file keeps an
// input's EDID among the port's parameters.
#define MOX_POBJ_SID_EDID 300

// The row at index i (0 … MOX_POBJ_SUBFUN_ROWS - 1), or nullptr.
const MOX_STRUCT_SUBFUN_INFO* mox_pobj_get_subfun_row(int i);
// The first row with this id, or nullptr (id 0 has no row).
const MOX_STRUCT_SUBFUN_INFO* mox_pobj_find_subfun(uint8_t id);

// The row's name, or "P%02X" for an id without a row. Returns the text
// length; -1 when buflen < 32, buf is null or id is 0. board_type is unused.
int mox_pobj_get_subfun_string(uint8_t board_type, uint8_t id, char* buf, int buflen);
// Raw value byte count: id 0 → -1; id above 150 → 2; otherwise the row's
// count, -1 without a row.
int mox_pobj_get_subfun_value_bytes(uint8_t board_type, uint8_t id);
// The row's range: 0, -1 for id 0 or null pointers, -2 without a row.
int mox_pobj_get_subfun_min_max_value(uint8_t id, int* min, int* max);

// Raw value read from a card → decimal text. nbytes is how many bytes the
// caller holds at bytes. Returns the text length; -1 for id 0, null pointers
// or buflen < 16; 2 with the text "-1" when the id has no row. The id-39
// special format reduces bytes 0-2 to 7 bits in the caller's buffer.
int mox_pobj_format_subfun_get_value(uint8_t board_type, uint8_t id, uint8_t* bytes, int nbytes,
                                     char* buf, int buflen);
// Raw value about to be sent to a card → decimal text for the configuration
// file: as the get direction without the offset shift and without the
// two-byte rule for ids above 150 (those are looked up in the table).
int mox_pobj_format_subfun_set_value(uint8_t board_type, uint8_t id, uint8_t* bytes, int nbytes,
                                     char* buf, int buflen);

// Decimal value → raw value bytes for a card, the reverse of the set
// direction: ids above 150 as two 7-bit bytes (high group first); rows of
// 1-3 bytes as that many 7-bit groups, most significant first; id 45 as the
// 9-byte bitmap with the one bit of index value (0-56); other special rows
// are refused. The value must lie in the row's range. Returns the byte
// count; -1 bad arguments or unknown id, -2 value out of range, -3 a row
// whose value cannot be built.
int mox_pobj_build_subfun_value(uint8_t id, long value, uint8_t* bytes, int buflen);
// Decimal text (optional sign, digits, surrounding blanks) → raw value bytes
// as mox_pobj_build_subfun_value; -4 when the text is not a number. len is
// the text length (the text need not be terminated).
int mox_pobj_parse_subfun_value(uint8_t id, const char* text, int len, uint8_t* bytes, int buflen);
