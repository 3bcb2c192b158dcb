// Q2, the binary control protocol: every instruction and every reply is four
// bytes. Per-port state, the receiving state machine, the dispatcher with its
// addressing rules and the reply helpers. The instructions themselves are
// rows of the dispatch table in mox_prtl_q2_subfunc.
//
// Frame, on the wire in this order:
//   byte 1  bit 7 = 0, bit 6 = direction (1 reply), bits 5-0 instruction
//   byte 2  bit 7 = 1, first parameter (7 bits)
//   byte 3  bit 7 = 1, second parameter (7 bits)
//   byte 4  bit 7 = 1, bit 6 = for all machines, bits 4-0 machine number
//
// Threads: each port has its own thread and its own MOX_STRUCT_Q2_GLOBAL_VALU;
// receiving and handlers run on that thread, so the state takes no lock.
// Handlers run under the port's protocol lock and reach the presets,
// switching and card UART locks only through the device operations, in the
// daemon's order (protocol -> presets -> switching -> card UART). The
// amounts (machine number, inputs, outputs, setups) are process-wide bytes
// written whenever a port binds Q2 and read by every Q2 port.
#pragma once

#include <cstdint>

#include "mox_port_ctrl.h"

#define MOX_Q2_FRAME_LEN 4
// Routing items the deferred batch holds.
#define MOX_Q2_LOAD_MAX 64
#define MOX_Q2_MACHINE_NUMBER 1

// Bits of the frame bytes.
#define MOX_Q2_BIT_HIGH 0x80    // set in bytes 2-4, clear in byte 1
#define MOX_Q2_BIT_REPLY 0x40   // byte 1: reply from the device
#define MOX_Q2_BIT_ALL 0x40     // byte 4: for all machines
#define MOX_Q2_INSTR_MASK 0x3F
#define MOX_Q2_VALUE_MASK 0x7F
#define MOX_Q2_MACHINE_MASK 0x1F
// Byte 1 of every error frame: instruction 16 with the direction bit.
#define MOX_Q2_ERR_FRAME 0x50

typedef enum MOX_EM_Q2_MODE {
    em_mox_prtl_q2_normal = 0,
    em_mox_prtl_q2_data = 1,    // declared, never entered
    em_mox_prtl_q2_others = 2,  // declared, never entered
} MOX_EM_Q2_MODE;

// Error numbers of the error frame.
enum MOX_EM_Q2_ERR {
    em_q2_err_form = 1,    // wrong fixed value, or a query not for exactly this machine
    em_q2_err_range = 2,   // parameter out of range, or a byte without bit 7 inside a frame
    em_q2_err_busy = 3,    // an upgrade, a packet transfer or card programming owns the device
    em_q2_err_no_cmd = 4,  // instruction not implemented
};

typedef enum MOX_EM_Q2_LOAD_TYPE {
    em_q2_load_vid = 0,    // a route
    em_q2_load_setup = 1,  // a setup recall
} MOX_EM_Q2_LOAD_TYPE;

typedef struct q2_load_data_t {
    uint8_t load_type;  // MOX_EM_Q2_LOAD_TYPE
    uint8_t load_in;
    uint8_t load_out;   // output, or the setup number of a setup recall
    uint8_t reserved[2];
} q2_load_data_t;

typedef struct MOX_STRUCT_Q2_GLOBAL_VALU {
    MOX_EM_Q2_MODE mode;
    uint8_t cmdbuff[8];     // bytes 0-3: the frame; replies are built here
    uint8_t edidbuff[255];  // scratch beside cmdbuff for EDID reads
    q2_load_data_t load_obj[MOX_Q2_LOAD_MAX];
    int load_obj_len;
    int count;              // frame bytes received, 0 = waiting for a start byte
    int error;              // error found while receiving, 0 = none
} Q2_GLOBAL_VALU;

// Protocol slots (registered with mox_prtl_register(em_prtl_type_q2, ...)).
// init also re-reads the process-wide amounts from the device.
int mox_prtl_q2_init(void** global_variable, PRTL_INTERFACE* interface);
int mox_prtl_q2_destroy(void** global_variable);
// One byte per call: -2 read error, -1 no complete frame, else a frame (or a
// receive error) is ready for handle_page.
int mox_prtl_q2_unpage(PORT_PARAM* port);
void mox_prtl_q2_handle_page(PORT_PARAM* port);
// The binary protocol has no greeting.
void mox_prtl_q2_hello(PORT_PARAM* port);

// Reply helpers: the received frame with the direction bit set; the error
// frame (byte 2 copied from the request for error 4, else 0x80).
void mox_prtl_q2_s_back(PORT_PARAM* port);
void mox_prtl_q2_s_err(int Error_Num, PORT_PARAM* port);

// Process-wide amounts. set_amounts is what init does with the device's
// active inputs, outputs and video presets.
void mox_prtl_q2_set_amounts(uint8_t inputs, uint8_t outputs, uint8_t setups);
uint8_t mox_prtl_q2_machine_number();
uint8_t mox_prtl_q2_input_amount();
uint8_t mox_prtl_q2_output_amount();
uint8_t mox_prtl_q2_setup_amount();
