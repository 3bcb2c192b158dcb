// The panel EEPROM on i2c-0: requests and answers as a table, page wrap, faults, the contents kept
// across simulator restarts.
#include "sim_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Connects to the simulator's "i2c-0" stream socket. If the connection fails, fd_ is left at -1
// and ok() reports false. The path is copied into sun_path with room kept for the terminator of
// the zeroed struct.
class I2cClient {
public:
    explicit I2cClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd_, (sockaddr*)&sa, sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~I2cClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Sends the request and reads the answer: 3 bytes, then the data of a successful read.
    Bytes ask(const Bytes& req) {
        // A short write returns empty so the calling EXPECT fails.
        if (::write(fd_, req.data(), req.size()) != (ssize_t)req.size()) return {};
        Bytes a = take(3);
        // Every answer has three bytes: 'A', a status and a count. Only a read with status 0 is
        // followed by count data bytes, so a write answer stays at three.
        if (a.size() == 3 && req[0] == 'R' && a[1] == 0) {
            Bytes d = take(a[2]);
            a.insert(a.end(), d.begin(), d.end());
        }
        return a;
    }

private:
    // Collects exactly n bytes, waiting up to 3 s for each read, and returns whatever arrived on
    // timeout or close. Each read asks for no more than is still needed, so bytes of the next
    // answer are never taken.
    Bytes take(size_t n) {
        Bytes b;
        while (b.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            uint8_t buf[512];
            if (poll(&p, 1, 3000) <= 0) return b;
            ssize_t r = ::read(fd_, buf, n - b.size() < sizeof buf ? n - b.size() : sizeof buf);
            if (r <= 0) return b;
            b.insert(b.end(), buf, buf + r);
        }
        return b;
    }
    int fd_ = -1;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Every refused request gets the same answer: status 1 and count 0.
const Bytes k_refused{'A', 1, 0};

}  // namespace

// The cases run in order on device 0x54, and later cases read what earlier ones wrote. Writes wrap
// inside an 8-byte page. Four bytes written at 0x0E put 1 and 2 at 0x0E–0x0F and 3 and 4 at
// 0x08–0x09. Ten bytes written at 0x10 leave 8 and 9 at 0x10–0x11 over 2..7. A read at 0xFF wraps
// to 0x00 and 0x01.
TEST(SimEeprom, RequestsAndAnswers) {
    SimProc sim;
    ASSERT_TRUE(sim.ready());
    I2cClient bus(sim.sock("i2c-0"));
    ASSERT_TRUE(bus.ok());
    struct Case {
        const char* what;
        Bytes request, answer;
    } cases[] = {
        {"blank", {'R', 0x54, 0x00, 4}, {'A', 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"write", {'W', 0x54, 0x00, 4, 0xAA, 0x55, 0x0E, 0x02}, {'A', 0, 4}},
        {"read back", {'R', 0x54, 0x00, 4}, {'A', 0, 4, 0xAA, 0x55, 0x0E, 0x02}},
        {"write wraps in its page", {'W', 0x54, 0x0E, 4, 1, 2, 3, 4}, {'A', 0, 4}},
        {"page 8-15", {'R', 0x54, 0x08, 8}, {'A', 0, 8, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
        {"a long write keeps the last 8", cat({{'W', 0x54, 0x10, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}), {'A', 0, 10}},
        {"page 16-23", {'R', 0x54, 0x10, 8}, {'A', 0, 8, 8, 9, 2, 3, 4, 5, 6, 7}},
        {"read wraps at 256", {'R', 0x54, 0xFF, 3}, {'A', 0, 3, 0xFF, 0xAA, 0x55}},
        {"no device at 0x50", {'R', 0x50, 0x00, 1}, k_refused},
        {"write to no device", {'W', 0x55, 0x00, 2, 7, 7}, k_refused},
        {"unknown op", {'X', 0x54, 0x00, 1}, k_refused},
        {"count 0", {'R', 0x54, 0x00, 0}, k_refused},
        {"write count 0 has no data", {'W', 0x54, 0x00, 0}, k_refused},
        {"still in step", {'R', 0x54, 0x01, 1}, {'A', 0, 1, 0x55}},
    };
    for (const auto& c : cases) EXPECT_EQ(bus.ask(c.request), c.answer) << c.what;
    // A 255-byte read returns the 3-byte header plus 255 data bytes, 258 in all.
    Bytes all = bus.ask({'R', 0x54, 0x00, 255});
    ASSERT_EQ(all.size(), 258u);

    // Faults refuse one direction each, or both.
    EXPECT_EQ(sim.ctl("fault eeprom noread"), "OK\n");
    // Under noread, writes still succeed; the 0x42 written here is read back once the fault
    // changes to nowrite.
    EXPECT_EQ(bus.ask({'R', 0x54, 0x00, 1}), k_refused);
    EXPECT_EQ(bus.ask({'W', 0x54, 0x30, 1, 0x42}), Bytes({'A', 0, 1}));
    EXPECT_EQ(sim.ctl("fault eeprom nowrite"), "OK\n");
    EXPECT_EQ(bus.ask({'W', 0x54, 0x30, 1, 0x43}), k_refused);
    EXPECT_EQ(bus.ask({'R', 0x54, 0x30, 1}), Bytes({'A', 0, 1, 0x42}));
    EXPECT_EQ(sim.ctl("fault eeprom absent"), "OK\n");
    EXPECT_EQ(bus.ask({'R', 0x54, 0x30, 1}), k_refused);
    EXPECT_EQ(sim.ctl("fault eeprom none"), "OK\n");

    // Control: set and dump.
    EXPECT_EQ(sim.ctl("eeprom set 0xFE 01 02 03"), "OK\n");
    EXPECT_EQ(bus.ask({'R', 0x54, 0xFE, 3}), Bytes({'A', 0, 3, 1, 2, 3}));
    std::string dump = sim.ctl("eeprom dump");
    // 53 characters are the "0x00" label, 16 three-character byte fields and the newline.
    EXPECT_EQ(dump.compare(0, 53, "0x00 03 55 0E 02 FF FF FF FF 03 04 FF FF FF FF 01 02\n"), 0) << dump;
    EXPECT_NE(dump.find("\n0xF0 FF FF FF FF FF FF FF FF FF FF FF FF FF FF 01 02\nOK\n"), std::string::npos) << dump;
    for (const char* bad : {"eeprom set 256 00", "eeprom set 0 0", "eeprom set 0 GG", "eeprom fill", "eeprom"})
        EXPECT_EQ(sim.ctl(bad).compare(0, 4, "ERR "), 0) << bad;

    // Kept across a restart.
    EXPECT_EQ(sim.stop(), 0);
    SimProc again({}, sim.dir());
    ASSERT_TRUE(again.ready());
    I2cClient bus2(again.sock("i2c-0"));
    // After the restart, address 0x00 still holds the 03 from the wrapped set.
    EXPECT_EQ(bus2.ask({'R', 0x54, 0x00, 4}), Bytes({'A', 0, 4, 0x03, 0x55, 0x0E, 0x02}));
    EXPECT_EQ(again.ctl("eeprom fill 0x00"), "OK\n");
    EXPECT_EQ(bus2.ask({'R', 0x54, 0xFF, 1}), Bytes({'A', 0, 1, 0x00}));
}
