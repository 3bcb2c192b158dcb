// The card boot loader: boot mode, file information, packets and their acknowledgements, the
// verdict, the reset into the new image, the injected faults and the image kept across restarts.
// Driven through the real simulator the way the firmware programs a card.
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

constexpr uint8_t k_ok = 0xFA;
constexpr uint8_t k_none = 0x00;  // no acknowledgement arrived

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        uint8_t x = (uint8_t)(v >> s);
        b.push_back(x & 0xF0);
        b.push_back(x & 0x0F);
    }
}

Bytes file_info(uint32_t size, uint16_t sum, uint32_t start = 0) {
    Bytes p{0x01};
    put32(p, size);
    p.push_back((uint8_t)(sum >> 8) & 0xF0);
    p.push_back((uint8_t)(sum >> 8) & 0x0F);
    p.push_back((uint8_t)sum & 0xF0);
    p.push_back((uint8_t)sum & 0x0F);
    put32(p, start);
    return p;
}

uint16_t sum16(const Bytes& im) {
    uint16_t s = 0;
    for (uint8_t v : im) s = (uint16_t)(s + v);
    return s;
}

// Packet n of the image: number, len - 5 bytes (zero-filled), 8-bit sum of those bytes.
Bytes packet(const Bytes& im, uint32_t n, size_t len = 512) {
    Bytes p{(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    uint8_t s = 0;
    for (size_t i = 0; i < len - 5; ++i) {
        size_t at = n * (len - 5) + i;
        uint8_t v = at < im.size() ? im[at] : 0;
        p.push_back(v);
        s = (uint8_t)(s + v);
    }
    p.push_back(s);
    return p;
}

// An image whose attribute bytes are type, version, MCU byte, build.
Bytes image(size_t size, uint8_t type, uint8_t version, uint8_t build) {
    Bytes im{type, version, 0x10, build};
    for (size_t i = 4; i < size; ++i) im.push_back((uint8_t)(i * 7 + 3));
    return im;
}

struct Rig {
    SimProc sim;
    EpldClient epld;
    UartClient uart;
    explicit Rig(const std::string& dir = "", const std::vector<std::string>& args = {})
        : sim(args, dir), epld(sim.sock("sppchar")), uart(sim.sock("ttyPSC4")) {}
    bool ok() const { return sim.ready() && epld.ok() && uart.ok(); }
    Bytes ask(uint8_t id, const Bytes& payload, int timeout_ms = 1000) {
        uart.send(id, payload);
        return uart.reply(timeout_ms);
    }
    // Sends a packet and returns the flag of its acknowledgement (k_none when none arrives).
    uint8_t put(const Bytes& pk) {
        uart.raw(pk);
        Bytes a = uart.recv(9, 1500);
        if (a.size() != 9 || a[0] != 0x5F || a[1] != 0x2F || a[2] != 0x05 || a[8] != 0x0F ||
            !std::equal(pk.begin(), pk.begin() + 4, a.begin() + 4))
            return k_none;
        return a[3];
    }
    std::string card_line(int slot) {
        std::string all = sim.ctl("cards");
        std::string key = std::to_string(slot) + " ";
        for (size_t at = 0; at < all.size();) {
            size_t nl = all.find('\n', at);
            std::string line = all.substr(at, nl - at);
            if (line.compare(0, key.size(), key) == 0) return line;
            at = nl + 1;
        }
        return "";
    }
};

struct Transfer {
    Bytes boot;             // answer to the boot mode request
    std::vector<uint8_t> acks;  // every acknowledgement flag, resends included
    Bytes verdict;          // empty: none
};

// Programs the card the way the firmware does: boot mode, file information, packets (each sent
// at most four times while refused, given up when an acknowledgement is missing), verdict, reset.
Transfer program(Rig& rig, const Bytes& im, uint16_t announced_sum) {
    Transfer t;
    t.boot = rig.ask(0x20, {0x00, 0x01});
    if (t.boot != Bytes{0x00, k_ok, 0x01}) return t;
    if (rig.ask(0x20, file_info((uint32_t)im.size(), announced_sum)) != Bytes{0x01, k_ok}) return t;
    uint32_t packets = (uint32_t)((im.size() + 506) / 507);
    for (uint32_t n = 0; n < packets; ++n) {
        uint8_t f = k_none;
        for (int send = 0; send < 4 && f != k_ok; ++send) {
            f = rig.put(packet(im, n));
            t.acks.push_back(f);
            if (f == k_none) return t;
        }
        if (f != k_ok) return t;
    }
    t.verdict = rig.uart.reply(1000);
    if (t.verdict == Bytes{0x02, k_ok, 0x00}) rig.uart.send(0x20, {0x03, 0x00});
    return t;
}

const Bytes k_boot_ok{0x00, k_ok, 0x01};
const Bytes k_pass{0x02, k_ok, 0x00};
const Bytes k_fail{0x02, 0xF1, 0x00};

}  // namespace

TEST(SimBoot, TransferFaultsAndOutcomeAsATable) {
    const Bytes im = image(1200, 41, 0x21, 7);  // three packets
    struct Case {
        const char* fault;  // after "fault 1 "
        bool wrong_sum;
        Transfer expect;
        Bytes identity;     // the card's answer to 0x00 afterwards (attribute bytes)
        const char* state;  // the end of its `cards` line
    };
    const Bytes app_new{0x01, 41, 0x21, 0x10, 7};
    const Bytes app_old{0x01, 41, 0x10, 0x10, 3};
    const Bytes loader{0x01, 41, 0x00, 0x10, 0x00};
    const Case cases[] = {
        {"none", false, {k_boot_ok, {k_ok, k_ok, k_ok}, k_pass}, app_new, "version=2.1.7 link=single present=1 powered=1 fault=none app=1 mode=app"},
        {"none", true, {k_boot_ok, {k_ok, k_ok, k_ok}, k_fail}, loader, "fault=none app=0 mode=boot"},
        {"verdict", false, {k_boot_ok, {k_ok, k_ok, k_ok}, k_fail}, loader, "fault=verdict app=0 mode=boot"},
        {"boot-refuse", false, {{0x00, 0xF1, 0x03}, {}, {}}, app_old, "version=1.0.3 link=single present=1 powered=1 fault=boot-refuse app=1 mode=app"},
        {"ack-lost 1", false, {k_boot_ok, {k_ok, k_none}, {}}, loader, "fault=ack-lost app=0 mode=boot"},
        {"nak 1 2", false, {k_boot_ok, {k_ok, 0xF1, 0xF1, k_ok, k_ok}, k_pass}, app_new, "fault=nak app=1 mode=app"},
        {"nak 2 4", false, {k_boot_ok, {k_ok, k_ok, 0xF1, 0xF1, 0xF1, 0xF1}, {}}, loader, "fault=nak app=0 mode=boot"},
        {"mute-after 2", false, {k_boot_ok, {k_ok, k_ok, k_none}, {}}, {}, "fault=mute-after app=0 mode=boot"},
        {"no-verdict", false, {k_boot_ok, {k_ok, k_ok, k_ok}, {}}, loader, "fault=no-verdict app=0 mode=boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.wrong_sum ? " wrong sum" : ""));
        Rig rig;
        ASSERT_TRUE(rig.ok());
        rig.epld.select(1);
        ASSERT_EQ(rig.sim.ctl(std::string("fault 1 ") + c.fault), "OK\n");
        Transfer t = program(rig, im, (uint16_t)(sum16(im) + (c.wrong_sum ? 1 : 0)));
        EXPECT_EQ(t.boot, c.expect.boot);
        EXPECT_EQ(t.acks, c.expect.acks);
        EXPECT_EQ(t.verdict, c.expect.verdict);
        Bytes id = rig.ask(0x00, {0x01}, 500);
        EXPECT_EQ(Bytes(id.begin(), id.begin() + std::min<size_t>(id.size(), 5)), c.identity);
        std::string line = rig.card_line(1);
        EXPECT_EQ(line.substr(line.size() - std::string(c.state).size()), c.state) << line;
    }
}

TEST(SimBoot, PacketChecksLineHandlingAndPower) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.epld.select(1);
    const Bytes im = image(1100, 41, 0x32, 1);
    // The application knows neither file information nor reset; leaving boot mode is a no-op.
    EXPECT_EQ(rig.ask(0x20, file_info(1100, sum16(im)), 300), Bytes{});
    EXPECT_EQ(rig.ask(0x20, {0x00, 0x03}), (Bytes{0x00, k_ok, 0x03}));
    EXPECT_EQ(rig.ask(0x20, {0x00, 0x01}), k_boot_ok);
    // In its boot loader the card answers its identity (version 0.0.0) and nothing but 0x20.
    EXPECT_EQ(rig.ask(0x00, {0x01}), (Bytes{0x01, 41, 0x00, 0x10, 0x00}));
    EXPECT_EQ(rig.ask(0x12, {0x01}, 300), Bytes{});
    EXPECT_EQ(rig.ask(0x20, {0x04, 0x02}), (Bytes{0x04, 0x02, 0x00, 0x00}));
    // Before any erase the application is still valid: leaving works.
    EXPECT_EQ(rig.ask(0x20, {0x00, 0x03}), (Bytes{0x00, k_ok, 0x03}));
    EXPECT_EQ(rig.ask(0x12, {0x01}), (Bytes{0xE0, 0xE0}));
    EXPECT_EQ(rig.ask(0x20, {0x00, 0x01}), k_boot_ok);

    // Bad file information: size 0, a number not nibble-split.
    EXPECT_EQ(rig.ask(0x20, file_info(0, 0)), (Bytes{0x01, 0xF1}));
    Bytes broken = file_info(1100, sum16(im));
    broken[2] = 0x44;
    EXPECT_EQ(rig.ask(0x20, broken), (Bytes{0x01, 0xF1}));
    EXPECT_EQ(rig.ask(0x20, file_info(1100, sum16(im))), (Bytes{0x01, k_ok}));

    Bytes bad = packet(im, 0);
    bad[511] ^= 1;
    EXPECT_EQ(rig.put(bad), 0xF1);            // wrong packet sum
    EXPECT_EQ(rig.put(packet(im, 1)), 0xF2);  // out of order
    EXPECT_EQ(rig.put(packet(im, 0)), k_ok);
    EXPECT_EQ(rig.put(packet(im, 0)), k_ok);  // sent again: taken once
    // A request frame between packets is answered; leaving is refused now that memory is erased.
    EXPECT_EQ(rig.ask(0x20, {0x00, 0x03}), (Bytes{0x00, 0xF1, 0x01}));
    EXPECT_EQ(rig.ask(0x20, file_info(1100, sum16(im))), (Bytes{0x01, k_ok}));  // starts over
    EXPECT_EQ(rig.put(packet(im, 0)), k_ok);
    // Half a packet, then silence: dropped without an answer; the whole packet is taken afterwards.
    Bytes p1 = packet(im, 1);
    rig.uart.raw(Bytes(p1.begin(), p1.begin() + 100));
    EXPECT_EQ(rig.uart.recv(1, 400), Bytes{});
    EXPECT_EQ(rig.put(p1), k_ok);

    // Power cut by the EPLD mid-transfer: back in the boot loader, the transfer gone.
    rig.epld.power(0, 0xFE);
    rig.epld.power(0, 0xFF);
    EXPECT_EQ(rig.put(packet(im, 2)), k_none);
    EXPECT_EQ(rig.ask(0x00, {0x01}), (Bytes{0x01, 41, 0x00, 0x10, 0x00}));
    // The control socket's power switch does the same; an unpowered card is silent.
    EXPECT_EQ(rig.sim.ctl("card power 1 off"), "OK\n");
    EXPECT_EQ(rig.ask(0x00, {0x01}, 300), Bytes{});
    EXPECT_NE(rig.card_line(1).find("powered=0"), std::string::npos);
    EXPECT_EQ(rig.sim.ctl("card power 1 on"), "OK\n");

    // A whole transfer after all that succeeds; the reset starts the new image.
    Transfer t = program(rig, im, sum16(im));
    EXPECT_EQ(t.verdict, k_pass);
    EXPECT_EQ(rig.ask(0x00, {0x01}).size(), 5u + 18u);  // application again, with its sub-functions
    EXPECT_EQ(rig.ask(0x20, {0x04, 0x02}), (Bytes{0x04, 0x02, 0x32, 0x01}));

    // Mute-after: silent to everything until the power returns.
    ASSERT_EQ(rig.sim.ctl("fault 1 mute-after 1"), "OK\n");
    t = program(rig, im, sum16(im));
    EXPECT_EQ(t.acks, (std::vector<uint8_t>{k_ok, k_none}));
    EXPECT_EQ(rig.ask(0x00, {0x01}, 300), Bytes{});
    EXPECT_EQ(rig.sim.ctl("card power 1 off"), "OK\n");
    EXPECT_EQ(rig.sim.ctl("card power 1 on"), "OK\n");
    EXPECT_EQ(rig.ask(0x00, {0x01}), (Bytes{0x01, 41, 0x00, 0x10, 0x00}));

    // Control requests that make no sense are refused.
    for (const char* bad_req : {"fault 1 nak 1 0", "fault 1 nak 1 2 3", "fault 1 mute-after 0", "fault 1 ack-lost x",
                                "fault 1 verdict 3", "card power 1", "card power 1 dim", "card power 17 off"})
        EXPECT_EQ(rig.sim.ctl(bad_req).compare(0, 4, "ERR "), 0) << bad_req;
}

TEST(SimBoot, ImageAndValidityKeptAcrossRestarts) {
    char tmpl[] = "/tmp/simbootXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    const Bytes im = image(600, 42, 0x45, 9);
    {
        Rig rig(dir);
        ASSERT_TRUE(rig.ok());
        rig.epld.select(5);
        EXPECT_EQ(program(rig, im, (uint16_t)(sum16(im) + 1)).verdict, k_fail);
        rig.sim.stop();
    }
    {
        Rig rig(dir);  // a failed card comes back in its boot loader
        ASSERT_TRUE(rig.ok());
        rig.epld.select(5);
        EXPECT_EQ(rig.ask(0x00, {0x01}), (Bytes{0x01, 42, 0x00, 0x10, 0x00}));
        EXPECT_NE(rig.card_line(5).find("app=0 mode=boot"), std::string::npos);
        EXPECT_EQ(program(rig, im, sum16(im)).verdict, k_pass);
        rig.sim.stop();
    }
    {
        Rig rig(dir);  // and the programmed one with its new image
        ASSERT_TRUE(rig.ok());
        rig.epld.select(5);
        Bytes id = rig.ask(0x00, {0x01});
        ASSERT_GE(id.size(), 5u);
        EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{0x01, 42, 0x45, 0x10, 9}));
        EXPECT_NE(rig.card_line(5).find("version=4.5.9 link=single present=1 powered=1 fault=none app=1 mode=app"),
                  std::string::npos);
        rig.sim.stop();
    }
    std::filesystem::remove_all(dir);
}

TEST(SimBoot, LineRateCarriesPacketsAndAcknowledgements) {
    Rig rig("", {"--line-rate"});
    ASSERT_TRUE(rig.ok());
    rig.epld.select(200);
    const Bytes im = image(1500, 43, 0x11, 2);
    Transfer t = program(rig, im, sum16(im));
    EXPECT_EQ(t.acks, (std::vector<uint8_t>{k_ok, k_ok, k_ok}));
    EXPECT_EQ(t.verdict, k_pass);
    Bytes id = rig.ask(0x00, {0x01});
    ASSERT_GE(id.size(), 5u);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{0x01, 43, 0x11, 0x10, 2}));
    // The frame log shows packets as requests and acknowledgements as answers.
    std::string frames = rig.sim.ctl("frames");
    EXPECT_NE(frames.find(" 200 rep 5F 2F 05 FA 00 00 00 02 0F\n"), std::string::npos);
    EXPECT_NE(frames.find(" 200 req 00 00 00 02 "), std::string::npos);
}

TEST(SimBoot, NegotiatedChipTransferLeavesTheApplicationRunning) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.epld.select(5);
    const Bytes im = image(9000, 0x55, 0x66, 0x77);  // three packets of 4096 bytes
    // Line speed and buffer size: listed, set; an id not listed is refused.
    rig.uart.send(0x20, {0x0A, 0x00}, 0xA5);
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x0A, 0x00, 1, 2, 3, 4, 5, 6}));
    rig.uart.send(0x20, {0x0A, 0x01, 5}, 0xA5);
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x0A, k_ok}));
    // From now on the card hears 115200 baud only.
    EXPECT_EQ(rig.ask(0x00, {0x01}, 500), Bytes{});
    rig.uart.speed(B115200);
    rig.uart.send(0x20, {0x0A, 0x01, 9}, 0xA5);
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x0A, 0xF1}));
    // The fixed segment opens the chip session, custom segments follow; a bad first one is refused.
    EXPECT_EQ(rig.ask(0x20, {0x05, 1, 2, 3}), (Bytes{0x05, 0xF1, 0x00}));
    Bytes fixed(65, 0x00);
    fixed[0] = 0x05;
    fixed[1 + 9] = 2;  // platform 2
    fixed[1 + 17] = 0x40;
    EXPECT_EQ(rig.ask(0x20, fixed), (Bytes{0x05, k_ok, 0x01}));
    EXPECT_EQ(rig.ask(0x20, {0x05, 0x11, 0x22}), (Bytes{0x05, k_ok, 0x01}));
    // No buffer size was set: the card reads packets of its largest buffer, 4096 + 5 bytes.
    EXPECT_EQ(rig.ask(0x20, file_info(9000, sum16(im), 0x40)), (Bytes{0x01, k_ok}));
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(rig.put(packet(im, n, 4101)), k_ok) << n;
    EXPECT_EQ(rig.uart.reply(), k_pass);
    // The reset with the start address is answered by the second verdict.
    Bytes reset{0x03};
    put32(reset, 0x40);
    EXPECT_EQ(rig.ask(0x20, reset), (Bytes{0x06, k_ok, 0x00}));
    // The card's own application never stopped and keeps its version.
    Bytes id = rig.ask(0x00, {0x01});
    ASSERT_GE(id.size(), 5u);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{0x01, 42, 0x10, 0x10, 3}));
    EXPECT_NE(rig.card_line(5).find("app=1 mode=app"), std::string::npos);
    // A chip image that fails its verdict is not started: the reset gets no answer.
    EXPECT_EQ(rig.ask(0x20, fixed), (Bytes{0x05, k_ok, 0x01}));
    rig.uart.send(0x20, {0x08, 0x01, 0x01}, 0xA5);  // 1024-byte buffers
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x08, k_ok}));
    EXPECT_EQ(rig.ask(0x20, file_info(900, (uint16_t)(sum16(Bytes(im.begin(), im.begin() + 900)) + 1), 0x40)),
              (Bytes{0x01, k_ok}));
    EXPECT_EQ(rig.put(packet(Bytes(im.begin(), im.begin() + 900), 0, 1029)), k_ok);
    EXPECT_EQ(rig.uart.reply(), k_fail);
    EXPECT_EQ(rig.ask(0x20, reset, 500), Bytes{});
}

TEST(SimBoot, ChipFaultsRefuseSpeedSegmentOrVerdict) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.epld.select(5);
    Bytes fixed(65, 0x00);
    fixed[0] = 0x05;
    fixed[1 + 9] = 2;
    fixed[1 + 17] = 0x40;
    // A refused speed leaves the card at 19200, where it still answers.
    ASSERT_EQ(rig.sim.ctl("fault 5 speed-refuse"), "OK\n");
    rig.uart.send(0x20, {0x0A, 0x01, 5}, 0xA5);
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x0A, 0xF1}));
    rig.uart.send(0x20, {0x0A, 0x01, 2}, 0xA5);
    EXPECT_EQ(rig.uart.reply(), (Bytes{0x0A, k_ok}));
    EXPECT_FALSE(rig.ask(0x00, {0x01}).empty());
    // A refused segment ends the session: file information is not taken afterwards.
    for (const char* k : {"0", "1"}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(rig.sim.ctl(std::string("fault 5 segment-refuse ") + k), "OK\n");
        const Bytes refused{0x05, 0xF1, 0x00};
        if (*k == '0') {
            EXPECT_EQ(rig.ask(0x20, fixed), refused);
        } else {
            EXPECT_EQ(rig.ask(0x20, fixed), (Bytes{0x05, k_ok, 0x01}));
            EXPECT_EQ(rig.ask(0x20, {0x05, 0x11, 0x22}), refused);
        }
        EXPECT_EQ(rig.ask(0x20, file_info(900, 1, 0x40), 500), Bytes{});
    }
    // No verdict: the bytes are all acknowledged, then nothing; the reset starts no image.
    const Bytes im = image(900, 0x55, 0x66, 0x77);
    ASSERT_EQ(rig.sim.ctl("fault 5 no-verdict"), "OK\n");
    EXPECT_EQ(rig.ask(0x20, fixed), (Bytes{0x05, k_ok, 0x01}));
    EXPECT_EQ(rig.ask(0x20, file_info(900, sum16(im), 0x40)), (Bytes{0x01, k_ok}));
    EXPECT_EQ(rig.put(packet(im, 0, 4101)), k_ok);
    EXPECT_EQ(rig.uart.reply(500), Bytes{});
    Bytes reset{0x03};
    put32(reset, 0x40);
    EXPECT_EQ(rig.ask(0x20, reset, 500), Bytes{});
    EXPECT_NE(rig.card_line(5).find("app=1 mode=app"), std::string::npos);
}
