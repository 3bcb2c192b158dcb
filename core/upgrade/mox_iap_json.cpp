// Configuration import (see mox_iap_json.h).
#include "mox_iap_json.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/json.h>

#include "mox_basetool.h"
#include "mox_cfgfile.h"
#include "mox_ctc.h"
#include "mox_dbase.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate.h"
#include "mox_devstate_cmd.h"
#include "mox_devupdate.h"
#include "mox_file.h"
#include "mox_iap.h"
#include "mox_macro.h"
#include "mox_net.h"
#include "mox_portobj.h"

#define JLOG(fmt, ...) syslog(LOG_KERN | LOG_DEBUG, "iap_json  func=[%s]" fmt, __func__, ##__VA_ARGS__)

namespace {

enum Block { kFile = 0, kHeader = 1, kMatrix = 2, kComm = 3, kSwitch = 4, kCard = 5, kPort = 6 };

struct ErrCode {
    int id;
    const char* text;
};
// The result file's message per code, "%s" is the key name.
const ErrCode k_err_codes[] = {
    {-8, "file format error,bad json;"},
    {-1, "indicate card error"},
    {-2, "indicate card communication error"},
    {-3, "outline"},
    {-4, "%s's value error"},
    {-5, "%s's value different"},
    {-6, "don't find the %s"},
    {-7, "set %s's value error"},
    {-9, "remote lack of %s"},
    {-10, "local lack of %s"},
    {-11, "remote %s's value type error"},
    {-12, "local %s's value type error"},
};
const char* k_err_undefined = "no define this error ,key=%s";

enum Kind { kInt, kStr, kArr };
struct KeyType {
    const char* key;
    Kind kind;
    bool set;  // may differ: taken from the file
};
const KeyType k_card_keys[] = {{"slot", kStr, false},    {"type", kInt, false},
                               {"name", kStr, false},    {"fw_info", kArr, false},
                               {"portnumber", kInt, false}, {"dlink", kInt, false},
                               {"Ethernet", kArr, false}};
const KeyType k_eth_keys[] = {{"ifname", kStr, false}, {"mac", kStr, false}, {"ip", kStr, false},
                              {"mask", kStr, false},   {"gate", kStr, false}, {"dhcp", kInt, true},
                              {"tcp", kInt, true},     {"udp", kInt, true}};
const KeyType k_com_keys[] = {{"ifname", kStr, false},  {"type", kStr, false},
                              {"speed", kInt, true},    {"databits", kInt, false},
                              {"stopbits", kInt, false}, {"parity", kInt, false}};

struct Entry {
    std::string message;
    std::string key;
    int code;  // block * 32 + (-code & 31)
};

// One import's state.
struct Analyz {
    Json::Value src;
    Json::Value edid{Json::objectValue};       // input number -> hex text
    Json::Value port_argvs{Json::arrayValue};  // {io, portid, param{sid, value}}
    std::vector<std::string> key;
    uint16_t dev_type = 16;
    uint16_t port_of_each_card = 2;
    uint8_t card_flag[17] = {};
    int8_t force_flag = 0;
    uint16_t load_f_crc = 0;
    std::string build_time;
    std::vector<Entry> errors, warnings;
    const MoxJsonImportEnv* env = nullptr;

    void wait(int ms) const
    {
        if (env != nullptr && env->wait_ms != nullptr)
            env->wait_ms(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// ---------------------------------------------------------------------------
// Key path

std::string path_of(const Analyz& s)
{
    std::string p = "/";
    for (size_t i = 0; i < s.key.size(); ++i) {
        if (i > 0)
            p += '.';
        p += s.key[i];
    }
    return p;
}

// Adds components for the scope of one check and takes them off again.
struct KeyScope {
    Analyz& s;
    size_t n;
    KeyScope(Analyz& st, std::initializer_list<std::string> parts) : s(st), n(parts.size())
    {
        for (const std::string& p : parts)
            s.key.push_back(p);
    }
    ~KeyScope() { s.key.resize(s.key.size() - n); }
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;
};

std::string getkey(const std::string& path)
{
    if (path == "/")
        return "/";
    size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        return path.substr(dot + 1);
    return path.size() > 1 ? path.substr(1) : path;
}

int getblock(const std::string& path)
{
    static const struct {
        const char* word;
        int block;
    } words[] = {{"matrix", kMatrix}, {"card", kCard}, {"port", kPort}, {"switch", kSwitch},
                 {"communication", kComm}};
    for (const auto& w : words)
        if (path.find(w.word) != std::string::npos)
            return w.block;
    return kHeader;
}

void record_log(Analyz& s, int code, const std::string& path)
{
    int block = code == -8 ? kFile : getblock(path);
    const char* fmt = k_err_undefined;
    for (const ErrCode& e : k_err_codes)
        if (e.id == code)
            fmt = e.text;
    char msg[128];
    std::string name = getkey(path);
    snprintf(msg, sizeof msg, fmt, name.c_str());
    Entry e{msg, path, block * 32 + ((-code) & 31)};
    (block > kMatrix ? s.warnings : s.errors).push_back(e);
}

void record(Analyz& s, int code) { record_log(s, code, path_of(s)); }

// ---------------------------------------------------------------------------
// Safe access: no jsoncpp call below may throw on a value of the wrong type.

const Json::Value* member(const Json::Value& v, const char* name)
{
    if (!v.isObject())
        return nullptr;
    return v.find(name, name + strlen(name));
}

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

int check_key(const Json::Value& local, const Json::Value& remote, const char* name, Kind kind)
{
    const Json::Value* r = member(remote, name);
    if (r == nullptr)
        return -9;
    if (!is_kind(*r, kind))
        return -11;
    const Json::Value* l = member(local, name);
    if (l == nullptr)
        return -10;
    if (!is_kind(*l, kind))
        return -12;
    return *l == *r ? 0 : -5;
}

// A list longer than any device's is not walked: recorded once, skipped.
bool too_long(Analyz& s, const Json::Value& list)
{
    if (list.size() <= MOX_IAP_JSON_MAX_ENTRIES)
        return false;
    record(s, -4);
    return true;
}

// A block that is a list on both sides and not too long; else its error is recorded.
bool lists_to_walk(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (!remote.isArray()) {
        record(s, -11);
        return false;
    }
    if (!local.isArray()) {
        record(s, -12);
        return false;
    }
    return !too_long(s, remote);
}

int int_of(const Json::Value& v, const char* name, int def = 0)
{
    const Json::Value* m = member(v, name);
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
    if (!remote.isObject())
        return 0;
    for (const std::string& name : remote.getMemberNames()) {
        if (member(local, name.c_str()) == nullptr) {
            KeyScope k(s, {name});
            record(s, -6);
            return -6;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Header and matrix

int block_header(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    int r = 0;
    if (local == remote) {
        r = 0;
    } else if (local.isString()) {
        if (!remote.isString())
            r = -9;
        else if (local.asString() == "matrix configuration" || local.asString() == "1.0.0")
            r = -11;
    } else if (local.isInt()) {
        if (!remote.isInt())
            r = -9;
    }
    if (r == 0 && s.key.size() == 1 && s.key[0] == "force-setting")
        s.force_flag = remote.isInt() && remote.asInt() == 1 ? 1 : 0;
    if (r != 0)
        record(s, r);
    return r;
}

bool machine_name_ok(const std::string& n)
{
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
    if (t.size() > max)
        t.resize(max);
    for (char& c : t)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return t;
}

int block_data_matrix(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    Json::Value rem = remote;
    if (rem.isObject()) {
        Json::Value* model = const_cast<Json::Value*>(rem.find("model", "model" + 5));
        if (model != nullptr && model->isString())
            *model = upper(model->asString(), 31);
    }
    static const struct {
        const char* name;
        Kind kind;
    } same[] = {{"model", kStr}, {"version", kStr}, {"type", kInt}};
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
        if (r == -5) {
            std::string name = upper(str_of(rem, "name"), 31);
            if (!machine_name_ok(name)) {
                r = -4;
            } else if (mox_dev_set_machine_name(name.c_str(), static_cast<int>(name.size())) != 0) {
                r = -7;
            } else {
                mox_dup_db_update_device(7);
                r = 0;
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
    if (r == 0 || r == -5) {
        int rt = int_of(remote, "type");
        if (rt == -1)
            r = -1;
        else if (rt == -2)
            r = -2;
    }
    if (r != 0) {
        KeyScope k(s, {"type"});
        record(s, r);
        return r;
    }
    for (const KeyType& kt : k_card_keys) {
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
        if (slot == nullptr || !slot->isInt()) {
            KeyScope k(s, {"-1", "slot"});
            record(s, slot == nullptr ? -9 : -11);
            continue;
        }
        int sl = slot->asInt();
        if (sl < 1 || sl > 17) {
            KeyScope k(s, {std::to_string(sl), "slot"});
            record(s, -4);
            continue;
        }
        KeyScope k(s, {std::to_string(sl)});
        const Json::Value* match = nullptr;
        Json::ArrayIndex li = 0;
        bool stop = false;
        for (; li < local.size() && !stop; ++li) {
            const Json::Value* ls = member(local[li], "slot");
            if (ls == nullptr || !ls->isInt()) {
                record(s, -12);
                stop = true;
            } else if (ls->asInt() == sl) {
                match = &local[li];
                break;
            }
        }
        if (stop)
            continue;
        if (match == nullptr) {
            record(s, -6);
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

// ---------------------------------------------------------------------------
// Port parameters and EDIDs

// The value bytes of sub-function sid for value v on a board of the type;
// the byte count, 0 when the sid is left alone, -4 when out of range.
int param_bytes(uint8_t board_type, int sid, int v, uint8_t* out)
{
    if (sid > 150) {
        if (v < 0 || v > 0x3FFF)
            return -4;
        out[0] = static_cast<uint8_t>((v >> 7) & 0x7F);
        out[1] = static_cast<uint8_t>(v & 0x7F);
        return 2;
    }
    if (sid < 1 || sid == 150)
        return -4;
    int c = mox_pobj_get_subfun_value_bytes(board_type, static_cast<uint8_t>(sid));
    if (c >= 1 && c <= 3) {
        if (v < 0 || v >= (1 << (7 * c)))
            return -4;
        for (int i = 0; i < c; ++i)
            out[i] = static_cast<uint8_t>((v >> (7 * (c - 1 - i))) & 0x7F);
        return c;
    }
    if (c == 0) {
        if (sid != 45)
            return 0;
        if (v < 0 || v > 56)
            return -4;
        memset(out, 0, 9);
        out[v / 7] = static_cast<uint8_t>(1 << (v % 7));
        return 9;
    }
    return -4;
}

int board_type_of(int io, int port, uint8_t* t)
{
    if (port < 1 || port > 255)
        return -1;
    return io == 0 ? mox_dev_inport_get_board_type(static_cast<uint8_t>(port), t)
                   : mox_dev_outport_get_board_type(static_cast<uint8_t>(port), t);
}

// 0 written, -4 out of range, -7 the card refused it.
int write_param(int io, int port, int sid, int v)
{
    uint8_t bt = 0;
    if (board_type_of(io, port, &bt) != 0)
        return -7;
    uint8_t bytes[9];
    int n = param_bytes(bt, sid, v, bytes);
    if (n < 0)
        return -4;
    if (n == 0)
        return 0;
    return mox_dst_user_cmd80_03(static_cast<uint8_t>(io), static_cast<uint8_t>(port),
                                 static_cast<uint8_t>(sid), bytes, n) == 0
               ? 0
               : -7;
}

void port_args_save(Analyz& s, int io, int port, int sid, int v)
{
    Json::Value a(Json::objectValue);
    a["io"] = io;
    a["portid"] = port;
    a["param"]["sid"] = sid;
    a["param"]["value"] = v;
    s.port_argvs.append(a);
}

bool hex_edid(const std::string& t)
{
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
    int io = dir == "in" ? 0 : 1;
    int typeid_ = int_of(remote, "typeid");
    for (const std::string& name : remote.getMemberNames()) {
        const Json::Value& rm = remote[name];
        if (name == "Temperature" || name == "Voltage" || !rm.isObject() || rm.size() != 2)
            continue;
        KeyScope k(s, {name});
        if (name == "EDID") {
            if (dir == "out")
                continue;
            if (dir != "in") {
                record(s, -11);
                continue;
            }
            const Json::Value* rv = member(rm, "value");
            const Json::Value* rs = member(rm, "sid");
            if (rv == nullptr || rs == nullptr || !rv->isString() || !rs->isInt()) {
                record(s, rv == nullptr || rs == nullptr ? -9 : -11);
                continue;
            }
            if (rs->asInt() != 300) {
                KeyScope k2(s, {"sid"});
                record(s, -5);
                continue;
            }
            const Json::Value* le = member(local, "EDID");
            if (le != nullptr) {
                const Json::Value* lv = member(*le, "value");
                const Json::Value* ls = member(*le, "sid");
                if (lv == nullptr || ls == nullptr || !lv->isString() || !ls->isInt()) {
                    record(s, lv == nullptr || ls == nullptr ? -10 : -12);
                    continue;
                }
                if (*le == rm)
                    continue;
            }
            if (!hex_edid(rv->asString())) {
                KeyScope k2(s, {"value"});
                record(s, -4);
                continue;
            }
            std::string key = std::to_string(typeid_);
            if (!s.edid.isMember(key))  // the first entry per port wins
                s.edid[key] = rv->asString();
            continue;
        }
        const Json::Value* rs = member(rm, "sid");
        if (rs == nullptr)
            continue;
        if (!rs->isInt()) {
            KeyScope k2(s, {"sid"});
            record(s, -11);
            continue;
        }
        const Json::Value* rv = member(rm, "value");
        if (rv == nullptr)
            continue;
        if (!rv->isInt()) {
            KeyScope k2(s, {"value"});
            record(s, -11);
            continue;
        }
        const Json::Value* lm = member(local, name.c_str());
        if (lm == nullptr) {
            port_args_save(s, io, typeid_, rs->asInt(), rv->asInt());
            continue;
        }
        const Json::Value* ls = member(*lm, "sid");
        if (ls == nullptr || !ls->isInt()) {
            record(s, ls == nullptr ? -10 : -12);
            continue;
        }
        if (ls->asInt() != rs->asInt()) {
            record(s, -5);
            continue;
        }
        const Json::Value* lv = member(*lm, "value");
        if (lv != nullptr && !lv->isInt() && !lv->isDouble()) {
            record(s, -12);
            continue;
        }
        if (*lm == rm)
            continue;
        JLOG("set name = %s , sid= %d , value= %d", name.c_str(), rs->asInt(), rv->asInt());
        int r = write_param(io, typeid_, rs->asInt(), rv->asInt());
        if (r == 0)
            s.wait(200);
        else
            record(s, r);
    }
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
    const int max_index = 2 * (s.dev_type + 1);
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        const Json::Value& re = remote[i];
        const Json::Value* ix = member(re, "index");
        int code = ix == nullptr ? -9 : !ix->isInt() ? -11 : 0;
        if (code == 0 && (ix->asInt() < 1 || ix->asInt() > max_index))
            code = -4;
        if (code != 0) {
            KeyScope k(s, {"-1", "index"});
            record(s, code);
            continue;
        }
        int index = ix->asInt();
        int card = (index - 1) / (s.port_of_each_card ? s.port_of_each_card : 1);
        if (card >= 0 && card < 17 && s.card_flag[card] != 0) {
            KeyScope k(s, {std::to_string(index)});
            record(s, -5);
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
        if (stop) {
            record(s, -12);
            return 0;
        }
        if (match == nullptr) {
            record(s, -6);
            continue;
        }
        if (*match == re)
            continue;
        int r = analyze_set_port(s, *match, re);
        JLOG("compare port load_index=%d,local_index=%d,portid=%d,res=%d\n", static_cast<int>(i),
             static_cast<int>(li), index, r);
    }
    return 0;
}

int block_data_port_io(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    for (const char* side : {"in", "out"}) {
        KeyScope k(s, {side});
        const Json::Value* r = member(remote, side);
        const Json::Value* l = member(local, side);
        if (r == nullptr || l == nullptr) {
            record(s, r == nullptr ? -9 : -10);
            continue;
        }
        block_data_port(s, *l, *r);
    }
    return 0;
}

// Announces and writes one input's stored EDID.
void edid_set(Analyz& s, int port)
{
    std::string key = std::to_string(port);
    const Json::Value* e = member(s.edid, key.c_str());
    if (e == nullptr || !e->isString()) {
        s.wait(500);
        return;
    }
    char data[512];
    int len = 0;
    mox_btool_scanef_hex_array(e->asCString(), nullptr, data, sizeof data, &len);
    JLOG("set edid portid =%d\n", port);
    uint8_t bt = 0;
    char msg[64];
    bool nosup = port > 255 || mox_dev_inport_get_board_type(static_cast<uint8_t>(port), &bt) != 0 ||
                 bt == 8 || bt == 22 || bt == 32 || bt == 33;
    if (nosup) {
        snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_NOSUP", port);
    } else {
        int r = mox_ded_inport_autocorret_copy_buffer(static_cast<uint8_t>(port),
                                                      reinterpret_cast<const uint8_t*>(data), len);
        if (r == 0) {
            snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_OK", port);
        } else {
            snprintf(msg, sizeof msg, "JSONEDID-LOAD %d_ERR(%d)", port, r);
            KeyScope k(s, {std::to_string(port), "EDID"});
            record(s, -7);
        }
    }
    mox_dup_bcast_dbgmsg(msg);
}

void json2edid_set(Analyz& s)
{
    KeyScope k(s, {"port"});
    const int p = s.port_of_each_card;
    if (s.edid.empty())
        return;  // nothing to spread: no pauses either
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < 8; ++j)
            edid_set(s, p * j + i + 1);
        s.wait(1000);
    }
    edid_set(s, 8 * p + 1);
}

void port_args_set(Analyz& s)
{
    for (const Json::Value& a : s.port_argvs) {
        int io = a["io"].asInt(), port = a["portid"].asInt();
        int sid = a["param"]["sid"].asInt(), v = a["param"]["value"].asInt();
        JLOG("set io =%d.port=%d sid= %d , value= %d", io, port, sid, v);
        int r = write_param(io, port, sid, v);
        if (r != 0)
            syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]set Err%d", __func__, r);
    }
}

// ---------------------------------------------------------------------------
// Switch

// type "v", out in 1 ... n + 1, input in lo ... n + 1; problems recorded.
bool route_entry(Analyz& s, const Json::Value& local, const Json::Value& remote, int in_lo, int* out,
                 int* in)
{
    static const struct {
        const char* name;
        Kind kind;
    } m[] = {{"type", kStr}, {"out", kInt}, {"in", kInt}};
    for (const auto& x : m) {
        int r = check_key(local, remote, x.name, x.kind);
        if (r != 0 && r != -5) {
            KeyScope k(s, {x.name});
            record(s, r);
            return false;
        }
    }
    *out = int_of(remote, "out");
    *in = int_of(remote, "in");
    const char* bad = str_of(remote, "type") != "v"                  ? "type"
                      : *out < 1 || *out > s.dev_type + 1            ? "out"
                      : *in < in_lo || *in > s.dev_type + 1          ? "in"
                                                                     : nullptr;
    if (bad != nullptr) {
        KeyScope k(s, {bad});
        record(s, -4);
        return false;
    }
    return true;
}

int block_switch_routing(Analyz& s, const Json::Value& local, const Json::Value& remote)
{
    if (local == remote)
        return 0;
    static const Json::Value none;
    for (Json::ArrayIndex i = 0; i < remote.size(); ++i) {
        KeyScope k(s, {std::to_string(i)});
        const Json::Value& l = i < local.size() ? local[i] : none;
        int out = 0, in = 0;
        if (!route_entry(s, l, remote[i], 0, &out, &in))
            continue;
        if (l == remote[i])
            continue;
        JLOG("set sw %d>%d\n", in, out);
        if (mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, in, out) != 0)
            record(s, -7);
    }
    return 0;
}

int analyze_set_switch_presets(Analyz& s, int id, const Json::Value& local, const Json::Value& remote)
{
    const Json::Value* rv = member(remote, "value");
    const Json::Value* lv = member(local, "value");
    if (rv == nullptr || !rv->isArray()) {
        KeyScope k(s, {"value"});
        record(s, rv == nullptr ? -9 : -11);
        return -1;
    }
    if (lv != nullptr && *lv == *rv) {
        JLOG("presetid %d  comment\n", id);
        return 0;
    }
    const int n_out = s.dev_type + 1;
    if (static_cast<int>(rv->size()) > n_out) {
        KeyScope k(s, {"value"});
        record(s, -4);
        return -1;
    }
    static const Json::Value none;
    std::vector<uint8_t> buf(static_cast<size_t>(n_out), 0xFF);
    int keep = 0;
    for (Json::ArrayIndex j = 0; j < rv->size(); ++j) {
        KeyScope k(s, {"value", std::to_string(j)});
        const Json::Value& l = lv != nullptr && lv->isArray() && j < lv->size() ? (*lv)[j] : none;
        int out = 0, in = 0;
        // Local entries only check the kinds; the value may differ.
        if (!route_entry(s, l.isNull() ? (*rv)[j] : l, (*rv)[j], -1, &out, &in))
            return -1;
        if (in == -1)
            ++keep;
        buf[static_cast<size_t>(out - 1)] = in == -1 ? 0xFF : static_cast<uint8_t>(in);
    }
    JLOG("presetid =%d\n", id);
    int r = keep == static_cast<int>(rv->size())
                ? mox_mac_swmac_setdef(id)
                : mox_mac_swmac_set_map(id, buf.data(), static_cast<int>(buf.size()));
    if (r != 0) {
        record(s, -7);
        return -7;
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
        int code = id == nullptr ? -9 : !id->isInt() ? -4 : 0;
        if (code == 0 && (id->asInt() < 1 || id->asInt() > 60))
            code = -4;
        if (code != 0) {
            KeyScope k(s, {std::to_string(i), "id"});
            record(s, code);
            continue;
        }
        const Json::Value* match = nullptr;
        for (const Json::Value& l : local)
            if (int_of(l, "id", -1) == id->asInt())
                match = &l;
        KeyScope k(s, {std::to_string(id->asInt())});
        if (match == nullptr) {
            KeyScope k2(s, {"id"});
            record(s, -6);
            continue;
        }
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
        int r = check_key(local, remote, b.name, kArr);
        if (r != 0 && r != -5) {
            record(s, r);
            continue;
        }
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
    snprintf(out, 16, "%03d.%03d.%03d.%03d", v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF, v[3] & 0xFF);
    return true;
}

int check_keys(Analyz& s, const Json::Value& local, const Json::Value& remote, const KeyType* list,
               size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int r = check_key(local, remote, list[i].key, list[i].kind);
        if (r == 0 || (r == -5 && (list[i].set || i > 0)))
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
    if (s.force_flag == 1) {
        std::string mac = str_of(remote, "mac");
        if (mox_btool_check_net_arg_str(em_net_arg_mac, mac.c_str(), "-") != 0) {
            KeyScope k(s, {"mac"});
            record(s, -4);
            return -4;
        }
        if (mac != str_of(local, "mac")) {
            mox_net_savetosh(mac.c_str());
            s.wait(500);
            mox_net_runnetsh();
        }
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
        KeyScope k(s, {"ip_mask_gate"});
        if (!ok) {
            record(s, -4);
            return -4;
        }
        if (mox_db_update_string(em_db_t_sysconf, 4, a, MOX_NET_ROW_ETH) != 0 ||
            mox_db_update_string(em_db_t_sysconf, 5, m, MOX_NET_ROW_ETH) != 0 ||
            mox_db_update_string(em_db_t_sysconf, 7, g, MOX_NET_ROW_ETH) != 0) {
            record(s, -7);
            return -7;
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
    for (const auto& r : rows) {
        if (!r.ok) {
            KeyScope k(s, {r.name});
            record(s, -4);
            return -4;
        }
    }
    for (const auto& r : rows) {
        if (r.value == int_of(local, r.name, -1))
            continue;
        char t[16];
        snprintf(t, sizeof t, "%d", r.value);
        if (mox_db_update_string(em_db_t_sysconf, 3, t, r.row) != 0) {
            KeyScope k(s, {r.name});
            record(s, -7);
            return -7;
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
        if (kt.set || check_key(local, remote, kt.key, kt.kind) == 0)
            continue;
        KeyScope k(s, {kt.key});
        record(s, -5);
        return -5;
    }
    int speed = int_of(remote, "speed");
    KeyScope k(s, {"speed"});
    if (speed != 9600 && speed != 19200 && speed != 38400 && speed != 57600 && speed != 115200) {
        record(s, -4);
        return -4;
    }
    if (speed != int_of(local, "speed") && mox_net_set_uart_baud(speed) != 0) {
        record(s, -7);
        return -7;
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
        if (r != 0 && r != -5) {
            record(s, r);
            continue;
        }
        const Json::Value& la = local[b.name];
        const Json::Value& ra = remote[b.name];
        if (too_long(s, ra))
            continue;
        for (Json::ArrayIndex i = 0; i < ra.size(); ++i) {
            KeyScope k2(s, {std::to_string(i)});
            if (!ra[i].isObject()) {
                if (b.handle != analyze_set_comm_ser)
                    record(s, -11);
                continue;
            }
            const Json::Value* ifn = member(ra[i], "ifname");
            if (ifn == nullptr || !ifn->isString()) {
                KeyScope k3(s, {"ifname"});
                record(s, ifn == nullptr ? -9 : -11);
                continue;
            }
            const Json::Value* match = nullptr;
            bool stop = false;
            for (const Json::Value& l : la) {
                const Json::Value* lf = member(l, "ifname");
                if (lf == nullptr) {
                    KeyScope k3(s, {"ifname"});
                    record(s, -10);
                    continue;
                }
                if (!lf->isString()) {
                    KeyScope k3(s, {"ifname"});
                    record(s, -12);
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
                record(s, -6);
                continue;
            }
            if (*match == ra[i])
                continue;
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
    static const BlockHandle list[] = {{"matrix", block_data_matrix},
                                       {"card", block_data_card},
                                       {"port", block_data_port_io},
                                       {"switch", block_data_switch},
                                       {"communication", block_data_comm}};
    for (const BlockHandle& b : list) {
        KeyScope k(s, {b.block});
        const Json::Value* r = member(remote, b.block);
        const Json::Value* l = member(local, b.block);
        if (r == nullptr || l == nullptr) {
            record(s, r == nullptr ? -9 : -10);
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
    static const BlockHandle list[] = {{"filename", block_header},
                                       {"fileversion", block_header},
                                       {"manufacturer", block_header},
                                       {"force-setting", block_header},
                                       {"data", block_data}};
    for (const BlockHandle& b : list) {
        KeyScope k(s, {b.block});
        const Json::Value* r = member(remote, b.block);
        const Json::Value* l = member(s.src, b.block);
        if (r == nullptr || l == nullptr) {
            int code = r == nullptr ? -9 : -10;
            record(s, code);
            return code;
        }
        int res = b.handle(s, *l, *r);
        if (res < 0)
            return res;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Files

// 0; -2 structurally broken; -1 unreadable, unparsable or null.
int file2val(const char* path, Json::Value* v)
{
    if (mox_json_file_valid(path) != 0) {
        JLOG("json file format error \n");
        return -2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    Json::CharReaderBuilder b;
    // The file is six levels deep; a deeper one is not ours.
    b["stackLimit"] = 32;
    b["rejectDupKeys"] = false;
    std::string errs;
    bool ok = false;
    try {
        ok = Json::parseFromStream(b, in, v, &errs);
    } catch (const std::exception& e) {  // nesting past the limit throws
        errs = e.what();
    }
    if (!ok) {
        JLOG("reader.parse() fail \n");
        return -1;
    }
    if (v->isNull()) {
        JLOG("json is NULL \n");
        return -1;
    }
    return 0;
}

void write_entries(std::ostream& o, const std::vector<Entry>& list, bool codes)
{
    for (size_t i = 0; i < list.size(); ++i) {
        std::string msg = list[i].message;
        if (codes)
            msg += "__zb_error_" + std::to_string(list[i].code);
        o << "\t\t\t{\n\t\t\t\t\"message\" : " << Json::valueToQuotedString(msg.c_str())
          << ",\n\t\t\t\t\"key\" : " << Json::valueToQuotedString(list[i].key.c_str()) << "\n\t\t\t}"
          << (i + 1 < list.size() ? ",\n" : "\n");
    }
}

// The result document, members in the order of the data model.
std::string result_text(const Analyz& s, bool codes)
{
    int success = s.errors.empty() && s.warnings.empty() ? 1
                  : s.warnings.empty()                   ? 0
                  : s.errors.empty()                     ? 2
                                                         : 3;
    std::ostringstream o;
    o << "{\n\t\"build-time\" : " << Json::valueToQuotedString(s.build_time.c_str())
      << ",\n\t\"success\" : " << success << ",\n\t\"details\" : {";
    bool first = true;
    for (const auto& part : {std::make_pair("errors", &s.errors), std::make_pair("warnings", &s.warnings)}) {
        if (part.second->empty())
            continue;
        o << (first ? "\n" : ",\n") << "\t\t\"" << part.first << "\" : [\n";
        write_entries(o, *part.second, codes);
        o << "\t\t]";
        first = false;
    }
    o << (first ? "}" : "\n\t}") << "\n}";
    return o.str();
}

// Replaces path whole (synced before and after the rename).
bool write_file(const std::string& path, const std::string& text, mode_t mode)
{
    return mox_file_replace(path.c_str(), text.data(), text.size(), mode) == em_file_ok;
}

void file_close(const Analyz& s, const MoxJsonImportEnv& env)
{
    JLOG("output [%s]  start", env.result.c_str());
    JLOG("errors size=%d\n", static_cast<int>(s.errors.size()));
    JLOG("warnings size=%d\n", static_cast<int>(s.warnings.size()));
    char crc[24];
    snprintf(crc, sizeof crc, "crc16=0x%04X\n", s.load_f_crc);
    // Readable and writable for everybody: the web pages rewrite it.
    if (!write_file(env.result, result_text(s, false), 0666) ||
        !write_file(env.result + ".haserr", result_text(s, true) + crc, 0666))
        syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]cannot write %s\n", __func__, env.result.c_str());
}

std::string local_time_text()
{
    time_t now = time(nullptr);
    struct tm tmv;
    char t[32] = "";
    if (localtime_r(&now, &tmv) != nullptr)
        strftime(t, sizeof t, "%Y/%m/%d %H:%M:%S", &tmv);
    return t;
}

uint16_t file_crc(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned short crc = 0;
    char buf[4096];
    while (in) {
        in.read(buf, sizeof buf);
        std::streamsize n = in.gcount();
        if (n > 0)
            crc = mox_btool_do_crc16(crc, reinterpret_cast<const unsigned char*>(buf), static_cast<int>(n));
    }
    return crc;
}

}  // namespace

// ---------------------------------------------------------------------------

int mox_iap_json_import(const char* remote_path, const MoxJsonImportEnv& env)
{
    Analyz s;
    s.env = &env;
    mox_dev_get_boxtype_number(&s.dev_type);
    uint8_t pb = 0;
    if (mox_dev_get_portmax_perboard(&pb) == 0 && pb > 0)
        s.port_of_each_card = pb;
    s.load_f_crc = file_crc(remote_path);
    s.build_time = local_time_text();

    Json::Value remote;
    struct stat st;
    bool too_big = stat(remote_path, &st) == 0 && st.st_size > MOX_IAP_JSON_MAX_SIZE;
    if (too_big || file2val(remote_path, &remote) != 0 || !remote.isObject()) {
        record_log(s, -8, "/");
        file_close(s, env);
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: Remote JSON file is bad! ");
        return -1;
    }
    if (file2val(env.local.c_str(), &s.src) != 0 || !s.src.isObject()) {
        record_log(s, -8, "/");
        file_close(s, env);
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: Local JSON file is bad! ");
        return -1;
    }
    int r;
    try {
        r = data_ergodic(s, remote);
        if (r >= 0) {
            json2edid_set(s);
            port_args_set(s);
        }
    } catch (const std::exception& e) {
        // Every access above checks its type first; this is the last guard.
        syslog(LOG_KERN | LOG_ERR, "iap_json  func=[%s]%s\n", __func__, e.what());
        record_log(s, -8, "/");
        r = -1;
    }
    file_close(s, env);
    JLOG("update end");
    return r;
}

int mox_iap_json_cmdinfo_is_valid(const char* text, OBJ_IAP_JSON* info)
{
    if (text == nullptr || mox_cfgfile_get_states() != 1)
        return -1;
    static const char* const names[] = {"CONFIGURATION.JSON,", "METADATA.JSON,"};
    const char* name = nullptr;
    for (const char* n : names)
        if (strncmp(text, n, strlen(n)) == 0)
            name = n;
    if (name == nullptr)
        return -1;
    int size = atoi(text + strlen(name));
    if (size <= 4)
        return -3;
    if (info != nullptr) {
        memset(info, 0, sizeof *info);
        snprintf(info->filename, sizeof info->filename, "%.*s", static_cast<int>(strlen(name) - 1), name);
        snprintf(info->from_path, sizeof info->from_path, MOX_IAP_TMP_DIR "/%.64s", info->filename);
        info->cmd_filesize = size;
        info->size = size;
    }
    return 0;
}

int mox_iap_json_process(OBJ_IAP_JSON* info)
{
    if (info == nullptr)
        return -1;
    snprintf(info->obj_dir, sizeof info->obj_dir, MOX_IAP_JSON_DIR);
    JLOG("update start");
    JLOG("from_path = %s;\n", info->from_path);
    JLOG("filename = %s;\n", info->filename);
    JLOG("obj_dir = %s;\n", info->obj_dir);
    JLOG("cmd_file_size = %d;\n", info->cmd_filesize);
    JLOG("size = %d;\n", info->size);
    int r;
    if (strcmp(info->filename, "METADATA.JSON") == 0) {
        // Copied in place of "mv": nothing of the upload reaches a command.
        r = mox_file_copy(info->from_path, MOX_IAP_JSON_METADATA, 0644) == em_file_ok ? 0 : -1;
        unlink(info->from_path);
    } else if (strcmp(info->filename, "CONFIGURATION.JSON") != 0) {
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: bad file name, name=%s; ", info->filename);
        r = -1;
    } else if (mox_cfgfile_get_states() != 1) {
        syslog(LOG_KERN | LOG_ERR, "mox_iap_json_process: JSON file don't build over! ");
        r = -1;
    } else {
        mox_file_copy(info->from_path, MOX_IAP_JSON_REMOTE_COPY, 0644);
        // The writer stays stopped while the walk reads the local file and
        // until the restart: its edits would race the import's own.
        mox_cfgfile_opt_disable();
        MoxJsonImportEnv env;
        r = mox_iap_json_import(info->from_path, env);
        unlink(info->from_path);
        if (r < 0) {
            mox_cfgfile_opt_enable();
        } else {
            JLOG("will reset; \n");
            r = 100;
            // The start-up answers the uploading port from the kept record;
            // the flag, written after it, says the restart is the import's.
            mox_iap_msg_keep();
            mox_file_replace(MOX_IAP_JSON_UPFLAG_PATH, "", 0, 0644);
            mox_dst_set_factory_flag(90);
            mox_ctc_dev_reset();
        }
    }
    JLOG("load return value = %d; \n", r);
    return r;
}
