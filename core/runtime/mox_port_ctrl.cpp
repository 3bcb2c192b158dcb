#include "mox_port_ctrl.h"

#include <atomic>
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

// Transport binding of each port type.
struct PortBinding {
    PORT_TYPE type;
    PORT_ID port_id;
    MOX_PORT_READ_FN read;
    MOX_PORT_WRITE_FN write;
    size_t special_size;  // bytes copied from the transport parameter
};
const PortBinding m_port_binding[] = {
    {em_port_type_uart, em_port_id_uart_usr, mox_buart_read, mox_buart_write, sizeof(UART_PARAM)},
    {em_port_type_usb, em_port_id_uart_usb, mox_usb_read, mox_usb_write, sizeof(UART_PARAM)},
    {em_port_type_ir, em_port_id_uart_ir, mox_buart_read, mox_buart_write, sizeof(UART_PARAM)},
    {em_port_type_udp, em_port_id_datapip, mox_datapip_read, mox_datapip_write, sizeof(mox_datapip_param_t)},
    {em_port_type_tcp, em_port_id_datapip, mox_datapip_read, mox_datapip_write, sizeof(mox_datapip_param_t)},
    {em_port_type_pip, em_port_id_uart_kb, mox_pip_read, mox_pip_write, 0},
    {em_port_type_pip_web, em_port_id_pip_web, mox_pip_web_read, mox_pip_web_write, 0},
};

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
    for (const PortBinding& b : m_port_binding) {
        if (b.type != type)
            continue;
        param->port_id = b.port_id;
        param->read = b.read;
        param->write = b.write;
        if (b.special_size > 0) {
            param->special_param = calloc(1, b.special_size);
            if (param->special_param == nullptr)
                return -1;
            if (special != nullptr)
                memcpy(param->special_param, special, b.special_size);
        }
        return 0;
    }
    return -2;
}

int mox_port_ctrl_param_destroy(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr)
        return -1;
    PORT_PARAM* pp = node->p_port_param;
    if (pp == nullptr)
        return 0;
    switch (pp->em_port_type) {
    case em_port_type_uart:
    case em_port_type_usb:
    case em_port_type_udp:
    case em_port_type_tcp:
        free(pp->special_param);
        pp->special_param = nullptr;
        if ((pp->em_port_type == em_port_type_uart || pp->em_port_type == em_port_type_usb) &&
            mox_com_port_closed(pp->fd) == 1)
            pp->fd = -1;  // closed at shutdown already
        if (pp->fd >= 0)
            close(pp->fd);
        break;
    case em_port_type_pip:
        mox_pip_close(pp->fd);
        break;
    default:
        // The infrared and web pipe ports live as long as the daemon.
        return -2;
    }
    free(pp);
    node->p_port_param = nullptr;
    return 0;
}

int mox_port_list_create(PTHREAD_LIST_NODE* node)
{
    return node == nullptr ? -2 : 0;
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
    return mox_prtl_ctrl_set(node);
}

int mox_prtl_ctrl_set(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr || node->p_port_param == nullptr || node->p_prtl_interface == nullptr)
        return -1;
    PORT_PARAM* pp = node->p_port_param;
    PRTL_TYPE type = mox_ctc_get_prtl(pp->port_id);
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

int mox_prtl_ctrl_change(PTHREAD_LIST_NODE* node)
{
    if (node == nullptr || node->p_port_param == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(node->prtl_mutex);
    PRTL_TYPE old = node->p_port_param->em_prtl_type;
    if (mox_prtl_inter_clean(node) != 0)
        return -1;
    int rc = mox_prtl_ctrl_set(node);
    if (rc < 0) {
        // A port left without a protocol would never be served again: go
        // back to the one it had, for it and for the ports after it.
        MOX_LOG_ERR("prtl_ctrl", "change to prtl %d failed (%d), keep %d\n",
                    static_cast<int>(node->p_port_param->em_prtl_type), rc,
                    static_cast<int>(old));
        mox_ctc_set_prtl(node->p_port_param->port_id, old);
        mox_prtl_inter_clean(node);
        mox_prtl_ctrl_set(node);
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
