// Sections: element catalogue and option texts; value layouts; requests;
// answer inbox; card-handle state and screens; answers applied; key
// operations; ticks and the two menus.
#include "mox_kb_elem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_text.h"

namespace {

// ---------------------------------------------------------------- catalogue

enum : uint8_t { kClassA = 'A', kClassB = 'B', kClassC = 'C' };

// Class A elements are option lists (options is their count), class B are numbers (range is their
// maximum), and class C carry no value; catalogue_properties reads the row this way.
struct CatalogueRow {
    uint8_t id;
    const char* name;
    uint8_t cls;
    uint8_t bytes;
    uint8_t options;
    uint16_t range;
    uint8_t kind_code;  // 0..3, element kind 1, 4, 2, 3
};

// clang-format off
const CatalogueRow LIST_Elements[] = {
    {1, "Resolution Detect", kClassA, 1, 3, 0, 1},      {2, "Phase Mode", kClassA, 1, 3, 0, 1},
    {3, "Gain", kClassA, 1, 2, 0, 1},                   {4, "Equalization", kClassA, 1, 2, 0, 1},
    {5, "Emphasis", kClassA, 1, 2, 0, 1},               {6, "PC-DVD", kClassA, 1, 2, 0, 1},
    {7, "Video-Compensation", kClassA, 1, 3, 0, 1},     {8, "HDCP", kClassB, 1, 5, 4, 1},
    {9, "HDMI", kClassA, 1, 3, 0, 1},                   {10, "Color Space", kClassA, 2, 4, 0, 1},
    {11, "Deep Color", kClassA, 2, 5, 0, 1},            {12, "Pattern", kClassA, 2, 7, 7, 1},
    {13, "Follow Mode", kClassA, 2, 3, 0, 1},           {20, "Brightness", kClassB, 1, 0, 63, 1},
    {21, "Contrast", kClassB, 1, 0, 63, 1},             {22, "Hue", kClassB, 1, 0, 63, 1},
    {23, "Saturation", kClassB, 1, 0, 63, 1},           {24, "Sharpness", kClassB, 1, 0, 63, 1},
    {25, "Color-Temperature", kClassB, 1, 0, 63, 1},    {26, "Motion-Contrast", kClassB, 1, 0, 63, 1},
    {27, "GAMMA", kClassB, 1, 0, 63, 1},                {28, "Video Filter", kClassB, 1, 0, 15, 1},
    {29, "Y-Delay", kClassB, 1, 0, 7, 1},               {30, "Phase adjustment", kClassB, 1, 0, 255, 1},
    {31, "Gain adjustment", kClassB, 1, 0, 128, 1},     {32, "Equalization adjustment", kClassB, 1, 0, 63, 1},
    {33, "Emphasis adjustment", kClassB, 1, 0, 63, 1},  {34, "Compensation adjustment", kClassB, 1, 0, 32, 1},
    {35, "Fan status", kClassB, 0, 0, 0, 0},            {36, "Reset", kClassA, 1, 2, 0, 3},
    {40, "Video-Freeze", kClassA, 1, 2, 0, 1},          {41, "TV Format", kClassA, 1, 4, 0, 1},
    {42, "Video Format", kClassA, 2, 9, 0, 1},          {43, "Picture Aspect Ratio", kClassA, 2, 7, 0, 1},
    {44, "PBP adjustment", kClassA, 2, 6, 0, 1},        {45, "Out Resolution", kClassA, 12, 57, 0, 1},
    {46, "Input Hor-Position", kClassB, 2, 0, 32639, 1},  {47, "Input Ver-Position", kClassB, 2, 0, 32639, 1},
    {48, "Input Hor-Size", kClassB, 2, 0, 32639, 1},      {49, "Input Ver-Size", kClassB, 2, 0, 32639, 1},
    {50, "Output Hor-Position", kClassB, 2, 0, 32639, 1}, {51, "Output Ver-Position", kClassB, 2, 0, 32639, 1},
    {52, "Output Hor-Size", kClassB, 2, 0, 32639, 1},     {53, "Output Ver-Size", kClassB, 2, 0, 32639, 1},
    {54, "Zoom-B Hor-Position", kClassB, 2, 0, 32639, 1}, {55, "Zoom-B Ver-Position", kClassB, 2, 0, 32639, 1},
    {56, "Zoom-B Hor-Size", kClassB, 2, 0, 32639, 1},     {57, "Zoom-B Ver-Size", kClassB, 2, 0, 32639, 1},
    {58, "Zoom-W Hor-Position", kClassB, 2, 0, 32639, 1}, {59, "Zoom-W Ver-Position", kClassB, 2, 0, 32639, 1},
    {60, "Zoom-W Hor-Size", kClassB, 2, 0, 32639, 1},     {61, "Zoom-W Ver-Size", kClassB, 2, 0, 32639, 1},
    {62, "In-Resolution", kClassB, 36, 0, 255, 1},        {63, "Out-Resolution", kClassC, 36, 0, 255, 1},
    {64, "Hor-Total Pixels", kClassB, 2, 0, 32639, 1},    {65, "Ver-Total Pixels", kClassB, 2, 0, 32639, 1},
    {66, "Max Input Pixel Clock", kClassB, 2, 0, 32639, 1}, {67, "Horizontal-Start", kClassB, 2, 0, 32639, 1},
    {68, "Horizontal-Active", kClassB, 2, 0, 32639, 1},   {69, "Vertical-Start", kClassB, 2, 0, 32639, 1},
    {70, "Vertical-Active", kClassB, 2, 0, 32639, 1},     {71, "DP Channels", kClassA, 2, 5, 0, 1},
    {72, "DPCP", kClassA, 1, 3, 0, 1},                    {73, "Save Timing", kClassB, 1, 0, 31, 3},
    {74, "Recall Timing", kClassB, 1, 0, 31, 3},          {75, "Switch Speed", kClassA, 2, 4, 0, 1},
    {81, "Volume", kClassB, 1, 0, 100, 1},                {82, "Background Volume", kClassB, 1, 0, 100, 1},
    {83, "MIC Volume", kClassB, 1, 0, 100, 1},            {84, "Audio Balance", kClassB, 1, 0, 100, 1},
    {85, "Background Balance", kClassB, 1, 0, 100, 1},    {86, "MIC Balance", kClassB, 1, 0, 100, 1},
    {87, "Audio Bass", kClassB, 1, 0, 100, 1},            {88, "Audio Treble", kClassB, 1, 0, 100, 1},
    {89, "Audio Sample Frequency", kClassA, 2, 7, 0, 1},  {90, "Audio Sample Size", kClassA, 1, 4, 0, 1},
    {91, "Audio Mute", kClassA, 1, 2, 0, 1},              {92, "Audio Midrange", kClassB, 1, 0, 100, 1},
    {93, "Audio Loudness", kClassA, 1, 2, 0, 1},          {94, "Audio Mono", kClassA, 1, 2, 0, 1},
    {95, "Audio Stereo-Mode", kClassA, 1, 2, 0, 1},       {96, "Audio Talk-Over", kClassA, 1, 2, 0, 1},
    {97, "Audio Aux-Delay", kClassB, 1, 0, 100, 1},       {98, "Audio Select", kClassA, 1, 4, 0, 1},
    {99, "Audio Channel", kClassC, 0, 0, 0, 0},           {100, "MatrixAudDir", kClassB, 1, 2, 1, 1},
    {101, "MatrixAudSourceSel", kClassB, 1, 2, 1, 1},     {102, "ARC Enabled", kClassB, 1, 2, 1, 1},
    {103, "ARC_AudSel", kClassB, 1, 2, 1, 1},             {104, "ExtAudOutDir", kClassB, 1, 2, 1, 1},
    {105, "ExtAudOutSourceSel", kClassB, 1, 3, 2, 1},     {106, "HDMI OutAudSel", kClassB, 1, 4, 3, 1},
    {110, "HDCP Ver Setting", kClassB, 1, 3, 2, 1},       {121, "Signal Info", kClassA, 0, 2, 0, 2},
    {122, "Inport Info", kClassA, 0, 2, 0, 2},            {123, "Monitor Info", kClassA, 0, 3, 0, 2},
    {124, "Output Info", kClassA, 0, 2, 0, 2},            {125, "Temperature Status", kClassA, 0, 10, 0, 2},
    {126, "Voltage Status", kClassA, 0, 10, 0, 2},        {127, "EDID Status", kClassA, 0, 7, 0, 2},
    {128, "BUS Sttaus", kClassA, 0, 30, 0, 2},
};
// clang-format on

constexpr uint8_t kKindOfCode[4] = {em_elem_plain, em_elem_setting, em_elem_status, em_elem_action};
// Returned for any id not in the catalogue, id 0 included; its empty name makes
// catalogue_properties name the element by its hex id.
const CatalogueRow kUnnamed = {0, "", kClassC, 0, 0, 0, 0};

// Linear search; the first row with the id wins.
const CatalogueRow& catalogue(int id)
{
    for (const CatalogueRow& r : LIST_Elements)
        if (r.id == id)
            return r;
    return kUnnamed;
}

// Option texts, each item as wide as its table.
const char* const cuc_DE_PHASE[] = {"Auto       ", "User Define", "Auto adjust"};
const char* const cuc_MANUAL[] = {"Auto  ", "User Define"};
const char* const cuc_DVDPC[] = {"DVD Mode", "PC Mode "};
const char* const cuc_VideoCompensation[] = {"Auto   ", "Static ", "Dynamic"};
const char* const cuc_HDCP[] = {"NO HDCP       ", "Follow Monitor", "Follow Source ", "Force HDCP1.x ",
                                "Force HDCP2.x "};
const char* const cuc_HDMI_DVI[] = {"Auto   ", "HDMI   ", "DVI    "};
const char* const cuc_ColorSpace[] = {"Auto  ", "RGB444", "YUV422", "YUV444"};
const char* const cuc_DeepColor[] = {"Auto  ", "24bpp ", "30bpp ", "36bpp ", "48bpp "};
const char* const cuc_Pattern_Info[] = {"PATTERN 1  ", "PATTERN 2  ", "PATTERN 3  ", "PATTERN 4  ",
                                        "PATTERN 5  ", "PATTERN 6  ", "PATTERN 7  "};
const char* const cuc_FollowMode[] = {"Auto         ", "Follow input ", "Follow output"};
const char* const cuc_Reset[] = {"Re-power       ", "Factory default"};
const char* const cuc_VideoFreeze[] = {"Off  ", "On   "};
const char* const cuc_TVMode[] = {"Auto ", "PAL  ", "NTSC ", "SECAM"};
const char* const cuc_VideoFormat[] = {"Auto ", "DVI  ", "HDMI ", "DP   ", "RGBHV", "VGA  ", "RGsB ", "RGBS ", "YPbPr"};
const char* const cuc_ScaleRatio[] = {"1-1  ", "4-3  ", "16-9 ", "16-10", "Full ", "5-4  ", "Auto "};
const char* const cuc_PBP[] = {"Video      ", "Picture    ", "Pic-on-Vid ", "Vid-on-Pic ", "L-Vid+R-Pic",
                               "L-Pic+R-Vid"};
// The standard output timings; the 54th and 56th are blank.
const char* const cuc_Resolution[] = {
    "640x480x60     ", "640x480x75     ", "800x600x60     ", "800x600x75     ", "1024x768x60    ",
    "1024x768x75    ", "1152x864x75    ", "1280x720x50    ", "1280x720x60    ", "1280x768x60    ",
    "1280x800x60    ", "1280x960x60    ", "1280x1024x60   ", "1280x1024x75   ", "1360x768x60    ",
    "1366x768x60    ", "1400x1050x60   ", "1440x900x60    ", "1600x900x60    ", "1600x1200x60   ",
    "1680x1050x60   ", "1920x1080x24   ", "1920x1080x25   ", "1920x1080x30   ", "1920x1080x50   ",
    "1920x1080x60   ", "1920x1200x60   ", "2048x1080x24   ", "2048x1080x60   ", "2560x1080x60   ",
    "2560x1440x60   ", "2560x1600x60   ", "3840x2160x24   ", "3840x2160x25   ", "3840x2160x30   ",
    "3840x2160x50   ", "3840x2160x60   ", "4096x2160x24   ", "4096x2160x25   ", "4096x2160x30   ",
    "4096x2160x50   ", "4096x2160x60   ", "480i60         ", "576i50         ", "480p60         ",
    "576p50         ", "720p50         ", "720p60         ", "1080i50        ", "1080i60        ",
    "1080p24        ", "1080p50        ", "1080p60        ", "               ", "2160p30        ",
    "               ", "Native         "};
const char* const cuc_DPChannel[] = {"Auto      ", "1 Channel ", "2 Channels", "4 Channels", "8 Channels"};
const char* const cuc_DPCP[] = {"Follow ", "No DPCP", "DPCP   "};
const char* const cuc_SwitchSpeed[] = {"Normal   ", "Fast     ", "Ex-fast  ", "Seamless "};
const char* const cuc_ASF[] = {"32KHz   ", "44.1KHz ", "48KHz   ", "88.2KHz ", "96KHz   ", "176.4KHz", "192KHz  "};
const char* const cuc_ASB[] = {"Auto  ", "16 bit", "20 bit", "24 bit"};
const char* const cuc_MUTE[] = {"MUTE    ", "Non-MUTE"};
const char* const cuc_OpenClose[] = {"Close", "Open "};
const char* const cuc_ONOFF[] = {" Off ", " MIX "};
const char* const cuc_AudioSelect[] = {"Auto          ", "Embedded      ", "Digital Audio ", "Analog Audio  "};
const char* const cuc_MatrixAudDir[] = {"Input ", "Output"};
const char* const cuc_MatrixAudSourceSel[] = {"Analog 3.5 IN  ", "HDMI DE-Embeded"};
const char* const cuc_ARC_Enabled[] = {"Disabled", "Enabled "};
const char* const cuc_ARC_AudSel[] = {"Analog 3.5", "Audio Matrix"};
const char* const cuc_ExtAudOutSourceSel[] = {"Audio Matrix   ", "HDMI DE-Embeded", "ARC            "};
const char* const cuc_HDMI_OutAudSel[] = {"Auto           ", "AUD-Passthrough", "AUD-Ex-Analog  ", "AUD-AudMatrix  "};
const char* const cuc_HDCP_Ver[] = {"HDCP OFF", "HDCP 1.x", "HDCP 2.x"};

// How an element's value bytes read and are written back.
enum Layout : uint8_t {
    kNumeric,     // one byte, or two 7-bit bytes
    kField4,      // byte 0: bits 4..5 current option, bits 0..3 selectable options
    kPair,        // byte 0 selectable options (7 bits), byte 1 current option
    kPairShift3,  // as kPair, the current option in bits 3..6 of byte 1
    kPlain,       // byte 0 the current option, every option selectable
    kBitmask,     // byte 0 the current option; written as one bit per option
    kTimings,     // bytes 0..8 a 7-bit-per-byte option mask, 9 current, 10/11 extra timing counts
};

// Ties an id to its option texts and to the layout of its value bytes; ids without a row have no
// texts and read as kPlain.
struct OptionRow {
    uint8_t id;
    const char* const* items;
    uint8_t count;
    Layout layout;
};
// The count comes from the table's size, 3 for cuc_DE_PHASE.
#define MOX_OPT(id, table, layout) {id, table, sizeof table / sizeof table[0], layout}
// Several ids share a table, such as 1 and 2, or 93, 95 and 96. The kNumeric rows belong to class
// B elements whose numbers have names: value_text shows those names, and takes_digits refuses
// digits for exactly these ids.
const OptionRow kOptions[] = {
    MOX_OPT(1, cuc_DE_PHASE, kField4),        MOX_OPT(2, cuc_DE_PHASE, kField4),
    MOX_OPT(3, cuc_MANUAL, kField4),          MOX_OPT(4, cuc_MANUAL, kField4),
    MOX_OPT(5, cuc_MANUAL, kField4),          MOX_OPT(6, cuc_DVDPC, kField4),
    MOX_OPT(7, cuc_VideoCompensation, kField4), MOX_OPT(8, cuc_HDCP, kNumeric),
    MOX_OPT(9, cuc_HDMI_DVI, kField4),        MOX_OPT(10, cuc_ColorSpace, kPair),
    MOX_OPT(11, cuc_DeepColor, kPair),        MOX_OPT(12, cuc_Pattern_Info, kPair),
    MOX_OPT(13, cuc_FollowMode, kPair),       MOX_OPT(36, cuc_Reset, kBitmask),
    MOX_OPT(40, cuc_VideoFreeze, kField4),    MOX_OPT(41, cuc_TVMode, kField4),
    MOX_OPT(42, cuc_VideoFormat, kPairShift3), MOX_OPT(43, cuc_ScaleRatio, kPair),
    MOX_OPT(44, cuc_PBP, kPair),              MOX_OPT(45, cuc_Resolution, kTimings),
    MOX_OPT(71, cuc_DPChannel, kPair),        MOX_OPT(72, cuc_DPCP, kField4),
    MOX_OPT(75, cuc_SwitchSpeed, kPair),      MOX_OPT(89, cuc_ASF, kPair),
    MOX_OPT(90, cuc_ASB, kPlain),             MOX_OPT(91, cuc_MUTE, kPlain),
    MOX_OPT(93, cuc_OpenClose, kPlain),       MOX_OPT(94, cuc_ONOFF, kPlain),
    MOX_OPT(95, cuc_OpenClose, kPlain),       MOX_OPT(96, cuc_OpenClose, kPlain),
    MOX_OPT(98, cuc_AudioSelect, kPlain),     MOX_OPT(100, cuc_MatrixAudDir, kNumeric),
    MOX_OPT(101, cuc_MatrixAudSourceSel, kNumeric), MOX_OPT(102, cuc_ARC_Enabled, kNumeric),
    MOX_OPT(103, cuc_ARC_AudSel, kNumeric),   MOX_OPT(104, cuc_MatrixAudDir, kNumeric),
    MOX_OPT(105, cuc_ExtAudOutSourceSel, kNumeric), MOX_OPT(106, cuc_HDMI_OutAudSel, kNumeric),
    MOX_OPT(110, cuc_HDCP_Ver, kNumeric),
};
#undef MOX_OPT

// nullptr when the id has no texts.
const OptionRow* option_row(int id)
{
    for (const OptionRow& r : kOptions)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The count of cuc_Resolution; option indexes from 57 on are the card's extra timings of element
// 45.
constexpr int kStdTimings = 57;
// Ids 121..150 are dropped from element lists. Ids above 150 are card-defined elements, read as
// two-byte numbers and named by the card.
constexpr uint8_t kReservedFirst = 121, kReservedLast = 150;
// Bass and treble values of 43 or more are shown 43 lower and sent 43 higher. Element 36 always
// makes the element list be read again after an edit.
constexpr uint8_t kBass = 87, kTreble = 88, kBassOffset = 43, kReset = 36;

// Ids whose value is stepped only: the digits would type a meaningless code.
bool takes_digits(int id)
{
    // Exactly the ids of the kNumeric rows of kOptions.
    return !(id == 8 || (id >= 100 && id <= 106) || id == 110);
}

Layout layout_of(int id)
{
    const OptionRow* r = option_row(id);
    return r != nullptr ? r->layout : kPlain;
}

// Joins two 7-bit bytes, high byte first: 0x01, 0x05 gives 133. The largest value is 0x3FFF.
uint16_t pair7(uint8_t hi, uint8_t lo)
{
    return static_cast<uint16_t>(((hi & 0x7F) << 7) | (lo & 0x7F));
}

// ---------------------------------------------------------------- value layouts

// Reads the value bytes of an answer into the properties; false when they
// carry no value (empty, or a refusal byte).
bool decode_value(int id, const uint8_t* v, int n, MOX_KB_ELEMENT_PRO* p)
{
    // A single byte of 0xF0 or above is a refusal, not a value.
    if (n <= 0 || (n == 1 && v[0] >= 0xF0))
        return false;
    // The raw bytes are kept, cut to raw's size, so encode_value can send back the extra timing
    // counts.
    p->raw_len = static_cast<uint8_t>(std::min<int>(n, sizeof p->raw));
    memcpy(p->raw, v, p->raw_len);
    if (p->type != em_elem_type_options) {
        // Two bytes are joined only for two-byte or card-defined elements; one-byte elements
        // ignore any further byte.
        uint16_t value = n >= 2 && (p->bytes >= 2 || id > kReservedLast) ? pair7(v[0], v[1]) : v[0];
        // The offset is decided per answer: raw 50 gives 7 in offset mode, raw 20 gives 20 without
        // it, and encode_value then sends 7 back as 50.
        p->offset_mode = (id == kBass || id == kTreble) && value >= kBassOffset;
        if (p->offset_mode)
            value = static_cast<uint16_t>(value - kBassOffset);
        p->value = value;
        p->known = true;
        return true;
    }
    const uint8_t count = p->option_count;
    // Without a layout mask every option counts as selectable; the guard keeps the shift below 64
    // bits.
    const uint64_t all = count >= 64 ? ~0ull : (1ull << count) - 1;
    uint64_t mask = all;
    int current = 0;
    switch (layout_of(id)) {
    case kField4:
        // v[0] = 0x25 gives current option 2, with options 0 and 2 selectable.
        current = (v[0] >> 4) & 0x03;
        mask = v[0] & 0x0F;
        break;
    case kPair:
    case kPairShift3:
        if (n < 2)
            return false;
        // Both pair layouts need two bytes; with fewer, no value is taken.
        mask = v[0] & 0x7F;
        current = layout_of(id) == kPairShift3 ? (v[1] >> 3) & 0x0F : v[1] & 0x7F;
        break;
    case kTimings: {
        if (n < 10)
            return false;
        mask = 0;
        // Nine 7-bit bytes give 63 bits, cut to the 57 standard timings.
        for (int i = 0; i < 9; ++i)
            mask |= static_cast<uint64_t>(v[i] & 0x7F) << (7 * i);
        mask &= (1ull << kStdTimings) - 1;
        // The card's extra timings follow the standard ones, each selectable. Counts 2 and 1 make
        // 60 options with bits 57..59 set, unless MOX_KB_ELEM_OPTIONS is lower.
        int extra = (n > 10 ? v[10] : 0) + (n > 11 ? v[11] : 0);
        int total = std::min(kStdTimings + extra, MOX_KB_ELEM_OPTIONS);
        p->option_count = static_cast<uint8_t>(total);
        for (int i = kStdTimings; i < total; ++i)
            mask |= 1ull << i;
        current = v[9] & 0x7F;
        break;
    }
    case kNumeric:
    case kPlain:
    case kBitmask:
        // These layouts carry no mask, so all options stay selectable; kBitmask differs only when
        // written.
        current = v[0] & 0x7F;
        break;
    }
    // Bounded by option_count, since kTimings may have changed it.
    const uint64_t bounded = p->option_count >= 64 ? ~0ull : (1ull << p->option_count) - 1;
    p->options = mask & bounded;
    // An index outside the list is shown as unknown, never used to index a text.
    p->value = static_cast<uint16_t>(current < p->option_count ? current : 0xFFFF);
    p->known = true;
    return true;
}

// The bytes an element set carries for value; their count.
int encode_value(int id, const MOX_KB_ELEMENT_PRO& p, uint16_t value, uint8_t* out)
{
    // Numbers undo the bass offset and keep the width decode_value read with; 200 goes as 0x01,
    // 0x48 in two bytes.
    if (p.type != em_elem_type_options) {
        uint16_t v = p.offset_mode ? static_cast<uint16_t>(value + kBassOffset) : value;
        if (p.bytes >= 2 || id > kReservedLast) {
            out[0] = static_cast<uint8_t>((v >> 7) & 0x7F);
            out[1] = static_cast<uint8_t>(v & 0x7F);
            return 2;
        }
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    switch (layout_of(id)) {
    // Both pair layouts send byte 0 as 0 and write only the current option; 2 becomes 0x10 when
    // shifted by 3.
    case kPair:
        out[0] = 0;
        out[1] = static_cast<uint8_t>(value);
        return 2;
    case kPairShift3:
        out[0] = 0;
        out[1] = static_cast<uint8_t>(value << 3);
        return 2;
    // One bit per option: option 1 of Reset is sent as 0x02.
    case kBitmask:
        out[0] = static_cast<uint8_t>(1u << (value & 7));
        return 1;
    case kTimings:
        // Twelve bytes: the chosen standard timing's bit in the mask (20 sets bit 6 of byte 2),
        // the index in byte 9, and the extra counts from the last answer sent back. An extra
        // timing sets no mask bit, and out must hold 12 bytes.
        memset(out, 0, 12);
        if (value < kStdTimings)
            out[value / 7] = static_cast<uint8_t>(1u << (value % 7));
        out[9] = static_cast<uint8_t>(value);
        out[10] = p.raw_len > 10 ? p.raw[10] : 0;
        out[11] = p.raw_len > 11 ? p.raw[11] : 0;
        return 12;
    // kField4, kPlain and option kNumeric send the plain index in one byte.
    default:
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
}

// Properties from the catalogue alone (no attribute answer).
void catalogue_properties(int id, MOX_KB_ELEMENT_PRO* p)
{
    // The name is saved because *p is reset next. Card-defined ids keep it, as set by apply_info;
    // other ids take the catalogue name; an id missing from both is named in hex, 155 as "P9B".
    const CatalogueRow& c = catalogue(id);
    char name[MOX_KB_ELEM_NAME + 1];
    memcpy(name, p->name, sizeof name);
    *p = MOX_KB_ELEMENT_PRO{};
    if (id > kReservedLast && name[0] != '\0')
        memcpy(p->name, name, sizeof name);  // from the card's information record
    else if (c.name[0] != '\0')
        snprintf(p->name, sizeof p->name, "%s", c.name);
    else
        snprintf(p->name, sizeof p->name, "P%02X", id);
    p->min = 0;
    p->step = 1;
    // Class A gives options, B numbers up to range, C no value; card-defined ids become numbers up
    // to 0x3FFF in two bytes.
    p->type = c.cls == kClassA ? em_elem_type_options : c.cls == kClassB ? em_elem_type_numeric : em_elem_type_none;
    p->max = c.cls == kClassA ? c.options : c.cls == kClassB ? c.range : 0;
    if (id > kReservedLast) {
        p->type = em_elem_type_numeric;
        p->max = 0x3FFF;
    }
    p->kind = kKindOfCode[c.kind_code & 3];
    p->changes_list = id == kReset;
    p->bytes = id > kReservedLast ? 2 : c.bytes;
    // An option element's maximum is its last index, 3 for Color Space's 4 options.
    p->option_count = static_cast<uint8_t>(std::min<int>(c.options, MOX_KB_ELEM_OPTIONS));
    if (p->type == em_elem_type_options && p->option_count > 0)
        p->max = static_cast<uint16_t>(p->option_count - 1);
}

// The card's attribute record over the catalogue: kind, list flag and
// range as far as the record is long. A type that contradicts the class of
// a named element is not taken: cards report their value width there.
void attribute_properties(int id, const uint8_t* a, int n, MOX_KB_ELEMENT_PRO* p)
{
    if (n < 1)
        return;
    // Byte 0 packs the type in bits 0..2 and the kind in bits 3..5; a kind outside
    // em_elem_plain..em_elem_setting is ignored.
    const uint8_t type = a[0] & 0x07, kind = (a[0] >> 3) & 0x07;
    const CatalogueRow& c = catalogue(id);
    if (type <= em_elem_type_options && (c.cls == kClassC || id > kReservedLast))
        p->type = type;
    if (kind >= em_elem_plain && kind <= em_elem_setting)
        p->kind = kind;
    // Bit 0 of byte 1 flags that an edit changes the list; element 36 keeps the flag regardless.
    if (n >= 2)
        p->changes_list = (a[1] & 1) != 0 || id == kReset;
    if (p->type != em_elem_type_numeric)
        return;
    // The range (bytes 2..5) and the step (bytes 6..7) are 7-bit pairs, read only for numbers. A
    // reversed range is ignored, and a step of 0 becomes 1.
    if (n >= 6) {
        uint16_t lo = pair7(a[2], a[3]), hi = pair7(a[4], a[5]);
        if (lo <= hi) {
            p->min = lo;
            p->max = hi;
        }
    }
    if (n >= 8) {
        uint16_t step = pair7(a[6], a[7]);
        p->step = step > 0 ? step : 1;
    }
}

// ---------------------------------------------------------------- requests

int send80(MOX_KB_STATE& st, const uint8_t* d, size_t n)
{
    // com_success is set before each 0x80 request.
    st.com_success = 1;
    return mox_kb_bsc_send(st, 0x80, d, n);
}

}  // namespace

// The 0xFA status query; its answer, starting with 0x00 and the side, is read by apply_states.
int mox_kb_bsc_queryiostatus(const MOX_KB_STATE& st, uint8_t side)
{
    const uint8_t d[] = {0x00, side};
    return mox_kb_bsc_send(st, 0xFA, d, sizeof d);
}

// Each 0x80 request starts with its sub-command, then the side, the port and, for some, the
// element; the answer repeats that head for answers_sent to match. These queries mark their
// sub-command as sent, which elementset does not.
int mox_kb_bsc_query_port_info(MOX_KB_STATE& st, uint8_t side, uint8_t port)
{
    const uint8_t d[] = {0x01, side, port};
    mox_kb_var_ordermark_sent(1);
    return send80(st, d, sizeof d);
}

int mox_kb_bsc_queryelement_val(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element)
{
    const uint8_t d[] = {0x02, side, port, element};
    mox_kb_var_ordermark_sent(2);
    return send80(st, d, sizeof d);
}

int mox_kb_bsc_elementset(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element, const uint8_t* value, int len)
{
    // A length outside 1..16 is refused with -1 before anything is sent.
    uint8_t d[4 + 16];
    if (len <= 0 || len > 16)
        return -1;
    d[0] = 0x03;
    d[1] = side;
    d[2] = port;
    d[3] = element;
    memcpy(d + 4, value, static_cast<size_t>(len));
    return send80(st, d, 4 + static_cast<size_t>(len));
}

int mox_kb_bsc_queryelementinfo_unlisted(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element)
{
    const uint8_t d[] = {0x04, side, port, element};
    mox_kb_var_ordermark_sent(4);
    return send80(st, d, sizeof d);
}

int mox_kb_bsc_query_port_elements(MOX_KB_STATE& st, uint8_t side, uint8_t port)
{
    const uint8_t d[] = {0x08, side, port};
    mox_kb_var_ordermark_sent(8);
    return send80(st, d, sizeof d);
}

int mox_kb_bsc_queryelement_pro(MOX_KB_STATE& st, uint8_t side, uint8_t port, uint8_t element)
{
    const uint8_t d[] = {0x09, side, port, element};
    mox_kb_var_ordermark_sent(9);
    return send80(st, d, sizeof d);
}

namespace {

// ---------------------------------------------------------------- answer inbox

struct Answer {
    // len is a byte, so an answer's data always fits the 256-byte buffer.
    uint8_t cmd;
    uint8_t len;
    uint8_t data[256];
};
// At most 16 answers wait; the oldest is dropped to make room for a new one.
constexpr size_t kInboxMax = 16;
std::mutex m_inbox_mutex;  // leaf lock; protects m_inbox
std::deque<Answer> m_inbox;

// Copies the oldest answer out under the lock; false when none waits.
bool inbox_take(Answer* a)
{
    std::lock_guard<std::mutex> g(m_inbox_mutex);
    if (m_inbox.empty())
        return false;
    *a = m_inbox.front();
    m_inbox.pop_front();
    return true;
}

void inbox_clear()
{
    std::lock_guard<std::mutex> g(m_inbox_mutex);
    m_inbox.clear();
}

}  // namespace

// Keeps only non-empty 0x80 and 0xFA answers. A copy is queued under the lock and a tick event is
// posted; each tick takes the inbox first, whatever its throttle.
void mox_kb_elem_core_answer(const MOX_KB_ORDER* o)
{
    if (o == nullptr || o->len == 0 || (o->cmd != 0x80 && o->cmd != 0xFA))
        return;
    {
        std::lock_guard<std::mutex> g(m_inbox_mutex);
        if (m_inbox.size() >= kInboxMax)
            m_inbox.pop_front();  // answers nobody took
        Answer a;
        a.cmd = o->cmd;
        a.len = o->len;
        memcpy(a.data, o->data, o->len);
        m_inbox.push_back(a);
    }
    mox_kb_post(em_ev_tick);
}

namespace {

// ---------------------------------------------------------------- card-handle state

constexpr uint32_t kTickMs = 1000;
// Ticks are 1 s apart. A request is resent each tick, up to 3 times; the screen is redrawn on the
// 2nd and 5th tick after a key or state change; the 31st idle tick leaves the menu.
constexpr int kRetries = 3, kRedrawA = 2, kRedrawB = 5, kIdleTicks = 30;
// kAttrWaitMs bounds the wait for an attribute answer, kTableWaitMs each table or status wait, and
// kSetWaitMs is the fixed pause after a set.
constexpr uint32_t kAttrWaitMs = 100, kTableWaitMs = 100, kSetWaitMs = 3000;
// The request a menu waits for, kept so resend_pending can send it again.
enum Pending { kNone = 0, kList = 1, kInfo = 2, kValue = 3 };

// One menu's own state (the input and output menus each have one).
struct Menu {
    // port is 0-based on the menu's side, element indexes element_buf, and retries counts resends
    // of pending.
    MOX_KB_ELEM_LEVEL level = em_elem_level_states;
    int pending = kNone;
    int retries = 0;
    int port = 0;
    int element = 0;
};
// Indexed by ch_side: 0 is the inputs menu, 1 the outputs menu.
Menu m_menu[2];
// Ticks since the last key or state change; m_last_tick limits ticks to one per kTickMs.
int m_ticks = 0;
uint32_t m_last_tick = 0;

Menu& menu(const MOX_KB_STATE& st)
{
    return m_menu[st.elem.ch_side & 1];
}

uint8_t selector(const MOX_KB_STATE& st)
{
    return st.elem.ch_side == 0 ? 1 : 0;  // the core's selector: 1 inputs, 0 outputs
}

// The last start that still fills the window; 0 when all ports fit.
int max_start(const MOX_KB_STATE& st)
{
    return st.elem.ch_count > MOX_KB_CH_WINDOW ? st.elem.ch_count - MOX_KB_CH_WINDOW : 0;
}

// 0 when the element index is outside the list, as with an empty list.
uint8_t current_id(const MOX_KB_STATE& st)
{
    const Menu& m = menu(st);
    if (m.element < 0 || m.element >= st.elem.element_buf.count)
        return 0;
    return st.elem.element_buf.id[m.element];
}

// The card position and port bit of a port on the current side.
bool port_has_subfun(const MOX_KB_STATE& st, int port)
{
    // Each position's bit byte covers ports_onecard ports. The test board, the side's last port
    // when enabled, uses bit 0 of the last position. With 4 per card, port 9 is bit 1 of position
    // 2. Bits beyond 7 never count.
    const int per = std::max<int>(1, st.ports_onecard);
    const int cards = st.elem.ch_side == 0 ? st.dev_in_max : st.dev_out_max;
    const bool test = st.dev_test_en != 0 && port == cards - 1;
    const int pos = test ? MOX_KB_CH_POSITIONS - 1 : port / per;
    if (pos >= MOX_KB_CH_POSITIONS)
        return false;
    const int bit = test ? 0 : port % per;
    return bit < 8 && ((st.elem.ch_subfun[pos] >> bit) & 1) != 0;
}

// ---- screens ----

struct Screen {
    char line[2][MOX_LCD_COLS + 1];
    Screen()
    {
        for (auto& l : line) {
            memset(l, ' ', MOX_LCD_COLS);
            l[MOX_LCD_COLS] = '\0';
        }
    }
    // Text from column on, cut at the line's end.
    void put(int row, int column, const char* t)
    {
        if (column < 0 || column >= MOX_LCD_COLS)
            return;
        size_t n = strnlen(t, static_cast<size_t>(MOX_LCD_COLS - column));
        memcpy(line[row] + column, t, n);
    }
};

// cuc_Header's labels, five columns each.
const char cuc_Header[] = "IN:  OUT: SET: SIG: LOAD:";
// which 0..4 picks IN:, OUT:, SET:, SIG: or LOAD:; 3 reads bytes 15..19.
void label(Screen& s, int row, int which)
{
    char t[6];
    memcpy(t, cuc_Header + 5 * which, 5);
    t[5] = '\0';
    s.put(row, 0, t);
}

constexpr int kCellCol = 5, kCellWidth = 3;

void draw_ports(const MOX_KB_STATE& st, Screen& s, const Menu& m)
{
    const MOX_KB_ELEM_STATE& e = st.elem;
    label(s, 0, e.ch_side == 0 ? 0 : 1);
    // Row 1 is labelled SIG: for inputs or LOAD: for outputs at the states level, and SET: at the
    // other levels.
    label(s, 1, m.level == em_elem_level_states ? (e.ch_side == 0 ? 3 : 4) : 2);
    for (int i = 0; i < MOX_KB_CH_WINDOW; ++i) {
        const int p = e.ch_start + i;
        if (p >= e.ch_count || p >= MOX_KB_MAX_PORTS)
            break;
        char t[8];
        // Ports below 100 show as two digits and a space; higher ones fill the cell with three
        // digits.
        snprintf(t, sizeof t, p + 1 < 100 ? "%02d " : "%3d", p + 1);
        s.put(0, kCellCol + kCellWidth * i, t);
        // The states level shows each port's 0/1 state. The other levels show * for a port with
        // sub-functions and - for one without, bracketed for the selected port.
        if (m.level == em_elem_level_states)
            s.put(1, kCellCol + kCellWidth * i, e.ch_state[p] ? " 1 " : " 0 ");
        else if (m.level == em_elem_level_port && p == m.port)
            s.put(1, kCellCol + kCellWidth * i, port_has_subfun(st, p) ? "[*]" : "[-]");
        else
            s.put(1, kCellCol + kCellWidth * i, port_has_subfun(st, p) ? " * " : " - ");
    }
}

const char* special_text(uint8_t special)
{
    // Indexed by the display_special value; anything past the table shows nothing.
    static const char* const kTexts[] = {"", "No set.", "No return.", "Waiting...", "No Element."};
    return special < sizeof kTexts / sizeof kTexts[0] ? kTexts[special] : "";
}

// The value as shown: an option's text, or the number (with its text where
// the element names its values).
void value_text(int id, const MOX_KB_ELEMENT_PRO& p, uint16_t value, char* out, size_t size)
{
    if (p.type == em_elem_type_none) {
        snprintf(out, size, "--");
        return;
    }
    // Element 45's indexes past the standard timings show as "Timing n", 58 as "Timing 2". An
    // option without text, such as the unknown index 0xFFFF, shows "--". A number shows its name
    // when its id has option texts.
    const char* t = mox_kb_elem_option_text(id, value);
    if (p.type == em_elem_type_options) {
        if (id == 45 && value >= kStdTimings && value < p.option_count)
            snprintf(out, size, "Timing %d", value - kStdTimings + 1);
        else
            snprintf(out, size, "%s", t != nullptr ? t : "--");
        return;
    }
    if (t != nullptr)
        snprintf(out, size, "%s", t);
    else
        snprintf(out, size, "%u", value);
}

void draw_element(const MOX_KB_STATE& st, Screen& s, const Menu& m)
{
    const MOX_KB_ELEM_STATE& e = st.elem;
    char t[MOX_LCD_COLS + 1];
    label(s, 0, e.ch_side == 0 ? 0 : 1);
    // Row 0 holds the side label, the 1-based port at column 5 and the element name from column 9.
    snprintf(t, sizeof t, "%d", m.port + 1);
    s.put(0, 5, t);
    const uint8_t id = current_id(st);
    if (id != 0)
        s.put(0, 9, e.element_pro.name);
    // A special message wins over the value; until the value arrives, "Waiting..." is shown.
    if (e.display_special != em_special_none) {
        s.put(1, 5, special_text(e.display_special));
        return;
    }
    if (id == 0)
        return;
    if (!e.element_pro.known) {
        s.put(1, 5, special_text(em_special_waiting));
        return;
    }
    // In edit the value being edited is shown, labelled SET:; elsewhere the card's value is shown.
    value_text(id, e.element_pro, m.level == em_elem_level_edit ? e.ch_edit : e.element_pro.value, t, sizeof t);
    if (m.level == em_elem_level_edit) {
        label(s, 1, 2);
        s.put(1, 5, t);
    } else {
        s.put(1, 5, t);
    }
}

// ---- waits ----

void apply(MOX_KB_STATE& st, const Answer& a);

// Takes answers for up to ms (real time) until done() holds.
template <class Done>
void wait_answers(MOX_KB_STATE& st, uint32_t ms, Done done)
{
    // Blocks the caller. Every 5 ms it applies all queued answers, then stops once done() holds or
    // the time is up; with ms 0 it takes the inbox once and returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Answer a;
        while (inbox_take(&a))
            apply(st, a);
        if (done() || std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- the requests of a menu, tracked for matching and retries ----

struct Sent {
    uint8_t sub = 0;  // 0x80 sub-command in flight, 0 none
    uint8_t side = 0, port = 0, id = 0;
    bool answered = false;
};
// One record serves both menus, so answers are matched only against the latest request; answered
// lets each request take a single answer.
Sent m_sent;

void send_request(MOX_KB_STATE& st, uint8_t sub)
{
    const Menu& m = menu(st);
    // The head is recorded before sending: the core's side selector, the menu's port and the
    // current element id.
    m_sent.sub = sub;
    m_sent.side = selector(st);
    m_sent.port = static_cast<uint8_t>(m.port);
    m_sent.id = current_id(st);
    m_sent.answered = false;
    switch (sub) {
    case 0x02:
        mox_kb_bsc_queryelement_val(st, m_sent.side, m_sent.port, m_sent.id);
        break;
    case 0x03:
        break;  // the caller sends the value bytes
    case 0x04:
        mox_kb_bsc_queryelementinfo_unlisted(st, m_sent.side, m_sent.port, m_sent.id);
        break;
    case 0x08:
        mox_kb_bsc_query_port_elements(st, m_sent.side, m_sent.port);
        break;
    case 0x09:
        mox_kb_bsc_queryelement_pro(st, m_sent.side, m_sent.port, m_sent.id);
        break;
    default:
        break;
    }
}

// Starts a request anew with no retries; kValue maps to the value query 0x02.
void ask(MOX_KB_STATE& st, int pending)
{
    Menu& m = menu(st);
    m.pending = pending;
    m.retries = 0;
    send_request(st, pending == kList ? 0x08 : pending == kInfo ? 0x04 : 0x02);
}

// The element at the menu's index: its catalogue properties, then its name
// (ids above 150) or its value asked for.
void show_element(MOX_KB_STATE& st)
{
    // The name is cleared so catalogue_properties cannot keep a previous element's card name.
    st.elem.element_pro.name[0] = '\0';
    const uint8_t id = current_id(st);
    catalogue_properties(id, &st.elem.element_pro);
    st.elem.display_special = em_special_none;
    if (id == 0)
        return;
    // Card-defined ids ask for their information record first; apply_info then asks for the value.
    ask(st, id > kReservedLast ? kInfo : kValue);
}

// ---------------------------------------------------------------- answers applied

bool is_status(const Answer& a)
{
    // A single byte of 0xF1, 0xF2, 0xF4 or 0xF7 is a status and is handled as a refusal.
    const uint8_t d0 = a.data[0];
    return a.len == 1 && (d0 == 0xF1 || d0 == 0xF2 || d0 == 0xF4 || d0 == 0xF7);
}

bool answers_sent(const Answer& a, size_t head)
{
    // Answers to 0x08 and 0x01 carry a three-byte head (sub-command, side, port); the others add
    // the element id.
    if (m_sent.sub == 0 || a.len < head || a.data[0] != m_sent.sub || a.data[1] != m_sent.side ||
        a.data[2] != m_sent.port)
        return false;
    return head < 4 || a.data[3] == m_sent.id;
}

void apply_states(MOX_KB_STATE& st, const Answer& a)
{
    // The answer holds sub-command 0x00, the side (0 or 1), then one byte per port. Ports beyond
    // ch_count are ignored, and any non-zero byte counts as 1.
    if (a.len < 2 || a.data[0] != 0x00 || a.data[1] > 1)
        return;
    if (a.data[1] != st.elem.ch_side)
        return;  // the other side's states: not shown here
    const int n = std::min<int>(a.len - 2, st.elem.ch_count);
    for (int i = 0; i < n; ++i)
        st.elem.ch_state[i] = a.data[2 + i] != 0 ? 1 : 0;
}

void apply_table(MOX_KB_STATE& st, const Answer& a)
{
    // Taken only as the current side's table (3 for inputs, 4 for outputs) and only when longer
    // than 20 bytes. Each position's bits are the OR of its two bytes; position 0 comes from bytes
    // 3 and 4.
    if (a.len > 20 && a.data[1] == 0 && a.data[2] == (st.elem.ch_side == 0 ? 3 : 4))
        for (int pos = 0; pos < MOX_KB_CH_POSITIONS; ++pos)
            st.elem.ch_subfun[pos] = static_cast<uint8_t>(a.data[3 + 2 * pos] | a.data[4 + 2 * pos]);
}

void apply_list(MOX_KB_STATE& st, const Answer& a)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    Menu& m = menu(st);
    e.element_buf.count = 0;
    // Ids start at byte 3. Zero and the reserved 121..150 are skipped, and the list is cut at
    // MOX_KB_ELEMENTS_MAX.
    for (int i = 3; i < a.len && e.element_buf.count < MOX_KB_ELEMENTS_MAX; ++i) {
        const uint8_t id = a.data[i];
        if (id == 0 || (id >= kReservedFirst && id <= kReservedLast))
            continue;
        e.element_buf.id[e.element_buf.count++] = id;
    }
    // The request ends and the first element is selected; an empty list shows "No Element.".
    m.pending = kNone;
    m.element = 0;
    if (e.element_buf.count == 0) {
        catalogue_properties(0, &e.element_pro);
        e.display_special = em_special_noelement;
        return;
    }
    show_element(st);
}

void apply_info(MOX_KB_STATE& st, const Answer& a)
{
    Menu& m = menu(st);
    // The record's text starts at its fifth byte.
    char name[MOX_KB_ELEM_NAME + 1] = "";
    int n = 0;
    // Printable characters are copied up to a NUL or MOX_KB_ELEM_NAME characters, others become
    // spaces; an empty text keeps the catalogue name.
    for (int i = 4 + 4; i < a.len && n < MOX_KB_ELEM_NAME; ++i) {
        const uint8_t c = a.data[i];
        if (c == 0)
            break;
        name[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
    }
    name[n] = '\0';
    if (n > 0)
        memcpy(st.elem.element_pro.name, name, sizeof name);
    m.pending = kNone;
    // The value request follows at once and replaces m_sent.
    ask(st, kValue);
}

void apply_value(MOX_KB_STATE& st, const Answer& a)
{
    Menu& m = menu(st);
    // The value bytes follow the four-byte head; a refusal or a short value shows "No return.".
    if (!decode_value(current_id(st), a.data + 4, a.len - 4, &st.elem.element_pro)) {
        m.pending = kNone;
        st.elem.display_special = em_special_noreturn;
        return;
    }
    m.pending = kNone;
    st.elem.display_special = em_special_none;
    // In edit, the edited value restarts from the card's value, and the next digit starts a new
    // number.
    if (m.level == em_elem_level_edit) {
        st.elem.ch_edit = st.elem.element_pro.value;
        st.elem.ch_typed = false;
    }
}

void apply(MOX_KB_STATE& st, const Answer& a)
{
    // 0xFA answers and table answers (first byte 0x00) are taken whatever request is in flight.
    if (a.cmd == 0xFA) {
        apply_states(st, a);
        return;
    }
    if (a.data[0] == 0x00) {
        apply_table(st, a);
        return;
    }
    Menu& m = menu(st);
    if (is_status(a)) {
        // A refusal is no data: the request in flight ends without a value.
        if (m_sent.sub != 0 && !m_sent.answered) {
            m_sent.answered = true;
            // An attribute refusal only ends the wait in mox_kb_ch_take, and the catalogue
            // properties stay. A refused list shows "No set.", any other refusal "No return.".
            if (m_sent.sub != 0x09) {
                m.pending = kNone;
                st.elem.display_special = m_sent.sub == 0x08 ? em_special_noset : em_special_noreturn;
            }
        }
        return;
    }
    const size_t head = (a.data[0] == 0x08 || a.data[0] == 0x01) ? 3 : 4;
    if (!answers_sent(a, head) || m_sent.answered)
        return;  // an answer to an earlier request or to another port
    // Each request takes one answer; a repeat is ignored.
    m_sent.answered = true;
    switch (a.data[0]) {
    case 0x08:
        // A list that arrives after MENU has left the element level is dropped.
        if (m.level == em_elem_level_element)
            apply_list(st, a);
        break;
    case 0x04:
        apply_info(st, a);
        break;
    case 0x02:
        apply_value(st, a);
        break;
    case 0x09:
        attribute_properties(current_id(st), a.data + 4, a.len - 4, &st.elem.element_pro);
        break;
    case 0x03:
        // A set answer whose byte 4 is not 0xFA shows "No set.".
        if (a.len >= 5 && a.data[4] != 0xFA)
            st.elem.display_special = em_special_noset;
        break;
    default:
        break;
    }
}

// Redraws only when at least one answer was applied.
void take_answers(MOX_KB_STATE& st)
{
    Answer a;
    bool any = false;
    while (inbox_take(&a)) {
        apply(st, a);
        any = true;
    }
    if (any)
        mox_kb_ch_display(st);
}

// ---------------------------------------------------------------- leaving and levels

void enter_state(MOX_KB_STATE& st, uint32_t state)
{
    // Also restarts the idle count.
    st.menu_state = state;
    m_ticks = 0;
}

void leave_to_switch(MOX_KB_STATE& st)
{
    // Clearing m_sent makes any late answer or refusal be ignored.
    menu(st).pending = kNone;
    m_sent = Sent{};
    mox_kb_mode_enter(st, em_kb_menu_switch);
}

void pause_for_table(MOX_KB_STATE& st, uint8_t table)
{
    // Queries the table and keeps applying answers for the whole kTableWaitMs, since done() never
    // holds.
    mox_kb_bsc_queryproperty(st, table);
    wait_answers(st, kTableWaitMs, [] { return false; });
}

void to_ports_level(MOX_KB_STATE& st)
{
    // Table 2 and the side's sub-function table (3 for inputs, 4 for outputs) are read before the
    // ports level is shown.
    pause_for_table(st, 2);
    pause_for_table(st, st.elem.ch_side == 0 ? 3 : 4);
    Menu& m = menu(st);
    m.level = em_elem_level_ports;
    enter_state(st, st.elem.ch_side == 0 ? em_kb_menu_elem_in_ports : em_kb_menu_elem_out_ports);
}

void to_outputs(MOX_KB_STATE& st)
{
    // ch_side switches to the outputs first, so the outputs menu's own state is the one reset;
    // then their states are queried.
    mox_card_handle_clear(st, 1);
    mox_kb_bsc_queryiostatus(st, 1);
    enter_state(st, em_kb_menu_elem_out);
}

bool store_default_served()
{
    // True when the mode table gives em_kb_menu_default_store_first a name other than mode 0's.
    return strcmp(mox_kb_mode_of(em_kb_menu_default_store_first).name, mox_kb_mode_of(0).name) != 0;
}

void clamp_window_to(MOX_KB_STATE& st, int port)
{
    // Moves the window a whole window towards the port, clamped to 0 and max_start. If the port is
    // still outside, the window then moves just far enough to show it.
    MOX_KB_ELEM_STATE& e = st.elem;
    if (port < e.ch_start)
        e.ch_start = static_cast<uint8_t>(std::max(0, e.ch_start - MOX_KB_CH_WINDOW));
    else if (port >= e.ch_start + MOX_KB_CH_WINDOW)
        e.ch_start = static_cast<uint8_t>(std::min(e.ch_start + MOX_KB_CH_WINDOW, max_start(st)));
    // A jump of a whole window may still miss the port near the ends.
    if (port < e.ch_start)
        e.ch_start = static_cast<uint8_t>(port);
    if (port >= e.ch_start + MOX_KB_CH_WINDOW)
        e.ch_start = static_cast<uint8_t>(port - MOX_KB_CH_WINDOW + 1);
}

// The next selectable option from value in direction dir; value itself
// when there is none (a mask of 0 ends the search at once).
uint16_t next_option(const MOX_KB_STATE& st, uint16_t value, int dir)
{
    const MOX_KB_ELEMENT_PRO& p = st.elem.element_pro;
    // A value outside the list, such as the unknown 0xFFFF, starts the search from the end it
    // moves away from, so a step still finds the first or last selectable option. With options
    // 0b1011, stepping up from 1 gives 3; there is no wrap, so stepping up from 3 keeps 3.
    const int count = std::min<int>(p.option_count, MOX_KB_ELEM_OPTIONS);
    if (p.options == 0 || count == 0)
        return value;
    int v = value >= count ? (dir > 0 ? -1 : count) : value;
    for (v += dir; v >= 0 && v < count; v += dir)
        if ((p.options >> v) & 1)
            return static_cast<uint16_t>(v);
    return value;
}

void edit_step(MOX_KB_STATE& st, int dir)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    MOX_KB_ELEMENT_PRO& p = e.element_pro;
    // Any step ends typing, so the next digit starts a new number.
    e.ch_typed = false;
    if (p.type == em_elem_type_options) {
        e.ch_edit = next_option(st, e.ch_edit, dir);
        return;
    }
    if (p.type != em_elem_type_numeric)
        return;
    // A step past min or max is refused, not clamped: with max 63 and step 5, 61 stays 61.
    const int step = std::max<int>(1, p.step);
    int v = e.ch_edit + dir * step;
    if (v < p.min || v > p.max)
        return;
    e.ch_edit = static_cast<uint16_t>(v);
}

void send_set(MOX_KB_STATE& st)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    const uint8_t id = current_id(st);
    uint8_t value[16];
    // value holds 16 bytes; encode_value writes at most 12.
    const int n = encode_value(id, e.element_pro, e.ch_edit, value);
    // Records the request head so the set answer can be matched; the bytes go out with elementset.
    send_request(st, 0x03);
    // A refused length or a failed send ends the request with "No set.".
    if (mox_kb_bsc_elementset(st, m_sent.side, m_sent.port, id, value, n) != 0) {
        m_sent = Sent{};
        e.display_special = em_special_noset;
        return;
    }
    // "Waiting..." is drawn, then the caller blocks for kSetWaitMs and takes the answers once; a
    // refusal or a negative set answer in that time changes display_special.
    e.display_special = em_special_waiting;
    mox_kb_ch_display(st);
    mox_hwwait_ms(kSetWaitMs);
    wait_answers(st, 0, [] { return false; });
    if (e.display_special == em_special_waiting)
        e.display_special = em_special_none;
    // Action elements are not read back; the sent value is taken as the card's.
    if (e.element_pro.kind == em_elem_action) {
        e.element_pro.value = e.ch_edit;
        return;
    }
    // After a set without complaint the value is read again and shows as waiting until it arrives.
    if (e.display_special == em_special_none) {
        e.element_pro.known = false;
        ask(st, kValue);
    }
}

}  // namespace

// ---------------------------------------------------------------- key operations

void mox_card_handle_clear(MOX_KB_STATE& st, uint8_t side)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    // ch_side is set first, so menu(st) below resets this side's menu.
    e.ch_side = side & 1;
    const int n = side == 0 ? st.dev_in_max : st.dev_out_max;
    // The port count comes from the card counts, cut to MOX_KB_MAX_PORTS.
    e.ch_count = static_cast<uint8_t>(std::min(n, MOX_KB_MAX_PORTS));
    e.ch_start = 0;
    memset(e.ch_state, 0, sizeof e.ch_state);
    memset(e.ch_subfun, 0, sizeof e.ch_subfun);
    e.ch_edit = 0;
    e.ch_typed = false;
    e.element_buf.count = 0;
    e.element_pro = MOX_KB_ELEMENT_PRO{};
    e.display_special = em_special_none;
    menu(st) = Menu{};
    m_sent = Sent{};
}

// ESC moves back one unit of the level. That unit is a window of ports at the states level, 8
// ports at the ports level, or one port, with the window following. At the element level it is one
// element, shown anew but not while the list is awaited; in edit it is one step down.
void mox_kb_ch_left(MOX_KB_STATE& st)
{
    Menu& m = menu(st);
    switch (m.level) {
    case em_elem_level_states:
        st.elem.ch_start = static_cast<uint8_t>(std::max(0, st.elem.ch_start - MOX_KB_CH_WINDOW));
        break;
    case em_elem_level_ports:
        st.elem.ch_start = static_cast<uint8_t>(std::max(0, st.elem.ch_start - 8));
        break;
    case em_elem_level_port:
        if (m.port > 0)
            clamp_window_to(st, --m.port);
        break;
    case em_elem_level_element:
        if (m.element > 0 && m.pending != kList) {
            --m.element;
            show_element(st);
        }
        break;
    case em_elem_level_edit:
        edit_step(st, -1);
        break;
    }
}

// ENTER moves forward the same way, except that both port-listing levels advance by 8, capped at
// max_start.
void mox_kb_ch_right(MOX_KB_STATE& st)
{
    Menu& m = menu(st);
    switch (m.level) {
    case em_elem_level_states:
    case em_elem_level_ports:
        st.elem.ch_start = static_cast<uint8_t>(std::min(st.elem.ch_start + 8, max_start(st)));
        break;
    case em_elem_level_port:
        if (m.port + 1 < st.elem.ch_count)
            clamp_window_to(st, ++m.port);
        break;
    case em_elem_level_element:
        if (m.element + 1 < st.elem.element_buf.count && m.pending != kList) {
            ++m.element;
            show_element(st);
        }
        break;
    case em_elem_level_edit:
        edit_step(st, +1);
        break;
    }
}

void mox_kb_ch_take(MOX_KB_STATE& st)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    Menu& m = menu(st);
    switch (m.level) {
    case em_elem_level_ports:
        if (e.ch_count == 0)
            return;
        m.level = em_elem_level_port;
        // The port level starts on the window's sixth port, or on its first when the sixth is past
        // the last port: start 0 with 16 ports selects index 5, shown as 06.
        m.port = e.ch_start + 5 < e.ch_count ? e.ch_start + 5 : e.ch_start;
        return;
    case em_elem_level_port:
        m.level = em_elem_level_element;
        m.element = 0;
        e.element_buf.count = 0;
        catalogue_properties(0, &e.element_pro);
        // A port without sub-functions gets no list request and shows "No set.".
        if (!port_has_subfun(st, m.port)) {
            e.display_special = em_special_noset;
            return;
        }
        e.display_special = em_special_waiting;
        ask(st, kList);
        return;
    case em_elem_level_element: {
        const uint8_t id = current_id(st);
        // Status elements, valueless elements and a list still awaited cannot be edited.
        if (id == 0 || m.pending == kList || e.element_pro.kind == em_elem_status ||
            e.element_pro.type == em_elem_type_none)
            return;
        // The properties anew: the attribute answer if it comes in time,
        // else the catalogue's.
        char name[MOX_KB_ELEM_NAME + 1];
        // The name shown survives the catalogue reset.
        memcpy(name, e.element_pro.name, sizeof name);
        catalogue_properties(id, &e.element_pro);
        memcpy(e.element_pro.name, name, sizeof name);
        send_request(st, 0x09);
        // Waits up to kAttrWaitMs for the attribute answer or a refusal; with neither, the
        // catalogue properties stand.
        wait_answers(st, kAttrWaitMs, [] { return m_sent.answered; });
        m.level = em_elem_level_edit;
        e.ch_typed = false;
        e.display_special = em_special_none;
        // The value is read again, and apply_value at the edit level seeds ch_edit from it.
        ask(st, kValue);
        return;
    }
    case em_elem_level_edit:
        // A set is sent only once the card's value is known.
        if (e.element_pro.known)
            send_set(st);
        return;
    default:
        return;
    }
}

void mox_kb_ch_menu(MOX_KB_STATE& st)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    Menu& m = menu(st);
    switch (m.level) {
    case em_elem_level_states:
        // MENU from the states level goes to the ports level of the same side.
        to_ports_level(st);
        return;
    case em_elem_level_ports:
        // From the inputs' ports level MENU goes to the outputs menu; from the outputs' ports
        // level it goes to the next mode this build has.
        if (e.ch_side == 0) {
            to_outputs(st);
        } else {
            // The chain goes on with what this build has.
            mox_kb_mode_enter(st, store_default_served() ? em_kb_menu_default_store_first : em_kb_menu_version);
        }
        return;
    case em_elem_level_port:
        m.level = em_elem_level_ports;
        return;
    case em_elem_level_element:
        m.level = em_elem_level_port;
        // Leaving the element level drops the request in flight and the list.
        m.element = 0;
        m.pending = kNone;
        m_sent = Sent{};
        e.element_buf.count = 0;
        e.element_pro = MOX_KB_ELEMENT_PRO{};
        e.display_special = em_special_none;
        return;
    case em_elem_level_edit:
        m.level = em_elem_level_element;
        e.ch_typed = false;
        // When the edit may have changed the list (element 36 or the attribute flag), the list is
        // asked for again, and its answer selects the first element.
        if (e.element_pro.changes_list) {
            e.display_special = em_special_waiting;
            ask(st, kList);
        }
        return;
    default:
        return;
    }
}

void mox_kb_ch_keys(MOX_KB_STATE& st, int digit)
{
    MOX_KB_ELEM_STATE& e = st.elem;
    const Menu& m = menu(st);
    MOX_KB_ELEMENT_PRO& p = e.element_pro;
    // Digits edit only known numbers, in edit, whose id takes digits.
    if (m.level != em_elem_level_edit || p.type != em_elem_type_numeric || !p.known ||
        !takes_digits(current_id(st)) || digit < 0 || digit > 9)
        return;
    // The first digit replaces the value. A 0 is refused as first digit when min is not 0, and any
    // digit above max is refused.
    if (!e.ch_typed) {
        if (digit == 0 && p.min != 0)
            return;
        if (digit > p.max)
            return;
        e.ch_edit = static_cast<uint16_t>(digit);
        e.ch_typed = true;
        return;
    }
    // Later digits append while the result stays within max: with max 63, 6 then 3 gives 63, and a
    // further 1 (631) is dropped.
    const int v = e.ch_edit * 10 + digit;
    if (v > p.max)
        return;
    e.ch_edit = static_cast<uint16_t>(v);
}

void mox_kb_ch_display(const MOX_KB_STATE& st)
{
    const uint32_t state = st.menu_state;
    // Draws only in the states from em_kb_menu_elem_in to em_kb_menu_elem_out_ports.
    if (state < em_kb_menu_elem_in || state > em_kb_menu_elem_out_ports)
        return;
    mox_bdl_menu_showleds(st, state);
    const Menu& m = menu(st);
    Screen s;
    if (m.level <= em_elem_level_port)
        draw_ports(st, s, m);
    else
        draw_element(st, s, m);
    mox_display_screen(s.line[0], s.line[1]);
    if (m.level == em_elem_level_port) {
        // The cursor sits on the middle column of the selected cell: port start + 2 gives column
        // 12.
        const int col = kCellCol + kCellWidth * (m.port - st.elem.ch_start) + 1;
        if (col >= 0 && col < MOX_LCD_COLS)
            mox_display_move_cursor(1, static_cast<uint8_t>(col));
    }
}

namespace {

// ---------------------------------------------------------------- ticks and the menus

void resend_pending(MOX_KB_STATE& st)
{
    Menu& m = menu(st);
    // Resends only at the element and edit levels; after 3 resends with no answer the request ends
    // with "No return.".
    if (m.pending == kNone || m.level < em_elem_level_element)
        return;
    if (m.retries >= kRetries) {
        m.pending = kNone;
        m_sent = Sent{};
        st.elem.display_special = em_special_noreturn;
        mox_kb_ch_display(st);
        return;
    }
    ++m.retries;
    send_request(st, m.pending == kList ? 0x08 : m.pending == kInfo ? 0x04 : 0x02);
}

void tick(MOX_KB_STATE& st, uint32_t now)
{
    // Answers are taken on every call, including the ticks posted for new answers; the rest runs
    // at most once per kTickMs.
    take_answers(st);
    if (now - m_last_tick < kTickMs)
        return;
    m_last_tick = now;
    ++m_ticks;
    // At the states level the side's port states are polled every tick.
    if (menu(st).level == em_elem_level_states)
        mox_kb_bsc_queryiostatus(st, st.elem.ch_side);
    resend_pending(st);
    if (m_ticks == kRedrawA || m_ticks == kRedrawB)
        mox_kb_ch_display(st);
    // On the 31st tick without a key, lcd is cleared and the menu leaves to the switch mode.
    if (m_ticks > kIdleTicks) {
        st.lcd = 0;
        leave_to_switch(st);
    }
}

void key(MOX_KB_STATE& st, const MOX_KB_KEY& k)
{
    // A key restarts the idle count and takes waiting answers first, so it acts on the latest
    // state.
    m_ticks = 0;
    take_answers(st);
    switch (k.code) {
    case em_key_lock:
    case em_key_exit:
        // LOCK held also sets the lock; LOCK and EXIT both leave.
        if (k.code == em_key_lock && k.held)
            mox_kb_bew_setlock(st);
        leave_to_switch(st);
        return;
    case em_key_esc:
        mox_kb_ch_left(st);
        break;
    case em_key_enter:
        mox_kb_ch_right(st);
        break;
    case em_key_take:
        mox_kb_ch_take(st);
        break;
    case em_key_menu:
        mox_kb_ch_menu(st);
        break;
    case em_key_digit:
        mox_kb_ch_keys(st, k.digit);
        break;
    default:
        // Other keys change nothing and draw nothing.
        return;
    }
    mox_kb_ch_display(st);
}

// Both menus share this handler; each one's own state comes from menu(st) by ch_side.
void work(MOX_KB_STATE& st, uint32_t event, const MOX_KB_KEY* k, uint32_t now)
{
    switch (event) {
    case em_ev_key:
        if (k != nullptr)
            key(st, *k);
        return;
    case em_ev_redraw:
        mox_kb_ch_display(st);
        return;
    case em_ev_tick:
        tick(st, now);
        return;
    default:
        return;
    }
}

bool outputs_state(uint32_t state)
{
    return state == em_kb_menu_elem_out || state == em_kb_menu_elem_out_ports;
}

}  // namespace

void mox_menuin_work(MOX_KB_STATE& st, uint32_t event, const MOX_KB_KEY* k, uint32_t now)
{
    work(st, event, k, now);
}

void mox_menuout_work(MOX_KB_STATE& st, uint32_t event, const MOX_KB_KEY* k, uint32_t now)
{
    work(st, event, k, now);
}

void mox_kb_elem_tick(MOX_KB_STATE& st, uint32_t now)
{
    // Chooses the handler by the outputs menu's two states.
    if (outputs_state(st.menu_state))
        mox_menuout_work(st, em_ev_tick, nullptr, now);
    else
        mox_menuin_work(st, em_ev_tick, nullptr, now);
}

void mox_kb_elem_key(MOX_KB_STATE& st, const MOX_KB_KEY& k)
{
    if (outputs_state(st.menu_state))
        mox_menuout_work(st, em_ev_key, &k, 0);
    else
        mox_menuin_work(st, em_ev_key, &k, 0);
}

void mox_kb_elem_redraw(MOX_KB_STATE& st)
{
    mox_kb_ch_display(st);
}

void mox_kb_elem_enter_inputs(MOX_KB_STATE& st)
{
    // Clears the order marks and any stale answers and resets the inputs' state. It then waits
    // kTableWaitMs, applying the status answer, before the first screen.
    mox_kb_var_orderclear();
    inbox_clear();
    mox_card_handle_clear(st, 0);
    m_ticks = 0;
    mox_kb_bsc_queryiostatus(st, 0);
    wait_answers(st, kTableWaitMs, [] { return false; });
    st.menu_state = em_kb_menu_elem_in;
    mox_kb_ch_display(st);
}

MOX_KB_CH_VIEW mox_kb_ch_view(const MOX_KB_STATE& st)
{
    const Menu& m = menu(st);
    // A copy of the current side's menu state.
    return MOX_KB_CH_VIEW{m.level, m.port, m.element, m.retries, m.pending};
}

const char* mox_kb_elem_catalogue_name(int id)
{
    // An empty name for an id missing from the catalogue.
    return catalogue(id).name;
}

const char* mox_kb_elem_option_text(int id, int index)
{
    const OptionRow* r = option_row(id);
    // nullptr when the id has no texts or the index is outside its table.
    if (r == nullptr || index < 0 || index >= r->count)
        return nullptr;
    return r->items[index];
}
