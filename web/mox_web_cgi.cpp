// The program behind the web page: mini_httpd runs it as a CGI, behind the
// login of the folder it sits in. It takes one action from the query string,
// turns it into one Q3 command built from validated numbers only, and speaks
// it with the core over the web FIFO pair, one exchange at a time.
//
//   action    method  parameters       Q3 command
//   routes    GET     -                ROUTE? 1,*
//   presets   GET     -                PRST-LST?
//   route     POST    out, in          ROUTE 1,out,in
//   store     POST    n                PRST-STO n
//   recall    POST    n                PRST-RCL n
//   signals   GET     -                SIGNAL? *   (one line per input)
//   displays  GET     -                DISPLAY? *  (one line per output)
//   upload    POST    body: the file   MODULE-LOAD CONFIGURATION.JSON,size
//   piece     POST    at, d            - (a piece of a file, below)
//   import    POST    size             MODULE-LOAD CONFIGURATION.JSON,size
//
// An upload (multipart/form-data with a part "file", or the file itself as
// the body) is stored as /tmp/www/CONFIGURATION.JSON, the one name and folder
// the core takes web uploads from, and handed to the configuration import;
// the core copies it at once, so the stored file is removed after the reply.
// The web server loses the answer to a POST whose body came in with its
// headers, so the page sends the file in pieces instead: each piece in the
// query string (d: base64url, at: its offset, 0 starts a new file, each next
// piece must start where the file ends), then "import" with the whole size.
//
// Answers are JSON: {"ok":true,"reply":"<reply text>"} after a reply (the
// lines of a list joined by "\n"), or {"ok":false,"error":"..."} with 400
// (refused request: nothing is sent), 405 (a change asked with GET), 411 or
// 413 (an upload without a length or too large), 502 (the core answered ERR),
// 503 (no core or the pair is busy) or 504 (the core did not answer in time).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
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

enum class Kind {
    kOne,     // one reply line
    kList,    // one reply line per port
    kUpload,  // a file in the body, then one reply line
    kPiece,   // a piece of a file in the query string; nothing sent
    kImport,  // the file the pieces made, then one reply line
};

struct Action {
    const char* name;
    bool changes;                     // needs POST
    std::vector<const char*> params;  // each a number in [low, high]
    std::vector<int> lows;
    std::vector<int> highs;
    const char* format;               // Q3 command; %d take the parameters in order
    const char* header;               // name the reply carries
    Kind kind;
};

// One row per action the page needs; nothing else reaches the core.
const Action kActions[] = {
    {"routes", false, {}, {}, {}, "ROUTE? 1,*", "ROUTE", Kind::kOne},
    {"presets", false, {}, {}, {}, "PRST-LST?", "PRST-LST", Kind::kOne},
    {"route", true, {"out", "in"}, {1, 0}, {kMaxNumber, kMaxNumber}, "ROUTE 1,%d,%d", "ROUTE", Kind::kOne},
    {"store", true, {"n"}, {1}, {kMaxNumber}, "PRST-STO %d", "PRST-STO", Kind::kOne},
    {"recall", true, {"n"}, {1}, {kMaxNumber}, "PRST-RCL %d", "PRST-RCL", Kind::kOne},
    {"signals", false, {}, {}, {}, "SIGNAL? *", "SIGNAL", Kind::kList},
    {"displays", false, {}, {}, {}, "DISPLAY? *", "DISPLAY", Kind::kList},
    {"upload", true, {}, {}, {}, "MODULE-LOAD CONFIGURATION.JSON,%d", "MODULE-LOAD", Kind::kUpload},
    {"piece", true, {"at"}, {0}, {kMaxSize}, "", "", Kind::kPiece},
    {"import", true, {"size"}, {static_cast<int>(kMoxWebUploadMin)}, {kMaxSize},
     "MODULE-LOAD CONFIGURATION.JSON,%d", "MODULE-LOAD", Kind::kImport},
};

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

// Sends "#command\r" and waits for the line that answers it; for a list, the
// lines that follow it until the core pauses, joined by "\n". What the core
// wrote before (notifications nobody read) is drained first. The caller holds
// the pair's lock.
Exchange exchange(const std::string& command, const std::string& header, bool list, std::string& reply) {
    struct stat st {};
    if (lstat(kServerFifo, &st) != 0 || !S_ISFIFO(st.st_mode) || lstat(kClientFifo, &st) != 0 ||
        !S_ISFIFO(st.st_mode))
        return Exchange::kNoCore;  // never create the pair: that is the core's
    Fd in(open(kClientFifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Fd out(open(kServerFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // ENXIO: no core reads
    if (!in.ok() || !out.ok()) return Exchange::kNoCore;
    char buf[4096];
    while (read(in.get(), buf, sizeof buf) > 0) {
    }
    std::string line = "#" + command + "\r";
    if (write(out.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return Exchange::kNoCore;
    std::string pending;
    std::vector<std::string> lines;
    long long end = now_ms() + kReplyWaitMs;
    for (;;) {
        size_t eol;
        while ((eol = pending.find("\r\n")) != std::string::npos) {
            std::string got = pending.substr(0, eol), text;
            pending.erase(0, eol + 2);
            if (!answers(got, header, text)) continue;
            lines.push_back(text);
            if (!list) break;
        }
        if (!lines.empty() && !list) break;
        long long left = end - now_ms();
        if (!lines.empty() && list) left = kListQuietMs;
        else if (left <= 0) return Exchange::kTimeout;
        pollfd p{in.get(), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return Exchange::kTimeout;
        if (r == 0 && !lines.empty()) break;  // the list is over
        if (r > 0) {
            ssize_t n = read(in.get(), buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            else usleep(10000);  // no writer for a moment: nothing arrived
        }
        if (pending.size() > 65536) pending.erase(0, pending.size() - 4096);
        if (list && now_ms() > end + kReplyWaitMs) break;  // a core that never pauses
    }
    reply.clear();
    for (size_t i = 0; i < lines.size(); ++i) reply += (i ? "\n" : "") + lines[i];
    return Exchange::kReply;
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

// Puts the file being written in place under the name the core takes:
// renamed over it, so a link standing there is replaced, never written
// through, and the core never sees half a file. With data, the file is
// written first; without, it is the one the pieces made and must hold size
// bytes.
bool place_upload(const std::string* data, size_t size, Fd& dir) {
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
    return renameat(dir.get(), kUploadPart, dir.get(), kUploadName) == 0;
}

// Removes the stored upload when the request ends, whatever the core said:
// the core has made its own copy by the time it answers.
class UploadGuard {
public:
    ~UploadGuard() {
        if (dir.ok()) unlinkat(dir.get(), kUploadName, 0);
    }
    Fd dir;
};

}  // namespace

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
    size_t extra = action->kind == Kind::kPiece ? 1 : 0;  // the piece's data
    if (args.size() != action->params.size() + 1 + extra) return fail(400, "Bad Request", "wrong parameters");
    std::vector<int> numbers;
    for (size_t i = 0; i < action->params.size(); ++i) {
        auto it = args.find(action->params[i]);
        int value = 0;
        if (it == args.end() ||
            !mox_web_parse_number(it->second, action->lows[i], action->highs[i], value))
            return fail(400, "Bad Request", std::string("invalid ") + action->params[i]);
        numbers.push_back(value);
    }
    std::string piece;
    if (extra && (!args.count("d") || args["d"].empty() || !mox_web_base64url_decode(args["d"], piece)))
        return fail(400, "Bad Request", "invalid d");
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

    char command[64];
    if (numbers.size() == 2)
        snprintf(command, sizeof command, action->format, numbers[0], numbers[1]);
    else if (numbers.size() == 1)
        snprintf(command, sizeof command, action->format, numbers[0]);
    else
        snprintf(command, sizeof command, "%s", action->format);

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
    std::string reply;
    UploadGuard stored;
    if (got == Exchange::kReply && action->kind == Kind::kUpload &&
        !place_upload(&file, file.size(), stored.dir))
        return fail(500, "Internal Server Error", "the upload could not be stored");
    if (got == Exchange::kReply && action->kind == Kind::kImport &&
        !place_upload(nullptr, static_cast<size_t>(numbers[0]), stored.dir))
        return fail(400, "Bad Request", "the pieces do not make a file of that size");
    if (got == Exchange::kReply)
        got = exchange(command, action->header, action->kind == Kind::kList, reply);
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
    if (reply.compare(0, 3, "ERR") == 0) return fail(502, "Bad Gateway", "the core answered " + reply);
    return answer(200, "OK", "{\"ok\":true,\"reply\":" + json_text(reply) + "}");
}
