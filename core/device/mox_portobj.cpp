/*
 * Describes each port sub-function by id (name, value width, mask, offset and allowed range) and
 * converts between a card's answer bytes and decimal text. Every lookup goes through
 * mox_pobj_find_subfun, which returns the first table row whose id matches. Formatting runs
 * through format_value: ids above MOX_POBJ_SUBFUN_ID_7BIT_PAIR are read in get mode as a two-byte
 * 14-bit value, zero-width rows go to format_special, and other rows are decoded from the row's
 * width, offset and mask. In the other direction, mox_pobj_parse_subfun_value reads a decimal text
 * and hands the number to mox_pobj_build_subfun_value. That builder checks the row's range and
 * packs the number into 7-bit bytes. The board type argument is accepted but never read.
 */
#include "mox_portobj.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Mask of the zero-width rows; format_value sends those rows to format_special before any mask is
// applied, so this value is never ANDed in.
const uint32_t kAllOnes = 0xFFFFFFFFu;
// A row with this mask is not ANDed: its two 7-bit bytes are joined into one 14-bit number.
const uint32_t kMask7BitPair = 0x7F7F;

// Lookups take the first row of an id: ids 152, 153, 155, 156 and 157 appear
// twice and their second rows are never selected by id.
const MOX_STRUCT_SUBFUN_INFO m_mox_pobj_subfun_info_tag[MOX_POBJ_SUBFUN_ROWS] = {
    {1, "ResolutionDetect", 1, 1, 4, 0x3, 0, 2},  // 0
    {2, "PhaseMode", 1, 1, 4, 0x3, 0, 2},  // 1
    {3, "Gain", 1, 1, 4, 0x3, 0, 1},  // 2
    {4, "Equalization", 1, 1, 4, 0x3, 0, 1},  // 3
    {5, "Emphasis", 1, 1, 4, 0x3, 0, 1},  // 4
    {6, "PCDVD", 1, 1, 4, 0x1, 0, 1},  // 5
    {7, "VideoCompensation", 1, 1, 4, 0x3, 0, 2},  // 6
    {8, "OutHDCPVersion", 1, 1, 0, 0xF, 0, 4},  // 7
    {9, "HDMI", 1, 1, 4, 0x3, 0, 2},  // 8
    {10, "ColorSpace", 2, 1, 0, 0x3, 0, 3},  // 9
    {11, "DeepColor", 2, 1, 0, 0x7, 0, 4},  // 10
    {12, "Pattern", 2, 2, 0, 0x7F, 1, 127},  // 11
    {13, "OUTMODE", 2, 1, 0, 0x3, 0, 2},  // 12
    {14, "SeamlessEnable", 1, 1, 0, 0x3, 0, 2},  // 13
    {15, "SeamlessMode", 2, 1, 0, 0x3, 0, 2},  // 14
    {20, "Brightness", 1, 1, 0, 0x7F, 0, 63},  // 15
    {21, "Contrast", 1, 1, 0, 0x7F, 0, 63},  // 16
    {22, "Hue", 1, 1, 0, 0x7F, 0, 63},  // 17
    {23, "Color", 1, 1, 0, 0x7F, 0, 63},  // 18
    {24, "Sharpness", 1, 1, 0, 0x7F, 0, 63},  // 19
    {25, "ColorTemperature", 1, 1, 0, 0x7F, 0, 63},  // 20
    {26, "MotionContrast", 1, 1, 0, 0x7F, 0, 63},  // 21
    {27, "GAMMA", 1, 1, 0, 0x7F, 0, 63},  // 22
    {28, "VideoFilter", 1, 1, 0, 0xF, 0, 15},  // 23
    {29, "YDelay", 1, 1, 0, 0xF, 0, 7},  // 24
    {30, "PhaseAdjustment", 1, 1, 0, 0x7F, 0, 63},  // 25
    {31, "GainAdjustment", 1, 1, 0, 0xFF, 0, 128},  // 26
    {32, "EqualizationAdjustment", 1, 1, 0, 0x7F, 0, 63},  // 27
    {33, "EmphasisAdjustment", 1, 1, 0, 0x7F, 0, 63},  // 28
    {34, "CompensationAdjustment", 1, 1, 0, 0x7F, 0, 32},  // 29
    {35, "FanStatus", 0, 0, 0, kAllOnes, 0, 16383},  // 30
    {36, "Reset", 0, 0, 0, kAllOnes, 1, 2},  // 31
    {38, "ScaleCutMode", 3, 2, 0, 0x7F, 0, 1568},  // 32
    {39, "OutWindows", 0, 0, 0, kAllOnes, 0, 16383},  // 33
    {40, "VideoFreeze", 1, 1, 4, 0x1, 0, 1},  // 34
    {41, "TVFormat", 1, 1, 4, 0x3, 0, 3},  // 35
    {42, "VideoFormat", 2, 2, 0, 0x78, 0, 6},  // 36
    {43, "PictureAspectRatio", 2, 2, 0, 0x7, 0, 2},  // 37
    {44, "PBPAdjustment", 2, 2, 0, 0x7, 0, 5},  // 38
    {45, "OutResolution", 0, 0, 0, kAllOnes, 0, 56},  // 39
    {46, "InputHorPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 40
    {47, "InputVerPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 41
    {48, "InputHorSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 42
    {49, "InputVerSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 43
    {50, "OutputHorPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 44
    {51, "OutputVerPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 45
    {52, "OutputHorSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 46
    {53, "OutputVerSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 47
    {54, "ZoomBHorPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 48
    {55, "ZoomBVerPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 49
    {56, "ZoomBHorSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 50
    {57, "ZoomBVerSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 51
    {58, "ZoomWHorPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 52
    {59, "ZoomWVerPosition", 2, 1, 0, 0x7F7F, 0, 16383},  // 53
    {60, "ZoomWHorSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 54
    {61, "ZoomWVerSize", 2, 1, 0, 0x7F7F, 0, 16383},  // 55
    {62, "Resolution", 0, 0, 0, kAllOnes, 0, 127},  // 56
    {63, "VideoAspectRatio", 2, 1, 0, 0x7, 0, 6},  // 57
    {64, "HorTotalPixels", 2, 1, 0, 0x7F7F, 1, 7000},  // 58
    {65, "VerTotalPixels", 2, 1, 0, 0x7F7F, 0, 16383},  // 59
    {66, "MaxInputPixelClk", 2, 1, 0, 0x7F7F, 0, 16383},  // 60
    {67, "HorizontalStart", 2, 1, 0, 0x7F7F, 1, 600},  // 61
    {68, "HorizontalActive", 2, 1, 0, 0x7F7F, 1, 4000},  // 62
    {69, "VerticalStart", 2, 1, 0, 0x7F7F, 1, 255},  // 63
    {70, "VerticalActive", 2, 1, 0, 0x7F7F, 1, 3000},  // 64
    {71, "DBChannels", 2, 1, 0, 0x7, 0, 4},  // 65
    {72, "DPCP", 1, 1, 0, 0x7F, 0, 127},  // 66
    {73, "RestoreSetup", 0, 1, 0, 0x7F, 0, 127},  // 67
    {74, "RecallSetup", 0, 1, 0, 0x7F, 0, 127},  // 68
    {75, "SwitchSpeed_2", 2, 1, 0, 0x3, 0, 2},  // 69
    {81, "Volume", 1, 1, 0, 0x7F, 0, 100},  // 70
    {82, "BackgroundVolume", 1, 1, 0, 0x7F, 0, 100},  // 71
    {83, "MICVolume", 1, 1, 0, 0x7F, 0, 100},  // 72
    {84, "AudioBalance", 1, 1, 0, 0x7F, 0, 100},  // 73
    {85, "BackgroundBalance", 1, 1, 0, 0x7F, 0, 100},  // 74
    {86, "MICBalance", 1, 1, 0, 0x7F, 0, 100},  // 75
    {87, "AudioBass", 1, 1, 0, 0x7F, 0, 100},  // 76
    {88, "AudioTreble", 1, 1, 0, 0x7F, 0, 100},  // 77
    {89, "AudioSampleFreq", 2, 1, 0, 0x7, 0, 6},  // 78
    {90, "AudioSampleSize", 1, 1, 0, 0x3, 0, 3},  // 79
    {91, "AudioMute", 1, 1, 0, 0x1, 0, 1},  // 80
    {92, "AudioMidrange", 1, 1, 0, 0x1, 0, 127},  // 81
    {93, "AudioLoudness", 1, 1, 0, 0x1, 0, 1},  // 82
    {94, "AudioMixMode", 1, 1, 0, 0x1, 0, 1},  // 83
    {95, "AudioStereoMode", 1, 1, 0, 0x1, 0, 1},  // 84
    {96, "AudioTalkOver", 1, 1, 0, 0x1, 0, 1},  // 85
    {97, "AudioAuxDelay", 1, 1, 0, 0xF, 0, 15},  // 86
    {98, "AudioSelect_3", 1, 1, 0, 0x3, 0, 3},  // 87
    {99, "AudioChannel", 0, 0, 0, kAllOnes, 0, 1663},  // 88
    {100, "MatrixAudioDir", 1, 1, 0, 0x1, 0, 1},  // 89
    {101, "MatrixAudioSource", 1, 1, 0, 0x3, 0, 1},  // 90
    {102, "ARCEnable", 1, 1, 0, 0x1, 0, 1},  // 91
    {103, "ARCAudioSource", 1, 1, 0, 0x3, 0, 1},  // 92
    {104, "ExtAudioADir", 1, 1, 0, 0x1, 0, 1},  // 93
    {105, "ExtAudioASource", 1, 1, 0, 0x3, 0, 2},  // 94
    {106, "HDMIOutAudioSelect", 1, 1, 0, 0x3, 0, 3},  // 95
    {110, "InHDCPVersion", 1, 1, 0, 0xF, 0, 2},  // 96
    {121, "SignalInformation", 0, 0, 0, kAllOnes, 0, 16383},  // 97
    {122, "InportInformation", 0, 0, 0, kAllOnes, 0, 16383},  // 98
    {123, "MonitorInformation", 0, 0, 0, kAllOnes, 0, 16383},  // 99
    {124, "OutportInformation", 0, 0, 0, kAllOnes, 0, 16383},  // 100
    {125, "Temperature", 0, 0, 0, kAllOnes, 0, 16383},  // 101
    {126, "Voltage", 0, 0, 0, kAllOnes, 0, 16383},  // 102
    {127, "EDIDStatus", 0, 0, 0, kAllOnes, 0, 16383},  // 103
    {128, "BUSStatus", 0, 0, 0, kAllOnes, 0, 16383},  // 104
    {152, "R-offset", 2, 1, 0, 0x7F7F, 0, 63},  // 105
    {153, "G-offset", 2, 1, 0, 0x7F7F, 0, 63},  // 106
    {154, "B-offset", 2, 1, 0, 0x7F7F, 0, 63},  // 107
    {155, "R-gain", 2, 1, 0, 0x7F7F, 0, 63},  // 108
    {156, "G-gain", 2, 1, 0, 0x7F7F, 0, 63},  // 109
    {157, "B-gain", 2, 1, 0, 0x7F7F, 0, 63},  // 110
    {152, "OUT_HSYNC_INVERT", 2, 1, 0, 0x7F7F, 0, 1},  // 111
    {153, "OUT_VSYNC_INVERT", 2, 1, 0, 0x7F7F, 0, 1},  // 112
    {155, "HDCP_MODE_CLOSE", 2, 1, 0, 0x7F7F, 0, 16383},  // 113
    {156, "XTRA", 2, 1, 0, 0x7F7F, 0, 16383},  // 114
    {158, "ST", 2, 1, 0, 0x7F7F, 0, 16383},  // 115
    {157, "InputHDCP", 2, 1, 0, 0x7F7F, 0, 16383},  // 116
    {160, "BlueScreen", 2, 1, 0, 0x7F7F, 0, 16383},  // 117
    {161, "PIP-enable", 2, 1, 0, 0x7F7F, 0, 16383},  // 118
    {0, "UnName", 0, 0, 0, 0x0, 0, 0},  // 119
};

// Missing bytes read as 0, so a short card answer never reads past its buffer.
uint8_t byte_at(const uint8_t* bytes, int nbytes, int i)
{
    return (bytes != nullptr && i < nbytes) ? bytes[i] : 0;
}

// Prints into buf and returns the characters actually kept, so callers can use the result as the
// text length even when the output was cut short.
int put_text(char* buf, int buflen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int put_text(char* buf, int buflen, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, static_cast<size_t>(buflen), fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // vsnprintf reports the full length it wanted; with buflen 16 and a 20-character text this
    // returns 15, the characters kept before the terminator.
    return n < buflen ? n : buflen - 1;
}

// Rows with byte count 0 carry their own formats; set_mode changes id 45.
int format_special(uint8_t id, uint8_t* bytes, int nbytes, bool set_mode, char* buf, int buflen)
{
    // Any zero-width id without a case here prints "0".
    switch (id) {
    case 35:
        return put_text(buf, buflen, "%d", byte_at(bytes, nbytes, 3) & 1);
    case 39: {
        // Each of bytes 0..2 gives 7 bits, high first: 0x01, 0x02, 0x03 give (1 << 14) | (2 << 7)
        // | 3 = 16643.
        int v = 0;
        for (int i = 0; i < 3; i++) {
            uint8_t b = static_cast<uint8_t>(byte_at(bytes, nbytes, i) & 0x7F);
            // The masked byte is also written back into the caller's buffer, so after formatting
            // the answer holds only 7-bit bytes.
            if (i < nbytes)
                bytes[i] = b;
            v = (v << 7) | b;
        }
        return put_text(buf, buflen, "%d", v);
    }
    case 45: {
        if (!set_mode)
            return put_text(buf, buflen, "%d", byte_at(bytes, nbytes, 9) & 0x7F);
        // 63 means no bit was found in bytes 0..8.
        int index = 63;
        // The break only leaves the inner loop; the outer condition index == 63 stops the scan at
        // the first set bit.
        for (int i = 0; i < 9 && index == 63; i++)
            for (int j = 0; j < 7; j++)
                if (byte_at(bytes, nbytes, i) & (1 << j)) {
                    // The index is the lowest set bit of the first nonzero byte: bytes[2] = 0x04
                    // gives 7 * 2 + 2 = 16, the same value mox_pobj_build_subfun_value encodes for
                    // 16.
                    index = 7 * i + j;
                    break;
                }
        return put_text(buf, buflen, "%d", index);
    }
    case 99:
        // Only the low nibble of byte 1 survives, as bits 8..11: byte 1 0x13 and byte 2 0x05 give
        // 0x300 | 0x05 = 773.
        return put_text(buf, buflen, "%d",
                        ((byte_at(bytes, nbytes, 1) << 8) & 0xFFF) | byte_at(bytes, nbytes, 2));
    case 125:
        return put_text(buf, buflen, "%d.%d", byte_at(bytes, nbytes, 1), byte_at(bytes, nbytes, 2));
    case 126:
        // A nonzero byte 0 only adds the minus sign; bytes 3 and 4 are printed as the two parts of
        // the number.
        return put_text(buf, buflen, byte_at(bytes, nbytes, 0) != 0 ? "-%d.%d" : "%d.%d",
                        byte_at(bytes, nbytes, 3), byte_at(bytes, nbytes, 4));
    default:
        return put_text(buf, buflen, "0");
    }
}

int format_value(uint8_t id, uint8_t* bytes, int nbytes, bool get_mode, char* buf, int buflen)
{
    // A buffer under 16 bytes is refused outright, even though put_text would truncate safely.
    if (id == 0 || buf == nullptr || buflen < 16 || nbytes < 0)
        return -1;
    // In get mode these ids bypass the table: byte 0 gives bits 7..13 and byte 1 the low 7 bits,
    // so 0x01, 0x02 read as 130.
    if (get_mode && id > MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        int v = ((byte_at(bytes, nbytes, 0) << 7) & 0x3FFF) | (byte_at(bytes, nbytes, 1) & 0x7F);
        return put_text(buf, buflen, "%d", v);
    }
    const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_find_subfun(id);
    // An id missing from the table is written as "-1", and the result is that text's length, 2,
    // not an error code.
    if (row == nullptr) {
        put_text(buf, buflen, "-1");
        return 2;
    }
    if (row->subfun_value_bytes == 0)
        return format_special(id, bytes, nbytes, !get_mode, buf, buflen);
    uint32_t v = 0;
    // Bytes are joined high byte first, 8 bits each, over the row's width.
    for (int i = 0; i < row->subfun_value_bytes; i++)
        v = (v << 8) | byte_at(bytes, nbytes, i);
    // The offset shift applies only when reading an answer; the check below 32 keeps the shift of
    // the 32-bit value defined.
    if (get_mode && row->subfun_value_offset < 32)
        v >>= row->subfun_value_offset;
    // 0x0102 becomes (0x0100 >> 1) | 0x02 = 130, matching the 14-bit reading of the same two
    // bytes.
    if (row->subfun_value_mask == kMask7BitPair)
        v = ((v & 0x7F00) >> 1) | (v & 0x7F);
    else
        v &= row->subfun_value_mask;
    return put_text(buf, buflen, "%d", static_cast<int>(v));
}

}  // namespace

// Gives rows by position for callers that walk the whole table, including the id-0 terminator row;
// out-of-range positions give null.
const MOX_STRUCT_SUBFUN_INFO* mox_pobj_get_subfun_row(int i)
{
    if (i < 0 || i >= MOX_POBJ_SUBFUN_ROWS)
        return nullptr;
    return &m_mox_pobj_subfun_info_tag[i];
}

const MOX_STRUCT_SUBFUN_INFO* mox_pobj_find_subfun(uint8_t id)
{
    // Id 0 is refused because the terminator row carries it.
    if (id == 0)
        return nullptr;
    // Linear scan; the first match wins, so of two rows sharing an id only the earlier is ever
    // returned.
    for (const MOX_STRUCT_SUBFUN_INFO& row : m_mox_pobj_subfun_info_tag)
        if (row.subfun_id == id)
            return &row;
    return nullptr;
}

int mox_pobj_get_subfun_string(uint8_t /*board_type*/, uint8_t id, char* buf, int buflen)
{
    // Buffers under 32 bytes are refused.
    if (buf == nullptr || buflen < 32 || id == 0)
        return -1;
    const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_find_subfun(id);
    if (row == nullptr)
        return put_text(buf, buflen, "P%02X", id);
    return put_text(buf, buflen, "%s", row->subfun_name);
}

int mox_pobj_get_subfun_value_bytes(uint8_t /*board_type*/, uint8_t id)
{
    if (id == 0)
        return -1;
    // Ids above the 7-bit pair limit always take two bytes, whether or not the table has a row for
    // them.
    if (id > MOX_POBJ_SUBFUN_ID_7BIT_PAIR)
        return 2;
    const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_find_subfun(id);
    return row == nullptr ? -1 : row->subfun_value_bytes;
}

int mox_pobj_get_subfun_min_max_value(uint8_t id, int* min, int* max)
{
    if (id == 0 || min == nullptr || max == nullptr)
        return -1;
    const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_find_subfun(id);
    // -2 tells an unknown id apart from the bad arguments that give -1.
    if (row == nullptr)
        return -2;
    *min = row->subfun_value_min;
    *max = row->subfun_value_max;
    return 0;
}

int mox_pobj_format_subfun_get_value(uint8_t /*board_type*/, uint8_t id, uint8_t* bytes, int nbytes,
                                     char* buf, int buflen)
{
    return format_value(id, bytes, nbytes, true, buf, buflen);
}

int mox_pobj_format_subfun_set_value(uint8_t /*board_type*/, uint8_t id, uint8_t* bytes, int nbytes,
                                     char* buf, int buflen)
{
    return format_value(id, bytes, nbytes, false, buf, buflen);
}

int mox_pobj_build_subfun_value(uint8_t id, long value, uint8_t* bytes, int buflen)
{
    if (id == 0 || bytes == nullptr)
        return -1;
    const MOX_STRUCT_SUBFUN_INFO* row = mox_pobj_find_subfun(id);
    // A row for the id only narrows the range; without one the full 14-bit range 0..0x3FFF is
    // allowed. 130 is sent as 0x01, 0x02.
    if (id > MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        long lo = row != nullptr ? row->subfun_value_min : 0;
        long hi = row != nullptr ? row->subfun_value_max : 0x3FFF;
        if (value < lo || value > hi)
            return -2;
        if (buflen < 2)
            return -1;
        bytes[0] = static_cast<uint8_t>((value >> 7) & 0x7F);
        bytes[1] = static_cast<uint8_t>(value & 0x7F);
        return 2;
    }
    // Below the limit an id must have a row.
    if (row == nullptr)
        return -1;
    if (value < row->subfun_value_min || value > row->subfun_value_max)
        return -2;
    int c = row->subfun_value_bytes;
    // Each byte holds 7 bits, high first: a two-byte row with value 300 gives 300 >> 7 = 2 and 300
    // & 0x7F = 44.
    if (c >= 1 && c <= 3) {
        if (buflen < c)
            return -1;
        for (int i = 0; i < c; i++)
            bytes[i] = static_cast<uint8_t>((value >> (7 * (c - 1 - i))) & 0x7F);
        return c;
    }
    // Of the special rows only the output resolution can be built: 9 bytes
    // of 7 index bits each.
    if (c == 0 && id == 45) {
        if (buflen < 9)
            return -1;
        memset(bytes, 0, 9);
        // Value 16 sets bit 2 of byte 2; the allowed maximum 56 lands on byte 8, the last of the
        // nine.
        bytes[value / 7] = static_cast<uint8_t>(1 << (value % 7));
        return 9;
    }
    // Other zero-width rows and widths above 3 cannot be built.
    return -3;
}

int mox_pobj_parse_subfun_value(uint8_t id, const char* text, int len, uint8_t* bytes, int buflen)
{
    if (text == nullptr || len < 0)
        return -1;
    // Accepts optional blanks, one sign, decimal digits and trailing blanks; the whole len
    // characters must be used, so " -5 " parses as -5 and "5x" gives -4.
    int i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool neg = false;
    if (i < len && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    long v = 0;
    int digits = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        // Any value of more than 9 digits is out of every range; stop growing.
        if (digits < 10)
            v = v * 10 + (text[i] - '0');
        digits++;
    }
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    // No digits, or anything left after the trailing blanks, gives -4.
    if (digits == 0 || i != len)
        return -4;
    // More than 9 digits gives -2, the same code as a value outside the row's range.
    if (digits > 9)
        return -2;
    // The range check and the byte layout are left to the builder, so its -1, -2 and -3 results
    // pass through unchanged.
    return mox_pobj_build_subfun_value(id, neg ? -v : v, bytes, buflen);
}
