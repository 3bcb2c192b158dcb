// Feeds arbitrary bytes to the daemon's side of the bridge handshake over a
// real socket pair, as a bridge (or any local process) would send them: the
// protocol line, the two address lines, then the end of the stream. A second
// pass reads the same bytes line by line into buffers of every size the input
// picks. Nothing may crash or touch memory outside the buffers; a finished
// handshake leaves a known type and answers exactly "environs ok\n".
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox_datapip_server.h"

namespace {

// The bridge's end gets the input and is closed for writing, so a handshake
// cut short ends at once instead of waiting for its deadline.
bool bridge_pair(const uint8_t* data, size_t size, int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fds[0], data + off, size - off);
        if (n <= 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    return true;
}

void handshake_pass(const uint8_t* data, size_t size)
{
    int fds[2];
    if (!bridge_pair(data, size, fds))
        return;
    mox_datapip_param_t param;
    memset(&param, 0xA5, sizeof param);
    param.type = em_datapip_type_tcp;
    if (mox_datapip_handshake(fds[1], &param) == 0) {
        if (param.type != em_datapip_type_tcp && param.type != em_datapip_type_udp)
            abort();
        char answer[32] = {0};
        ssize_t n = read(fds[0], answer, sizeof answer - 1);
        if (n != 12 || strcmp(answer, "environs ok\n") != 0)
            abort();
        char addr[16], port[16];
        mox_datapip_describe(&param, addr, port, sizeof addr);
        if (strlen(addr) > 15 || strlen(port) > 5)
            abort();
    }
    close(fds[0]);
    close(fds[1]);
}

void readline_pass(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    // Two bytes at least: a one-byte buffer holds only the terminator, so no
    // read could make progress.
    size_t bufsize = 2 + data[0] % (MOX_DATAPIP_LINE_LEN - 1);
    int fds[2];
    if (!bridge_pair(data + 1, size - 1, fds))
        return;
    char* buf = static_cast<char*>(malloc(bufsize));  // exact size: ASan sees any overrun
    for (;;) {
        int n = mox_datapip_readline(fds[1], buf, bufsize);
        if (n < 0)
            break;
        if (static_cast<size_t>(n) >= bufsize || buf[n] != '\0')
            abort();
    }
    free(buf);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    handshake_pass(data, size);
    readline_pass(data, size);
    return 0;
}
