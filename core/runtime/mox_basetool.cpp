/*
 * Collects small helpers used across the programs: wall-clock readings, the hardware real-time
 * clock, hexadecimal text, in-place string edits, shell commands, CRC-16 and checks of network
 * settings. The real-time clock is reached either through ioctl on /dev/rtc0 or, when that path is
 * a socket, through a one-line text exchange; rtc_is_socket makes that choice on every call.
 * mox_btool_class_init copies the hardware clock into the system clock through the shell. Bad
 * arguments are reported with a nonzero or negative return.
 */
#include "mox_basetool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "mox_fd.h"

namespace {
const char k_rtc_path[] = "/dev/rtc0";

// The simulator serves the clock on a socket in place of the character
// device: one text request line, one answer line.
int rtc_socket_request(const char* request, char* answer, size_t answer_len)
{
    return mox_unix_request_line(k_rtc_path, 0, request, answer, answer_len);
}

// Checked on every call, so the same binary uses the socket when one is present and the device
// otherwise.
bool rtc_is_socket()
{
    struct stat st;
    return stat(k_rtc_path, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

int mox_btool_hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int mox_btool_class_init()
{
    return mox_btool_set_rc2s();
}

void mox_btool_class_destroy() {}

uint32_t mox_btool_get_runtime()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    // Milliseconds since the epoch, cut to 32 bits, so the value wraps about every 49.7 days; 0
    // when the clock cannot be read.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

long mox_btool_get_runtimesec()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<long>(tv.tv_sec);
}

int mox_btool_printtimer_tobuffer(char* buffer, int buffer_length)
{
    // Needs at least 48 bytes; the result is snprintf's character count.
    if (buffer == nullptr || buffer_length < 48)
        return -1;
    memset(buffer, 0, static_cast<size_t>(buffer_length));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return snprintf(buffer, static_cast<size_t>(buffer_length), "RUN-TIMER %ld.%ld",
                    static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

int mox_btool_get_rc(struct rtc_time* tm)
{
    if (tm == nullptr)
        return -1;
    if (rtc_is_socket()) {
        char answer[128];
        if (rtc_socket_request("GET\n", answer, sizeof answer) != 0)
            return -1;
        struct rtc_time t;
        memset(&t, 0, sizeof t);
        // All nine fields must parse into the local copy; on any failure *tm is left untouched and
        // -1 is returned.
        if (sscanf(answer, "TIME %d %d %d %d %d %d %d %d %d", &t.tm_sec, &t.tm_min, &t.tm_hour,
                   &t.tm_mday, &t.tm_mon, &t.tm_year, &t.tm_wday, &t.tm_yday, &t.tm_isdst) != 9)
            return -1;
        *tm = t;
        return 0;
    }
    MoxFd fd(open(k_rtc_path, O_RDWR | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    // Returns the ioctl result: 0, or -1 with errno set.
    return ioctl(fd.get(), RTC_RD_TIME, tm);
}

int mox_btool_set_rc(const struct rtc_time* tm)
{
    if (tm == nullptr)
        return -1;
    if (rtc_is_socket()) {
        char request[128];
        snprintf(request, sizeof request, "SET %d %d %d %d %d %d %d %d %d\n", tm->tm_sec,
                 tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year, tm->tm_wday,
                 tm->tm_yday, tm->tm_isdst);
        char answer[128];
        if (rtc_socket_request(request, answer, sizeof answer) != 0)
            return -1;
        // Success only when the answer compares equal to "OK".
        return strcmp(answer, "OK") == 0 ? 0 : -1;
    }
    MoxFd fd(open(k_rtc_path, O_RDWR | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    return ioctl(fd.get(), RTC_SET_TIME, tm);
}

int mox_btool_set_rc2s()
{
    // hwclock -s sets the system time from the hardware clock; returns system()'s status.
    return mox_btool_system("hwclock -s");
}

int mox_btool_set_s2rc()
{
    // hwclock -w writes the system time into the hardware clock.
    return mox_btool_system("hwclock -w");
}

int mox_btool_str2hex(const char* pstrbuf, short sbuflen, char* getval)
{
    if (pstrbuf == nullptr || getval == nullptr || sbuflen < 2)
        return 1;
    // Reads exactly two digits, high first: "3f" gives 0x3F. Returns 1 for bad arguments or fewer
    // than two characters, and 2 for a non-hex digit.
    int hi = mox_btool_hexval(pstrbuf[0]);
    int lo = mox_btool_hexval(pstrbuf[1]);
    if (hi < 0 || lo < 0)
        return 2;
    *getval = static_cast<char>((hi << 4) | lo);
    return 0;
}

int mox_btool_sprintf_hex_array(char* des, int des_len, const char* data, int data_len,
                                const char* interval)
{
    if (des == nullptr || data == nullptr || des_len <= 0)
        return 1;
    memset(des, 0, static_cast<size_t>(des_len));
    size_t step = 2 + (interval != nullptr ? strlen(interval) : 0);
    size_t used = 0;
    for (int i = 0; i < data_len; ++i) {
        // Each byte needs two digits plus the interval, with one byte kept for the terminator.
        // With interval " " and des_len 6, 0x0A fits (0+3+1=4) but the next byte does not
        // (3+3+1=7), leaving "0A ".
        if (used + step + 1 > static_cast<size_t>(des_len))
            break;
        used += static_cast<size_t>(snprintf(des + used, static_cast<size_t>(des_len) - used,
                                             "%02X%s",
                                             static_cast<unsigned char>(data[i]),
                                             interval != nullptr ? interval : ""));
    }
    return 0;
}

int mox_btool_scanef_hex_array(const char* src, const char* interval, char* data, int data_len,
                               int* get_data_len)
{
    if (src == nullptr || data == nullptr || get_data_len == nullptr)
        return 1;
    int count = 0;
    size_t total = strlen(src);
    if (interval != nullptr && interval[0] != '\0') {
        const char* p = src;
        while (count < data_len && *p != '\0') {
            char v = 0;
            // A token shorter than two characters or holding a non-hex digit becomes 0 instead of
            // ending the parse.
            if (mox_btool_str2hex(p, static_cast<short>(strnlen(p, 2)), &v) != 0)
                v = 0;
            data[count++] = v;
            const char* next = strstr(p, interval);
            if (next == nullptr)
                break;
            // Only the first two characters of each token are read: "0A-FF" with "-" gives 0x0A
            // then 0xFF, and the loop ends at the last token, where no interval follows.
            p = next + strlen(interval);
        }
    } else {
        // Without an interval the text is read as packed pairs and an odd last character is
        // ignored: "ABC" gives one byte, 0xAB.
        for (size_t pair = 0; pair < total / 2 && count < data_len; ++pair) {
            char v = 0;
            if (mox_btool_str2hex(src + 2 * pair, 2, &v) != 0)
                v = 0;
            data[count++] = v;
        }
    }
    *get_data_len = count;
    return 0;
}

void mox_btool_print_buffer(const void* data, int len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    printf("\n printf buffer message:");
    printf("\n   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    for (int i = 0; p != nullptr && i < len; ++i) {
        // Row labels are the offset masked to a byte, so they restart at 00 after 256 bytes.
        if (i % 16 == 0)
            printf("\n%02X", i & 0xFF);
        printf(" %02X", p[i]);
    }
    printf("\n");
}

void mox_btool_rollback(char* buff, int len)
{
    if (buff == nullptr)
        return;
    // Reverses the first len bytes in place; a len of 0 or 1 changes nothing.
    for (int i = 0, j = len - 1; i < j; ++i, --j) {
        char t = buff[i];
        buff[i] = buff[j];
        buff[j] = t;
    }
}

int mox_btool_strcmp(const char* a, const char* b)
{
    // A null string sorts before any other and two nulls are equal; bytes compare as unsigned, so
    // 0x80 sorts after 'A'.
    if (a == nullptr || b == nullptr) {
        if (a == b)
            return 0;
        return a == nullptr ? -1 : 1;
    }
    for (;; ++a, ++b) {
        if (*a != *b)
            return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (*a == '\0')
            return 0;
    }
}

int mox_btool_strB2b(char* str, int len)
{
    // Uppercases ASCII letters only, stopping at len or at the terminator; always returns 0.
    for (int i = 0; str != nullptr && i < len && str[i] != '\0'; ++i)
        if (str[i] >= 'a' && str[i] <= 'z')
            str[i] = static_cast<char>(str[i] - 'a' + 'A');
    return 0;
}

namespace {
int remove_chars(char* str, const char* drop)
{
    if (str == nullptr)
        return 0;
    int before = static_cast<int>(strlen(str));
    char* out = str;
    // Compacts in place with a read cursor and a write cursor, then terminates the text at the
    // write cursor.
    for (char* in = str; *in != '\0'; ++in)
        if (strchr(drop, *in) == nullptr)
            *out++ = *in;
    *out = '\0';
    // Returns the length before removal: "a b" through mox_btool_del_str_sp returns 3 and leaves
    // "ab".
    return before;
}
}  // namespace

int mox_btool_del_str_sp(char* str)
{
    return remove_chars(str, " ");
}

int mox_btool_del_str_0A(char* str)
{
    return remove_chars(str, "\r\n");
}

int mox_btool_system(const char* cmd)
{
    if (cmd == nullptr)
        return -1;
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // A SIGCHLD that is ignored, or caught by a reaping handler, could collect the child before
    // system() waits for it. The default action is therefore set for the call, and the previous
    // one is restored after it.
    sigaction(SIGCHLD, &dfl, &old);
    int status = system(cmd);
    sigaction(SIGCHLD, &old, nullptr);
    // The raw status from system(), to be decoded with the wait macros.
    return status;
}

int mox_btool_get_shell_back(const char* cmd, char* back, int backbufflen)
{
    if (cmd == nullptr || back == nullptr || backbufflen <= 0)
        return -1;
    // The "e" mode flag is a glibc extension that opens the pipe close-on-exec.
    FILE* pipe = popen(cmd, "re");
    if (pipe == nullptr)
        return -1;
    back[0] = '\0';
    size_t used = 0;
    size_t cap = static_cast<size_t>(backbufflen);
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        size_t n = strlen(line);
        // Output past backbufflen-1 bytes is cut: with backbufflen 4 and a first line "hello\n",
        // only "hel" is kept and the copy stops.
        if (used + n + 1 > cap)
            n = cap - used - 1;
        memcpy(back + used, line, n);
        used += n;
        back[used] = '\0';
        if (used + 1 >= cap)
            break;
    }
    // Drain so the command never blocks on a full pipe before pclose.
    while (fgets(line, sizeof line, pipe) != nullptr) {
    }
    pclose(pipe);
    // The count of bytes kept, not the command's exit status.
    return static_cast<int>(used);
}

std::string mox_btool_shell_quote(const char* text)
{
    std::string out = "'";
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Ends the quoted run, adds an escaped quote and reopens the run, so it's becomes
        // 'it'\''s'; a null text gives ''.
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += "'";
    return out;
}

unsigned short mox_btool_do_crc16(unsigned short crc_val, const unsigned char* message,
                                  unsigned len)
{
    unsigned crc = crc_val;
    for (unsigned i = 0; message != nullptr && i < len; ++i) {
        // Each byte enters the high half, then eight shifts follow, folding in 0x1021 when bit 15
        // is about to leave; from 0, the single byte 0x01 yields 0x1021.
        crc ^= static_cast<unsigned>(message[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        // Drops the bits above 16 that the shifts gathered, once per byte.
        crc &= 0xFFFF;
    }
    return static_cast<unsigned short>(crc);
}

unsigned short mox_btool_file_crc16(const char* path)
{
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    // Returns 0 both for a file that cannot be opened and for an empty one; a read error ends the
    // sum early.
    if (fd < 0)
        return 0;
    unsigned short crc = 0;
    unsigned char block[256];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
        crc = mox_btool_do_crc16(crc, block, static_cast<unsigned>(n));
    close(fd);
    return crc;
}

long mox_btool_get_file_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

int mox_btool_check_net_arg_str(int set_type, const char* str, const char* sp)
{
    (void)sp;
    if (str == nullptr)
        return -1;
    int v[6];
    char tail;
    if (set_type == em_net_arg_mac) {
        unsigned u[6];
        if (sscanf(str, "%02X-%02X-%02X-%02X-%02X-%02X%c", &u[0], &u[1], &u[2], &u[3], &u[4],
                   &u[5], &tail) != 6)
            return -1;
        for (int i = 0; i < 6; ++i)
            v[i] = static_cast<int>(u[i]);
    } else if (sscanf(str, "%d.%d.%d.%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
        return -1;
    }
    return mox_btool_check_net_arg(set_type, v);
}

int mox_btool_check_net_arg(int set_type, int* values)
{
    if (values == nullptr)
        return -1;
    // True only when each of the first n values lies in 0..255.
    auto in_byte = [values](int n) {
        for (int i = 0; i < n; ++i)
            if (values[i] < 0 || values[i] > 255)
                return false;
        return true;
    };
    switch (set_type) {
    case em_net_arg_ip:
    case em_net_arg_gateway: {
        if (!in_byte(4))
            return -1;
        // A host address never ends in 0 (network) or 255 (broadcast); this
        // also refuses the all-zero and all-one host parts.
        return values[3] == 0 || values[3] == 255 ? -1 : 0;
    }
    case em_net_arg_mask: {
        if (!in_byte(4))
            return -1;
        uint32_t m = (static_cast<uint32_t>(values[0]) << 24) |
                     (static_cast<uint32_t>(values[1]) << 16) |
                     (static_cast<uint32_t>(values[2]) << 8) | static_cast<uint32_t>(values[3]);
        if (!(m & 0x80000000u))
            return -1;
        uint32_t inv = ~m;
        if ((inv & (inv + 1)) != 0)  // the one bits must be contiguous from the top
            return -1;
        int bits = __builtin_popcount(m);
        return bits >= 3 && bits <= 30 ? 0 : -1;
    }
    case em_net_arg_mac: {
        // A set low bit in the first byte marks a group address and is refused, as are all-zero
        // and all-one addresses.
        if (!in_byte(6) || (values[0] & 1))
            return -1;
        bool zero = true, ones = true;
        for (int i = 0; i < 6; ++i) {
            zero = zero && values[i] == 0;
            ones = ones && values[i] == 255;
        }
        return zero || ones ? -1 : 0;
    }
    default:
        // An unknown type gives -2, apart from the -1 returned for a bad value.
        return -2;
    }
}
