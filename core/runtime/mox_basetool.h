// Base tools shared by every program: clocks and the real-time clock, hex
// text, string clean-up, shell commands, CRC-16 and network argument checks.
//
// mox_btool_system and mox_btool_get_shell_back run their text through the
// shell as given: a caller that puts outside input into a command text must
// make it safe first (see mox_btool_shell_quote).
#pragma once

#include <cstdint>
#include <linux/rtc.h>
#include <string>

int mox_btool_class_init();
void mox_btool_class_destroy();

// Time and clock.
uint32_t mox_btool_get_runtime();
long mox_btool_get_runtimesec();
int mox_btool_printtimer_tobuffer(char* buffer, int buffer_length);
int mox_btool_get_rc(struct rtc_time* tm);
int mox_btool_set_rc(const struct rtc_time* tm);
int mox_btool_set_rc2s();
int mox_btool_set_s2rc();

// Hexadecimal text.
// Value of one hexadecimal digit (either case), -1 for any other byte.
int mox_btool_hexval(char c);
int mox_btool_str2hex(const char* pstrbuf, short sbuflen, char* getval);
int mox_btool_sprintf_hex_array(char* des, int des_len, const char* data, int data_len,
                                const char* interval);
int mox_btool_scanef_hex_array(const char* src, const char* interval, char* data, int data_len,
                               int* get_data_len);
void mox_btool_print_buffer(const void* data, int len);

// Strings.
void mox_btool_rollback(char* buff, int len);
int mox_btool_strcmp(const char* a, const char* b);
int mox_btool_strB2b(char* str, int len);
int mox_btool_del_str_sp(char* str);
int mox_btool_del_str_0A(char* str);

// Shell.
int mox_btool_system(const char* cmd);
int mox_btool_get_shell_back(const char* cmd, char* back, int backbufflen);
// Single-quotes text for use as one shell word (for callers that build
// command texts from outside input).
std::string mox_btool_shell_quote(const char* text);

// CRC-16, polynomial 0x1021, MSB first (XMODEM when started at 0).
unsigned short mox_btool_do_crc16(unsigned short crc_val, const unsigned char* message,
                                  unsigned len);
unsigned short mox_btool_file_crc16(const char* path);
long mox_btool_get_file_size(int fd);

// Network arguments: type 0 IP, 1 mask, 2 gateway, 3 MAC.
enum MOX_ENUM_NET_ARG {
    em_net_arg_ip = 0,
    em_net_arg_mask = 1,
    em_net_arg_gateway = 2,
    em_net_arg_mac = 3,
};
int mox_btool_check_net_arg_str(int set_type, const char* str, const char* sp);
int mox_btool_check_net_arg(int set_type, int* values);
