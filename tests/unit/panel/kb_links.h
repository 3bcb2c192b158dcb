#pragma once
// The front-panel program's links on a socket pair, for unit tests: what the
// program sends to the core (and, when asked, to the board) arrives at sv[1];
// frames from the core are handed in whole, as the link's reader would.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_keyboard.h"

struct KbLinks {
    using Bytes = std::vector<uint8_t>;
    enum Which { pipe_only, pipe_and_board };

    int sv[2];

    explicit KbLinks(Which which = pipe_and_board)
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        // Only writes matter: no reader threads are started.
        mox_ctc_set_link(MOX_KB_LINK_PIPE, {read_none, write_fd, sv[0]});
        if (which == pipe_and_board)
            mox_ctc_set_link(MOX_KB_LINK_SERIAL, {read_none, write_fd, sv[0]});
        mox_kb_varinit();
    }
    ~KbLinks()
    {
        mox_ctc_destroy();
        close(sv[0]);
        close(sv[1]);
    }
    KbLinks(const KbLinks&) = delete;
    KbLinks& operator=(const KbLinks&) = delete;

    static int read_none(int, uint8_t*, int, int) { return 0; }
    static int write_fd(int fd, const uint8_t* p, int n)
    {
        ssize_t w = write(fd, p, static_cast<size_t>(n));
        return w < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(w);
    }

    static std::vector<MOX_KB_ORDER> parse(const Bytes& in)
    {
        std::vector<MOX_KB_ORDER> out;
        MOX_KB_ORDER o{};
        for (uint8_t b : in)
            if (mox_kb_unpage(b, &o) == 0) {
                out.push_back(o);
                o = MOX_KB_ORDER{};
            }
        return out;
    }
    // The bytes sent since the last call.
    Bytes take_bytes()
    {
        Bytes all;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            all.insert(all.end(), buf, buf + n);
        return all;
    }
    // The frames sent since the last call.
    std::vector<MOX_KB_ORDER> take_frames() { return parse(take_bytes()); }
    // A frame from the core, as the pipe's reader hands it over.
    void from_core(uint8_t cmd, const Bytes& data)
    {
        Bytes f = {0xEB, 0x90, cmd, static_cast<uint8_t>(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(0x0F);
        for (MOX_KB_ORDER& o : parse(f))
            mox_kb_handle_frame(MOX_KB_LINK_PIPE, &o);
    }
};
