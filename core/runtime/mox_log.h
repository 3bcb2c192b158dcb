// Logging to the system log with the system's message shape:
// "<tag>  func=[<function>]<text>". The program opens the log (identity "core").
#pragma once

#include <syslog.h>

#define MOX_LOG(prio, tag, fmt, ...) \
    syslog((prio), tag "  func=[%s]" fmt, __func__, ##__VA_ARGS__)

#define MOX_LOG_ERR(tag, fmt, ...) MOX_LOG(LOG_ERR, tag, fmt, ##__VA_ARGS__)
#define MOX_LOG_WARN(tag, fmt, ...) MOX_LOG(LOG_WARNING, tag, fmt, ##__VA_ARGS__)
#define MOX_LOG_NOTICE(tag, fmt, ...) MOX_LOG(LOG_NOTICE, tag, fmt, ##__VA_ARGS__)
#define MOX_LOG_DEBUG(tag, fmt, ...) MOX_LOG(LOG_DEBUG, tag, fmt, ##__VA_ARGS__)
