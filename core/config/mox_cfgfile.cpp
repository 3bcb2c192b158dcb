/*
 * Builds the matrix description JSON file in stages, one stage per call of mox_cfgfile_building.
 * step_start opens a temporary file and writes the header. Each later call adds the matrix,
 * communication, switch or card block, or one port element (inputs, then outputs). step_done
 * closes the text, pads it, copies it to the live path, maps it with mox_mmapjson_init and replays
 * the edits queued meanwhile. After that (state 1), the setters and the hooks registered in
 * mox_cfgfile_init write key/value edits into the mapping through record; while building, record
 * appends them to the deferred-edit file instead. Port, card and preset changes are only marked;
 * mox_cfgfile_updata_mmap later writes one of each, checks the routes and syncs once if anything
 * was edited. m_mox_cfg_mutex guards the deferred file, the edit count, the stored routes, the
 * marked sets and the presets flag.
 */
#include "mox_cfgfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_datapip_server.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_devupdate.h"
#include "mox_exfunction.h"
#include "mox_file.h"
#include "mox_macro.h"
#include "mox_matrix.h"
#include "mox_mmapjson.h"
#include "mox_net.h"
#include "mox_portobj.h"
#include "mox_sidname_map.h"

namespace {

// Opens the root object and the "data" object. The "]}}}" in step_done closes the out array, port,
// data and root in turn.
const char k_header[] =
    "{\"filename\":\"matrix configuration\",\"fileversion\":\"1.0.0\","
    "\"manufacturer\":\"Velmar Electronics Ltd.\",\"force-setting\":0,\"data\":{";
const char k_version[] = "6.6.1";
const int k_slots = 17;
// 256 EDID bytes become 512 hex characters in every port element.
const int k_edid_len = 256;
// Multiplied by pad_blocks to give the spaces after the JSON; for example, a 64 box gets 16 * 512
// = 8192.
const int k_pad_block = 16;

// Writer state: written by the main thread (the state is also read by port
// threads: EXT-CFGFILE?).
std::atomic<int> m_mox_cfg_file_states{-1};
// The build stage. Each call of mox_cfgfile_building acts on it and advances it; any value it does
// not recognise starts a new build.
int m_mox_cfg_auto_flag = MOX_CFG_STAGE_START;
// Only 16, 32 or 64 once step_start has run. It drives the padding, ports_per_board and the port
// index arithmetic.
int m_mox_cfg_box = 16;
FILE* m_mox_cfg_fp = nullptr;
// Keeps the sid name map from being initialised on every rebuild. It is cleared only by
// mox_cfgfile_destroy.
bool m_mox_cfg_sidname_loaded = false;

// Deferred-edit file and edit count: reached from any thread.
std::mutex m_mox_cfg_mutex;
// Open only from step_start to step_done. While it is open and the state is not 1, record appends
// key and value lines here.
FILE* m_mox_mdy_fp = nullptr;
// Edits made since the last mox_mmapjson_sync. The idle pass syncs only when this is above zero.
int m_mox_cfg_set_flag = 0;

// Routes last written into the file (output k + 1 at k), under
// m_mox_cfg_mutex: the matrix service's hook writes them from port threads.
std::vector<int> m_mox_cfg_routes;
// Ports whose parameters are to be read again (global indices), under
// m_mox_cfg_mutex: the hook that asks may hold a card's UART bracket, so the
// cards are read later, from the idle loop.
std::set<int> m_mox_cfg_dirty_ports;
// Slots whose card values are to be read again, marked by mox_cfgfile_update_card.
std::set<int> m_mox_cfg_dirty_cards;
// A preset was stored or emptied: the presets list is written again from the
// idle loop (guarded by m_mox_cfg_mutex).
bool m_mox_cfg_presets_dirty = false;

// Deleter for std::unique_ptr, so a file opened in a function is closed on every return path.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f != nullptr)
            fclose(f);
    }
};

// 64 gives 512 blocks, 32 gives 384, and any other box gives 320; for example, 16 * 320 = 5120
// spaces for a 16 box.
int pad_blocks(int box)
{
    return box == 64 ? 512 : box == 32 ? 384 : 320;
}

std::string num(long v)
{
    return std::to_string(v);
}

// "%2d" pads 0 to 9 to two characters, for example " 5". -1 stays "-1" and 255 takes three
// characters.
std::string in2(int v)
{
    char b[16];
    snprintf(b, sizeof b, "%2d", v);
    return b;
}

// Escapes what would break the string; names are plain text.
// s as a JSON string's content: " and \ escaped, control characters dropped.
std::string escaped(const std::string& s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        o += c;
    }
    return o;
}

std::string quote(const std::string& s)
{
    return "\"" + escaped(s) + "\"";
}

// Ports per board position: 16 gives 2, 32 gives 4, 64 gives 8. The slot and index arithmetic in
// port_of_index and mox_cfgfile_port_index depends on it.
int ports_per_board()
{
    return m_mox_cfg_box / 8;
}

int active_outputs()
{
    // A count of zero or less from the device falls back to the box size.
    int n = dev_get_total_active_number_out();
    return n > 0 ? n : m_mox_cfg_box;
}

// A failed query reads as input 0, so 0 in the routing list also covers outputs whose route could
// not be read.
int route_of(int out)
{
    uint8_t in = 0;
    if (mox_dev_outport_get_sw_phy_inid(static_cast<uint8_t>(out), &in) != 0)
        return 0;
    return in;
}

// ---- communication values: what the network settings answer ----------------

std::string net_addr(int (*get)(char*))
{
    // The getter's return value is compared with 10. Anything below that writes the all-zero
    // address text instead of t.
    char t[MOX_NET_ADDR_LEN] = "";
    return get(t) >= 10 ? std::string(t) : std::string("000.000.000.000");
}

std::string net_mac()
{
    char t[32] = "";
    // Uses '-' as the MAC separator. A non-positive result writes the all-zero MAC text.
    return mox_net_get_mac(t, '-') > 0 ? std::string(t) : std::string("00-00-00-00-00-00");
}

int net_port(int (*get)(int*), int fallback)
{
    int n = 0;
    // Uses the fallback when the getter fails or reports a port of zero or less.
    return get(&n) == 0 && n > 0 ? n : fallback;
}

// ---- blocks ------------------------------------------------------------------

std::string matrix_block()
{
    // Model and name go through quote, so '"' and '\\' are escaped and control characters dropped.
    // The type member is the box size.
    char model[64] = "";
    char name[64] = "";
    mox_dev_get_name(model, sizeof model);
    mox_dev_get_machine_name(name, sizeof name);
    return "\"matrix\":{\"type\":" + num(m_mox_cfg_box) + ",\"model\":" + quote(model) +
           ",\"name\":" + quote(name) + ",\"version\":\"" + k_version + "\"}";
}

std::string communication_block()
{
    // Stays 115200 if the getter leaves it untouched.
    long speed = 115200;
    mox_net_get_uart_baud(&speed);
    return "\"communication\":{\"Ethernet\":[{\"ifname\":\"eth0\",\"mac\":\"" + net_mac() +
           "\",\"ip\":\"" + net_addr(mox_net_get_ip) + "\",\"mask\":\"" +
           net_addr(mox_net_get_netmask) + "\",\"gate\":\"" + net_addr(mox_net_get_gate) +
           "\",\"dhcp\":" + num(mox_net_get_DHCP() == 1 ? 1 : 0) +
           ",\"tcp\":" + num(net_port(mox_net_get_net_tcp_port, MOX_DATAPIP_TCP_PORT)) +
           ",\"udp\":" + num(net_port(mox_net_get_net_udp_port, MOX_DATAPIP_UDP_PORT)) +
           "}],\"serial\":[{\"ifname\":\"serial0\",\"type\":\"RS232\",\"speed\":" +
           num(speed) + ",\"databits\":8,\"stopbits\":1,\"parity\":0}]}";
}

// The elements of the presets list: every stored preset, each listing every
// output (-1 for outputs the preset does not set).
std::string presets_text()
{
    int outs = active_outputs();
    std::string s;
    // Preset ids run from 1 to this count. Ids that are inactive, or whose record cannot be read,
    // are skipped, so ids may have gaps.
    int presets = mox_mac_swmac_get_macro_number_video();
    for (int id = 1; id <= presets; id++) {
        uint8_t buf[MOX_MAC_RECORD_LEN];
        int len = 0;
        if (mox_mac_swmac_is_active_video(id) != 1 ||
            mox_mac_swmac_get(id, buf, sizeof buf, &len) != 0)
            continue;
        if (!s.empty())
            s += ",";
        s += "{\"id\":" + num(id) + ",\"value\":[";
        for (int o = 1; o <= outs; o++) {
            // Outputs beyond the record length read as 255, which the next check turns into -1.
            int in = o <= len ? buf[o - 1] : 255;
            // Inputs above outs + 1 become -1. For example, with 16 outputs an input of 17 is kept
            // while 18 to 255 become -1; 0 is kept.
            if (in > outs + 1 && in != 0)
                in = -1;
            if (o > 1)
                s += ",";
            s += "{\"type\":\"v\",\"out\":" + num(o) + ",\"in\":" + in2(in) + "}";
        }
        s += "]}";
    }
    return s;
}

std::string switch_block()
{
    int outs = active_outputs();
    // Routes are read before the lock is taken, then copied into m_mox_cfg_routes. sync_routes
    // compares against exactly what this block writes.
    std::vector<int> routes(static_cast<size_t>(outs), 0);
    for (int o = 1; o <= outs; o++)
        routes[static_cast<size_t>(o - 1)] = route_of(o);
    {
        std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
        m_mox_cfg_routes = routes;
    }
    std::string s = "\"switch\":{\"routing\":[";
    for (int o = 1; o <= outs; o++) {
        int in = routes[static_cast<size_t>(o - 1)];
        if (o > 1)
            s += ",";
        s += "{\"type\":\"v\",\"out\":" + num(o) + ",\"in\":" + in2(in) + "}";
    }
    // The presets list sits inside the switch object, after the routing list.
    return s + "],\"presets\":[" + presets_text() + "]}";
}

// What the file says of a card: an absent card reads type -3, one in error -2.
struct CardInfo {
    int type = -3;
    std::string name = "unknown";
    std::string version = "--.--.--";
    int ports = 0;
    int dlink = 0;
};

CardInfo card_info(int slot)
{
    CardInfo c;
    uint8_t io = 0, b = 0;
    BOARD_ONLINE on = em_board_online_N;
    // A slot counts only when it maps to a board and the online query answers. An unmapped slot
    // keeps the defaults (type -3).
    bool valid = mox_dev_get_board_fromSlot(static_cast<uint8_t>(slot), &io, &b) == 0 &&
                 mox_dev_board_get_online(io, b, &on) == 0;
    if (valid && on == em_board_online_Y) {
        uint8_t type = 0, ports = 0;
        uint16_t v = 0;
        BOARD_LINK_MODE link = em_link_single;
        char name[64] = "unknown";
        int nlen = 0;
        mox_dev_board_get_type(io, b, &type);
        mox_dev_board_get_version(io, b, &v);
        mox_dev_board_get_port_number(io, b, &ports);
        mox_dev_board_get_linkmode(io, b, &link);
        if (mox_dev_board_get_type_string(io, b, name, sizeof name, &nlen) != 0)
            snprintf(name, sizeof name, "unknown");
        char ver[32];
        // The version packs three fields into nibbles; bits 4 to 7 are not shown. For example,
        // 0x1203 becomes "1.2.3".
        snprintf(ver, sizeof ver, "%d.%d.%d", (v >> 12) & 15, (v >> 8) & 15, v & 15);
        c.type = type;
        c.name = name;
        c.version = ver;
        c.ports = ports;
        // dlink is 1 only for double link mode; any other mode gives 0.
        c.dlink = link == em_link_double ? 1 : 0;
    } else if (valid && on == em_board_online_ERROR) {
        c.type = -2;
    }
    return c;
}

std::string card_entry(int slot)
{
    CardInfo c = card_info(slot);
    return "{\"slot\":" + num(slot) + ",\"type\":" + num(c.type) + ",\"name\":" + quote(c.name) +
           ",\"fw_info\":[{\"type\":\"cpu\",\"version\":" + quote(c.version) + "}],\"portnumber\":" +
           num(c.ports) + ",\"dlink\":" + num(c.dlink) + ",\"Ethernet\":[]}";
}

std::string card_block()
{
    std::string s = "\"card\":[";
    for (int slot = 1; slot <= k_slots; slot++) {
        if (slot > 1)
            s += ",";
        s += card_entry(slot);
    }
    // Also opens the port object and its "in" array, so the input stage can write elements
    // straight away.
    return s + "],\"port\":{\"in\":[";
}

// ---- ports -----------------------------------------------------------------------

struct PortRef {
    int side = 0;  // 0 input, 1 output
    int phy = 0;   // port number on its side
    bool valid = false;
    uint8_t type = 0;
};

// Maps a 1-based global index to a side and a port number. slot = (index - 1) / m + 1 and q =
// (index - 1) % m; for example, with m = 2, index 5 is slot 3, position 0. r.valid is set only for
// an online board at a usable position.
PortRef port_of_index(int index)
{
    PortRef r;
    int m = ports_per_board();
    int slot = (index - 1) / m + 1;
    int q = (index - 1) % m;
    uint8_t io = 0, b = 0;
    if (mox_dev_get_board_fromSlot(static_cast<uint8_t>(slot), &io, &b) != 0)
        return r;
    // In slot 17 the position picks the side (0 input, 1 output) and the port is box + 1.
    // Elsewhere the board's io gives the side and the port is b * m + q + 1.
    r.side = slot == k_slots ? q : io;
    r.phy = slot == k_slots ? m_mox_cfg_box + 1 : b * m + q + 1;
    BOARD_ONLINE on = em_board_online_N;
    if (mox_dev_board_get_online(static_cast<uint8_t>(r.side), b, &on) != 0 ||
        on != em_board_online_Y)
        return r;
    BOARD_LINK_MODE link = em_link_single;
    mox_dev_board_get_linkmode(static_cast<uint8_t>(r.side), b, &link);
    // In double link mode the upper half of a board's positions is not a port; for example, with m
    // = 8, positions 4 to 7 stay invalid.
    if (slot != k_slots && link == em_link_double && q >= m / 2)
        return r;
    mox_dev_board_get_type(static_cast<uint8_t>(r.side), b, &r.type);
    r.valid = true;
    return r;
}

// Always 256 bytes, as 512 uppercase hex characters. Bytes beyond len are written as 0xFF, so len
// 0 gives 512 'F's.
std::string hex_edid(const uint8_t* e, int len)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * k_edid_len);
    for (int i = 0; i < k_edid_len; i++) {
        uint8_t v = i < len ? e[i] : 0xFF;
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// Key of a sub-function member: the table's name for ids 1-150, else the
// card's own name for the id, else "P%02X".
std::string sid_key(const PortRef& p, int sid)
{
    char buf[96] = "";
    OBJ_MOX_JSON_SIDNAME k = {p.type, static_cast<uint8_t>(p.side), static_cast<uint8_t>(sid), {0, 0}};
    // The sid name map loaded in step_start is consulted first, for every id, before either source
    // in the comment above.
    if (mox_sidname_map_get_keyname(&k, buf, sizeof buf) > 0)
        return buf;
    if (sid >= 1 && sid <= MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        if (mox_pobj_get_subfun_string(p.type, static_cast<uint8_t>(sid), buf, sizeof buf) > 0)
            return buf;
    } else {
        uint8_t info[MOX_DST_BYPASS_REPLY_MAX];
        int len = 0;
        if (mox_dst_user_cmd80_04(static_cast<uint8_t>(p.side), static_cast<uint8_t>(p.phy),
                                  static_cast<uint8_t>(sid), info, sizeof info - 1, &len) == 0 &&
            len > 0) {
            // The query is allowed sizeof info - 1 bytes, so index len is still inside the buffer
            // for the terminator.
            info[len] = 0;
            std::string s(reinterpret_cast<char*>(info), static_cast<size_t>(len));
            // Reassigning from c_str() cuts the text at its first NUL byte.
            s = s.c_str();
            std::vector<char> t(s.begin(), s.end());
            t.push_back(0);
            // Drops spaces and turns JSON punctuation into '_' so the name can serve as a key. A
            // name that ends up empty falls through to the "P%02X" form.
            mox_json_replace_keychar(t.data());
            if (t[0] != 0)
                return t.data();
        }
    }
    // Two uppercase hex digits at least; for example, sid 200 gives "PC8".
    snprintf(buf, sizeof buf, "P%02X", sid);
    return buf;
}

std::string sid_value(const PortRef& p, int sid)
{
    uint8_t raw[MOX_DST_BYPASS_REPLY_MAX];
    int len = 0;
    // The reply is queried before the id range is checked, because both branches use it.
    bool ok = mox_dst_user_cmd80_02(static_cast<uint8_t>(p.side), static_cast<uint8_t>(p.phy),
                                    static_cast<uint8_t>(sid), raw, sizeof raw, &len) == 0 &&
              len > 0;
    if (sid >= 1 && sid <= MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        char text[64];
        if (!ok || mox_pobj_format_subfun_get_value(p.type, static_cast<uint8_t>(sid), raw, len,
                                                    text, sizeof text) <= 0)
            return "0";
        return text;
    }
    if (!ok || len < 2)
        return "-1";
    // Two 7-bit bytes, high one first; for example, 0x01 and 0x05 give (1 << 7) | 5 = 133. A
    // failed query, or fewer than 2 bytes, writes -1.
    return num(((raw[0] & 0x7F) << 7) | (raw[1] & 0x7F));
}

std::vector<int> port_sids(const PortRef& p)
{
    uint8_t buf[MOX_DST_BYPASS_REPLY_MAX];
    int len = 0;
    std::vector<int> ids;
    int skip = 0;
    // If the 08 list query fails, the 01 query is used instead. Its first 4 bytes are skipped, and
    // it must return more than 3 bytes to give any ids.
    if (mox_dst_user_cmd80_08(static_cast<uint8_t>(p.side), static_cast<uint8_t>(p.phy), buf,
                              sizeof buf, &len) != 0) {
        len = 0;
        if (mox_dst_user_cmd80_01(static_cast<uint8_t>(p.side), static_cast<uint8_t>(p.phy), buf,
                                  sizeof buf, &len) != 0 ||
            len <= 3)
            return ids;
        skip = 4;
    }
    // Ids 125 and 126 are left out of the element. Duplicates are kept as they come.
    for (int i = skip; i < len; i++)
        if (buf[i] != 125 && buf[i] != 126)
            ids.push_back(buf[i]);
    return ids;
}

std::string sid_member(const PortRef& p, int sid)
{
    // Starts with a comma because each member follows the EDID member written by port_entry.
    return "," + quote(sid_key(p, sid)) + ":{\"sid\":" + num(sid) + ",\"value\":" +
           sid_value(p, sid) + "}";
}

std::string port_entry(int index, int side)
{
    PortRef p = port_of_index(index);
    std::string s = "{\"index\":" + num(index) + ",";
    // An invalid port, or one on the other side, still gets a placeholder element (empty dir,
    // typeid -1), so every index in the port list appears in the file.
    if (!p.valid || p.side != side)
        return s + "\"dir\":\"\",\"type\":\"\",\"typeid\":-1}";
    uint8_t edid[k_edid_len];
    // A failed EDID read sets got to 0, so the value is all 'F's.
    int got = (side == 0 ? mox_ded_get_inport(static_cast<uint8_t>(p.phy), edid, sizeof edid)
                         : mox_ded_get_outport(static_cast<uint8_t>(p.phy), edid, sizeof edid)) == 0
                  ? k_edid_len
                  : 0;
    // typeid holds the side's port number, not the global index.
    s += std::string("\"dir\":\"") + (side == 0 ? "in" : "out") + "\",\"type\":\"v\",\"typeid\":" +
         num(p.phy) + ",\"EDID\":{\"sid\":300,\"value\":\"" + hex_edid(edid, got) + "\"}";
    for (int sid : port_sids(p))
        s += sid_member(p, sid);
    return s + "}";
}

// ---- file steps ------------------------------------------------------------------

bool put(const std::string& s)
{
    // False when no build file is open or the write is short. The build stages ignore the result.
    return m_mox_cfg_fp != nullptr && fwrite(s.data(), 1, s.size(), m_mox_cfg_fp) == s.size();
}

// Drops the comma after the last element written.
void drop_last_comma()
{
    if (m_mox_cfg_fp == nullptr)
        return;
    // Flushes so that ftell, fgetc and ftruncate on the descriptor all see the same end of file.
    fflush(m_mox_cfg_fp);
    long pos = ftell(m_mox_cfg_fp);
    if (pos > 0) {
        fseek(m_mox_cfg_fp, pos - 1, SEEK_SET);
        int c = fgetc(m_mox_cfg_fp);
        // Only a trailing comma is cut. After an empty list the last byte is '[', and the position
        // stays where it is.
        fseek(m_mox_cfg_fp, c == ',' ? pos - 1 : pos, SEEK_SET);
        if (c == ',' && ftruncate(fileno(m_mox_cfg_fp), pos - 1) != 0)
            syslog(LOG_WARNING, "configuration file: truncate failed");
    }
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The web pages never read a half-copied file, and a power cut leaves a
// whole one.
bool publish(const char* from, const char* to)
{
    return mox_file_copy(from, to, 0644) == em_file_ok;
}

void replay_deferred()
{
    // Opening fails when nothing was ever queued, and then no JSONFUP broadcast is made.
    std::unique_ptr<FILE, FileCloser> f(fopen(MOX_CFGFILE_MDY_PATH, "re"));
    if (!f)
        return;
    mox_dup_bcast_runtime("JSONFUP");
    char key[256];
    std::vector<char> value(2048);
    // Reads key and value as pairs of lines, as record writes them. Reading stops at the first
    // incomplete pair, and every value is written with force 1.
    while (fgets(key, sizeof key, f.get()) != nullptr &&
           fgets(value.data(), static_cast<int>(value.size()), f.get()) != nullptr) {
        key[strcspn(key, "\n")] = 0;
        value[strcspn(value.data(), "\n")] = 0;
        mox_mmapjson_set_string(key, value.data(), 1);
    }
}

int step_start()
{
    // The live file is removed and the state set to 0 before a new build. From this point record
    // queues edits to the fresh deferred file instead of writing the mapping.
    mox_cfgfile_closewebserver();
    m_mox_cfg_file_states = 0;
    mox_mmapjson_destroy();
    unlink(MOX_CFGFILE_PATH);
    unlink(MOX_CFGFILE_TMP_PATH);
    {
        std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
        if (m_mox_mdy_fp != nullptr)
            fclose(m_mox_mdy_fp);
        unlink(MOX_CFGFILE_MDY_PATH);
        m_mox_mdy_fp = fopen(MOX_CFGFILE_MDY_PATH, "we");
    }
    if (m_mox_cfg_fp != nullptr)
        fclose(m_mox_cfg_fp);
    // Opened for reading as well as writing, because drop_last_comma reads back the last byte. On
    // failure the stage is not advanced, so the next call tries step_start again.
    m_mox_cfg_fp = fopen(MOX_CFGFILE_TMP_PATH, "w+e");
    if (m_mox_cfg_fp == nullptr)
        return -1;
    uint16_t box = 16;
    mox_dev_get_boxtype_number(&box);
    // Any box type other than 32 or 64, including a failed query, is built as 16.
    m_mox_cfg_box = box == 32 || box == 64 ? box : 16;
    if (!m_mox_cfg_sidname_loaded) {
        // Without a usable script every key keeps its built-in name.
        uint16_t version = 0;
        // A failed version query uses 16.
        if (mox_exf_device_box_version(&version) != 0)
            version = 16;
        mox_sidname_map_init(version);
        m_mox_cfg_sidname_loaded = true;
    }
    mox_dup_bcast_runtime("JSONSTART");
    put(k_header);
    m_mox_cfg_auto_flag = MOX_CFG_STAGE_MATRIX;
    return 0;
}

int step_ports(int side)
{
    int base = side == 0 ? MOX_CFG_STAGE_INPUTS : MOX_CFG_STAGE_OUTPUTS;
    // The stage value itself counts the port list positions. The first stage of a side maps to
    // position 1, and every written element advances both.
    int pos = m_mox_cfg_auto_flag - base + 1;
    int index = mox_mmapjson_get_portlist_index(side, pos);
    // An index of zero or less means the side's list is exhausted. The comma is then dropped and
    // the next array opened, or the build moves to done after the outputs.
    if (index > 0) {
        put(port_entry(index, side) + ",");
        m_mox_cfg_auto_flag++;
        return 0;
    }
    drop_last_comma();
    if (side == 0) {
        put("],\"out\":[");
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_OUTPUTS;
    } else {
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_DONE;
    }
    return 0;
}

int step_done()
{
    // Closes the out array, the port, data and root objects, then CR LF and the padding spaces.
    put("]}}}\r\n" + std::string(static_cast<size_t>(k_pad_block * pad_blocks(m_mox_cfg_box)), ' '));
    fclose(m_mox_cfg_fp);
    m_mox_cfg_fp = nullptr;
    sleep_ms(10);
    // A failed copy is only logged; the live path is still mapped afterwards and the state still
    // set to 1.
    if (!publish(MOX_CFGFILE_TMP_PATH, MOX_CFGFILE_PATH))
        syslog(LOG_ERR, "configuration file: cannot publish %s", MOX_CFGFILE_PATH);
    sleep_ms(10);
    mox_mmapjson_init(MOX_CFGFILE_PATH, m_mox_cfg_box);
    {
        std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
        // The deferred file is closed, replayed and removed, and the state set to 1, all under one
        // lock hold. A concurrent record is thus either queued before the replay or written into
        // the mapping after it.
        if (m_mox_mdy_fp != nullptr) {
            fclose(m_mox_mdy_fp);
            m_mox_mdy_fp = nullptr;
            replay_deferred();
        }
        unlink(MOX_CFGFILE_MDY_PATH);
        m_mox_cfg_file_states = 1;
    }
    // Writes the replayed edits back. mox_cfgfile_building returns 1 only from here, marking the
    // end of a build.
    mox_mmapjson_sync();
    mox_dup_bcast_jsonfinish();
    mox_dup_bcast_runtime("JSONEND");
    mox_cfgfile_startwebserver();
    return 1;
}

// ---- recording ---------------------------------------------------------------------

// Writes key = value into the file, or queues it while the file is built.
// flush: write back at once instead of from the idle loop.
int record(const std::string& key, const std::string& value, int force, bool flush)
{
    // Returns 2 when the state is not 1 and no deferred file is open (for example, when disabled
    // outside a build). It returns 0 when the edit is queued or written, or the negative result of
    // mox_mmapjson_set_string.
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (m_mox_cfg_file_states != 1) {
        if (m_mox_mdy_fp == nullptr)
            return 2;
        fprintf(m_mox_mdy_fp, "%s\n%s\n", key.c_str(), value.c_str());
        fflush(m_mox_mdy_fp);
        return 0;
    }
    int r = mox_mmapjson_set_string(key.c_str(), value.c_str(), force);
    if (r < 0)
        return r;
    m_mox_cfg_set_flag++;
    // A flushed edit syncs at once and zeroes the count, which also covers any earlier unflushed
    // edits.
    if (flush) {
        mox_mmapjson_sync();
        m_mox_cfg_set_flag = 0;
    }
    return 0;
}

// The port that made the change has its reply already.
void notify(const std::string& text)
{
    mox_ctc_echo_q3(1, text.data(), text.size(), nullptr);
}

// The Q3 notification of a port parameter change.
std::string parameter_notice(int side, int port, int sid, const std::string& v, uint8_t type)
{
    char b[160];
    long val = atol(v.c_str());
    const char* dir = side == 0 ? "IN" : "OUT";
    // Volume, bass, treble and mute have their own forms on either side. Balance and mix have them
    // only on outputs, and the HDCP ids only on inputs. Every other case, and these ids on the
    // other side, uses the MODULE-FUNC form.
    switch (sid) {
    case em_subfun_volume:
        snprintf(b, sizeof b, "~01@AUD-LVL %d,%d,%s\r\n", side, port, v.c_str());
        return b;
    case em_subfun_audio_balance:
        if (side == 1) {
            snprintf(b, sizeof b, "~01@BALANCE %d,%s\r\n", port, v.c_str());
            return b;
        }
        break;
    case em_subfun_audio_bass:
    case em_subfun_audio_treble:
        // Bass is reported as band 0 and treble as band 2.
        snprintf(b, sizeof b, "~01@EQ-LVL %d,%d,%d,%s\r\n", side, port, sid == em_subfun_audio_bass ? 0 : 2,
                 v.c_str());
        return b;
    case em_subfun_audio_mute:
        snprintf(b, sizeof b, "~01@X-MUTE %s.ANALOG_AUDIO.%d.AUDIO.1,%s\r\n", dir, port,
                 val != 0 ? "OFF" : "ON");
        return b;
    case em_subfun_audio_mix_mode:
        if (side == 1) {
            snprintf(b, sizeof b, "~01@MIX %d,%s\r\n", port, v.c_str());
            return b;
        }
        break;
    case em_subfun_in_hdcp_version:
        if (side == 0) {
            snprintf(b, sizeof b, "~01@HDCP-MOD %d,%d\r\n", port, val != 0 ? 1 : 0);
            return b;
        }
        break;
    case em_subfun_hdcp_mode_close:
        if (side == 0 && type != 18) {
            // The HDCP close value is inverted: nonzero reports mode 0 and zero reports 1.
            snprintf(b, sizeof b, "~01@HDCP-MOD %d,%d\r\n", port, val != 0 ? 0 : 1);
            return b;
        }
        break;
    default:
        break;
    }
    snprintf(b, sizeof b, "~01@MODULE-FUNC %d,%d,%d,%s\r\n", sid, side, port, v.c_str());
    return b;
}

int hook_set_port_parameter(uint8_t io, uint8_t phy, int fun, const uint8_t* value, int vlen)
{
    // The EDID id is passed on by global index as hex text. Every other id goes through the
    // per-parameter formatter.
    if (fun == MOX_POBJ_SID_EDID)
        return mox_cfgfile_set_port_edid(mox_cfgfile_port_index(io, phy), value, vlen);
    return mox_cfgfile_set_port_parameter(io, phy, fun, value, vlen);
}

int hook_update_port_subparameter(uint8_t io, uint8_t phy)
{
    int index = mox_cfgfile_port_index(io, phy);
    // Ports with no global index are refused with 1. Known ones are only marked here and written
    // later from the idle loop.
    if (index <= 0)
        return 1;
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    m_mox_cfg_dirty_ports.insert(index);
    return 0;
}

// Takes the first of a set of marked ports or cards (under the writer's lock).
bool take_first(std::set<int>& marked, int* out)
{
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (marked.empty())
        return false;
    *out = *marked.begin();
    marked.erase(marked.begin());
    return true;
}

// Writes one port whose parameters changed; one per idle pass.
void update_one_dirty_port()
{
    int index = 0;
    if (!take_first(m_mox_cfg_dirty_ports, &index))
        return;
    int side = -1;
    // Finds the side by searching both port lists. An index in neither list is dropped without
    // writing.
    for (int sd = 0; sd < 2 && side < 0; sd++)
        for (int k = 1; k <= mox_mmapjson_get_portlist_total_number(sd); k++)
            if (mox_mmapjson_get_portlist_index(sd, k) == index)
                side = sd;
    if (side < 0)
        return;
    // Built outside the lock, since it queries the card. Only the element's write into the mapping
    // is locked.
    std::string text = port_entry(index, side);
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (mox_mmapjson_set_port_element(index, text.c_str()) >= 0)
        m_mox_cfg_set_flag++;
}

// Writes again the values of one card whose identity changed; one per idle pass.
void update_one_dirty_card()
{
    int slot = 0;
    if (!take_first(m_mox_cfg_dirty_cards, &slot))
        return;
    CardInfo c = card_info(slot);
    // Keys take the form "data|card|3|type". Values are written without force, and the name is
    // escaped but not quoted.
    const std::string at = "data|card|" + std::to_string(slot) + "|";
    const std::pair<const char*, std::string> values[] = {
        {"type", num(c.type)},
        {"name", escaped(c.name)},
        {"cpu|version", c.version},
        {"portnumber", num(c.ports)},
        {"dlink", num(c.dlink)},
    };
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    for (const auto& v : values)
        if (mox_mmapjson_set_string((at + v.first).c_str(), v.second.c_str(), 0) >= 0)
            m_mox_cfg_set_flag++;
}

// Rewrites the routing section in place when a route differs from what the
// file holds. Read and written under the writer's lock, so two ports that
// switch at once never leave the older list in the file.
void sync_routes()
{
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (m_mox_cfg_file_states != 1)
        return;
    // The length is the number of outputs stored at build time by switch_block, not the current
    // count.
    int outs = static_cast<int>(m_mox_cfg_routes.size());
    std::vector<int> now(static_cast<size_t>(outs));
    bool changed = false;
    for (int o = 1; o <= outs; o++) {
        now[static_cast<size_t>(o - 1)] = route_of(o);
        changed = changed || now[static_cast<size_t>(o - 1)] != m_mox_cfg_routes[static_cast<size_t>(o - 1)];
    }
    // The stored copy is replaced only when the write succeeds, so a failed write is compared and
    // tried again on the next pass.
    if (changed && mox_mmapjson_update_switch_routing(now.data(), outs) >= 0) {
        m_mox_cfg_routes = now;
        m_mox_cfg_set_flag++;
    }
}

// The matrix service's hook: a change it made is written now; the idle pass
// puts the edits on the flash.
void hook_matrix(int what)
{
    // Any other value of what is ignored.
    if (what == MOX_MTX_CFG_ROUTES)
        sync_routes();
}

int state_fn()
{
    return m_mox_cfg_file_states;
}

// Called with the presets lock held (a preset change): only marks the list.
int hook_setting(int item, int id, const char* text)
{
    switch (item) {
    case MOX_DUP_CFG_MODEL:
        // Flag 1 is the model and flag 2 is the name, as in mox_cfgfile_set_matrix. Unknown items
        // return 1.
        return mox_cfgfile_set_matrix(1, text);
    case MOX_DUP_CFG_NAME:
        return mox_cfgfile_set_matrix(2, text);
    case MOX_DUP_CFG_PRESET: {
        std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
        m_mox_cfg_presets_dirty = true;
        return 0;
    }
    default:
        return 1;
    }
}

// Writes the presets list again after a preset changed.
void update_presets()
{
    {
        std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
        if (!m_mox_cfg_presets_dirty)
            return;
        // The flag is cleared before the list is read, so a preset change during the read marks it
        // again and is written on the next pass.
        m_mox_cfg_presets_dirty = false;
    }
    // Read outside the writer's lock: the presets lock comes first.
    std::string text = presets_text();
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (mox_mmapjson_set_presets(text.c_str()) >= 0)
        m_mox_cfg_set_flag++;
}

}  // namespace

void mox_cfgfile_init()
{
    // Only resets the state and registers the hooks. No file exists until mox_cfgfile_building
    // runs step_start.
    m_mox_cfg_file_states = -1;
    m_mox_cfg_auto_flag = MOX_CFG_STAGE_START;
    m_mox_cfg_set_flag = 0;
    mox_dst_set_cfgfile_hooks(hook_set_port_parameter, hook_update_port_subparameter);
    mox_dup_set_cfgfile_state_fn(state_fn);
    mox_dup_set_cfgfile_set_fn(hook_setting);
    mox_mtx_set_cfgfile_fn(hook_matrix);
    mox_net_set_cfgfile_comm_fn(mox_cfgfile_set_communication);
}

void mox_cfgfile_destroy()
{
    // The hooks are cleared before the mapping, the name map and the files are released.
    mox_dst_set_cfgfile_hooks(nullptr, nullptr);
    mox_dup_set_cfgfile_state_fn(nullptr);
    mox_dup_set_cfgfile_set_fn(nullptr);
    mox_mtx_set_cfgfile_fn(nullptr);
    mox_net_set_cfgfile_comm_fn(nullptr);
    mox_mmapjson_destroy();
    mox_sidname_map_destroy();
    m_mox_cfg_sidname_loaded = false;
    if (m_mox_cfg_fp != nullptr)
        fclose(m_mox_cfg_fp);
    m_mox_cfg_fp = nullptr;
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (m_mox_mdy_fp != nullptr)
        fclose(m_mox_mdy_fp);
    m_mox_mdy_fp = nullptr;
}

int mox_cfgfile_building()
{
    // Each call does one stage and returns 0 while building, 1 when step_done finishes, or -1 when
    // step_start cannot open the file.
    switch (m_mox_cfg_auto_flag) {
    case MOX_CFG_STAGE_MATRIX:
        put(matrix_block() + ",");
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_COMM;
        return 0;
    case MOX_CFG_STAGE_COMM:
        put(communication_block() + ",");
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_SWITCH;
        return 0;
    case MOX_CFG_STAGE_SWITCH:
        put(switch_block() + ",");
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_CARD;
        return 0;
    case MOX_CFG_STAGE_CARD:
        put(card_block());
        // The port list is computed here, before the port stages read its indices.
        mox_mmapjson_update_portlist(m_mox_cfg_box);
        m_mox_cfg_auto_flag = MOX_CFG_STAGE_INPUTS;
        return 0;
    case MOX_CFG_STAGE_DONE:
        return step_done();
    default:
        break;
    }
    if (m_mox_cfg_auto_flag >= MOX_CFG_STAGE_INPUTS && m_mox_cfg_auto_flag < MOX_CFG_STAGE_OUTPUTS - 1)
        return step_ports(0);
    if (m_mox_cfg_auto_flag >= MOX_CFG_STAGE_OUTPUTS && m_mox_cfg_auto_flag < MOX_CFG_STAGE_DONE)
        return step_ports(1);
    // Every other stage value, the start stage included, begins a fresh build.
    return step_start();
}

int mox_cfgfile_get_states()
{
    return m_mox_cfg_file_states;
}

int mox_cfgfile_opt_disable()
{
    // With the state at -1, record queues edits only while a deferred file is open and otherwise
    // returns 2. mox_cfgfile_updata_mmap does nothing.
    m_mox_cfg_file_states = -1;
    return 0;
}

int mox_cfgfile_opt_enable()
{
    // Sets the state back to 1 only when the stage value is above 1. No file is rebuilt or
    // remapped here.
    if (m_mox_cfg_auto_flag > 1)
        m_mox_cfg_file_states = 1;
    return 0;
}

int mox_cfgfile_update_card(int slot)
{
    // Slots outside 1 to 17 return 1. A valid slot is only marked, for update_one_dirty_card.
    if (slot < 1 || slot > k_slots)
        return 1;
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    m_mox_cfg_dirty_cards.insert(slot);
    return 0;
}

int mox_cfgfile_updata_mmap()
{
    // The idle pass, which does nothing unless the file is mapped. It writes at most one marked
    // port and one marked card, the presets if marked and any changed routes, then syncs once for
    // all of them.
    if (m_mox_cfg_file_states != 1)
        return 0;
    update_one_dirty_port();
    update_one_dirty_card();
    update_presets();
    // The matrix service tells the file of every route it makes; routes made
    // below it (the start-up restore, a change of the active ports) are
    // caught here.
    sync_routes();
    std::lock_guard<std::mutex> g(m_mox_cfg_mutex);
    if (m_mox_cfg_set_flag > 0) {
        mox_mmapjson_sync();
        m_mox_cfg_set_flag = 0;
    }
    return 0;
}

int mox_cfgfile_set_matrix(int flag, const char* text)
{
    if (text == nullptr || (flag != 1 && flag != 2))
        return 1;
    // Model and name are written with force 1. The notice goes out only when the edit was written
    // or queued.
    int r = record(flag == 1 ? "data|matrix|model" : "data|matrix|name", text, 1, false);
    if (r == 0)
        notify(std::string("~01@") + (flag == 1 ? "MODEL " : "NAME ") + text + "\r\n");
    return r;
}

int mox_cfgfile_set_communication(int flag, const char* text)
{
    static const char* const k_keys[] = {"", "mac", "ip", "mask", "gate", "dhcp", "tcp", "udp", "speed"};
    static const char* const k_notes[] = {"",          "NET-MAC ",  "NET-IP ",
                                          "NET-MASK ", "NET-GATE ", "NET-DHCP ",
                                          "ETH-PORT TCP,", "ETH-PORT UDP,", "BAUD "};
    if (text == nullptr || flag < em_cfgf_comm_eth_mac || flag > em_cfgf_comm_uart_speed)
        return 1;
    // The speed lives under the serial interface; every other flag is a member of the first
    // Ethernet entry.
    std::string key = flag == em_cfgf_comm_uart_speed
                          ? std::string("data|communication|serial|0|speed")
                          : std::string("data|communication|Ethernet|0|") + k_keys[flag];
    int r = record(key, text, 0, false);
    if (r == 0)
        notify(std::string("~01@") + k_notes[flag] + text + "\r\n");
    return r;
}

int mox_cfgfile_set_switch_routing(int output, int input)
{
    if (output < 1 || input < 0)
        return 1;
    // Flushed at once. The input is formatted by in2 and input 0 is accepted.
    return record("data|switch|routing|" + num(output) + "|in", in2(input), 0, true);
}

int mox_cfgfile_set_switch_routing_all(int input)
{
    int outs = active_outputs();
    // Each output flushes on its own, so one call syncs once per active output. Individual results
    // are not checked.
    for (int o = 1; o <= outs; o++)
        mox_cfgfile_set_switch_routing(o, input);
    return 0;
}

int mox_cfgfile_set_port_edid(int index, const uint8_t* bytes, int length)
{
    if (index <= 0 || bytes == nullptr || length < 0)
        return 1;
    // Uses sid 300, the EDID member key written by port_entry. At most 256 bytes are used and the
    // rest is padded with 'F's.
    return record("data|port|" + num(index) + "|300", hex_edid(bytes, length), 0, true);
}

int mox_cfgfile_set_port_parameter(int side, int port, int sid, const uint8_t* value, int length)
{
    int index = mox_cfgfile_port_index(side, port);
    if (index <= 0 || value == nullptr || length <= 0 || sid < 0 || sid > 255)
        return 1;
    uint8_t type = 0;
    if (side == 0)
        mox_dev_inport_get_board_type(static_cast<uint8_t>(port), &type);
    else
        mox_dev_outport_get_board_type(static_cast<uint8_t>(port), &type);
    std::string v;
    if (sid >= 1 && sid <= MOX_POBJ_SUBFUN_ID_7BIT_PAIR) {
        uint8_t raw[MOX_POBJ_SUBFUN_SPECIAL_BYTES] = {};
        memcpy(raw, value, static_cast<size_t>(std::min(length, MOX_POBJ_SUBFUN_SPECIAL_BYTES)));
        char text[64];
        if (mox_pobj_format_subfun_set_value(type, static_cast<uint8_t>(sid), raw, length, text,
                                             sizeof text) <= 0)
            return 1;
        v = text;
    } else {
        // Two 7-bit bytes, high one first, or a single masked byte; for example, 0x01 and 0x05
        // give 133.
        v = num(length >= 2 ? ((value[0] & 0x7F) << 7) | (value[1] & 0x7F) : value[0] & 0x7F);
    }
    int r = record("data|port|" + num(index) + "|" + num(sid), v, 0, false);
    // The notice is also sent when record returned 2 and nothing was stored.
    if (r == 0 || r == 2)
        notify(parameter_notice(side, port, sid, v, type));
    return r;
}

int mox_cfgfile_startwebserver()
{
    return mox_btool_system(MOX_CFGFILE_WEB_START_CMD);
}

int mox_cfgfile_closewebserver()
{
    return mox_btool_system(MOX_CFGFILE_WEB_STOP_CMD);
}

// Edits in place: spaces are dropped and JSON punctuation becomes '_'. It returns the new length;
// for example, "Audio: L" becomes "Audio_L" (7).
int mox_json_replace_keychar(char* text)
{
    if (text == nullptr)
        return -1;
    char* o = text;
    for (char* p = text; *p != 0; p++) {
        if (*p == ' ')
            continue;
        *o++ = strchr("\",:[]{}", *p) != nullptr ? '_' : *p;
    }
    *o = 0;
    return static_cast<int>(o - text);
}

// Returns 1 when the path is null or cannot be opened, and 2 when the first byte is not '{' or the
// counts do not balance. Braces and brackets inside strings are counted too, and quotes are only
// checked for an even count.
int mox_json_file_valid(const char* path)
{
    std::unique_ptr<FILE, FileCloser> f(path ? fopen(path, "re") : nullptr);
    if (!f)
        return 1;
    int c = fgetc(f.get());
    if (c != '{')
        return 2;
    long brace = 1, bracket = 0, quotes = 0;
    while ((c = fgetc(f.get())) != EOF) {
        brace += c == '{' ? 1 : c == '}' ? -1 : 0;
        bracket += c == '[' ? 1 : c == ']' ? -1 : 0;
        quotes += c == '"';
    }
    return brace == 0 && bracket == 0 && quotes % 2 == 0 ? 0 : 2;
}

// The inverse of port_of_index. Port box + 1 gives 2 * box + 1 + side, for example 33 or 34 on a
// 16 box, which matches slot 17 positions 0 and 1. Other ports give (slot - 1) * m + (port - 1) %
// m + 1, and invalid input gives 0.
int mox_cfgfile_port_index(int side, int port)
{
    int m = ports_per_board();
    if (port < 1 || port > m_mox_cfg_box + 1 || (side != 0 && side != 1))
        return 0;
    if (port == m_mox_cfg_box + 1)
        return 2 * m_mox_cfg_box + 1 + side;
    uint8_t slot = 0;
    if (mox_dev_get_slot_fromBoard(static_cast<uint8_t>(side), static_cast<uint8_t>((port - 1) / m),
                                   &slot) != 0)
        return 0;
    return (slot - 1) * m + (port - 1) % m + 1;
}
