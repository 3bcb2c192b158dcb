// Sections: process state; events and keys; device information; time scale;
// board detection and bypass; frames from the links; start-up steps; modes;
// main.
#include "mox_keyboard.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "mox_bi2c.h"
#include "mox_display.h"
#include "mox_fd.h"
#include "mox_fifo.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_entry.h"
#include "mox_kb_link.h"
#include "mox_kb_mode.h"
#include "mox_kb_sys.h"
#include "mox_kb_sysmenu.h"
#include "mox_log.h"
#include "mox_serial.h"

// ---------------------------------------------------------------- process state

const uint8_t g_mox_kb_ver_main = 5, g_mox_kb_ver_minor = 8, g_mox_kb_build_ver = 0;

MOX_KB_STATE& mox_kb_state()
{
    static MOX_KB_STATE state;
    return state;
}

namespace {
#define MOX_KB_SERIAL_PORT 4
#define MOX_KB_SERIAL_PARAM "19200;N;8;1;"
#define MOX_KB_SPP_DEVICE "/dev/sppchar"

const char kLogo[] = "        VELMAR ELECTRONICS,LTD          ";
const char kWait[] = "            Please, wait...             ";
const char kLoadMain[] = "            Load Main Setup             ";
// The start-up LED sequence: each key LED with the backlight, then the backlight alone.
constexpr uint8_t kLedSequence[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 14, 15, 16, 12, 13};
constexpr uint8_t kVersionQuery[] = {0xEB, 0x5F, 0x21, 0x02, 0x00, 0x00, 0x0F};
constexpr int kDetectAttempts = 1000;
constexpr int kKeyQueueMax = 16;
// Idle pass of the main loop: events wake it at once.
constexpr int kIdleWaitMs = 100;

std::mutex m_event_mutex;  // protects m_keys; m_event_cv waits on it
std::condition_variable m_event_cv;
std::atomic<uint32_t> m_pending{0};
struct Key {
    int code;
    int digit;
    bool held;
};
std::deque<Key> m_keys;
volatile sig_atomic_t m_signal = 0;

uint32_t now_ms()
{
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

// ---------------------------------------------------------------- events and keys

void mox_kb_post(MOX_KB_EVENT ev)
{
    m_pending.fetch_or(1u << ev);
    std::lock_guard<std::mutex> g(m_event_mutex);
    m_event_cv.notify_one();
}

uint32_t mox_kb_take_events(int wait_ms)
{
    std::unique_lock<std::mutex> g(m_event_mutex);
    if (m_pending == 0 && wait_ms > 0 && !m_signal)
        m_event_cv.wait_for(g, std::chrono::milliseconds(wait_ms), [] { return m_pending != 0 || m_signal; });
    return m_pending.exchange(0);
}

void mox_kb_post_key(const MOX_KB_STATE& st, int code, int digit, bool held)
{
    if (!st.started)
        return;  // start-up screens take no keys
    {
        std::lock_guard<std::mutex> g(m_event_mutex);
        if (m_keys.size() >= kKeyQueueMax) {
            MOX_LOG_WARN("keyboard", "key queue full; key %d dropped\n", code);
            return;
        }
        m_keys.push_back({code, digit, held});
    }
    mox_kb_post(em_ev_key);
}

namespace {
bool take_key(Key* k)
{
    std::lock_guard<std::mutex> g(m_event_mutex);
    if (m_keys.empty())
        return false;
    *k = m_keys.front();
    m_keys.pop_front();
    return true;
}
}  // namespace

// ---------------------------------------------------------------- device information

bool mox_kb_set_devinfo(MOX_KB_STATE& st, uint8_t address, uint8_t n_in, uint8_t n_out, uint8_t flags)
{
    static constexpr uint8_t kChassis[4] = {32, 16, 128, 64};  // by flags bits 3-4
    // Port counts index the panel's tables: none, or more than they hold, is
    // a broken answer.
    if (n_in == 0 || n_out == 0 || n_in >= MOX_KB_MAX_PORTS || n_out >= MOX_KB_MAX_PORTS ||
        address == MOX_KB_FRAME_START)
        return false;
    const uint8_t type = kChassis[(flags >> 3) & 0x03];
    st.dev_address = address;
    st.dev_in_max = n_in;
    st.dev_out_max = n_out;
    st.dev_test_en = flags & 0x01;
    st.dev_type = type;
    st.ports_onecard = static_cast<uint8_t>(type / 8);
    return true;
}

void mox_kb_varinit()
{
    MOX_KB_STATE& st = mox_kb_state();
    st.event = em_ev_none;
    st.menu_state = em_kb_menu_switch;
    st.dev_address = 0x90;
    st.dev_in_max = 64;
    st.dev_out_max = 64;
    st.dev_type = 0;
    st.ports_onecard = 8;
    st.lcd = 0;
    st.com_success = 0;
    st.init_stage = 0;
    st.started = false;
    for (size_t i = 0; i < st.switch_state.size(); ++i)
        st.switch_state[i] = static_cast<uint8_t>(i);
    mox_kb_var_orderclear();
    mox_kb_sys_varinit();
    m_pending = 0;
    std::lock_guard<std::mutex> g(m_event_mutex);
    m_keys.clear();
}

// ---------------------------------------------------------------- time scale

void mox_kb_read_time_scale()
{
    struct stat st;
    if (stat(MOX_KB_SPP_DEVICE, &st) != 0 || !S_ISSOCK(st.st_mode))
        return;  // the board: real time
    MoxFd fd = mox_unix_connect(MOX_KB_SPP_DEVICE, 2000);
    uint8_t hello[5];
    size_t got = 0;
    while (fd.valid() && got < sizeof hello) {
        ssize_t n = read(fd.get(), hello + got, sizeof hello - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof hello && hello[0] == 'S')
        mox_hwwait_set_scale(static_cast<uint32_t>(hello[1]) | static_cast<uint32_t>(hello[2]) << 8 |
                             static_cast<uint32_t>(hello[3]) << 16 | static_cast<uint32_t>(hello[4]) << 24);
    else
        MOX_LOG_WARN("keyboard", "no time scale from %s; real time\n", MOX_KB_SPP_DEVICE);
}

// ---------------------------------------------------------------- board detection and bypass

namespace {
enum class Answer { none, good, foreign };

// One detection attempt: collects frames for up to kDetectAttempts short
// waits. The board's own reports (a key held at power-on repeats them) are
// not answers; a frame from another address or with another command is.
Answer read_version_answer(const MOX_KB_STATE& st, int fd, MOX_KB_ORDER* o)
{
    MOX_KB_ORDER parser;
    for (int attempt = 0; attempt < kDetectAttempts && st.runflag == 1; ++attempt) {
        uint8_t b;
        int n = mox_buart_blockread_bytes(fd, reinterpret_cast<char*>(&b), 1, 2);
        if (n < 0)
            return Answer::none;
        if (n == 0)
            continue;
        const bool complete = mox_kb_unpage(b, &parser) == 0;
        if (parser.state == em_kb_rx_length && (parser.addr != MOX_PANEL_ADDR || parser.cmd != MOX_PANEL_CMD))
            return Answer::foreign;
        if (!complete)
            continue;
        if (parser.len == 6 && parser.data[0] == 0x00 && parser.data[1] == 0xFA) {
            *o = parser;
            return Answer::good;
        }
    }
    return Answer::none;
}

bool write_all_serial(const MOX_KB_STATE& st, int fd, const uint8_t* p, size_t n)
{
    while (n > 0 && st.runflag == 1) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (w <= 0) {
            poll(nullptr, 0, 5);
            continue;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_all_pipe(const MOX_KB_STATE& st, const uint8_t* p, size_t n)
{
    while (n > 0 && st.runflag == 1) {
        int w = mox_pip_write_bytes(0, reinterpret_cast<const char*>(p), static_cast<int>(n));
        if (w < 0)
            return false;
        if (w == 0) {
            poll(nullptr, 0, 5);
            continue;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
}  // namespace

int mox_kb_checkbypass(MOX_KB_STATE& st, int fd)
{
    int mismatches = 0;
    while (st.runflag == 1 && !m_signal) {
        tcflush(fd, TCIOFLUSH);
        if (!write_all_serial(st, fd, kVersionQuery, sizeof kVersionQuery))
            return 2;
        mox_hwwait_ms(500);
        MOX_KB_ORDER o;
        switch (read_version_answer(st, fd, &o)) {
        case Answer::good:
            st.front_ver_main = o.data[2];
            st.front_ver_minor = o.data[3];
            st.front_build_ver = o.data[4] | o.data[5];
            st.event = em_ev_start;
            return 0;
        case Answer::foreign:
            if (++mismatches >= 4) {
                MOX_LOG_NOTICE("keyboard", "foreign device on the panel line; bypass mode\n");
                return 1;
            }
            mox_hwwait_ms(1000);
            break;
        case Answer::none:
            mismatches = 0;
            mox_hwwait_ms(3000);
            break;
        }
    }
    return 2;
}

void mox_kb_bypassloop(MOX_KB_STATE& st, int fd)
{
    st.bypass = 1;
    // Each direction has its own thread that blocks in a timed wait, so the
    // relay costs nothing while the line is quiet.
    std::thread to_serial([&st, fd] {
        uint8_t buf[256];
        while (st.runflag == 1 && !m_signal) {
            int n = mox_pip_blockread(0, reinterpret_cast<char*>(buf), sizeof buf, 200);
            if (n > 0 && !write_all_serial(st, fd, buf, static_cast<size_t>(n)))
                break;
        }
    });
    uint8_t buf[256];
    while (st.runflag == 1 && !m_signal) {
        int n = mox_buart_blockread_bytes(fd, reinterpret_cast<char*>(buf), sizeof buf, 200);
        if (n < 0) {
            poll(nullptr, 0, 200);  // a hung-up line: look again later
            continue;
        }
        if (n > 0 && !write_all_pipe(st, buf, static_cast<size_t>(n)))
            break;
    }
    st.runflag = 0;
    to_serial.join();
}

// ---------------------------------------------------------------- frames from the links

namespace {
void board_frame(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    if (o->addr != MOX_PANEL_ADDR || o->len == 0)
        return;
    if (o->cmd == MOX_PANEL_CMD_SYS) {
        mox_kb_sys_board_frame(o);
        return;
    }
    if (o->cmd != MOX_PANEL_CMD || o->data[0] != 0x07 || o->len < 5)
        return;  // text acknowledgements and late version answers need nothing
    const uint32_t state = static_cast<uint32_t>(o->data[1]) << 24 | static_cast<uint32_t>(o->data[2]) << 16 |
                           static_cast<uint32_t>(o->data[3]) << 8 | o->data[4];
    int digit = 0;
    const int code = mox_display_decode_key(state, &digit);
    bool held = false;
    // Only this (the serial protocol) thread decodes reports. The decoder sees
    // the reports of start-up too, so a key held since then stays a repeat
    // afterwards instead of counting as a new press; a hold begun then never acts.
    static MoxKbDecoder decoder;
    const bool act = decoder.accept(code, digit, &held);
    if (!st.started) {
        decoder.lock_done = true;
        return;
    }
    if (!act)
        return;
    if (!(code == em_key_menu && st.locked))
        st.lcd = 1;
    mox_kb_post_key(st, code, digit, held);
}
}  // namespace

void mox_kb_handle_frame(int link, const MOX_KB_ORDER* order)
{
    MOX_KB_STATE& st = mox_kb_state();
    if (link == MOX_KB_LINK_SERIAL)
        board_frame(st, order);
    else
        mox_kb_core_frame(st, order);
}

// ---------------------------------------------------------------- start-up steps

namespace {
uint32_t m_identify_until = 0;
bool m_identify_on = false;

void chassis_screen(const MOX_KB_STATE& st)
{
    char lower[41];
    // The chassis size is two digits wide; 0 (not reported) shows as such.
    snprintf(lower, sizeof lower, "           %02u  SERIES MATRIX", st.dev_type % 100u);
    mox_display_screen(kLogo, lower);
}

void led_sequence()
{
    for (uint8_t led : kLedSequence) {
        const uint8_t leds[] = {led, MOX_LED_BACKLIGHT};
        mox_display_led_mutil_on(leds, 2);
        mox_hwwait_ms(500);
    }
    mox_display_led_sigle_on(MOX_LED_BACKLIGHT);
    mox_hwwait_ms(500);
}

void startup_query_device(MOX_KB_STATE& st)
{
    if (mox_kb_sys_present() == false) {
        for (int i = 0; i < 4 && !mox_kb_sys_present(); ++i) {
            mox_sys_get_decver();
            mox_hwwait_ms(10);
        }
        if (mox_kb_sys_present())
            for (int i = 0; i < 20; ++i)
                mox_query_sys_val(true, false);
    }
    mox_kb_bsc_querydevstatus();
    if (st.init_stage == 0) {
        st.init_stage = 1;
        st.lcd = 1;
        mox_display_led_sigle_on(MOX_LED_BACKLIGHT);
        mox_display_screen(kLogo, kWait);
    }
    mox_hwwait_ms(1000);
}

void startup_load_state(MOX_KB_STATE& st)
{
    mox_kb_bsc_queryversion();
    const int eeprom = mox_kb_eeprom_routes_init(st.dev_in_max, st.dev_out_max);
    if (eeprom < 0)
        MOX_LOG_WARN("keyboard", "routing table in the EEPROM not initialised (%d)\n", eeprom);
    mox_kb_bsc_queryawitchio(st);
    mox_kb_bsc_queryproperty(st, 2);
    if (st.init_stage < 2) {
        st.init_stage = 2;
        chassis_screen(st);
        led_sequence();
    }
    mox_kb_bsc_backversion(st, 1);
    mox_kb_bsc_backversion(st, 0);
    st.event = em_ev_ready;
}

void startup_finish(MOX_KB_STATE& st)
{
    if (st.init_stage < 3) {
        st.init_stage = 3;
        mox_display_screen(kLoadMain, kWait);
    }
    mox_hwwait_ms(1000);
    st.event = em_ev_tick;
    st.started = true;
    mox_kb_set_key_enables(st);
    mox_kb_mode_enter(st, em_kb_menu_switch);
}

void factory_shutdown(MOX_KB_STATE& st)
{
    if (st.init_stage < 100) {
        st.init_stage = 100;
        return;
    }
    st.init_stage = 101;
    st.started = false;
    mox_display_screen(kLoadMain, kWait);
    mox_hwwait_ms(5000);
    st.runflag = 3;
}

void lock_notice(MOX_KB_STATE& st)
{
    st.locked = st.lock_req.load();
    mox_kb_bsc_brclock(st, st.locked);
    mox_kb_set_key_enables(st);
    mox_kb_mode_enter(st, em_kb_menu_switch);
}

}  // namespace

void mox_nomalcontrol_init()
{
    mox_display_key_all_enable();
    mox_kb_mode_init();
    mox_kb_sysmenu_init();
    if (mox_i2c_init() != 0)
        MOX_LOG_WARN("keyboard", "no I2C bus; the EEPROM is not used\n");
}

void mox_nomalcontrol_work(MOX_KB_STATE& st, uint32_t ev)
{
    if (ev & (1u << em_ev_factory) || st.init_stage >= 100) {
        factory_shutdown(st);
        return;
    }
    if (ev & (1u << em_ev_start)) {
        // The core asks for the start-up handshake again.
        st.event = em_ev_start;
        st.started = false;
    }
    if (ev & (1u << em_ev_devinfo) && st.event == em_ev_start)
        st.event = em_ev_devinfo;
    switch (st.event) {
    case em_ev_none:
        return;
    case em_ev_start:
        startup_query_device(st);
        return;
    case em_ev_devinfo:
        startup_load_state(st);
        return;
    case em_ev_ready:
        startup_finish(st);
        return;
    default:
        break;
    }
    const uint32_t now = now_ms();
    if (ev & (1u << em_ev_upgrade))
        mox_kb_upgrade_notice(st, now);
    if (ev & (1u << em_ev_lock))
        lock_notice(st);
    if (ev & (1u << em_ev_identify)) {
        mox_display_led_all_on();
        m_identify_on = true;
        m_identify_until = now + 1000;
    }
    if (m_identify_on && static_cast<int32_t>(now - m_identify_until) >= 0) {
        m_identify_on = false;
        mox_bdl_menu_showleds(st, st.menu_state);
    }
    Key k;
    while (take_key(&k))
        mox_kb_mode_key(st, MOX_KB_KEY{k.code, k.digit, k.held});
    if (ev & (1u << em_ev_redraw))
        mox_kb_mode_redraw(st);
    mox_kb_mode_tick(st, now);
}

// ---------------------------------------------------------------- main

namespace {
// How long the main loop sleeps when no event comes: keys, frames and notices wake it
// at once, so an idle panel wakes only for the timed work that is due next.
int idle_wait_ms(const MOX_KB_STATE& st)
{
    if (!st.started || st.init_stage >= 100)
        return kIdleWaitMs;  // start-up and shutdown steps run pass by pass
    const uint32_t now = now_ms();
    int wait = mox_kb_mode_wait_ms(st, now, kIdleWaitMs);
    if (m_identify_on) {
        const int32_t left = static_cast<int32_t>(m_identify_until - now);
        wait = std::min(wait, std::max(left, 0));
    }
    return wait;
}

// Runs on the signal thread (below), not in a handler: it may wake the main loop.
void signal_handle(int sig)
{
    m_signal = sig;
    std::lock_guard<std::mutex> g(m_event_mutex);
    m_event_cv.notify_all();
}

// Owns the two links' descriptors for the program's life.
struct Links {
    MOX_KB_STATE& st;
    int serial = -1;
    bool pipe = false;
    ~Links()
    {
        if (pipe)
            mox_pip_close(0);
        if (serial >= 0)
            mox_buart_close(serial);
        st.com[0] = st.com[1] = -1;
    }
};
}  // namespace

int mox_kb_main()
{
    openlog("keyboard", LOG_PID | LOG_NDELAY, LOG_USER);
    MOX_KB_STATE& st = mox_kb_state();
    mox_kb_varinit();
    mox_kb_read_time_scale();

    Links links{st};
    if (mox_buart_open(MOX_KB_SERIAL_PORT, &links.serial) != 0) {
        MOX_LOG_ERR("keyboard", "cannot open the panel line\n");
        return 1;
    }
    if (mox_buart_set_param_string(links.serial, MOX_KB_SERIAL_PARAM) != 0) {
        MOX_LOG_ERR("keyboard", "cannot set the panel line to %s\n", MOX_KB_SERIAL_PARAM);
        return 1;
    }
    st.com[0] = links.serial;
    st.com[1] = mox_pip_open(0);  // ends the program when the FIFOs cannot be opened
    links.pipe = true;

    // SIGINT and SIGTERM are taken by a thread of their own, so that the main loop
    // may sleep until its next timed work and still stop at once. Blocked before any
    // other thread starts, so every thread leaves them to that one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([stop] {
        int sig = 0;
        if (sigwait(&stop, &sig) == 0)
            signal_handle(sig);
    }).detach();  // blocked in sigwait until a signal or the process's end
    mox_hwwait_ms(10);

    const int mode = mox_kb_checkbypass(st, links.serial);
    if (mode == 1) {
        mox_kb_bypassloop(st, links.serial);
        return 0;
    }
    if (mode != 0)
        return 0;

    mox_ctc_set_link(MOX_KB_LINK_SERIAL, {mox_kb_serial_read, mox_kb_serial_write, links.serial});
    mox_ctc_set_link(MOX_KB_LINK_PIPE, {mox_kb_pipe_read, mox_kb_pipe_write, 0});
    mox_nomalcontrol_init();
    mox_ctc_init(mox_kb_handle_frame);
    mox_hwwait_ms(1000);

    while (st.runflag == 1 && !m_signal)
        mox_nomalcontrol_work(st, mox_kb_take_events(idle_wait_ms(st)));
    st.runflag = 0;
    mox_ctc_destroy();  // every thread joined before the descriptors close
    mox_bi2c_close();
    return 0;
}
