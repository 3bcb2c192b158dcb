// Network and serial settings (module tag "mox_net"): the stored settings of
// eth0 and of the user serial port in the system database (table sysconf),
// applying them to the interface (static address or DHCP client, MAC, default
// gateway), reading the live values back, the DHCP lease watch, the boot
// script, the factory values and the ping test.
//
// Addresses travel as texts in the three-digit form "%03d.%03d.%03d.%03d"
// (getters and stored values) or as four integers; shell commands get the
// plain form built from integers, never the caller's text.
//
// Applying is all or nothing: mox_net_set_config and mox_net_set_mac store
// their values only once the interface has taken them, and put the interface
// back as it was when a step fails, so a refused setting survives neither in
// the interface nor in the database.
//
// Threads: called from port threads, the main loop and the device start; the
// settings lock serialises the operations that change the interface.
#pragma once

#include <cstddef>

#define MOX_NET_IFNAME "eth0"
#define MOX_NET_BOOT_SCRIPT "/nandflash/vantacore/mox_net.sh"
#define MOX_NET_DHCP_STATUS_FILE "/nandflash/.dhcpc-status"
#define MOX_NET_DHCP_PID_FILE "/nandflash/.dhcpc-eth0.pid"
#define MOX_NET_DHCP_SCRIPT "/nandflash/vantacore/mox_dhcp_call_back.script"
#define MOX_NET_KILLDHCP_CMD "/nandflash/vantacore/mox_killdhcp.sh"
// Buffer size for an address text (three-digit form and terminator, with room).
#define MOX_NET_ADDR_LEN 20
// Buffer size for a MAC text.
#define MOX_NET_MAC_LEN 24

// sysconf rows.
#define MOX_NET_ROW_ETH 1
#define MOX_NET_ROW_UART 2
#define MOX_NET_ROW_TCP 6
#define MOX_NET_ROW_UDP 7
#define MOX_NET_ROW_DHCP 8

// Factory values.
#define MOX_NET_FACTORY_IP "192.168.001.039"
#define MOX_NET_FACTORY_MASK "255.255.000.000"
#define MOX_NET_FACTORY_BCAST "192.168.255.255"
#define MOX_NET_FACTORY_GATE "192.168.0.1"
#define MOX_NET_FACTORY_BAUD 115200
#define MOX_NET_FACTORY_TCP 5000
#define MOX_NET_FACTORY_UDP 50000

// Passes of the main loop the lease watch waits for a DHCP lease.
#define MOX_NET_DHCP_WAIT_PASSES 150

int mox_net_class_init();
void mox_net_class_destroy();

// Live values of eth0 in three-digit form (text holds MOX_NET_ADDR_LEN
// bytes): the length, or -2 when the interface cannot be read.
int mox_net_get_ip(char* text);
int mox_net_get_netmask(char* text);
int mox_net_get_broadcast(char* text);
// The default gateway of the routing table; "000.000.000.000" when none.
int mox_net_get_gate(char* text);
// "%02X" bytes joined by separator (':' when 0); the length, or -2.
int mox_net_get_mac(char* text, char separator);

// Take the two other stored static values and apply all three.
int mox_net_set_ip(const char* text);
int mox_net_set_netmask(const char* text);
int mox_net_set_broadcast(const char* text);
// Replaces the default route and stores the gateway: 0, or -1 when the new
// route cannot be added (the old one is put back).
int mox_net_set_gate(const char* text);
// Address and mask on eth0, then the gateway; stored only when all of it
// was taken: 0, or -1 (interface and database as before).
int mox_net_set_config(const int ip[4], const int mask[4], const int gate[4]);
// Six hexadecimal bytes separated by separator: 0, -1 bad text, -2 refused
// by the interface (the old MAC is back).
int mox_net_set_mac(const char* text, char separator);

int mox_net_get_DHCP();
int mox_net_set_DHCP(int on);
int mox_net_config_dhcp();
int mox_net_close_dhcp();
int mox_net_config_static();
// One main-loop pass of the lease watch: 1 once when a lease has been
// obtained, else -1 (off, nothing awaited) or 0.
int mox_net_check_DHCP();

// Control ports (rows 6 and 7): 0 and the port, or -1. 0 is not stored.
int mox_net_get_net_tcp_port(int* port);
int mox_net_get_net_udp_port(int* port);
int mox_net_set_net_tcp_port(int port);
int mox_net_set_net_udp_port(int port);

// User serial rate (row 2): a missing or unsupported stored value reads as
// 115200; a value outside 4800 ... 115200 is stored as 19200.
int mox_net_get_uart_baud(long* rate);
int mox_net_set_uart_baud(long rate);
// 1 for the rates the user port supports.
int mox_net_uart_baud_supported(long rate);

// Stored static address, mask and gateway joined by commas: the length, or -1.
int mox_net_get_static_config(char* text, size_t size);
int mox_net_get_static_config_ip(int v[4]);
int mox_net_get_static_config_mask(int v[4]);
int mox_net_get_static_config_gate(int v[4]);

// "ping -c 1 -W 2" to an address given as four integers: the second output
// line (the first when there is one) into buffer; its length or -1.
int mox_net_ping(const int addr[4], char* buffer, int size);

// Factory values into the database, then the boot script is run.
int mox_net_reset_factory();
// Boot script with the MAC of text (six "-" or ":" separated bytes; a fixed
// MAC when it does not hold six), and running it.
int mox_net_savetosh(const char* mac_text);
int mox_net_runnetsh();

// Three-digit form of four integers into text (MOX_NET_ADDR_LEN bytes).
void mox_net_format_addr(const int v[4], char* text);
// Four integers of a dotted text (any digits per octet): 0, or -1.
int mox_net_parse_addr(const char* text, int v[4]);

// Configuration file seam: the configuration file module installs the
// recorder of the communication items; until then nothing is recorded.
// Items: 1 MAC, 2 address, 3 mask, 4 gateway, 5 DHCP, 6 TCP port, 7 UDP port,
// 8 serial rate; the text is the setting's reply text.
enum {
    MOX_NET_CFG_MAC = 1, MOX_NET_CFG_IP = 2, MOX_NET_CFG_MASK = 3, MOX_NET_CFG_GATE = 4,
    MOX_NET_CFG_DHCP = 5, MOX_NET_CFG_TCP = 6, MOX_NET_CFG_UDP = 7, MOX_NET_CFG_UART = 8,
};
typedef int (*MOX_NET_CFG_SET_COMM_FN)(int item, const char* text);
void mox_net_set_cfgfile_comm_fn(MOX_NET_CFG_SET_COMM_FN fn);
// Calls the installed recorder; 0 when none is installed.
int mox_net_cfgfile_set_communication(int item, const char* text);

// The shell seam (tests record the commands instead of running them): null
// puts back mox_btool_system and mox_btool_get_shell_back.
typedef int (*MOX_NET_SYSTEM_FN)(const char* cmd);
typedef int (*MOX_NET_SHELL_BACK_FN)(const char* cmd, char* back, int backbufflen);
void mox_net_set_shell(MOX_NET_SYSTEM_FN system_fn, MOX_NET_SHELL_BACK_FN back_fn);
// The pauses that let the interface and the DHCP client settle (real time);
// tests and fuzz targets that drive the commands at speed put in their own
// (null: the real sleep).
typedef void (*MOX_NET_WAIT_FN)(long ms);
void mox_net_set_wait(MOX_NET_WAIT_FN fn);
void mox_net_wait_ms(long ms);
