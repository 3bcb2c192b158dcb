// Configuration import: the walk that compares an upload with the device's
// own file, block by block, and records every problem under its key path.
// What differs goes to the device through mox_iap_json_apply.cpp.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "mox_basetool.h"
#include "mox_iap_json_walk.h"
#include "mox_net.h"
#include "mox_portobj.h"

// Walks the uploaded document against the device's own one. data_ergodic checks the header
// members, then block_data visits matrix, card, port, switch and communication in that order; each
// handler matches remote list entries to local ones by slot, index, id, position or ifname. Every
// problem goes through record under the key path that nested KeyScope objects extend, and most
// handlers then move on to the next entry rather than stop. Analyz carries state between blocks:
// force_flag from the header gates address changes, card_flag from the card block shuts out the
// ports of failed cards, and edid and port_argvs collect work applied after the walk. Other
// differing settings are applied as soon as they are found.
#define JLOG(fmt, ...) syslog(LOG_KERN | LOG_DEBUG, "iap_json  func=[%s]" fmt, __func__, ##__VA_ARGS__)

namespace iapjson {
namespace {

// Each entry is a member name, its expected kind and a flag. The flag is only read by check_keys
// and analyze_set_comm_ser; here only the names and kinds are used.
const KeyType k_card_keys[] = {{"slot", kStr, false},    {"type", kInt, false},
                               {"name", kStr, false},    {"fw_info", kArr, false},
                               {"portnumber", kInt, false}, {"dlink", kInt, false},
                               {"Ethernet", kArr, false}};
// The set flag marks dhcp, tcp and udp as values allowed to differ, though check_keys already lets
// every member after the first differ.
const KeyType k_eth_keys[] = {{"ifname", kStr, false}, {"mac", kStr, false}, {"ip", kStr, false},
                              {"mask", kStr, false},   {"gate", kStr, false}, {"dhcp", kInt, true},
                              {"tcp", kInt, true},     {"udp", kInt, true}};
// speed is the only member flagged, so analyze_set_comm_ser demands every other member be equal.
const KeyType k_com_keys[] = {{"ifname", kStr, false},  {"type", kStr, false},
                              {"speed", kInt, true},    {"databits", kInt, false},
                              {"stopbits", kInt, false}, {"parity", kInt, false}};

// ---------------------------------------------------------------------------
// Safe access: no jsoncpp call below may throw on a value of the wrong type.

bool is_kind(const Json::Value& v, Kind k)
{
    switch (k) {
    case kInt:
        return v.isInt();
    case kStr:
        return v.isString();
    case kArr:
        return v.isArray();
    }
    return false;
}

// Checks run remote presence, remote kind, local presence, local kind, then equality. A remote
// string where an int is wanted gives em_json_remote_type even when the local member is missing.
int check_key(const Json::Value& local, const Json::Value& remote, const char* name, Kind kind)
{
    const Json::Value* r = member(remote, name);
    if (r == nullptr)
        return em_json_remote_lacks;
    if (!is_kind(*r, kind))
        return em_json_remote_type;
    const Json::Value* l = member(local, name);
    if (l == nullptr)
        return em_json_local_lacks;
    if (!is_kind(*l, kind))
        return em_json_local_type;
    return *l == *r ? 0 : em_json_differs;
}

// A list longer than any device's is not walked: recorded once, skipped.
bool too_long(Analyz& s, const Json::Value& list)
{
    // Lists of up to MOX_IAP_JSON_MAX_ENTRIES (256) entries are walked; one more is rejected.
    if (list.size() <= MOX_IAP_JSON_MAX_ENTRIES)
        return false;
    record(s, em_json_bad_value);
    return true;
}

// A block that is a list on both sides and not too long; else its error is recorded.
bool lists_to_walk(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (!remote.isArray()) {
        record(s, em_json_remote_type);
        return false;
    }
    if (!local.isArray()) {
        record(s, em_json_local_type);
        return false;
    }
    // Also false after a recorded type error; callers then return 0, so the walk goes on with the
    // next block.
    return !too_long(s, remote);
}

int int_of(const Json::Value& v, const char* name, int def = 0)
{
    const Json::Value* m = member(v, name);
    // Absent or non-int members give the default: "5" as a string yields def, not 5.
    return m != nullptr && m->isInt() ? m->asInt() : def;
}

std::string str_of(const Json::Value& v, const char* name)
{
    const Json::Value* m = member(v, name);
    return m != nullptr && m->isString() ? m->asString() : std::string();
}

// Every remote member must exist locally.
int all_members_local(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    // A remote that is not an object passes. Only the first missing member is recorded before
    // returning.
    if (!remote.isObject())
        return 0;
    for (const std::string& name : remote.getMemberNames()) {
        if (member(local, name.c_str()) == nullptr) {
            KeyScope k(s, {name});
            record(s, em_json_not_found);
            return em_json_not_found;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Header and matrix

int block_header(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    int r = 0;
    // Equal values pass whatever their type.
    if (local == remote) {
        r = 0;
    } else if (local.isString()) {
        if (!remote.isString())
            r = em_json_remote_lacks;
        else if (local.asString() == "matrix configuration" || local.asString() == "1.0.0")
            r = em_json_remote_type;
    } else if (local.isInt()) {
        // Differing ints pass; only a non-int remote is rejected.
        if (!remote.isInt())
            r = em_json_remote_lacks;
    }
    // A key path of one element means this call is for the top-level "force-setting". The flag is
    // set even when nothing differs, and it is 1 only for an int 1.
    if (r == 0 && s.key.size() == 1 && s.key[0] == "force-setting")
        s.force_flag = remote.isInt() && remote.asInt() == 1 ? 1 : 0;
    if (r != 0)
        record(s, r);
    return r;
}

bool machine_name_ok(const std::string& n)
{
    // 1 to 15 characters, upper-case letters, digits, '-' and '_', with neither '-' nor '_' at
    // either end: "LAB-01" passes, "-LAB" and "LAB_" do not.
    if (n.empty() || n.size() > 15 || n.front() == '-' || n.front() == '_' || n.back() == '-' ||
        n.back() == '_')
        return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string upper(std::string t, size_t max)
{
    // Truncates before upper-casing, so an overlong name keeps its length up to 31 and still fails
    // machine_name_ok.
    if (t.size() > max)
        t.resize(max);
    for (char& c : t)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return t;
}

int block_data_matrix(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    // Works on a copy so the model can be upper-cased before comparing. The local model must
    // already be upper case to match.
    Json::Value rem = remote;
    if (rem.isObject()) {
        // find takes a begin/end pointer pair. The const_cast writes into this function's own
        // copy.
        Json::Value* model = const_cast<Json::Value*>(rem.find("model", "model" + 5));
        if (model != nullptr && model->isString())
            *model = upper(model->asString(), 31);
    }
    static const struct {
        const char* name;
        Kind kind;
    } same[] = {{"model", kStr}, {"version", kStr}, {"type", kInt}};
    // Any difference here, including em_json_differs, ends the block. The returned code is
    // negative, so block_data stops before the cards.
    for (const auto& m : same) {
        int r = check_key(local, rem, m.name, m.kind);
        if (r != 0) {
            KeyScope k(s, {m.name});
            record(s, r);
            return r;
        }
    }
    {
        KeyScope k(s, {"name"});
        int r = check_key(local, rem, "name", kStr);
        // Only a differing name is applied: "lab-01" becomes "LAB-01", passes the check and is
        // written. A name that fails the check is recorded as em_json_bad_value.
        if (r == em_json_differs) {
            std::string name = upper(str_of(rem, "name"), 31);
            if (!machine_name_ok(name)) {
                r = em_json_bad_value;
            } else {
                r = apply_machine_name(name);
            }
        }
        if (r != 0) {
            record(s, r);
            return r;
        }
    }
    return all_members_local(s, local, rem);
}

// ---------------------------------------------------------------------------
// Cards

int analyze_set_card(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    int r = check_key(local, remote, "type", kInt);
    if (r == 0 || r == em_json_differs) {
        int rt = int_of(remote, "type");
        // A remote type equal to one of these codes reports that code. Any other differing type
        // stays em_json_differs and fails the card.
        if (rt == em_json_card_error)
            r = em_json_card_error;
        else if (rt == em_json_card_link_error)
            r = em_json_card_link_error;
    }
    if (r != 0) {
        KeyScope k(s, {"type"});
        record(s, r);
        return r;
    }
    for (const KeyType& kt : k_card_keys) {
        // slot was matched by the caller and type was checked above; every other member must be
        // equal.
        if (strcmp(kt.key, "slot") == 0 || strcmp(kt.key, "type") == 0)
            continue;
        r = check_key(local, remote, kt.key, kt.kind);
        if (r != 0) {
            syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]key=%s type=%d,err=%d\n", __func__, kt.key,
                   static_cast<int>(kt.kind), r);
            KeyScope k(s, {kt.key});
            record(s, r);
            return r;
        }
    }
    return all_members_local(s, local, remote);
}

int block_data_card(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (!lists_to_walk(s, local, remote))
        return 0;
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        const Json::Value& re = remote[i];
        const Json::Value* slot = member(re, "slot");
        // Without a usable slot the entry's path uses "-1" in place of its number.
        if (slot == nullptr || !slot->isInt()) {
            KeyScope k(s, {"-1", "slot"});
            record(s, slot == nullptr ? em_json_remote_lacks : em_json_remote_type);
            continue;
        }
        int sl = slot->asInt();
        // Slots 1 ... 17 map to card_flag[0 ... 16].
        if (sl < 1 || sl > 17) {
            KeyScope k(s, {std::to_string(sl), "slot"});
            record(s, em_json_bad_value);
            continue;
        }
        KeyScope k(s, {std::to_string(sl)});
        const Json::Value* match = nullptr;
        Json::ArrayIndex li = 0;
        bool stop = false;
        // A local entry with no int slot before the match abandons this remote entry after
        // recording it.
        for (; li < local.size() && !stop; ++li) {
            const Json::Value* ls = member(local[li], "slot");
            if (ls == nullptr || !ls->isInt()) {
                record(s, em_json_local_type);
                stop = true;
            } else if (ls->asInt() == sl) {
                match = &local[li];
                break;
            }
        }
        if (stop)
            continue;
        if (match == nullptr) {
            record(s, em_json_not_found);
            // Flagging the slot with 251 (any non-zero value) makes block_data_port skip every
            // port of that card.
            s.card_flag[sl - 1] = 251;
            continue;
        }
        JLOG("compare card load_index =[%d],local_index=[%d],slotid =[%d]\n", static_cast<int>(i),
             static_cast<int>(li), sl);
        if (analyze_set_card(s, *match, re) != 0)
            s.card_flag[sl - 1] = 251;
    }
    return 0;
}

void port_args_save(Analyz& s, int io, int port, int sid, int v)
{
    // The shape written here is what apply_kept_port_params reads back.
    Json::Value a(Json::objectValue);
    a["io"] = io;
    a["portid"] = port;
    a["param"]["sid"] = sid;
    a["param"]["value"] = v;
    s.port_argvs.append(a);
}

bool hex_edid(const std::string& t)
{
    // Exactly 512 hex digits are accepted; edid_set decodes them.
    if (t.size() != 512)
        return false;
    for (char c : t)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

int analyze_set_port(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    static const struct {
        const char* name;
        Kind kind;
    } ident[] = {{"index", kInt}, {"dir", kStr}, {"type", kStr}, {"typeid", kInt}};
    for (const auto& m : ident) {
        int r = check_key(local, remote, m.name, m.kind);
        if (r != 0) {
            KeyScope k(s, {m.name});
            record(s, r);
            return r;
        }
    }
    std::string dir = str_of(remote, "dir");
    // Any dir other than "in" is treated as output for the parameter writes.
    int io = dir == "in" ? 0 : 1;
    // The port's typeid is the port number handed to the device layer and the key under which its
    // EDID is stored.
    int typeid_ = int_of(remote, "typeid");
    for (const std::string& name : remote.getMemberNames()) {
        const Json::Value& rm = remote[name];
        // Only objects with exactly two members (sid and value) are parameters; the readings
        // Temperature and Voltage are never written.
        if (name == "Temperature" || name == "Voltage" || !rm.isObject() || rm.size() != 2)
            continue;
        KeyScope k(s, {name});
        if (name == "EDID") {
            if (dir == "out")
                continue;
            if (dir != "in") {
                record(s, em_json_remote_type);
                continue;
            }
            const Json::Value* rv = member(rm, "value");
            const Json::Value* rs = member(rm, "sid");
            if (rv == nullptr || rs == nullptr || !rv->isString() || !rs->isInt()) {
                record(s, rv == nullptr || rs == nullptr ? em_json_remote_lacks : em_json_remote_type);
                continue;
            }
            // An EDID carrying another sid is rejected rather than written.
            if (rs->asInt() != MOX_POBJ_SID_EDID) {
                KeyScope k2(s, {"sid"});
                record(s, em_json_differs);
                continue;
            }
            const Json::Value* le = member(local, "EDID");
            if (le != nullptr) {
                const Json::Value* lv = member(*le, "value");
                const Json::Value* ls = member(*le, "sid");
                if (lv == nullptr || ls == nullptr || !lv->isString() || !ls->isInt()) {
                    record(s, lv == nullptr || ls == nullptr ? em_json_local_lacks : em_json_local_type);
                    continue;
                }
                // An identical local EDID needs no write. When the local port has no EDID at all,
                // the remote one is stored.
                if (*le == rm)
                    continue;
            }
            if (!hex_edid(rv->asString())) {
                KeyScope k2(s, {"value"});
                record(s, em_json_bad_value);
                continue;
            }
            std::string key = std::to_string(typeid_);
            // The edid map is keyed by port number as text, which edid_set looks up.
            if (!s.edid.isMember(key))  // the first entry per port wins
                s.edid[key] = rv->asString();
            continue;
        }
        // Members without sid or value are not parameters and are passed over silently.
        const Json::Value* rs = member(rm, "sid");
        if (rs == nullptr)
            continue;
        if (!rs->isInt()) {
            KeyScope k2(s, {"sid"});
            record(s, em_json_remote_type);
            continue;
        }
        const Json::Value* rv = member(rm, "value");
        if (rv == nullptr)
            continue;
        if (!rv->isInt()) {
            KeyScope k2(s, {"value"});
            record(s, em_json_remote_type);
            continue;
        }
        // Parameters the local file lacks are queued and written by apply_kept_port_params after
        // the walk.
        const Json::Value* lm = member(local, name.c_str());
        if (lm == nullptr) {
            port_args_save(s, io, typeid_, rs->asInt(), rv->asInt());
            continue;
        }
        const Json::Value* ls = member(*lm, "sid");
        if (ls == nullptr || !ls->isInt()) {
            record(s, ls == nullptr ? em_json_local_lacks : em_json_local_type);
            continue;
        }
        if (ls->asInt() != rs->asInt()) {
            record(s, em_json_differs);
            continue;
        }
        const Json::Value* lv = member(*lm, "value");
        // The local value may be a double, but it must be numeric if present.
        if (lv != nullptr && !lv->isInt() && !lv->isDouble()) {
            record(s, em_json_local_type);
            continue;
        }
        if (*lm == rm)
            continue;
        JLOG("set name = %s , sid= %d , value= %d", name.c_str(), rs->asInt(), rv->asInt());
        // Written immediately, with a 200 ms pause after each accepted write.
        int r = apply_port_param(io, typeid_, rs->asInt(), rv->asInt());
        if (r == 0)
            s.wait(200);
        else
            record(s, r);
    }
    // AudioMute is queued whenever it is well typed, changed or not, so apply_kept_port_params
    // writes it again after everything else.
    const Json::Value* am = member(remote, "AudioMute");
    if (am != nullptr) {
        const Json::Value* as = member(*am, "sid");
        const Json::Value* av = member(*am, "value");
        if (as != nullptr && av != nullptr && as->isInt() && av->isInt())
            port_args_save(s, io, typeid_, as->asInt(), av->asInt());
    }
    return 0;
}

int block_data_port(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (!lists_to_walk(s, local, remote))
        return 0;
    // Index range 1 ... 2 * (dev_type + 1); dev_type 63 allows 1 ... 128.
    const int max_index = 2 * (s.dev_type + 1);
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        const Json::Value& re = remote[i];
        const Json::Value* ix = member(re, "index");
        int code = ix == nullptr ? em_json_remote_lacks : !ix->isInt() ? em_json_remote_type : 0;
        if (code == 0 && (ix->asInt() < 1 || ix->asInt() > max_index))
            code = em_json_bad_value;
        if (code != 0) {
            KeyScope k(s, {"-1", "index"});
            record(s, code);
            continue;
        }
        int index = ix->asInt();
        // With 4 ports per card, index 10 belongs to card 2 (slot 3). A zero per-card count is
        // treated as 1 to avoid dividing by zero.
        int card = (index - 1) / (s.port_of_each_card ? s.port_of_each_card : 1);
        // Ports of a card that failed in the card block are recorded as differing and left
        // untouched.
        if (card >= 0 && card < 17 && s.card_flag[card] != 0) {
            KeyScope k(s, {std::to_string(index)});
            record(s, em_json_differs);
            continue;
        }
        const Json::Value* match = nullptr;
        Json::ArrayIndex li = 0;
        bool stop = false;
        for (; li < local.size(); ++li) {
            const Json::Value* lx = member(local[li], "index");
            if (lx == nullptr || !lx->isInt()) {
                stop = true;
                break;
            }
            if (lx->asInt() == index) {
                match = &local[li];
                break;
            }
        }
        KeyScope k(s, {std::to_string(index)});
        // A local entry without an int index ends this side's list, including remote entries not
        // yet visited.
        if (stop) {
            record(s, em_json_local_type);
            return 0;
        }
        if (match == nullptr) {
            record(s, em_json_not_found);
            continue;
        }
        // Identical ports need no work.
        if (*match == re)
            continue;
        // The port's result is only logged; its problems were already recorded inside.
        int r = analyze_set_port(s, *match, re);
        JLOG("compare port load_index=%d,local_index=%d,portid=%d,res=%d\n", static_cast<int>(i),
             static_cast<int>(li), index, r);
    }
    return 0;
}

int block_data_port_io(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    // A side missing from either file is recorded and the other side is still walked.
    for (const char* side : {"in", "out"}) {
        KeyScope k(s, {side});
        const Json::Value* r = member(remote, side);
        const Json::Value* l = member(local, side);
        if (r == nullptr || l == nullptr) {
            record(s, r == nullptr ? em_json_remote_lacks : em_json_local_lacks);
            continue;
        }
        block_data_port(s, *l, *r);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Switch

// type "v", out in 1 ... n + 1, input in lo ... n + 1; problems recorded.
bool route_entry(Analyz& s, const Json::Value& local, const Json::Value& remote, int in_lo, int* out,
                 int* in)
{
    // The kinds must agree, but the values may differ; those are checked against ranges below.
    static const struct {
        const char* name;
        Kind kind;
    } m[] = {{"type", kStr}, {"out", kInt}, {"in", kInt}};
    for (const auto& x : m) {
        int r = check_key(local, remote, x.name, x.kind);
        if (r != 0 && r != em_json_differs) {
            KeyScope k(s, {x.name});
            record(s, r);
            return false;
        }
    }
    *out = int_of(remote, "out");
    *in = int_of(remote, "in");
    // With dev_type 7, out must be 1 ... 8 and in must be in_lo ... 8, with in_lo = 0 for routes
    // and -1 for presets. Only the first bad member is named.
    const char* bad = str_of(remote, "type") != "v"                  ? "type"
                      : *out < 1 || *out > s.dev_type + 1            ? "out"
                      : *in < in_lo || *in > s.dev_type + 1          ? "in"
                                                                     : nullptr;
    if (bad != nullptr) {
        KeyScope k(s, {bad});
        record(s, em_json_bad_value);
        return false;
    }
    return true;
}

int block_switch_routing(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (local == remote)
        return 0;
    // Routes are compared by position. A remote route past the end of the local list is checked
    // against this null value.
    static const Json::Value none;
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        KeyScope k(s, {std::to_string(i)});
        const Json::Value& l = i < local.size() ? local[i] : none;
        int out = 0, in = 0;
        if (!route_entry(s, l, remote[i], 0, &out, &in))
            continue;
        // Unchanged routes are not rewritten.
        if (l == remote[i])
            continue;
        JLOG("set sw %d>%d\n", in, out);
        if (apply_route(out, in) != 0)
            record(s, em_json_set_failed);
    }
    return 0;
}

int analyze_set_switch_presets(Analyz& s, int id, const Json::Value& local, const Json::Value& remote)
{
    const Json::Value* rv = member(remote, "value");
    const Json::Value* lv = member(local, "value");
    if (rv == nullptr || !rv->isArray()) {
        KeyScope k(s, {"value"});
        record(s, rv == nullptr ? em_json_remote_lacks : em_json_remote_type);
        return -1;
    }
    // An identical value list leaves the preset alone.
    if (lv != nullptr && *lv == *rv) {
        JLOG("presetid %d  comment\n", id);
        return 0;
    }
    const int n_out = s.dev_type + 1;
    // More entries than outputs is rejected before anything is written.
    if (static_cast<int>(rv->size()) > n_out) {
        KeyScope k(s, {"value"});
        record(s, em_json_bad_value);
        return -1;
    }
    static const Json::Value none;
    // One byte per output; 0xFF means the output keeps its route.
    std::vector<uint8_t> buf(static_cast<size_t>(n_out), 0xFF);
    int keep = 0;
    for (Json::ArrayIndex j = 0; j < rv->size(); ++j) {
        KeyScope k(s, {"value", std::to_string(j)});
        const Json::Value& l = lv != nullptr && lv->isArray() && j < lv->size() ? (*lv)[j] : none;
        int out = 0, in = 0;
        // Local entries only check the kinds; the value may differ.
        if (!route_entry(s, l.isNull() ? (*rv)[j] : l, (*rv)[j], -1, &out, &in))
            return -1;
        // An input of -1 keeps the output; these are counted to detect an all-keep preset.
        if (in == -1)
            ++keep;
        // With dev_type 3, entries {out 1, in 2} and {out 2, in -1} give {2, 0xFF, 0xFF, 0xFF}.
        // One bad entry earlier returns before any write. A repeated out takes the later input.
        buf[static_cast<size_t>(out - 1)] = in == -1 ? 0xFF : static_cast<uint8_t>(in);
    }
    JLOG("presetid =%d\n", id);
    // Only when every entry is -1 is the preset cleared instead.
    if (apply_preset(id, buf, keep == static_cast<int>(rv->size())) != 0) {
        record(s, em_json_set_failed);
        return em_json_set_failed;
    }
    return 0;
}

int block_switch_presets(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (local == remote) {
        JLOG("remote==local \n");
        return 0;
    }
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        const Json::Value* id = member(remote[i], "id");
        // A non-int id is recorded as a bad value. Ids run 1 ... 60.
        int code = id == nullptr ? em_json_remote_lacks : !id->isInt() ? em_json_bad_value : 0;
        if (code == 0 && (id->asInt() < 1 || id->asInt() > 60))
            code = em_json_bad_value;
        if (code != 0) {
            KeyScope k(s, {std::to_string(i), "id"});
            record(s, code);
            continue;
        }
        const Json::Value* match = nullptr;
        // The loop does not stop at a match, so the last local entry with that id is used.
        for (const Json::Value& l : local)
            if (int_of(l, "id", -1) == id->asInt())
                match = &l;
        KeyScope k(s, {std::to_string(id->asInt())});
        if (match == nullptr) {
            KeyScope k2(s, {"id"});
            record(s, em_json_not_found);
            continue;
        }
        // The preset's result is ignored and the next preset is still handled.
        analyze_set_switch_presets(s, id->asInt(), *match, remote[i]);
    }
    return 0;
}

int block_data_switch(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    static const struct {
        const char* name;
        int (*handle)(Analyz&, const Json::Value&, const Json::Value&);
    } list[] = {{"routing", block_switch_routing}, {"presets", block_switch_presets}};
    for (const auto& b : list) {
        KeyScope k(s, {b.name});
        // Both sides must hold a list; differing contents are what the handler works through.
        int r = check_key(local, remote, b.name, kArr);
        if (r != 0 && r != em_json_differs) {
            record(s, r);
            continue;
        }
        // An overlong list is recorded by too_long and its handler is skipped.
        if (!too_long(s, remote[b.name]))
            b.handle(s, local[b.name], remote[b.name]);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Communication

// "192.168.1.2" -> "192.168.001.002"; false when it is no address of the type.
bool format_ip(int type, const std::string& t, int v[4], char* out)
{
    if (mox_btool_check_net_arg_str(type, t.c_str(), ".") != 0 || mox_net_parse_addr(t.c_str(), v) != 0)
        return false;
    // out must hold 16 bytes: four three-digit fields, three dots and the terminator.
    snprintf(out, 16, "%03d.%03d.%03d.%03d", v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF, v[3] & 0xFF);
    return true;
}

int check_keys(Analyz& s, const Json::Value& local, const Json::Value& remote, const KeyType* list,
               size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int r = check_key(local, remote, list[i].key, list[i].kind);
        // The first member (ifname) must be equal. Later members, or any with the set flag, may
        // differ, but presence and kind errors always fail.
        if (r == 0 || (r == em_json_differs && (list[i].set || i > 0)))
            continue;
        KeyScope k(s, {list[i].key});
        record(s, r);
        return r;
    }
    return 0;
}

int analyze_set_comm_eth(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (check_keys(s, local, remote, k_eth_keys, sizeof k_eth_keys / sizeof k_eth_keys[0]) != 0)
        return -1;
    // MAC and addresses change only when the header set force-setting to 1; otherwise they are
    // ignored.
    if (s.force_flag == 1) {
        std::string mac = str_of(remote, "mac");
        if (mox_btool_check_net_arg_str(em_net_arg_mac, mac.c_str(), "-") != 0) {
            KeyScope k(s, {"mac"});
            record(s, em_json_bad_value);
            return em_json_bad_value;
        }
        // The MAC is applied before the addresses are checked, so a rejected address leaves a new
        // MAC in place.
        if (mac != str_of(local, "mac"))
            apply_mac(s, mac);
        int ip[4], mask[4], gate[4];
        char a[16], m[16], g[16];
        bool ok = format_ip(em_net_arg_ip, str_of(remote, "ip"), ip, a) &&
                  format_ip(em_net_arg_mask, str_of(remote, "mask"), mask, m) &&
                  format_ip(em_net_arg_gateway, str_of(remote, "gate"), gate, g);
        if (ok) {
            bool same_net = true, same = true;
            for (int i = 0; i < 4; ++i) {
                same_net = same_net && (ip[i] & mask[i]) == (gate[i] & mask[i]);
                same = same && ip[i] == gate[i];
            }
            ok = same_net && !same;
        }
        // The three addresses share one key path, since the check covers them together.
        KeyScope k(s, {"ip_mask_gate"});
        if (!ok) {
            record(s, em_json_bad_value);
            return em_json_bad_value;
        }
        // Under force all three are written even when unchanged.
        if (apply_addresses(a, m, g) != 0) {
            record(s, em_json_set_failed);
            return em_json_set_failed;
        }
    }
    int dhcp = int_of(remote, "dhcp"), tcp = int_of(remote, "tcp"), udp = int_of(remote, "udp");
    const struct {
        const char* name;
        bool ok;
        int value;
        int row;
    } rows[] = {{"dhcp", dhcp == 0 || dhcp == 1, dhcp, MOX_NET_ROW_DHCP},
                {"tcp", tcp >= 1 && tcp <= 65535, tcp, MOX_NET_ROW_TCP},
                {"udp", udp >= 1 && udp <= 65535 && udp != tcp, udp, MOX_NET_ROW_UDP}};
    // All three values are checked before any is written: dhcp 0 or 1, tcp and udp 1 ... 65535,
    // and udp unequal to tcp.
    for (const auto& r : rows) {
        if (!r.ok) {
            KeyScope k(s, {r.name});
            record(s, em_json_bad_value);
            return em_json_bad_value;
        }
    }
    for (const auto& r : rows) {
        // Only changed rows are written. A local row that is missing or not an int reads as -1 and
        // is always written.
        if (r.value == int_of(local, r.name, -1))
            continue;
        if (apply_net_row(r.row, r.value) != 0) {
            KeyScope k(s, {r.name});
            record(s, em_json_set_failed);
            return em_json_set_failed;
        }
    }
    return all_members_local(s, local, remote);
}

int analyze_set_comm_ser(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (check_keys(s, local, remote, k_com_keys, sizeof k_com_keys / sizeof k_com_keys[0]) != 0)
        return -1;
    // Only speed may differ.
    for (const KeyType& kt : k_com_keys) {
        // Every member without the set flag must be equal; the first that differs is recorded and
        // ends the entry.
        if (kt.set || check_key(local, remote, kt.key, kt.kind) == 0)
            continue;
        KeyScope k(s, {kt.key});
        record(s, em_json_differs);
        return em_json_differs;
    }
    int speed = int_of(remote, "speed");
    KeyScope k(s, {"speed"});
    // Only these five speeds are accepted.
    if (speed != 9600 && speed != 19200 && speed != 38400 && speed != 57600 && speed != 115200) {
        record(s, em_json_bad_value);
        return em_json_bad_value;
    }
    // The speed is written only when it differs from the local one.
    if (speed != int_of(local, "speed") && apply_uart_speed(speed) != 0) {
        record(s, em_json_set_failed);
        return em_json_set_failed;
    }
    return all_members_local(s, local, remote);
}

int block_data_comm(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    static const struct {
        const char* name;
        int (*handle)(Analyz&, const Json::Value&, const Json::Value&);
    } list[] = {{"Ethernet", analyze_set_comm_eth}, {"serial", analyze_set_comm_ser}};
    for (const auto& b : list) {
        KeyScope k(s, {b.name});
        int r = check_key(local, remote, b.name, kArr);
        if (r != 0 && r != em_json_differs) {
            record(s, r);
            continue;
        }
        const Json::Value& la = local[b.name];
        const Json::Value& ra = remote[b.name];
        if (too_long(s, ra))
            continue;
        for (Json::ArrayIndex i = 0; i < ra.size(); ++i) {
            KeyScope k2(s, {std::to_string(i)});
            // Non-object entries are recorded for Ethernet but passed over silently for serial.
            if (!ra[i].isObject()) {
                if (b.handle != analyze_set_comm_ser)
                    record(s, em_json_remote_type);
                continue;
            }
            const Json::Value* ifn = member(ra[i], "ifname");
            if (ifn == nullptr || !ifn->isString()) {
                KeyScope k3(s, {"ifname"});
                record(s, ifn == nullptr ? em_json_remote_lacks : em_json_remote_type);
                continue;
            }
            const Json::Value* match = nullptr;
            bool stop = false;
            // A local entry without ifname is recorded and the search goes on. A non-string ifname
            // ends the search and skips this remote entry.
            for (const Json::Value& l : la) {
                const Json::Value* lf = member(l, "ifname");
                if (lf == nullptr) {
                    KeyScope k3(s, {"ifname"});
                    record(s, em_json_local_lacks);
                    continue;
                }
                if (!lf->isString()) {
                    KeyScope k3(s, {"ifname"});
                    record(s, em_json_local_type);
                    stop = true;
                    break;
                }
                if (*lf == *ifn) {
                    match = &l;
                    break;
                }
            }
            if (stop)
                continue;
            if (match == nullptr) {
                KeyScope k3(s, {"ifname"});
                record(s, em_json_not_found);
                continue;
            }
            // Identical interfaces need no work.
            if (*match == ra[i])
                continue;
            // The handler's result is ignored; its problems are already recorded.
            b.handle(s, *match, ra[i]);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Walk

using Handler = int (*)(Analyz&, const Json::Value&, const Json::Value&);
struct BlockHandle {
    const char* block;
    Handler handle;
};

int block_data(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    // Blocks run in this order. Among these handlers only block_data_matrix can return a negative
    // code, which stops the rest.
    static const BlockHandle list[] = {{"matrix", block_data_matrix},
                                       {"card", block_data_card},
                                       {"port", block_data_port_io},
                                       {"switch", block_data_switch},
                                       {"communication", block_data_comm}};
    for (const BlockHandle& b : list) {
        KeyScope k(s, {b.block});
        const Json::Value* r = member(remote, b.block);
        const Json::Value* l = member(local, b.block);
        // A block missing from one file is recorded and skipped, unlike a missing header member,
        // which ends the walk.
        if (r == nullptr || l == nullptr) {
            record(s, r == nullptr ? em_json_remote_lacks : em_json_local_lacks);
            continue;
        }
        int res = b.handle(s, *l, *r);
        if (res < 0)
            return res;
    }
    return 0;
}

int data_ergodic(Analyz& s, const Json::Value& remote)
{
    // force-setting comes before data, so force_flag is known when the communication block is
    // reached.
    static const BlockHandle list[] = {{"filename", block_header},
                                       {"fileversion", block_header},
                                       {"manufacturer", block_header},
                                       {"force-setting", block_header},
                                       {"data", block_data}};
    for (const BlockHandle& b : list) {
        KeyScope k(s, {b.block});
        const Json::Value* r = member(remote, b.block);
        const Json::Value* l = member(s.src, b.block);
        // A missing header member or data block ends the walk with its code.
        if (r == nullptr || l == nullptr) {
            int code = r == nullptr ? em_json_remote_lacks : em_json_local_lacks;
            record(s, code);
            return code;
        }
        int res = b.handle(s, *l, *r);
        if (res < 0)
            return res;
    }
    return 0;
}
}  // namespace

// Called once per import with Analyz already holding the local document in src; the result is 0 or
// the first negative code.
int walk(Analyz& s, const Json::Value& remote)
{
    return data_ergodic(s, remote);
}

}  // namespace iapjson
