// Card UART protocol against a scripted card on a real pseudo-terminal: the
// answers a well-behaved simulated card never gives. Runs in the sandbox,
// where /dev/ttyPSC4 is ours to point at the pty.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_subprotocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t id, const Bytes& payload, bool trailing = true)
{
    Bytes f = {0xEB, 0x5F, id, static_cast<uint8_t>(payload.size())};
    for (uint8_t b : payload)
        f.push_back(b);
    if (trailing)
        f.push_back(0x0F);
    return f;
}

// The card side: reads one request frame, then runs the script's answer.
class ScriptedCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        const char* slave = ptsname(master_);
        ASSERT_NE(nullptr, slave);
        unlink(MOX_SBPRTL_UART_DEVICE);
        ASSERT_EQ(0, symlink(slave, MOX_SBPRTL_UART_DEVICE)) << "run inside vdev/sandbox";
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

    // Reads one request frame from the line (generous limit).
    Bytes read_request()
    {
        Bytes f;
        size_t need = 5;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.size() < need && std::chrono::steady_clock::now() < until && !stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t b;
            if (read(master_, &b, 1) != 1)
                continue;
            if (f.empty() && b != 0xEB)
                continue;
            f.push_back(b);
            if (f.size() == 4)
                need = 5u + b;
        }
        return f;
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

    // Answers each of the next requests with answer(request).
    void serve(int requests, std::function<void(const Bytes&)> answer)
    {
        peer_ = std::thread([this, requests, answer] {
            for (int i = 0; i < requests && !stop_; i++) {
                Bytes req = read_request();
                if (req.empty())
                    return;
                requests_.push_back(req);
                answer(req);
            }
        });
    }

    void join()
    {
        if (peer_.joinable())
            peer_.join();
    }

    int master_ = -1;
    std::thread peer_;
    std::atomic<bool> stop_{false};
    std::vector<Bytes> requests_;
};

TEST_F(ScriptedCard, LengthAbove144IsRejectedWith5)
{
    serve(1, [this](const Bytes&) { send({0xEB, 0x5F, 0x12, 145, 0x80, 0x80}); });
    mox_sbprtl_optcmd cmd;
    const uint8_t pl[1] = {0x01};
    ASSERT_EQ(0, mox_sbprtl_build_frame(&cmd, 0x12, pl, 1, MOX_SBPRTL_END));
    EXPECT_EQ(5, mox_sbprtl_cmd_process(&cmd, 300));
    join();
    ASSERT_EQ(1u, requests_.size());
    EXPECT_EQ((Bytes{0xEB, 0x5F, 0x12, 0x01, 0x01, 0x0F}), requests_[0]);
}

TEST_F(ScriptedCard, IncompleteOrMissingRepliesTimeOutWith8)
{
    // A frame that stops right after its payload never completes.
    serve(2, [this](const Bytes& req) {
        if (req[2] == 0x12)
            send(frame(0x12, {0x80, 0x80}, false));
    });
    uint8_t buf[8];
    int len = -1;
    mox_sbprtl_optcmd cmd;
    const uint8_t pl[1] = {0x01};
    mox_sbprtl_build_frame(&cmd, 0x12, pl, 1, MOX_SBPRTL_END);
    EXPECT_EQ(8, mox_sbprtl_cmd_process(&cmd, 300));
    // Silence: the command reports a failed exchange.
    EXPECT_EQ(1, mox_sbprtl_get_outLinfor(buf, sizeof buf, &len));
    EXPECT_EQ(0, len);
}

TEST_F(ScriptedCard, AChatteringCardCannotHoldTheLineForEver)
{
    // Noise that never forms a frame, then a valid frame long after the wait:
    // the receive must have given up before that frame arrives.
    std::atomic<bool> returned{false};
    serve(1, [this, &returned](const Bytes&) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && !stop_ && std::chrono::steady_clock::now() < until) {
            send({0x00});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        send(frame(0x12, {0x80, 0x80}));
    });
    mox_sbprtl_optcmd cmd;
    const uint8_t pl[1] = {0x01};
    mox_sbprtl_build_frame(&cmd, 0x12, pl, 1, MOX_SBPRTL_END);
    EXPECT_EQ(8, mox_sbprtl_cmd_process(&cmd, 300));
    returned = true;
}

TEST_F(ScriptedCard, SetValueAnswers)
{
    // pid of port 2 on a 2-port card is one byte: payload 0x01, pid, fun, value.
    serve(3, [this](const Bytes& req) {
        static int n = 0;
        switch (n++) {
        case 0:
            send(frame(0x80, {0xFA}));  // the bare execution flag
            break;
        case 1:
            send(frame(0x80, {0x01, req[5], req[6], 0xF7}));  // refused
            break;
        default:
            send(frame(0x80, {0x01, req[5], 0x55, 0xFA}));  // another function id
            break;
        }
    });
    const uint8_t value[2] = {0x00, 0x30};
    EXPECT_EQ(0, mox_sbptrl_subfun_set_value(2, 81, value, 2));
    EXPECT_EQ(4, mox_sbptrl_subfun_set_value(2, 81, value, 2));
    EXPECT_EQ(2, mox_sbptrl_subfun_set_value(2, 81, value, 2));
    join();
    ASSERT_EQ(3u, requests_.size());
    EXPECT_EQ((Bytes{0xEB, 0x5F, 0x80, 0x05, 0x01, 0x01, 81, 0x00, 0x30, 0x0F}), requests_[0]);
    EXPECT_EQ(241, mox_sbptrl_subfun_set_value(3, 81, value, 2));
}

TEST_F(ScriptedCard, EdidFramesMustHoldAllTheirNibblePairs)
{
    // Frame 0 is complete; frame 1 stops one byte short of its 64 pairs.
    serve(1, [this](const Bytes& req) {
        Bytes f0 = {req[4], 0};
        for (int j = 0; j < 64; j++) {
            f0.push_back(0x10);
            f0.push_back(0x02);
        }
        send(frame(0x1A, f0));
        Bytes f1 = {req[4], 1};
        for (int j = 0; j < 127; j++)
            f1.push_back(0x01);
        send(frame(0x1A, f1));
    });
    uint8_t edid[256];
    int len = -1;
    EXPECT_EQ(3, mox_sbprtl_iedid_read(1, edid, sizeof edid, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(0x12, edid[0]);
    EXPECT_EQ(240, mox_sbprtl_iedid_read(1, edid, 255, &len));
}

TEST_F(ScriptedCard, SwitchReadyWithoutWaitSucceedsAtOnce)
{
    serve(1, [](const Bytes&) {});
    EXPECT_EQ(1, mox_sbptrl_outp_swready(1, 1, 0));
    join();
    ASSERT_EQ(1u, requests_.size());
    EXPECT_EQ((Bytes{0xEB, 0x5F, 0x0D, 0x02, 0x00, 0x01, 0x0F}), requests_[0]);
}

TEST_F(ScriptedCard, RawUpgradeTransferCollectsTheBootLoaderAnswer)
{
    serve(1, [this](const Bytes&) { send({0x33, 0x5F, 1, 2, 3, 4, 5, 6, 7, 8, 9}); });
    const Bytes packet = frame(0x77, {1, 2, 3});
    uint8_t buf[16];
    int len = 0;
    EXPECT_EQ(0, mox_sbptrl_update_bag(packet.data(), static_cast<int>(packet.size()), buf, sizeof buf, &len));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(buf, buf + len));
    EXPECT_EQ(1, mox_sbptrl_update_bag(packet.data(), static_cast<int>(packet.size()), buf, 8, &len));
}

}  // namespace
