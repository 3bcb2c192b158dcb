// A Unix stream socket served from the poll loop: one buffered connection per client.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Takes what it can handle from the front of in, appends the answers to out; returns false to
// close the connection once out is sent as far as the socket takes it.
using SimServeFn = std::function<bool(std::string& in, std::string& out)>;

// Listens at path and serves each client with handle. A client whose unsent answers pass out_max
// bytes is not read from until it catches up (0: no limit). False with errno when it cannot listen.
bool sim_serve_unix(const std::string& path, SimServeFn handle, size_t out_max = 0);
