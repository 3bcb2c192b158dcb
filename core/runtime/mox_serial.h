// Serial layer (module "baseuart"): open, parameters, raw mode and timed
// reads on the on-chip UARTs /dev/ttyPSC<n-1>. Shared by the core's control
// ports, the card UART, the slot-programming pass-through and the
// front-panel program.
//
// Results: 0 success, negative failure unless stated.
#pragma once

typedef enum MOX_ENUM_UART_SET_PARAM_PARITY {
    em_uart_param_parity_N = 0,
    em_uart_param_parity_O = 1,
    em_uart_param_parity_E = 2,
    em_uart_param_parity_S = 3,
} UART_SET_PARAM_PARITY;

typedef enum MOX_ENUM_UART_SET_PARAM_DATABITS {
    em_uart_param_databits_7 = 7,
    em_uart_param_databits_8 = 8,
} UART_SET_PARAM_DATABITS;

typedef enum MOX_ENUM_UART_SET_PARAM_STOPBITS {
    em_uart_param_stopbits_1 = 1,
    em_uart_param_stopbits_2 = 2,
} UART_SET_PARAM_STOPBITS;

typedef struct MOX_STRUCT_UART_PARAM {
    long speed;
    UART_SET_PARAM_PARITY em_parity;
    UART_SET_PARAM_DATABITS em_databits;
    UART_SET_PARAM_STOPBITS em_stopbits;
} UART_PARAM;

#define MOX_BUART_DEV_PREFIX "/dev/ttyPSC"
#define MOX_BUART_READ_TIMEOUT_MS 300

// Opens serial number icommid (1 and up) as /dev/ttyPSC<icommid-1>,
// non-blocking, close-on-exec. -1 null pointer or number <= 0 (*puartfid is
// set to -1 first), -2 open failure.
int mox_buart_open(int icommid, int* puartfid);
// Same for an explicit device path (ptys in tests, the virtual device).
int mox_buart_open_path(const char* path, int* puartfid);
int mox_buart_close(int uartfid);

// Each changes its part of the attributes, discards pending I/O and applies
// at once: -1 negative descriptor, -2 value not supported (speed: also apply
// failure), -3 attributes cannot be read (speed) or applied (others).
int mox_buart_set_speed(int fd, long speed);
// 1 when speed is a rate mox_buart_set_speed can apply (0, the hang-up, is not), else 0.
int mox_buart_speed_supported(long speed);
int mox_buart_set_parity(int fd, UART_SET_PARAM_PARITY parity);
int mox_buart_set_databits(int fd, UART_SET_PARAM_DATABITS databits);
int mox_buart_set_stopbits(int fd, UART_SET_PARAM_STOPBITS stopbits);
int mox_buart_set_other(int fd);
// Speed, data bits, stop bits, parity, raw mode; the first failure gives
// -1..-5 in that order.
int mox_buart_set_param(int fd, UART_PARAM param);
// Parses "19200;N;8;1;" and applies it: 1 null text or negative descriptor,
// 2..5 a missing field (rate, parity, data bits, stop bits), else the
// result of mox_buart_set_param.
int mox_buart_set_param_string(int fd, const char* strparam);
// The parsing step alone (same 1..5 codes; 0 and *out filled when complete).
int mox_buart_parse_param_string(const char* strparam, UART_PARAM* out);
// Reads the applied attributes back (0, or -1).
int mox_buart_get_param(int fd, UART_PARAM* out);

int mox_buart_read_bytes(int fd, char* buf, int len);
int mox_buart_write_bytes(int fd, const char* buf, int len);
// 0 on time-out, -1 when the wait fails or is interrupted, else one read.
int mox_buart_blockread_bytes(int fd, char* buf, int len, int timeout_ms);
int mox_buart_blockwrite_bytes(int fd, const char* buf, int len, int timeout_ms);
int mox_buart_empty_read(int fd);
int mox_buart_empty_write(int fd);
int mox_buart_empty_wr(int fd);

// Port operations for the registry.
int mox_buart_read(int fd, char* buff, int len, void* special);
int mox_buart_write(int fd, const char* buff, int len, void* special);
