// The network data bridge: one process per network client, started by the
// super-servers with the client connection as standard input and output. It
// connects to the core's local socket, names the client in a three-line
// handshake and then copies bytes both ways.
#pragma once

#include <cstdint>

enum {
    MOX_DATA_PIP_SERVER_UNIX = 0,
    MOX_DATA_PIP_SERVER_INTER = 1,
};

typedef struct mox_datapacket_t {
    const char* start;
    const char* end;
    int max_len;
} mox_datapacket_t;

typedef struct mox_datapip_t {
    int infd;               // from the daemon, towards the client
    int outfd;              // from the client, towards the daemon
    long timeout;           // idle limit in tenths of a second; -1 none
    long timeout_count;     // client silence so far, tenths of a second
    mox_datapacket_t* packet_info;
} mox_datapip_t;

int mox_datapip_linkserver(mox_datapip_t* handle, int stype, const char* saddr);
int mox_datapip_process(mox_datapip_t* handle);
int mox_datapip_rdwr_function(int in, int out);
int mox_datapip_timeout_check(mox_datapip_t* handle);
