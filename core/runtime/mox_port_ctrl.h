// Port parameters and protocol slots: the seam between a port's transport
// (serial, FIFO pair, network connection) and the protocol bound to it.
//
// A protocol reads and writes only through PORT_PARAM's read/write
// operations and keeps its state in global_variable. The port thread drives
// it through the five slots of PRTL_INTERFACE. Protocols plug in through
// mox_prtl_register; the runtime does not know them by name.
//
// What differs between port types (transport operations, how the transport
// closes, what a reset does, how a port is described) is one table, the
// port binding table in mox_port_ctrl.cpp; the registry asks it through the
// mox_port_ctrl_ functions below and never tests a port type itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Kind of transport.
typedef enum MOX_ENUM_PORT_TYPE {
    em_port_type_uart = 0,
    em_port_type_usb = 1,
    em_port_type_ir = 2,
    em_port_type_udp = 3,
    em_port_type_tcp = 4,
    em_port_type_pip = 5,      // front-panel FIFO pair
    em_port_type_pip_web = 6,  // web FIFO pair
    em_port_type_datapip = 7,
    em_port_type_unknow = 8,
} PORT_TYPE;

// Logical port; selects the default protocol.
typedef enum MOX_ENUM_PORT_ID {
    em_port_id_uart_usr = 0,
    em_port_id_uart_kb = 1,
    em_port_id_pip_web = 2,
    em_port_id_uart_usb = 3,
    em_port_id_uart_ir = 4,
    em_port_id_uart_sub = 5,
    em_port_id_datapip = 6,
    em_port_id_end = 7,
} PORT_ID;

typedef enum MOX_ENUM_PRTL_TYPE {
    em_prtl_type_q3 = 0,    // ASCII
    em_prtl_type_q2 = 1,    // binary
    em_prtl_type_moxa = 2,  // panel
    em_prtl_type_moxb = 3,  // no implementation
    em_prtl_type_end = 4,
} PRTL_TYPE;

struct OBJ_MOX_ECHO_LIST_HEADER;

// Transport operations. read: count read (>0), 0 when nothing arrived within
// the transport's time-out, negative on failure. write: count written (0 or
// more), negative on failure.
typedef int (*MOX_PORT_READ_FN)(int fd, char* buff, int len, void* special);
typedef int (*MOX_PORT_WRITE_FN)(int fd, const char* buff, int len, void* special);

typedef struct MOX_STRUCT_PORT_PARAM {
    int fd;                  // transport descriptor; the pipe identifier for FIFO pairs
    PORT_ID port_id;
    void* special_param;     // private copy of the transport parameter, or null
    PORT_TYPE em_port_type;
    PRTL_TYPE em_prtl_type;  // protocol currently bound
    void* global_variable;   // state block of the bound protocol
    MOX_PORT_READ_FN read;
    MOX_PORT_WRITE_FN write;
    OBJ_MOX_ECHO_LIST_HEADER* echo_queue_header;  // not filled: the queue is the registry's
} PORT_PARAM;

// The five protocol slots, in this order. unpage: -2 transport failure,
// -1 no complete frame yet, 0 or more a complete frame is ready.
// get_status: 1 while the port is in the middle of a transfer (no
// notifications may be interleaved); only the ASCII protocol provides it.
typedef struct MOX_STRUCT_PRTL_INTERFACE {
    int (*unpage)(PORT_PARAM* param);
    void (*handle_page)(PORT_PARAM* param);
    void (*say_hello)(PORT_PARAM* param);
    void (*iap_message)(PORT_PARAM* param);
    int (*get_status)(PORT_PARAM* param);
} PRTL_INTERFACE;

// A protocol's init allocates and zeroes its state block, stores it through
// global_variable and fills all five slots (null where it has none); returns
// 0, or a negative value when the port must not be created. Its destroy
// frees the state block and clears *global_variable.
typedef int (*MOX_PRTL_INIT_FN)(void** global_variable, PRTL_INTERFACE* prtl_interface);
typedef int (*MOX_PRTL_DESTROY_FN)(void** global_variable);

// Registers the implementation of a protocol type (main does it for every
// protocol linked in, before any port is created). Returns 0, -1 for a type
// outside q3..moxb or a null init.
int mox_prtl_register(PRTL_TYPE type, MOX_PRTL_INIT_FN init_fn, MOX_PRTL_DESTROY_FN destroy_fn);
// Forgets every registration (tests).
void mox_prtl_register_clear();

struct PTHREAD_LIST_NODE;

// Port parameters of a node. create: -2 null node, -1 allocation failure,
// else the result of set. set: 0, or -2 for a type without a binding.
// destroy: releases transport and parameters (uart, usb, ir, pip), 0; for
// pip_web, which lives as long as the daemon, -2 and nothing is released;
// -1 for a null node.
int mox_port_ctrl_param_create(PTHREAD_LIST_NODE* node, int fd, PORT_TYPE type, const void* param);
int mox_port_ctrl_param_set(PORT_PARAM* param, int fd, PORT_TYPE type, const void* special);
int mox_port_ctrl_param_destroy(PTHREAD_LIST_NODE* node);
// Frees the node's parameter record and leaves its transport alone (one that
// outlives the port, or none bound).
void mox_port_ctrl_param_free(PTHREAD_LIST_NODE* node);

// Closes the transport of a port that was refused (no node owns it).
void mox_port_ctrl_close_transport(int fd, PORT_TYPE type);
// 1 for the user serial lines: they greet when their thread starts and hold
// still while a reset is pending; else 0.
int mox_port_ctrl_is_serial(PORT_TYPE type);
// Carries out a reset of a port of this type (control pass, registry lock
// held): the user serial port re-applies its settings; a network type ends
// all its connections and renews its listener point.
void mox_port_ctrl_restart(PORT_TYPE type);
// A reset asked for while no port of the type exists: 0 when the type has a
// listener point, whose reset the next idle control pass does; else -1.
int mox_port_ctrl_defer_restart(PORT_TYPE type);
// Does one deferred listener reset, TCP before UDP (control pass).
void mox_port_ctrl_run_deferred_restart();
// Texts that describe a port for an upgrade result (address and port of a
// network client, line settings of a serial line); empty for other types.
// Each text buffer holds len bytes.
void mox_port_ctrl_describe(const PORT_PARAM* pp, char* param1, char* param2, size_t len);

// Protocol slots of a node. info_create builds the slot table and binds the
// default protocol of the node's port id (negative: the port must not be
// created). set binds prtl to the (clean) slots: the init result, -2 for an
// unregistered protocol. change: frees the old protocol and binds prtl, the
// one this port asked for (control pass only); when prtl cannot be bound the
// port keeps its old protocol.
int mox_prtl_ctrl_info_create(PTHREAD_LIST_NODE* node);
int mox_prtl_ctrl_set(PTHREAD_LIST_NODE* node, PRTL_TYPE prtl);
int mox_prtl_inter_clean(PTHREAD_LIST_NODE* node);
int mox_prtl_ctrl_change(PTHREAD_LIST_NODE* node, PRTL_TYPE prtl);
int mox_prtl_ctrl_destroy(PTHREAD_LIST_NODE* node);

// USB transport: serial block read (300 ms) and writes in pieces of 32 bytes.
int mox_usb_read(int fd, char* buff, int len, void* special);
int mox_usb_write(int fd, const char* buff, int len, void* special);
