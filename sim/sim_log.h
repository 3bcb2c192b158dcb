// The simulator's own log: bad input from the firmware, state changes worth a trace.
#pragma once

#include <string>

// Opens FILE for appending; an empty name keeps stderr. Returns false when FILE cannot be opened.
bool sim_log_open(const std::string& file);
void sim_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
