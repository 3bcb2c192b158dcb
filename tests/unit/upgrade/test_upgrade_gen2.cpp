// Second-generation containers on real files: the split with its checksum
// and size checks, and the segment analysis with every length bounded by
// the file. Runs in the sandbox, where /tmp is ours.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_ex_iap.h"
#include "mox_hwwait.h"
#include "mox_iap_qmpt.h"
#include "mox_subprotocol.h"
#include "mox_test_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests build second-generation containers byte by byte and check how the library splits and
// parses them. make_body lays out one body: a length byte, a first block of 64 fixed bytes plus
// custom segments and a flag, any extension blocks, a 4-byte big-endian program length N, then the
// program. seal writes the body's 16-bit byte sum into bytes 62-63, and container puts an 8-byte
// mark in front and a 4-byte size before each body. split writes a container under k_name in /tmp
// and returns the sub-file count the analysis reports, and cleanup clears every output between
// cases. The Negotiation fixture plays a card on a pseudo-terminal linked at the card UART path.
const char k_name[] = "G2[IN16_41_1.0.0]_1.QMPT";

// Appends v most significant byte first, so 300 gives 00 00 01 2C.
void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

struct Body {
    int platform = 1;
    uint32_t addr = 0;
    Bytes first_custom;          // custom segments of the first block
    std::vector<Bytes> exts;     // extension blocks (each with its own flag)
    Bytes data = Bytes(300, 0);
    long n_delta = 0;            // stored N minus the real length
    // The -1 default keeps the real block length.
    int first_len = -1;          // forced first block length byte
};

Bytes make_body(const Body& d)
{
    // The fixed part is 64 zero bytes, and customs and the trailing flag make it longer, so a bare
    // block is 65 bytes, as in the "bare first block of 65" case.
    Bytes block(64, 0);
    block[9] = static_cast<uint8_t>(d.platform);
    for (int i = 0; i < 4; ++i)
        block[14 + i] = static_cast<uint8_t>(d.addr >> (24 - 8 * i));
    block.insert(block.end(), d.first_custom.begin(), d.first_custom.end());
    // Flag 1 says an extension block follows; 0 ends the chain.
    block.push_back(d.exts.empty() ? 0 : 1);
    Bytes b;
    // The length byte counts the block without itself; the cast to uint8_t wraps any length past
    // 255.
    b.push_back(static_cast<uint8_t>(d.first_len >= 0 ? d.first_len : static_cast<int>(block.size())));
    b.insert(b.end(), block.begin(), block.end());
    for (size_t i = 0; i < d.exts.size(); ++i) {
        Bytes e = d.exts[i];
        // Every extension but the last ends in flag 1, so an empty extension becomes the single
        // byte 0 with length 1.
        e.push_back(i + 1 < d.exts.size() ? 1 : 0);
        b.push_back(static_cast<uint8_t>(e.size()));
        b.insert(b.end(), e.begin(), e.end());
    }
    // N is the real length plus n_delta, wrapped to 32 bits, so -1 stores 299 for 300 bytes.
    put32(b, static_cast<uint32_t>(static_cast<long>(d.data.size()) + d.n_delta));
    b.insert(b.end(), d.data.begin(), d.data.end());
    return b;
}

// The container's checksum of a body: bytes 62-63 taken as 0, 0 stored as 1.
void seal(Bytes& body, int wrong = 0)
{
    // Zeroed first, so the sum does not include its own stored value.
    body[62] = body[63] = 0;
    uint16_t sum = 0;
    for (uint8_t c : body)
        sum = static_cast<uint16_t>(sum + c);
    // A nonzero wrong shifts the stored sum, so seal(bad, 1) stores one more than the real sum.
    sum = static_cast<uint16_t>(sum + wrong);
    // The sum is stored high byte first.
    body[62] = static_cast<uint8_t>(sum >> 8);
    body[63] = static_cast<uint8_t>(sum);
}

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// sub(2), for example, is "/tmp/G2[IN16_41_1.0.0]_1.QMPT-2".
std::string sub(int k)
{
    return std::string("/tmp/") + k_name + "-" + std::to_string(k);
}

// Only the name is filled in an otherwise zeroed record; subfile_number carries the count back.
int split(const Bytes& container)
{
    write_file(std::string("/tmp/") + k_name, container);
    IAP_CMD_INFO rec{};
    snprintf(rec.name, sizeof rec.name, "%s", k_name);
    mox_ex_iap_analyse_subfile(&rec);
    return rec.subfile_number;
}

// Removes the container and sub-files 1 to 4, so files left by one case cannot satisfy the next
// case's exists checks.
void cleanup()
{
    unlink((std::string("/tmp/") + k_name).c_str());
    for (int k = 1; k <= 4; ++k)
        unlink(sub(k).c_str());
}

// Each body is preceded by its own 4-byte big-endian size; the default mark is the eight
// characters MOXUP000.
Bytes container(const std::vector<Bytes>& bodies, const Bytes& mark = Bytes{'M', 'O', 'X', 'U', 'P', '0', '0', '0'})
{
    Bytes c = mark;
    for (const Bytes& b : bodies) {
        put32(c, static_cast<uint32_t>(b.size()));
        c.insert(c.end(), b.begin(), b.end());
    }
    return c;
}

TEST(Gen2Container, SplitStopsAtTheFirstBadSubFile)
{
    Bytes good = make_body(Body{});
    seal(good);
    Bytes bad = good;
    // bad is good resealed with a stored sum one too high.
    seal(bad, 1);
    Bytes lying = container({good});
    // Byte 11 is the low byte of the first size field after the 8-byte mark, so the size claims
    // one byte more than the file holds.
    lying[8 + 3] = static_cast<uint8_t>(lying[8 + 3] + 1);  // size one past the end
    Bytes tiny = container({good});
    // Only the mark and one size field remain; no body bytes follow them.
    tiny.resize(8 + 4);
    tiny[8] = 0; tiny[9] = 0; tiny[10] = 0; tiny[11] = 70;  // 70 is not enough
    Bytes zero_sum = make_body(Body{});
    // A stored 0 stands for 1: a body summing to 1 may store 0, one summing
    // to 0 can never match.
    zero_sum[62] = zero_sum[63] = 0;
    // need starts at 65536 minus the bytes already in the body. The loop spreads it over the 300
    // program bytes, up to 255 each, so the total wraps to exactly 0 in 16 bits while bytes 62-63
    // stay 0.
    long need = 65536;
    for (uint8_t c : zero_sum)
        need -= c;
    for (size_t i = zero_sum.size() - 300; i < zero_sum.size() && need > 0; ++i) {
        zero_sum[i] = static_cast<uint8_t>(need > 255 ? 255 : need);
        need -= zero_sum[i];
    }
    // Raising the first program byte below 255 by one makes the sum 65537, which is 1 in 16 bits,
    // with 0 still stored.
    Bytes one_sum = zero_sum;
    for (size_t i = one_sum.size() - 300; i < one_sum.size(); ++i)
        if (one_sum[i] < 255) {
            one_sum[i]++;
            break;
        }
    struct Case {
        const char* what;
        Bytes file;
        int subfiles;
    } cases[] = {
        {"two good", container({good, good}), 2},
        {"second checksum wrong", container({good, bad}), 1},
        {"first checksum wrong", container({bad, good}), 0},
        {"wrong mark", container({good}, Bytes{'M', 'O', 'X', 'U', 'P', '0', '0', '1'}), 0},
        {"size past the end", lying, 0},
        {"body of 70 bytes", tiny, 0},
        {"trailing size bytes cut", [&] { Bytes c = container({good}); c.push_back(0); c.push_back(0); return c; }(), 1},
        {"sum 0 stored as 0", container({zero_sum}), 0},
        {"sum 1 stored as 0", container({one_sum}), 1},
    };
    // Each case checks the count and that sub-files 1 to count exist and the rest up to 3 do not.
    // The "trailing size bytes cut" case adds two bytes, too few for a size field, and still keeps
    // one sub-file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.subfiles, split(c.file));
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(k <= c.subfiles, exists(sub(k))) << k;  // the bad one is gone
        cleanup();
    }
}

TEST(Gen2Container, SubFileKeepsTheSizeAndZeroesTheChecksum)
{
    Bytes body = make_body(Body{});
    seal(body);
    ASSERT_EQ(1, split(container({body})));
    FILE* f = fopen(sub(1).c_str(), "rb");
    ASSERT_NE(nullptr, f);
    // Ten bytes of room let an over-long sub-file show up as extra bytes once got is cut to what
    // fread returned.
    Bytes got(body.size() + 10);
    got.resize(fread(got.data(), 1, got.size(), f));
    fclose(f);
    // The expected sub-file is the body's 4-byte size followed by the body with bytes 62-63 set to
    // 0.
    Bytes want;
    put32(want, static_cast<uint32_t>(body.size()));
    body[62] = body[63] = 0;
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(want, got);
    cleanup();
}

TEST(Gen2Segment, AnalysisTable)
{
    Bytes data(300);
    // Nonzero program bytes make the 16-bit sum and the length check meaningful.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    uint16_t sum = 0;
    for (uint8_t c : data)
        sum = static_cast<uint16_t>(sum + c);
    // Eleven custom segments of three bytes each: a length of 2, then 0xA0 and the index. In these
    // cases the first byte of a segment counts the bytes after it, as {1, 9, 2, 8, 8} also shows
    // with two segments.
    Bytes eleven;
    for (int i = 0; i < 11; ++i) {
        eleven.push_back(2);
        eleven.push_back(0xA0);
        eleven.push_back(static_cast<uint8_t>(i));
    }
    struct Case {
        const char* what;
        Body body;
        int result;
        int customs;
        unsigned long start;  // 0: not checked
    } cases[] = {
        {"bare first block of 65", Body{1, 0, {}, {}, data}, 0, 0, 4 + 1 + 65 + 4},
        {"two customs", Body{1, 0, {1, 9, 2, 8, 8}, {}, data}, 0, 2, 4 + 1 + 70 + 4},
        {"extension blocks", Body{2, 0x8000, {1, 9}, {{3, 1, 2, 3}, {1, 7}}, data}, 0, 3, 0},
        {"eleven customs, ten kept", Body{2, 1, eleven, {}, data}, 0, 10, 4 + 1 + 64 + 33 + 1 + 4},
        {"program longer than stored", Body{1, 0, {}, {}, data, -1}, -9, 0, 0},
        {"program shorter than stored", Body{1, 0, {}, {}, data, 1}, -9, 0, 0},
        {"first block of 64", Body{1, 0, {}, {}, data, 0, 64}, -4, 0, 0},
        {"first block past the end", Body{1, 0, {}, {}, Bytes(2, 0), 0, 255}, -5, 0, 0},
        {"extension of only its flag", Body{1, 0, {}, {Bytes{}}, data}, 0, 0, 0},
    };
    // Each body is prefixed with its size. Start offsets add the size field (4), the length byte
    // (1), the block and the N field (4); for the bare block that is 4 + 1 + 65 + 4 = 74. The
    // extension case counts one custom in the first block and one in each extension, three in all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = make_body(c.body);
        Bytes file;
        put32(file, static_cast<uint32_t>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
        write_file("/tmp/seg.bin", file);
        IAP_PROGRAM_SEGMENT seg;
        EXPECT_EQ(c.result, mox_ex_iap_get_upfile_infor("/tmp/seg.bin", &seg));
        if (c.result == 0) {
            EXPECT_EQ(c.customs, seg.cus_segment_number);
            // The program length must be the real 300, whatever N says, in every case that
            // succeeds.
            EXPECT_EQ(data.size(), seg.program_data_len);
            EXPECT_EQ(sum, seg.program_data_reng);
            EXPECT_EQ(c.body.platform, mox_ex_iap_platform(&seg));
            EXPECT_EQ(c.body.addr, mox_ex_iap_start_address(&seg));
            if (c.start != 0) {
                EXPECT_EQ(c.start, seg.program_data_start);
            }
        }
    }
    // A size field that disagrees with the file, and a file cut short.
    write_file("/tmp/seg.bin", Bytes{0, 0, 1, 0, 65});
    IAP_PROGRAM_SEGMENT seg;
    // The size field says 256, but only one byte follows it.
    EXPECT_EQ(-3, mox_ex_iap_get_upfile_infor("/tmp/seg.bin", &seg));
    write_file("/tmp/seg.bin", Bytes{0, 0});
    // Two bytes are not a whole size field.
    EXPECT_EQ(-2, mox_ex_iap_get_upfile_infor("/tmp/seg.bin", &seg));
    EXPECT_EQ(2, mox_ex_iap_get_upfile_infor("/tmp/none.bin", &seg));
    unlink("/tmp/seg.bin");
}

// Data fills n_len minus 8 bytes after the 4-byte packet number. The last byte is the 8-bit sum of
// the data alone: for 512, 504 × 0x11 = 8568, which is 0x78 mod 256.
TEST(Gen2Packet, LayoutForEveryLength)
{
    for (long n_len : {512L, 4101L}) {
        Bytes data(static_cast<size_t>(n_len - 5 - 3), 0x11);
        Bytes pkt(static_cast<size_t>(n_len));
        mox_ex_iap_build_packet(0x01020304, data.data(), static_cast<long>(data.size()), pkt.data(), n_len);
        EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(pkt.begin(), pkt.begin() + 4));
        EXPECT_EQ(0, pkt[static_cast<size_t>(n_len) - 2]);  // zero-filled
        EXPECT_EQ(static_cast<uint8_t>(0x11 * data.size()), pkt.back());
    }
}

// A card answering the speed and buffer-size settings on the far end of the
// card UART (a real pseudo-terminal).
struct Chip {
    Bytes speeds;          // speed ids the card lists (empty: it keeps silent)
    Bytes buffers;         // buffer-size ids it lists (empty: silent)
    // Chooses whether a set request is answered 0xFA or 0xF1.
    bool set_ok = true;
};

class Negotiation : public ::testing::Test {
protected:
    // The library opens MOX_SBPRTL_UART_DEVICE, which is linked to the slave side, so its frames
    // reach master_. slave_ is kept so line_speed can read the terminal settings.
    void SetUp() override
    {
        mox_hwwait_set_scale(1);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        slave_ = ptsname(master_);
        unlink(MOX_SBPRTL_UART_DEVICE);
        ASSERT_EQ(0, symlink(slave_.c_str(), MOX_SBPRTL_UART_DEVICE)) << "run inside vdev/sandbox";
        ASSERT_EQ(0, mox_sbprtl_class_init(2, 1));
    }
    void TearDown() override
    {
        stop();
        mox_sbprtl_class_destroy();
        close(master_);
        unlink(MOX_SBPRTL_UART_DEVICE);
    }
    // stop_ is cleared again after the join, so the next run starts its thread with it false.
    void stop()
    {
        stop_ = true;
        if (peer_.joinable())
            peer_.join();
        stop_ = false;
    }
    // Each byte has its own timeout of ms; a timeout or failed read ends the whole read.
    bool read_n(uint8_t* out, size_t n, int ms)
    {
        for (size_t i = 0; i < n; ++i) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0 || read(master_, out + i, 1) != 1)
                return false;
        }
        return true;
    }
    // The peer reads 0xEB and three header bytes; h[3] is the payload length, and one more byte
    // (the trailing 0x0F) is read with the payload. pl[0] 0x0A picks the speed list and any other
    // value the buffer list. pl[1] 0x00 is a query, answered with the list only when it is not
    // empty. pl[1] 0x01 is a set, whose id pl[2] is recorded and then answered.
    void run(Chip c)
    {
        // sets_ is cleared before the thread starts; the test reads it only after stop() has
        // joined.
        sets_.clear();
        peer_ = std::thread([this, c] {
            while (!stop_) {
                uint8_t h[4];
                if (!read_n(h, 1, 50) || h[0] != 0xEB || !read_n(h + 1, 3, 500))
                    continue;
                Bytes pl(h[3] + 1u);
                if (!read_n(pl.data(), pl.size(), 500) || pl.size() < 3)
                    continue;
                Bytes ans;
                const Bytes& ids = pl[0] == 0x0A ? c.speeds : c.buffers;
                if (pl[1] == 0x00 && !ids.empty()) {
                    ans = {pl[0], 0x00};
                    ans.insert(ans.end(), ids.begin(), ids.end());
                } else if (pl[1] == 0x01) {
                    sets_.push_back(pl[2]);
                    ans = {pl[0], static_cast<uint8_t>(c.set_ok ? 0xFA : 0xF1)};
                }
                if (ans.empty())
                    continue;
                Bytes f = {0xEB, 0x5F, 0x20, static_cast<uint8_t>(ans.size())};
                f.insert(f.end(), ans.begin(), ans.end());
                f.push_back(0x0F);
                if (write(master_, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
                    return;
            }
        });
    }
    // The terminal settings belong to the pseudo-terminal, so opening the slave side shows the
    // output speed the library left on the line.
    speed_t line_speed()
    {
        int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        struct termios t {};
        tcgetattr(fd, &t);
        close(fd);
        return cfgetospeed(&t);
    }

    int master_ = -1;
    std::string slave_;
    std::thread peer_;
    std::atomic<bool> stop_{false};
    Bytes sets_;  // ids the card was told
};

TEST_F(Negotiation, LineSpeedEndsWhereTheCardAgreed)
{
    struct Case {
        const char* what;
        Chip chip;
        int result;
        Bytes sets;
        speed_t speed;
    } cases[] = {
        {"listed: set on both sides", Chip{{2, 3, 5}, {}, true}, 0, {5}, B115200},
        {"already the card's", Chip{{5, 2}, {}, true}, 0, {}, B19200},
        {"not listed", Chip{{2, 3, 4}, {}, true}, 3, {}, B19200},
        {"card refuses the set", Chip{{2, 5}, {}, false}, 4, {5}, B19200},
        {"query unanswered", Chip{{}, {}, true}, 1, {}, B19200},
    };
    // Every case starts the line at the base speed. The results are 3 when the id is not listed, 4
    // when the set is refused and 1 when the query goes unanswered, and in each of these the line
    // stays at B19200.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, mox_sbprtl_class_set_uartspeed(MOX_EX_IAP_BASE_SPEED));
        run(c.chip);
        EXPECT_EQ(c.result, mox_ex_iap_update_subchip_set_uartspeed(MOX_EX_IAP_FAST_SPEED));
        // The peer thread must be joined before sets_ is read.
        stop();
        EXPECT_EQ(c.sets, sets_);
        EXPECT_EQ(c.speed, line_speed());
    }
    // And back: the card lists 19200 after the fast speed.
    run(Chip{{5, 2}, {}, true});
    ASSERT_EQ(0, mox_sbprtl_class_set_uartspeed(MOX_EX_IAP_FAST_SPEED));
    EXPECT_EQ(0, mox_ex_iap_update_subchip_set_uartspeed(MOX_EX_IAP_BASE_SPEED));
    stop();
    EXPECT_EQ(Bytes{2}, sets_);
    EXPECT_EQ(B19200, line_speed());
}

// Buffer id 2 in the list gives 4101; without it, or with no answer, the size falls back to 512.
TEST_F(Negotiation, PacketSizeIsTheListedBufferPlusFive)
{
    struct Case {
        const char* what;
        Bytes ids;
        long size;
    } cases[] = {
        {"4096 listed", {0, 1, 2}, 4101},
        {"only smaller buffers", {0, 1}, 512},
        {"query unanswered", {}, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(Chip{{}, c.ids, true});
        EXPECT_EQ(c.size, mox_ex_iap_update_subchip_set_packetsize(MOX_EX_IAP_BIG_PACKET));
        stop();
        EXPECT_TRUE(sets_.empty());  // the size is never set, only asked
    }
}

}  // namespace
