// Card UART protocol, master side: framing, reply reception, port-id
// encodings and the card command set, on the card UART (serial number 5,
// /dev/ttyPSC4, 19200 8N1).
//
// Sections: command object; transport; port ids and nibbles; card commands;
// sub-function commands; upgrade commands; raw upgrade transfer.
//
// This module does not select cards: callers bracket every exchange with the
// UART pipe open/close of mox_exfunction (a MoxCardPipe guard, mox_cardpipe.h,
// around mox_dev_board_uart_preset / _backset). Lock order: switching lock -> UART lock -> m_sbprtl_mutex, the
// recursive mutex that makes one request/reply exchange (or one multi-frame
// EDID transfer) atomic.
//
// Result codes shared by the commands: 240 null buffer or bad length, 241 port
// id not encodable, 242 null buffer or id out of range, 1 exchange failed,
// 2 reply id / sub-command / function id mismatch, 3 reply too short or
// segment mismatch, 4 execution flag not 0xFA or a single error byte (>= 0xF0).
// Commands documented "1 / 0" return 1 for success and 0 for a failed exchange.
#pragma once

#include <cstdint>

// ---- command object ------------------------------------------------------

#define MOX_SBPRTL_BUF_LEN 144
#define MOX_SBPRTL_START 0xEB
#define MOX_SBPRTL_ADDRESS 0x5F
#define MOX_SBPRTL_END 0x0F
#define MOX_SBPRTL_END_UPGRADE 0xA5
#define MOX_SBPRTL_DONE 0xFA
#define MOX_SBPRTL_DONE_ALT 0xF9
// The card UART is serial number 5.
#define MOX_SBPRTL_UART_NUMBER 5
#define MOX_SBPRTL_UART_DEVICE "/dev/ttyPSC4"
#define MOX_SBPRTL_UART_PARAM "19200;N;8;1;"

typedef struct MOX_STRUCT_SBPRTL_OPT_CMD {
    uint8_t cmd_id;
    uint8_t cmd_address;
    uint8_t cmd_len;  // request: frame bytes to send; reply: payload length
    uint8_t cmd_buffer[MOX_SBPRTL_BUF_LEN];
    uint8_t cmd_optflag;  // reply receive state 0-4
} mox_sbprtl_optcmd;

// ---- transport -----------------------------------------------------------

int mox_sbprtl_class_init(int ports_per_board, int dev_type);
void mox_sbprtl_class_destroy();
// -1 line not open, -2 speed refused (back to 19200); waits 500 ms.
int mox_sbprtl_class_set_uartspeed(long baud);
// Builds a request frame into cmd (cmd_len = frame length). 240 when the
// payload does not fit or is null with n > 0.
int mox_sbprtl_build_frame(mox_sbprtl_optcmd* cmd, uint8_t id, const uint8_t* payload, int n,
                           uint8_t end);
// Sends cmd_len frame bytes (when non-zero), clears cmd and, when timeout_ms
// is non-zero, receives the reply into it. 0, 1 line not open, 2 null cmd, or
// the receive result.
int mox_sbprtl_cmd_process(mox_sbprtl_optcmd* cmd, int timeout_ms);
// Receives one reply frame: 0, 2 line not open / null cmd, 5 length above
// 144, 6 bad receive state, 7 count error, 8 time-out.
int mox_sbprtl_back_cmd(mox_sbprtl_optcmd* cmd, int timeout_ms);

// Receive state machine, one byte at a time (also used by the tests).
// Returns 1 when the byte completed a frame, 0 to go on, or 5/6/7.
int mox_sbprtl_rx_byte(mox_sbprtl_optcmd* cmd, uint8_t byte, int* counter);

// ---- port ids and nibbles ------------------------------------------------

// Encoded length c, 0 when the port (1-based within the card) is invalid.
int mox_sbprtl_format_portid(uint8_t port, uint8_t* buf);
int mox_sbprtl_format_portid_bitmap(uint16_t bitmap, uint8_t* buf);
int mox_sbprtl_format_portid_for(int ports_per_board, uint8_t port, uint8_t* buf);
int mox_sbprtl_format_portid_bitmap_for(int ports_per_board, uint16_t bitmap, uint8_t* buf);
// v & 0xF0, v & 0x0F per byte; numbers most significant byte first.
int mox_sbprtl_nibble_split(const uint8_t* data, int n, uint8_t* out);
void mox_sbprtl_nibble_u32(uint32_t v, uint8_t* out8);
void mox_sbprtl_nibble_u16(uint16_t v, uint8_t* out4);

// ---- card commands -------------------------------------------------------

int mox_sbprtl_get_boardattr(uint8_t* buf, int buflen, int* len, uint8_t data_flag);
int mox_sbprtl_oedid_read(uint8_t port, uint8_t* buf, int buflen, int* len);
int mox_sbprtl_get_outLinfor(uint8_t* buf, int buflen, int* len);
int mox_sbptrl_set_outp_HDCP(uint8_t port, uint8_t mode);
int mox_sbptrl_outboard_reset();
int mox_sbptrl_set_outp_delay(uint8_t port, uint8_t level);
int mox_sbprtl_set_outSformat(uint8_t port, const uint8_t* data, int len);
int mox_sbptrl_outp_swready(uint8_t port, uint8_t in_hdcp, int timeout_ms);
int mox_sbptrl_get_scalerinfor(uint8_t* buf, int buflen, int* len);
// port is a bitmap when bBitmap is 1. 0 success.
int mox_sbprtl_iedid_write(uint16_t port, uint8_t bBitmap, const uint8_t* edid, int len);
int mox_sbprtl_get_inSinfor(uint8_t* buf, int buflen, int* len);
int mox_sbprtl_iedid_default(uint16_t port, uint8_t bBitmap, uint8_t edidtype);
int mox_sbptrl_inboard_reset();
// The card's busy byte; 15 on any failure.
int mox_sbptrl_inboard_isbusy();
int mox_sbprtl_iedid_read(uint8_t port, uint8_t* buf, int buflen, int* len);
int mox_sbprtl_get_inSformat(uint8_t port, uint8_t* buf, int buflen, int* len);
int mox_sbptrl_get_MARM_data(uint8_t data_flag, uint8_t* buf, int buflen, int* len);
int mox_sbptrl_bypass_cmd(uint8_t id, const uint8_t* data, int datalen, uint8_t* buf, int buflen,
                          int* len);

// ---- sub-function commands (0 success) -----------------------------------

int mox_sbptrl_subfun_get_value(uint8_t port, uint8_t fun, uint8_t* buf, int buflen, int* len);
int mox_sbptrl_subfun_set_value(uint8_t port, uint8_t fun, const uint8_t* value, int vlen);
int mox_sbptrl_subfun_get_information(uint8_t port, uint8_t fun, uint8_t* buf, int buflen,
                                      int* len);
int mox_sbptrl_subfun_opt_value(uint8_t port, uint8_t fun, uint8_t bAdd);
int mox_sbptrl_subfun_get_allID(uint8_t port, uint8_t* buf, int buflen, int* len);
int mox_sbptrl_subfun_get_attribute(uint8_t port, uint8_t fun, uint8_t* buf, int buflen, int* len);

// ---- upgrade commands ----------------------------------------------------

int mox_sbptrl_update_switchmode(uint8_t bBootMode);
// 0 (0xFA), 249 (0xF9), else 2 / 1.
int mox_sbptrl_update_file_information(uint32_t size, uint16_t upfile_rong, uint32_t start);
int mox_sbptrl_update_reset(uint32_t chip_addr);
int mox_sbptrl_update_get_info(uint8_t info_id, uint8_t* buf, int buflen, int* len);
int mox_sbptrl_update_get_buffer_size(uint8_t* buf, int buflen, int* len);
int mox_sbptrl_update_set_buffer_size(uint8_t id);
int mox_sbptrl_update_get_uart_speed(uint8_t* buf, int buflen, int* len);
int mox_sbptrl_update_set_uart_speed(uint8_t id);
long mox_sbptrl_update_get_uart_buffer_size_value(int id);
int mox_sbptrl_update_get_uart_buffer_size_id(long size);
long mox_sbptrl_update_get_uart_speed_value(int id);
int mox_sbptrl_update_get_uart_speed_id(long speed);

// ---- raw upgrade transfer ------------------------------------------------

// Writes a packet and collects the boot loader's answer: 0, 240 time-out
// (len = bytes received), 3 write failed, 1 bad arguments.
int mox_sbptrl_update_bag(const uint8_t* data, int datalen, uint8_t* buf, int buflen, int* len);
// Receives one reply frame without sending: 0, 241 bad arguments, 1 no
// frame, 2 empty payload.
int mox_sbptrl_get_back(uint8_t* buf, int buflen, int* len);
