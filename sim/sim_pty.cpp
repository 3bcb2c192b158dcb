/*
 * Opens a pseudo-terminal pair for a simulated serial line. The master is made non-blocking and
 * watched by the poll loop. The slave is kept open in raw mode at 19200 baud, and baud and
 * byte_time_us read back whatever speed has since been set on it.
 */
#include "sim_pty.h"

#include "sim_loop.h"

#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

std::string SimPty::open(std::function<void(short)> on_read) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return "";
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) return "";
    // Non-blocking, so a full pty makes writes return short instead of stalling the loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return "";
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        // Raw mode passes every byte through unchanged, with no echo or line editing.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&t, B19200);
        tcsetattr(slave, TCSANOW, &t);
    }
    sim_watch(master, POLLIN, std::move(on_read));
    return name;
}

void SimPty::close() {
    if (master >= 0) {
        sim_unwatch(master);
        ::close(master);
    }
    if (slave >= 0) ::close(slave);
    master = slave = -1;
}

long SimPty::baud() const {
    struct termios t;
    long baud = 19200;
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
        static const struct {
            speed_t code;
            long baud;
        } k_speeds[] = {{B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                        {B500000, 500000}, {B576000, 576000}, {B921600, 921600}};
        // A speed missing from the table leaves the 19200 default.
        speed_t s = cfgetospeed(&t);
        for (const auto& k : k_speeds)
            if (k.code == s) baud = k.baud;
    }
    return baud;
}

// Counts 10 bits per byte, so 115200 baud gives 86 us per byte.
int64_t SimPty::byte_time_us() const { return 10000000 / baud(); }
