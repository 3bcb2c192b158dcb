// The control socket: one request line, answered by zero or more lines and a closing line "OK" or
// "ERR <reason>". Used by the launcher's "vdev ctl" and by tests.
#pragma once

#include <string>

bool ctl_listen(const std::string& path);
// Runs one request line and returns the whole answer (each line ended by '\n').
std::string ctl_run(const std::string& line);
