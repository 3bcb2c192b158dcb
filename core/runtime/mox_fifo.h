// FIFO pipe transports: the front-panel pair (module "pip") and the web pair
// (module "pip_web"). The daemon opens the server side, the front-panel
// program the client side of the panel pair with the same code.
//
//   transport  server reads          server writes
//   panel      /tmp/serverfifo       /tmp/clientfifo
//   web        /tmp/webpip_ser       /tmp/webpip_clt
//
// Each side keeps a reader (the keeper) on the FIFO it writes, so its
// non-blocking write open succeeds before the peer exists and a vanished peer
// makes writes fill the FIFO (then 0) instead of raising SIGPIPE. Each side
// opens the FIFO it reads read-write: it then always has a writer of its own,
// so a peer that closes its end does not leave poll reporting end-of-file at
// once forever (a port thread would spin on it); a missing peer reads as
// "nothing arrived". The pipe identifier handed to the registry is always 0.
#pragma once

#define MOX_PIP_SERVER_FIFO "/tmp/serverfifo"
#define MOX_PIP_CLIENT_FIFO "/tmp/clientfifo"
#define MOX_PIP_WEB_SERVER_FIFO "/tmp/webpip_ser"
#define MOX_PIP_WEB_CLIENT_FIFO "/tmp/webpip_clt"
#define MOX_PIP_READ_TIMEOUT_MS 300

typedef struct MOX_STRUCT_PIP_FD {
    int rfd;        // read by this side
    int wfd;        // written by this side
    int struct_id;  // not used
} PIP_FD;

// open: 1 server side, 0 client side, anything else -1 (nothing created).
// Returns the pipe identifier 0; any failure ends the process with status 1.
// read_bytes/write_bytes: one non-blocking call; 0 when it would block (or
// at end of file), negative on other errors, -1 for an identifier above 0 or
// a null buffer. blockread: 0 on time-out, -1 when the wait fails.
// read/write: the port operations (300 ms read).
int mox_pip_open(int server_or_client);
int mox_pip_read_bytes(int fd, char* buff, int bufflen);
int mox_pip_blockread(int fid, char* buff, int buf_len, int timeout_ms);
int mox_pip_write_bytes(int fd, const char* buff, int datalen);
int mox_pip_close(int fd);
int mox_pip_read(int fd, char* buff, int len, void* special);
int mox_pip_write(int fd, const char* buff, int len, void* special);

// The web pair; its port read never reports a failure (the web pipe port
// lives as long as the daemon).
int mox_pip_web_open(int server_or_client);
int mox_pip_web_read_bytes(int fd, char* buff, int bufflen);
int mox_pip_web_blockread(int fid, char* buff, int buf_len, int timeout_ms);
int mox_pip_web_write_bytes(int fd, const char* buff, int datalen);
int mox_pip_web_close(int fd);
int mox_pip_web_read(int fd, char* buff, int len, void* special);
int mox_pip_web_write(int fd, const char* buff, int len, void* special);
