// The upgrade on real files and a real line: the working copy, the job queue
// and first-generation card programming against a scripted boot loader on a
// pseudo-terminal. Runs in the sandbox, where /tmp and /dev/ttyPSC4 are ours.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_ctc.h"
#include "mox_hwwait.h"
#include "mox_iap.h"
#include "mox_iap_qmpt.h"
#include "mox_subprotocol.h"
#include "mox_test_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the scripted boot loader does.
struct Script {
    bool boot_ok = true;
    int nak_first = 0;       // packet 0 is answered 0xF1 this many times
    int mute_after = -1;     // after acknowledging this many packets it falls silent
    bool verdict_ok = true;
};

// A card boot loader on the far end of the card UART.
class BootLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        mox_hwwait_set_scale(1);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        unlink(MOX_SBPRTL_UART_DEVICE);
        ASSERT_EQ(0, symlink(ptsname(master_), MOX_SBPRTL_UART_DEVICE)) << "run inside vdev/sandbox";
        ASSERT_EQ(0, mox_sbprtl_class_init(2, 1));
    }
    void TearDown() override
    {
        stop_ = true;
        if (peer_.joinable())
            peer_.join();
        mox_sbprtl_class_destroy();
        close(master_);
        unlink(MOX_SBPRTL_UART_DEVICE);
    }

    bool read_byte(uint8_t* b, int ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        return read(master_, b, 1) == 1;
    }
    bool read_n(uint8_t* out, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            if (!read_byte(out + i, 1000))
                return false;
        return true;
    }
    void send(const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t w = write(master_, b.data() + done, b.size() - done);
            if (w > 0)
                done += static_cast<size_t>(w);
        }
    }
    static Bytes frame(const Bytes& payload)
    {
        Bytes f = {0xEB, 0x5F, 0x20, static_cast<uint8_t>(payload.size())};
        for (uint8_t b : payload)
            f.push_back(b);
        f.push_back(0x0F);
        return f;
    }
    static uint32_t nibbles32(const uint8_t* p)
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | ((p[2 * i] & 0xF0) | (p[2 * i + 1] & 0x0F));
        return v;
    }

    void run(Script s)
    {
        peer_ = std::thread([this, s] {
            uint32_t size = 0;
            int naks = 0, acked = 0;
            // Told to stop, it still takes what is on the line: the frames
            // the upgrade wrote before it returned (the reset after the
            // verdict) may not have reached this end yet.
            for (;;) {
                uint8_t b;
                if (!read_byte(&b, 50)) {
                    if (stop_)
                        break;
                    continue;
                }
                if (b == 0xEB) {
                    uint8_t hdr[3];
                    if (!read_n(hdr, 3))
                        continue;
                    Bytes pl(hdr[2] + 1u);
                    if (!read_n(pl.data(), pl.size()))
                        continue;
                    requests_.push_back(pl[0]);
                    if (pl[0] == 0x03)
                        ++resets_;
                    if (pl[0] == 0x00)
                        send(frame(pl[1] == 0x01 ? (s.boot_ok ? Bytes{0x00, 0xFA, 0x01} : Bytes{0x00, 0xF1, 0x03})
                                                 : Bytes{0x00, 0xF1, 0x01}));
                    else if (pl[0] == 0x01) {
                        size = nibbles32(pl.data() + 1);
                        image_.clear();
                        send(frame({0x01, 0xFA}));
                    }
                    continue;
                }
                uint8_t pkt[512];
                pkt[0] = b;
                if (!read_n(pkt + 1, 511))
                    continue;
                if (s.mute_after >= 0 && acked >= s.mute_after)
                    continue;
                uint32_t n = (uint32_t(pkt[0]) << 24) | (uint32_t(pkt[1]) << 16) | (uint32_t(pkt[2]) << 8) | pkt[3];
                uint8_t flag = 0xFA;
                if (n == 0 && naks < s.nak_first) {
                    ++naks;
                    flag = 0xF1;
                } else if (n * 507u == image_.size()) {
                    image_.insert(image_.end(), pkt + 4, pkt + 511);
                }
                send({0x5F, 0x2F, 0x05, flag, pkt[0], pkt[1], pkt[2], pkt[3], 0x0F});
                if (flag == 0xFA)
                    ++acked;
                if (flag == 0xFA && image_.size() >= size) {
                    image_.resize(size);
                    send(frame({0x02, static_cast<uint8_t>(s.verdict_ok ? 0xFA : 0xF1), 0x00}));
                }
            }
        });
    }

    std::string write_file(size_t n)
    {
        std::string path = "/tmp/card.bin";
        file_.resize(n);
        for (size_t i = 0; i < n; ++i)
            file_[i] = static_cast<uint8_t>(i * 7 + 3);
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(file_.data(), 1, n, f);
        fclose(f);
        return path;
    }
    int count(uint8_t sub) const
    {
        int c = 0;
        for (uint8_t r : requests_)
            c += r == sub;
        return c;
    }

    int master_ = -1;
    std::thread peer_;
    std::atomic<bool> stop_{false};
    std::vector<uint8_t> requests_;  // sub-commands of the frames received
    std::atomic<int> resets_{0};      // the same for 0x03, readable while the peer runs
    Bytes image_;
    Bytes file_;
};

TEST_F(BootLoader, ProgramsTheWholeFileThenResets)
{
    std::string path = write_file(1200);  // three packets, the last zero-filled
    run(Script{});
    EXPECT_EQ(0, mox_iap_update_subboard(path.c_str()));
    // The reset is written as the call returns; the card may read it later.
    wait_for([this] { return resets_ > 0; }, 10000);
    stop_ = true;
    peer_.join();
    EXPECT_EQ(file_, image_);
    EXPECT_EQ(1, count(0x03));  // the reset into the new image
}

TEST_F(BootLoader, FailuresNeverReportSuccessAndKeepTheBootLoader)
{
    struct Case {
        const char* what;
        Script script;
        int result;
    } cases[] = {
        {"three refusals then taken", Script{true, 3, -1, true}, 0},
        {"four refusals", Script{true, 4, -1, true}, 4},
        {"wrong verdict", Script{true, 0, -1, false}, 13},
        {"silent mid-transfer", Script{true, 0, 1, true}, 1},
        {"boot mode refused", Script{false, 0, -1, true}, -3},
    };
    std::string path = write_file(1200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop_ = false;
        requests_.clear();
        resets_ = 0;
        run(c.script);
        EXPECT_EQ(c.result, mox_iap_update_subboard(path.c_str()));
        if (c.result == 0)
            wait_for([this] { return resets_ > 0; }, 10000);
        stop_ = true;
        peer_.join();
        // After a packet went out the card is never told to leave its boot
        // loader nor reset into a half image: only success resets it.
        EXPECT_EQ(c.result == 0 ? 1 : 0, count(0x03));
    }
}

TEST(IapWorkingCopy, CompleteOrNothing)
{
    iap_obj obj;
    ASSERT_EQ(0, mox_iap_cmdinfo_is_valid("C[IN16_41_1.0.0]_N.QMPT,1000 ", &obj));
    FILE* up = tmpfile();
    std::string data(1000, 'A');
    fwrite(data.data(), 1, 600, up);
    EXPECT_EQ(-3, mox_iap_update_file(&obj, up));
    struct stat st;
    EXPECT_NE(0, stat(obj.fpath, &st));  // a short copy is not left behind
    fwrite(data.data(), 1, 400, up);
    EXPECT_EQ(0, mox_iap_update_file(&obj, up));
    ASSERT_EQ(0, stat(obj.fpath, &st));
    EXPECT_EQ(1000, st.st_size);
    EXPECT_EQ(-1, mox_iap_update_file(&obj, nullptr));
    fclose(up);
    unlink(obj.fpath);
}

TEST(IapQueue, BoundedAndTheThreadOutlivesBadJobs)
{
    iap_obj bad;
    mox_iap_class_init(&bad);  // no type: the job fails
    for (int i = 0; i < MOX_IAP_QUEUE_LEN; ++i)
        EXPECT_EQ(0, mox_iap_set_flag(&bad, 0));
    EXPECT_EQ(-1, mox_iap_set_flag(&bad, 0));
    ASSERT_EQ(0, mox_iap_check_flag_thread());
    EXPECT_TRUE(wait_for([] { return mox_iap_pending() == 0; }));
    // A job with a missing file fails too; the thread takes the next.
    iap_obj missing;
    ASSERT_EQ(0, mox_iap_cmdinfo_is_valid("GONE[IN16_41_1.0.0]_N.QMPT,10 ", &missing));
    EXPECT_EQ(0, mox_iap_set_flag(&missing, 0));
    EXPECT_EQ(0, mox_iap_set_flag(&bad, 0));
    EXPECT_TRUE(wait_for([] { return mox_iap_pending() == 0; }));
    EXPECT_EQ(0, mox_ctc_is_iapwork());
    mox_iap_class_destroy();
}

OBJ_MOX_IAP_MSG message(uint32_t outcome)
{
    OBJ_MOX_IAP_MSG rec{};
    rec.cmd_id = 46;
    snprintf(rec.text, sizeof rec.text, "CARD[IN2_41_1.0.0]_1.QMPT,2000 ");
    rec.port_type = 4;
    snprintf(rec.param1, sizeof rec.param1, "127.0.0.1");
    rec.outcome = outcome;
    return rec;
}

TEST(IapMessage, OutcomeRoundTripsAndASuccessKeepsTheOldLayout)
{
    unsigned char buf[MOX_IAP_MSG_MAX];
    OBJ_MOX_IAP_MSG back;
    const size_t old_len = 8 + 31 + 4 + 2 * MOX_IAP_MSG_PARAM_LEN;
    for (uint32_t outcome : {uint32_t(em_iap_msg_ok), uint32_t(em_iap_msg_refused), uint32_t(em_iap_msg_failed),
                             uint32_t(em_iap_msg_pending)}) {
        OBJ_MOX_IAP_MSG rec = message(outcome);
        int n = mox_iap_msg_encode(&rec, buf, sizeof buf);
        // Only an outcome other than success adds a field at the end.
        ASSERT_EQ(static_cast<size_t>(n), old_len + (outcome == em_iap_msg_ok ? 0 : 4)) << outcome;
        ASSERT_EQ(mox_iap_msg_decode(buf, static_cast<size_t>(n), &back), 0) << outcome;
        EXPECT_EQ(back.outcome, outcome);
        EXPECT_STREQ(back.text, rec.text);
        EXPECT_STREQ(back.param1, "127.0.0.1");
        // A reader of the old layout finds everything where it was.
        EXPECT_EQ(buf[7], 31);
        EXPECT_EQ(buf[8 + 31 + 3], 4);
        // Without its field (an old record) it reads as a success.
        ASSERT_EQ(mox_iap_msg_decode(buf, old_len, &back), 0);
        EXPECT_EQ(back.outcome, uint32_t(em_iap_msg_ok));
    }
}

// The start-up after a job that ended in a restart: how the job ended comes
// from whether the restart was the one it asked for.
TEST(IapMessage, StartUpResolvesTheKeptRecord)
{
    struct Case {
        const char* what;
        bool kept;            // the record is on flash (else only in /tmp)
        uint32_t outcome;     // as recorded
        bool job_done;        // the new program runs / the import's flag was found
        int flag;             // what resume returns
        uint32_t answer;      // the outcome the handshake then reads
    };
    const Case cases[] = {
        {"the new program runs", true, em_iap_msg_pending, true, 1, em_iap_msg_ok},
        {"the saved program was put back", true, em_iap_msg_pending, false, 1, em_iap_msg_failed},
        {"a record of the old layout after the import", true, em_iap_msg_ok, true, 1, em_iap_msg_ok},
        {"an answered record at a plain start", true, em_iap_msg_ok, false, 0, 0},
        {"the core stopped while a job ran", false, em_iap_msg_pending, false, 1, em_iap_msg_failed},
    };
    for (const Case& c : cases) {
        unlink(MOX_IAP_MSG_PATH);
        unlink(MOX_IAP_MSG_KEEP);
        OBJ_MOX_IAP_MSG rec = message(c.outcome);
        ASSERT_EQ(mox_iap_msg_write(c.kept ? MOX_IAP_MSG_KEEP : MOX_IAP_MSG_PATH, &rec), 0) << c.what;
        EXPECT_EQ(mox_iap_msg_resume(c.job_done), c.flag) << c.what;
        struct stat st;
        EXPECT_NE(stat(MOX_IAP_MSG_KEEP, &st), 0) << c.what;  // answered once
        OBJ_MOX_IAP_MSG now;
        if (c.flag == 1) {
            ASSERT_EQ(mox_iap_msg_read(MOX_IAP_MSG_PATH, &now), 0) << c.what;
            EXPECT_EQ(now.outcome, c.answer) << c.what;
            EXPECT_STREQ(now.text, rec.text) << c.what;
        }
    }
    unlink(MOX_IAP_MSG_PATH);
}

}  // namespace
