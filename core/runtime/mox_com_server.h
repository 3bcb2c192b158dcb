// Serial control ports (module "com_server"): the user RS-232 port, the
// infrared receiver and the USB serial port, each served by a port thread.
//
//   port       serial  device         parameters           port type
//   user       3       /dev/ttyPSC2   configured rate N81  uart
//   infrared   6       /dev/ttyPSC5   9600 N81             ir
//   USB        7       /dev/ttyPSC6   115200 N81           usb
#pragma once

#define MOX_COM_SERIAL_USER 3
#define MOX_COM_SERIAL_IR 6
#define MOX_COM_SERIAL_USB 7

// Opens the three ports and creates their port threads (infrared, USB, then
// the user port). Without the user or the USB port none is served.
void mox_com_init(unsigned char debug);
// Re-applies the user port's configured rate and the infrared port's 9600
// (the USB port is not touched); opens everything when the user port is not
// open.
void mox_com_reset();
void mox_com_close();
// The user port's rate for a stored setting: 9600, 19200, 38400, 57600 or
// 115200 are kept; anything else, or no stored value (stored <= 0), gives
// 115200.
long mox_com_user_speed(long stored);
// Where the user port's stored rate comes from (the serial settings): the
// reader returns 0 and the rate on success. Until one is installed there is
// no stored value.
typedef int (*MOX_COM_SPEED_FN)(long* rate);
void mox_com_set_speed_source(MOX_COM_SPEED_FN fn);
// Called by the owner of a control port's descriptor (its port) before it
// closes it. Returns 1 when mox_com_close has closed it already (the caller
// must not close the number again: it may belong to something else by now),
// else 0; either way the descriptor is not used here any more.
int mox_com_port_closed(int fd);
int mox_com_get_fd_user();
int mox_com_get_fd_ir();
int mox_com_get_fd_usb();
