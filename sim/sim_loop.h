// Single-threaded poll loop: descriptor watches and one-shot timers.
#pragma once

#include <cstdint>
#include <functional>
#include <poll.h>

// Milliseconds of a monotonic clock.
int64_t sim_now_ms();

// Calls cb(revents) whenever fd has one of events; replaces an earlier watch of fd.
void sim_watch(int fd, short events, std::function<void(short)> cb);
void sim_watch_events(int fd, short events);
void sim_unwatch(int fd);

// Calls cb once at (or after) the monotonic time due_ms.
void sim_timer(int64_t due_ms, std::function<void()> cb);

// Drops every pending timer (the fuzz targets, which never run the loop).
void sim_timers_clear();

// Runs until sim_loop_stop(); returns 0, or -1 when poll fails.
int sim_loop_run();
void sim_loop_stop();

#include <string>
// A listening Unix stream socket at path (non-blocking, close-on-exec); -1 with errno on failure.
int sim_listen_unix(const std::string& path);
