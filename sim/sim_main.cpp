// mox_sim: the switcher's hardware for the virtual device.
//   mox_sim --sock DIR --state DIR [--box 16|32|64] [--chassis FILE.json] [--scale PERMILLE]
//           [--line-rate] [--log FILE]
// Serves in DIR: sppchar (EPLD registers), rtc0 (clock), i2c-0 (the panel EEPROM), ctl (control),
// ttyPSC4 -> the card UART pty, ttyPSC3 -> the panel board pty. DIR/ready holds the pid once all listen.
#include "sim_card.h"
#include "sim_chassis.h"
#include "sim_ctl.h"
#include "sim_epld.h"
#include "sim_i2c.h"
#include "sim_log.h"
#include "sim_loop.h"
#include "sim_panel.h"
#include "sim_rtc.h"
#include "sim_xpoint.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

// Names in the socket folder.
static const char* const k_names[] = {"sppchar", "rtc0", "i2c-0", "ctl", "ttyPSC4", "ttyPSC3", "ready"};

// Global so fail and remove_names can reach it after main returns early.
static std::string m_sock;

static void usage() {
    std::fprintf(stderr,
                 "usage: mox_sim --sock DIR --state DIR [--box 16|32|64] [--chassis FILE.json]\n"
                 "               [--scale PERMILLE] [--line-rate] [--log FILE]\n");
}

static void remove_names() {
    for (const char* n : k_names) unlink((m_sock + "/" + n).c_str());
}

// Written to a temp file and renamed, so a watcher never reads a partial pid.
static bool write_ready() {
    std::string tmp = m_sock + "/ready.tmp", path = m_sock + "/ready";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string s = std::to_string(getpid()) + "\n";
    bool ok = write(fd, s.data(), s.size()) == (ssize_t)s.size();
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Also removes the sockets already created, so a failed start leaves no stale names.
static int fail(const std::string& what) {
    std::fprintf(stderr, "mox_sim: %s\n", what.c_str());
    sim_log("%s", what.c_str());
    remove_names();
    return 1;
}

int main(int argc, char** argv) {
    static const option opts[] = {{"sock", required_argument, nullptr, 's'},  {"state", required_argument, nullptr, 'd'},
                                  {"box", required_argument, nullptr, 'b'},   {"chassis", required_argument, nullptr, 'c'},
                                  {"scale", required_argument, nullptr, 'x'}, {"line-rate", no_argument, nullptr, 'r'},
                                  {"log", required_argument, nullptr, 'l'},   {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    std::string state, chassis_file, log_file;
    int box = 16;
    long scale = 1000;
    bool line_rate = false;
    // The empty short-option string means only long options are accepted.
    for (int o; (o = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        char* end = nullptr;
        switch (o) {
        case 's': m_sock = optarg; break;
        case 'd': state = optarg; break;
        case 'b':
            box = (int)std::strtol(optarg, &end, 10);
            // Trailing characters or any size other than 16, 32 or 64 give usage and exit 2.
            if (*end || (box != 16 && box != 32 && box != 64)) return usage(), 2;
            break;
        case 'c': chassis_file = optarg; break;
        case 'x':
            scale = std::strtol(optarg, &end, 10);
            // Scale is in permille, from 1 to 1000000.
            if (*end || scale < 1 || scale > 1000000) return usage(), 2;
            break;
        case 'r': line_rate = true; break;
        case 'l': log_file = optarg; break;
        // --help exits 0; an unknown option exits 2.
        default: return usage(), o == 'h' ? 0 : 2;
        }
    }
    // Positional arguments are refused.
    if (m_sock.empty() || state.empty() || optind != argc) return usage(), 2;
    if (!sim_log_open(log_file)) {
        std::fprintf(stderr, "mox_sim: cannot open log %s: %s\n", log_file.c_str(), std::strerror(errno));
        return 1;
    }
    // Errors are ignored: an existing folder is fine, and other failures surface later at bind or
    // when state is saved.
    mkdir(m_sock.c_str(), 0755);
    mkdir(state.c_str(), 0755);
    g_chassis.state_dir = state;
    std::string err;
    if (!chassis_file.empty() ? !chassis_load_file(chassis_file, box, g_chassis, err) : !chassis_default(box, g_chassis)) {
        std::fprintf(stderr, "mox_sim: %s\n", err.c_str());
        return 2;
    }
    chassis_load_state(g_chassis);

    // Signals arrive through a descriptor so that the loop ends between two events.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Blocked so these signals are delivered only through signalfd.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Writes to a closed peer then return an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    sim_watch(sfd, POLLIN, [sfd](short) {
        signalfd_siginfo si;
        // Stops the loop once the current callback returns.
        if (read(sfd, &si, sizeof si) > 0) sim_loop_stop();
    });

    // Stale names from an earlier run are removed, or bind and symlink would fail.
    remove_names();
    // Initialised before any socket listens, so the first client sees 0xFF registers and the
    // chosen scale.
    epld_init();
    xpoint_init();
    epld_set_scale((uint32_t)scale);
    card_set_line_rate(line_rate);
    panel_set_line_rate(line_rate);
    if (!epld_listen(m_sock + "/sppchar")) return fail("cannot serve " + m_sock + "/sppchar: " + std::strerror(errno));
    if (!rtc_listen(m_sock + "/rtc0", state)) return fail("cannot serve " + m_sock + "/rtc0: " + std::strerror(errno));
    if (!i2c_listen(m_sock + "/i2c-0", state)) return fail("cannot serve " + m_sock + "/i2c-0: " + std::strerror(errno));
    if (!ctl_listen(m_sock + "/ctl")) return fail("cannot serve " + m_sock + "/ctl: " + std::strerror(errno));
    std::string pts = card_uart_open();
    // The pty path is published as a symlink under the socket folder.
    if (pts.empty() || symlink(pts.c_str(), (m_sock + "/ttyPSC4").c_str()) != 0)
        return fail(std::string("cannot set up the card UART: ") + std::strerror(errno));
    std::string panel_pts = panel_uart_open();
    if (panel_pts.empty() || symlink(panel_pts.c_str(), (m_sock + "/ttyPSC3").c_str()) != 0)
        return fail(std::string("cannot set up the panel board line: ") + std::strerror(errno));
    // Written last, so its presence means every socket and link is in place.
    if (!write_ready()) return fail("cannot write " + m_sock + "/ready");
    sim_log("up: box %d, card UART %s, panel board %s, scale %ld%s", g_chassis.box, pts.c_str(), panel_pts.c_str(),
            scale, line_rate ? ", line rate" : "");

    int rc = sim_loop_run();
    // The same names are removed on a normal shutdown.
    remove_names();
    card_uart_close();
    panel_uart_close();
    sim_log("down");
    // A poll failure (-1) exits 1.
    return rc == 0 ? 0 : 1;
}
