// Network and serial settings.
//
// Sections: helpers and the shell seam; live values; static settings; MAC
// and boot script; DHCP; ports and serial rate; ping and factory values.
#include "mox_net.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_dbase.h"
#include "mox_file.h"
#include "mox_log.h"

// Tag of every log line written here.
#define NET_TAG "mox_net"

namespace {
// sysconf columns (field numbers of mox_dbase).
enum { kParam1 = 3, kParam2 = 4, kParam3 = 5, kParam4 = 6, kParam5 = 7 };

// Shell seam: null means the mox_btool functions run the commands; atomic so an installer on
// another thread is seen.
std::atomic<MOX_NET_SYSTEM_FN> m_system{nullptr};
std::atomic<MOX_NET_SHELL_BACK_FN> m_shell_back{nullptr};
// Serialises the operations that change the interface or its stored values.
std::recursive_mutex m_mox_net_mutex;
// Config layer hook for communication items; null makes mox_net_cfgfile_set_communication a no-op
// that returns 0.
std::atomic<MOX_NET_CFG_SET_COMM_FN> m_cfg_comm{nullptr};
std::atomic<MOX_NET_WAIT_FN> m_wait{nullptr};
// 1 while the interface is in DHCP mode, else 0; decides what init configures and destroy stops.
std::atomic<int> m_mox_net_DHCP{0};
// Passes left to wait for a lease; -1 means no wait is running and mox_net_check_DHCP returns -1.
std::atomic<int> m_mox_net_dhcp_wait_time{-1};

// Written into the boot script when the given MAC text parses with neither separator.
const char kDefaultMac[] = "00:AA:BB:CC:DD:EE";

int run(const std::string& cmd)
{
    MOX_NET_SYSTEM_FN fn = m_system.load();
    // Returns the command's result as the seam or mox_btool gives it; callers treat 0 as success.
    return fn != nullptr ? fn(cmd.c_str()) : mox_btool_system(cmd.c_str());
}

int run_back(const std::string& cmd, char* back, int size)
{
    MOX_NET_SHELL_BACK_FN fn = m_shell_back.load();
    return fn != nullptr ? fn(cmd.c_str(), back, size)
                         : mox_btool_get_shell_back(cmd.c_str(), back, size);
}


std::string plain(const int v[4])
{
    char t[MOX_NET_ADDR_LEN];
    snprintf(t, sizeof t, "%d.%d.%d.%d", v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF, v[3] & 0xFF);
    return t;
}

bool valid_octets(const int v[4])
{
    for (int i = 0; i < 4; ++i)
        if (v[i] < 0 || v[i] > 255)
            return false;
    return true;
}

// One interface request on a throw-away datagram socket.
int if_request(unsigned long req, struct ifreq* ifr)
{
    // A fresh socket per request, closed before returning, so nothing stays open between calls; -1
    // when no socket is available.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // The name is set here on every request, so callers fill only the request's own fields.
    memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
    snprintf(ifr->ifr_name, sizeof ifr->ifr_name, "%s", MOX_NET_IFNAME);
    int r = ioctl(s, req, ifr);
    close(s);
    return r;
}

int get_if_addr(unsigned long req, char* text)
{
    if (text == nullptr)
        return -2;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_addr.sa_family = AF_INET;
    if (if_request(req, &ifr) != 0)
        return -2;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    // s_addr is in network order, so b[0] is the first dotted part.
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
    int v[4] = {b[0], b[1], b[2], b[3]};
    mox_net_format_addr(v, text);
    return static_cast<int>(strlen(text));
}

int set_if_up(bool up)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The flags are read first and written back with only IFF_UP changed, so the interface's other
    // flags stay as they were.
    if (if_request(SIOCGIFFLAGS, &ifr) != 0)
        return -1;
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    return if_request(SIOCSIFFLAGS, &ifr);
}

int set_if_mac(const unsigned char mac[6])
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return if_request(SIOCSIFHWADDR, &ifr);
}

int db_text(int row, int field, char* out, int size)
{
    return mox_db_query_string(em_db_t_sysconf, field, row, out, size);
}

int stored_addr(int field, int v[4])
{
    char t[MOX_NET_ADDR_LEN + 8];
    // Eight bytes of slack over the address length for the stored text; the row is always the
    // Ethernet row of sysconf.
    if (v == nullptr || db_text(MOX_NET_ROW_ETH, field, t, sizeof t) != 0)
        return -1;
    return mox_net_parse_addr(t, v);
}

int stored_int(int row, int* value)
{
    char t[32];
    // Only param1 of the row is read; an empty value, text without digits, or a number outside
    // 0..1000000 gives -1 and leaves *value unchanged.
    if (value == nullptr || db_text(row, kParam1, t, sizeof t) != 0 || t[0] == '\0')
        return -1;
    char* end = nullptr;
    // strtol stops at the first non-digit, so "12abc" reads as 12.
    long v = strtol(t, &end, 10);
    if (end == t || v < 0 || v > 1000000)
        return -1;
    *value = static_cast<int>(v);
    return 0;
}

int store_int(int row, long value)
{
    char t[32];
    snprintf(t, sizeof t, "%ld", value);
    return mox_db_update_string(em_db_t_sysconf, kParam1, t, row);
}

// Six bytes of a MAC text with the given separator; 0, or -1.
int parse_mac(const char* text, char separator, unsigned char mac[6])
{
    if (text == nullptr)
        return -1;
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        // The first character must be a hex digit, since strtoul alone would skip leading spaces
        // and accept a sign.
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return -1;
        unsigned long b = strtoul(p, &end, 16);
        // Each byte takes one or two hex digits, e.g. "0-1A-..." passes and "01A-..." fails; text
        // after the sixth byte is not looked at.
        if (end == p || end - p > 2 || b > 255)
            return -1;
        mac[i] = static_cast<unsigned char>(b);
        p = end;
        if (i < 5) {
            if (*p != separator)
                return -1;
            ++p;
        }
    }
    return 0;
}

int apply_route(const int gate[4])
{
    return run("route add default gw " + plain(gate) + " 2>/dev/null") == 0 ? 0 : -1;
}

void drop_default_route()
{
    char cur[MOX_NET_ADDR_LEN];
    int old[4];
    mox_net_get_gate(cur);
    // An all-zero or unreadable gateway means there is no default route, so nothing is deleted. A
    // failed delete is only logged, and the caller goes on to add the new route.
    if (mox_net_parse_addr(cur, old) == 0 && (old[0] | old[1] | old[2] | old[3]) != 0 &&
        run("route del default gw " + plain(old) + " 2>/dev/null") != 0)
        MOX_LOG_ERR(NET_TAG, "route del default gw %s failed\n", plain(old).c_str());
}

int apply_addr(const int ip[4], const int mask[4])
{
    return run("ifconfig " MOX_NET_IFNAME " " + plain(ip) + " netmask " + plain(mask)) == 0 ? 0
                                                                                            : -1;
}
}  // namespace

// ---------------------------------------------------------------------------
// Helpers and the shell seam

void mox_net_set_shell(MOX_NET_SYSTEM_FN system_fn, MOX_NET_SHELL_BACK_FN back_fn)
{
    // Both are replaced together; passing nulls goes back to the mox_btool functions.
    m_system = system_fn;
    m_shell_back = back_fn;
}

void mox_net_set_wait(MOX_NET_WAIT_FN fn)
{
    m_wait = fn;
}

void mox_net_wait_ms(long ms)
{
    // Without a hook the caller's thread sleeps for real.
    MOX_NET_WAIT_FN fn = m_wait.load();
    if (fn != nullptr)
        fn(ms);
    else
        usleep(static_cast<useconds_t>(ms) * 1000);
}

void mox_net_set_cfgfile_comm_fn(MOX_NET_CFG_SET_COMM_FN fn)
{
    m_cfg_comm = fn;
}

int mox_net_cfgfile_set_communication(int item, const char* text)
{
    MOX_NET_CFG_SET_COMM_FN fn = m_cfg_comm.load();
    return fn != nullptr && text != nullptr ? fn(item, text) : 0;
}

void mox_net_format_addr(const int v[4], char* text)
{
    snprintf(text, MOX_NET_ADDR_LEN, "%03d.%03d.%03d.%03d", v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF,
             v[3] & 0xFF);
}

int mox_net_parse_addr(const char* text, int v[4])
{
    if (text == nullptr || v == nullptr)
        return -1;
    int t[4];
    // %d is decimal, so padded parts such as "010" read as 10, and both the padded and the plain
    // forms parse. v is written only on success.
    if (sscanf(text, "%d.%d.%d.%d", &t[0], &t[1], &t[2], &t[3]) != 4 || !valid_octets(t))
        return -1;
    memcpy(v, t, sizeof t);
    return 0;
}

int mox_net_class_init()
{
    int dhcp = 0;
    // Only a stored 1 selects DHCP; any other value or an unreadable row configures the stored
    // static settings.
    if (stored_int(MOX_NET_ROW_DHCP, &dhcp) == 0 && dhcp == 1) {
        m_mox_net_DHCP = 1;
        return mox_net_config_dhcp();
    }
    m_mox_net_DHCP = 0;
    return mox_net_config_static();
}

void mox_net_class_destroy()
{
    // Only the DHCP mode has a client to stop.
    if (m_mox_net_DHCP.load() == 1)
        mox_net_close_dhcp();
}

// ---------------------------------------------------------------------------
// Live values

int mox_net_get_ip(char* text)
{
    return get_if_addr(SIOCGIFADDR, text);
}

int mox_net_get_netmask(char* text)
{
    return get_if_addr(SIOCGIFNETMASK, text);
}

int mox_net_get_broadcast(char* text)
{
    return get_if_addr(SIOCGIFBRDADDR, text);
}

int mox_net_get_gate(char* text)
{
    if (text == nullptr)
        return -2;
    int none[4] = {0, 0, 0, 0};
    mox_net_format_addr(none, text);
    char out[2048];
    if (run_back("route -n 2>/dev/null", out, sizeof out) <= 0)
        return static_cast<int>(strlen(text));
    for (char* line = strtok(out, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        char dest[32], gw[32];
        int v[4];
        if (sscanf(line, "%31s %31s", dest, gw) == 2 && strcmp(dest, "0.0.0.0") == 0 &&
            mox_net_parse_addr(gw, v) == 0) {
            mox_net_format_addr(v, text);
            break;
        }
    }
    return static_cast<int>(strlen(text));
}

int mox_net_get_mac(char* text, char separator)
{
    if (text == nullptr)
        return -2;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (if_request(SIOCGIFHWADDR, &ifr) != 0)
        return -2;
    const auto* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Separator 0 means ':'; the result is snprintf's count, 17 for six bytes.
    char sep = separator != 0 ? separator : ':';
    return snprintf(text, MOX_NET_MAC_LEN, "%02X%c%02X%c%02X%c%02X%c%02X%c%02X", m[0], sep, m[1],
                    sep, m[2], sep, m[3], sep, m[4], sep, m[5]);
}

// ---------------------------------------------------------------------------
// Static settings

int mox_net_set_config(const int ip[4], const int mask[4], const int gate[4])
{
    if (ip == nullptr || mask == nullptr || gate == nullptr || !valid_octets(ip) ||
        !valid_octets(mask) || !valid_octets(gate))
        return -1;
    // All three triples are checked before the lock, so a bad value returns -1 with nothing
    // touched.
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    MOX_LOG_NOTICE(NET_TAG, "ip %s mask %s gate %s\n", plain(ip).c_str(), plain(mask).c_str(),
                   plain(gate).c_str());
    // What runs now, to put back when a step is refused.
    char t[MOX_NET_ADDR_LEN];
    int old_ip[4], old_mask[4], old_gate[4];
    // The running address and mask are rolled back only when both were read; the gateway only when
    // one was set.
    bool have_old = mox_net_get_ip(t) > 0 && mox_net_parse_addr(t, old_ip) == 0 &&
                    mox_net_get_netmask(t) > 0 && mox_net_parse_addr(t, old_mask) == 0;
    mox_net_get_gate(t);
    bool have_old_gate = mox_net_parse_addr(t, old_gate) == 0 &&
                         (old_gate[0] | old_gate[1] | old_gate[2] | old_gate[3]) != 0;

    if (apply_addr(ip, mask) != 0) {
        MOX_LOG_ERR(NET_TAG, "ifconfig refused %s netmask %s\n", plain(ip).c_str(),
                    plain(mask).c_str());
        // A refused address leaves the interface as it was, so there is nothing to roll back.
        return -1;
    }
    drop_default_route();
    if (apply_route(gate) != 0) {
        MOX_LOG_ERR(NET_TAG, "route add default gw %s failed\n", plain(gate).c_str());
        // A refused route puts back the old address and mask, then the old gateway; the rollback
        // results are not checked.
        if (have_old)
            apply_addr(old_ip, old_mask);
        if (have_old_gate)
            apply_route(old_gate);
        return -1;
    }
    // One statement, so that a power cut never leaves a half-stored triple.
    char a[MOX_NET_ADDR_LEN], m[MOX_NET_ADDR_LEN], g[MOX_NET_ADDR_LEN];
    mox_net_format_addr(ip, a);
    mox_net_format_addr(mask, m);
    mox_net_format_addr(gate, g);
    char set[128], where[32];
    snprintf(set, sizeof set, "param2='%s',param3='%s',param5='%s'", a, m, g);
    snprintf(where, sizeof where, "scid=%d", MOX_NET_ROW_ETH);
    // param2 holds the address, param3 the mask, param5 the gateway (param4 the broadcast). A
    // failed store is logged, yet 0 is returned, since the interface already runs the new values.
    if (mox_db_update(em_db_t_sysconf, set, where) != 0)
        MOX_LOG_ERR(NET_TAG, "storing the static settings failed\n");
    return 0;
}

int mox_net_set_ip(const char* text)
{
    int ip[4], mask[4], gate[4];
    // The other two values come from the database, not from the interface, and must both be stored
    // or the call is refused.
    if (mox_net_parse_addr(text, ip) != 0 || stored_addr(kParam3, mask) != 0 ||
        stored_addr(kParam5, gate) != 0)
        return -1;
    return mox_net_set_config(ip, mask, gate);
}

int mox_net_set_netmask(const char* text)
{
    int ip[4], mask[4], gate[4];
    if (mox_net_parse_addr(text, mask) != 0 || stored_addr(kParam2, ip) != 0 ||
        stored_addr(kParam5, gate) != 0)
        return -1;
    return mox_net_set_config(ip, mask, gate);
}

int mox_net_set_broadcast(const char* text)
{
    int v[4];
    if (mox_net_parse_addr(text, v) != 0)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    if (run("ifconfig " MOX_NET_IFNAME " broadcast " + plain(v)) != 0)
        return -1;
    // The broadcast is stored only after ifconfig took it; the stored form is padded.
    mox_net_wait_ms(1);
    char t[MOX_NET_ADDR_LEN];
    mox_net_format_addr(v, t);
    return mox_db_update_string(em_db_t_sysconf, kParam4, t, MOX_NET_ROW_ETH) == 0 ? 0 : -1;
}

int mox_net_set_gate(const char* text)
{
    int v[4];
    if (mox_net_parse_addr(text, v) != 0)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    char t[MOX_NET_ADDR_LEN];
    int old[4];
    mox_net_get_gate(t);
    // The old gateway is kept only when one was set, so a failed add can put it back.
    bool have_old = mox_net_parse_addr(t, old) == 0 && (old[0] | old[1] | old[2] | old[3]) != 0;
    drop_default_route();
    if (apply_route(v) != 0) {
        MOX_LOG_ERR(NET_TAG, "route add default gw %s failed\n", plain(v).c_str());
        if (have_old)
            apply_route(old);
        return -1;
    }
    mox_net_format_addr(v, t);
    // Its result is not checked: 0 once the route took.
    mox_db_update_string(em_db_t_sysconf, kParam5, t, MOX_NET_ROW_ETH);
    return 0;
}

int mox_net_config_static()
{
    int ip[4], mask[4], gate[4];
    if (stored_addr(kParam2, ip) != 0 || stored_addr(kParam3, mask) != 0 ||
        stored_addr(kParam5, gate) != 0) {
        MOX_LOG_ERR(NET_TAG, "no stored static settings\n");
        return -1;
    }
    return mox_net_set_config(ip, mask, gate);
}

int mox_net_get_static_config(char* text, size_t size)
{
    char a[MOX_NET_ADDR_LEN + 8], m[MOX_NET_ADDR_LEN + 8], g[MOX_NET_ADDR_LEN + 8];
    if (text == nullptr || db_text(MOX_NET_ROW_ETH, kParam2, a, sizeof a) != 0 ||
        db_text(MOX_NET_ROW_ETH, kParam3, m, sizeof m) != 0 ||
        db_text(MOX_NET_ROW_ETH, kParam5, g, sizeof g) != 0)
        return -1;
    int n = snprintf(text, size, "%s,%s,%s", a, m, g);
    // -1 also when the text would be truncated; the stored padded forms are returned as kept.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int mox_net_get_static_config_ip(int v[4])
{
    return stored_addr(kParam2, v);
}

int mox_net_get_static_config_mask(int v[4])
{
    return stored_addr(kParam3, v);
}

int mox_net_get_static_config_gate(int v[4])
{
    return stored_addr(kParam5, v);
}

// ---------------------------------------------------------------------------
// MAC and boot script

int mox_net_set_mac(const char* text, char separator)
{
    unsigned char mac[6];
    // 17 characters, e.g. "00-1A-2B-3C-4D-5E", is the shortest text that passes.
    if (text == nullptr || strlen(text) <= 16 || parse_mac(text, separator, mac) != 0)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    char oldtext[MOX_NET_MAC_LEN];
    unsigned char old[6];
    // The old MAC is read with '-' so the same parser can read it back for the rollback.
    bool have_old = mox_net_get_mac(oldtext, '-') > 0 && parse_mac(oldtext, '-', old) == 0;

    // The MAC is changed with the interface down, with half a second on each side of the change.
    set_if_up(false);
    mox_net_wait_ms(500);
    int r = set_if_mac(mac);
    if (r != 0 && have_old)
        set_if_mac(old);
    // The interface comes back up whether or not the change took.
    set_if_up(true);
    mox_net_wait_ms(500);
    // The default route went with the interface.
    int gate[4];
    if (stored_addr(kParam5, gate) == 0)
        apply_route(gate);
    // -2, unlike the -1 of bad text, means the interface refused a MAC that parsed.
    if (r != 0) {
        MOX_LOG_ERR(NET_TAG, "the interface refused MAC %s\n", text);
        return -2;
    }
    char norm[MOX_NET_MAC_LEN];
    // Normalised to upper case with '-' before it goes to the boot script and param1 of the
    // Ethernet row.
    snprintf(norm, sizeof norm, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    mox_net_savetosh(norm);
    mox_db_update_string(em_db_t_sysconf, kParam1, norm, MOX_NET_ROW_ETH);
    return 0;
}

int mox_net_savetosh(const char* mac_text)
{
    unsigned char mac[6];
    char hw[MOX_NET_MAC_LEN];
    // Either separator is accepted; e.g. "00:1a:2b:3c:4d:5e" is written as "00:1A:2B:3C:4D:5E".
    if (parse_mac(mac_text, '-', mac) == 0 || parse_mac(mac_text, ':', mac) == 0)
        snprintf(hw, sizeof hw, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
    else
        snprintf(hw, sizeof hw, "%s", kDefaultMac);
    // The script sets the MAC and a fixed address, mask and broadcast, not the stored static
    // settings.
    std::string body = "#!/bin/sh \n\necho \"Moxen config -- STATIC NET \" \nifconfig eth0 down \n\n"
                       "ifconfig eth0 hw ether ";
    body += hw;
    body += " \nifconfig eth0 192.168.1.39 \nifconfig eth0 netmask 255.255.0.0 \n"
            "ifconfig eth0 broadcast 192.168.255.255 \n\nifconfig eth0 up \n\n";
    // A power cut leaves the old script or the new one, never half of one.
    if (mox_file_replace(MOX_NET_BOOT_SCRIPT, body.data(), body.size(), 0755) != em_file_ok) {
        MOX_LOG_ERR(NET_TAG, "writing %s failed\n", MOX_NET_BOOT_SCRIPT);
        return -1;
    }
    return 0;
}

int mox_net_runnetsh()
{
    int r = run("/bin/sh " MOX_NET_BOOT_SCRIPT " >/dev/null 2>&1");
    mox_net_wait_ms(1000);
    // The one-second wait runs even when the script failed; any nonzero exit gives -1.
    return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// DHCP

int mox_net_config_dhcp()
{
    char t[MOX_NET_ADDR_LEN];
    int v[4];
    // The running address and mask are exported to the environment, which the udhcpc started below
    // inherits; values that do not read are not exported.
    if (mox_net_get_ip(t) > 0 && mox_net_parse_addr(t, v) == 0)
        setenv("LAST_STATIC_IP", plain(v).c_str(), 1);
    if (mox_net_get_netmask(t) > 0 && mox_net_parse_addr(t, v) == 0)
        setenv("LAST_STATIC_MASK", plain(v).c_str(), 1);
    setenv("DHCP_STATUS_FILE", MOX_NET_DHCP_STATUS_FILE, 1);
    // Started in the background, so the call returns at once; its result is not checked, and 0 is
    // always returned.
    run("udhcpc -R -S -i " MOX_NET_IFNAME " -p " MOX_NET_DHCP_PID_FILE " -s " MOX_NET_DHCP_SCRIPT
        " 2>&1 &");
    // Starts the lease wait that mox_net_check_DHCP counts down.
    m_mox_net_dhcp_wait_time = MOX_NET_DHCP_WAIT_PASSES;
    return 0;
}

int mox_net_close_dhcp()
{
    run(MOX_NET_KILLDHCP_CMD);
    // The status file is removed so a lease bound before cannot be found by the next wait.
    run("rm -rf " MOX_NET_DHCP_STATUS_FILE);
    mox_net_wait_ms(1000);
    return 0;
}

int mox_net_get_DHCP()
{
    return m_mox_net_DHCP.load();
}

int mox_net_set_DHCP(int on)
{
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    // The lease wait is stopped first, so a check between here and the switch does not poll the
    // status file.
    m_mox_net_dhcp_wait_time = -1;
    mox_net_wait_ms(500);
    // Only the low bit counts: 2 switches DHCP off, 3 switches it on.
    if (on & 1)
        mox_net_config_dhcp();
    else
        mox_net_close_dhcp();
    m_mox_net_DHCP = on & 1;
    store_int(MOX_NET_ROW_DHCP, on & 1);
    return 0;
}

int mox_net_check_DHCP()
{
    if (m_mox_net_DHCP.load() != 1 || m_mox_net_dhcp_wait_time.load() < 0)
        return -1;
    // One pass per call; when the count reaches -1 the wait ends and every later call returns -1.
    int left = --m_mox_net_dhcp_wait_time;
    if (left < 0)
        return -1;
    // The file is polled only when left is at most 100 and a multiple of 8, so the first poll
    // comes at 96 and then at 88, 80 and so on down to 0.
    if (left > 100 || left % 8 != 0)
        return 0;
    if (run("grep \"Bound Lease\" " MOX_NET_DHCP_STATUS_FILE " >/dev/null 2>&1") == 0) {
        m_mox_net_dhcp_wait_time = -1;
        MOX_LOG_NOTICE(NET_TAG, "DHCP lease obtained\n");
        // 1 is returned once; the wait is over afterwards.
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Ports and serial rate

int mox_net_get_net_tcp_port(int* port)
{
    return stored_int(MOX_NET_ROW_TCP, port);
}

int mox_net_get_net_udp_port(int* port)
{
    return stored_int(MOX_NET_ROW_UDP, port);
}

int mox_net_set_net_tcp_port(int port)
{
    // 0 and values above 65535 are refused before anything is stored.
    if (port <= 0 || port > 65535)
        return -1;
    return store_int(MOX_NET_ROW_TCP, port) == 0 ? 0 : -1;
}

int mox_net_set_net_udp_port(int port)
{
    if (port <= 0 || port > 65535)
        return -1;
    return store_int(MOX_NET_ROW_UDP, port) == 0 ? 0 : -1;
}

int mox_net_uart_baud_supported(long rate)
{
    return rate == 9600 || rate == 19200 || rate == 38400 || rate == 57600 || rate == 115200;
}

int mox_net_get_uart_baud(long* rate)
{
    if (rate == nullptr)
        return -1;
    int v = 0;
    *rate = stored_int(MOX_NET_ROW_UART, &v) == 0 && mox_net_uart_baud_supported(v)
                ? v
                : MOX_NET_FACTORY_BAUD;
    return 0;
}

int mox_net_set_uart_baud(long rate)
{
    // Only values outside 4800..115200 become 19200. A value inside the range but not supported,
    // such as 4800, is stored as given and reads back as MOX_NET_FACTORY_BAUD.
    if (rate < 4800 || rate > 115200)
        rate = 19200;
    return store_int(MOX_NET_ROW_UART, rate) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Ping and factory values

int mox_net_ping(const int addr[4], char* buffer, int size)
{
    if (addr == nullptr || buffer == nullptr || size <= 1 || !valid_octets(addr))
        return -1;
    char out[1024];
    // One echo, waiting at most two seconds for the reply.
    if (run_back("ping -c 1 -W 2 " + plain(addr) + " 2>&1", out, sizeof out) <= 0)
        return -1;
    char* first = out;
    char* nl = strchr(out, '\n');
    char* line = first;
    // The second line, the reply line, is chosen when there is one; otherwise the first line is
    // used. E.g. "PING ...\n64 bytes from ...\n" gives "64 bytes from ...\n".
    if (nl != nullptr && nl[1] != '\0')
        line = nl + 1;
    char* end = strchr(line, '\n');
    size_t n = end != nullptr ? static_cast<size_t>(end - line) + 1 : strlen(line);
    // The line keeps its newline and is cut to size - 1 bytes plus the terminator.
    if (n >= static_cast<size_t>(size))
        n = static_cast<size_t>(size) - 1;
    memcpy(buffer, line, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int mox_net_reset_factory()
{
    std::lock_guard<std::recursive_mutex> lk(m_mox_net_mutex);
    char set[160], where[32];
    snprintf(set, sizeof set, "param2='%s',param3='%s',param4='%s',param5='%s'", MOX_NET_FACTORY_IP,
             MOX_NET_FACTORY_MASK, MOX_NET_FACTORY_BCAST, MOX_NET_FACTORY_GATE);
    snprintf(where, sizeof where, "scid=%d", MOX_NET_ROW_ETH);
    int r = mox_db_update(em_db_t_sysconf, set, where);
    // The results are ORed, so every store is attempted and any failure makes the whole call -1.
    r |= store_int(MOX_NET_ROW_UART, MOX_NET_FACTORY_BAUD);
    r |= store_int(MOX_NET_ROW_TCP, MOX_NET_FACTORY_TCP);
    r |= store_int(MOX_NET_ROW_UDP, MOX_NET_FACTORY_UDP);
    r |= store_int(MOX_NET_ROW_DHCP, 0);
    // The boot script puts the fixed address and the stored MAC on the interface now; its result
    // does not change the return value.
    mox_net_runnetsh();
    return r == 0 ? 0 : -1;
}
