// hwclock for the device image: reads and sets the real-time clock behind
// /dev/rtc0, which is a character device on the board and a Unix socket served
// by the simulator in the virtual device (text protocol: "GET" -> "TIME ...",
// "SET ..." -> "OK"). The clock holds UTC.
//
//   hwclock [-r|--show] [-s|--hctosys] [-w|--systohc] [-u|--utc] [-l|--localtime] [-f DEV]
//
// -s sets the system clock from the RTC. Without the privilege to set the
// clock (the virtual device runs without it: its system clock is the host's)
// the RTC is still read and checked, and hwclock ends successfully without
// setting anything.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "mox_fd.h"

namespace {
const char* g_dev = "/dev/rtc0";

int fail(const char* what)
{
    fprintf(stderr, "hwclock: %s\n", what);
    return 1;
}

int fail_errno(const char* what)
{
    fprintf(stderr, "hwclock: %s: %s\n", what, strerror(errno));
    return 1;
}

// One request line, one answer line (without its "\n"). -1 on any failure.
int socket_request(const char* request, char* answer, size_t answer_len)
{
    // A peer that never answers must not hang the boot.
    return mox_unix_request_line(g_dev, 10000, request, answer, answer_len);
}

bool dev_is_socket()
{
    struct stat st;
    return stat(g_dev, &st) == 0 && S_ISSOCK(st.st_mode);
}

int rtc_read(struct rtc_time* t)
{
    memset(t, 0, sizeof *t);
    if (dev_is_socket()) {
        char answer[160];
        if (socket_request("GET\n", answer, sizeof answer) != 0)
            return fail_errno("can't read the RTC");
        char tail;
        if (sscanf(answer, "TIME %d %d %d %d %d %d %d %d %d%c", &t->tm_sec, &t->tm_min, &t->tm_hour,
                   &t->tm_mday, &t->tm_mon, &t->tm_year, &t->tm_wday, &t->tm_yday, &t->tm_isdst,
                   &tail) != 9) {
            fprintf(stderr, "hwclock: bad RTC answer '%s'\n", answer);
            return 1;
        }
        return 0;
    }
    MoxFd fd(open(g_dev, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail_errno(g_dev);
    return ioctl(fd.get(), RTC_RD_TIME, t) == 0 ? 0 : fail_errno("RTC_RD_TIME");
}

int rtc_write(const struct rtc_time* t)
{
    if (dev_is_socket()) {
        char request[160], answer[160];
        snprintf(request, sizeof request, "SET %d %d %d %d %d %d %d %d %d\n", t->tm_sec, t->tm_min,
                 t->tm_hour, t->tm_mday, t->tm_mon, t->tm_year, t->tm_wday, t->tm_yday, t->tm_isdst);
        if (socket_request(request, answer, sizeof answer) != 0)
            return fail_errno("can't set the RTC");
        if (strcmp(answer, "OK") != 0) {
            fprintf(stderr, "hwclock: RTC refused the time: %s\n", answer);
            return 1;
        }
        return 0;
    }
    MoxFd fd(open(g_dev, O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail_errno(g_dev);
    return ioctl(fd.get(), RTC_SET_TIME, t) == 0 ? 0 : fail_errno("RTC_SET_TIME");
}

// The RTC's fields as seconds since the epoch; false when they do not name a
// real date and time (a day that the month lacks, an hour of 24, ...).
bool rtc_to_epoch(const struct rtc_time& r, time_t* out)
{
    if (r.tm_sec < 0 || r.tm_sec > 59 || r.tm_min < 0 || r.tm_min > 59 || r.tm_hour < 0 ||
        r.tm_hour > 23 || r.tm_mday < 1 || r.tm_mday > 31 || r.tm_mon < 0 || r.tm_mon > 11 ||
        r.tm_year < 70 || r.tm_year > 1199)
        return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_sec = r.tm_sec;
    tm.tm_min = r.tm_min;
    tm.tm_hour = r.tm_hour;
    tm.tm_mday = r.tm_mday;
    tm.tm_mon = r.tm_mon;
    tm.tm_year = r.tm_year;
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1) || tm.tm_mday != r.tm_mday || tm.tm_mon != r.tm_mon)
        return false;
    *out = t;
    return true;
}

int read_valid(time_t* t)
{
    struct rtc_time r;
    if (rtc_read(&r) != 0)
        return 1;
    if (!rtc_to_epoch(r, t)) {
        fprintf(stderr, "hwclock: RTC holds an invalid time %d-%d-%d %d:%d:%d\n", r.tm_year + 1900,
                r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec);
        return 1;
    }
    return 0;
}

int show()
{
    time_t t;
    if (read_valid(&t) != 0)
        return 1;
    struct tm lt;
    localtime_r(&t, &lt);
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &lt);
    printf("%s  0.000000 seconds\n", text);
    return 0;
}

int hctosys()
{
    time_t t;
    if (read_valid(&t) != 0)
        return 1;
    struct timeval tv = {t, 0};
    if (settimeofday(&tv, nullptr) != 0) {
        if (errno == EPERM)
            return 0;  // no right to set the clock here: leave it to its owner
        return fail_errno("settimeofday");
    }
    return 0;
}

int systohc()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return fail_errno("gettimeofday");
    time_t now = tv.tv_sec;
    struct tm tm;
    if (gmtime_r(&now, &tm) == nullptr)
        return fail("can't convert the system time");
    struct rtc_time r;
    memset(&r, 0, sizeof r);
    r.tm_sec = tm.tm_sec;
    r.tm_min = tm.tm_min;
    r.tm_hour = tm.tm_hour;
    r.tm_mday = tm.tm_mday;
    r.tm_mon = tm.tm_mon;
    r.tm_year = tm.tm_year;
    r.tm_wday = tm.tm_wday;
    r.tm_yday = tm.tm_yday;
    return rtc_write(&r);
}

void usage()
{
    fprintf(stderr, "usage: hwclock [-r|--show] [-s|--hctosys] [-w|--systohc] [-u|--utc] "
                    "[-l|--localtime] [-f DEV]\n");
}
}  // namespace

int main(int argc, char** argv)
{
    static const struct option longs[] = {
        {"show", no_argument, nullptr, 'r'},      {"hctosys", no_argument, nullptr, 's'},
        {"systohc", no_argument, nullptr, 'w'},   {"utc", no_argument, nullptr, 'u'},
        {"localtime", no_argument, nullptr, 'l'}, {"rtc", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    char action = 'r';
    int actions = 0;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "rswulf:", longs, nullptr)) != -1) {
        switch (c) {
        case 'r':
        case 's':
        case 'w':
            action = static_cast<char>(c);
            ++actions;
            break;
        case 'u':
        case 'l':
            break;  // the clock holds UTC whatever is said
        case 'f': g_dev = optarg; break;
        default: usage(); return 1;
        }
    }
    if (actions > 1 || optind != argc) {
        usage();
        return 1;
    }
    switch (action) {
    case 's': return hctosys();
    case 'w': return systohc();
    default: return show();
    }
}
