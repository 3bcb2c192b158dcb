// The pseudo-terminal a simulated serial line (card UART, front panel) stands on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SimPty {
    int master = -1;
    // Our own slave descriptor keeps the line up while the firmware has the port closed (the
    // master would read EIO otherwise) and lets us read the speed the firmware set.
    int slave = -1;

    // Opens a raw 19200 line, watches the master with on_read; returns the slave's name, "" on failure.
    std::string open(std::function<void(short)> on_read);
    void close();
    // Microseconds one byte takes on the line: 10 bits at the speed the firmware set.
    int64_t byte_time_us() const;
    // The line speed the firmware set, in baud.
    long baud() const;
};
