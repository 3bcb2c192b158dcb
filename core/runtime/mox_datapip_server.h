// Data pipe server (module tag "mox_datapip_server"): the core's side of
// network control.
//
// The daemon never listens on an IP socket. It starts the super-servers
// tcpsvd and udpsvd on the configured ports (the listener points); they start
// one mox_data_pip bridge per client, which connects to the local stream
// socket below and announces the client in three handshake lines. Each
// accepted bridge becomes a registry port of type tcp or udp.
//
// Threads: the accept thread ("data_pip_server") runs from init to process
// end and only accepts; each handshake runs on a short-lived thread of its
// own with a deadline, so a local process that connects and stays silent
// holds up nobody. Listener commands run on the main thread (start-up,
// control pass, shutdown) or a Q3 handler thread (port change); the point
// table is guarded by its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#define MOX_DATAPIP_SERVER_PATH "/tmp/unix_domain_server_socket"
#define MOX_DATAPIP_PROG "/nandflash/mox_data_pip"
#define MOX_DATAPIP_TCP_PORT 5000
#define MOX_DATAPIP_UDP_PORT 50000
// Port read time-out, and the whole handshake's deadline.
#define MOX_DATAPIP_READ_TIMEOUT_MS 300
#define MOX_DATAPIP_HANDSHAKE_MS 3000
// Size of each handshake line buffer.
#define MOX_DATAPIP_LINE_LEN 128

typedef enum MOX_ENUM_DATA_PIP_TYPE {
    em_datapip_type_tcp = 0,
    em_datapip_type_udp = 1,
} EM_DATA_PIP_TYPE;

typedef struct mox_datapip_addr {
    uint8_t u8ip[4];  // first octet first
    uint16_t u16port;
} mox_datapip_addr_t;

// Connection record, copied (16 bytes) into the network port's parameters.
typedef struct mox_datapip_param {
    EM_DATA_PIP_TYPE type;
    mox_datapip_addr_t loacl;
    mox_datapip_addr_t remote;
} mox_datapip_param_t;
static_assert(sizeof(mox_datapip_param_t) == 16, "the connection record is 16 bytes");

// A listener point: index 0 TCP, 1 UDP. paramlist points to one port number
// while set up (paramnum 1), null after destruction (paramnum 0).
typedef struct mox_datapip_point {
    EM_DATA_PIP_TYPE type;
    uint16_t* paramlist;
    int paramnum;
} mox_datapip_point_t;

// Starts the accept thread; 0, or -1 (logged) when it cannot be started.
int mox_datapip_server_init();
// Nothing to do: the accept thread ends with the process.
int mox_datapip_server_destroy();

// Listener points: set-up, tear-down, and tear-down followed by set-up.
// 0, or -1 for an unknown type or a failed allocation.
int mox_datapip_point_init(EM_DATA_PIP_TYPE type);
int mox_datapip_point_destroy(EM_DATA_PIP_TYPE type);
int mox_datapip_point_reset(EM_DATA_PIP_TYPE type);
// Start, stop and check commands for the point's type and port. is_run
// returns the first process id the check prints, 0 when none.
int mox_datapip_point_run(const mox_datapip_point_t* point);
int mox_datapip_point_stop(const mox_datapip_point_t* point);
int mox_datapip_point_is_run(const mox_datapip_point_t* point);
// The command texts (into buf, at most size bytes with the terminator); the
// length, or -1 for an unknown type.
int mox_datapip_cmd_run(EM_DATA_PIP_TYPE type, int port, char* buf, size_t size);
int mox_datapip_cmd_stop(EM_DATA_PIP_TYPE type, char* buf, size_t size);
int mox_datapip_cmd_is_run(EM_DATA_PIP_TYPE type, int port, char* buf, size_t size);

// Port operations of tcp and udp ports. read: count (>0), 0 when nothing
// arrived within 300 ms, -1 on end of stream or failure. write: count (0 or
// more; 0 when the bridge cannot take more now: the data is dropped so that
// a client that does not read never stalls the daemon), -32 when the bridge
// has gone, another negative value on failure.
int mox_datapip_read(int fid, char* buff, int buf_len, void* special);
int mox_datapip_write(int fid, const char* buff, int buf_len, void* special);
int mox_datapip_blockread(int fid, char* buff, int buf_len, int timeout_ms);

// Daemon side of the handshake on an accepted bridge connection: reads the
// protocol line and the two address lines, fills param (fields that do not
// parse stay as they were), answers "environs ok\n". 0, or -1 when a line
// cannot be read within the deadline or the answer cannot be written.
int mox_datapip_handshake(int fd, mox_datapip_param_t* param);
// One line, byte by byte: at most size - 1 bytes are stored and terminated;
// the line feed ends the line and is not stored. The count before the line
// feed, or -1 on failure or when no line feed came within the handshake
// deadline.
int mox_datapip_readline(int fd, char* buff, size_t size);

// Describes a network port's client for the registry: remote address in
// dotted form and remote port as text (each buffer at least 16 bytes).
void mox_datapip_describe(const void* special, char* param1, char* param2, size_t size);

// Where the configured ports come from (the network settings): each reader
// returns 0 and the port on success. Until readers are installed, and when a
// reader fails, the default ports are used.
typedef int (*MOX_DATAPIP_PORT_FN)(int* port);
void mox_datapip_set_port_source(MOX_DATAPIP_PORT_FN tcp, MOX_DATAPIP_PORT_FN udp);

// The shell seam (tests record the commands instead of running them): null
// puts back mox_btool_system and mox_btool_get_shell_back.
typedef int (*MOX_DATAPIP_SYSTEM_FN)(const char* cmd);
typedef int (*MOX_DATAPIP_SHELL_BACK_FN)(const char* cmd, char* back, int backbufflen);
void mox_datapip_set_shell(MOX_DATAPIP_SYSTEM_FN system_fn, MOX_DATAPIP_SHELL_BACK_FN back_fn);
