// A test-only line protocol bound through the slot table, and helpers that
// drive real transports (pseudo-terminals, the FIFO pairs) from the peer side.
//
// Commands (one per line, answered on the same port):
//   PING            -> "PONG:<protocol type>"
//   ECHO <text>     -> "OK", and <text> queued as a notification from this port
//   BCAST <p> <text>-> "OK", and <text> written directly to every port of protocol p
//   SWITCH <p>      -> "OK" (in the old protocol), then the port changes to protocol p
//   SLOW            -> "A", a pause of 300 ms, then "B" (one reply in two writes)
//   PKT / END       -> "OK"; packet mode on / off (status 1 / 0)
//   QUIT            -> the protocol reports a transport failure: the port ends
#pragma once

#include <string>

#include "mox_port_ctrl.h"
#include "mox_test_wait.h"

// Registers the line protocol as q3 (with get_status), q2 and moxa (without).
void test_prtl_register();

// True inside vdev/sandbox (tests with fixed paths refuse to run elsewhere).
bool test_in_sandbox();

// Writes all of text.
bool test_write_all(int fd, const std::string& text);

// A pseudo-terminal pair: slave stands for a serial port, master is the peer.
struct TestPty {
    int master = -1;
    int slave = -1;
    TestPty();
    ~TestPty();
    void close_master();
    // Sends a command and returns the answer line (with the text before it).
    std::string ask(const std::string& cmd);
};
