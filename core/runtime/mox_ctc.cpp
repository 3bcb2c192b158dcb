// The registry's lifecycle, the default protocol table and the process-wide
// activity flags. The ring and node lifetime are in mox_ctc_registry.cpp,
// delivery in mox_ctc_delivery.cpp, the port thread and the control pass in
// mox_ctc_port.cpp.
#include "mox_ctc.h"

#include "mox_ctc_ring.h"
#include "mox_log.h"

std::atomic<char> g_mox_ctc_IAP_message_flag{0};

namespace {
// A saturating counter: mox_ctc_set_busy stops at k_busy_max and mox_ctc_clr_busy at 0, so
// unbalanced calls never wrap.
std::atomic<uint16_t> m_mox_ctc_busy{0};
std::atomic<uint8_t> m_mox_ctc_iapwork{0};
std::atomic<uint8_t> m_mox_ctc_slotisp{0};
std::atomic<pthread_t> m_mox_ctc_packetprocess{0};
std::atomic<uint8_t> m_mox_ctc_dev_run_flag{0};

// Default protocol of each port id (memory only; a change lasts until restart).
std::atomic<int> m_port_prtl_defaut[em_port_id_end + 1] = {
    {em_prtl_type_q3},   {em_prtl_type_moxa}, {em_prtl_type_q3}, {em_prtl_type_q3},
    {em_prtl_type_q2},   {em_prtl_type_moxa}, {em_prtl_type_q3}, {em_prtl_type_end},
};

const char* const PortNameArray[] = {"uart", "usb",     "ir",      "udp",   "tcp",
                                     "pip",  "pip_web", "datapip", "unknow"};

const uint16_t k_busy_max = 65534;
}  // namespace

int mox_ctc_init(int num)
{
    g_mox_ctc_IAP_message_flag = static_cast<char>(num);
    MOX_LOG_NOTICE(CTC_TAG, "g_mox_ctc_IAP_message_flag=%d\n", num);
    mox_ctc_delivery_start();
    return 0;
}

int mox_ctc_destroy(PTHREAD_LIST_HEAD* head)
{
    MOX_LOG_NOTICE(CTC_TAG, "\n");
    mox_ctc_unlink_all(head);
    mox_ctc_delivery_stop();
    MOX_LOG_NOTICE(CTC_TAG, "destroy all OVER (^o^)/~ \n");
    return 0;
}

// Accepts em_port_id_end itself, whose entry holds em_prtl_type_end; mox_ctc_set_prtl refuses that
// id, so the entry never changes.
PRTL_TYPE mox_ctc_get_prtl(PORT_ID port_id)
{
    if (port_id < em_port_id_uart_usr || port_id > em_port_id_end)
        return em_prtl_type_end;
    return static_cast<PRTL_TYPE>(m_port_prtl_defaut[port_id].load());
}

int mox_ctc_set_prtl(PORT_ID port_id, PRTL_TYPE prtl)
{
    if (port_id < em_port_id_uart_usr || port_id >= em_port_id_end)
        return -1;
    m_port_prtl_defaut[port_id] = prtl;
    return 0;
}

void mox_ctc_set_busy()
{
    uint16_t v = m_mox_ctc_busy.load();
    // compare_exchange_weak reloads v when another thread changed it first, so the loop retries
    // with the new count and stops without writing once v reaches the limit.
    while (v < k_busy_max && !m_mox_ctc_busy.compare_exchange_weak(v, v + 1)) {
    }
}

void mox_ctc_clr_busy()
{
    uint16_t v = m_mox_ctc_busy.load();
    while (v > 0 && !m_mox_ctc_busy.compare_exchange_weak(v, v - 1)) {
    }
}

int mox_ctc_is_busy() { return m_mox_ctc_busy.load() != 0; }
unsigned mox_ctc_get_busy() { return m_mox_ctc_busy.load(); }
// Any nonzero value counts as set, since mox_ctc_is_iapwork only tests for nonzero.
void mox_ctc_set_iapwork() { m_mox_ctc_iapwork = 15; }
void mox_ctc_clr_iapwork() { m_mox_ctc_iapwork = 0; }
int mox_ctc_is_iapwork() { return m_mox_ctc_iapwork.load() != 0; }
void mox_ctc_set_slotisp() { m_mox_ctc_slotisp = 15; }
int mox_ctc_is_slotisp() { return m_mox_ctc_slotisp.load() != 0; }

int mox_ctc_is_owned()
{
    // 1 when any of the three owners is active; the busy counter plays no part here.
    return mox_ctc_is_iapwork() || mox_ctc_is_packetporcess() || mox_ctc_is_slotisp() ? 1 : 0;
}

void mox_ctc_set_packetporcess(pthread_t pid)
{
    pthread_t none = 0;
    // A failed exchange leaves the first owner in place and tells the caller nothing; the owner
    // can be read back with mox_ctc_get_packetporcess.
    m_mox_ctc_packetprocess.compare_exchange_strong(none, pid);
}

void mox_ctc_clr_packetporcess(pthread_t pid)
{
    pthread_t owner = pid;
    m_mox_ctc_packetprocess.compare_exchange_strong(owner, 0);
}

int mox_ctc_is_packetporcess() { return m_mox_ctc_packetprocess.load() != 0; }
pthread_t mox_ctc_get_packetporcess() { return m_mox_ctc_packetprocess.load(); }
void mox_ctc_dev_reset() { m_mox_ctc_dev_run_flag = 1; }

bool mox_ctc_take_dev_reset()
{
    // Reads and clears in one step, so a reset requested twice before a pass is acted on once, and
    // by one caller only.
    return m_mox_ctc_dev_run_flag.exchange(0) == 1;
}

const char* GetPortName(int type)
{
    // Any type outside 0..em_port_type_unknow maps to the last name, "unknow".
    if (type < 0 || type > em_port_type_unknow)
        type = em_port_type_unknow;
    return PortNameArray[type];
}
