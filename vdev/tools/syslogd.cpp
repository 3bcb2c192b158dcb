// syslogd for the device image: the busybox options the firmware's command
// lines use, including the size-based rotation (-s, -b) that Debian's busybox
// build leaves out.
//
//   syslogd [-n] [-O FILE] [-s KB] [-b N] [-L] [-R HOST[:PORT]] [-l N] [-S] [-t] [-C[KB]]
//
// Reads datagrams from /dev/log and appends one line per message to FILE
// (default /var/log/messages) in busybox's layout:
//   "Mmm dd hh:mm:ss HOST facility.priority tag: text"
// When FILE would grow past KB kilobytes (default 200, 0 = never) it is
// rotated: FILE.N-2 -> FILE.N-1 ... FILE -> FILE.0 with N files kept (default
// 1; 0 = FILE is emptied instead). -R forwards every message as it came to
// HOST:PORT (UDP, default port 514); with -R, -L also keeps the local file.
// Without -n the program goes to the background.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const char* const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog",
                                   "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
                                   "ntp",    "audit",  "alert",  "clock",  "local0", "local1",
                                   "local2", "local3", "local4", "local5", "local6", "local7"};
const char* const kPriorities[] = {"emerg", "alert", "crit", "err",
                                   "warn",  "notice", "info", "debug"};

struct Options {
    bool foreground = false;
    std::string file = "/var/log/messages";
    long max_kb = 200;
    int rotations = 1;
    bool local = false;
    std::string remote;
    int level = 8;
    bool strip_time = false;
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

int usage()
{
    fprintf(stderr, "usage: syslogd [-n] [-O FILE] [-s KB] [-b N] [-L] [-R HOST[:PORT]] [-l N]\n");
    return 1;
}

void rotate(const Options& o)
{
    if (o.rotations <= 0) {
        if (truncate(o.file.c_str(), 0) != 0)
            perror("syslogd: truncate");
        return;
    }
    for (int i = o.rotations - 1; i > 0; --i) {
        std::string from = o.file + "." + std::to_string(i - 1);
        std::string to = o.file + "." + std::to_string(i);
        rename(from.c_str(), to.c_str());
    }
    rename(o.file.c_str(), (o.file + ".0").c_str());
}

// Appends line, rotating first when the file would outgrow its size.
void write_local(const Options& o, const std::string& line)
{
    struct stat st;
    if (o.max_kb > 0 && stat(o.file.c_str(), &st) == 0 &&
        st.st_size + static_cast<off_t>(line.size()) > o.max_kb * 1024)
        rotate(o);
    int fd = open(o.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

int open_remote(const std::string& remote, struct sockaddr_storage* to, socklen_t* tolen)
{
    std::string host = remote, port = "514";
    size_t colon = remote.rfind(':');
    if (colon != std::string::npos) {
        host = remote.substr(0, colon);
        port = remote.substr(colon + 1);
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
        return -1;
    memcpy(to, res->ai_addr, res->ai_addrlen);
    *tolen = res->ai_addrlen;
    freeaddrinfo(res);
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int default_pri()
{
    return (1 << 3) | 5;  // user.notice
}

// One message "<PRI>text" into the file's line layout.
std::string format(const Options& o, const char* msg, size_t len)
{
    int pri = default_pri();
    const char* p = msg;
    const char* end = msg + len;
    if (p < end && *p == '<') {
        int v = 0;
        const char* q = p + 1;
        while (q < end && *q >= '0' && *q <= '9' && v < 1024)
            v = v * 10 + (*q++ - '0');
        if (q < end && *q == '>') {
            pri = v;
            p = q + 1;
        }
    }
    // A client time stamp "Mmm dd hh:mm:ss " is kept (or dropped with -t).
    char stamp[32];
    bool has_stamp = end - p >= 16 && p[3] == ' ' && p[6] == ' ' && p[9] == ':' && p[12] == ':' &&
                     p[15] == ' ';
    if (has_stamp && !o.strip_time) {
        memcpy(stamp, p, 15);
        stamp[15] = '\0';
    } else {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    }
    if (has_stamp)
        p += 16;
    char host[64] = "";
    gethostname(host, sizeof host - 1);
    int fac = (pri >> 3) & 0x1F;
    std::string line = std::string(stamp) + " " + host + " " +
                       (fac < 24 ? kFacilities[fac] : "local7") + "." + kPriorities[pri & 7] + " ";
    std::string text(p, static_cast<size_t>(end - p));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return line + text + "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int c;
    while ((c = getopt(argc, argv, "nO:s:b:LR:l:StC::")) != -1) {
        switch (c) {
        case 'n': o.foreground = true; break;
        case 'O': o.file = optarg; break;
        case 's': o.max_kb = atol(optarg); break;
        case 'b': o.rotations = atoi(optarg); break;
        case 'L': o.local = true; break;
        case 'R': o.remote = optarg; break;
        case 'l': o.level = atoi(optarg); break;
        case 'S': case 't': case 'C': break;
        default: return usage();
        }
    }
    if (o.max_kb < 0 || o.rotations < 0 || o.rotations > 99)
        return usage();
    bool keep_local = o.remote.empty() || o.local;

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        perror("syslogd: /dev/log");
        return 1;
    }
    chmod(addr.sun_path, 0666);

    struct sockaddr_storage to;
    socklen_t tolen = 0;
    int out = -1;
    if (!o.remote.empty() && (out = open_remote(o.remote, &to, &tolen)) < 0)
        fprintf(stderr, "syslogd: remote %s not reachable; logging locally only\n",
                o.remote.c_str());

    if (!o.foreground && daemon(0, 0) != 0) {
        perror("syslogd: daemon");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    char buf[4096];
    while (!g_stop) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        int pri = buf[0] == '<' ? atoi(buf + 1) : default_pri();
        if ((pri & 7) >= o.level)
            continue;
        if (out >= 0)
            sendto(out, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&to),
                   tolen);
        if (keep_local || out < 0)
            write_local(o, format(o, buf, static_cast<size_t>(n)));
    }
    unlink(addr.sun_path);
    return 0;
}
