// What the configuration import's three parts share: the import's state,
// its result codes and the key path every problem is recorded under.
// mox_iap_json_compare.cpp walks the uploaded file against the device's own
// and decides what differs; mox_iap_json_apply.cpp changes the device;
// mox_iap_json.cpp reads the files, writes the result files and runs it all.
// Nothing outside core/upgrade includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "mox_iap_json.h"

namespace iapjson {

// The result of one check. The result file carries a message per code (the
// table in mox_iap_json.cpp) and block * 32 + (-code & 31).
enum JsonResult {
    em_json_ok = 0,
    em_json_card_error = -1,       // also what the file says for a card's type
    em_json_card_link_error = -2,  // likewise
    em_json_outline = -3,
    em_json_bad_value = -4,
    em_json_differs = -5,
    em_json_not_found = -6,
    em_json_set_failed = -7,
    em_json_bad_file = -8,
    em_json_remote_lacks = -9,
    em_json_local_lacks = -10,
    em_json_remote_type = -11,
    em_json_local_type = -12,
};

enum Block { kFile = 0, kHeader = 1, kMatrix = 2, kComm = 3, kSwitch = 4, kCard = 5, kPort = 6 };

enum Kind { kInt, kStr, kArr };
struct KeyType {
    const char* key;
    Kind kind;
    bool set;  // may differ: taken from the file
};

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

// The member name of v, or null when v is no object or lacks it (never throws).
inline const Json::Value* member(const Json::Value& v, const char* name)
{
    if (!v.isObject())
        return nullptr;
    return v.find(name, name + std::char_traits<char>::length(name));
}

std::string path_of(const Analyz& s);
// Records code under the current key path / under path.
void record(Analyz& s, int code);
void record_log(Analyz& s, int code, const std::string& path);

// Compares remote with the local file (s.src) block by block and applies
// what differs; what must wait for the end is kept in s. Returns 0, or the
// negative code of a header or matrix error.
int walk(Analyz& s, const Json::Value& remote);

// Changes to the device (mox_iap_json_apply.cpp); each returns 0 or a code.
int apply_machine_name(const std::string& name);
// Sub-function sid of a port: em_json_bad_value out of range,
// em_json_set_failed when the card refused it.
int apply_port_param(int io, int port, int sid, int v);
int apply_route(int out, int in);
// keep_all: every output of the preset is left alone.
int apply_preset(int id, const std::vector<uint8_t>& map, bool keep_all);
// A new MAC address takes effect through the network script.
void apply_mac(const Analyz& s, const std::string& mac);
// Address, mask and gateway as "192.168.001.002".
int apply_addresses(const char* ip, const char* mask, const char* gate);
int apply_net_row(int row, int value);
int apply_uart_speed(int speed);
// What waits for the end of the walk: the EDIDs of the inputs, then the
// port parameters kept for last.
void apply_edids(Analyz& s);
void apply_kept_port_params(Analyz& s);

}  // namespace iapjson
