// Q3 network and serial-port commands.
//
// Sections: rules and parsers; reply helpers; address, mask and gateway;
// DHCP and MAC; control ports; serial rate and ping.
#include "mox_prtl_q3_net.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_datapip_server.h"
#include "mox_devupdate.h"
#include "mox_log.h"
#include "mox_net.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"

#define NETQ3_TAG "prtl_q3_net"

namespace {
// Packs the four octets with the first in the top byte, so {192,168,1,1} gives 0xC0A80101 and
// masks can be applied with plain bitwise operators.
uint32_t to_u32(const int v[4])
{
    return (static_cast<uint32_t>(v[0]) << 24) | (static_cast<uint32_t>(v[1]) << 16) |
           (static_cast<uint32_t>(v[2]) << 8) | static_cast<uint32_t>(v[3]);
}
}  // namespace

// ---------------------------------------------------------------------------
// Rules and parsers

int mox_prtl_q3_check_net_arg(int type, const int v[4])
{
    if (v == nullptr)
        return -1;
    // A local copy is handed to the checker, so the caller's const array never is; any nonzero
    // result from the checker becomes -1.
    int c[4] = {v[0], v[1], v[2], v[3]};
    return mox_btool_check_net_arg(type, c) == 0 ? 0 : -1;
}

int mox_prtl_q3_check_net_arg_gateway(const int ip[4], const int mask[4], const int gate[4])
{
    if (ip == nullptr || mask == nullptr || gate == nullptr)
        return -1;
    uint32_t a = to_u32(ip), m = to_u32(mask), g = to_u32(gate);
    return a != g && (a & m) == (g & m) ? 0 : -1;
}

int mox_prtl_q3_parse_net_addr(const char* text, int type, int v[4])
{
    if (text == nullptr || v == nullptr)
        return em_q3_err_form;
    long f[4];
    char tail = 0;
    // Four numbers plus the trailing character give 5 fields; fewer than that is a format error.
    if (mox_prtl_q3_scan(text, "%d.%d.%d.%d%c", f, &tail) < 5)
        return em_q3_err_form;
    if (tail != ' ' || text[strlen(text) - 1] != ' ' || strchr(text, ' ') != text + strlen(text) - 1)
        return em_q3_err_range;
    int t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = mox_prtl_q3_in_range(f[i], 0, 255) ? static_cast<int>(f[i]) : 256;
    if (mox_prtl_q3_check_net_arg(type, t) != 0)
        return em_q3_err_range;
    memcpy(v, t, sizeof t);
    return 0;
}

int mox_prtl_q3_parse_net_config(const char* text, int ip[4], int mask[4], int gate[4])
{
    if (text == nullptr || ip == nullptr || mask == nullptr || gate == nullptr)
        return em_q3_err_form;
    long f[13];
    char tail = 0;
    // One configuration number and twelve octets plus the tail character make 14 fields. A missing
    // tail or one that is not a space is a format error.
    if (mox_prtl_q3_scan(text, "%d,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d%c", f, &tail) < 14 ||
        tail != ' ')
        return em_q3_err_form;
    long id = f[0];
    int a[4], m[4], g[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = mox_prtl_q3_in_range(f[1 + i], 0, 255) ? static_cast<int>(f[1 + i]) : 256;
        m[i] = mox_prtl_q3_in_range(f[5 + i], 0, 255) ? static_cast<int>(f[5 + i]) : 256;
        g[i] = mox_prtl_q3_in_range(f[9 + i], 0, 255) ? static_cast<int>(f[9 + i]) : 256;
    }
    // Only configuration number 0 is accepted. All three values must pass their own rule, and then
    // the gateway must pass the subnet test against the new address and mask.
    if (id != 0 || mox_prtl_q3_check_net_arg(em_net_arg_ip, a) != 0 ||
        mox_prtl_q3_check_net_arg(em_net_arg_mask, m) != 0 ||
        mox_prtl_q3_check_net_arg(em_net_arg_gateway, g) != 0 ||
        mox_prtl_q3_check_net_arg_gateway(a, m, g) != 0)
        return em_q3_err_range;
    memcpy(ip, a, sizeof a);
    memcpy(mask, m, sizeof m);
    memcpy(gate, g, sizeof g);
    return 0;
}

int mox_prtl_q3_parse_mac(const char* text, int mac[6])
{
    if (text == nullptr || mac == nullptr)
        return em_q3_err_form;
    // Exactly two hex digits per byte, "-" between them, the trailing space.
    if (strlen(text) != 18 || text[17] != ' ')
        return em_q3_err_form;
    int v[6];
    // Positions 2, 5, 8, 11 and 14 must be '-' and all others hex digits, so "00-1A-2B-3C-4D-5E "
    // passes and "0-1A-..." fails on length or separator.
    for (int i = 0; i < 17; ++i) {
        bool sep = i % 3 == 2;
        if (sep ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return em_q3_err_form;
    }
    for (int i = 0; i < 6; ++i) {
        // Byte i is read from characters 3i and 3i+1. Upper- and lower-case hex give the same
        // value.
        char hex[3] = {text[3 * i], text[3 * i + 1], '\0'};
        v[i] = static_cast<int>(strtol(hex, nullptr, 16));
    }
    if (mox_btool_check_net_arg(em_net_arg_mac, v) != 0)
        return em_q3_err_range;
    memcpy(mac, v, sizeof v);
    return 0;
}

int mox_prtl_q3_parse_eth_port(const char* text, int* udp, int* port)
{
    // Null arguments are answered as a range error here, unlike the other parsers, which use the
    // format error.
    if (text == nullptr || udp == nullptr || port == nullptr)
        return em_q3_err_range;
    long n = 0;
    char tail = 0;
    // "TCP," is tried first, then "UDP,". Any other prefix, a missing number or a tail other than
    // a space is a range error.
    if (mox_prtl_q3_scan(text, "TCP,%d%c", &n, &tail) == 2 && tail == ' ')
        *udp = 0;
    else if (mox_prtl_q3_scan(text, "UDP,%d%c", &n, &tail) == 2 && tail == ' ')
        *udp = 1;
    else
        return em_q3_err_range;
    if (!mox_prtl_q3_in_range(n, 1, 65535))
        return em_q3_err_range;
    *port = static_cast<int>(n);
    return 0;
}

int mox_prtl_q3_parse_baud(const char* text, long* rate)
{
    if (text == nullptr || rate == nullptr)
        return em_q3_err_form;
    long r = 0;
    char tail = 0;
    if (mox_prtl_q3_scan(text, "%d%c", &r, &tail) != 2 || tail != ' ')
        return em_q3_err_form;
    if (!mox_net_uart_baud_supported(r))
        return em_q3_err_range;
    *rate = r;
    return 0;
}

int mox_prtl_q3_os_pornumber_is_free(int udp, int port)
{
    // The two data-pipe default ports are reported free without asking the system.
    if ((udp == 0 && port == MOX_DATAPIP_TCP_PORT) || (udp == 1 && port == MOX_DATAPIP_UDP_PORT))
        return 1;
    char out[8192];
    std::string cmd = std::string("netstat -tunl 2>/dev/null | grep ") + (udp ? "udp" : "tcp") + " ";
    // If the shell command fails, the port is treated as taken.
    if (mox_btool_get_shell_back(cmd.c_str(), out, sizeof out) < 0)
        return 0;
    char needle[16];
    int nl = snprintf(needle, sizeof needle, ":%d", port);
    // Each listening line of the chosen protocol is searched for ":port". A hit counts only when
    // the number after the colon equals port and the next character is not a digit. For port 80,
    // ":8080" is found by the needle ":80" but rejected, and the search moves one character on.
    for (char* line = strtok(out, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        if (strlen(line) < static_cast<size_t>(nl) + 2)
            continue;
        for (const char* p = strstr(line, needle); p != nullptr; p = strstr(p + 1, needle))
            if (atoi(p + 1) == port && (p[nl] < '0' || p[nl] > '9'))
                return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Reply helpers

namespace {
// The three static values, in the order of the replies.
struct NetItem {
    // The reply of a NET-DHCP switch-off re-reads each value from the interface and replies it
    // under this id.
    int get_id;  // query command the value is replied under
    // The id under which a new value is confirmed after a set.
    int set_id;
    int arg_type;
    // Key under which the formatted value is stored in the communication settings file.
    int cfg;
    // Reads the value currently on the interface as text. A negative result means the read failed.
    int (*live)(char*);
};
const NetItem kNetItems[3] = {
    {e_mox_prtl_q3_get_net_ip, e_mox_prtl_q3_set_net_ip, em_net_arg_ip, MOX_NET_CFG_IP,
     mox_net_get_ip},
    {e_mox_prtl_q3_get_net_mask, e_mox_prtl_q3_set_net_mask, em_net_arg_mask, MOX_NET_CFG_MASK,
     mox_net_get_netmask},
    {e_mox_prtl_q3_get_net_gate, e_mox_prtl_q3_set_net_gate, em_net_arg_gateway, MOX_NET_CFG_GATE,
     mox_net_get_gate},
};

// Applies a new static triple, switching DHCP off first when it is on (the
// DHCP client would otherwise overwrite the address). Nothing is replied on
// failure: DHCP is back on and the interface as it was. *dhcp_was = 1 when
// DHCP was switched off.
int apply_static(const int vals[3][4], int* dhcp_was)
{
    *dhcp_was = mox_net_get_DHCP();
    // DHCP is re-enabled only if this call switched it off, so a failed set leaves the DHCP state
    // as it found it.
    if (*dhcp_was == 1)
        mox_net_set_DHCP(0);
    if (mox_net_set_config(vals[0], vals[1], vals[2]) != 0) {
        if (*dhcp_was == 1)
            mox_net_set_DHCP(1);
        return -1;
    }
    return 0;
}

void reply_dhcp_off(const MOX_Q3_REQ& req)
{
    // The DHCP reply goes out before the address replies, so the peer learns that DHCP is off
    // before it sees the new static values.
    req.as(e_mox_prtl_q3_set_net_dhcp).reply("0");
    mox_net_cfgfile_set_communication(MOX_NET_CFG_DHCP, "0");
}

void reply_value(const MOX_Q3_REQ& req, int k, const int v[4], int id)
{
    char t[MOX_NET_ADDR_LEN];
    mox_net_format_addr(v, t);
    // The value is replied before it is stored, and both use the same formatted text.
    req.as(id).reply(t);
    mox_net_cfgfile_set_communication(kNetItems[k].cfg, t);
}

// NET-IP, NET-MASK and NET-GATE: item k of kNetItems.
void set_one(const MOX_Q3_REQ& req, int k)
{
    int v[4];
    int err = mox_prtl_q3_parse_net_addr(req.params, kNetItems[k].arg_type, v);
    if (err != 0) {
        // Only an address error is logged; mask and gateway errors are only replied.
        if (k == 0)
            MOX_LOG_ERR(NETQ3_TAG, "check_net_arg err\n");
        return req.err(err);
    }
    int vals[3][4];
    // The stored static triple is read first, so a single new value can be checked together with
    // the two it will be used with.
    if (mox_net_get_static_config_ip(vals[0]) != 0 || mox_net_get_static_config_mask(vals[1]) != 0 ||
        mox_net_get_static_config_gate(vals[2]) != 0)
        return req.err(em_q3_err_hw);
    memcpy(vals[k], v, sizeof v);
    if (mox_prtl_q3_check_net_arg_gateway(vals[0], vals[1], vals[2]) != 0)
        return req.err(em_q3_err_range);
    int dhcp_was = 0;
    if (apply_static(vals, &dhcp_was) != 0)
        return req.err(em_q3_err_range);
    if (dhcp_was == 1)
        reply_dhcp_off(req);
    reply_value(req, k, vals[k], kNetItems[k].set_id);
    // When DHCP was on, the other two stored values also become active, so they are replied and
    // stored as well, after the value that was set.
    if (dhcp_was == 1)
        for (int i = 0; i < 3; ++i)
            if (i != k)
                reply_value(req, i, vals[i], kNetItems[i].set_id);
}

void get_one(const MOX_Q3_REQ& req, int k)
{
    char t[MOX_NET_ADDR_LEN];
    // A failed interface read is answered with the format error.
    if (kNetItems[k].live(t) < 0)
        return req.err(em_q3_err_form);
    req.reply(t);
}
}  // namespace

// ---------------------------------------------------------------------------
// Address, mask and gateway

void mox_prtl_q3_get_net_ip(const MOX_Q3_REQ& req) { get_one(req, 0); }
void mox_prtl_q3_get_net_mask(const MOX_Q3_REQ& req) { get_one(req, 1); }
void mox_prtl_q3_get_net_gate(const MOX_Q3_REQ& req) { get_one(req, 2); }
void mox_prtl_q3_set_net_ip(const MOX_Q3_REQ& req) { set_one(req, 0); }
void mox_prtl_q3_set_net_mask(const MOX_Q3_REQ& req) { set_one(req, 1); }
void mox_prtl_q3_set_net_gate(const MOX_Q3_REQ& req) { set_one(req, 2); }

void mox_prtl_q3_get_net_cfg(const MOX_Q3_REQ& req)
{
    long id = -1;
    char tail = 0;
    if (mox_prtl_q3_scan(req.params, "%d%c", &id, &tail) != 2 || tail != ' ')
        return req.err(em_q3_err_form);
    if (id != 0)
        return req.err(em_q3_err_range);
    char t[3][MOX_NET_ADDR_LEN];
    for (int k = 0; k < 3; ++k)
        if (kNetItems[k].live(t[k]) <= 8)
            return req.err(em_q3_err_hw);
    // The reply is "0,ip,mask,gate", the same shape NET-CONFIG takes.
    std::string text = std::string("0,") + t[0] + "," + t[1] + "," + t[2];
    req.reply(text.c_str());
}

void mox_prtl_q3_set_net_cfg(const MOX_Q3_REQ& req)
{
    int vals[3][4];
    int err = mox_prtl_q3_parse_net_config(req.params, vals[0], vals[1], vals[2]);
    if (err != 0)
        return req.err(err);
    int dhcp_was = 0;
    if (apply_static(vals, &dhcp_was) != 0)
        return req.err(em_q3_err_range);
    char t[3][MOX_NET_ADDR_LEN];
    // All three values are stored only after the interface has taken them.
    for (int k = 0; k < 3; ++k) {
        mox_net_format_addr(vals[k], t[k]);
        mox_net_cfgfile_set_communication(kNetItems[k].cfg, t[k]);
    }
    if (dhcp_was == 1)
        reply_dhcp_off(req);
    std::string text = std::string("0,") + t[0] + "," + t[1] + "," + t[2];
    req.reply(text.c_str());
}

void mox_prtl_Q3_get_ext_net_static(const MOX_Q3_REQ& req)
{
    char text[80];
    if (mox_net_get_static_config(text, sizeof text) < 0)
        return req.err(em_q3_err_hw);
    req.reply(text);
}

// ---------------------------------------------------------------------------
// DHCP and MAC

void mox_prtl_q3_get_net_dhcp(const MOX_Q3_REQ& req)
{
    req.reply(mox_net_get_DHCP() == 1 ? "1" : "0");
}

void mox_prtl_q3_set_net_dhcp(const MOX_Q3_REQ& req)
{
    const char* t = req.params;
    size_t len = strlen(t);
    // The first character must be '0' or '1' and the text must end in a space. Anything else is a
    // range error, replied before any change.
    if ((t[0] != '0' && t[0] != '1') || len < 2 || t[len - 1] != ' ')
        return req.err(em_q3_err_range);
    int on = t[0] - '0';
    // The reply goes out before the change. Asking for the state already in force ends there.
    req.reply(on == 1 ? "1" : "0");
    if (on == mox_net_get_DHCP())
        return;
    // The setting is stored before DHCP is switched, with a short pause between.
    mox_net_cfgfile_set_communication(MOX_NET_CFG_DHCP, on == 1 ? "1" : "0");
    mox_net_wait_ms(10);
    mox_net_set_DHCP(on);
    if (on == 1)
        return;
    // After switching DHCP off, the static configuration is applied. The pauses before and after
    // space out the interface changes before the new address is broadcast.
    mox_net_wait_ms(500);
    mox_net_config_static();
    mox_net_wait_ms(200);
    mox_dup_bcast_netip();
    // Each value now on the interface is replied under its query command.
    for (int k = 0; k < 3; ++k)
        get_one(req.as(kNetItems[k].get_id), k);
}

void mox_prtl_q3_get_net_mac(const MOX_Q3_REQ& req)
{
    char t[MOX_NET_MAC_LEN];
    if (mox_net_get_mac(t, '-') < 0)
        return req.err(em_q3_err_form);
    req.reply(t);
}

void mox_prtl_q3_set_net_mac(const MOX_Q3_REQ& req)
{
    int mac[6];
    int err = mox_prtl_q3_parse_mac(req.params, mac);
    if (err != 0)
        return req.err(err);
    char text[MOX_NET_MAC_LEN];
    snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    // The normalised upper-case text is replied before the MAC is changed. If the change fails, an
    // error reply follows the echo, and nothing is stored.
    req.reply(text);
    mox_net_wait_ms(300);
    if (mox_net_set_mac(text, '-') != 0)
        return req.err(em_q3_err_range);
    mox_net_cfgfile_set_communication(MOX_NET_CFG_MAC, text);
}

// ---------------------------------------------------------------------------
// Control ports

void mox_prtl_q3_get_eth_port(const MOX_Q3_REQ& req)
{
    int udp = 0;
    // Only the exact texts "TCP " and "UDP " are accepted.
    if (strcmp(req.params, "TCP ") == 0)
        udp = 0;
    else if (strcmp(req.params, "UDP ") == 0)
        udp = 1;
    else
        return req.err(em_q3_err_range);
    int n = 0;
    if ((udp ? mox_net_get_net_udp_port(&n) : mox_net_get_net_tcp_port(&n)) != 0)
        return req.err(em_q3_err_form);
    char text[16];
    snprintf(text, sizeof text, "%s,%d", udp ? "UDP" : "TCP", n);
    req.reply(text);
}

void mox_prtl_q3_set_eth_port(const MOX_Q3_REQ& req)
{
    int udp = 0, n = 0;
    int err = mox_prtl_q3_parse_eth_port(req.params, &udp, &n);
    if (err != 0)
        return req.err(err);
    char text[16];
    snprintf(text, sizeof text, "%s,%d", udp ? "UDP" : "TCP", n);
    int cur = 0;
    // Asking for the port already in use is confirmed without the availability check or any
    // change.
    if ((udp ? mox_net_get_net_udp_port(&cur) : mox_net_get_net_tcp_port(&cur)) == 0 && cur == n)
        return req.reply(text);
    // A port another listener holds is refused before the setting changes.
    if (mox_prtl_q3_os_pornumber_is_free(udp, n) != 1)
        return req.err(em_q3_err_port_in_use);
    if ((udp ? mox_net_set_net_udp_port(n) : mox_net_set_net_tcp_port(n)) != 0)
        return req.err(em_q3_err_range);
    req.reply(text);
    char num[8];
    snprintf(num, sizeof num, "%d", n);
    // After the new port is set and confirmed, it is stored and the data-pipe endpoint of that
    // kind is reset.
    mox_net_cfgfile_set_communication(udp ? MOX_NET_CFG_UDP : MOX_NET_CFG_TCP, num);
    mox_datapip_point_reset(udp ? em_datapip_type_udp : em_datapip_type_tcp);
}

void mox_prtl_q3_get_ext_eth_port(const MOX_Q3_REQ& req)
{
    // Always refused with the range error, whatever the parameters.
    req.err(em_q3_err_range);
}

void mox_prtl_q3_set_ext_eth_port(const MOX_Q3_REQ& req)
{
    // Always refused with the format error, whatever the parameters.
    req.err(em_q3_err_form);
}

// ---------------------------------------------------------------------------
// Serial rate and ping

void mox_prtl_q3_get_uart_baud(const MOX_Q3_REQ& req)
{
    long rate = 0;
    mox_net_get_uart_baud(&rate);
    char text[16];
    snprintf(text, sizeof text, "%ld", rate);
    req.reply(text);
}

void mox_prtl_q3_set_uart_baud(const MOX_Q3_REQ& req)
{
    long rate = 0;
    int err = mox_prtl_q3_parse_baud(req.params, &rate);
    if (err != 0)
        return req.err(err);
    char text[16];
    snprintf(text, sizeof text, "%ld", rate);
    long cur = 0;
    mox_net_get_uart_baud(&cur);
    // Asking for the current rate is confirmed without reopening the port.
    if (cur == rate)
        return req.reply(text);
    // The rate is stored only after the port accepted it, and the reply precedes the restart.
    if (mox_net_set_uart_baud(rate) != 0)
        return req.err(em_q3_err_range);
    mox_net_cfgfile_set_communication(MOX_NET_CFG_UART, text);
    req.reply(text);
    // The registry reopens the port at the new rate once this reply is out.
    mox_ctc_set_restart(em_port_type_uart);
}

void mox_prtl_q3_get_ext_ping(const MOX_Q3_REQ& req)
{
    int v[4];
    int err = mox_prtl_q3_parse_net_addr(req.params, em_net_arg_ip, v);
    if (err != 0)
        return req.err(err);
    char addr[MOX_NET_ADDR_LEN];
    // The address text is rebuilt from the four checked integers, never taken from the request
    // text.
    snprintf(addr, sizeof addr, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    char out[512];
    int n = mox_net_ping(v, out, sizeof out);
    // The address is replied first, then the ping output without its last byte, then a CRLF. An
    // output of one byte or less adds only the CRLF.
    req.reply(addr);
    if (n > 1)
        req.write(out, n - 1);
    req.write("\r\n", 2);
}
