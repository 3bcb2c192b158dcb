// Q3 network and serial-port commands: address, mask, gateway, the three at
// once (NET-CONFIG), DHCP, MAC, the TCP and UDP control ports, the user
// port's baud rate and the ping test.
//
// Parsers are pure and return 0 or the Q3 error number to reply; handlers
// refuse before they change anything. A setting the interface does not take
// is answered with ERR 003 and leaves the interface and the stored settings
// as they were. Addresses reach shell commands only as four integers.
#pragma once

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

// Rules of an address (em_net_arg_ip / em_net_arg_gateway) or a mask
// (em_net_arg_mask): 0, or -1.
int mox_prtl_q3_check_net_arg(int type, const int v[4]);
// Address and gateway differ and lie in the same subnet of mask: 0, or -1.
int mox_prtl_q3_check_net_arg_gateway(const int ip[4], const int mask[4], const int gate[4]);

// "a.b.c.d " (NET-IP, NET-MASK, NET-GATE, EXT-PING): fewer than four numbers
// ERR 001; anything after them but the trailing space, or a broken rule
// (type as above), ERR 003.
int mox_prtl_q3_parse_net_addr(const char* text, int type, int v[4]);
// NET-CONFIG "0,ip,mask,gate ".
int mox_prtl_q3_parse_net_config(const char* text, int ip[4], int mask[4], int gate[4]);
// FCT-MAC "XX-XX-XX-XX-XX-XX " (exactly 17 characters): the six bytes.
int mox_prtl_q3_parse_mac(const char* text, int mac[6]);
// ETH-PORT "TCP,n " or "UDP,n ": *udp 0 or 1.
int mox_prtl_q3_parse_eth_port(const char* text, int* udp, int* port);
// BAUD "rate ".
int mox_prtl_q3_parse_baud(const char* text, long* rate);

// 1 when port is free for a listener of that kind (the defaults always are).
int mox_prtl_q3_os_pornumber_is_free(int udp, int port);

// Handlers (rows of the command table).
void mox_prtl_q3_get_net_ip(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_ip(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_net_mask(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_mask(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_net_gate(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_gate(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_net_cfg(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_cfg(const MOX_Q3_REQ& req);
void mox_prtl_Q3_get_ext_net_static(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_net_dhcp(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_dhcp(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_net_mac(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_net_mac(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_eth_port(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_eth_port(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_ext_eth_port(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_ext_eth_port(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_ext_ping(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_uart_baud(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_uart_baud(const MOX_Q3_REQ& req);
