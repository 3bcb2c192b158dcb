// Switching engine, change broadcast, presets and device state against the
// chassis simulator: what the crosspoint chip and the cards see, what the
// model says, and the notifications an ASCII port receives. Runs in the
// sandbox (fixed nodes, /nandflash and /tmp are private there).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "device_sim_fixture.h"
#include "mox_ctc.h"
#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_devstate.h"
#include "mox_devswitch.h"
#include "mox_devupdate.h"
#include "mox_macro.h"
#include "mox_matrix.h"
#include "mox_prtl_q3.h"
#include "mox_serial.h"

namespace {

using mox_test::SimProcess;

const int kWaitMs = 20000;

std::map<int, int> chip_routes(SimProcess& sim)
{
    std::map<int, int> m;
    for (const std::string& l : sim.ctl("routes")) {
        std::istringstream ss(l);
        int out = 0, in = 0;
        if (ss >> out >> in)
            m[out] = in;
    }
    return m;
}

int model_route(int out)
{
    uint8_t in = 0;
    mox_dev_outport_get_sw_phy_inid(static_cast<uint8_t>(out), &in);
    return in;
}

// Every active output: the chip carries what the model says.
void expect_chip_matches_model(SimProcess& sim, const char* step)
{
    std::map<int, int> chip = chip_routes(sim);
    ASSERT_FALSE(chip.empty()) << step;
    for (int out = 1; out <= dev_get_total_active_number_out(); out++)
        EXPECT_EQ(chip[out], model_route(out)) << step << ": output " << out;
}

bool copy_file(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    if (in == nullptr)
        return false;
    unlink(to);
    FILE* out = fopen(to, "wb");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    fclose(in);
    return fclose(out) == 0;
}

std::string read_until(int fd, const std::string& until)
{
    std::string got;
    for (int waited = 0; waited < kWaitMs && got.find(until) == std::string::npos;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else
            waited += 100;
    }
    return got;
}

// Refresh steps of the main loop until pred holds (at most max_steps).
template <typename Pred>
int refresh_until(Pred pred, int max_steps)
{
    for (int k = 0; k < max_steps; k++) {
        if (pred())
            return k;
        mox_dst_auto_refresh_device();
    }
    return pred() ? max_steps : -1;
}

// Chip register writes decoded from the EPLD latch writes of the register
// log: the data bus (0x0F6) is latched by a strobe falling to 0x00; a
// control latch ending in 0x3F completes one write.
struct ChipWrite {
    int chip, reg, value;
};

std::vector<ChipWrite> chip_writes(SimProcess& sim)
{
    std::vector<ChipWrite> out;
    int bus = 0xFF;
    std::map<int, int> latched;
    for (const std::string& l : sim.ctl("reglog")) {
        std::istringstream ss(l);
        std::string seq, a, v;
        ss >> seq >> a >> v;
        int addr = static_cast<int>(strtol(a.c_str(), nullptr, 16));
        int val = static_cast<int>(strtol(v.c_str(), nullptr, 16));
        if (addr == 0x0F6) {
            bus = val;
            continue;
        }
        if (addr < 0x0F0 || addr > 0x0F5 || val != 0x00)
            continue;
        latched[addr] = bus;
        int base = addr < 0x0F3 ? 0x0F0 : 0x0F3;
        if (addr == base + 2 && (bus & 0x3F) == 0x3F)
            out.push_back({base == 0x0F0 ? 0 : 1, ((bus >> 6) << 8) | latched[base + 1], latched[base]});
    }
    return out;
}

// Input pipe writes (registers 256 + pipe) of chip 0: pipe -> enabled (bit 0).
std::vector<std::pair<int, bool>> input_pipe_writes(SimProcess& sim)
{
    std::vector<std::pair<int, bool>> out;
    for (const ChipWrite& w : chip_writes(sim))
        if (w.chip == 0 && w.reg >= 256)
            out.emplace_back(w.reg - 256, (w.value & 1) != 0);
    return out;
}

class DeviceState : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(MOX_SIM_PATH).empty())
            GTEST_SKIP() << "the simulator is not part of this build";
        ASSERT_TRUE(sim_.start(box(), chassis())) << "mox_sim did not come up";
        mkdir("/nandflash/vantacore", 0755);
        mkdir("/nandflash/vantacore/db", 0755);
        ASSERT_TRUE(copy_file(MOX_TEST_FACTORY_DB, MOX_DB_FILE));
        unlink(MOX_DST_FACTORY_FLAG_FILE);
        ASSERT_EQ(0, mox_dst_class_init());
        ASSERT_EQ(1, mox_db_is_active());
    }
    void TearDown() override
    {
        mox_dst_class_destroy();
        sim_.stop();
    }
    virtual int box() const { return 16; }
    // Chassis JSON text; empty: the simulator's built-in chassis.
    virtual std::string chassis() const { return std::string(); }

    // A user serial port with the ASCII protocol on a pty: the test holds
    // the master and reads what the daemon writes there. Returns the master.
    static int open_ascii_port()
    {
        mox_ctc_init(0);
        mox_prtl_register(em_prtl_type_q3, mox_prtl_q3_init, mox_prtl_q3_destroy);
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return -1;
        struct termios tio;
        tcgetattr(master, &tio);
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
        int slave = -1;
        if (mox_buart_open_path(ptsname(master), &slave) != 0)
            return -1;
        UART_PARAM up = {115200, em_uart_param_parity_N, em_uart_param_databits_8,
                         em_uart_param_stopbits_1};
        mox_buart_set_param(slave, up);
        if (mox_ctc_create(slave, em_port_type_uart, &up) == pthread_t{0})
            return -1;
        return master;
    }

    SimProcess sim_;
};

class DeviceStateBox : public DeviceState, public ::testing::WithParamInterface<int> {
protected:
    int box() const override { return GetParam(); }
};

TEST_P(DeviceStateBox, ChipFollowsSingleBatchedAndPresetRoutes)
{
    int outs = dev_get_total_active_number_out();
    ASSERT_EQ(box() + 1, outs);
    // Start-up restored the factory routes: output n from input n.
    for (int out = 1; out <= outs; out++)
        ASSERT_EQ(out, model_route(out));
    expect_chip_matches_model(sim_, "start-up");

    EXPECT_EQ(0, mox_dsw_pair(2, 5));
    EXPECT_EQ(5, model_route(2));
    expect_chip_matches_model(sim_, "single route");

    const uint8_t pairs[] = {1, 3, 4, 3, static_cast<uint8_t>(outs), 2, static_cast<uint8_t>(box()), 1};
    EXPECT_EQ(0, mox_dsw_npair(pairs, sizeof pairs));
    EXPECT_EQ(3, model_route(1));
    EXPECT_EQ(2, model_route(outs));
    expect_chip_matches_model(sim_, "batch");

    const uint8_t ins[] = {7, 8, 9};
    EXPECT_EQ(2, mox_dsw_serial(static_cast<uint8_t>(outs - 1), ins, 3));
    EXPECT_EQ(0, mox_dsw_serial(3, ins, 3));
    expect_chip_matches_model(sim_, "serial");

    ASSERT_EQ(0, mox_dsw_map());
    ASSERT_EQ(0, mox_mac_swmac_setusing(1));
    ASSERT_EQ(0, mox_dsw_all(3));
    for (int out = 1; out <= outs; out++)
        ASSERT_EQ(3, model_route(out));
    expect_chip_matches_model(sim_, "all");
    ASSERT_EQ(0, mox_mac_swmac_using(1));
    for (int out = 1; out <= outs; out++)
        EXPECT_EQ(out, model_route(out));
    expect_chip_matches_model(sim_, "preset recall");

    ASSERT_EQ(0, mox_dsw_all(0));
    std::map<int, int> chip = chip_routes(sim_);
    EXPECT_EQ(static_cast<size_t>(box() + 1), chip.size());
    for (const auto& r : chip)
        EXPECT_EQ(0, r.second) << "output " << r.first;
}

INSTANTIATE_TEST_SUITE_P(Boxes, DeviceStateBox, ::testing::Values(16, 32, 64));

TEST_P(DeviceStateBox, AllFromAnInputBeyondTheActiveOnesSwitchesNothing)
{
    ASSERT_EQ(0, mox_dsw_map());
    sim_.ctl("reglog clear");
    sim_.ctl("frames clear");
    EXPECT_EQ(1, mox_dsw_all(static_cast<uint8_t>(dev_get_total_active_number_in() + 1)));
    EXPECT_TRUE(sim_.ctl("reglog").empty());
    EXPECT_TRUE(sim_.ctl("frames").empty());
    for (int out = 1; out <= dev_get_total_active_number_out(); out++)
        EXPECT_EQ(out, model_route(out));
}

// Input board 1 is a double-link card.
class DeviceStateDoubleLink : public DeviceStateBox {
protected:
    std::string chassis() const override
    {
        return "{\"box\": " + std::to_string(box()) +
               ", \"cards\": [{\"slot\": 2, \"link\": \"double\", \"ports\": " +
               std::to_string(box() / 16) + "}]}";
    }
};

// Closing an input (around an EDID write) disables exactly the pipe rows its
// routes use, and opening it enables the same rows again.
TEST_P(DeviceStateDoubleLink, InputPipesClosedAndOpenedAreThePortsOwnRows)
{
    const int pb = box() / 8;
    // Pipes of each row, in the order start-up enables rows 1 ... ports + 1.
    sim_.ctl("reglog clear");
    ASSERT_EQ(0, mox_dsw_close_all_port(0));
    std::map<int, int> row_of_pipe;
    const size_t per_row = box() == 64 ? 2 : 4;
    std::vector<std::pair<int, bool>> all = input_pipe_writes(sim_);
    ASSERT_EQ(per_row * static_cast<size_t>(box() + 2), all.size());
    for (size_t k = 0; k < all.size(); k++)
        row_of_pipe[all[k].first] = static_cast<int>(k / per_row);

    struct Case {
        const char* name;
        int port;
        bool fewer_active;  // the active inputs one board short
        std::vector<int> rows;
    };
    const std::vector<Case> cases = {
        {"single link, first position", 1, false, {1}},
        {"single link, last position", pb, false, {pb}},
        {"double link, first position", pb + 1, false, {pb + 1, pb + 2}},
        {"double link, second position", pb + 2, false,
         pb > 2 ? std::vector<int>{pb + 3, pb + 4} : std::vector<int>{}},
        {"test port", box() + 1, false, {box() + 1}},
        {"test port, fewer active inputs", box() - pb + 1, true, {box() + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fewer_active) {
            ASSERT_EQ(0, mox_dst_set_device_io(static_cast<uint8_t>(box() - pb + 1),
                                               static_cast<uint8_t>(box() + 1)));
        }
        uint8_t out_row = 0, in_row = 0, mode = 0;
        int refused = mox_dsw_switch_preprocess(0, static_cast<uint8_t>(c.port), &out_row, &in_row,
                                                &mode, 0);
        std::vector<int> engine;
        if (refused == 0) {
            engine.push_back(in_row);
            if (mode & em_dsw_link_IDOS)
                engine.push_back(in_row + 1);
        }
        EXPECT_EQ(c.rows, engine) << "rows of the switching engine";

        for (bool open : {false, true}) {
            sim_.ctl("reglog clear");
            if (open)
                mox_dsw_open_port(0, static_cast<uint8_t>(c.port));
            else
                mox_dsw_close_port(0, static_cast<uint8_t>(c.port));
            std::vector<int> rows;
            for (const auto& w : input_pipe_writes(sim_)) {
                EXPECT_EQ(open, w.second) << "pipe " << w.first;
                int row = row_of_pipe.count(w.first) ? row_of_pipe[w.first] : -1;
                if (rows.empty() || rows.back() != row)
                    rows.push_back(row);
            }
            EXPECT_EQ(c.rows, rows) << (open ? "opened" : "closed");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boxes, DeviceStateDoubleLink, ::testing::Values(16, 32, 64));

TEST_F(DeviceState, RouteAlreadyCarriedSendsNothing)
{
    ASSERT_EQ(0, mox_dsw_pair(3, 7));
    sim_.ctl("frames clear");
    sim_.ctl("reglog clear");
    EXPECT_EQ(MOX_DSW_SAME_ROUTE, mox_dsw_pair(3, 7));
    EXPECT_TRUE(sim_.ctl("frames").empty());
    EXPECT_TRUE(sim_.ctl("reglog").empty());
}

TEST_F(DeviceState, SwitchReadyInterleavedAcrossOutputCards)
{
    sim_.ctl("frames clear");
    ASSERT_EQ(0, mox_dsw_all(0));
    // (slot, card port id) of every switch-ready request, in order.
    std::vector<std::pair<int, int>> got;
    for (const std::string& l : sim_.ctl("frames")) {
        std::istringstream ss(l);
        std::string seq, slot, dir, eb, addr, id, n, port;
        ss >> seq >> slot >> dir >> eb >> addr >> id >> n >> port;
        if (dir == "req" && id == "0D")
            got.emplace_back(std::stoi(slot), static_cast<int>(strtol(port.c_str(), nullptr, 16)));
    }
    // First ports of all eight output cards (and the test port), then the
    // second ports.
    const int slots[] = {5, 6, 7, 8, 13, 14, 15, 16};
    std::vector<std::pair<int, int>> want;
    for (int s : slots)
        want.emplace_back(s, 0);
    want.emplace_back(200, 0);
    for (int s : slots)
        want.emplace_back(s, 1);
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(want[k].first, got[k].first) << "request " << k;
        if (want[k].first != 200) {
            EXPECT_EQ(want[k].second, got[k].second) << "request " << k;
        }
    }
}

TEST_F(DeviceState, NotificationsReachAnAsciiPort)
{
    int fd = open_ascii_port();
    ASSERT_GE(fd, 0);
    std::string hello = read_until(fd, "~Protocol Start.\r\n");
    EXPECT_EQ(0u, hello.find("\r\nVelmar Electronics LTD.XQ-1616ZJ-WM Version 06.06.0001 \r\nVID 1>1,2>2,"));
    EXPECT_NE(std::string::npos, hello.find("16>16,17>17\r\n~Protocol Start.\r\n"));

    // The simulator's cards start with signals and displays: take them away
    // first, then a signal appears on input 3 and a display on output 2.
    sim_.ctl("signal 3 off");
    sim_.ctl("display 2 disconnect");
    ASSERT_GE(refresh_until([] { return mox_dev_inport_is_signal_active(3) == 0 &&
                                        mox_dev_outport_is_load_active(2) == 0; }, 40), 0);
    sim_.ctl("signal 3 on");
    std::string got;
    ASSERT_GE(refresh_until([&] { return mox_dev_inport_is_signal_active(3) == 1; }, 40), 0);
    got = read_until(fd, "~01@SIGNAL 3,1\r\n");
    EXPECT_NE(std::string::npos, got.find("~01@SIGNAL 3,1\r\n")) << got;

    sim_.ctl("display 2 connect");
    ASSERT_GE(refresh_until([&] { return mox_dev_outport_is_load_active(2) == 1; }, 40), 0);
    got = read_until(fd, "~01@DISPLAY 2,1\r\n~01@DISPLAY 2,2\r\n");
    EXPECT_NE(std::string::npos, got.find("~01@DISPLAY 2,1\r\n~01@DISPLAY 2,2\r\n")) << got;

    sim_.ctl("signal 3 off");
    ASSERT_GE(refresh_until([&] { return mox_dev_inport_is_signal_active(3) == 0; }, 40), 0);
    got = read_until(fd, "~01@SIGNAL 3,0\r\n");
    EXPECT_NE(std::string::npos, got.find("~01@SIGNAL 3,0\r\n")) << got;
    // Output 3 carries input 3 whose signal is gone: the chip blanks it,
    // the model keeps the route.
    EXPECT_EQ(3, model_route(3));
    EXPECT_EQ(0, chip_routes(sim_)[3]);

    // Texts of the route and EDID notices.
    const uint8_t one[] = {5, 2};
    mox_dup_bcast_switch_Mutil(one, 2);
    mox_dup_bcast_edid_cpedid(0, 3, 10);
    mox_dup_bcast_prst(em_macro_save, 4);
    got = read_until(fd, "~01@PRST-STO 4\r\n");
    EXPECT_NE(std::string::npos,
              got.find("~01@VID 2>5 \r\n~01@CPEDID 0,3,0,0x200\r\n~01@PRST-STO 4\r\n"))
        << got;
}

// A stored preset is acknowledged (and announced) only once it is in the
// database: a daemon killed right after the reply must not lose it, and a
// store that fails is answered with an error, not with success.
TEST_F(DeviceState, PresetStoreIsAnsweredOnlyOnceStored)
{
    int fd = open_ascii_port();
    ASSERT_GE(fd, 0);
    read_until(fd, "~Protocol Start.\r\n");
    ASSERT_EQ(12, write(fd, "#PRST-STO 3\r", 12));
    std::string got = read_until(fd, "~01@PRST-STO 3\r\n");
    ASSERT_NE(std::string::npos, got.find("~01@PRST-STO 3\r\n")) << got;
    EXPECT_EQ(1, mox_mac_swmac_is_active_video(3));

    mox_db_class_destroy();  // the database cannot be written any more
    ASSERT_EQ(12, write(fd, "#PRST-STO 4\r", 12));
    got = read_until(fd, "\r\n");
    EXPECT_EQ("~01@PRST-STO ERR 034\r\n", got);
    ASSERT_EQ(0, mox_db_class_init());
    EXPECT_EQ(0, mox_mac_swmac_is_active_video(4));
    close(fd);
}

// A route is acknowledged only once it is carried and stored: at the moment
// the reply arrives, the chip and the database already hold it (a daemon
// killed right after the reply must come back with it).
TEST_F(DeviceState, RouteIsAnsweredOnlyOnceCarriedAndStored)
{
    int fd = open_ascii_port();
    ASSERT_GE(fd, 0);
    read_until(fd, "~Protocol Start.\r\n");
    for (int in : {5, 7, 2}) {
        std::string cmd = "#VID " + std::to_string(in) + ">6\r";
        ASSERT_EQ(static_cast<ssize_t>(cmd.size()), write(fd, cmd.data(), cmd.size()));
        std::string reply = "~01@VID " + std::to_string(in) + ">6 \r\n";
        std::string got = read_until(fd, reply);
        ASSERT_NE(std::string::npos, got.find(reply)) << got;
        int stored = 0;
        ASSERT_EQ(0, mox_db_query_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, 6, &stored));
        EXPECT_EQ(in, stored);
        EXPECT_EQ(in, model_route(6));
    }
    close(fd);
}

TEST_F(DeviceState, SilentCardTurnsToErrorAndIsAttachedAgain)
{
    BOARD_ONLINE st = em_board_online_N;
    ASSERT_EQ(0, mox_dev_board_get_online(0, 2, &st));
    ASSERT_EQ(em_board_online_Y, st);
    sim_.ctl("fault 3 silent");  // slot 3: input board 2
    int fails = 0;
    while (fails < 40) {
        mox_dst_refresh_inboard(2);
        fails++;
        mox_dev_board_get_online(0, 2, &st);
        if (st == em_board_online_ERROR)
            break;
    }
    EXPECT_EQ(em_board_online_ERROR, st);
    EXPECT_GE(fails, 14);
    EXPECT_LE(fails, 16);

    // In error state the card is left alone, the steps are counted.
    sim_.ctl("fault 3 none");
    sim_.ctl("frames clear");
    int steps = 0;
    while (steps < 80) {
        mox_dst_refresh_inboard(2);
        steps++;
        mox_dev_board_get_online(0, 2, &st);
        if (st == em_board_online_Y)
            break;
    }
    EXPECT_EQ(em_board_online_Y, st);
    EXPECT_GE(steps, 30);
    EXPECT_LE(steps, 55);
}

TEST_F(DeviceState, PulledCardIsDetachedAndItsPortsDefaulted)
{
    sim_.ctl("signal 1 on");
    ASSERT_EQ(0, mox_dst_refresh_inboard(0));
    ASSERT_EQ(1, mox_dev_inport_is_signal_active(1));
    sim_.ctl("card remove 1");  // input board 0
    mox_dst_refresh_inboard(0);
    BOARD_ONLINE st = em_board_online_Y;
    mox_dev_board_get_online(0, 0, &st);
    EXPECT_EQ(em_board_online_N, st);
    uint8_t sig = 0xFF, type = 0;
    uint16_t src = 0;
    mox_dev_inport_get_signal_attribute(1, &sig);
    mox_dev_inport_get_edid_source(1, &src);
    mox_dev_board_get_type(0, 0, &type);
    EXPECT_EQ(0, sig);
    EXPECT_EQ(256, src);
    EXPECT_EQ(0, type);

    sim_.ctl("card remove 6");  // output board 1
    ASSERT_EQ(0, mox_dsw_pair(3, 9));
    mox_dst_refresh_outboard(1);
    EXPECT_EQ(0, model_route(3));
    EXPECT_EQ(3, mox_dst_get_board_active_flag(1, 0));
    EXPECT_EQ(0, mox_dst_get_board_active_flag(1, 1));
}

// The test board carries the test input too: pulling it takes that input's
// signal away and says so.
TEST_F(DeviceState, PulledTestBoardLosesItsInputSignal)
{
    int fd = open_ascii_port();
    ASSERT_GE(fd, 0);
    read_until(fd, "~Protocol Start.\r\n");
    const uint8_t test_in = static_cast<uint8_t>(dev_get_total_active_number_in());
    ASSERT_EQ(17, test_in);
    ASSERT_EQ(0, mox_dst_refresh_outboard(MOX_DEV_TEST_BOARD));
    ASSERT_EQ(1, mox_dev_inport_is_signal_active(test_in));
    mox_dup_bcast_check_change(2);

    sim_.ctl("card remove 200");
    mox_dst_refresh_outboard(MOX_DEV_TEST_BOARD);
    EXPECT_EQ(0, mox_dst_get_board_active_flag(1, MOX_DEV_TEST_BOARD));
    EXPECT_EQ(0, mox_dev_inport_is_signal_active(test_in));
    std::string got = read_until(fd, "~01@SIGNAL 17,0\r\n");
    EXPECT_NE(std::string::npos, got.find("~01@SIGNAL 17,0\r\n")) << got;
    close(fd);
}

TEST_F(DeviceState, RefreshCycleHasSeventeenSteps)
{
    int k = 0;
    while (mox_dst_auto_refresh_device() != 0)
        k++;
    // The step that returned 0 closes the cycle.
    EXPECT_EQ(16, k);
    EXPECT_EQ(0, mox_dst_get_autorefresh_counter());
}

TEST_F(DeviceState, RoutesAndPresetsSurviveARestart)
{
    const uint8_t pairs[] = {1, 4, 2, 4, 9, 12};
    ASSERT_EQ(0, mox_dsw_npair(pairs, sizeof pairs));
    ASSERT_EQ(0, mox_dup_db_update_outport(em_outp_dbup_swv, 0));
    const uint8_t preset[] = {2, 0xFF, 5};
    ASSERT_EQ(0, mox_mac_swmac_set(7, preset, sizeof preset));
    char text[MOX_DB_TEXT_MAX + 1];
    ASSERT_EQ(0, mox_db_query_string(em_db_t_macro, MOX_DB_F_MACRO_VIDEO, 7, text, sizeof text));
    EXPECT_STREQ("0102FF05FFFFFFFFFFFFFFFFFFFFFFFFFFFF", text);

    mox_dst_class_destroy();
    ASSERT_EQ(0, mox_dst_class_init());
    EXPECT_EQ(4, model_route(1));
    EXPECT_EQ(4, model_route(2));
    EXPECT_EQ(12, model_route(9));
    EXPECT_EQ(3, model_route(3));
    expect_chip_matches_model(sim_, "after restart");
    EXPECT_EQ(1, mox_mac_swmac_is_active_video(7));
    EXPECT_EQ(0, mox_mac_swmac_is_active_video(8));
    ASSERT_EQ(0, mox_mac_swmac_using(7));
    EXPECT_EQ(2, model_route(1));
    EXPECT_EQ(4, model_route(2));
    EXPECT_EQ(5, model_route(3));
    expect_chip_matches_model(sim_, "preset after restart");
    EXPECT_EQ(2, mox_mac_swmac_using(8));
}

TEST_F(DeviceState, PresetTextsOfOtherSizesAndGarbage)
{
    // A text longer than this box's record is read only as far as it goes.
    std::string longtext = "01" + std::string(2 * 100, '0');
    ASSERT_EQ(0, mox_db_update_string(em_db_t_macro, MOX_DB_F_MACRO_VIDEO, longtext.c_str(), 5));
    EXPECT_EQ(0, mox_mac_swmac_load(5, MOX_MAC_KIND_VIDEO));
    EXPECT_EQ(1, mox_mac_swmac_is_active_video(5));
    ASSERT_EQ(0, mox_db_update_string(em_db_t_macro, MOX_DB_F_MACRO_VIDEO, "01ZZ03", 6));
    EXPECT_EQ(2, mox_mac_swmac_load(6, MOX_MAC_KIND_VIDEO));
    EXPECT_EQ(2, mox_mac_swmac_using(6));
    EXPECT_EQ(1, mox_mac_swmac_using(0));
    EXPECT_EQ(1, mox_mac_swmac_using(61));
}

TEST_F(DeviceState, DeviceIoChangeKeepsTheBoardsWhole)
{
    EXPECT_EQ(2, mox_dst_set_device_io(17, 16));
    EXPECT_EQ(1, mox_dst_set_device_io(1, 16));
    ASSERT_EQ(0, mox_dst_set_device_io(13, 13));
    EXPECT_EQ(13, dev_get_total_active_number_in());
    uint8_t en = 0;
    dev_get_testboard_enable(&en);
    EXPECT_EQ(1, en);
    for (int out = 1; out <= 13; out++)
        EXPECT_EQ(out, model_route(out));
    int v = 0;
    ASSERT_EQ(0, mox_db_query_int(em_db_t_deviceobj, MOX_DB_F_DEV_ACTIN, 1, &v));
    EXPECT_EQ(12, v);
}

// ---- the matrix service ----------------------------------------------------

// What arrives on fd within ms.
std::string read_for(int fd, int ms)
{
    std::string got;
    for (int waited = 0; waited < ms; waited += 50) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

int stored_route(int out)
{
    int v = -1;
    mox_db_query_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, out, &v);
    return v;
}

// What the description file's hook saw when it was told: the routes carried
// and stored at that moment, and whatever the ASCII port had been sent by then.
struct FileTold {
    int calls = 0;
    std::map<int, int> model, stored;
    std::string announced;
};
FileTold g_told;
int g_told_fd = -1;

void file_hook(int what)
{
    if (what != MOX_MTX_CFG_ROUTES)
        return;
    g_told.calls++;
    for (int out = 1; out <= 16; out++) {
        g_told.model[out] = model_route(out);
        g_told.stored[out] = stored_route(out);
    }
    // Long enough for the delivery thread to pass on a line pushed before.
    g_told.announced += read_for(g_told_fd, 300);
}

class MatrixService : public DeviceState {
protected:
    void SetUp() override
    {
        DeviceState::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        fd_ = open_ascii_port();
        ASSERT_GE(fd_, 0);
        read_until(fd_, "~Protocol Start.\r\n");
        g_told = FileTold();
        g_told_fd = fd_;
        mox_mtx_set_cfgfile_fn(file_hook);
    }
    void TearDown() override
    {
        mox_mtx_set_cfgfile_fn(nullptr);
        if (fd_ >= 0)
            close(fd_);
        DeviceState::TearDown();
    }
    int fd_ = -1;
};

// Every route operation: switched and stored before the file is told, the
// file told before the announcement, and the announcement the client knows.
TEST_F(MatrixService, RoutesAreSwitchedStoredToldThenAnnounced)
{
    const uint8_t pairs[] = {2, 9, 4, 9};
    const uint8_t typed[] = {4, 7};
    const uint8_t stored[] = {0xFF, 3, 0xFF, 8};  // preset 5: outputs 2 and 4
    ASSERT_EQ(0, mox_mtx_preset_write(5, stored, sizeof stored, false));
    struct Case {
        const char* name;
        std::function<int()> call;
        std::map<int, int> routes;  // output -> input afterwards
        std::string line;           // announced
    } cases[] = {
        {"one", [] { return mox_mtx_route_one(6, 11, em_mtx_echo_others); }, {{6, 11}},
         "~01@VID 11>6\r\n"},
        {"many, pairs", [&] { return mox_mtx_route_many(pairs, sizeof pairs, nullptr, em_mtx_echo_others); },
         {{2, 9}, {4, 9}}, "~01@VID 9>2,9>4 \r\n"},
        {"many, client's text",
         [&] { return mox_mtx_route_many(typed, 2, "7>4", em_mtx_echo_others); }, {{4, 7}},
         "~01@VID 7>4\r\n"},
        {"all", [] { return mox_mtx_route_all(13, em_mtx_echo_others); }, {{1, 13}, {16, 13}},
         "~01@VID 13>*\r\n"},
        {"preset", [] { return mox_mtx_preset_recall(5, em_mtx_echo_others); }, {{1, 13}, {2, 3}, {4, 8}},
         "~01@PRST-RCL 5\r\n~01@VID 13>1,3>2,13>3,8>4,"},
    };
    for (const Case& c : cases) {
        g_told = FileTold();
        ASSERT_EQ(0, c.call()) << c.name;
        EXPECT_EQ(1, g_told.calls) << c.name;
        for (const auto& r : c.routes) {
            EXPECT_EQ(r.second, g_told.model[r.first]) << c.name << ": output " << r.first;
            EXPECT_EQ(r.second, g_told.stored[r.first]) << c.name << ": output " << r.first;
        }
        EXPECT_EQ("", g_told.announced) << c.name;
        std::string got = read_until(fd_, c.line);
        EXPECT_EQ(0u, got.find(c.line)) << c.name << ": " << got;
        expect_chip_matches_model(sim_, c.name);
    }
}

// The echo rule: a quiet change is carried, stored and written to the file
// but nobody hears of it; the producing port gets no echo of its own route,
// only its reply.
TEST_F(MatrixService, EchoRule)
{
    ASSERT_EQ(0, mox_mtx_route_one(3, 12, em_mtx_echo_silent));
    ASSERT_EQ(0, mox_mtx_route_all(2, em_mtx_echo_silent));
    EXPECT_EQ(2, g_told.calls);
    EXPECT_EQ(2, model_route(3));
    EXPECT_EQ(2, stored_route(3));
    EXPECT_EQ("", read_for(fd_, 500));

    g_told_fd = -1;  // the port's reply is read here, not by the hook
    ASSERT_EQ(9, write(fd_, "#VID 5>6\r", 9));
    EXPECT_EQ("~01@VID 5>6 \r\n", read_for(fd_, 1500));
    EXPECT_EQ(5, stored_route(6));
}

// A refused request changes nothing: no route, no store, no file, no word.
TEST_F(MatrixService, RefusedRequestsLeaveNothingHalfDone)
{
    const uint8_t good_then_bad[] = {2, 9, 4, 60};
    const uint8_t odd[] = {2, 9, 4};
    int rows = mox_dsw_get_row_number();
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    } cases[] = {
        {"output beyond the rows", [&] { return mox_mtx_route_one(static_cast<uint8_t>(rows + 1), 3, em_mtx_echo_others); },
         MOX_MTX_REFUSED},
        {"all from an inactive input", [] { return mox_mtx_route_all(40, em_mtx_echo_others); }, MOX_MTX_REFUSED},
        {"list with one bad pair", [&] { return mox_mtx_route_many(good_then_bad, 4, nullptr, em_mtx_echo_others); },
         MOX_MTX_REFUSED},
        {"list of odd length", [&] { return mox_mtx_route_many(odd, 3, nullptr, em_mtx_echo_others); },
         MOX_MTX_REFUSED},
        {"empty preset", [] { return mox_mtx_preset_recall(9, em_mtx_echo_others); }, 2},
        {"preset 0", [] { return mox_mtx_preset_recall(0, em_mtx_echo_others); }, 1},
    };
    std::map<int, int> model, stored;
    for (int out = 1; out <= 16; out++) {
        model[out] = model_route(out);
        stored[out] = stored_route(out);
    }
    for (const Case& c : cases) {
        g_told = FileTold();
        EXPECT_EQ(c.result, c.call()) << c.name;
        EXPECT_EQ(0, g_told.calls) << c.name;
        for (int out = 1; out <= 16; out++) {
            EXPECT_EQ(model[out], model_route(out)) << c.name << ": output " << out;
            EXPECT_EQ(stored[out], stored_route(out)) << c.name << ": output " << out;
        }
        expect_chip_matches_model(sim_, c.name);
    }
    EXPECT_EQ("", read_for(fd_, 500));

    // A preset that cannot be stored is not announced as stored.
    mox_db_class_destroy();
    EXPECT_NE(0, mox_mtx_preset_store(4, em_mtx_echo_others));
    ASSERT_EQ(0, mox_db_class_init());
    EXPECT_EQ(0, mox_mac_swmac_is_active_video(4));
    EXPECT_EQ("", read_for(fd_, 500));
    ASSERT_EQ(0, mox_mtx_preset_store(4, em_mtx_echo_others));
    EXPECT_EQ("~01@PRST-STO 4\r\n", read_until(fd_, "~01@PRST-STO 4\r\n"));
}

}  // namespace
