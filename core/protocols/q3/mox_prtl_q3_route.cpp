// Q3 routing, preset, signal and panel commands.
//
// Sections: number scanning; parsers; reply helpers; routing handlers;
// preset handlers; signal, display and HDCP handlers; front panel.
#include "mox_prtl_q3_route.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "mox_boardtype.h"
#include "mox_ctc.h"
#include "mox_devstate_cmd.h"
#include "mox_device.h"
#include "mox_macro.h"
#include "mox_matrix.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"

// ---------------------------------------------------------------------------
// Parsers

int mox_prtl_q3_has_ctrl(const char* text)
{
    if (text == nullptr)
        return 0;
    // Any byte below 0x20 counts, so tab, CR and LF are all reported; the scan goes through
    // unsigned char so bytes from 0x80 up are not negative and never match.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        if (*p < 0x20)
            return 1;
    return 0;
}

// Fills set->route by output number with the input to carry, leaving other outputs at
// MOX_Q3_ROUTE_UNCHANGED, and counts distinct outputs; for example "2>3,4>1" gives route[3]=2,
// route[1]=4, count 2, while "1>2,3>2" gives route[2]=3 and count 1 because a later pair for the
// same output overwrites.
int mox_prtl_q3_parse_vid(const char* text, int n_in, int n_out, MOX_STRUCT_Q3_VID_SET* set)
{
    if (text == nullptr || set == nullptr)
        return em_q3_err_form;
    // Clears count, all and all_in; the route table is then set byte by byte to the UNCHANGED
    // marker.
    memset(set, 0, sizeof *set);
    memset(set->route, MOX_Q3_ROUTE_UNCHANGED, sizeof set->route);
    // Outputs above the route table's last index are then refused as out of range instead of being
    // written.
    if (n_out > MOX_Q3_ROUTE_MAX_OUT)
        n_out = MOX_Q3_ROUTE_MAX_OUT;

    const char* p = text;
    // An empty parameter is a form error, not an empty route set.
    if (mox_prtl_q3_at_end(p))
        return em_q3_err_form;
    while (!mox_prtl_q3_at_end(p)) {
        long in = mox_prtl_q3_number_at(p);
        // A zero result is taken as input 0 only when the field really begins with '0'; any other
        // zero counts as an unreadable number and is refused.
        if (in > n_in || in < 0 || (in == 0 && *p != '0'))
            return em_q3_err_range;
        const char* gt = strchr(p, '>');
        if (gt == nullptr)
            return em_q3_err_form;
        long out = mox_prtl_q3_number_at(gt + 1);
        // For "3>*" every output takes input 3; the reply and the echo are rebuilt later from
        // all_in alone.
        if (out == 0 && gt[1] == '*') {
            // One input to every output: what was read before no longer counts.
            memset(set->route, MOX_Q3_ROUTE_UNCHANGED, sizeof set->route);
            set->count = 0;
            set->all = 1;
            set->all_in = static_cast<int>(in);
            return 0;
        }
        if (out == 0)
            out = MOX_Q3_ROUTE_UNCHANGED;
        if (out > n_out || out < 0)
            return em_q3_err_range;
        // count grows only the first time an output appears, so repeats do not inflate it.
        if (set->route[out] == MOX_Q3_ROUTE_UNCHANGED)
            set->count++;
        set->route[out] = static_cast<uint8_t>(in);
        // The next pair starts after the comma that follows this '>'; with no comma left, parsing
        // ends and any trailing text is not checked.
        const char* comma = strchr(gt, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return 0;
}

// Accepts "*" alone for all outputs, or one number followed by the space that ends the parameters;
// "3 " gives output 3, and "3x" is a form error.
int mox_prtl_q3_parse_vid_get(const char* text, int n_out, int* out)
{
    if (text == nullptr || out == nullptr)
        return em_q3_err_form;
    if (text[0] == '*' && mox_prtl_q3_at_end(text + 1)) {
        *out = MOX_Q3_PORT_ALL;
        return 0;
    }
    long v[1];
    char c[1];
    if (mox_prtl_q3_scan(text, "%d%c", v, c) != 2 || c[0] != ' ')
        return em_q3_err_form;
    if (!mox_prtl_q3_in_range(v[0], 1, n_out))
        return em_q3_err_range;
    *out = static_cast<int>(v[0]);
    return 0;
}

// Only layer 1 is served: "1,5 " gives output 5 and "1,* " gives all; every other shape, malformed
// ones included, answers with a range error.
int mox_prtl_q3_parse_route_get(const char* text, int n_out, int* out)
{
    if (text == nullptr || out == nullptr)
        return em_q3_err_form;
    long v[2];
    char c[1];
    if (mox_prtl_q3_scan(text, "%d,%d%c", v, c) == 3) {
        if (v[0] != 1 || c[0] != ' ' || !mox_prtl_q3_in_range(v[1], 1, n_out))
            return em_q3_err_range;
        *out = static_cast<int>(v[1]);
        return 0;
    }
    if (mox_prtl_q3_scan(text, "%d,*%c", v, c) == 2) {
        if (v[0] != 1 || c[0] != ' ')
            return em_q3_err_range;
        *out = MOX_Q3_PORT_ALL;
        return 0;
    }
    return em_q3_err_range;
}

// "1,2,4 " routes input 4 to output 2, and "1,*,4 " routes input 4 to every output; the input may
// be 0 in both forms.
int mox_prtl_q3_parse_route_set(const char* text, int n_in, int n_out, int* out, int* in)
{
    if (text == nullptr || out == nullptr || in == nullptr)
        return em_q3_err_form;
    long v[3];
    char c[1];
    long layer = 0, o = 0, i = 0;
    if (mox_prtl_q3_scan(text, "%d,%d,%d%c", v, c) == 4) {
        layer = v[0];
        o = v[1];
        i = v[2];
        if (!mox_prtl_q3_in_range(o, 1, n_out))
            return em_q3_err_range;
    } else if (mox_prtl_q3_scan(text, "%d,*,%d%c", v, c) == 3) {
        layer = v[0];
        o = MOX_Q3_PORT_ALL;
        i = v[1];
    } else {
        return em_q3_err_range;
    }
    // The layer and the trailing-space checks are shared by both forms, so both reject a layer
    // other than 1.
    if (layer != 1 || c[0] != ' ' || !mox_prtl_q3_in_range(i, 0, n_in))
        return em_q3_err_range;
    *out = static_cast<int>(o);
    *in = static_cast<int>(i);
    return 0;
}

// The preset number must lie within 1..n_presets; a text with no number reads as 0 and is refused.
int mox_prtl_q3_parse_preset(const char* text, int n_presets, int* preset)
{
    if (text == nullptr || preset == nullptr)
        return em_q3_err_form;
    long n = mox_prtl_q3_number_at(text);
    if (!mox_prtl_q3_in_range(n, 1, n_presets))
        return em_q3_err_range;
    *preset = static_cast<int>(n);
    return 0;
}

// "3,2 " asks preset 3 for output 2 and "3,* " asks for all its outputs.
int mox_prtl_q3_parse_prst_vid(const char* text, int n_presets, int n_out, int* preset, int* out)
{
    if (text == nullptr || preset == nullptr || out == nullptr)
        return em_q3_err_form;
    long v[2];
    char c[1];
    long o = -1;
    bool all = false;
    // In the second form only the first character after the comma is inspected; anything other
    // than '*' leaves o at -1, which the range check below refuses.
    if (mox_prtl_q3_scan(text, "%d,%d%c", v, c) == 3)
        o = v[1];
    else if (mox_prtl_q3_scan(text, "%d,%s", v, c) == 2)
        all = c[0] == '*';
    else
        return em_q3_err_form;
    if (!mox_prtl_q3_in_range(v[0], 1, n_presets))
        return em_q3_err_range;
    // Output 0 is no output: it would index the byte before the preset's routes.
    if (!all && !mox_prtl_q3_in_range(o, 1, n_out))
        return em_q3_err_range;
    *preset = static_cast<int>(v[0]);
    *out = all ? MOX_Q3_PORT_ALL : static_cast<int>(o);
    return 0;
}

// A field that reads as 0 and contains '*' anywhere means every port; otherwise the number must
// lie within 1..n.
int mox_prtl_q3_parse_port_query(const char* text, int n, int* port)
{
    if (text == nullptr || port == nullptr)
        return em_q3_err_form;
    long v = mox_prtl_q3_number_at(text);
    if (v == 0 && strchr(text, '*') != nullptr) {
        *port = MOX_Q3_PORT_ALL;
        return 0;
    }
    if (!mox_prtl_q3_in_range(v, 1, n))
        return em_q3_err_range;
    *port = static_cast<int>(v);
    return 0;
}

int mox_prtl_q3_parse_hdcp_mod_get(const char* text, int n_in, int* in)
{
    if (text == nullptr || in == nullptr)
        return em_q3_err_form;
    long v[1];
    char c[1];
    if (mox_prtl_q3_scan(text, "%d%c", v, c) != 2 || c[0] != ' ')
        return em_q3_err_form;
    if (!mox_prtl_q3_in_range(v[0], 1, n_in))
        return em_q3_err_range;
    *in = static_cast<int>(v[0]);
    return 0;
}

// The mode is only 0 or 1; the input must be within the active input count.
int mox_prtl_q3_parse_hdcp_mod_set(const char* text, int n_in, int* in, int* mode)
{
    if (text == nullptr || in == nullptr || mode == nullptr)
        return em_q3_err_form;
    long v[2];
    char c[1];
    if (mox_prtl_q3_scan(text, "%d,%d%c", v, c) != 3)
        return em_q3_err_form;
    if (!mox_prtl_q3_in_range(v[0], 1, n_in) || !mox_prtl_q3_in_range(v[1], 0, 1))
        return em_q3_err_range;
    *in = static_cast<int>(v[0]);
    *mode = static_cast<int>(v[1]);
    return 0;
}

// The stage is 0 for inputs and 1 for outputs, as hdcp_state reads it; "1,300 " gives id 255
// because ids are clamped to what fits the one-byte port number.
int mox_prtl_q3_parse_hdcp_stat(const char* text, int* stage, int* id)
{
    if (text == nullptr || stage == nullptr || id == nullptr)
        return em_q3_err_form;
    long v[2];
    char c[1];
    if (mox_prtl_q3_scan(text, "%d,%d%c", v, c) == 3) {
        if (!mox_prtl_q3_in_range(v[0], 0, 1) || v[1] < 1)
            return em_q3_err_range;
        *stage = static_cast<int>(v[0]);
        *id = static_cast<int>(v[1] > 255 ? 255 : v[1]);
        return 0;
    }
    if (mox_prtl_q3_scan(text, "%d,*%c", v, c) == 2) {
        if (!mox_prtl_q3_in_range(v[0], 0, 1))
            return em_q3_err_range;
        *stage = static_cast<int>(v[0]);
        *id = MOX_Q3_PORT_ALL;
        return 0;
    }
    return em_q3_err_form;
}

// Only the exact texts "ON ", "1 ", "OFF " and "0 " are accepted, each with its trailing space; a
// length outside 2..4 is a form error and any other text is a range error.
int mox_prtl_q3_parse_lock_fp(const char* text, int* lock)
{
    if (text == nullptr || lock == nullptr)
        return em_q3_err_form;
    size_t len = strlen(text);
    if (len < 2 || len > 4)
        return em_q3_err_form;
    if (strcmp(text, "ON ") == 0 || strcmp(text, "1 ") == 0)
        *lock = 1;
    else if (strcmp(text, "OFF ") == 0 || strcmp(text, "0 ") == 0)
        *lock = 0;
    else
        return em_q3_err_range;
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Reply helpers

void appendf(std::string& s, const char* fmt, int a, int b)
{
    // Every call passes two ints, and formats that use only one leave the second unread; each
    // piece is limited to 31 characters.
    char piece[32];
    int n = snprintf(piece, sizeof piece, fmt, a, b);
    // snprintf returns the length it wanted to write, so that length is capped at the buffer's
    // filled part before appending.
    if (n > 0)
        s.append(piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
}

int n_in()
{
    return dev_get_total_active_number_in();
}

int n_out()
{
    return dev_get_total_active_number_out();
}

// A failed lookup reads as input 0, so the reply shows 0 for that output instead of an error.
int route_of(int out)
{
    uint8_t in = 0;
    if (mox_dev_outport_get_sw_phy_inid(static_cast<uint8_t>(out), &in) != 0)
        return 0;
    return in;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing

void mox_prtl_q3_get_info_io(const MOX_Q3_REQ& req)
{
    req.reply_fmt("IN %d,OUT %d", n_in(), n_out());
}

void mox_prtl_q3_set_vid_or_aud_or_av(const MOX_Q3_REQ& req)
{
    // The text is echoed to every other port: a line feed inside it would
    // start a forged line there.
    if (mox_prtl_q3_has_ctrl(req.params))
        return req.err(em_q3_err_form);

    // Copied so that the reply and echo text can be replaced by the short "N>*" form without
    // touching req.params.
    std::string text = std::string(req.params);
    MOX_STRUCT_Q3_VID_SET set;
    int err = mox_prtl_q3_parse_vid(text.c_str(), n_in(), n_out(), &set);
    if (err != 0)
        return req.err(err);

    if (set.all) {
        char all[16];
        snprintf(all, sizeof all, "%d>*", set.all_in);
        text = all;
    }
    // Carried and stored first: a reply is a promise the route survives a
    // crash right after it.
    if (set.all) {
        mox_mtx_route_all(static_cast<uint8_t>(set.all_in), em_mtx_echo_others);
    } else {
        // Flattened into output,input byte pairs in output order, at most two bytes for each
        // routable output.
        uint8_t pairs[2 * MOX_Q3_ROUTE_MAX_OUT];
        int len = 0;
        for (int out = 1; out <= MOX_Q3_ROUTE_MAX_OUT; ++out)
            if (set.route[out] != MOX_Q3_ROUTE_UNCHANGED) {
                pairs[len++] = static_cast<uint8_t>(out);
                pairs[len++] = set.route[out];
            }
        // The request text goes along with the pairs so that the matrix service can echo it to the
        // other ports.
        mox_mtx_route_many(pairs, len, text.c_str(), em_mtx_echo_others);
    }
    req.reply(text.c_str());
}

void mox_prtl_q3_get_vid_or_aud(const MOX_Q3_REQ& req)
{
    int out = 0;
    int err = mox_prtl_q3_parse_vid_get(req.params, n_out(), &out);
    if (err != 0)
        return req.err(err);
    if (out != MOX_Q3_PORT_ALL)
        return req.reply_fmt("%d>%d", route_of(out), out);
    std::string list;
    // For three outputs the reply reads like "4>1,2>2,0>3", with no comma before the first pair.
    for (int o = 1, n = n_out(); o <= n; ++o)
        appendf(list, o == 1 ? "%d>%d" : ",%d>%d", route_of(o), o);
    req.reply(list.c_str());
}

void mox_prtl_q3_get_route(const MOX_Q3_REQ& req)
{
    int out = 0;
    int err = mox_prtl_q3_parse_route_get(req.params, n_out(), &out);
    if (err != 0)
        return req.err(err);
    if (out != MOX_Q3_PORT_ALL)
        return req.reply_fmt("1,%d,%d", out, route_of(out));
    // For example "1,*,4,2,0": the layer, the star, then one input per output in output order.
    std::string list = "1,*";
    for (int o = 1, n = n_out(); o <= n; ++o)
        appendf(list, ",%d", route_of(o), 0);
    req.reply(list.c_str());
}

void mox_prtl_q3_set_route(const MOX_Q3_REQ& req)
{
    int out = 0, in = 0;
    int err = mox_prtl_q3_parse_route_set(req.params, n_in(), n_out(), &out, &in);
    if (err != 0)
        return req.err(err);
    // Carried and stored before the reply, as VID.
    if (out != MOX_Q3_PORT_ALL) {
        // The single route is carried and stored before the reply, which echoes the normalized
        // numbers rather than the raw text.
        mox_mtx_route_one(static_cast<uint8_t>(out), static_cast<uint8_t>(in), em_mtx_echo_others);
        return req.reply_fmt("1,%d,%d", out, in);
    }
    mox_mtx_route_all(static_cast<uint8_t>(in), em_mtx_echo_others);
    req.reply_fmt("1,*,%d", in);
}

// ---------------------------------------------------------------------------
// Presets

void mox_prtl_q3_get_info_prest(const MOX_Q3_REQ& req)
{
    // No audio presets are kept, so AUD is always reported as 0.
    req.reply_fmt("VID %d,AUD 0", mox_mac_swmac_get_macro_number_video());
}

void mox_prtl_q3_get_prst_lst(const MOX_Q3_REQ& req)
{
    std::string list;
    // Lists active presets as "1,3,5"; the trailing comma is dropped, and with no active preset
    // the reply is empty.
    for (int n = 1, p = mox_mac_swmac_get_macro_number_video(); n <= p; ++n)
        if (mox_mac_swmac_is_active_video(n) == 1)
            appendf(list, "%d,", n, 0);
    if (!list.empty())
        list.pop_back();
    req.reply(list.c_str());
}

void mox_prtl_q3_set_prst_sto(const MOX_Q3_REQ& req)
{
    int n = 0;
    int err = mox_prtl_q3_parse_preset(req.params, mox_mac_swmac_get_macro_number_video(), &n);
    if (err != 0)
        return req.err(err);
    // Stored first: a reply is a promise the preset survives a crash right
    // after it, and a store that failed must not be reported as done.
    if (mox_mtx_preset_store(n, em_mtx_echo_others) != 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%d", n);
}

void mox_prtl_q3_set_prst_rcl(const MOX_Q3_REQ& req)
{
    int n = 0;
    int err = mox_prtl_q3_parse_preset(req.params, mox_mac_swmac_get_macro_number_video(), &n);
    if (err != 0)
        return req.err(err);
    // The recalled routes are stored before the reply, as VID's; an empty
    // preset changes nothing and is answered all the same.
    mox_mtx_preset_recall(n, em_mtx_echo_others);
    req.reply_fmt("%d", n);
}

void mox_prtl_q3_get_prst_vid(const MOX_Q3_REQ& req)
{
    int n = 0, out = 0;
    int err = mox_prtl_q3_parse_prst_vid(req.params, mox_mac_swmac_get_macro_number_video(), n_out(),
                                         &n, &out);
    if (err != 0)
        return req.err(err);
    // routes[k] holds the input for output k+1, and len is the number of bytes the preset
    // returned.
    uint8_t routes[130];
    int len = 0;
    mox_mac_swmac_get(n, routes, sizeof routes, &len);
    // A preset that returns no routes is answered with a form error.
    if (len <= 0)
        return req.err(em_q3_err_form);
    if (out != MOX_Q3_PORT_ALL) {
        // An output past the stored routes, or one the preset leaves unchanged, gets the literal
        // reply text "ERR 001".
        if (out > len || routes[out - 1] == MOX_Q3_ROUTE_UNCHANGED)
            return req.reply("ERR 001");
        return req.reply_fmt("%d,%d>%d", n, routes[out - 1], out);
    }
    std::string list;
    // Builds replies like "3,2>1,4>3", listing only the outputs the preset sets.
    appendf(list, "%d,", n, 0);
    for (int k = 0; k < len; ++k)
        if (routes[k] != MOX_Q3_ROUTE_UNCHANGED)
            appendf(list, "%d>%d,", routes[k], k + 1);
    // Always removes one character: the list holds at least "N,", so the last comma goes.
    list.pop_back();
    req.reply(list.c_str());
}

// ---------------------------------------------------------------------------
// Signals, displays and HDCP

namespace {

// The DISPLAY? value of an output: 2 a display is connected, 0 none, -1 the
// output cannot tell (inactive card, or a card that detects no load).
int display_value(int out)
{
    if (mox_dev_outport_is_active_board(static_cast<uint8_t>(out)) != 1)
        return -1;
    OUTPORT_LOAD_ACT load = em_outport_load_disable;
    // A failed query and a card that cannot detect its load both map to -1.
    if (mox_dev_outport_get_load_active(static_cast<uint8_t>(out), &load) != 0 ||
        load == em_outport_load_cannot_detect)
        return -1;
    return load == em_outport_load_enable ? 2 : 0;
}

int signal_value(int in)
{
    INPORT_SIGNAL_ACT act = em_inport_signal_disable;
    // The result is not checked; on failure act keeps its disable value, so the port reads as 0.
    mox_dev_inport_get_signal_active(static_cast<uint8_t>(in), &act);
    return act == em_inport_signal_enable ? 1 : 0;
}

// HDCP state of one port for HDCP-STAT?: -1 the port's card is not active.
int hdcp_state(int stage, int id)
{
    // An input's state is the HDCP of its incoming signal, 0 when no signal is present; an
    // output's state is that of its connected load.
    if (stage == 0) {
        if (mox_dev_inport_is_active_board(static_cast<uint8_t>(id)) != 1)
            return -1;
        if (mox_dev_inport_is_signal_active(static_cast<uint8_t>(id)) != 1)
            return 0;
        PORT_HDCP_TYPE h = em_port_HDCP_disable;
        mox_dev_inport_get_signal_hdcp(static_cast<uint8_t>(id), &h);
        return h;
    }
    if (mox_dev_outport_is_active_board(static_cast<uint8_t>(id)) != 1)
        return -1;
    uint8_t type = 0;
    mox_dev_outport_get_board_type(static_cast<uint8_t>(id), &type);
    // Cards whose type says they have no sink HDCP always report 0, whether or not a load is
    // present.
    if (mox_btype_has(type, em_btype_cap_no_sink_hdcp))
        return 0;
    if (mox_dev_outport_is_load_active(static_cast<uint8_t>(id)) != 1)
        return 0;
    PORT_HDCP_TYPE h = em_port_HDCP_disable;
    mox_dev_outport_get_load_hdcp(static_cast<uint8_t>(id), &h);
    return h;
}

}  // namespace

void mox_prtl_q3_get_signal(const MOX_Q3_REQ& req)
{
    int in = 0;
    int err = mox_prtl_q3_parse_port_query(req.params, n_in(), &in);
    if (err != 0)
        return req.err(err);
    if (in == MOX_Q3_PORT_ALL) {
        // The all-inputs form answers every input, inactive cards included, while the single form
        // below refuses an inactive card.
        for (int i = 1, n = n_in(); i <= n; ++i)
            req.reply_fmt("%d,%d", i, signal_value(i));
        return;
    }
    if (mox_dev_inport_is_active_board(static_cast<uint8_t>(in)) != 1)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%d,%d", in, signal_value(in));
}

void mox_prtl_q3_get_display(const MOX_Q3_REQ& req)
{
    int out = 0;
    int err = mox_prtl_q3_parse_port_query(req.params, n_out(), &out);
    if (err != 0)
        return req.err(err);
    if (out != MOX_Q3_PORT_ALL) {
        int v = display_value(out);
        if (v < 0)
            return req.err(em_q3_err_hw);
        return req.reply_fmt("%d,%d", out, v);
    }
    // One line per output, with an error line in place of any output whose card cannot tell.
    for (int o = 1, n = n_out(); o <= n; ++o) {
        int v = display_value(o);
        if (v < 0)
            req.err(em_q3_err_hw);
        else
            req.reply_fmt("%d,%d", o, v);
    }
}

void mox_prtl_q3_get_hdcp_mode(const MOX_Q3_REQ& req)
{
    int in = 0;
    int err = mox_prtl_q3_parse_hdcp_mod_get(req.params, n_in(), &in);
    if (err != 0)
        return req.err(err);
    uint8_t phy = static_cast<uint8_t>(in);
    if (mox_dev_inport_is_active_board(phy) != 1)
        return req.err(em_q3_err_hw);
    // An active input card without an HDCP setting is a range error rather than a hardware error.
    if (mox_dst_inport_has_HDCP_setting(phy) != 1)
        return req.err(em_q3_err_range);
    uint8_t mode = 0;
    if (mox_dst_get_inport_HDCP(phy, &mode) != 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%d,%d", in, mode);
}

void mox_prtl_q3_set_hdcp_mode(const MOX_Q3_REQ& req)
{
    int in = 0, mode = 0;
    int err = mox_prtl_q3_parse_hdcp_mod_set(req.params, n_in(), &in, &mode);
    if (err != 0)
        return req.err(err);
    uint8_t phy = static_cast<uint8_t>(in);
    // The checks short-circuit, so the setting goes out only to an active card that has an HDCP
    // setting, and a failed write is a hardware error.
    if (mox_dev_inport_is_active_board(phy) != 1 || mox_dst_inport_has_HDCP_setting(phy) != 1 ||
        mox_mtx_in_hdcp(phy, static_cast<uint8_t>(mode)) != 0)
        return req.err(em_q3_err_hw);
    req.reply_fmt("%d,%d", in, mode);
}

void mox_prtl_q3_get_hdcp_state(const MOX_Q3_REQ& req)
{
    int stage = 0, id = 0;
    int err = mox_prtl_q3_parse_hdcp_stat(req.params, &stage, &id);
    if (err != 0)
        return req.err(err);
    if (id != MOX_Q3_PORT_ALL) {
        int v = hdcp_state(stage, id);
        if (v < 0)
            return req.err(em_q3_err_hw);
        return req.reply_fmt("%d,%d,%d", stage, id, v);
    }
    // In the all form an inactive port shows "ERR 034" within its own line, so the list keeps one
    // line per port.
    for (int i = 1, n = stage == 0 ? n_in() : n_out(); i <= n; ++i) {
        int v = hdcp_state(stage, i);
        if (v < 0)
            req.reply_fmt("%d,%d,ERR 034", stage, i);
        else
            req.reply_fmt("%d,%d,%d", stage, i, v);
    }
}

// ---------------------------------------------------------------------------
// Front panel

void mox_prtl_q3_get_lock_fp(const MOX_Q3_REQ& req)
{
    uint8_t lock = 0;
    mox_dev_get_KB_lock_state(&lock);
    // Only bit 0 of the lock state is reported.
    req.reply((lock & 1) != 0 ? "ON" : "OFF");
}

void mox_prtl_q3_set_lock_fp(const MOX_Q3_REQ& req)
{
    int lock = 0;
    int err = mox_prtl_q3_parse_lock_fp(req.params, &lock);
    if (err != 0)
        return req.err(err);
    // The panel learns it from the lock frame; the Q3 client gets no reply.
    mox_dst_kb_lock_opt(static_cast<uint8_t>(lock));
}

void mox_prtl_q3_set_idv(const MOX_Q3_REQ& req)
{
    // Panel frame "identify": the panel blinks its LEDs.
    static const char kIdentify[] = {'\xEB', '\x90', '\xE3', '\x02', '\x02', '\x00', '\x0F'};
    // The bytes go unchanged to the ports running the panel protocol, and sizeof counts exactly
    // the seven listed bytes because the array has no terminator.
    mox_ctc_broadcast(0, em_prtl_type_moxa, kIdentify, sizeof kIdentify, nullptr);
    req.reply("OK");
}
