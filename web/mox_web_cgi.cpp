// The program behind the web page: mini_httpd runs it as a CGI, behind the
// login of the folder it sits in. It takes one action from the query string,
// turns it into one Q3 command built from validated numbers only, and speaks
// it with the core over the web FIFO pair, one exchange at a time.
//
//   action      method  parameters           Q3 command
//   routes      GET     -                    ROUTE? 1,*
//   presets     GET     -                    PRST-LST?
//   route       POST    out, in              ROUTE 1,out,in
//   store       POST    n                    PRST-STO n
//   recall      POST    n                    PRST-RCL n
//   signals     GET     -                    SIGNAL? *   (one line per input)
//   displays    GET     -                    DISPLAY? *  (one line per output)
//   module      GET     slot                 MODULE-INFO? slot
//   temps       GET     -                    HW-TEMP? *  (one line per slot)
//   edidcs      GET     in                   GEDID-CS? 0,in
//   cpedid      POST    out, m3..m0          CPEDID 1,out,0,0X<m3 m2 m1 m0>
//   ldedid      POST    m3..m0, size         LDEDID 0,0X<m3 m2 m1 m0>,size,0 and the EDID in a packet
//   <p> / set<p> GET / POST  [side,]port[,v] the audio and picture commands (table below)
//   net         GET     -                    NET-CONFIG? 0
//   dhcpstate   GET     -                    NET-DHCP?
//   netset      POST    12 octets            NET-CONFIG 0,a.b.c.d,m.m.m.m,g.g.g.g
//   dhcp        POST    v                    NET-DHCP v
//   upload      POST    body: the file       MODULE-LOAD CONFIGURATION.JSON,size
//   piece       POST    at, d                - (a piece of a file, below)
//   import      POST    size                 MODULE-LOAD CONFIGURATION.JSON,size
//   firmware    POST    name, size           MODULE-LOAD name,size (the pieces' file; name in base64url)
//   job         GET     -                    - (the lines of the running upgrade)
//   login       POST    u, p                 - (runs vchtpasswd u p; both in base64url)
//
// Each masks m3..m0 holds 16 inputs (m0: inputs 1-16, bit 0 first), so a
// destination set is built from numbers only. The upgrade file's name is the
// one text that reaches a command: it is checked against a set of characters
// that mean nothing to a Q3 line or a path (mox_web_firmware_name).
//
// An upload (multipart/form-data with a part "file", or the file itself as
// the body) is stored as /tmp/www/CONFIGURATION.JSON, the one name and folder
// the core takes web uploads from, and handed to the configuration import;
// the core copies it at once, so the stored file is removed after the reply.
// The web server loses the answer to a POST whose body came in with its
// headers, so the page sends files in pieces instead: each piece in the
// query string (d: base64url, at: its offset, 0 starts a new file, each next
// piece must start where the file ends), then "import", "firmware" or
// "ldedid" with the whole size.
//
// An upgrade reports on the pipe long after MODULE-LOAD has answered: a line
// per card ("~01@LOAD slot,i,n OK|FAIL") and its outcome ("~01@LOAD name,size
// OK", "~01@LOAD ERR 016" or "ERR 007"). Every exchange keeps such lines it
// passes over in /tmp/webjob.txt (started anew by "firmware"); "job" reads
// what the pipe holds and answers the file.
//
// Answers are JSON: {"ok":true,"reply":"<reply text>"} after a reply (the
// lines of a list joined by "\n"), or {"ok":false,"error":"...","code":n}
// with 400 (refused request: nothing is sent), 405 (a change asked with GET),
// 411 or 413 (an upload without a length or too large), 502 (the core
// answered ERR; code is its number), 503 (no core or the pair is busy) or 504
// (the core did not answer in time).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mox_web_params.h"

namespace {

const char* const kServerFifo = "/tmp/webpip_ser";  // the core reads
const char* const kClientFifo = "/tmp/webpip_clt";  // the core writes
const char* const kLockFile = "/tmp/webpip.lock";   // serialises the users of the pair
const int kLockWaitMs = 5000;
const int kReplyWaitMs = 3000;
// A change may have cards to program first (an EDID copy writes every chosen
// input's card, a silent card is asked again before it counts as gone).
const int kChangeWaitMs = 20000;
const int kListQuietMs = 300;  // a list reply is over once the core pauses this long
const size_t kMaxQuery = 256;
const size_t kMaxPieceQuery = 8300;  // a piece of 6 KiB in base64url and its parameters
const int kMaxNumber = 999;  // above any port or preset count; a larger number is refused
const int kMaxSize = static_cast<int>(kMoxWebUploadMax);
const char* const kUploadDir = "/tmp/www";
const char* const kUploadName = "CONFIGURATION.JSON";
const char* const kUploadPart = ".CONFIGURATION.JSON.part";
// Room for the multipart framing around the largest accepted file.
const size_t kMaxBody = kMoxWebUploadMax + 64 * 1024;

const char* const kJobFile = "/tmp/webjob.txt";
const size_t kJobMax = 64 * 1024;
const char* const kPasswdTool = "/usr/thttpd/bin/vchtpasswd";
const int kMask = 0xFFFF;  // 16 inputs per destination mask

enum class Kind {
    kOne,       // one reply line
    kList,      // one reply line per port
    kUpload,    // a file in the body, then one reply line
    kPiece,     // a piece of a file in the query string; nothing sent
    kImport,    // the file the pieces made, then one reply line
    kFirmware,  // the file the pieces made under its checked name, then one reply line
    kJob,       // nothing sent: the running upgrade's lines
    kEdid,      // the file the pieces made as the packet of LDEDID
    kLogin,     // nothing sent: the web login is written
};

struct Param {
    const char* name;
    int low, high;
};

struct Action {
    const char* name;
    bool changes;               // needs POST
    std::vector<Param> params;  // each a number in [low, high], in the order of the format
    const char* format;         // Q3 command; %d / %04X take the parameters in order
    const char* header;         // name the reply carries
    Kind kind;
};

const Param kOut{"out", 1, kMaxNumber};
const Param kPort{"port", 1, kMaxNumber};
const Param kSide{"side", 0, 1};
const Param kValue{"v", 0, kMaxNumber};
const Param kM3{"mthree", 0, kMask}, kM2{"mtwo", 0, kMask}, kM1{"mone", 0, kMask}, kM0{"mzero", 0, kMask};
const Param kOctet[12] = {{"ia", 0, 255}, {"ib", 0, 255}, {"ic", 0, 255}, {"id", 0, 255},
                          {"ma", 0, 255}, {"mb", 0, 255}, {"mc", 0, 255}, {"md", 0, 255},
                          {"ga", 0, 255}, {"gb", 0, 255}, {"gc", 0, 255}, {"gd", 0, 255}};

// One row per action the page needs; nothing else reaches the core.
const Action kActions[] = {
    {"routes", false, {}, "ROUTE? 1,*", "ROUTE", Kind::kOne},
    {"presets", false, {}, "PRST-LST?", "PRST-LST", Kind::kOne},
    {"route", true, {{"out", 1, kMaxNumber}, {"in", 0, kMaxNumber}}, "ROUTE 1,%d,%d", "ROUTE", Kind::kOne},
    {"store", true, {{"n", 1, kMaxNumber}}, "PRST-STO %d", "PRST-STO", Kind::kOne},
    {"recall", true, {{"n", 1, kMaxNumber}}, "PRST-RCL %d", "PRST-RCL", Kind::kOne},
    {"signals", false, {}, "SIGNAL? *", "SIGNAL", Kind::kList},
    {"displays", false, {}, "DISPLAY? *", "DISPLAY", Kind::kList},
    {"module", false, {{"slot", 1, 200}}, "MODULE-INFO? %d", "MODULE-INFO", Kind::kOne},
    {"temps", false, {}, "HW-TEMP? *", "HW-TEMP", Kind::kList},
    {"edidcs", false, {{"in", 1, kMaxNumber}}, "GEDID-CS? 0,%d", "GEDID-CS", Kind::kOne},
    {"cpedid", true, {kOut, kM3, kM2, kM1, kM0}, "CPEDID 1,%d,0,0X%04X%04X%04X%04X", "CPEDID", Kind::kOne},
    {"ldedid", true, {kM3, kM2, kM1, kM0, {"size", 128, 256}}, "LDEDID 0,0X%04X%04X%04X%04X,%d,0", "LDEDID",
     Kind::kEdid},
    // Audio of an output and picture of a port, read and set.
    {"volume", false, {kOut}, "VOLUME? %d", "VOLUME", Kind::kOne},
    {"setvolume", true, {kOut, kValue}, "VOLUME %d,%d", "VOLUME", Kind::kOne},
    {"balance", false, {kOut}, "BALANCE? %d", "BALANCE", Kind::kOne},
    {"setbalance", true, {kOut, kValue}, "BALANCE %d,%d", "BALANCE", Kind::kOne},
    {"bass", false, {kOut}, "BASS? %d", "BASS", Kind::kOne},
    {"setbass", true, {kOut, kValue}, "BASS %d,%d", "BASS", Kind::kOne},
    {"treble", false, {kOut}, "TREBLE? %d", "TREBLE", Kind::kOne},
    {"settreble", true, {kOut, kValue}, "TREBLE %d,%d", "TREBLE", Kind::kOne},
    {"mute", false, {kOut}, "MUTE? %d", "MUTE", Kind::kOne},
    {"setmute", true, {kOut, {"v", 0, 1}}, "MUTE %d,%d", "MUTE", Kind::kOne},
    {"brightness", false, {kSide, kPort}, "BRIGHTNESS? %d,%d", "BRIGHTNESS", Kind::kOne},
    {"setbrightness", true, {kSide, kPort, kValue}, "BRIGHTNESS %d,%d,%d", "BRIGHTNESS", Kind::kOne},
    {"contrast", false, {kSide, kPort}, "CONTRAST? %d,%d", "CONTRAST", Kind::kOne},
    {"setcontrast", true, {kSide, kPort, kValue}, "CONTRAST %d,%d,%d", "CONTRAST", Kind::kOne},
    {"hue", false, {kSide, kPort}, "W-HUE? %d,%d", "W-HUE", Kind::kOne},
    {"sethue", true, {kSide, kPort, kValue}, "W-HUE %d,%d,%d", "W-HUE", Kind::kOne},
    {"phase", false, {kSide, kPort}, "H-PHASE? %d,%d", "H-PHASE", Kind::kOne},
    {"setphase", true, {kSide, kPort, kValue}, "H-PHASE %d,%d,%d", "H-PHASE", Kind::kOne},
    {"net", false, {}, "NET-CONFIG? 0", "NET-CONFIG", Kind::kOne},
    {"dhcpstate", false, {}, "NET-DHCP?", "NET-DHCP", Kind::kOne},
    {"netset", true, {kOctet[0], kOctet[1], kOctet[2], kOctet[3], kOctet[4], kOctet[5], kOctet[6], kOctet[7],
                      kOctet[8], kOctet[9], kOctet[10], kOctet[11]},
     "NET-CONFIG 0,%d.%d.%d.%d,%d.%d.%d.%d,%d.%d.%d.%d", "NET-CONFIG", Kind::kOne},
    {"dhcp", true, {{"v", 0, 1}}, "NET-DHCP %d", "NET-DHCP", Kind::kOne},
    {"upload", true, {}, "MODULE-LOAD CONFIGURATION.JSON,%d", "MODULE-LOAD", Kind::kUpload},
    {"piece", true, {{"at", 0, kMaxSize}}, "", "", Kind::kPiece},
    {"import", true, {{"size", static_cast<int>(kMoxWebUploadMin), kMaxSize}},
     "MODULE-LOAD CONFIGURATION.JSON,%d", "MODULE-LOAD", Kind::kImport},
    {"firmware", true, {{"size", 2, kMaxSize}}, "MODULE-LOAD %s,%d", "MODULE-LOAD", Kind::kFirmware},
    {"job", false, {}, "", "", Kind::kJob},
    {"login", true, {}, "", "", Kind::kLogin},
};

// The text parameters an action takes besides its numbers, each checked by
// its own rule before anything happens.
size_t text_params(Kind kind)
{
    switch (kind) {
    case Kind::kPiece:     // d
    case Kind::kFirmware:  // name
        return 1;
    case Kind::kLogin:  // u, p
        return 2;
    default:
        return 0;
    }
}

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int answer(int status, const char* reason, const std::string& body) {
    printf("Status: %d %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n%s\n",
           status, reason, body.c_str());
    return 0;
}

int fail(int status, const char* reason, const std::string& error) {
    return answer(status, reason, "{\"ok\":false,\"error\":" + json_text(error) + "}");
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

enum class Exchange { kReply, kNoCore, kBusy, kTimeout };

// Takes the lock file that serialises the users of the pair; waits up to
// kLockWaitMs. kReply when held (the lock goes with the descriptor), else
// what to answer.
Exchange lock_pair(Fd& lock) {
    Fd fd(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return Exchange::kNoCore;
    long long end = now_ms() + kLockWaitMs;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || now_ms() > end) return Exchange::kBusy;
        usleep(20000);
    }
    lock.reset(fd.release());
    return Exchange::kReply;
}

// The reply text of a line that answers header: one that begins with
// "~NN@header " or the line-level "~NN@ ".
bool answers(const std::string& got, const std::string& header, std::string& reply) {
    if (got.size() < 4 || got[0] != '~' || got[3] != '@') return false;
    std::string rest = got.substr(4);
    if (rest.compare(0, header.size() + 1, header + " ") == 0) {
        reply = rest.substr(header.size() + 1);
        return true;
    }
    if (rest.compare(0, 1, " ") == 0) {
        reply = rest.substr(1);
        return true;
    }
    return false;
}

// Appends the upgrade's lines among lines to the job file; with start, the
// file begins anew with that line. The caller holds the pair's lock.
void keep_job_lines(const std::vector<std::string>& lines, const char* start = nullptr)
{
    std::string text;
    if (start) text = std::string(start) + "\n";
    for (const std::string& l : lines)
        if (l.compare(0, 9, "~01@LOAD ") == 0) text += l.substr(9) + "\n";
    if (text.empty() && !start) return;
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start ? O_TRUNC : O_APPEND);
    Fd f(open(kJobFile, flags, 0600));
    struct stat st {};
    if (!f.ok() || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<size_t>(st.st_size) + text.size() > kJobMax) return;  // a runaway job: keep its start
    ssize_t w = write(f.get(), text.data(), text.size());
    (void)w;
}

std::string read_job()
{
    Fd f(open(kJobFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    char buf[4096];
    ssize_t n;
    while (f.ok() && (n = read(f.get(), buf, sizeof buf)) > 0 && text.size() < kJobMax)
        text.append(buf, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The core's FIFO pair for one exchange. Lines read and not taken as an
// answer are passed over, and the upgrade's among them kept (keep_job_lines).
class Pipe {
public:
    ~Pipe() { keep_job_lines(passed_); }

    // Opens the pair and reads what the core wrote before (lines nobody read).
    Exchange open_pair() {
        struct stat st {};
        if (lstat(kServerFifo, &st) != 0 || !S_ISFIFO(st.st_mode) || lstat(kClientFifo, &st) != 0 ||
            !S_ISFIFO(st.st_mode))
            return Exchange::kNoCore;  // never create the pair: that is the core's
        in_.reset(open(kClientFifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        out_.reset(open(kServerFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // ENXIO: no core reads
        if (!in_.ok() || !out_.ok()) return Exchange::kNoCore;
        char buf[4096];
        ssize_t n;
        while ((n = read(in_.get(), buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
        split(true);
        return Exchange::kReply;
    }

    bool send(const std::string& bytes) {
        size_t done = 0;
        long long end = now_ms() + kReplyWaitMs;
        while (done < bytes.size()) {
            ssize_t w = write(out_.get(), bytes.data() + done, bytes.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
            else if (w < 0 && errno == EAGAIN && now_ms() < end) usleep(5000);
            else if (!(w < 0 && errno == EINTR)) return false;
        }
        return true;
    }

    // The next line for which want() holds, within wait_ms; false on time-out.
    template <class Want>
    bool line(Want want, int wait_ms, std::string& got) {
        long long end = now_ms() + wait_ms;
        for (;;) {
            while (!lines_.empty()) {
                std::string l = lines_.front();
                lines_.erase(lines_.begin());
                if (want(l)) {
                    got = l;
                    return true;
                }
                passed_.push_back(l);
            }
            long long left = end - now_ms();
            if (left <= 0 || !fill(static_cast<int>(left))) {
                if (now_ms() >= end) return false;
            }
        }
    }

    // Reads until the core has been quiet for quiet_ms (at most limit_ms).
    void settle(int quiet_ms, int limit_ms) {
        long long end = now_ms() + limit_ms;
        while (now_ms() < end && fill(quiet_ms)) {
        }
        for (const std::string& l : lines_) passed_.push_back(l);
        lines_.clear();
    }

    // Keeps the lines passed over so far (an upgrade's before a new one starts).
    void flush() {
        keep_job_lines(passed_);
        passed_.clear();
    }

private:
    // Waits up to ms for bytes; true when some came.
    bool fill(int ms) {
        pollfd p{in_.get(), POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(in_.get(), buf, sizeof buf);
        if (n <= 0) {
            usleep(10000);  // no writer for a moment: nothing arrived
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        if (pending_.size() > 65536) pending_.erase(0, pending_.size() - 4096);
        split(false);
        return true;
    }

    void split(bool before) {
        size_t eol;
        while ((eol = pending_.find("\r\n")) != std::string::npos) {
            (before ? passed_ : lines_).push_back(pending_.substr(0, eol));
            pending_.erase(0, eol + 2);
        }
    }

    Fd in_, out_;
    std::string pending_;
    std::vector<std::string> lines_, passed_;
};

// Sends "#command\r" and waits for the line that answers it; for a list, the
// lines that follow it until the core pauses, joined by "\n". The caller
// holds the pair's lock.
Exchange exchange(Pipe& pipe, const std::string& command, const std::string& header, bool list,
                  std::string& reply, int wait_ms, const char* job_start = nullptr) {
    Exchange opened = pipe.open_pair();
    if (opened != Exchange::kReply) return opened;
    if (job_start) {
        pipe.flush();
        keep_job_lines({}, job_start);
    }
    if (!pipe.send("#" + command + "\r")) return Exchange::kNoCore;
    std::vector<std::string> lines;
    std::string text;
    auto want = [&](const std::string& l) { return answers(l, header, text); };
    std::string got;
    if (!pipe.line(want, wait_ms, got)) return Exchange::kTimeout;
    lines.push_back(text);
    long long end = now_ms() + 2 * kReplyWaitMs;  // a core that never pauses
    while (list && now_ms() < end && pipe.line(want, kListQuietMs, got)) lines.push_back(text);
    reply.clear();
    for (size_t i = 0; i < lines.size(); ++i) reply += (i ? "\n" : "") + lines[i];
    return Exchange::kReply;
}

// LDEDID: the command, the EDID in one packet and the transfer's outcome.
// The reply is the outcome's text ("... OK" or "... ERR nnn").
Exchange load_edid(Pipe& pipe, const std::string& command, const std::string& edid, std::string& reply) {
    Exchange got = exchange(pipe, command, "LDEDID", false, reply, kReplyWaitMs);
    if (got != Exchange::kReply || reply.find("READY") == std::string::npos) return got;
    std::string packet;
    auto be16 = [&packet](unsigned v) {
        packet += static_cast<char>((v >> 8) & 0xFF);
        packet += static_cast<char>(v & 0xFF);
    };
    be16(1);
    be16(static_cast<unsigned>(edid.size() + 2));
    packet += edid;
    be16(mox_web_crc16(edid));
    if (!pipe.send(packet)) return Exchange::kNoCore;
    std::string line, text;
    if (!pipe.line([](const std::string& l) { return l.compare(0, 6, "~0001 ") == 0; }, kReplyWaitMs, line))
        return Exchange::kTimeout;
    if (!pipe.line([&](const std::string& l) { return answers(l, "LDEDID", text); }, kChangeWaitMs, line))
        return Exchange::kTimeout;
    reply = text;
    return Exchange::kReply;
}

// Runs the password tool with an argument vector (no shell sees the
// password) and waits for it; true when it wrote the file.
bool write_login(const std::string& user, const std::string& password) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        char* const argv[] = {const_cast<char*>(kPasswdTool), const_cast<char*>(user.c_str()),
                              const_cast<char*>(password.c_str()), nullptr};
        char* const envp[] = {nullptr};
        execve(kPasswdTool, argv, envp);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the request body of CONTENT_LENGTH bytes; 0, or the HTTP status that
// refuses it. A body above kMaxBody is refused before it is read.
int read_body(std::string& body) {
    const char* len = getenv("CONTENT_LENGTH");
    if (!len || !*len) return 411;
    if (strlen(len) > 9) return 413;
    size_t n = 0;
    for (const char* c = len; *c; ++c) {
        if (*c < '0' || *c > '9') return 400;
        n = n * 10 + static_cast<size_t>(*c - '0');
    }
    if (n > kMaxBody) return 413;
    body.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(STDIN_FILENO, &body[got], n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 400;
        got += static_cast<size_t>(r);
    }
    return 0;
}

// The upload folder, made when missing; it must be a real folder.
bool open_upload_dir(Fd& dir) {
    if (mkdir(kUploadDir, 0700) != 0 && errno != EEXIST) return false;
    dir.reset(open(kUploadDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.ok();
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Adds a piece at offset at to the file being sent (at 0 starts it anew).
// 0, or the HTTP status that refuses it: 409 for a piece that does not start
// where the file ends, 413 beyond the size limit, 500 when it cannot be written.
int store_piece(int at, const std::string& piece) {
    Fd dir;
    if (!open_upload_dir(dir)) return 500;
    if (at == 0) unlinkat(dir.get(), kUploadPart, 0);
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (at == 0 ? O_CREAT | O_EXCL : 0);
    Fd f(openat(dir.get(), kUploadPart, flags, 0600));
    if (!f.ok()) return at == 0 ? 500 : 409;
    struct stat st {};
    if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != at) return 409;
    if (static_cast<size_t>(at) + piece.size() > kMoxWebUploadMax) {
        unlinkat(dir.get(), kUploadPart, 0);
        return 413;
    }
    if (!write_all(f.get(), piece)) {
        unlinkat(dir.get(), kUploadPart, 0);
        return 500;
    }
    return 0;
}

// Puts the file being written in place under name, the name the core takes:
// renamed over it, so a link standing there is replaced, never written
// through, and the core never sees half a file. With data, the file is
// written first; without, it is the one the pieces made and must hold size
// bytes. The guard removes it when the request ends.
class UploadGuard {
public:
    ~UploadGuard() {
        if (dir.ok() && !name.empty()) unlinkat(dir.get(), name.c_str(), 0);
    }
    Fd dir;
    std::string name;
};

bool place_upload(const std::string* data, size_t size, const std::string& name, UploadGuard& stored) {
    Fd& dir = stored.dir;
    if (!open_upload_dir(dir)) return false;
    if (data) {
        unlinkat(dir.get(), kUploadPart, 0);
        Fd f(openat(dir.get(), kUploadPart, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f.ok() || !write_all(f.get(), *data)) {
            unlinkat(dir.get(), kUploadPart, 0);
            return false;
        }
    }
    struct stat st {};
    if (fstatat(dir.get(), kUploadPart, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) != size)
        return false;
    if (renameat(dir.get(), kUploadPart, dir.get(), name.c_str()) != 0) return false;
    stored.name = name;  // the core has made its own copy by the time it answers
    return true;
}

// The file the pieces made, when it holds size bytes; it is removed.
bool take_pieces(size_t size, std::string& data) {
    Fd dir;
    if (!open_upload_dir(dir)) return false;
    Fd f(openat(dir.get(), kUploadPart, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unlinkat(dir.get(), kUploadPart, 0);
    struct stat st {};
    if (!f.ok() || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != size)
        return false;
    data.resize(size);
    return read(f.get(), &data[0], size) == static_cast<ssize_t>(size);
}

}  // namespace

// The number of the core's "ERR nnn" at the start of reply, else 0.
int core_error(const std::string& reply) {
    if (reply.compare(0, 4, "ERR ") != 0) return 0;
    return atoi(reply.c_str() + 4);
}

int main() {
    const char* method = getenv("REQUEST_METHOD");
    const char* query = getenv("QUERY_STRING");
    std::string q = query ? query : "";
    if (q.size() > kMaxPieceQuery) return fail(400, "Bad Request", "request too long");
    std::map<std::string, std::string> args;
    if (!mox_web_parse_query(q, args) || !args.count("a"))
        return fail(400, "Bad Request", "malformed request");
    const Action* action = nullptr;
    for (const Action& a : kActions)
        if (args["a"] == a.name) action = &a;
    if (!action) return fail(400, "Bad Request", "unknown action");
    if (action->kind != Kind::kPiece && q.size() > kMaxQuery)
        return fail(400, "Bad Request", "request too long");
    if (args.size() != action->params.size() + 1 + text_params(action->kind))
        return fail(400, "Bad Request", "wrong parameters");
    std::vector<int> numbers;
    for (const Param& p : action->params) {
        auto it = args.find(p.name);
        int value = 0;
        if (it == args.end() || !mox_web_parse_number(it->second, p.low, p.high, value))
            return fail(400, "Bad Request", std::string("invalid ") + p.name);
        numbers.push_back(value);
    }
    std::string piece, firmware, user, password;
    if (action->kind == Kind::kPiece &&
        (!args.count("d") || args["d"].empty() || !mox_web_base64url_decode(args["d"], piece)))
        return fail(400, "Bad Request", "invalid d");
    std::string given;
    if (action->kind == Kind::kFirmware &&
        (!args.count("name") || !mox_web_base64url_decode(args["name"], given) ||
         !mox_web_firmware_name(given, firmware)))
        return fail(400, "Bad Request", "the file name is not an upgrade file's (NAME.QMPT or NAME.QPTW)");
    if (action->kind == Kind::kLogin) {
        std::string error;
        if (!args.count("u") || !args.count("p") || !mox_web_base64url_decode(args["u"], user) ||
            !mox_web_base64url_decode(args["p"], password))
            return fail(400, "Bad Request", "malformed login");
        if (!mox_web_login_ok(user, password, error)) return fail(400, "Bad Request", error);
    }
    if (action->changes && (!method || strcmp(method, "POST") != 0))
        return fail(405, "Method Not Allowed", "this action needs POST");

    std::string file;
    if (action->kind == Kind::kUpload) {
        std::string body, error;
        switch (read_body(body)) {
        case 0:
            break;
        case 411:
            return fail(411, "Length Required", "the upload needs a length");
        case 413:
            return fail(413, "Payload Too Large", "the file is too large");
        default:
            return fail(400, "Bad Request", "incomplete upload");
        }
        const char* type = getenv("CONTENT_TYPE");
        if (!mox_web_upload_extract(type ? type : "", body, file, error))
            return fail(error == "the file is too large" ? 413 : 400,
                        error == "the file is too large" ? "Payload Too Large" : "Bad Request", error);
        numbers.push_back(static_cast<int>(file.size()));
    }

    // The formats come from the table; unused numbers are ignored.
    int n[12] = {0};
    for (size_t i = 0; i < numbers.size() && i < 12; ++i) n[i] = numbers[i];
    char command[128];
    if (action->kind == Kind::kFirmware)
        snprintf(command, sizeof command, action->format, firmware.c_str(), n[0]);
    else
        snprintf(command, sizeof command, action->format, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8],
                 n[9], n[10], n[11]);

    Fd lock;
    Exchange got = lock_pair(lock);
    if (got == Exchange::kReply && action->kind == Kind::kPiece) {
        switch (store_piece(numbers[0], piece)) {
        case 0:
            return answer(200, "OK", "{\"ok\":true,\"reply\":\"" +
                                         std::to_string(static_cast<size_t>(numbers[0]) + piece.size()) + "\"}");
        case 409:
            return fail(409, "Conflict", "the piece does not follow the file");
        case 413:
            return fail(413, "Payload Too Large", "the file is too large");
        default:
            return fail(500, "Internal Server Error", "the upload could not be stored");
        }
    }
    if (got == Exchange::kReply && action->kind == Kind::kLogin) {
        if (!write_login(user, password))
            return fail(500, "Internal Server Error", "the login could not be written");
        return answer(200, "OK", "{\"ok\":true,\"reply\":" + json_text(user) + "}");
    }
    std::string reply;
    Pipe pipe;
    if (got == Exchange::kReply && action->kind == Kind::kJob) {
        got = pipe.open_pair();
        if (got == Exchange::kReply) {
            pipe.settle(kListQuietMs, kReplyWaitMs);
            pipe.flush();
            return answer(200, "OK", "{\"ok\":true,\"reply\":" + json_text(read_job()) + "}");
        }
    }
    UploadGuard stored;
    if (got == Exchange::kReply && action->kind == Kind::kUpload &&
        !place_upload(&file, file.size(), kUploadName, stored))
        return fail(500, "Internal Server Error", "the upload could not be stored");
    if (got == Exchange::kReply && action->kind == Kind::kImport &&
        !place_upload(nullptr, static_cast<size_t>(numbers[0]), kUploadName, stored))
        return fail(400, "Bad Request", "the pieces do not make a file of that size");
    if (got == Exchange::kReply && action->kind == Kind::kFirmware &&
        !place_upload(nullptr, static_cast<size_t>(numbers[0]), firmware, stored))
        return fail(400, "Bad Request", "the pieces do not make a file of that size");
    std::string edid;
    if (got == Exchange::kReply && action->kind == Kind::kEdid &&
        !take_pieces(static_cast<size_t>(numbers[4]), edid))
        return fail(400, "Bad Request", "the pieces do not make an EDID of that size");
    std::string start = std::string("START ") + (command + strlen("MODULE-LOAD "));
    if (got == Exchange::kReply && action->kind == Kind::kEdid)
        got = load_edid(pipe, command, edid, reply);
    else if (got == Exchange::kReply)
        got = exchange(pipe, command, action->header, action->kind == Kind::kList, reply,
                       action->changes ? kChangeWaitMs : kReplyWaitMs,
                       action->kind == Kind::kFirmware ? start.c_str() : nullptr);
    switch (got) {
    case Exchange::kNoCore:
        return fail(503, "Service Unavailable", "the core is not reachable");
    case Exchange::kBusy:
        return fail(503, "Service Unavailable", "the control pipe is busy; try again");
    case Exchange::kTimeout:
        return fail(504, "Gateway Timeout", "the core did not answer");
    case Exchange::kReply:
        break;
    }
    while (!reply.empty() && reply.back() == ' ') reply.pop_back();
    // A list may hold an ERR line for a port; only a lone ERR is the answer.
    int code = reply.find('\n') == std::string::npos ? core_error(reply) : 0;
    size_t at = reply.find(" ERR ");  // LDEDID's outcome repeats its parameters first
    if (!code && action->kind == Kind::kEdid && at != std::string::npos) code = core_error(reply.substr(at + 1));
    if (code)
        return answer(502, "Bad Gateway", "{\"ok\":false,\"error\":" + json_text("the core answered " + reply) +
                                               ",\"code\":" + std::to_string(code) + "}");
    return answer(200, "OK", "{\"ok\":true,\"reply\":" + json_text(reply) + "}");
}
