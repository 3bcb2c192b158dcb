/*
 * Implements the test line protocol for each port. Each port keeps a LineState, reached through
 * its global_variable, holding buffered input, the current frame, the packet status and a quit
 * flag. unpage cuts one newline-ended line into the frame, and handle_page then answers that frame
 * with mox_ctc_port_write or passes it on as a notification, a broadcast or a protocol switch. The
 * init functions allocate the state and fill in the interface, and destroy frees it. The
 * pseudo-terminal and write helpers drive ports from the peer side.
 */
#include "test_prtl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "mox_ctc.h"

namespace {
struct LineState {
    std::string buf;
    std::string frame;
    int status = 0;
    bool quit = false;
};

LineState* state(PORT_PARAM* p)
{
    return static_cast<LineState*>(p->global_variable);
}

// Returns -2 after QUIT or a failed read, which ends the port, -1 while no whole line is buffered,
// and 0 with the frame set. It reads only when no newline is already buffered, so several lines
// taken in one read are served one per call.
int lp_unpage(PORT_PARAM* p)
{
    LineState* st = state(p);
    if (st->quit)
        return -2;
    if (st->buf.find('\n') == std::string::npos) {
        char tmp[256];
        int n = p->read(p->fd, tmp, sizeof tmp, p->special_param);
        if (n < 0)
            return -2;
        st->buf.append(tmp, static_cast<size_t>(n));
    }
    size_t pos = st->buf.find('\n');
    if (pos == std::string::npos)
        return -1;
    st->frame = st->buf.substr(0, pos);
    st->buf.erase(0, pos + 1);
    return 0;
}

void reply(PORT_PARAM* p, const std::string& text)
{
    mox_ctc_port_write(p, text.data(), static_cast<int>(text.size()));
}

void lp_handle_page(PORT_PARAM* p)
{
    LineState* st = state(p);
    const std::string& f = st->frame;
    if (f == "PING") {
        reply(p, "PONG:" + std::to_string(p->em_prtl_type) + "\n");
    } else if (f.rfind("ECHO ", 0) == 0) {
        std::string text = f.substr(5) + "\n";
        // The reply is written before the request is passed on, so for SWITCH the "OK" still goes
        // out in the old protocol.
        reply(p, "OK\n");
        mox_ctc_echo_q3(1, text.data(), text.size(), nullptr);
    } else if (f.rfind("BCAST ", 0) == 0 && f.size() > 8) {
        std::string text = f.substr(8) + "\n";
        reply(p, "OK\n");
        // f[6] is the protocol digit and the text starts after it and a space. For example, "BCAST
        // 1 lock" sends "lock\n" to protocol 1. The size check keeps both indices in range.
        mox_ctc_broadcast(0, static_cast<PRTL_TYPE>(f[6] - '0'), text.data(),
                          static_cast<int>(text.size()), nullptr);
    } else if (f.rfind("SWITCH ", 0) == 0 && f.size() > 7) {
        reply(p, "OK\n");
        mox_ctc_set_change_prtl(static_cast<PRTL_TYPE>(f[7] - '0'));
    } else if (f == "SLOW") {
        reply(p, "A");
        usleep(300 * 1000);
        reply(p, "B\n");
    } else if (f == "QUIT") {
        st->quit = true;
    } else if (f == "PKT") {
        st->status = 1;
        reply(p, "OK\n");
    } else if (f == "END") {
        st->status = 0;
        reply(p, "OK\n");
    } else {
        reply(p, "ERR\n");
    }
}

int lp_get_status(PORT_PARAM* p)
{
    return state(p)->status;
}

int lp_init_common(void** gv, PRTL_INTERFACE* pi, bool with_status)
{
    *gv = new LineState;
    pi->unpage = lp_unpage;
    pi->handle_page = lp_handle_page;
    pi->say_hello = nullptr;
    pi->iap_message = nullptr;
    // Only the q3 registration reports packet status, so PKT and END change nothing visible for q2
    // and moxa.
    pi->get_status = with_status ? lp_get_status : nullptr;
    return 0;
}

int lp_init_ascii(void** gv, PRTL_INTERFACE* pi) { return lp_init_common(gv, pi, true); }
int lp_init_other(void** gv, PRTL_INTERFACE* pi) { return lp_init_common(gv, pi, false); }

int lp_destroy(void** gv)
{
    delete static_cast<LineState*>(*gv);
    *gv = nullptr;
    return 0;
}
}  // namespace

void test_prtl_register()
{
    mox_prtl_register(em_prtl_type_q3, lp_init_ascii, lp_destroy);
    mox_prtl_register(em_prtl_type_q2, lp_init_other, lp_destroy);
    mox_prtl_register(em_prtl_type_moxa, lp_init_other, lp_destroy);
}

bool test_in_sandbox()
{
    char comm[32] = {0};
    FILE* f = fopen("/proc/1/comm", "r");
    if (f == nullptr)
        return false;
    // Five characters are compared, so the newline that fgets keeps does not matter.
    bool ok = fgets(comm, sizeof comm, f) != nullptr && strncmp(comm, "bwrap", 5) == 0;
    fclose(f);
    return ok;
}

bool test_write_all(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        // The master end is non-blocking, so EAGAIN is retried after 1 ms. A zero write or any
        // other error returns false.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            usleep(1000);
            continue;
        }
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

TestPty::TestPty()
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return;
    struct termios tio;
    tcgetattr(master, &tio);
    // Raw mode passes bytes through unchanged, with no echo or line editing. Non-blocking mode
    // keeps reads on the master from hanging.
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
}

TestPty::~TestPty()
{
    close_master();
}

void TestPty::close_master()
{
    if (master >= 0)
        close(master);
    // Resetting to -1 makes a later call, such as the one from the destructor, do nothing.
    master = -1;
}

std::string TestPty::ask(const std::string& cmd)
{
    test_write_all(master, cmd + "\n");
    return read_until(master, "\n");
}
