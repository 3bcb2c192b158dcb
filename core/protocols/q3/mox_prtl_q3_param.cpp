// Q3 audio and video parameter commands.
//
// Sections: value access; the parameter table; parsers; shared get/set
// handlers; EQ-LVL; DETAIL-TIMING; X-commands.
#include "mox_prtl_q3_param.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_matrix.h"
#include "mox_portobj.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"

namespace {

// A card answer starting with this byte refuses the request.
constexpr uint8_t kCardRefused = 0xF2;
// Room for any sub-function answer.
constexpr int kValueBufLen = 64;

// Side 0 counts active inputs and every other value counts active outputs. Callers that accept
// only 0 or 1 therefore check the side before asking for a count.
int n_of_side(int side)
{
    return side == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
}

// Starts from MOX_BOARD_TYPE_UNKNOWN, which is what the caller gets if the board-type lookup
// leaves type untouched. The port number is narrowed to 8 bits for the lookup.
uint8_t board_type_of(int side, int port)
{
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    if (side == 0)
        mox_dev_inport_get_board_type(static_cast<uint8_t>(port), &type);
    else
        mox_dev_outport_get_board_type(static_cast<uint8_t>(port), &type);
    return type;
}

// The raw answer of a sub-function read; false for a failed exchange, an
// empty answer or a refusal.
bool read_raw(int side, int port, uint8_t sid, uint8_t* buf, int* len)
{
    *len = 0;
    // The capacity passed to the exchange is kValueBufLen, so every caller's buf must hold that
    // many bytes. len is cleared first so that a failed exchange reports 0 bytes.
    if (mox_dst_user_cmd80_02(static_cast<uint8_t>(side), static_cast<uint8_t>(port), sid, buf, kValueBufLen,
                              len) != 0)
        return false;
    // An answer whose first byte is 0xF2 counts as a refusal even when more bytes follow. Only a
    // non-empty answer with any other first byte is accepted.
    return *len >= 1 && buf[0] != kCardRefused;
}

// The value formatted by the sub-function table; false when the read or the
// format fails.
bool read_formatted(int side, int port, uint8_t sid, char* text, int textlen)
{
    uint8_t buf[kValueBufLen];
    int len = 0;
    if (!read_raw(side, port, sid, buf, &len))
        return false;
    // The board type selects how the sub-function table renders the raw bytes into text. A result
    // of 0 or less means nothing usable was written to text.
    return mox_pobj_format_subfun_get_value(board_type_of(side, port), sid, buf, len, text, textlen) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value access

int mox_prtl_q3_get_subfun_value(uint8_t side, uint8_t port, uint8_t sid, int bytes, int64_t* value)
{
    if (side > 1)
        return MOX_Q3_SUBFUN_BAD_SIDE;
    if (port < 1 || port > n_of_side(side))
        return MOX_Q3_SUBFUN_BAD_PORT;
    // A width outside 1..4 is not an error: it silently falls back to a one-byte value.
    if (bytes < 1 || bytes > 4)
        bytes = 1;
    uint8_t buf[kValueBufLen];
    int len = 0;
    // A null value pointer, a refused or failed read, and an answer shorter than the requested
    // width all report MOX_Q3_SUBFUN_CARD_FAILED.
    if (value == nullptr || !read_raw(side, port, sid, buf, &len) || len < bytes)
        return MOX_Q3_SUBFUN_CARD_FAILED;
    int64_t v = 0;
    // The first bytes are assembled big-endian, e.g. width 2 with answer bytes 0x01,0x2C gives
    // 300.
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | buf[i];
    // Mute is inverted and reduced to one bit, so a card low bit of 0 reads as 1 and a low bit of
    // 1 reads as 0. The setter applies the same inversion, so a get after a set round-trips.
    if (sid == em_subfun_audio_mute)
        v = ~v & 1;
    *value = v;
    return 0;
}

int mox_prtl_q3_set_subfun_value(uint8_t side, uint8_t port, uint8_t sid, int bytes, int64_t value)
{
    if (side > 1)
        return MOX_Q3_SUBFUN_BAD_SIDE;
    if (port < 1 || port > n_of_side(side))
        return MOX_Q3_SUBFUN_BAD_PORT;
    if (bytes < 1 || bytes > 4)
        bytes = 1;
    // Same one-bit inversion as the getter, so value 1 writes a low bit of 0 to the card.
    if (sid == em_subfun_audio_mute)
        value = ~value & 1;
    uint8_t raw[4];
    int n = bytes;
    // Sub-functions above MOX_POBJ_SUBFUN_ID_7BIT_PAIR are always sent as two 7-bit halves
    // whatever the width, e.g. 300 becomes 0x02,0x2C. Only the low 14 bits of the value reach the
    // card.
    if (sid > MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        raw[0] = static_cast<uint8_t>((value >> 7) & 0x7F);
        raw[1] = static_cast<uint8_t>(value & 0x7F);
        n = 2;
    } else {
        // Other sub-functions are sent big-endian in the given width, e.g. width 2 and 300 give
        // 0x01,0x2C. Bits above the width are dropped.
        for (int i = 0; i < bytes; ++i)
            raw[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
    // Any non-zero result of the matrix call is reported as a card failure.
    if (mox_mtx_port_param(side, port, sid, raw, n, em_mtx_after_refresh) != 0)
        return MOX_Q3_SUBFUN_CARD_FAILED;
    return 0;
}

// ---------------------------------------------------------------------------
// The parameter table

namespace {
// clang-format off
const MOX_STRUCT_Q3_PARAM_ROW m_mox_prtl_q3_param_tag[] = {
    {e_mox_prtl_q3_get_volume, e_mox_prtl_q3_set_volume, em_q3_param_out, 81, 1, 0, 70, em_q3_words_step},
    {e_mox_prtl_q3_get_aud_lvl, e_mox_prtl_q3_set_aud_lvl, em_q3_param_stage, 81, 1, 0, 70, em_q3_words_step},
    {e_mox_prtl_q3_get_balance, e_mox_prtl_q3_set_balance, em_q3_param_out, 84, 1, 0, 100, em_q3_words_step},
    {e_mox_prtl_q3_get_bass, e_mox_prtl_q3_set_bass, em_q3_param_out, em_subfun_audio_bass, 1, 0, 15, em_q3_words_step},
    {e_mox_prtl_q3_get_treble, e_mox_prtl_q3_set_treble, em_q3_param_out, em_subfun_audio_treble, 1, 0, 15, em_q3_words_step},
    {e_mox_prtl_q3_get_mute, e_mox_prtl_q3_set_mute, em_q3_param_out, em_subfun_audio_mute, 1, 0, 1, em_q3_words_onoff},
    {e_mox_prtl_q3_get_mix, e_mox_prtl_q3_set_mix, em_q3_param_out, 94, 1, 0, 1, em_q3_words_none},
    {e_mox_prtl_q3_get_h_phase, e_mox_prtl_q3_set_h_phase, em_q3_param_stage, 30, 1, 0, 128, em_q3_words_step},
    {e_mox_prtl_q3_get_brightness, e_mox_prtl_q3_set_brightness, em_q3_param_stage, 20, 1, 0, 63, em_q3_words_step},
    {e_mox_prtl_q3_get_contrast, e_mox_prtl_q3_set_contrast, em_q3_param_stage, 21, 1, 0, 63, em_q3_words_step},
    {e_mox_prtl_q3_get_w_hue, e_mox_prtl_q3_set_w_hue, em_q3_param_stage, 22, 1, 0, 63, em_q3_words_step},
};
// clang-format on
}  // namespace

// Linear search: each row serves both its GET and its SET command, so either id finds it, and
// nullptr means the command has no row. Row fields follow the table order: get and set ids, where
// the side comes from, sub-function id, width, min, max, and the words a SET accepts. Volume and
// AUD-LVL share sub-function 81, but volume always addresses outputs while AUD-LVL takes its side
// from a stage.
const MOX_STRUCT_Q3_PARAM_ROW* mox_prtl_q3_param_row(int cmd_id)
{
    for (const auto& row : m_mox_prtl_q3_param_tag)
        if (row.get_id == cmd_id || row.set_id == cmd_id)
            return &row;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Parsers

int mox_prtl_q3_parse_stage(const char* text, int* side, int* word, const char** rest)
{
    // Null arguments give the format error, and text without a comma gives the range error.
    if (text == nullptr || side == nullptr || word == nullptr || rest == nullptr)
        return em_q3_err_form;
    const char* comma = strchr(text, ',');
    if (comma == nullptr)
        return em_q3_err_range;
    std::string stage(text, static_cast<size_t>(comma - text));
    // "IN" or "OUT" sets word to 1 so that replies echo the word form, while "0" or "1" sets word
    // to 0. For example, "OUT,3,25 " gives side 1, word 1 and rest "3,25 ". Any other stage, such
    // as "2", is a range error.
    if (stage == "IN" || stage == "OUT") {
        *side = stage == "IN" ? 0 : 1;
        *word = 1;
    } else if (stage == "0" || stage == "1") {
        *side = stage[0] - '0';
        *word = 0;
    } else {
        return em_q3_err_range;
    }
    *rest = comma + 1;
    return 0;
}

int mox_prtl_q3_parse_param_set(const char* text, MOX_STRUCT_Q3_PARAM_SET* set)
{
    if (text == nullptr || set == nullptr)
        return em_q3_err_form;
    // Clearing the record leaves has_number at 0 and word empty unless a form below fills them.
    memset(set, 0, sizeof *set);
    long v[2];
    char c[1];
    // The numeric form needs a character right after the second number, and that character must be
    // the request's trailing space, e.g. "3,25 " gives channel 3 and number 25. Anything else
    // falls through to the word form.
    if (mox_prtl_q3_scan(text, "%d,%d%c", v, c) == 3 && c[0] == ' ') {
        // A channel above 255 is held at 256. This stops a large number from wrapping to a small
        // valid channel when it is narrowed, so the caller's range check still sees it as too big.
        set->channel = static_cast<int>(v[0] > 255 ? 256 : v[0]);
        set->has_number = 1;
        set->number = v[1];
        return 0;
    }
    // In the word form everything after the first comma becomes the word, e.g. "2,++ " gives
    // channel 2 and word "++ ". Longer text is cut to the size of the word field.
    if (mox_prtl_q3_scan(text, "%d,%s", v, c) != 2)
        return em_q3_err_form;
    set->channel = static_cast<int>(v[0] > 255 ? 256 : v[0]);
    const char* w = strchr(text, ',') + 1;
    snprintf(set->word, sizeof set->word, "%s", w);
    return 0;
}

// An explicit number always wins. Otherwise the word is matched by prefix, which is why its
// trailing space is ignored, e.g. current 10 with "++" gives 11. A word the row does not allow,
// such as "ON" on a step row, is a range error. The min and max limits are checked by the caller,
// not here.
int mox_prtl_q3_param_new_value(const MOX_STRUCT_Q3_PARAM_ROW* row, const MOX_STRUCT_Q3_PARAM_SET* set,
                                int64_t current, int64_t* value)
{
    if (row == nullptr || set == nullptr || value == nullptr)
        return em_q3_err_form;
    if (set->has_number) {
        *value = set->number;
        return 0;
    }
    const char* w = set->word;
    if (row->words == em_q3_words_step && strncmp(w, "++", 2) == 0)
        *value = current + 1;
    else if (row->words == em_q3_words_step && strncmp(w, "--", 2) == 0)
        *value = current - 1;
    else if (row->words == em_q3_words_onoff && strncmp(w, "ON", 2) == 0)
        *value = 1;
    else if (row->words == em_q3_words_onoff && strncmp(w, "OFF", 3) == 0)
        *value = 0;
    else
        return em_q3_err_range;
    return 0;
}

// ---------------------------------------------------------------------------
// Shared get/set handlers

namespace {

// The side and channel part of a request: stage (when the row has one) and
// the text after it.
struct Target {
    // Defaults describe an output-side request whose remaining text is the whole parameter text.
    int side = 1;
    int stage_word = 0;  // 1: the stage was given as IN / OUT
    const char* rest = nullptr;
};

int take_stage(const MOX_STRUCT_Q3_PARAM_ROW& row, const char* text, Target* t)
{
    t->rest = text;
    // Rows that are not input rows address outputs. Only stage rows go on to read a stage prefix;
    // the others keep the full text as rest.
    t->side = row.side == em_q3_param_in ? 0 : 1;
    if (row.side != em_q3_param_stage)
        return 0;
    return mox_prtl_q3_parse_stage(text, &t->side, &t->stage_word, &t->rest);
}

// "[stage,]channel,value" with value the number or ON/OFF text.
void reply_param(const MOX_Q3_REQ& req, const MOX_STRUCT_Q3_PARAM_ROW& row, const Target& t, int channel,
                 const std::string& value)
{
    // The reply mirrors the request form. A fixed-side row replies "3,25", a stage given as a word
    // replies "OUT,3,25", and a numeric stage replies "1,3,25".
    if (row.side != em_q3_param_stage)
        return req.reply_fmt("%d,%s", channel, value.c_str());
    if (t.stage_word)
        return req.reply_fmt("%s,%d,%s", t.side == 0 ? "IN" : "OUT", channel, value.c_str());
    req.reply_fmt("%d,%d,%s", t.side, channel, value.c_str());
}

int access_error(int r)
{
    // A card failure maps to the hardware error, and a bad side or port maps to the range error.
    return r == MOX_Q3_SUBFUN_CARD_FAILED ? em_q3_err_hw : em_q3_err_range;
}

}  // namespace

void mox_prtl_q3_get_subfun(const MOX_Q3_REQ& req)
{
    const MOX_STRUCT_Q3_PARAM_ROW* row = mox_prtl_q3_param_row(req.row.cmd_id);
    // A command with no table row gets no reply at all.
    if (row == nullptr)
        return;
    std::string text = std::string(req.params);
    Target t;
    int err = take_stage(*row, text.c_str(), &t);
    if (err != 0)
        return req.err(err);
    long v[1];
    char c[1];
    // The channel must be followed directly by the trailing space. It is range-checked before
    // being narrowed to 8 bits.
    if (mox_prtl_q3_scan(t.rest, "%d%c", v, c) != 2 || c[0] != ' ')
        return req.err(em_q3_err_form);
    if (!mox_prtl_q3_in_range(v[0], 1, n_of_side(t.side)))
        return req.err(em_q3_err_range);
    int channel = static_cast<int>(v[0]);
    int64_t value = 0;
    int r = mox_prtl_q3_get_subfun_value(static_cast<uint8_t>(t.side), static_cast<uint8_t>(channel), row->sid,
                                         row->bytes, &value);
    // Every access failure is answered with the hardware error here. The setter, by contrast, maps
    // side and port failures to the range error.
    if (r != 0)
        return req.err(em_q3_err_hw);
    reply_param(req, *row, t, channel, std::to_string(value));
}

void mox_prtl_q3_set_subfun(const MOX_Q3_REQ& req)
{
    const MOX_STRUCT_Q3_PARAM_ROW* row = mox_prtl_q3_param_row(req.row.cmd_id);
    if (row == nullptr)
        return;
    std::string text = std::string(req.params);
    // Word-free rows (MIX) must be exactly two numbers with the value already in range, checked
    // before any other parsing. For example, "2,1 " passes while "2,ON " is a format error.
    if (row->words == em_q3_words_none) {
        long v[2];
        char c[1];
        if (mox_prtl_q3_scan(text.c_str(), "%d,%d%c", v, c) != 3)
            return req.err(em_q3_err_form);
        if (!mox_prtl_q3_in_range(v[1], row->min, row->max))
            return req.err(em_q3_err_range);
    }
    Target t;
    int err = take_stage(*row, text.c_str(), &t);
    if (err != 0)
        return req.err(err);
    MOX_STRUCT_Q3_PARAM_SET set;
    err = mox_prtl_q3_parse_param_set(t.rest, &set);
    if (err != 0)
        return req.err(err);
    uint8_t side = static_cast<uint8_t>(t.side);
    if (!mox_prtl_q3_in_range(set.channel, 1, n_of_side(side)))
        return req.err(em_q3_err_range);
    uint8_t channel = static_cast<uint8_t>(set.channel);
    int64_t current = 0;
    // The current value is read even when an absolute number is given, so a card that cannot be
    // read refuses every set.
    int r = mox_prtl_q3_get_subfun_value(side, channel, row->sid, row->bytes, &current);
    if (r != 0)
        return req.err(access_error(r));
    int64_t value = 0;
    err = mox_prtl_q3_param_new_value(row, &set, current, &value);
    if (err != 0)
        return req.err(err);
    // The limits are checked after ++ or --, so volume at 70 with "++" becomes 71 and is refused
    // rather than clamped.
    if (!mox_prtl_q3_in_range(value, row->min, row->max))
        return req.err(em_q3_err_range);
    r = mox_prtl_q3_set_subfun_value(side, channel, row->sid, row->bytes, value);
    if (r != 0)
        return req.err(access_error(r));
    // ON or OFF is echoed only when the request used a word. A numeric set on mute, such as "3,1
    // ", replies with the number.
    bool onoff = !set.has_number && row->words == em_q3_words_onoff;
    reply_param(req, *row, t, channel, onoff ? (value != 0 ? "ON" : "OFF") : std::to_string(value));
}

// ---------------------------------------------------------------------------
// EQ-LVL

namespace {

// side,channel,type with type 0 (bass) or 2 (treble): 0 or the error.
int eq_target(const long* v, uint8_t* sid)
{
    // The side is checked first so that the channel count is asked only for side 0 or 1. Type 0
    // selects bass, type 2 selects treble, and type 1 is refused.
    if (!mox_prtl_q3_in_range(v[0], 0, 1) || !mox_prtl_q3_in_range(v[1], 1, n_of_side(static_cast<int>(v[0]))) ||
        (v[2] != 0 && v[2] != 2))
        return em_q3_err_range;
    *sid = v[2] == 0 ? em_subfun_audio_bass : em_subfun_audio_treble;
    return 0;
}

}  // namespace

void mox_prtl_q3_get_eq_lvl(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    long v[3];
    char c[1];
    // The request must be exactly side, channel and type followed by the trailing space, e.g.
    // "0,2,2 ".
    if (mox_prtl_q3_scan(text.c_str(), "%d,%d,%d%c", v, c) != 4 || c[0] != ' ')
        return req.err(em_q3_err_form);
    uint8_t sid = 0;
    int err = eq_target(v, &sid);
    if (err != 0)
        return req.err(err);
    char value[32];
    // The reply carries the card value as formatted by the sub-function table, not the raw byte.
    if (!read_formatted(static_cast<int>(v[0]), static_cast<int>(v[1]), sid, value, sizeof value))
        return req.err(em_q3_err_hw);
    req.reply_fmt("%ld,%ld,%ld,%s", v[0], v[1], v[2], value);
}

void mox_prtl_q3_set_eq_lvl(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    long v[4];
    char c[1];
    if (mox_prtl_q3_scan(text.c_str(), "%d,%d,%d,%d%c", v, c) != 5 || c[0] != ' ')
        return req.err(em_q3_err_form);
    uint8_t sid = 0;
    int err = eq_target(v, &sid);
    // The level range 0..15 is checked only when the target is valid, so a target error takes
    // precedence.
    if (err == 0 && !mox_prtl_q3_in_range(v[3], 0, 15))
        err = em_q3_err_range;
    if (err != 0)
        return req.err(err);
    uint8_t side = static_cast<uint8_t>(v[0]);
    uint8_t channel = static_cast<uint8_t>(v[1]);
    // The level is written as a single byte straight through the matrix; the mask changes nothing
    // for levels 0..15.
    const uint8_t level[1] = {static_cast<uint8_t>(v[3] & 0x7F)};
    if (mox_mtx_port_param(side, channel, sid, level, 1, em_mtx_after_refresh) != 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%ld,%ld,%ld,%ld", v[0], v[1], v[2], v[3]);
}

// ---------------------------------------------------------------------------
// DETAIL-TIMING

namespace {

// One timing parameter: its sid and the range a setting must keep to. Flags
// (sids 1-4) are one byte, the others a 14-bit number in two 7-bit halves.
struct TimingRow {
    uint8_t sid;
    long min;
    long max;
};
// 16383 is the largest value two 7-bit halves can carry (2^14 - 1).
constexpr long kAny = 16383;
// Parameter number k uses entry k-1. For example, parameter 1 is sub-function 67 limited to
// 1..600, parameter 6 is flag sub-function 1 limited to 0..2, and parameter 8 is sub-function 65
// taking any 14-bit value.
const TimingRow kTiming[12] = {
    {67, 1, 600}, {68, 1, 4000}, {64, 1, 7000}, {69, 1, 255}, {70, 1, 3000}, {1, 0, 2},
    {2, 0, 2},    {65, 0, kAny}, {4, 0, 2},     {5, 0, kAny}, {3, 0, 2},     {66, 0, kAny},
};

bool timing_is_flag(uint8_t sid)
{
    return sid >= 1 && sid <= 4;
}

// param,side,channel: the row or the error.
int timing_target(const long* v, const TimingRow** row)
{
    // The side is checked before the channel so the count is asked only for side 0 or 1, and the
    // parameter number must be 1..12.
    if (!mox_prtl_q3_in_range(v[1], 0, 1) || !mox_prtl_q3_in_range(v[2], 1, n_of_side(static_cast<int>(v[1]))) ||
        !mox_prtl_q3_in_range(v[0], 1, 12))
        return em_q3_err_range;
    *row = &kTiming[v[0] - 1];
    return 0;
}

bool timing_read(int side, int channel, uint8_t sid, long* value)
{
    uint8_t buf[kValueBufLen];
    int len = 0;
    if (!read_raw(side, channel, sid, buf, &len))
        return false;
    if (timing_is_flag(sid)) {
        *value = (buf[0] >> 4) & 1;
        return true;
    }
    if (len < 2)
        return false;
    *value = ((buf[0] & 0x7F) << 7) | (buf[1] & 0x7F);
    return true;
}

bool is_hex_digit(char c)
{
    // Only uppercase hex letters are accepted.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A decimal number filling the whole value text (before the trailing space).
bool whole_decimal(const char* p, long* value)
{
    const char* q = p;
    // The scan advances its own copy q, leaving p itself unchanged.
    return mox_prtl_q3_scan_int(q, value) && mox_prtl_q3_at_end(q);
}

}  // namespace

void mox_prtl_q3_get_detail_timing(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    long v[3];
    if (mox_prtl_q3_scan(text.c_str(), "%d,%d,%d", v, nullptr) != 3)
        return req.err(em_q3_err_form);
    const TimingRow* row = nullptr;
    int err = timing_target(v, &row);
    if (err != 0)
        return req.err(err);
    long value = 0;
    if (!timing_read(static_cast<int>(v[1]), static_cast<int>(v[2]), row->sid, &value))
        return req.err(em_q3_err_unknown);
    // Flags are printed in hex, matching the single hex digit the setter accepts. Other parameters
    // are printed in decimal.
    req.reply_fmt(timing_is_flag(row->sid) ? "%ld,%ld,%ld,%lx" : "%ld,%ld,%ld,%ld", v[0], v[1], v[2],
                          value);
}

void mox_prtl_q3_set_detail_timing(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    long v[3];
    char c[1];
    if (mox_prtl_q3_scan(text.c_str(), "%d,%d,%d,%s", v, c) != 4)
        return req.err(em_q3_err_form);
    const TimingRow* row = nullptr;
    int err = timing_target(v, &row);
    if (err != 0)
        return req.err(err);
    // The value text: after the third comma.
    const char* value_text = text.c_str();
    // The scan above matched three commas ahead of the value, so each strchr finds one.
    for (int k = 0; k < 3; ++k)
        value_text = strchr(value_text, ',') + 1;
    uint8_t side = static_cast<uint8_t>(v[1]);
    uint8_t channel = static_cast<uint8_t>(v[2]);

    if (timing_is_flag(row->sid)) {
        // A flag value must be exactly one uppercase hex digit followed by the end of the text.
        // For example, "A" converts to 10 and is then refused by the 0..2 range.
        if (!is_hex_digit(value_text[0]) || !mox_prtl_q3_at_end(value_text + 1))
            return req.err(em_q3_err_range);
        long flag = value_text[0] <= '9' ? value_text[0] - '0' : value_text[0] - 'A' + 10;
        if (!mox_prtl_q3_in_range(flag, row->min, row->max))
            return req.err(em_q3_err_range);
        const uint8_t byte[1] = {static_cast<uint8_t>(flag)};
        if (mox_mtx_port_param(side, channel, row->sid, byte, 1, em_mtx_after_refresh) != 0)
            return req.err(em_q3_err_unknown);
        return req.reply_fmt("%ld,%ld,%ld,%lx", v[0], v[1], v[2], flag);
    }

    long number = 0;
    // ++ and -- start from the value read back from the card. For parameter 1, a current 599
    // becomes 600 and is accepted, while a current 600 becomes 601 and is refused.
    if (strncmp(value_text, "++", 2) == 0 || strncmp(value_text, "--", 2) == 0) {
        if (!timing_read(side, channel, row->sid, &number))
            return req.err(em_q3_err_unknown);
        number += value_text[0] == '+' ? 1 : -1;
    } else if (!whole_decimal(value_text, &number)) {
        // Text that is no number would otherwise be written as 0.
        return req.err(em_q3_err_range);
    }
    if (!mox_prtl_q3_in_range(number, row->min, row->max))
        return req.err(em_q3_err_range);
    // The number is split into two 7-bit halves, e.g. 300 becomes 2,44, the same layout that
    // timing_read decodes.
    const uint8_t halves[2] = {static_cast<uint8_t>((number >> 7) & 0x7F), static_cast<uint8_t>(number & 0x7F)};
    if (mox_mtx_port_param(side, channel, row->sid, halves, 2, em_mtx_after_refresh) != 0)
        return req.err(em_q3_err_unknown);
    req.reply_fmt("%ld,%ld,%ld,%ld", v[0], v[1], v[2], number);
}

// ---------------------------------------------------------------------------
// X-commands

namespace {

// Word lists in list order; the value of entry k is k - 1 (UNKNOWN first).
const char* const kDirWords[] = {"UNKNOWN", "IN", "OUT", "0", "1", "BOTH"};
const char* const kPortTypeWords[] = {"UNKNOWN", "HDMI", "HDBT", "SDI", "ANALOG_AUDIO", "AMPLIFIED_AUDIO",
                                      "MIC", "RS232", "IR", "USB_A", "USB_B"};
const char* const kSignalWords[] = {"UNKNOWN", "VIDEO", "AUDIO", "RS232", "IR", "USB"};

template <size_t N>
const char* word_of(const char* const (&list)[N], int value)
{
    // Entry k stands for value k-1, so -1 gives "UNKNOWN", 1 gives "OUT" from kDirWords, and
    // values past the list give nullptr.
    return value + 1 >= 0 && static_cast<size_t>(value + 1) < N ? list[value + 1] : nullptr;
}

// The field up to the next '.': its value in list (the first entry that
// begins with it), or the error. p moves past the dot.
template <size_t N>
int take_word(const char*& p, const char* const (&list)[N], int* value)
{
    const char* dot = strchr(p, '.');
    // An empty field, or one with no dot after it, is a format error.
    if (dot == nullptr || dot == p)
        return em_q3_err_form;
    size_t len = static_cast<size_t>(dot - p);
    int found = -2;
    // The first list entry whose leading characters equal the whole field wins, so "HD" gives HDMI
    // (0) and "O" gives OUT. A field that matches "UNKNOWN", such as "U", gives -1 and is refused
    // with the range error.
    for (size_t k = 0; k < N && found == -2; ++k)
        if (strncmp(list[k], p, len) == 0)
            found = static_cast<int>(k) - 1;
    if (found < 0)
        return em_q3_err_range;
    *value = found;
    p = dot + 1;
    return 0;
}

// The last word field, ended by the dot before the channel.
int take_number(const char*& p, long* value)
{
    // The integer scan moves p past the digits it reads.
    return mox_prtl_q3_scan_int(p, value) ? 0 : em_q3_err_form;
}

// An X-command's table entry: the parameter it reaches and the values a
// setting may take.
struct XcmdEntry {
    // The key fields (command, port type, signal type, channel) select the entry. sid is the
    // sub-function reached, and min and max bound the value of a SET.
    int cmd_id;
    int port_type;
    int signal_type;
    int channel;
    uint8_t sid;
    long min;
    long max;
    bool (*check)(const MOX_STRUCT_XCMD_SIGNAL_ID& id);  // null: none
};
// clang-format off
const XcmdEntry m_mox_prtl_q3_xcmd_lut[] = {
    {e_mox_prtl_q3_get_x_mute, em_x_port_analog_audio, em_x_signal_audio, 1, em_subfun_audio_mute, 0, 0, nullptr},
    {e_mox_prtl_q3_set_x_mute, em_x_port_analog_audio, em_x_signal_audio, 1, em_subfun_audio_mute, 0, 1, nullptr},
};
// clang-format on

const XcmdEntry* xcmd_entry(int cmd_id, const MOX_STRUCT_XCMD_SIGNAL_ID& id)
{
    // Direction and port index are not part of the key, so the mute entries cover analog-audio
    // channel 1 on any port in either direction.
    for (const auto& e : m_mox_prtl_q3_xcmd_lut)
        if (e.cmd_id == cmd_id && e.port_type == id.port_id.port_type && e.signal_type == id.signal_type &&
            e.channel == id.channel_index)
            return &e;
    return nullptr;
}

// Identifier and table entry of an X-command; *rest after the identifier.
int xcmd_target(const MOX_Q3_REQ& req, const char* text, MOX_STRUCT_XCMD_SIGNAL_ID* id, const XcmdEntry** entry,
                const char** rest)
{
    // The text is parsed again into id, and the entry is looked up from that result.
    int err = mox_prtl_q3_parse_xcmd_signal_id(text, dev_get_total_active_number_in(),
                                               dev_get_total_active_number_out(), id, rest);
    if (err != 0)
        return err;
    *entry = xcmd_entry(req.row.cmd_id, *id);
    return *entry == nullptr ? em_q3_err_range : 0;
}

void reply_xcmd(const MOX_Q3_REQ& req, const MOX_STRUCT_XCMD_SIGNAL_ID& id, bool muted)
{
    char canon[64];
    int n = mox_prtl_q3_format_xcmd_signal_id(&id, canon, sizeof canon);
    // A formatting failure (-1), or a result of 7 characters or fewer, is answered with the
    // X-format error instead of a reply.
    if (n <= 7)
        return req.err(em_q3_err_x_format);
    req.reply_fmt("%s,%s", canon, muted ? "ON" : "OFF");
}

}  // namespace

int mox_prtl_q3_parse_xcmd_signal_id(const char* text, int n_in, int n_out, MOX_STRUCT_XCMD_SIGNAL_ID* id,
                                     const char** rest)
{
    if (text == nullptr || id == nullptr || rest == nullptr)
        return em_q3_err_form;
    // The record is cleared before parsing, so fields not yet reached stay 0 when an error returns
    // early.
    memset(id, 0, sizeof *id);
    const char* p = text;
    long index = 0, channel = 0;
    int err = take_word(p, kDirWords, &id->port_id.direction);
    if (err == 0)
        err = take_word(p, kPortTypeWords, &id->port_id.port_type);
    if (err == 0)
        err = take_number(p, &index);
    // After the port index there must be a dot. p moves past the checked character even on a
    // mismatch, but the error stops further parsing.
    if (err == 0 && *p++ != '.')
        err = em_q3_err_form;
    // Only direction OUT is checked against the output count; IN, "0", "1" and BOTH are all
    // checked against inputs. For example, "OUT.ANALOG_AUDIO.3.AUDIO.1 " gives direction 1, port
    // type 3, index 3, signal 1, channel 1 and rest " ".
    if (err == 0 && !mox_prtl_q3_in_range(index, 1, id->port_id.direction == em_x_dir_out ? n_out : n_in))
        err = em_q3_err_range;
    if (err == 0)
        err = take_word(p, kSignalWords, &id->signal_type);
    if (err == 0)
        err = take_number(p, &channel);
    if (err != 0)
        return err;
    id->port_id.port_index = static_cast<int>(index);
    // Channels above 255 are held at 256, as in the parameter parser.
    id->channel_index = static_cast<int>(channel > 255 ? 256 : channel);
    *rest = p;
    return 0;
}

int mox_prtl_q3_format_xcmd_signal_id(const MOX_STRUCT_XCMD_SIGNAL_ID* id, char* buf, int buflen)
{
    if (id == nullptr || buf == nullptr || buflen < 1)
        return -1;
    // Any value outside its word list makes the whole format fail with -1.
    const char* dir = word_of(kDirWords, id->port_id.direction);
    const char* type = word_of(kPortTypeWords, id->port_id.port_type);
    const char* signal = word_of(kSignalWords, id->signal_type);
    if (dir == nullptr || type == nullptr || signal == nullptr)
        return -1;
    int n = snprintf(buf, static_cast<size_t>(buflen), "%s.%s.%d.%s.%d", dir, type, id->port_id.port_index, signal,
                     id->channel_index);
    // snprintf returns the length it wanted, so a result that did not fit in buflen is reported as
    // -1.
    return n < buflen ? n : -1;
}

void mox_prtl_q3_get_xcmd_operation_signal_id(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    MOX_STRUCT_XCMD_SIGNAL_ID id;
    const XcmdEntry* entry = nullptr;
    const char* rest = nullptr;
    // Nothing but the trailing space may follow the identifier. The text is then parsed again
    // inside xcmd_target to find the table entry.
    int err = mox_prtl_q3_parse_xcmd_signal_id(text.c_str(), dev_get_total_active_number_in(),
                                               dev_get_total_active_number_out(), &id, &rest);
    if (err == 0 && strcmp(rest, " ") != 0)
        err = em_q3_err_form;
    if (err == 0)
        err = xcmd_target(req, text.c_str(), &id, &entry, &rest);
    if (err == 0 && entry->check != nullptr && !entry->check(id))
        err = em_q3_err_hw;
    if (err != 0)
        return req.err(err);
    // The low bit of the direction picks the card side: OUT and "1" go to outputs, while IN, "0"
    // and BOTH go to inputs.
    int side = id.port_id.direction & 1;
    char value[32];
    // Any formatted text other than "1", such as "0", is reported as ON.
    if (!read_formatted(side, id.port_id.port_index, entry->sid, value, sizeof value))
        return req.err(em_q3_err_hw);
    // The card keeps 1 while the sound is on.
    reply_xcmd(req, id, strcmp(value, "1") != 0);
}

void mox_prtl_q3_set_xcmd_operation_signal_id(const MOX_Q3_REQ& req)
{
    std::string text = std::string(req.params);
    MOX_STRUCT_XCMD_SIGNAL_ID id;
    const XcmdEntry* entry = nullptr;
    const char* rest = nullptr;
    int err = mox_prtl_q3_parse_xcmd_signal_id(text.c_str(), dev_get_total_active_number_in(),
                                               dev_get_total_active_number_out(), &id, &rest);
    long value = 0;
    if (err == 0) {
        // q starts just after the comma that should separate the identifier from the value.
        const char* q = rest + 1;
        // The value may be ",ON " (1), ",OFF " (0), or a comma and a number followed only by the
        // trailing space. Its range is checked against the entry below, so for mute a value of 2
        // is refused.
        if (strcmp(rest, ",ON ") == 0)
            value = 1;
        else if (strcmp(rest, ",OFF ") == 0)
            value = 0;
        else if (rest[0] != ',' || !mox_prtl_q3_scan_int(q, &value) || strcmp(q, " ") != 0)
            err = em_q3_err_form;
    }
    if (err == 0)
        err = xcmd_target(req, text.c_str(), &id, &entry, &rest);
    if (err == 0 && entry->check != nullptr && !entry->check(id))
        err = em_q3_err_hw;
    if (err == 0 && !mox_prtl_q3_in_range(value, entry->min, entry->max))
        err = em_q3_err_range;
    if (err != 0)
        return req.err(err);
    int side = id.port_id.direction & 1;
    // The width comes from the board's sub-function table rather than from the entry. A width of 0
    // or less is answered with the hardware error.
    int bytes = mox_pobj_get_subfun_value_bytes(board_type_of(side, id.port_id.port_index), entry->sid);
    if (bytes <= 0)
        return req.err(em_q3_err_hw);
    // The value passes through mox_prtl_q3_set_subfun_value, which inverts mute, so ON (1) writes
    // a low bit of 0 to the card.
    if (mox_prtl_q3_set_subfun_value(static_cast<uint8_t>(side), static_cast<uint8_t>(id.port_id.port_index),
                                     entry->sid, bytes, value) != 0)
        return req.err(em_q3_err_hw);
    // The reply says ON only when the value set was 1.
    reply_xcmd(req, id, value == 1);
}
