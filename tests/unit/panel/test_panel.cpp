/*
 * Tests the front-panel program piece by piece: the frame parser and builder, the byte ring, key
 * decoding, and board detection against a scripted board on a pty. They also cover the EEPROM
 * route table written through a fake I2C socket server, the handling of frames from the core, and
 * the key masks and screens sent to the board for lock and upgrade notices. The fakes run on their
 * own threads while the code under test drives them, and the core's side goes through KbLinks,
 * whose socket pair collects everything sent. mox_kb_state() is one shared state, so tests that
 * change started or event put them back. Tests that call mox_hwwait_set_scale(1) restore 1000 at
 * their end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mox_bi2c.h"
#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_keyboard.h"
#include "mox_test_wait.h"
#include "kb_links.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Builds a frame the way the parser expects it: 0xEB, address, command, one length byte, the data,
// then 0x0F. For example, frame(0x5F, 0x21, {0x04, 0xFA}) gives EB 5F 21 02 04 FA 0F.
Bytes frame(uint8_t addr, uint8_t cmd, Bytes data)
{
    Bytes f = {0xEB, addr, cmd, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x0F);
    return f;
}

std::vector<MOX_KB_ORDER> parse(const Bytes& in)
{
    return KbLinks::parse(in);
}
}  // namespace

TEST(Frame, ParserCases)
{
    struct Case {
        const char* name;
        Bytes in;
        int frames;
        Bytes first_data;
    } cases[] = {
        {"one frame", frame(0x5F, 0x21, {0x04, 0xFA}), 1, {0x04, 0xFA}},
        {"noise before the start", Bytes{1, 2, 3, 0x5F, 0x21, 0x01, 0x00, 0x0F}, 0, {}},
        {"start inside data restarts", Bytes{0xEB, 0x5F, 0x21, 0x03, 0x01, 0xEB, 0x5F, 0x21, 0x01, 0x09, 0x0F}, 1, {0x09}},
        {"length 0 never completes", Bytes{0xEB, 0x5F, 0x21, 0x00, 0x01, 0x02, 0x03, 0x04}, 0, {}},
        {"two frames", [] { Bytes a = frame(0x90, 0x00, {1}); Bytes b = frame(0x90, 0x04, {1, 2, 3}); a.insert(a.end(), b.begin(), b.end()); return a; }(), 2, {1}},
        {"cut short", Bytes{0xEB, 0x5F, 0x21, 0x02, 0x04}, 0, {}},
    };
    // A frame without its 0xEB is skipped entirely. A 0xEB inside the data drops the partial frame
    // and starts over, so only the second frame, with data 09, finishes. Length 0 and cut-short
    // frames never finish.
    for (const Case& c : cases) {
        auto got = parse(c.in);
        ASSERT_EQ(static_cast<int>(got.size()), c.frames) << c.name;
        if (c.frames > 0) {
            // Only the first frame's data is compared; in the two-frame case that is the {1} of
            // the first frame.
            EXPECT_EQ(Bytes(got[0].data, got[0].data + got[0].len), c.first_data) << c.name;
        }
    }
}

TEST(Frame, BuilderRefusesWhatWouldRestartThePeer)
{
    uint8_t out[MOX_KB_FRAME_MAX];
    const uint8_t ok[] = {0x07, 0x01, 0x02};
    // Four header bytes, three data bytes and the closing byte make 8, so 0x0F sits at index 7.
    EXPECT_EQ(mox_kb_frame_build(0x90, 0x20, ok, sizeof ok, out, sizeof out), 8);
    EXPECT_EQ(out[7], 0x0F);
    const uint8_t eb[] = {0x07, 0xEB};
    // The builder returns -1 whenever 0xEB would appear after the first byte, whether in the data
    // or as the address. It also returns -1 for an empty payload, and when 7 bytes cannot hold the
    // 8-byte frame.
    EXPECT_EQ(mox_kb_frame_build(0x90, 0x20, eb, sizeof eb, out, sizeof out), -1);
    EXPECT_EQ(mox_kb_frame_build(0xEB, 0x20, ok, sizeof ok, out, sizeof out), -1);
    EXPECT_EQ(mox_kb_frame_build(0x90, 0x20, ok, 0, out, sizeof out), -1);
    EXPECT_EQ(mox_kb_frame_build(0x90, 0x20, ok, sizeof ok, out, 7), -1);
}

TEST(Ring, HoldsOneLessThanItsSizeAndNeverDropsSilently)
{
    MoxKbRing r;
    std::vector<uint8_t> in(3000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i);
    // Only MOX_KB_RING_SIZE - 1 of the 3000 bytes go in, push returns that count, and room() drops
    // to 0.
    EXPECT_EQ(r.push(in.data(), in.size()), size_t{MOX_KB_RING_SIZE - 1});  // the rest is the caller's
    EXPECT_EQ(r.room(), 0u);
    uint8_t out[100];
    EXPECT_EQ(r.pop(out, sizeof out), sizeof out);
    EXPECT_EQ(out[99], 99);
    // With MOX_KB_RING_SIZE - 1 = 2047, as these numbers require, the first push stored bytes 0 to
    // 2046. Pushing from index 2047 continues that sequence, so the ring holds 100 to 2146 in
    // order, and rest[2046] is 2146 cast to uint8_t.
    EXPECT_EQ(r.push(in.data() + 2047, 100), 100u);
    std::vector<uint8_t> rest(4000);
    EXPECT_EQ(r.pop(rest.data(), rest.size()), size_t{MOX_KB_RING_SIZE - 1});
    EXPECT_EQ(rest[0], 100);
    EXPECT_EQ(rest[2046], static_cast<uint8_t>(2146));
}

TEST(Keys, DecodeTable)
{
    struct Case {
        uint32_t state;
        int code;
        int digit;
    } cases[] = {
        {0, em_key_release, 0},      {1u << 0, em_key_digit, 0},     {1u << 7, em_key_digit, 7},
        {1u << 10, em_key_esc, 0},   {1u << 11, em_key_enter, 0},    {1u << 12, em_key_exit, 0},
        {1u << 13, em_key_default, 0}, {1u << 14, em_key_take, 0},   {1u << 15, em_key_menu, 0},
        {1u << 16, em_key_lock, 0},  {0x1C00, em_key_esc_enter_exit, 0},
        {0x10C00, em_key_esc_enter_lock, 0},
        {0x3, -1, 0} /* two digits */, {1u << 20, -1, 0},
    };
    // Single bits map to single keys, with bits 0 and 7 giving digits 0 and 7. 0x1C00 is bits 10,
    // 11 and 12 and 0x10C00 is bits 10, 11 and 16, each combination having a code of its own. 0x3
    // (two digits at once) and the unlisted bit 20 give -1.
    for (const Case& c : cases) {
        // -5 is never a valid digit, so a decoder that leaves it unwritten fails the digit check.
        int digit = -5;
        EXPECT_EQ(mox_display_decode_key(c.state, &digit), c.code) << std::hex << c.state;
        if (c.code == em_key_digit) {
            EXPECT_EQ(digit, c.digit) << std::hex << c.state;
        }
    }
}

// ---------------------------------------------------------------- board detection

namespace {
// A scripted board on the far end of a pty: answers each version query with
// the next entry of its script (an empty entry: silence).
struct Board {
    // master is the board's end, read and written by run; slave is the end handed to the detection
    // code.
    int master = -1, slave = -1;
    std::vector<Bytes> script;
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::thread t;

    explicit Board(std::vector<Bytes> s) : script(std::move(s))
    {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(slave, &tio);
        // Raw mode keeps the tty layer from altering frame bytes in either direction.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        fcntl(slave, F_SETFL, O_NONBLOCK);
        t = std::thread([this] { run(); });
    }
    ~Board()
    {
        stop = true;
        t.join();
        close(master);
        close(slave);
    }
    // Polls in 20 ms steps so the destructor's stop is seen quickly. Bytes pile up in got until a
    // whole 7-byte version query appears; everything up to its end is then dropped, queries is
    // counted, and the next script entry is written back. Several queries in one read are answered
    // one by one. Each query uses up one entry, even an empty one or one past the script's end, so
    // entry n always answers query n.
    void run()
    {
        size_t next = 0;
        Bytes got;
        while (!stop) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[64];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                continue;
            got.insert(got.end(), buf, buf + n);
            const Bytes q = {0xEB, 0x5F, 0x21, 0x02, 0x00, 0x00, 0x0F};
            while (got.size() >= q.size()) {
                auto it = std::search(got.begin(), got.end(), q.begin(), q.end());
                if (it == got.end())
                    break;
                got.erase(got.begin(), it + static_cast<long>(q.size()));
                ++queries;
                if (next < script.size() && !script[next].empty())
                    (void)!write(master, script[next].data(), script[next].size());
                ++next;
            }
        }
    }
};

// The board's own version answer, address 0x5F and command 0x21; the detection test expects 3 and
// 7 as main and minor and the build 0x12 from the last two bytes.
const Bytes kGood = frame(0x5F, 0x21, {0x00, 0xFA, 3, 7, 0x10, 0x02});
// An answer from address 0x90 rather than the board's 0x5F.
const Bytes kForeign = frame(0x90, 0x20, {0x07, 0x01});
// Two key-state frames back to back, first data byte 0x07, as sent by a board with a key held
// instead of a version answer.
const Bytes kKeyHeld = [] {
    Bytes k = frame(0x5F, 0x21, {0x07, 0x00, 0x01, 0x00, 0x00});
    Bytes a = k;
    a.insert(a.end(), k.begin(), k.end());
    return a;
}();
}  // namespace

TEST(Detect, ModeByBoardAnswers)
{
    mox_hwwait_set_scale(1);
    struct Case {
        const char* name;
        std::vector<Bytes> script;
        int mode;
        int queries;
    } cases[] = {
        {"good at once", {kGood}, 0, 1},
        {"three foreign, then good", {kForeign, kForeign, kForeign, kGood}, 0, 4},
        {"four foreign: bypass", {kForeign, kForeign, kForeign, kForeign, kGood}, 1, 4},
        {"silence resets the count", {kForeign, kForeign, kForeign, {}, kForeign, kGood}, 0, 6},
        {"a key held at power-on is no foreign answer",
         {kKeyHeld, kKeyHeld, kKeyHeld, kKeyHeld, [] { Bytes a = kKeyHeld; a.insert(a.end(), kGood.begin(), kGood.end()); return a; }()},
         0, 5},
    };
    // Four foreign answers in a row select bypass mode 1 and stop the queries at four. An
    // unanswered query resets that run, so foreign, foreign, foreign, silence, foreign, good takes
    // six queries and ends in mode 0. Key-state frames never count as foreign, so the fifth
    // answer, key frames followed by kGood, still ends in mode 0.
    for (const Case& c : cases) {
        Board b(c.script);
        mox_kb_state().runflag = 1;
        EXPECT_EQ(mox_kb_checkbypass(mox_kb_state(), b.slave), c.mode) << c.name;
        EXPECT_EQ(b.queries, c.queries) << c.name;
        if (c.mode == 0) {
            EXPECT_EQ(mox_kb_state().front_ver_main, 3) << c.name;
            EXPECT_EQ(mox_kb_state().front_ver_minor, 7) << c.name;
            EXPECT_EQ(mox_kb_state().front_build_ver, 0x12) << c.name;
        }
    }
    mox_hwwait_set_scale(1000);
}

// ---------------------------------------------------------------- EEPROM

namespace {
// A 24C02 behind the I2C socket protocol, pages of 8 bytes.
struct Eeprom {
    // The pid in the path keeps concurrent test processes from sharing one socket.
    std::string path = "/tmp/test_panel_i2c_" + std::to_string(getpid());
    int lfd = -1;
    uint8_t mem[256];
    // The start register and byte count of each accepted write, used for the order and page
    // checks.
    std::vector<std::pair<int, int>> writes;  // register, count
    bool refuse_reads = false, refuse_writes = false;
    std::atomic<bool> stop{false};
    std::thread t;

    explicit Eeprom(uint8_t fill)
    {
        memset(mem, fill, sizeof mem);
        unlink(path.c_str());
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listen(lfd, 1);
        t = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket lets an accept that is still waiting return, so join does
    // not hang if no client ever connected.
    ~Eeprom()
    {
        mox_bi2c_close();
        stop = true;
        shutdown(lfd, SHUT_RDWR);
        t.join();
        close(lfd);
        unlink(path.c_str());
    }
    static bool get(int fd, uint8_t* p, size_t n)
    {
        while (n > 0) {
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Each request is a 4-byte header (R or W, 0x54, register, count), followed for W by count
    // data bytes. The answer is A, then status 0 or 1, then the count on success, then for reads
    // the bytes read. A refused request, a second header byte other than 0x54, or a count of 0
    // gets status 1 and count 0.
    void serve()
    {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        uint8_t h[4];
        while (!stop && get(fd, h, 4)) {
            uint8_t data[255];
            if (h[0] == 'W' && !get(fd, data, h[3]))
                break;
            const bool ok = h[1] == 0x54 && h[3] > 0 && !(h[0] == 'R' ? refuse_reads : refuse_writes);
            uint8_t ans[3 + 255] = {'A', static_cast<uint8_t>(ok ? 0 : 1), static_cast<uint8_t>(ok ? h[3] : 0)};
            size_t n = 3;
            if (ok && h[0] == 'R') {
                // Reads wrap around at 256.
                for (int i = 0; i < h[3]; ++i)
                    ans[n++] = mem[(h[2] + i) & 0xFF];
            } else if (ok) {
                writes.push_back({h[2], h[3]});
                // Writes wrap inside their 8-byte page: 6 bytes at register 0x05 land at 0x05,
                // 0x06, 0x07, 0x00, 0x01 and 0x02.
                for (int i = 0; i < h[3]; ++i)
                    mem[(h[2] & 0xF8) | ((h[2] + i) & 7)] = data[i];
            }
            (void)!write(fd, ans, n);
        }
        close(fd);
    }
};
}  // namespace

TEST(EepromRoutes, InitialisedWhenBlankHeaderLastAndReadBack)
{
    mox_hwwait_set_scale(1);
    Eeprom e(0xFF);
    ASSERT_EQ(mox_bi2c_open(e.path.c_str()), 0);
    // Blank memory gets the table and a return of 1. Bytes 0 and 1 get the AA 55 mark, then come
    // 0x0E and 0x02, input entries from 4 and output entries from 0x46, with entry i holding i for
    // each of the 17 ports. The byte after the last input entry stays 0xFF.
    EXPECT_EQ(mox_kb_eeprom_routes_init(17, 17), 1);
    EXPECT_EQ(e.mem[0], 0xAA);
    EXPECT_EQ(e.mem[1], 0x55);
    EXPECT_EQ(e.mem[2], 0x0E);
    EXPECT_EQ(e.mem[3], 0x02);
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(e.mem[4 + i], i);
        EXPECT_EQ(e.mem[0x46 + i], i);
    }
    EXPECT_EQ(e.mem[4 + 17], 0xFF);
    ASSERT_FALSE(e.writes.empty());
    EXPECT_EQ(e.writes.back().first, 0);  // the header goes last
    // The page offset plus the count may not exceed 8, since the fake would wrap anything longer
    // back to the page's start.
    for (auto& w : e.writes)
        EXPECT_LE(w.first % 8 + w.second, 8) << "a write crosses a page at " << w.first;
    mox_hwwait_set_scale(1000);
}

TEST(EepromRoutes, LeftAloneWhenPresentOrUnreadable)
{
    mox_hwwait_set_scale(1);
    {
        // Each block scopes one fake, whose destructor removes the shared path before the next
        // fake binds it.
        Eeprom e(0x33);
        e.mem[0] = 0xAA;
        e.mem[1] = 0x55;
        ASSERT_EQ(mox_bi2c_open(e.path.c_str()), 0);
        // The AA 55 mark alone counts as present: the call returns 0 and writes nothing, although
        // the rest of memory holds 0x33.
        EXPECT_EQ(mox_kb_eeprom_routes_init(64, 64), 0);
        EXPECT_TRUE(e.writes.empty());
    }
    {
        Eeprom e(0xFF);
        e.refuse_reads = true;
        ASSERT_EQ(mox_bi2c_open(e.path.c_str()), 0);
        // Returns -1 when the header can't be read and -2 when writing fails; in neither case does
        // the mark land.
        EXPECT_EQ(mox_kb_eeprom_routes_init(16, 16), -1);
        EXPECT_TRUE(e.writes.empty());
    }
    {
        Eeprom e(0xFF);
        e.refuse_writes = true;
        ASSERT_EQ(mox_bi2c_open(e.path.c_str()), 0);
        EXPECT_EQ(mox_kb_eeprom_routes_init(16, 16), -2);
        EXPECT_NE(e.mem[0], 0xAA);
    }
    mox_hwwait_set_scale(1000);
}

TEST(EepromRoutes, TableNeverRunsPastItsArea)
{
    mox_hwwait_set_scale(1);
    Eeprom e(0xFF);
    ASSERT_EQ(mox_bi2c_open(e.path.c_str()), 0);
    // 128 input entries from 4 would run to 0x83, across the output area at 0x46. The input table
    // stops at 0x45 instead, where entry 0x45 - 4 = 0x41 holds its own index, and output entry 0
    // stays 0.
    EXPECT_EQ(mox_kb_eeprom_routes_init(128, 128), 1);
    EXPECT_EQ(e.mem[0x45], 0x41);  // the last input row, not an output's
    EXPECT_EQ(e.mem[0x46], 0);
    mox_hwwait_set_scale(1000);
}

// ---------------------------------------------------------------- the core's answers

namespace {
// Short names for the frames sent and for handing in a frame from the core.
struct CoreLink : KbLinks {
    std::vector<MOX_KB_ORDER> sent() { return take_frames(); }
    void core(uint8_t cmd, Bytes data) { from_core(cmd, data); }
};
}  // namespace

TEST(CoreAnswers, DeviceInformationBoundedBeforeUse)
{
    CoreLink l;
    struct Case {
        const char* name;
        Bytes data;
        bool taken;
        int type;
        int per_card;
    } cases[] = {
        {"16 box", {0x91, 17, 17, 0x80, 0x08 | 0x01, 0}, true, 16, 2},
        {"32 box", {0x90, 32, 32, 0x80, 0x00, 0}, true, 32, 4},
        {"128 wide", {0x90, 64, 64, 0x80, 0x10, 0}, true, 128, 16},
        {"busy status", {0xF4}, false, 0, 8},
        {"no inputs", {0x90, 0, 16, 0x80, 0x08, 0}, false, 0, 8},
        {"more ports than the tables hold", {0x90, 250, 16, 0x80, 0x08, 0}, false, 0, 8},
    };
    for (const Case& c : cases) {
        // Reset before each case so a refused frame leaves the defaults: type 0, 8 ports per card,
        // and no devinfo event.
        mox_kb_varinit();
        l.core(0xA2, c.data);
        uint32_t ev = mox_kb_take_events(0);
        EXPECT_EQ((ev >> em_ev_devinfo) & 1, c.taken ? 1u : 0u) << c.name;
        EXPECT_EQ(mox_kb_state().dev_type, c.type) << c.name;
        EXPECT_EQ(mox_kb_state().ports_onecard, c.per_card) << c.name;
    }
    EXPECT_EQ(mox_kb_state().dev_address, 0x90);
}

TEST(CoreAnswers, RoutesTakenOnlyWhenRightAndIdle)
{
    CoreLink l;
    ASSERT_TRUE(mox_kb_set_devinfo(mox_kb_state(), 0x90, 4, 4, 0x08));
    mox_kb_state().started = true;
    mox_kb_state().menu_state = 8;
    // Answers to 0x04 are taken only for a poll still open, with one byte per output (4 here),
    // while menu_state is 8.
    mox_kb_bsc_queryawitchio(mox_kb_state());
    l.core(0x04, {3, 2, 1});  // wrong length
    EXPECT_EQ(mox_kb_state().switch_state[0], 0);
    l.core(0x04, {3, 2, 1, 9});  // 9 is beyond N_in: shown as disconnected
    // From {3, 2, 1, 9}, output 0 gets 3, and the 9 on output 3, beyond the 4 inputs, is stored as
    // 4.
    EXPECT_EQ(mox_kb_state().switch_state[0], 3);
    EXPECT_EQ(mox_kb_state().switch_state[3], 4);
    EXPECT_TRUE(mox_kb_take_events(0) & (1u << em_ev_redraw));
    l.core(0x04, {1, 1, 1, 1});  // asked for by no poll
    EXPECT_EQ(mox_kb_state().switch_state[0], 3);
    // A poll sent before a route was typed answers with the old route.
    mox_kb_bsc_queryawitchio(mox_kb_state());
    mox_kb_state().switch_state[1] = 0;
    mox_kb_bsc_switchio(mox_kb_state(), 1, 0);
    // The route typed on output 1 after the poll makes that poll's answer stale: output 1 keeps 0,
    // not the 2 the answer carries. The next poll's answer is taken, giving output 3 the value 0.
    l.core(0x04, {3, 2, 1, 0});
    EXPECT_EQ(mox_kb_state().switch_state[1], 0);
    mox_kb_bsc_queryawitchio(mox_kb_state());
    l.core(0x04, {3, 0, 1, 0});
    EXPECT_EQ(mox_kb_state().switch_state[3], 0);
    mox_kb_state().menu_state = 10;  // a menu is open: the poll is stale for it
    mox_kb_bsc_queryawitchio(mox_kb_state());
    l.core(0x04, {0, 0, 0, 0});
    EXPECT_EQ(mox_kb_state().switch_state[0], 3);
    mox_kb_state().started = false;
}

TEST(CoreAnswers, CardAnswersCountOnlyForTheQueryInFlight)
{
    CoreLink l;
    mox_kb_state().com_success = 0x01;
    l.core(0x80, {0x02, 0x00, 0x01, 0x05});  // element value nobody asked for
    EXPECT_EQ(mox_kb_state().com_success, 0x01);
    mox_kb_var_ordermark_sent(2);
    // An element reply before any query is marked sent leaves com_success at 0x01. After
    // mox_kb_var_ordermark_sent(2) the same reply ORs in 0x80, giving 0x81, and a lone 0xF4 then
    // ORs in 0x40, giving 0x41.
    l.core(0x80, {0x02, 0x00, 0x01, 0x05});
    EXPECT_EQ(mox_kb_state().com_success, 0x81);
    mox_kb_state().com_success = 0x01;
    l.core(0x80, {0xF4});
    EXPECT_EQ(mox_kb_state().com_success, 0x41);
    mox_kb_state().com_success = 0;
    mox_kb_var_orderclear();
}

TEST(CoreAnswers, NoticesAndQueriesAnswered)
{
    CoreLink l;
    l.core(0xE3, {0x01, 0x01});
    l.core(0xE3, {0x02});
    uint32_t ev = mox_kb_take_events(0);
    EXPECT_TRUE(ev & (1u << em_ev_lock));
    EXPECT_TRUE(ev & (1u << em_ev_identify));
    EXPECT_EQ(mox_kb_state().lock_req, 1);
    l.core(0xFA, {0xAA, 0x06});
    EXPECT_TRUE(mox_kb_take_events(0) & (1u << em_ev_start));

    // Version report request: kind 1 is the board's version.
    mox_kb_state().front_ver_main = 3;
    mox_kb_state().front_ver_minor = 7;
    mox_kb_state().front_build_ver = 0x12;
    // The reply echoes 07 01 and carries main 3, minor 7 and the build 0x12 as 0x10, 0x02, the
    // same layout as the board's own answer in kGood.
    l.core(0x20, {0x07, 0x01});
    // System detect without the unit: refused.
    l.core(0x20, {0x08});
    auto sent = l.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].data, sent[0].data + sent[0].len), (Bytes{0x07, 0x01, 3, 7, 0x10, 0x02}));
    EXPECT_EQ(Bytes(sent[1].data, sent[1].data + sent[1].len), (Bytes{0x08, 0xF1}));

    // A board version of 0xEB cannot go on the wire: nothing is sent.
    mox_kb_state().front_ver_main = 0xEB;
    // The builder refuses frames carrying 0xEB after the start, as the Frame tests show, so no
    // reply goes out.
    l.core(0x20, {0x07, 0x01});
    EXPECT_TRUE(l.sent().empty());
}

TEST(Keys, IgnoredUntilStartUpHasFinished)
{
    CoreLink l;
    auto key = parse(frame(0x5F, 0x21, {0x07, 0x00, 0x00, 0x80, 0x00}));  // MENU
    mox_kb_state().started = false;
    mox_kb_state().lcd = 0;
    // SERIAL is the board's link; before start-up, the MENU press raises no key event and leaves
    // lcd at 0.
    mox_kb_handle_frame(MOX_KB_LINK_SERIAL, &key.at(0));
    EXPECT_EQ(mox_kb_take_events(0) & (1u << em_ev_key), 0u);
    EXPECT_EQ(mox_kb_state().lcd, 0);
    mox_kb_state().started = true;
    // Released and pressed again: a key still held from start-up would be a repeat.
    auto none = parse(frame(0x5F, 0x21, {0x07, 0x00, 0x00, 0x00, 0x00}));
    mox_kb_handle_frame(MOX_KB_LINK_SERIAL, &none.at(0));
    mox_kb_handle_frame(MOX_KB_LINK_SERIAL, &key.at(0));
    EXPECT_NE(mox_kb_take_events(0) & (1u << em_ev_key), 0u);
    EXPECT_EQ(mox_kb_state().lcd, 1);
    mox_kb_state().started = false;
}

// ---------------------------------------------------------------- main-thread notices

namespace {
// Keeps the frames for one address: 0x90 for the core and 0x5F for the board in these tests.
std::vector<MOX_KB_ORDER> only(const std::vector<MOX_KB_ORDER>& all, uint8_t addr)
{
    std::vector<MOX_KB_ORDER> out;
    for (const auto& o : all)
        if (o.addr == addr)
            out.push_back(o);
    return out;
}

Bytes data_of(const MOX_KB_ORDER& o)
{
    return Bytes(o.data, o.data + o.len);
}
}  // namespace

TEST(Notices, LockUpgradeAndTheirScreens)
{
    CoreLink l;
    mox_kb_state().event = em_ev_tick;
    mox_kb_state().started = true;
    mox_kb_state().lcd = 1;

    l.core(0xE3, {0x01, 0x01});
    mox_nomalcontrol_work(mox_kb_state(), mox_kb_take_events(0));
    auto sent = l.sent();
    auto core = only(sent, 0x90), board = only(sent, 0x5F);
    int lock_requests = 0;
    for (const auto& f : core)
        if (f.cmd == 0xE3 && data_of(f) == Bytes{0x00, 0x01})  // the lock request back to the core
            ++lock_requests;
    // The 01 01 notice must produce exactly one lock request, 00 01, sent back to the core.
    EXPECT_EQ(lock_requests, 1);
    bool keys = false, leds = false;
    // The key mask 06 00 01 80 00 keeps 0x80 in the same byte that carries it for MENU in the
    // start-up test's key frame. The LED frame is five bytes long with bit 0 of data[2] set.
    for (const auto& f : board) {
        if (data_of(f) == Bytes{0x06, 0x00, 0x01, 0x80, 0x00})  // LOCK and MENU only
            keys = true;
        if (f.data[0] == 0x01 && f.len == 5 && (f.data[2] & 0x01))  // LED 16
            leds = true;
    }
    EXPECT_TRUE(keys);
    EXPECT_TRUE(leds);

    // Upgrade of card slot 75 at 45 %: all keys disabled, the upgrade screen.
    l.core(0x20, {0x06, 0x00, 75});
    l.core(0x20, {0x05, 45});
    mox_nomalcontrol_work(mox_kb_state(), mox_kb_take_events(0));
    board = only(l.sent(), 0x5F);
    std::string upper, lower;
    keys = false;
    for (const auto& f : board) {
        if (data_of(f) == Bytes{0x06, 0, 0, 0, 0})
            keys = true;
        // Screen text frames are 43 bytes: data[0] is 0x04, data[1] is 0 for the upper line and
        // anything else for the lower, and 40 characters follow from data[3]; the slot prints as
        // 075.
        if (f.data[0] == 0x04 && f.len == 43)
            (f.data[1] == 0 ? upper : lower) = std::string(f.data + 3, f.data + 43);
    }
    EXPECT_TRUE(keys);
    EXPECT_EQ(upper, "     The Card Slot  075 is updating     ");
    EXPECT_EQ(lower, "          Device is updating  45%       ");
    EXPECT_EQ(mox_kb_state().menu_state, 39u);

    // The end of the upgrade gives the keys back and returns to switch mode.
    l.core(0x20, {0x05, 0xFF});
    mox_nomalcontrol_work(mox_kb_state(), mox_kb_take_events(0));
    EXPECT_EQ(mox_kb_state().menu_state, 8u);
    keys = false;
    for (const auto& f : only(l.sent(), 0x5F))
        if (data_of(f) == Bytes{0x06, 0xFF, 0xFF, 0xFF, 0xFF})
            keys = true;
    EXPECT_TRUE(keys);
    mox_kb_state().started = false;
    mox_kb_state().event = em_ev_none;
}
