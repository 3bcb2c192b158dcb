/*
 * Maps a card's board type code to its capability row and its display name, each from a constant
 * table searched linearly. Codes without a capability row share one plain row, so callers always
 * get a row and test bits through it. Names come from the name table, with a short form outside
 * the 16-port box and an ID_ fallback built from the code.
 */
#include "mox_boardtype.h"

#include <cstdio>

#include "mox_devedid.h"

namespace {

// Display names of the card types we ship; any other code shows as "ID_%02X".
// A short name, where a row has one, stands in every box but the 16-port one.
struct TypeName {
    uint8_t code;
    const char* name;
    // Null in most rows: those show the long name in every box.
    const char* short_name = nullptr;
};
const TypeName kTypeNames[] = {
    {0, "DVI-IN"},          {1, "DVI-OUT"},         {2, "HDMI-IN"},
    {3, "HDMI-OUT"},        {4, "VGA-IN"},          {5, "VGA-OUT"},
    {6, "CV-IN"},           {7, "CV-OUT"},          {8, "YPBPR-IN"},
    {9, "YPBPR-OUT"},       {10, "SDI-IN"},         {11, "SDI-OUT"},
    {12, "HDBT-IN"},        {13, "HDBT-OUT"},       {14, "FIBER-IN"},
    {15, "FIBER-OUT"},      {16, "VGA-SC-IN"},      {17, "VGA-AUD-IN"},
    {18, "VGA-CV-IN"},      {19, "DVI-SC-OUT"},     {20, "HDMI-SC-OUT"},
    {21, "HDMI-AUD-IN"},    {22, "DVI-TX-OUT"},     {23, "HDMI-AUD-OUT"},
    {24, "3GSDI-IN"},       {25, "3GSDI-OUT"},      {26, "DP-IN"},
    {27, "DP-OUT"},         {28, "HDBT-POE-IN"},    {29, "HDBT-POE-OUT"},
    {30, "FIBER-SM-IN"},    {31, "FIBER-SM-OUT"},   {32, "VGA-TX-OUT"},
    {33, "CV-TX-OUT"},      {34, "HDBASET-SCALER", "HS"}, {35, "MULTI-IN"},
    {36, "MULTI-OUT"},      {41, "HDMI2-IN"},       {42, "HDMI2-OUT"},
    {43, "HDBT2-IN"},       {44, "HDBT2-OUT"},      {45, "DVI-DL-IN"},
    {46, "DVI-DL-OUT"},     {47, "12GSDI-IN"},      {48, "12GSDI-OUT"},
    {49, "USB-IN"},         {50, "USB-OUT"},        {51, "AUDIO-IN"},
    {52, "AUDIO-OUT"},      {53, "DANTE-OUT"},      {54, "HDMI-4K-IN"},
    {55, "HDBT-4K-IN"},     {56, "HDMI-4K-OUT"},    {57, "HDBT-4K-OUT"},
    {58, "FIBER-4K-IN"},    {59, "FIBER-4K-OUT"},   {60, "IP-IN"},
    {61, "IP-OUT"},         {63, "MV-OUT"},         {64, "SPLIT-OUT"},
    {65, "TEST-IO"},        {80, "AUX-IO"},         {81, "NONE"},
};

// Short aliases of the capability bits, so each capability row fits one line.
constexpr uint16_t kNoLoad = em_btype_cap_load_undetectable;
constexpr uint16_t kEdidFile = em_btype_cap_edid_in_file;
constexpr uint16_t kNoHdcp = em_btype_cap_no_hdcp_setting;
constexpr uint16_t kNoSinkHdcp = em_btype_cap_no_sink_hdcp;
constexpr uint16_t kPaired = em_btype_cap_paired_ports;
constexpr uint16_t kVga = em_btype_cap_subparams_follow_signal;
constexpr uint16_t kSig4k30 = em_btype_cap_signal_4k30;
constexpr uint16_t kNo98v2 = em_btype_cap_no_sid98_value2;

// Template kinds used in the second column of the capability rows.
constexpr uint8_t kHdmi = em_ded_edid_hdmi;
constexpr uint8_t kDvi = em_ded_edid_dvi;
constexpr uint8_t kDp = em_ded_edid_dp;

// clang-format off
// Every card type that differs from the plain row below; one row per type.
const MOX_STRUCT_BTYPE_CAPS kCaps[] = {
    // code  EDID   blocks  flags                               swready  pair  batch (ms)
    {0,      kDvi,  1,      0,                                  0,       0,    0},
    {6,      kHdmi, 2,      kNoHdcp,                            300,     0,    50},
    {7,      kDp,   2,      0,                                  0,       0,    0},
    {16,     kDvi,  1,      kNoHdcp | kNoSinkHdcp | kVga,       0,       0,    0},
    {17,     kDvi,  1,      kNoSinkHdcp | kVga,                 0,       0,    0},
    {18,     kDvi,  1,      kNoHdcp | kNoSinkHdcp | kVga,       0,       0,    0},
    {22,     kHdmi, 2,      kNoLoad | kEdidFile | kNoSinkHdcp,  0,       0,    0},
    {32,     kDvi,  1,      kNoLoad | kEdidFile | kNoSinkHdcp | kNo98v2, 0, 0, 0},
    {33,     kDvi,  1,      kNoLoad | kNoSinkHdcp,              0,       0,    0},
    {46,     kHdmi, 2,      kPaired,                            0,       0,    0},
    {47,     kHdmi, 2,      kEdidFile,                          0,       0,    0},
    {54,     kHdmi, 2,      kSig4k30,                           0,       0,    0},
    {55,     kHdmi, 2,      kSig4k30,                           0,       0,    0},
    {61,     kHdmi, 2,      0,                                  0,       200,  100},
    {67,     kHdmi, 2,      0,                                  0,       0,    100},
    {80,     kHdmi, 2,      0,                                  0,       0,    100},
};
// clang-format on
const MOX_STRUCT_BTYPE_CAPS kPlain = {MOX_BOARD_TYPE_UNKNOWN, kHdmi, 2, 0, 0, 0, 0};

}  // namespace

const MOX_STRUCT_BTYPE_CAPS* mox_btype_caps(uint8_t type)
{
    // The first row with the code wins; code 6 gives the HDMI template, two blocks, kNoHdcp, a 300
    // ms switch-ready wait and a 50 ms batch pause.
    for (const MOX_STRUCT_BTYPE_CAPS& c : kCaps)
        if (c.code == type)
            return &c;
    // The plain row carries MOX_BOARD_TYPE_UNKNOWN as its code, not the code asked for, so its
    // code field does not echo the type.
    return &kPlain;
}

int mox_btype_has(uint8_t type, BTYPE_CAP cap)
{
    // Goes through the row lookup, so a code without a row has no capability bits.
    return (mox_btype_caps(type)->flags & cap) != 0 ? 1 : 0;
}

int mox_btype_is_card(uint8_t type)
{
    // Any code from MOX_BOARD_TYPE_UNKNOWN upward counts as no card.
    return type < MOX_BOARD_TYPE_UNKNOWN ? 1 : 0;
}

int mox_bobj_type_name(uint8_t type, DEVICE_BOX_TYPE box, char* buf, int buflen)
{
    // Fewer than 2 bytes leave no room for a character and the terminator.
    if (buf == nullptr || buflen < 2)
        return -1;
    const char* name = nullptr;
    for (const TypeName& t : kTypeNames)
        if (t.code == type)
            name = t.short_name != nullptr && box != em_box_type_16 ? t.short_name : t.name;
    int n;
    // A code without a name prints as two upper-case hex digits: 37 gives "ID_25".
    if (name != nullptr)
        n = snprintf(buf, static_cast<size_t>(buflen), "%s", name);
    else
        n = snprintf(buf, static_cast<size_t>(buflen), "ID_%02X", type);
    // snprintf reports the untruncated length; it is clamped to what was stored, so "HDMI-IN" into
    // 4 bytes yields "HDM" and 3.
    if (n >= buflen)
        n = buflen - 1;
    return n;
}
