#include "mox_port_ctrl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mox_com_server.h"
#include "mox_ctc.h"
#include "mox_datapip_server.h"
#include "mox_fifo.h"
#include "mox_log.h"
#include "mox_serial.h"

namespace {
// Registered protocol implementations, indexed by protocol type. Written by
// main before any port exists; atomics because port creation may run on
// other threads.
struct PrtlEntry {
    std::atomic<MOX_PRTL_INIT_FN> init{nullptr};
    std::atomic<MOX_PRTL_DESTROY_FN> destroy{nullptr};
};
PrtlEntry m_prtl_table[em_prtl_type_end];

// ---- per-type operations of the binding table --------------------------------

// A serial descriptor that the serial control ports closed at shutdown is
// not closed again (its number may already be someone else's).
void close_serial(int fd)
{
    if (fd >= 0 && mox_com_port_closed(fd) == 0)
        close(fd);
}

void close_fd(int fd)
{
    if (fd >= 0)
        close(fd);
}

void close_pip(int fid) { mox_pip_close(fid); }
void close_pip_web(int fid) { mox_pip_web_close(fid); }

// A reset of the user serial port re-applies the configured line settings.
void restart_serial(PORT_TYPE) { mox_com_reset(); }

// A reset of a network port type ends every connection of that type and
// renews the listener point.
void restart_listener(PORT_TYPE type)
{
    mox_ctc_delete_port_type(type);
    mox_datapip_point_reset(type == em_port_type_tcp ? em_datapip_type_tcp : em_datapip_type_udp);
}

void describe_serial(const void* special, char* param1, char* param2, size_t len)
{
    (void)param2;
    if (special == nullptr)
        return;
    const auto* up = static_cast<const UART_PARAM*>(special);
    snprintf(param1, len, "%ld.%d.%d.%d", up->speed, static_cast<int>(up->em_parity),
             static_cast<int>(up->em_databits), static_cast<int>(up->em_stopbits));
}

// Everything the runtime knows about a port type: one row per type. Columns:
//   port_id       logical port, which selects the default protocol
//   read, write   transport operations
//   special_size  bytes copied from the transport parameter
//   close         closes the transport (port ended, or refused)
//   outlives      the transport lives as long as the daemon: kept when the
//                 port ends (infrared line, web pipe)
//   serial        a user serial line: greets when its thread starts, and
//                 holds still while a reset is pending
//   listener      network type: a reset with no connection open is kept for
//                 the next idle control pass
//   restart       what a reset does to the transport (null: nothing)
//   describe      texts for an upgrade result (null: none)
struct PortBinding {
    PORT_TYPE type;
    PORT_ID port_id;
    MOX_PORT_READ_FN read;
    MOX_PORT_WRITE_FN write;
    size_t special_size;
    void (*close)(int fd);
    bool outlives;
    bool serial;
    bool listener;
    void (*restart)(PORT_TYPE type);
    void (*describe)(const void* special, char* param1, char* param2, size_t len);
};
const PortBinding m_port_binding[] = {
    {em_port_type_uart, em_port_id_uart_usr, mox_buart_read, mox_buart_write, sizeof(UART_PARAM),
     close_serial, false, true, false, restart_serial, describe_serial},
    {em_port_type_usb, em_port_id_uart_usb, mox_usb_read, mox_usb_write, sizeof(UART_PARAM),
     close_serial, false, true, false, nullptr, describe_serial},
    {em_port_type_ir, em_port_id_uart_ir, mox_buart_read, mox_buart_write, sizeof(UART_PARAM),
     close_serial, true, false, false, nullptr, nullptr},
    {em_port_type_udp, em_port_id_datapip, mox_datapip_read, mox_datapip_write,
     sizeof(mox_datapip_param_t), close_fd, false, false, true, restart_listener, mox_datapip_describe},
    {em_port_type_tcp, em_port_id_datapip, mox_datapip_read, mox_datapip_write,
     sizeof(mox_datapip_param_t), close_fd, false, false, true, restart_listener, mox_datapip_describe},
    {em_port_type_pip, em_port_id_uart_kb, mox_pip_read, mox_pip_write, 0,
     close_pip, false, false, false, nullptr, nullptr},
    {em_port_type_pip_web, em_port_id_pip_web, mox_pip_web_read, mox_pip_web_write, 0,
     close_pip_web, true, false, false, nullptr, nullptr},
};

const PortBinding* binding_of(PORT_TYPE type)
{
    for (const PortBinding& b : m_port_binding)
        if (b.type == type)
            return &b;
    return nullptr;
}

// Listener resets asked for while no connection of the type was open,
// indexed by listener point type.
std::atomic<bool> m_listener_reset_pending[2] = {{false}, {false}};

const int k_usb_piece = 32;

void publish_prtl(PTHREAD_LIST_NODE* node)
{
    PRTL_INTERFACE* pi = node->p_prtl_interface;
    PORT_PARAM* pp = node->p_port_param;
    int type = pp ? static_cast<int>(pp->em_prtl_type) : em_prtl_type_end;
    node->prtl_type = type;
    node->takes_echo = pi != nullptr && type == em_prtl_type_q3 && pi->get_status != nullptr;
}
}  // namespace

int mox_prtl_register(PRTL_TYPE type, MOX_PRTL_INIT_FN init_fn, MOX_PRTL_DESTROY_FN destroy_fn)
{
    if (type < em_prtl_type_q3 || type > em_prtl_type_moxb || init_fn == nullptr)
        return -1;
    m_prtl_table[type].destroy = destroy_fn;
    m_prtl_table[type].init = init_fn;
    return 0;
}

void mox_prtl_register_clear()
{
    for (PrtlEntry& e : m_prtl_table) {
        e.init = nullptr;
        e.destroy = nullptr;
    }
}

int mox_port_ctrl_param_create(PTHREAD_LIST_NODE* node, int fd, PORT_TYPE type, const void* param)
{
    if (node == nullptr)
        return -2;
    auto* pp = static_cast<PORT_PARAM*>(calloc(1, sizeof(PORT_PARAM)));
    if (pp == nullptr) {
        MOX_LOG_ERR("port_ctrl", "port_ctrlinit malloc");
        return -1;
    }
    int rc = mox_port_ctrl_param_set(pp, fd, type, param);
    node->p_port_param = pp;
    return rc;
}

int mox_port_ctrl_param_set(PORT_PARAM* param, int fd, PORT_TYPE type, const void* special)
{
    if (param == nullptr)
        return -1;
    param->em_port_type = type;
    param->fd = fd;
    param->special_param = nullptr;
    param->global_variable = nullptr;
    const PortBinding* b = binding_of(type);
    if (b == nullptr)
        return -2;
    param->port_id = b->port_id;
    param->read = b->read;
    param->write = b->write;
    if (b->special_size > 0) {
        param->special_param = calloc(1, b->special_size);
        if (param->special_param == nullptr)
            return -1;
        if (special != nullptr)
            memcpy(param->special_param, special, b->special_size);
    }
    return 0;
}

int mox_port_ctrl_param_destroy(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr)
        return -1;
    PORT_PARAM* pp = node->p_port_param;
    if (pp == nullptr)
        return 0;
    const PortBinding* b = binding_of(pp->em_port_type);
    if (b == nullptr || b->outlives)
        return -2;
    free(pp->special_param);
    pp->special_param = nullptr;
    b->close(pp->fd);
    free(pp);
    node->p_port_param = nullptr;
    return 0;
}

void mox_port_ctrl_close_transport(int fd, PORT_TYPE type)
{
    const PortBinding* b = binding_of(type);
    if (b != nullptr)
        b->close(fd);
    else
        close_serial(fd);
}

int mox_port_ctrl_is_serial(PORT_TYPE type)
{
    const PortBinding* b = binding_of(type);
    return b != nullptr && b->serial;
}

void mox_port_ctrl_restart(PORT_TYPE type)
{
    const PortBinding* b = binding_of(type);
    if (b != nullptr && b->restart != nullptr)
        b->restart(type);
}

int mox_port_ctrl_defer_restart(PORT_TYPE type)
{
    const PortBinding* b = binding_of(type);
    if (b == nullptr || !b->listener)
        return -1;
    m_listener_reset_pending[type == em_port_type_tcp ? em_datapip_type_tcp : em_datapip_type_udp] = true;
    return 0;
}

void mox_port_ctrl_run_deferred_restart()
{
    for (EM_DATA_PIP_TYPE t : {em_datapip_type_tcp, em_datapip_type_udp}) {
        if (m_listener_reset_pending[t].exchange(false)) {
            mox_datapip_point_reset(t);
            return;
        }
    }
}

void mox_port_ctrl_describe(const PORT_PARAM* pp, char* param1, char* param2, size_t len)
{
    param1[0] = '\0';
    param2[0] = '\0';
    const PortBinding* b = pp ? binding_of(pp->em_port_type) : nullptr;
    if (b != nullptr && b->describe != nullptr)
        b->describe(pp->special_param, param1, param2, len);
}

void mox_port_ctrl_param_free(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr || node->p_port_param == nullptr)
        return;
    free(node->p_port_param->special_param);
    free(node->p_port_param);
    node->p_port_param = nullptr;
}

int mox_prtl_ctrl_info_create(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr)
        return -1;
    auto* pi = static_cast<PRTL_INTERFACE*>(calloc(1, sizeof(PRTL_INTERFACE)));
    if (pi == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(node->prtl_mutex);
    node->p_prtl_interface = pi;
    if (node->p_port_param == nullptr)
        return -1;
    return mox_prtl_ctrl_set(node, mox_ctc_get_prtl(node->p_port_param->port_id));
}

int mox_prtl_ctrl_set(PTHREAD_LIST_NODE* node, PRTL_TYPE type)
{
    if (node == nullptr || node->p_port_param == nullptr || node->p_prtl_interface == nullptr)
        return -1;
    PORT_PARAM* pp = node->p_port_param;
    pp->em_prtl_type = type;
    MOX_LOG_DEBUG("prtl_ctrl", "get prtl %d\n", static_cast<int>(type));
    MOX_PRTL_INIT_FN init = nullptr;
    if (type >= em_prtl_type_q3 && type < em_prtl_type_end)
        init = m_prtl_table[type].init;
    int rc = init ? init(&pp->global_variable, node->p_prtl_interface) : -2;
    publish_prtl(node);
    if (rc < 0)
        node->takes_echo = false;
    return rc;
}

int mox_prtl_inter_clean(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr || node->p_port_param == nullptr || node->p_prtl_interface == nullptr)
        return -1;
    node->takes_echo = false;
    PORT_PARAM* pp = node->p_port_param;
    PRTL_TYPE type = pp->em_prtl_type;
    MOX_PRTL_DESTROY_FN destroy = nullptr;
    if (type >= em_prtl_type_q3 && type < em_prtl_type_end)
        destroy = m_prtl_table[type].destroy;
    if (destroy != nullptr && pp->global_variable != nullptr)
        destroy(&pp->global_variable);
    pp->global_variable = nullptr;
    *node->p_prtl_interface = PRTL_INTERFACE{};
    return 0;
}

int mox_prtl_ctrl_change(PTHREAD_LIST_NODE* node, PRTL_TYPE prtl)
{
    if (node == nullptr || node->p_port_param == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(node->prtl_mutex);
    PORT_PARAM* pp = node->p_port_param;
    PRTL_TYPE old = pp->em_prtl_type;
    if (mox_prtl_inter_clean(node) != 0)
        return -1;
    int rc = mox_prtl_ctrl_set(node, prtl);
    if (rc < 0) {
        // A port left without a protocol would never be served again: go
        // back to the one it had, for it and for the ports after it, unless
        // another port of the kind has asked for something else since.
        MOX_LOG_ERR("prtl_ctrl", "change to prtl %d failed (%d), keep %d\n",
                    static_cast<int>(prtl), rc, static_cast<int>(old));
        if (mox_ctc_get_prtl(pp->port_id) == prtl)
            mox_ctc_set_prtl(pp->port_id, old);
        mox_prtl_inter_clean(node);
        mox_prtl_ctrl_set(node, old);
    }
    return rc;
}

int mox_prtl_ctrl_destroy(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(node->prtl_mutex);
    mox_prtl_inter_clean(node);
    free(node->p_prtl_interface);
    node->p_prtl_interface = nullptr;
    node->prtl_type = em_prtl_type_end;
    return 0;
}

int mox_usb_read(int fd, char* buff, int len, void* special)
{
    (void)special;
    return mox_buart_blockread_bytes(fd, buff, len, MOX_BUART_READ_TIMEOUT_MS);
}

int mox_usb_write(int fd, const char* buff, int len, void* special)
{
    (void)special;
    if (buff == nullptr || len < 0)
        return -1;
    int sum = 0;
    for (int off = 0; off < len; off += k_usb_piece) {
        int piece = len - off < k_usb_piece ? len - off : k_usb_piece;
        int n = mox_buart_write_bytes(fd, buff + off, piece);
        // A failed piece is a failed write, not a shorter count.
        if (n < 0)
            return n;
        sum += n;
    }
    return sum;
}
