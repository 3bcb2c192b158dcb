/*
 * Writes UTC-timestamped lines to a chosen file, or to stderr when none is open.
 */
#include "sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

static FILE* m_log = nullptr;

bool sim_log_open(const std::string& file) {
    if (file.empty()) return true;
    // "e" sets close-on-exec (a glibc extension).
    FILE* f = std::fopen(file.c_str(), "ae");
    if (!f) return false;
    // Line buffering pushes out each message as soon as its newline is written.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    m_log = f;
    return true;
}

void sim_log(const char* fmt, ...) {
    FILE* out = m_log ? m_log : stderr;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    std::fprintf(out, "%02d:%02d:%02d.%03ld ", tm.tm_hour, tm.tm_min, tm.tm_sec, (long)(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    std::fputc('\n', out);
}
