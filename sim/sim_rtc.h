// The real-time clock on its socket: text requests GET and SET, the time kept as an offset from the
// host clock (saved in the state folder); the host clock itself is never set.
#pragma once

#include <string>

// Loads the saved offset from state_dir and serves the socket at path.
bool rtc_listen(const std::string& path, const std::string& state_dir);
// Answers one request line (without its line end); also used by the tests of the parser.
std::string rtc_answer(const std::string& line);
