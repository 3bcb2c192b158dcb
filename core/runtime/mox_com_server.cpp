/*
 * Keeps the descriptors of the three control serial ports in atomic slots. Each port is opened
 * only when its slot is empty, and each open port goes to mox_ctc_create to get a port thread.
 * mox_com_close takes each descriptor out of its slot and records it as released. A port thread
 * that owns a descriptor then asks mox_com_port_closed whether it may still close that number
 * itself. The user port's rate comes from an installable reader through user_param, so
 * mox_com_reset can re-apply a changed setting.
 */
#include "mox_com_server.h"

#include <atomic>
#include <initializer_list>
#include <termios.h>

#include "mox_ctc.h"
#include "mox_serial.h"

namespace {
std::atomic<int> com_fd_user{-1};
std::atomic<int> com_fd_ir{-1};
std::atomic<int> com_fd_usb{-1};
// Descriptors closed by mox_com_close while their ports still held them.
std::atomic<int> m_com_released[3] = {{-1}, {-1}, {-1}};
// Read on every user_param call; null means there is no stored rate.
std::atomic<MOX_COM_SPEED_FN> m_speed_source{nullptr};

const UART_PARAM k_ir_param = {9600, em_uart_param_parity_N, em_uart_param_databits_8,
                               em_uart_param_stopbits_1};
const UART_PARAM k_usb_param = {115200, em_uart_param_parity_N, em_uart_param_databits_8,
                                em_uart_param_stopbits_1};

// The configured rate of the user port, from the serial settings.
UART_PARAM user_param()
{
    UART_PARAM p = {19200, em_uart_param_parity_N, em_uart_param_databits_8,
                    em_uart_param_stopbits_1};
    long stored = 0;
    MOX_COM_SPEED_FN source = m_speed_source.load();
    if (source == nullptr || source(&stored) != 0)
        stored = 0;
    // The 19200 above is always replaced: with no reader or a failed read, stored is 0 and
    // mox_com_user_speed gives 115200.
    p.speed = mox_com_user_speed(stored);
    return p;
}

void open_if_closed(std::atomic<int>& slot, int serial)
{
    if (slot.load() >= 0)
        return;
    int fd = -1;
    mox_buart_open(serial, &fd);
    // A failed open that leaves fd at -1 keeps the slot empty, so the next call tries again.
    slot = fd;
}

void close_slot(std::atomic<int>& slot, std::atomic<int>& released)
{
    // exchange hands the descriptor to one caller only, so it is closed once; 0 is treated as not
    // open.
    int fd = slot.exchange(-1);
    if (fd > 0) {
        released = fd;
        mox_buart_close(fd);
    }
}
}  // namespace

long mox_com_user_speed(long stored)
{
    switch (stored) {
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
        return stored;
    default:
        return 115200;
    }
}

void mox_com_set_speed_source(MOX_COM_SPEED_FN fn)
{
    m_speed_source = fn;
}

void mox_com_init(unsigned char debug)
{
    (void)debug;
    open_if_closed(com_fd_user, MOX_COM_SERIAL_USER);
    open_if_closed(com_fd_ir, MOX_COM_SERIAL_IR);
    open_if_closed(com_fd_usb, MOX_COM_SERIAL_USB);
    if (com_fd_user.load() <= 0 || com_fd_usb.load() <= 0) {
        mox_com_close();
        return;
    }
    // Parameter results are ignored: a port is served even so.
    int fd = com_fd_ir.load();
    if (fd > 0) {
        mox_buart_set_param(fd, k_ir_param);
        mox_ctc_create(fd, em_port_type_ir, &k_ir_param);
    }
    fd = com_fd_usb.load();
    mox_buart_set_param(fd, k_usb_param);
    mox_ctc_create(fd, em_port_type_usb, &k_usb_param);
    UART_PARAM up = user_param();
    fd = com_fd_user.load();
    mox_buart_set_param(fd, up);
    mox_ctc_create(fd, em_port_type_uart, &up);
}

void mox_com_reset()
{
    if (com_fd_user.load() <= 0) {
        mox_com_init(0);
        return;
    }
    // A reply still on its way out goes at the old rate, not into the flush.
    tcdrain(com_fd_user.load());
    mox_buart_set_param(com_fd_user.load(), user_param());
    if (com_fd_ir.load() > 0)
        mox_buart_set_param(com_fd_ir.load(), k_ir_param);
}

void mox_com_close()
{
    close_slot(com_fd_user, m_com_released[0]);
    close_slot(com_fd_ir, m_com_released[1]);
    close_slot(com_fd_usb, m_com_released[2]);
}

int mox_com_port_closed(int fd)
{
    if (fd < 0)
        return 0;
    // Clearing the matching slot keeps mox_com_close from closing a descriptor that its owner is
    // about to close.
    for (std::atomic<int>* slot : {&com_fd_user, &com_fd_ir, &com_fd_usb}) {
        int expected = fd;
        slot->compare_exchange_strong(expected, -1);
    }
    for (std::atomic<int>& r : m_com_released) {
        int expected = fd;
        if (r.compare_exchange_strong(expected, -1))
            return 1;
    }
    return 0;
}

int mox_com_get_fd_user() { return com_fd_user.load(); }
int mox_com_get_fd_ir() { return com_fd_ir.load(); }
int mox_com_get_fd_usb() { return com_fd_usb.load(); }
