#include "mox_subisp.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "mox_basetool.h"
#include "mox_com_server.h"
#include "mox_ctc.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_port_ctrl.h"
#include "mox_subprotocol.h"

#define SUBISP_TAG "subisp"

namespace {

constexpr int kUserSerial = MOX_COM_SERIAL_USER;
constexpr int kCardSerial = MOX_SBPRTL_UART_NUMBER;
constexpr int kBoardMax = 7;
// At the switch-over: the time the removed port threads get to notice it
// before their descriptor numbers may be opened again for the bridge (real
// time: longer than a port's read time-out), and the card pipe's settling.
constexpr useconds_t kPortsEndUs = 500 * 1000;
constexpr uint32_t kPipeSettleMs = 500;
// Bytes forwarded per read; a boot loader's largest packets fit whole.
constexpr size_t kBlock = 4096;
// How long the bridge sleeps in poll with nothing to forward; short while a
// power-on is due so that it comes on time.
constexpr int kIdlePollMs = 200;
constexpr int kRepowerPollMs = 10;

typedef struct OBJ_MOX_SUBISP_MODULE {
    int usercom_fd = -1;
    int subbcom_fd = -1;
    MOX_ENUM_EXF_BOARD_TYPE b_type = em_exf_board_type_in;
    int b_id = 0;
    pthread_t comthread_id{};
    UART_PARAM param{};
    std::atomic<uint8_t> mode_flag{em_subisp_idle};
    std::atomic<uint8_t> repower_flag{0};
    std::atomic<int> rep_wait_sec{0};
    // Raised by each configuration, so that the bridge starts the power-on
    // wait again.
    std::atomic<unsigned> repower_gen{0};
    // Both lines opened by the switch-over (their descriptors are final).
    std::atomic<bool> lines_open{false};
} subisp_module;

subisp_module m_mox_subisp_info;
// Serialises configurations (two ports may configure at once) and the
// switch-over's use of the stored fields.
std::mutex m_subisp_mutex;

// Power is switched per pair of boards: both boards of the pair.
void power_pair(MOX_ENUM_EXF_BOARD_TYPE group, int b, uint8_t on)
{
    uint8_t first = static_cast<uint8_t>(b & ~1);
    mox_exf_board_power(static_cast<uint8_t>(group), first, on);
    mox_exf_board_power(static_cast<uint8_t>(group), static_cast<uint8_t>(first + 1), on);
}

// One direction of the bridge: what was read from `from` and is not yet
// written to `to`.
struct Flow {
    int from;
    int to;
    std::array<char, kBlock> buf{};
    size_t len = 0;
    size_t off = 0;
};

void flow_write(Flow& f)
{
    if (f.to < 0) {
        // A line that did not open stays silent: what goes to it is lost.
        f.len = f.off = 0;
        return;
    }
    while (f.off < f.len) {
        ssize_t w = write(f.to, f.buf.data() + f.off, f.len - f.off);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            f.len = f.off = 0;  // the line failed: as on a cut cable, the bytes are lost
            return;
        }
        if (w <= 0)
            return;  // full: poll says when to go on
        f.off += static_cast<size_t>(w);
    }
    f.len = f.off = 0;
}

// Reads what is waiting; false when the line reports an error or hang-up.
bool flow_read(Flow& f)
{
    ssize_t n = read(f.from, f.buf.data(), f.buf.size());
    if (n > 0) {
        f.len = static_cast<size_t>(n);
        f.off = 0;
        flow_write(f);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Powers the card on once the wait since the bridge started (or since the
// last configuration) has passed.
void repower_step(subisp_module* m, unsigned* seen_gen, uint32_t* start_ms)
{
    if (m->repower_flag.load() != 1)
        return;
    uint32_t now = mox_btool_get_runtime();
    unsigned gen = m->repower_gen.load();
    if (gen != *seen_gen) {
        *seen_gen = gen;
        *start_ms = now;
        return;
    }
    if (now - *start_ms <= static_cast<uint32_t>(m->rep_wait_sec.load()) * 1000u)
        return;
    m->repower_flag = 0;
    power_pair(m->b_type, m->b_id, 1);
    MOX_LOG_DEBUG(SUBISP_TAG, "poweron %d,%d\n", m->b_type, m->b_id);
}

}  // namespace

int mox_subisp_param_valid(const UART_PARAM* p)
{
    if (p == nullptr || !mox_buart_speed_supported(p->speed))
        return 0;
    if (p->em_databits != em_uart_param_databits_7 && p->em_databits != em_uart_param_databits_8)
        return 0;
    if (p->em_parity < em_uart_param_parity_N || p->em_parity > em_uart_param_parity_S)
        return 0;
    if (p->em_stopbits != em_uart_param_stopbits_1 && p->em_stopbits != em_uart_param_stopbits_2)
        return 0;
    return 1;
}

int mox_subisp_setcom(MOX_ENUM_EXF_BOARD_TYPE b_type, int b_id, const UART_PARAM* uart_param, int wait_time)
{
    // Every check comes before the first effect: a refused configuration
    // changes nothing.
    if (uart_param == nullptr || (b_type != em_exf_board_type_in && b_type != em_exf_board_type_out) ||
        b_id < 0 || b_id > kBoardMax || wait_time < 0 || wait_time > MOX_SUBISP_WAIT_MAX ||
        !mox_subisp_param_valid(uart_param))
        return -1;
    std::lock_guard<std::mutex> lk(m_subisp_mutex);
    subisp_module& m = m_mox_subisp_info;
    if (mox_exf_board_uartpipe_force_open(static_cast<uint8_t>(b_type), static_cast<uint8_t>(b_id)) != 0)
        return -1;
    m.b_id = b_id;
    m.b_type = b_type;
    m.param = *uart_param;
    MOX_LOG_DEBUG(SUBISP_TAG, "Set subisp_info.param.speed = %ld \n", m.param.speed);
    MOX_LOG_DEBUG(SUBISP_TAG, "Set subisp_info.param.em_databits = %d \n", m.param.em_databits);
    MOX_LOG_DEBUG(SUBISP_TAG, "Set subisp_info.param.em_parity = %d \n", m.param.em_parity);
    MOX_LOG_DEBUG(SUBISP_TAG, "Set subisp_info.param.em_stopbits = %d \n", m.param.em_stopbits);

    power_pair(b_type, b_id, 0);
    MOX_LOG_DEBUG(SUBISP_TAG, "poweroff %d,%d\n", b_type, b_id);

    m.rep_wait_sec = wait_time;
    m.repower_flag = wait_time != 0 ? 1 : 0;
    ++m.repower_gen;
    MOX_LOG_DEBUG(SUBISP_TAG, "wait_time=%d,repower_flag=%d\n", wait_time, m.repower_flag.load());

    if (!m.lines_open.load())
        return 0;
    // The bridge runs: the new parameters apply to both lines at once.
    if (m.usercom_fd < 0 || mox_buart_set_param(m.usercom_fd, m.param) != 0)
        return -1;
    if (m.subbcom_fd < 0 || mox_buart_set_param(m.subbcom_fd, m.param) != 0)
        return -1;
    return 0;
}

void mox_subisp_set_into()
{
    uint8_t idle = em_subisp_idle;
    m_mox_subisp_info.mode_flag.compare_exchange_strong(idle, em_subisp_requested);
}

uint8_t mox_subisp_check()
{
    return m_mox_subisp_info.mode_flag.load();
}

void mox_subisp_handle()
{
    subisp_module& m = m_mox_subisp_info;
    if (m.mode_flag.load() != em_subisp_requested)
        return;
    mox_ctc_delete_port_type(em_port_type_uart);
    mox_ctc_delete_port_type(em_port_type_usb);
    mox_ctc_delete_port_type(em_port_type_ir);
    mox_ctc_delete_port_type(em_port_type_pip_web);
    mox_com_close();
    mox_sbprtl_class_destroy();
    usleep(kPortsEndUs);

    std::lock_guard<std::mutex> lk(m_subisp_mutex);
    // Failures are not fatal: a line that did not open stays silent.
    if (mox_buart_open(kUserSerial, &m.usercom_fd) != 0)
        m.usercom_fd = -1;
    if (mox_buart_open(kCardSerial, &m.subbcom_fd) != 0)
        m.subbcom_fd = -1;
    if (m.usercom_fd >= 0)
        mox_buart_set_param(m.usercom_fd, m.param);
    if (m.subbcom_fd >= 0)
        mox_buart_set_param(m.subbcom_fd, m.param);
    m.lines_open = true;
    mox_exf_board_uartpipe_force_open(static_cast<uint8_t>(m.b_type), static_cast<uint8_t>(m.b_id));
    mox_hwwait_ms(kPipeSettleMs);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&m.comthread_id, &attr, mox_subisp_connect_thread, &m) != 0)
        MOX_LOG_ERR(SUBISP_TAG, "bridge thread not started\n");
    pthread_attr_destroy(&attr);

    m.mode_flag = em_subisp_running;
    mox_ctc_set_busy();
    mox_ctc_set_slotisp();
}

void* mox_subisp_connect_thread(void* module)
{
    subisp_module* m = static_cast<subisp_module*>(module);
    pthread_setname_np(pthread_self(), "subisp");
    MOX_LOG_DEBUG(SUBISP_TAG, "usercom_fd = %d, subbcom_fd = %d; \n", m->usercom_fd, m->subbcom_fd);
    Flow to_card{m->usercom_fd, m->subbcom_fd};
    Flow to_user{m->subbcom_fd, m->usercom_fd};
    Flow* flows[2] = {&to_card, &to_user};
    unsigned seen_gen = m->repower_gen.load() - 1;  // the first pass starts the wait
    uint32_t start_ms = 0;
    for (;;) {
        repower_step(m, &seen_gen, &start_ms);
        // A direction waits for its source while its buffer is empty, for
        // its destination while something is left to write.
        struct pollfd pfd[2];
        for (int i = 0; i < 2; i++) {
            Flow& f = *flows[i];
            pfd[i].fd = f.len == 0 ? f.from : f.to;
            pfd[i].events = f.len == 0 ? POLLIN : POLLOUT;
            pfd[i].revents = 0;
        }
        int timeout = m->repower_flag.load() == 1 ? kRepowerPollMs : kIdlePollMs;
        if (poll(pfd, 2, timeout) <= 0)
            continue;
        bool line_trouble = false;
        for (int i = 0; i < 2; i++) {
            Flow& f = *flows[i];
            if (pfd[i].revents == 0)
                continue;
            if (f.len == 0)
                line_trouble |= !flow_read(f);
            else
                flow_write(f);
        }
        // A line in error stays readable; pause rather than spin on it.
        if (line_trouble)
            usleep(kRepowerPollMs * 1000);
    }
    return nullptr;
}
