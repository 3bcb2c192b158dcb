/*
 * Installs a one-shot SIGSEGV handler that appends a crash record to ./backtrace.log, echoes the
 * frame count and symbols to standard output, then ends the process with status 1.
 * mox_backtrace_init must run first: it warms the unwinder and registers DebugBacktrace. The
 * handler builds each text line in a fixed stack buffer with put_str and put_num, which track the
 * length by hand instead of terminating the text. It converts the wall-clock seconds to a calendar
 * date with civil_from_days. Every write goes through write_all, and a log that cannot be opened
 * is skipped, not fatal.
 */
#include "mox_backtrace.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef MOX_BUILD_DATE
#define MOX_BUILD_DATE __DATE__
#endif
#ifndef MOX_BUILD_TIME
#define MOX_BUILD_TIME __TIME__
#endif

// Everything below runs inside a signal handler after a crash, maybe inside
// malloc: only async-signal-safe calls (no stdio, no malloc, no exit). The
// symbols are written by backtrace_symbols_fd.
namespace {
const int k_max_frames = 1000;
// Static storage, so a handler entered on a damaged or nearly full stack does not need room there
// for 1000 pointers.
void* m_frames[k_max_frames];

size_t put_str(char* out, size_t pos, size_t cap, const char* s)
{
    // Stops one byte short of cap and writes no terminator; the returned position is the length
    // the caller later passes to write_all.
    while (*s != '\0' && pos + 1 < cap)
        out[pos++] = *s++;
    return pos;
}

size_t put_num(char* out, size_t pos, size_t cap, long v, int width)
{
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && n < 20);
    // Left-pads with zeros up to width: v=7 with width 2 gives digits "7","0", written in reverse
    // as "07"; width 0 pads nothing.
    while (n < width && n < 20)
        digits[n++] = '0';
    if (neg && pos + 1 < cap)
        out[pos++] = '-';
    while (n > 0 && pos + 1 < cap)
        out[pos++] = digits[--n];
    return pos;
}

void write_all(int fd, const char* s, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, s, len);
        // Gives up on an error or a zero-byte write instead of looping; a partial write resumes
        // from where it stopped.
        if (n <= 0)
            return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}

// Civil date from days since 1970-01-01 (UTC), without the non-reentrant libc calls.
void civil_from_days(long z, long* y, int* m, int* d)
{
    z += 719468;
    // Day 0 traces as z=719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1
    // and year 369+1600+1.
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}
}  // namespace

void DebugBacktrace(int signo)
{
    (void)signo;
    // O_APPEND keeps earlier crash records; when the open fails only the log is lost, and the
    // standard output copy still happens.
    int fd = open("./backtrace.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long secs = static_cast<long>(now.tv_sec);
    long days = secs / 86400;
    long rem = secs % 86400;
    long year;
    int month, day;
    civil_from_days(days, &year, &month, &day);

    char line[256];
    size_t p = 0;
    // The build and time line goes only to the log; standard output gets just the count line and
    // the symbols.
    p = put_str(line, p, sizeof line, "buid data " MOX_BUILD_DATE " " MOX_BUILD_TIME " \nerror data");
    p = put_num(line, p, sizeof line, year, 4);
    p = put_str(line, p, sizeof line, "/");
    p = put_num(line, p, sizeof line, month, 2);
    p = put_str(line, p, sizeof line, "/");
    p = put_num(line, p, sizeof line, day, 2);
    p = put_str(line, p, sizeof line, " ");
    p = put_num(line, p, sizeof line, rem / 3600, 2);
    p = put_str(line, p, sizeof line, ":");
    p = put_num(line, p, sizeof line, (rem / 60) % 60, 2);
    p = put_str(line, p, sizeof line, ":");
    p = put_num(line, p, sizeof line, rem % 60, 2);
    p = put_str(line, p, sizeof line, "\n");
    if (fd >= 0)
        write_all(fd, line, p);

    // The frames are taken inside the handler, so the first entries belong to the handler itself.
    int n = backtrace(m_frames, k_max_frames);
    p = 0;
    p = put_str(line, p, sizeof line, "backtrace() returned ");
    p = put_num(line, p, sizeof line, n, 0);
    p = put_str(line, p, sizeof line, " addresses to \n");
    if (fd >= 0)
        write_all(fd, line, p);
    write_all(STDOUT_FILENO, line, p);

    if (fd >= 0) {
        backtrace_symbols_fd(m_frames, n, fd);
        const char end[] = "end--------------------------------------\n\n";
        write_all(fd, end, sizeof end - 1);
        close(fd);
    }
    backtrace_symbols_fd(m_frames, n, STDOUT_FILENO);
    _exit(1);
}

void mox_backtrace_init()
{
    // Load the unwinder now: its first use may allocate, which a crashed
    // heap may not allow.
    void* warm[1];
    backtrace(warm, 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = DebugBacktrace;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a fault inside the handler ends the
    // process instead of entering it again.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
}
