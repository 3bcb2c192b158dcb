/*
 * Serves a clock over a Unix socket as line requests. The time is held as an offset added to the
 * host clock: GET formats host time plus the offset, and SET validates a broken-down time and
 * stores the offset that reaches it. The offset is loaded from the state folder when listening
 * starts and saved there after each SET.
 */
#include "sim_rtc.h"

#include "sim_log.h"
#include "sim_loop.h"
#include "sim_serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

static constexpr size_t k_line_max = 127;

static long long m_offset = 0;  // seconds added to the host clock
static std::string m_offset_file;


// Writes to a temporary file and then renames it over the real one, so the file is replaced whole.
// On any failure the temporary file is removed and the old file stays.
static void save_offset() {
    if (m_offset_file.empty()) return;
    std::string tmp = m_offset_file + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        sim_log("rtc: cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return;
    }
    std::string s = std::to_string(m_offset) + "\n";
    bool ok = write(fd, s.data(), s.size()) == (ssize_t)s.size();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), m_offset_file.c_str()) != 0) {
        sim_log("rtc: cannot save the offset in %s", m_offset_file.c_str());
        unlink(tmp.c_str());
    }
}

// A missing file keeps offset 0; an unreadable one is logged and keeps the current value.
static void load_offset() {
    FILE* f = std::fopen(m_offset_file.c_str(), "re");
    if (!f) return;
    long long v;
    if (std::fscanf(f, "%lld", &v) == 1) m_offset = v;
    else sim_log("rtc: %s unreadable, offset 0", m_offset_file.c_str());
    std::fclose(f);
}

static bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Fields follow struct tm: month from 0, year since 1900, then weekday and day of the year, with a
// trailing 0.
static std::string format_time() {
    time_t t = time(nullptr) + (time_t)m_offset;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return "ERR EINVAL";
    char buf[96];
    std::snprintf(buf, sizeof buf, "TIME %d %d %d %d %d %d %d %d 0", tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday,
                  tm.tm_mon, tm.tm_year, tm.tm_wday, tm.tm_yday);
    return buf;
}

// Reads exactly n decimal integers separated by single blanks.
static bool parse_fields(const std::string& s, long* v, int n) {
    const char* p = s.c_str();
    for (int i = 0; i < n; ++i) {
        if (i > 0 && *p++ != ' ') return false;
        const char* start = p;
        if (*p == '-') ++p;
        if (*p < '0' || *p > '9') return false;
        char* end;
        errno = 0;
        v[i] = std::strtol(start, &end, 10);
        if (errno) return false;
        p = end;
    }
    return *p == '\0';
}

// SET takes nine fields but checks only the first six, with year 70-1199 meaning 1970-3099. Month
// 1 with year 124 (2024) accepts day 29. The offset is the target time minus now, so later GETs
// advance from the set time.
std::string rtc_answer(const std::string& line) {
    if (line == "GET") return format_time();
    if (line.compare(0, 4, "SET ") != 0) return "ERR EINVAL";
    long f[9];
    if (!parse_fields(line.substr(4), f, 9)) return "ERR EINVAL";
    static const int k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long sec = f[0], min = f[1], hour = f[2], mday = f[3], mon = f[4], year = f[5];
    if (sec < 0 || sec > 59 || min < 0 || min > 59 || hour < 0 || hour > 23 || mon < 0 || mon > 11 || year < 70 ||
        year > 1199 || mday < 1 || mday > k_days[mon] + (mon == 1 && leap(year + 1900)))
        return "ERR EINVAL";
    struct tm tm{};
    tm.tm_sec = (int)sec;
    tm.tm_min = (int)min;
    tm.tm_hour = (int)hour;
    tm.tm_mday = (int)mday;
    tm.tm_mon = (int)mon;
    tm.tm_year = (int)year;
    time_t t = timegm(&tm);
    m_offset = (long long)t - (long long)time(nullptr);
    save_offset();
    sim_log("rtc: set to %04ld-%02ld-%02ld %02ld:%02ld:%02ld", year + 1900, mon + 1, mday, hour, min, sec);
    return "OK";
}

// Answers are one short line to a client that waits for it.
static bool rtc_serve(std::string& in, std::string& out) {
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos || in.size() > k_line_max) {
        bool too_long = nl == std::string::npos || nl > k_line_max;
        out += too_long ? "ERR EINVAL" : rtc_answer(in.substr(0, nl));
        out += '\n';
        if (too_long) {
            sim_log("rtc: request line longer than %zu bytes", k_line_max);
            return false;
        }
        in.erase(0, nl + 1);
    }
    return true;
}

// With no state folder, the offset starts at 0 and is never saved.
bool rtc_listen(const std::string& path, const std::string& state_dir) {
    if (!state_dir.empty()) {
        m_offset_file = state_dir + "/rtc_offset";
        load_offset();
    }
    return sim_serve_unix(path, rtc_serve);
}
