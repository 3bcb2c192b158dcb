// hwclock against a scripted RTC peer on the /dev/rtc0 socket.
#include <gtest/gtest.h>

#include <mutex>
#include <sys/un.h>

#include "tools_fixture.h"

using namespace vdevtools;

namespace {
// Answers each connection's request line with the next scripted answer
// ("" = close without answering) and records the requests.
class RtcPeer {
public:
    // Removes any stale /dev/rtc0 left by an earlier peer, because bind fails while the path
    // exists. It then listens there so hwclock connects to this socket, and starts the serving
    // thread. A bind or listen failure fails the test, and serve then stops at its first accept
    // error.
    explicit RtcPeer(std::vector<std::string> answers) : answers_(std::move(answers))
    {
        unlink("/dev/rtc0");
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/dev/rtc0");
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot serve /dev/rtc0: " << strerror(errno);
        // The thread starts after listen, so a client that connects before accept runs waits in
        // the backlog of 4 instead of being refused.
        thread_ = std::thread([this] { serve(); });
    }
    ~RtcPeer()
    {
        // Shutting down the listening socket wakes an accept that is still blocked, so join
        // returns even when fewer clients came than there are answers.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink("/dev/rtc0");
    }
    // Returns a copy under the lock, because serve may be appending from its own thread at the
    // same time.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Accepts one connection per scripted answer, in order, and reads that connection's request up
    // to its newline before answering. After the last answer it returns, and no further connection
    // is accepted.
    void serve()
    {
        for (const std::string& answer : answers_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string req = read_until(c, "\n");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            // An empty answer closes the connection without a reply, so hwclock reads end of file.
            if (!answer.empty()) {
                std::string line = answer + "\n";
                ssize_t ignored = write(c, line.data(), line.size());
                (void)ignored;
            }
            close(c);
        }
    }

    std::vector<std::string> answers_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    int fd_ = -1;
    std::thread thread_;
};

struct Result {
    int status;
    std::string out;
};

Result hwclock(const std::string& args)
{
    int status = -1;
    // TZ=UTC makes the printed time show the RTC fields unchanged. 2>&1 puts error messages into
    // out as well.
    std::string out = run_capture(std::string("TZ=UTC ") + HWCLOCK_BIN + " " + args + " 2>&1", &status);
    return {status, out};
}
}  // namespace

TEST(Hwclock, ReadAndSetAgainstTheRtc)
{
    struct Case {
        const char* args;
        const char* answer;
        int status;
        const char* out;  // expected output ("*" = any non-empty message)
    } cases[] = {
        {"-r", "TIME 5 4 3 2 0 126 5 1 0", 0, "Fri Jan  2 03:04:05 2026  0.000000 seconds\n"},
        {"", "TIME 59 59 23 31 11 199 5 364 0", 0, "Thu Dec 31 23:59:59 2099  0.000000 seconds\n"},
        // Setting the system clock is not allowed in the device: the RTC is
        // read and checked, nothing is printed, and the result is success.
        {"-s", "TIME 5 4 3 2 0 126 5 1 0", 0, ""},
        {"-s", "TIME 0 0 0 31 1 126 0 0 0", 1, "*"},   // 31 February
        {"-r", "TIME 0 0 24 1 0 126 0 0 0", 1, "*"},   // hour 24
        {"-s", "ERR EINVAL", 1, "*"},
        {"-r", "", 1, "*"},                          // peer closes without an answer
        {"-w", "OK", 0, ""},
        {"-w", "ERR EINVAL", 1, "*"},
    };
    // Answer fields follow struct tm order. For example, "5 4 3 2 0 126 5 1 0" is 03:04:05 on day
    // 2, month 0 (January), year 126+1900=2026, weekday 5, which prints as Fri Jan 2 03:04:05
    // 2026.
    for (const Case& c : cases) {
        RtcPeer peer({c.answer});
        Result r = hwclock(c.args);
        SCOPED_TRACE(std::string(c.args) + " <- " + c.answer);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (std::string(c.out) == "*")
            EXPECT_FALSE(r.out.empty());
        else
            EXPECT_EQ(r.out, c.out);
        ASSERT_EQ(peer.requests().size(), 1u);
        // The stored request keeps its newline, which is why a read is matched as "GET\n". Only -w
        // sends "SET ".
        EXPECT_EQ(peer.requests()[0].substr(0, 4), std::string(c.args) == "-w" ? "SET " : "GET\n");
    }
}

TEST(Hwclock, WriteSendsTheSystemTimeInUtc)
{
    RtcPeer peer({"OK"});
    time_t before = time(nullptr);
    ASSERT_EQ(hwclock("-w").status, 0);
    time_t after = time(nullptr);
    ASSERT_EQ(peer.requests().size(), 1u);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int wday = -1, yday = -1, isdst = -1;
    ASSERT_EQ(sscanf(peer.requests()[0].c_str(), "SET %d %d %d %d %d %d %d %d %d", &tm.tm_sec, &tm.tm_min,
                     &tm.tm_hour, &tm.tm_mday, &tm.tm_mon, &tm.tm_year, &wday, &yday, &isdst),
              9);
    // timegm reads the fields as UTC, so a result between before and after shows the time was sent
    // in UTC. It also fills in tm_wday and tm_yday, which are then compared with the sent values.
    time_t sent = timegm(&tm);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    EXPECT_EQ(wday, tm.tm_wday);
    EXPECT_EQ(yday, tm.tm_yday);
}

TEST(Hwclock, BadOptionsAreRefused)
{
    // With no answers, serve ends at once, and each bad option must give a nonzero status with no
    // request recorded.
    RtcPeer peer({});
    for (const char* args : {"-x", "-r -w", "extra"})
        EXPECT_NE(hwclock(args).status, 0) << args;
    EXPECT_TRUE(peer.requests().empty());
}
