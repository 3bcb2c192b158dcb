// The clock socket: GET/SET, field checks, the offset kept across restarts.
#include "sim_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends one request line and returns the answer line ("" when the connection ends first).
std::string rtc(const SimProc& sim, const std::string& request) {
    // Each request opens its own connection to the rtc0 socket, and the descriptor is closed at
    // the end even when connect fails.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zero-initialised address and the copy bound of sun_path minus one keep the path
    // terminated.
    std::strncpy(sa.sun_path, sim.sock("rtc0").c_str(), sizeof sa.sun_path - 1);
    std::string out;
    // The answer is read only when the whole request went out in one write.
    if (connect(fd, (sockaddr*)&sa, sizeof sa) == 0 && write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
        char c;
        // Each byte waits up to 3 s; reading stops at the newline, which is left out, at a
        // time-out or at the end of the connection, so a missing answer gives a short or empty
        // string.
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 3000) > 0 && read(fd, &c, 1) == 1 && c != '\n') out += c;
    }
    close(fd);
    return out;
}

}  // namespace

TEST(SimRtc, SetGetRoundTripKeptAcrossRestart) {
    SimProc sim;
    ASSERT_TRUE(sim.ready());
    {
        EXPECT_EQ(rtc(sim, "GET\n").compare(0, 5, "TIME "), 0);
        // 2031-02-28 12:00:00, a Friday; wday, yday and isdst are ignored on SET.
        EXPECT_EQ(rtc(sim, "SET 0 0 12 28 1 131 0 0 0\n"), "OK");
        int sec, min, hour, mday, mon, year, wday, yday, isdst;
        std::string t = rtc(sim, "GET\n");
        ASSERT_EQ(std::sscanf(t.c_str(), "TIME %d %d %d %d %d %d %d %d %d", &sec, &min, &hour, &mday, &mon, &year,
                              &wday, &yday, &isdst),
                  9)
            << t;
        EXPECT_EQ(hour, 12);
        EXPECT_EQ(mday, 28);
        EXPECT_EQ(mon, 1);
        EXPECT_EQ(year, 131);
        EXPECT_EQ(wday, 5);
        // yday counts from 0: 31 days of January plus 27 gives 58 for 28 February.
        EXPECT_EQ(yday, 58);
        EXPECT_EQ(isdst, 0);

        // The rejects are second 60, hour 24, month 12, year 69, eight fields, a non-numeric
        // field, a lower-case command and a bare SET.
        for (const char* bad : {"SET 0 0 12 29 1 131 0 0 0\n",  // no 29 February in 2031
                                "SET 60 0 12 1 1 131 0 0 0\n", "SET 0 0 24 1 1 131 0 0 0\n",
                                "SET 0 0 12 1 12 131 0 0 0\n", "SET 0 0 12 1 1 69 0 0 0\n",
                                "SET 0 0 12 1 1 131 0 0\n", "SET 0 0 12 1 1 131 0 0 x\n", "get\n", "SET\n"})
            EXPECT_EQ(rtc(sim, bad), "ERR EINVAL") << bad;
        EXPECT_EQ(rtc(sim, "SET 0 0 0 29 1 132 0 0 0\n"), "OK");  // 2032 is a leap year
        // A 200-byte line with no newline is refused as well.
        EXPECT_EQ(rtc(sim, std::string(200, 'G')), "ERR EINVAL");
        // This restores a known date before the restart check.
        EXPECT_EQ(rtc(sim, "SET 0 0 12 28 1 131 0 0 0\n"), "OK");
    }
    // The second process reuses the first one's directory, which is how the kept offset is found
    // again.
    EXPECT_EQ(sim.stop(), 0);
    SimProc again({}, sim.dir());
    ASSERT_TRUE(again.ready());
    int f[9];
    std::string t = rtc(again, "GET\n");
    ASSERT_EQ(std::sscanf(t.c_str(), "TIME %d %d %d %d %d %d %d %d %d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                          &f[7], &f[8]),
              9);
    // Only the year and the day are checked, because the clock runs on between SET and the
    // restart.
    EXPECT_EQ(f[5], 131);
    EXPECT_EQ(f[3], 28);
}
