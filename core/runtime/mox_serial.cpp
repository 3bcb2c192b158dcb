/*
 * Wraps the POSIX terminal interface for the serial lines: opening a device, applying rate,
 * parity, data bits, stop bits and raw mode, reading the settings back, and timed reads and
 * writes. Each attribute setter except the speed one goes through modify_attrs, which reads the
 * current termios, lets a lambda edit only its own bits, flushes pending I/O and applies at once.
 * mox_buart_set_param chains the setters in a fixed order and stops at the first failure; the text
 * form is parsed first by mox_buart_parse_param_string. mox_buart_read and mox_buart_write are the
 * port operations, and they report "nothing available" as 0 rather than as failure.
 */
#include "mox_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Pairs a termios speed code with its numeric rate; mox_buart_set_speed looks entries up by rate,
// mox_buart_get_param by code.
struct SpeedEntry {
    speed_t code;
    long rate;
};

// Searched in order; a rate not listed is refused.
const SpeedEntry m_buart_speed_map[] = {
    {B0, 0},          {B50, 50},         {B75, 75},         {B110, 110},
    {B134, 134},      {B150, 150},       {B200, 200},       {B300, 300},
    {B600, 600},      {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
    {B4800, 4800},    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},  {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B921600, 921600},
};

// Reads, lets change() edit, discards pending I/O and applies at once.
template <typename F>
int modify_attrs(int fd, F change)
{
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -3;
    // A nonzero result from change, such as -2 for an unsupported value, returns before the flush,
    // so nothing is discarded or applied.
    int rc = change(tio);
    if (rc != 0)
        return rc;
    // Discards bytes received or queued under the old settings before the new ones take effect.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return -3;
    return 0;
}
}  // namespace

int mox_buart_open(int icommid, int* puartfid)
{
    if (puartfid == nullptr)
        return -1;
    *puartfid = -1;
    // Numbers start at 1; zero or less would give index -1 or lower. Example: icommid 3 opens
    // /dev/ttyPSC2.
    if (icommid <= 0)
        return -1;
    char path[32];
    snprintf(path, sizeof path, "%s%d", MOX_BUART_DEV_PREFIX, icommid - 1);
    return mox_buart_open_path(path, puartfid);
}

int mox_buart_open_path(const char* path, int* puartfid)
{
    if (puartfid == nullptr)
        return -1;
    *puartfid = -1;
    if (path == nullptr)
        return -1;
    // O_NONBLOCK makes reads return at once; waiting with a time-out is done by poll in
    // mox_buart_blockread_bytes.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -2;
    *puartfid = fd;
    return 0;
}

int mox_buart_close(int uartfid)
{
    if (uartfid < 0)
        return -1;
    // Pending output is discarded rather than sent before the descriptor closes.
    tcflush(uartfid, TCIOFLUSH);
    return close(uartfid);
}

int mox_buart_set_speed(int fd, long speed)
{
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -3;
    // Linear search by rate; a rate not in the table, such as 14400, returns -2 with the
    // attributes unchanged.
    for (const SpeedEntry& e : m_buart_speed_map) {
        if (e.rate != speed)
            continue;
        // Input and output always get the same rate.
        cfsetispeed(&tio, e.code);
        cfsetospeed(&tio, e.code);
        tcflush(fd, TCIOFLUSH);
        return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : -2;
    }
    return -2;
}

int mox_buart_speed_supported(long speed)
{
    // Refuses zero and negative rates before the table search.
    if (speed <= 0)
        return 0;
    for (const SpeedEntry& e : m_buart_speed_map) {
        if (e.rate == speed)
            return 1;
    }
    return 0;
}

int mox_buart_set_parity(int fd, UART_SET_PARAM_PARITY parity)
{
    return modify_attrs(fd, [parity](struct termios& tio) {
        switch (parity) {
        case em_uart_param_parity_N:
            tio.c_cflag &= ~PARENB;
            tio.c_iflag &= ~INPCK;
            break;
        case em_uart_param_parity_O:
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
            break;
        case em_uart_param_parity_E:
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~PARODD;
            tio.c_iflag |= INPCK;
            break;
        case em_uart_param_parity_S:
            tio.c_cflag &= ~(PARENB | CSTOPB);
            tio.c_iflag |= INPCK;
            break;
        default:
            return -2;
        }
        return 0;
    });
}

int mox_buart_set_databits(int fd, UART_SET_PARAM_DATABITS databits)
{
    return modify_attrs(fd, [databits](struct termios& tio) {
        // Checked before any bit changes, so an invalid value leaves the attributes as they were.
        if (databits != em_uart_param_databits_7 && databits != em_uart_param_databits_8)
            return -2;
        tio.c_cflag &= ~CSIZE;
        tio.c_cflag |= databits == em_uart_param_databits_7 ? CS7 : CS8;
        return 0;
    });
}

int mox_buart_set_stopbits(int fd, UART_SET_PARAM_STOPBITS stopbits)
{
    return modify_attrs(fd, [stopbits](struct termios& tio) {
        if (stopbits == em_uart_param_stopbits_1)
            tio.c_cflag &= ~CSTOPB;
        else if (stopbits == em_uart_param_stopbits_2)
            tio.c_cflag |= CSTOPB;
        else
            return -2;
        return 0;
    });
}

int mox_buart_set_other(int fd)
{
    return modify_attrs(fd, [](struct termios& tio) {
        // With both zero a read returns at once with whatever is buffered, possibly nothing.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        // Ignores modem-control lines and enables the receiver.
        tio.c_cflag |= CLOCAL | CREAD;
        // No software flow control and no CR-to-NL translation on input, so bytes arrive as sent.
        tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INPCK | BRKINT);
        // Non-canonical input: no line buffering, no echo, no signal characters.
        tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG | IEXTEN);
        tio.c_oflag &= ~OPOST;
        return 0;
    });
}

// Speed first, raw mode last; a failure stops the chain with the later settings not applied.
int mox_buart_set_param(int fd, UART_PARAM param)
{
    if (mox_buart_set_speed(fd, param.speed) != 0)
        return -1;
    if (mox_buart_set_databits(fd, param.em_databits) != 0)
        return -2;
    if (mox_buart_set_stopbits(fd, param.em_stopbits) != 0)
        return -3;
    if (mox_buart_set_parity(fd, param.em_parity) != 0)
        return -4;
    if (mox_buart_set_other(fd) != 0)
        return -5;
    return 0;
}

int mox_buart_parse_param_string(const char* strparam, UART_PARAM* out)
{
    if (strparam == nullptr || out == nullptr)
        return 1;
    UART_PARAM p = {9600, em_uart_param_parity_N, em_uart_param_databits_8,
                    em_uart_param_stopbits_1};
    // Fields separated by ';' (a trailing one is allowed).
    const char* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    size_t lens[4] = {0, 0, 0, 0};
    const char* s = strparam;
    int n = 0;
    // Splits at most four fields on ';'. Example: "19200;N;8;1;" gives "19200", "N", "8", "1" and
    // n = 4; "" gives n = 0 and result 2.
    while (n < 4 && *s != '\0') {
        const char* end = strchr(s, ';');
        size_t len = end ? static_cast<size_t>(end - s) : strlen(s);
        fields[n] = s;
        lens[n] = len;
        ++n;
        if (end == nullptr)
            break;
        s = end + 1;
    }
    if (n < 1)
        return 2;
    // The rate is not validated here; mox_buart_set_speed decides whether it can be applied.
    p.speed = strtol(fields[0], nullptr, 10);
    if (n < 2)
        return 3;
    // Only the first character counts; an empty field or an unknown letter means no parity.
    switch (lens[1] > 0 ? fields[1][0] : '\0') {
    case 'E': case 'e': p.em_parity = em_uart_param_parity_E; break;
    case 'O': case 'o': p.em_parity = em_uart_param_parity_O; break;
    case 'S': case 's': p.em_parity = em_uart_param_parity_S; break;
    default: p.em_parity = em_uart_param_parity_N; break;
    }
    if (n < 3)
        return 4;
    // Exactly "8" gives 8 data bits; anything else, "08" included, gives 7.
    p.em_databits = (lens[2] == 1 && fields[2][0] == '8') ? em_uart_param_databits_8
                                                          : em_uart_param_databits_7;
    if (n < 4)
        return 5;
    // Exactly "1" gives one stop bit; anything else gives two.
    p.em_stopbits = (lens[3] == 1 && fields[3][0] == '1') ? em_uart_param_stopbits_1
                                                          : em_uart_param_stopbits_2;
    *out = p;
    return 0;
}

int mox_buart_set_param_string(int fd, const char* strparam)
{
    if (strparam == nullptr || fd < 0)
        return 1;
    UART_PARAM p;
    int rc = mox_buart_parse_param_string(strparam, &p);
    if (rc != 0)
        return rc;
    return mox_buart_set_param(fd, p);
}

int mox_buart_get_param(int fd, UART_PARAM* out)
{
    struct termios tio;
    if (fd < 0 || out == nullptr || tcgetattr(fd, &tio) != 0)
        return -1;
    // The output rate is reported; a code outside the table leaves speed at -1.
    speed_t code = cfgetospeed(&tio);
    out->speed = -1;
    for (const SpeedEntry& e : m_buart_speed_map)
        if (e.code == code) {
            out->speed = e.rate;
            break;
        }
    // With parity off, INPCK set is reported as S; with parity on, PARODD chooses O or E.
    if (!(tio.c_cflag & PARENB))
        out->em_parity = (tio.c_iflag & INPCK) ? em_uart_param_parity_S : em_uart_param_parity_N;
    else
        out->em_parity = (tio.c_cflag & PARODD) ? em_uart_param_parity_O : em_uart_param_parity_E;
    // Any size other than CS7 is reported as 8 data bits.
    out->em_databits = (tio.c_cflag & CSIZE) == CS7 ? em_uart_param_databits_7
                                                    : em_uart_param_databits_8;
    out->em_stopbits = (tio.c_cflag & CSTOPB) ? em_uart_param_stopbits_2 : em_uart_param_stopbits_1;
    return 0;
}

int mox_buart_read_bytes(int fd, char* buf, int len)
{
    if (fd < 0 || buf == nullptr || len < 0)
        return -1;
    if (len == 0)
        return 0;
    // The descriptor is non-blocking, so an empty line gives EAGAIN rather than a wait.
    ssize_t n = read(fd, buf, static_cast<size_t>(len));
    // A descriptor that had nothing after all is not a failed port: a
    // failed read ends the port's thread for good.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return static_cast<int>(n);
}

int mox_buart_write_bytes(int fd, const char* buf, int len)
{
    if (fd < 0 || buf == nullptr || len < 0)
        return -1;
    if (len == 0)
        return 0;
    // One write; a partial count is returned as it is, with no retry.
    return static_cast<int>(write(fd, buf, static_cast<size_t>(len)));
}

int mox_buart_blockread_bytes(int fd, char* buf, int len, int timeout_ms)
{
    if (fd < 0 || buf == nullptr || len < 0)
        return -1;
    struct pollfd pfd = {fd, POLLIN, 0};
    // A negative timeout_ms waits without limit; an interrupted poll counts as failure.
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc == 0)
        return 0;
    if (rc < 0)
        return -1;
    int n = mox_buart_read_bytes(fd, buf, len);
    // Hung up (a pseudo-terminal whose far end closed): every further wait
    // would return at once with nothing, so the line counts as failed.
    if (n == 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return -1;
    return n;
}

int mox_buart_blockwrite_bytes(int fd, const char* buf, int len, int timeout_ms)
{
    (void)timeout_ms;
    return mox_buart_write_bytes(fd, buf, len);
}

int mox_buart_empty_read(int fd)
{
    // TCIFLUSH drops unread input only; empty_write and empty_wr drop output or both.
    return fd < 0 ? -1 : tcflush(fd, TCIFLUSH);
}

int mox_buart_empty_write(int fd)
{
    return fd < 0 ? -1 : tcflush(fd, TCOFLUSH);
}

int mox_buart_empty_wr(int fd)
{
    return fd < 0 ? -1 : tcflush(fd, TCIOFLUSH);
}

int mox_buart_read(int fd, char* buff, int len, void* special)
{
    (void)special;
    return mox_buart_blockread_bytes(fd, buff, len, MOX_BUART_READ_TIMEOUT_MS);
}

int mox_buart_write(int fd, const char* buff, int len, void* special)
{
    (void)special;
    // A partial write returns its count, so the caller may see fewer bytes written than len.
    int n = mox_buart_write_bytes(fd, buff, len);
    // A full output buffer (a slow line) drops the text, as on the other
    // transports; it is not a failed port, which would end its thread.
    if (n < 0 && errno == EAGAIN)
        return 0;
    return n;
}
