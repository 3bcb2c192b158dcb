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
//
// Answers are JSON: {"ok":true,"reply":"<reply text>"} after a reply, or
// {"ok":false,"error":"..."} with 400 (refused request: nothing is sent),
// 405 (a change asked with GET), 502 (the core answered ERR), 503 (no core or
// the pair is busy) or 504 (the core did not answer in time).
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

namespace {

const char* const kServerFifo = "/tmp/webpip_ser";  // the core reads
const char* const kClientFifo = "/tmp/webpip_clt";  // the core writes
const char* const kLockFile = "/tmp/webpip.lock";   // serialises the users of the pair
const int kLockWaitMs = 5000;
const int kReplyWaitMs = 3000;
const size_t kMaxQuery = 256;
const int kMaxNumber = 999;  // above any port or preset count; a longer number is refused

struct Action {
    const char* name;
    bool changes;                     // needs POST
    std::vector<const char*> params;  // each a number in [low, kMaxNumber]
    std::vector<int> lows;
    const char* format;               // Q3 command; %d take the parameters in order
    const char* header;               // name the reply carries
};

// One row per action the page needs; nothing else reaches the core.
const Action kActions[] = {
    {"routes", false, {}, {}, "ROUTE? 1,*", "ROUTE"},
    {"presets", false, {}, {}, "PRST-LST?", "PRST-LST"},
    {"route", true, {"out", "in"}, {1, 0}, "ROUTE 1,%d,%d", "ROUTE"},
    {"store", true, {"n"}, {1}, "PRST-STO %d", "PRST-STO"},
    {"recall", true, {"n"}, {1}, "PRST-RCL %d", "PRST-RCL"},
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

// Splits name=value pairs; false on anything but letters for names, a
// repeated name or a value with characters other than digits. No decoding is
// done: an escaped character is not a digit and so is refused.
bool parse_query(const std::string& q, std::map<std::string, std::string>& out) {
    size_t pos = 0;
    while (pos <= q.size() && !q.empty()) {
        size_t end = q.find('&', pos);
        if (end == std::string::npos) end = q.size();
        std::string pair = q.substr(pos, end - pos);
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        for (char c : name)
            if (c < 'a' || c > 'z') return false;
        if (out.count(name)) return false;
        out[name] = value;
        pos = end + 1;
        if (end == q.size()) break;
    }
    return true;
}

// A decimal number of at most three digits within [low, kMaxNumber].
bool parse_number(const std::string& s, int low, int& value) {
    if (s.empty() || s.size() > 3) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= low && value <= kMaxNumber;
}

enum class Exchange { kReply, kNoCore, kBusy, kTimeout };

// Holds the lock file for one exchange; waits up to kLockWaitMs for it.
bool lock_pair(const Fd& lock) {
    long long end = now_ms() + kLockWaitMs;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || now_ms() > end) return false;
        usleep(20000);
    }
    return true;  // released when the descriptor closes
}

// Sends "#command\r" and waits for the line that answers it: one that begins
// with "~NN@header " or the line-level "~NN@ ". What the core wrote before
// (notifications nobody read) is drained first.
Exchange exchange(const std::string& command, const std::string& header, std::string& reply) {
    Fd lock(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok()) return Exchange::kNoCore;
    if (!lock_pair(lock)) return Exchange::kBusy;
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
    long long end = now_ms() + kReplyWaitMs;
    for (;;) {
        size_t eol;
        while ((eol = pending.find("\r\n")) != std::string::npos) {
            std::string got = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            if (got.size() >= 4 && got[0] == '~' && got[3] == '@') {
                std::string rest = got.substr(4);
                if (rest.compare(0, header.size() + 1, header + " ") == 0) {
                    reply = rest.substr(header.size() + 1);
                    return Exchange::kReply;
                }
                if (rest.compare(0, 1, " ") == 0) {
                    reply = rest.substr(1);
                    return Exchange::kReply;
                }
            }
        }
        long long left = end - now_ms();
        if (left <= 0) return Exchange::kTimeout;
        pollfd p{in.get(), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return Exchange::kTimeout;
        if (r > 0) {
            ssize_t n = read(in.get(), buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            else usleep(10000);  // no writer for a moment: nothing arrived
        }
        if (pending.size() > 65536) pending.erase(0, pending.size() - 4096);
    }
}

}  // namespace

int main() {
    const char* method = getenv("REQUEST_METHOD");
    const char* query = getenv("QUERY_STRING");
    std::string q = query ? query : "";
    if (q.size() > kMaxQuery) return fail(400, "Bad Request", "request too long");
    std::map<std::string, std::string> args;
    if (!parse_query(q, args) || !args.count("a")) return fail(400, "Bad Request", "malformed request");
    const Action* action = nullptr;
    for (const Action& a : kActions)
        if (args["a"] == a.name) action = &a;
    if (!action) return fail(400, "Bad Request", "unknown action");
    if (args.size() != action->params.size() + 1) return fail(400, "Bad Request", "wrong parameters");
    std::vector<int> numbers;
    for (size_t i = 0; i < action->params.size(); ++i) {
        auto it = args.find(action->params[i]);
        int value = 0;
        if (it == args.end() || !parse_number(it->second, action->lows[i], value))
            return fail(400, "Bad Request", std::string("invalid ") + action->params[i]);
        numbers.push_back(value);
    }
    if (action->changes && (!method || strcmp(method, "POST") != 0))
        return fail(405, "Method Not Allowed", "this action needs POST");

    char command[64];
    if (numbers.size() == 2)
        snprintf(command, sizeof command, action->format, numbers[0], numbers[1]);
    else if (numbers.size() == 1)
        snprintf(command, sizeof command, action->format, numbers[0]);
    else
        snprintf(command, sizeof command, "%s", action->format);

    std::string reply;
    switch (exchange(command, action->header, reply)) {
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
