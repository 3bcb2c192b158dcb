/*
 * Brings the device up, restores stored settings and routes from the database, and keeps the board
 * model in step with the cards. mox_dst_class_init starts the subsystems in a fixed order and
 * reads the factory flag file to choose whether to power-cycle the cards. It then restores device,
 * input and output settings, with refresh passes between them. After start-up, each call to
 * mox_dst_auto_refresh_device handles one board. refresh_board decodes the board's activity code
 * and attaches, detaches, reads a status report or counts an error step. Reported signal changes
 * go to mox_dst_inport_signal_change, which passes HDCP state on to every output routed from that
 * input.
 */
#include "mox_devstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mox_basespp.h"
#include "mox_cardpipe.h"
#include "mox_dbase.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_devswitch.h"
#include "mox_devupdate.h"
#include "mox_exfunction.h"
#include "mox_file.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_macro.h"
#include "mox_net.h"
#include "mox_subprotocol.h"

#define DST_TAG "devstate"

namespace {

// Auto-refresh step counter, 0 to 16. Bits 4-3 choose the side and bits 2-0 the board: 0-7 are
// input boards 0-7, 8-15 are output boards 0-7, and 16 is the test board.
uint8_t m_mox_dst_autoreflash_flag = 0;
// Port count of the box: 16, 32 or 64. mox_dst_class_init sets it; until then it is 16. It caps
// stored active counts and stored routes.
int m_mox_dst_ports = 16;

const int k_reply_max = 160;

// Ports per board, as the model reports them. The 2 stands when the query leaves n alone, and a
// reported 0 also becomes 2. Callers multiply by this value and mox_dst_set_device_io takes a
// remainder by it, so it must never be 0.
uint8_t pboard()
{
    uint8_t n = 2;
    mox_dev_get_portmax_perboard(&n);
    return n == 0 ? 2 : n;
}

// Without the EPLD node there is no card to power or wait for.
bool hardware_present()
{
    return mox_bspp_is_open() == 1;
}

// Thin wrapper over the integer query. It returns 0 only when *v was filled, which is why every
// caller applies a value only on 0.
int db_int(int table, int field, int key, int* v)
{
    return mox_db_query_int(table, field, key, v);
}

// A failed exchange with board b: count it; once the board turns to error
// state, say so and call the board-change hook.
void count_failure(uint8_t ioflag, uint8_t b)
{
    // The count is added before the state is read. While the board stays in error state, every
    // further failure logs and calls the hook again, not only the first one.
    mox_dev_board_add_check_number(ioflag, b);
    BOARD_ONLINE st = em_board_online_N;
    mox_dev_board_get_online(ioflag, b, &st);
    if (st == em_board_online_ERROR) {
        MOX_LOG_ERR(DST_TAG, "UARTERROR_board: %d_%d", ioflag == 0 ? 0 : 1, b);
        mox_dup_bcast_board(ioflag, b);
    }
}

// An error-state card: count every refresh step (the model's own counter
// stops at 15) and, past the limit, let the next step attach it afresh.
void count_error_step(uint8_t ioflag, uint8_t b)
{
    // The count is widened to 16 bits before adding 1. Once it passes MOX_DST_ERROR_RETRY_STEPS,
    // the board goes back to em_board_online_N with count 0. Its activity code then drops from 5
    // to 1, and refresh_board attaches it afresh on the next step.
    uint16_t n = static_cast<uint16_t>(mox_dev_board_get_check_number(ioflag, b) + 1);
    if (n > MOX_DST_ERROR_RETRY_STEPS) {
        mox_dev_board_set_online(ioflag, b, em_board_online_N);
        mox_dev_board_set_check_number(ioflag, b, 0);
    } else {
        mox_dev_board_set_check_number(ioflag, b, n);
    }
}

// Status report of board b (signals of an input board, sinks of an output
// board) through its UART. A failed or empty report is logged and counted.
int board_report(uint8_t ioflag, uint8_t b, uint8_t* buf, int* len)
{
    const char* what = ioflag == 0 ? "CheckSignal" : "CheckSink";
    // Starts as a failure, so a pipe that does not open is logged and counted like a failed
    // exchange.
    int r = 3;
    {
        // The inner block ends the pipe object before logging and failure counting, so those run
        // with the board's pipe out of scope.
        MoxCardPipe pipe(ioflag, b);
        if (pipe.is_open())
            r = ioflag == 0 ? mox_sbprtl_get_inSinfor(buf, k_reply_max, len)
                            : mox_sbprtl_get_outLinfor(buf, k_reply_max, len);
    }
    // A report that succeeds with zero bytes is still a failure: there would be no port bytes to
    // apply.
    if (r != 0 || *len == 0) {
        if (r != 0)
            MOX_LOG_WARN(DST_TAG, "%s_Failed_Board_%d Command Relay Error!", what, b);
        else
            MOX_LOG_WARN(DST_TAG, "%s_Failed_Board_%d Command Relay Length Error!", what, b);
        count_failure(ioflag, b);
        return 2;
    }
    // One good report clears the board's failure count.
    mox_dev_board_set_check_number(ioflag, b, 0);
    return 0;
}

// One report byte per port of board b, to the side's change handler.
template <typename Change>
void apply_report(uint8_t ioflag, uint8_t b, const uint8_t* buf, int len, Change change)
{
    // Walks the shorter of the board's port count and the report length. The physical port is
    // pboard() * b + i + 1; for example, with 4 ports per board, board 2, byte 0 goes to port 9.
    // Ports beyond the side's active total are skipped.
    uint8_t count = 0;
    mox_dev_board_get_port_number(ioflag, b, &count);
    uint8_t total = ioflag == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
    for (int i = 0; i < count && i < len; i++) {
        int phy = pboard() * b + i + 1;
        if (phy <= total)
            change(static_cast<uint8_t>(phy), buf[i]);
    }
}

int refresh_signals(uint8_t b)
{
    // The test board has no input report of its own. Its single input, numbered as the last active
    // input, is handed signal byte 0x80. refresh_loads reaches this path after reading the test
    // board's sink report.
    if (b == MOX_DEV_TEST_BOARD) {
        mox_dst_inport_signal_change(dev_get_total_active_number_in(), 0x80);
        return 0;
    }
    uint8_t buf[k_reply_max];
    int len = 0;
    if (board_report(0, b, buf, &len) != 0)
        return 2;
    apply_report(0, b, buf, len, mox_dst_inport_signal_change);
    return 0;
}

void load_change(uint8_t phy, uint8_t v)
{
    // Nothing happens when the current value cannot be read or is unchanged. Only a real change is
    // stored, broadcast and logged.
    uint8_t s = 0;
    if (mox_dev_outport_get_load_attribute(phy, &s) != 0 || s == v)
        return;
    mox_dev_outport_set_load_attribute(phy, v);
    mox_dup_bcast_check_change_outloading(phy);
    MOX_LOG_NOTICE(DST_TAG, "Sink_Change: %d_%02X", phy, v);
}

int refresh_loads(uint8_t b)
{
    uint8_t buf[k_reply_max];
    int len = 0;
    if (board_report(1, b, buf, &len) != 0)
        return 2;
    if (b == MOX_DEV_TEST_BOARD) {
        // The test board's one sink byte belongs to the output numbered as the last active output.
        load_change(dev_get_total_active_number_out(), buf[0]);
        return refresh_signals(MOX_DEV_TEST_BOARD);
    }
    apply_report(1, b, buf, len, load_change);
    return 0;
}

int refresh_board(uint8_t ioflag, uint8_t b)
{
    // The activity code holds the presence bit in bit 0 and the model state in bits 2-1. Code 1 is
    // a present card with state 0, so it is attached. Code 2 is an absent card with state 1, so it
    // is detached. Code 3 is present with state 1, so its report is read. Code 5 is present with
    // state 2, so an error step is counted.
    int code = mox_dst_get_board_active_flag(ioflag, b);
    // Any bit above bit 2 means code 16, the invalid board. It returns 1, matching "board not
    // valid".
    if (code & ~7)
        return 1;
    switch (code) {
    case 1:
        mox_dst_attach_board(ioflag, b);
        return 0;
    case 2:
        return ioflag == 0 ? mox_dst_detach_inboard(b) : mox_dst_detach_outboard(b);
    case 3:
        return ioflag == 0 ? refresh_signals(b) : refresh_loads(b);
    case 5:
        count_error_step(ioflag, b);
        return 0;
    // Codes 0, 4, 6 and 7 leave the board as it is and return 0.
    default:
        return 0;
    }
}

// Physical ports of board b on one side: first number and count.
void board_ports(uint8_t ioflag, uint8_t b, int* first, int* count)
{
    // The test board has one port per side, numbered as the last active port, and it counts only
    // while the test board is enabled. Otherwise there are none. Other boards span pboard() ports
    // from pboard() * b + 1; for example, with 8 ports per board, board 1 holds ports 9-16.
    if (b == MOX_DEV_TEST_BOARD) {
        uint8_t en = 0;
        dev_get_testboard_enable(&en);
        *first = ioflag == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
        *count = en & 1;
        return;
    }
    *first = pboard() * b + 1;
    *count = pboard();
}

}  // namespace

// ---- factory flag ------------------------------------------------------------

int mox_dst_set_factory_flag(uint16_t v)
{
    // Replaced whole: a link standing at the path is replaced, never written through.
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
    // Stored as two bytes, high byte first. For example, MOX_DST_FLAG_FACTORY (33) is written as
    // bytes 0 and 33.
    return mox_file_replace(MOX_DST_FACTORY_FLAG_FILE, b, sizeof b, 0644) == em_file_ok ? 0 : 1;
}

uint16_t mox_dst_get_factory_flag()
{
    // A missing file or a short read gives 0, which is MOX_DST_FLAG_NORMAL, so start-up takes the
    // ordinary power-cycle path.
    int fd = open(MOX_DST_FACTORY_FLAG_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t b[2];
    ssize_t n = read(fd, b, 2);
    close(fd);
    return n == 2 ? static_cast<uint16_t>(b[0] << 8 | b[1]) : 0;
}

// ---- start-up and shutdown ---------------------------------------------------

int mox_dst_class_init()
{
    mox_exf_class_init();
    uint16_t ports = 16;
    // If the box version cannot be read, the box is taken as 16 ports.
    if (mox_exf_device_box_version(&ports) != 0)
        ports = 16;
    MOX_LOG_NOTICE(DST_TAG, "Device_Box_Type: %d;", ports);
    mox_db_class_init();
    mox_net_class_init();

    DEVICE_BOX_TYPE box = em_box_type_16;
    // Only 32 and 64 are accepted. Any other reading is forced to 16, both for the box type and
    // for m_mox_dst_ports.
    if (ports == 32) {
        box = em_box_type_32;
    } else if (ports == 64) {
        box = em_box_type_64;
    } else {
        ports = 16;
    }
    m_mox_dst_ports = ports;
    mox_dev_class_init(box);

    mox_mac_class_init(ports + 1);
    // The sub-protocol is sized from ports / 8; for example, 4 on a 32-port box.
    mox_sbprtl_class_init(ports / 8, 1);
    mox_dsw_class_init(ports);
    mox_ded_class_init();

    // After a repower reset, the cards were just power-cycled, so the flag is cleared and the
    // cycle skipped. After a factory reset, the cycle is also skipped and the flag is left for
    // mox_dst_reset_inputport_cfg to act on and clear. Otherwise, with the EPLD present, the cards
    // are off for 5 s and then get 8 s to boot.
    uint16_t flag = mox_dst_get_factory_flag();
    if (flag == MOX_DST_FLAG_REPOWER) {
        mox_dst_set_factory_flag(MOX_DST_FLAG_NORMAL);
    } else if (flag != MOX_DST_FLAG_FACTORY && hardware_present()) {
        mox_exf_board_power_all(0);
        mox_hwwait_ms(5000);
        mox_exf_board_power_all(1);
        mox_hwwait_ms(8000);
    }

    // The device settings come first, because the active counts and the test-board enable they
    // restore bound every later port loop. Each refresh pass goes over every board, attaching
    // present cards, before the next group of port settings is sent to them.
    mox_dst_reset_device_cfg();
    mox_dst_refresh_device();
    mox_dst_reset_inputport_cfg();
    mox_dst_refresh_device();
    mox_dst_reset_outputport_cfg();

    // Gives the cards 5 s more before mox_dup starts.
    if (hardware_present())
        mox_hwwait_ms(5000);
    mox_dup_class_init(ports);
    // The first auto-refresh step then handles input board 0.
    m_mox_dst_autoreflash_flag = 0;
    return 0;
}

void mox_dst_class_destroy()
{
    // Tears down in roughly the reverse of start-up, with mox_dup first because it was started
    // last.
    mox_dup_class_destroy();
    mox_ded_class_destroy();
    mox_dsw_class_destroy();
    mox_sbprtl_class_destroy();
    mox_net_class_destroy();
    mox_mac_class_destroy();
    mox_dev_class_destroy();
    mox_db_class_destroy();
    mox_exf_class_destroy();
}

// ---- restoring from the database -------------------------------------------

int mox_dst_reset_device_cfg()
{
    // Each field is applied only when its query succeeds; a missing row leaves the model's current
    // value.
    char text[MOX_DB_TEXT_MAX + 1];
    int v = 0, v2 = 0;
    if (mox_db_query_string(em_db_t_sysconf, MOX_DB_F_SYSCONF_PARAM1, MOX_DB_SYSCONF_DNS, text,
                            sizeof text) == 0)
        mox_dev_set_machine_name(text, static_cast<int>(strlen(text)));
    if (mox_db_query_string(em_db_t_deviceobj, MOX_DB_F_DEV_NAME, MOX_DB_DEV_CURRENT, text,
                            sizeof text) == 0)
        mox_dev_set_name(text, static_cast<int>(strlen(text)));
    if (mox_db_query_string(em_db_t_deviceobj, MOX_DB_F_DEV_SN, MOX_DB_DEV_CURRENT, text,
                            sizeof text) == 0)
        mox_dev_set_sn(text, static_cast<int>(strlen(text)));
    if (db_int(em_db_t_deviceobj, MOX_DB_F_DEV_ADDR, MOX_DB_DEV_CURRENT, &v) == 0)
        mox_dev_set_address(static_cast<uint8_t>(v));
    if (db_int(em_db_t_deviceobj, MOX_DB_F_DEV_CMDOPT, MOX_DB_DEV_CURRENT, &v) == 0)
        dev_set_cmd_sync(v == 1 ? em_dev_cmd_sync : em_dev_cmd_async);
    if (db_int(em_db_t_deviceobj, MOX_DB_F_DEV_MANU, MOX_DB_DEV_CURRENT, &v) == 0)
        mox_dev_set_mcumanufacturer(v == 1 ? em_dev_manu_MOXEN : em_dev_manu_VELMAR);
    // Both counts must be read, or neither is applied. Each is capped at the box's port count, so
    // a stored 40 on a 32-port box becomes 32. A negative count drops the pair.
    if (db_int(em_db_t_deviceobj, MOX_DB_F_DEV_ACTIN, MOX_DB_DEV_CURRENT, &v) == 0 &&
        db_int(em_db_t_deviceobj, MOX_DB_F_DEV_ACTOUT, MOX_DB_DEV_CURRENT, &v2) == 0) {
        if (v > m_mox_dst_ports)
            v = m_mox_dst_ports;
        if (v2 > m_mox_dst_ports)
            v2 = m_mox_dst_ports;
        if (v >= 0 && v2 >= 0)
            dev_set_active_number(static_cast<uint8_t>(v), static_cast<uint8_t>(v2));
    }
    // Only bit 0 of the stored value enables the test board.
    if (db_int(em_db_t_deviceobj, MOX_DB_F_DEV_ENTEST, MOX_DB_DEV_CURRENT, &v) == 0)
        dev_set_testboard_enable(static_cast<uint8_t>(v & 1));
    return 0;
}

int mox_dst_reset_inputport_cfg()
{
    uint8_t pb = pboard();
    uint16_t flag = mox_dst_get_factory_flag();
    int total = dev_get_total_active_number_in();
    int v = 0;
    // Visits ports in the order n = i + j * pb + 1, which is port i of each board in turn, and
    // stops a pass at the first n above the total. For example, with pb 4 and total 10: 1, 5, 9,
    // then 2, 6, 10, then 3, 7. In factory mode, each pass is followed by 3 s.
    for (int i = 0; i < pb; i++) {
        for (int j = 0; j <= MOX_DEV_TEST_BOARD; j++) {
            int n = i + j * pb + 1;
            if (n > total)
                break;
            uint8_t phy = static_cast<uint8_t>(n);
            if (db_int(em_db_t_inport, MOX_DB_F_IN_LGCID, n, &v) == 0)
                mox_dev_inport_set_lgc_id(phy, static_cast<uint8_t>(v));
            // After a factory reset, the EDID is copied from the father board, and 256 is used as
            // the source when the copy fails. Otherwise the stored source is restored.
            if (flag == MOX_DST_FLAG_FACTORY) {
                if (mox_ded_inport_copy_fatherboard(phy) != 0)
                    mox_dev_inport_set_edid_source(phy, 256);
            } else if (db_int(em_db_t_inport, MOX_DB_F_IN_EDIDSRC, n, &v) == 0) {
                mox_dev_inport_set_edid_source(phy, static_cast<uint16_t>(v));
            }
            // The card forgets its HDCP mode when it loses power.
            if (db_int(em_db_t_inport, MOX_DB_F_IN_HDCP, n, &v) == 0)
                mox_dst_set_inport_HDCP(phy, v == 1 ? 1 : 0);
        }
        if (flag == MOX_DST_FLAG_FACTORY)
            mox_hwwait_ms(3000);
    }
    // Clearing the flag here makes the factory path run only on the first start-up after a factory
    // reset.
    if (flag == MOX_DST_FLAG_FACTORY)
        mox_dst_set_factory_flag(MOX_DST_FLAG_NORMAL);
    return 0;
}

int mox_dst_reset_outputport_cfg()
{
    uint8_t pb = pboard();
    int total = dev_get_total_active_number_out();
    int v = 0;
    // One batch for all stored routes; no other port's queue mixes in.
    MoxSwitchLock lock;
    for (int i = 0; i < pb; i++) {
        // Same port order as the input restore: port i of every board, stopping at the active
        // total.
        for (int j = 0; j <= MOX_DEV_TEST_BOARD; j++) {
            int n = i + j * pb + 1;
            if (n > total)
                break;
            uint8_t phy = static_cast<uint8_t>(n);
            if (db_int(em_db_t_outport, MOX_DB_F_OUT_LGCID, n, &v) == 0)
                mox_dev_outport_set_lgc_id(phy, static_cast<uint8_t>(v));
            if (db_int(em_db_t_outport, MOX_DB_F_OUT_AVOPT, n, &v) == 0)
                mox_dev_outport_set_av_sync(phy, v == 0 ? em_av_opt_sync : em_av_opt_async);
            // Output HDCP is always set to 1 here; the stored output HDCP field is not read.
            mox_dst_set_outport_HDCP(phy, 1);
            if (db_int(em_db_t_outport, MOX_DB_F_OUT_BLACKTIME, n, &v) == 0)
                mox_dst_set_outport_time_black(phy, static_cast<uint8_t>(v));
            // A port routes from its own number by default. A stored input is used only when it is
            // within 0 to ports + 1; for example, on a 32-port box a stored 40 falls back to n.
            int route = n;
            if (db_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, n, &v) == 0)
                route = (v > m_mox_dst_ports + 1 || v < 0) ? n : v;
            ex_mox_dsw_pair_ready(phy, static_cast<uint8_t>(route));
        }
    }
    // The routes queued above are applied together here.
    ex_mox_dsw_pair_update_fast();
    return 0;
}

// ---- refresh -------------------------------------------------------------------

uint8_t mox_dst_get_autorefresh_counter()
{
    return m_mox_dst_autoreflash_flag;
}

int mox_dst_auto_refresh_device()
{
    // The switch update runs on every step, ahead of the board handled on that step.
    mox_dup_update_change_switch_ALL();
    uint8_t c = m_mox_dst_autoreflash_flag;
    // Counter values 24-31, which the increment below never produces, reset the counter without
    // refreshing any board.
    switch ((c >> 3) & 3) {
    case 0:
        mox_dst_refresh_inboard(c & 7);
        break;
    case 1:
        mox_dst_refresh_outboard(c & 7);
        break;
    case 2:
        mox_dst_refresh_outboard(MOX_DEV_TEST_BOARD);
        break;
    default:
        m_mox_dst_autoreflash_flag = 0;
        return 0;
    }
    // 20 ms pause after each board exchange.
    mox_hwwait_ms(20);
    c++;
    // After the test board (16), the counter goes to 17 and wraps to 0. The caller therefore sees
    // 0 once per cycle of 17 steps.
    if (c > 16)
        c = 0;
    m_mox_dst_autoreflash_flag = c;
    return c;
}

int mox_dst_refresh_device()
{
    // There is no input pass for board 8; the test board's input is read through its output
    // refresh.
    for (uint8_t b = 0; b < 8; b++)
        mox_dst_refresh_inboard(b);
    for (uint8_t b = 0; b <= MOX_DEV_TEST_BOARD; b++)
        mox_dst_refresh_outboard(b);
    return 0;
}

int mox_dst_refresh_inboard(uint8_t b)
{
    return refresh_board(0, b);
}

int mox_dst_refresh_outboard(uint8_t b)
{
    return refresh_board(1, b);
}

int mox_dst_get_board_active_flag(uint8_t ioflag, uint8_t b)
{
    // Outside sides 0-1 or boards 0-8, the code is 16.
    if (ioflag > 1 || b > MOX_DEV_TEST_BOARD)
        return MOX_DST_BOARD_INVALID;
    uint8_t bit = 0;
    // The test board counts only while it is enabled and presence slot 0 of the aux group can be
    // read. Other boards must be below the model's board count for that side.
    if (b == MOX_DEV_TEST_BOARD) {
        uint8_t en = 0;
        dev_get_testboard_enable(&en);
        if ((en & 1) == 0 || mox_exf_board_is_online(em_exf_board_type_aux, 0, &bit) != 0)
            return MOX_DST_BOARD_INVALID;
    } else {
        uint8_t n = 0;
        mox_dev_board_get_number(ioflag, &n);
        if (b >= n || mox_exf_board_is_online(ioflag, b, &bit) != 0)
            return MOX_DST_BOARD_INVALID;
    }
    BOARD_ONLINE st = em_board_online_N;
    if (mox_dev_board_get_online(ioflag, b, &st) != 0)
        return MOX_DST_BOARD_INVALID;
    // Presence in bit 0, state above it. For example, present with state 1 gives 1 | 2 = 3.
    return (bit & 1) | (static_cast<int>(st) << 1);
}

int mox_dst_attach_board(uint8_t ioflag, uint8_t b)
{
    // If the pipe does not open, the function returns 1 and does not count a failure.
    MoxCardPipe pipe(ioflag, b);
    if (!pipe.is_open())
        return 1;
    uint8_t buf[k_reply_max];
    int len = 0;
    bool attached = false;
    // A failed attribute request adds one to the failure count and leaves the online state alone.
    if (mox_sbprtl_get_boardattr(buf, sizeof buf, &len, 1) != 0) {
        MOX_LOG_WARN(DST_TAG, "CheckOnLine_Failed_Board: %d_%d;", ioflag, b);
        mox_dev_board_add_check_number(ioflag, b);
    } else {
        mox_dev_board_set_attribute(ioflag, b, buf, len);
        mox_dev_board_set_online(ioflag, b, em_board_online_Y);
        int ulen = 0;
        // The upgrade flag is Y only when the card answers the update-info request.
        mox_dev_board_set_upgrade(ioflag, b,
                                  mox_sbptrl_update_get_info(2, buf, sizeof buf, &ulen) == 0
                                      ? em_board_upgrade_Y
                                      : em_board_upgrade_N);
        MOX_LOG_NOTICE(DST_TAG, "Attach_board: %d_%d", ioflag, b);
        attached = true;
    }
    // The pipe is closed before the EDID files are updated.
    pipe.close();

    if (attached) {
        uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
        // The EDID files are refreshed for a regular input board, and for the test board when it
        // is attached from the output side. The test board's type is then read from the input
        // side.
        if (ioflag == 0 && b < MOX_DEV_TEST_BOARD) {
            mox_dev_board_get_type(0, b, &type);
            mox_ded_update_inputcard_port_edidfile(b, type);
        } else if (ioflag == 1 && b == MOX_DEV_TEST_BOARD) {
            mox_dev_board_get_type(0, MOX_DEV_TEST_BOARD, &type);
            mox_ded_update_inputcard_port_edidfile(MOX_DEV_TEST_BOARD, type);
        }
        return 0;
    }
    // Same error reporting as count_failure; the count was already added above. Returns 2.
    BOARD_ONLINE st = em_board_online_N;
    mox_dev_board_get_online(ioflag, b, &st);
    if (st == em_board_online_ERROR) {
        MOX_LOG_ERR(DST_TAG, "UARTERROR_board: %d_%d", ioflag == 0 ? 0 : 1, b);
        mox_dup_bcast_board(ioflag, b);
    }
    return 2;
}

namespace {
// An input whose card is gone: defaults, and a signal that was announced as
// present is announced as lost.
void default_inport(uint8_t in)
{
    // Defaults first, so the broadcast carries the port's default signal state.
    mox_dev_inport_set_default(in);
    mox_dup_bcast_check_change_insignal(in);
}

// A detached board and all its ports go back to their defaults.
int detach_board(uint8_t side, uint8_t b)
{
    // The ports come from board_ports. A disabled test board has none, so only the board itself is
    // reset.
    int first = 0, count = 0;
    board_ports(side, b, &first, &count);
    mox_dev_board_set_default(side, b);
    mox_dev_board_set_upgrade(side, b, em_board_upgrade_N);
    for (int k = 0; k < count; k++) {
        uint8_t port = static_cast<uint8_t>(first + k);
        if (side == 0)
            default_inport(port);
        else
            mox_dev_outport_set_default(port);
    }
    // The test board is one card for both sides: its input goes with it.
    if (side == 1 && b == MOX_DEV_TEST_BOARD) {
        board_ports(0, b, &first, &count);
        if (count > 0)
            default_inport(static_cast<uint8_t>(first));
    }
    MOX_LOG_NOTICE(DST_TAG, "Detach_board: %d_%d", side, b);
    // Always returns 0 after announcing the board change.
    mox_dup_bcast_board(side, b);
    return 0;
}
}  // namespace

int mox_dst_detach_inboard(uint8_t b)
{
    return detach_board(0, b);
}

int mox_dst_detach_outboard(uint8_t b)
{
    return detach_board(1, b);
}

// ---- signal changes and the HDCP broadcast -----------------------------------

int mox_dst_inport_signal_change(uint8_t in, uint8_t v)
{
    uint8_t s = 0;
    // Bit 7 of the signal byte is treated as signal present and bit 4 as HDCP. An identical byte
    // returns 0 with no action.
    if (mox_dev_inport_get_signal_attribute(in, &s) != 0)
        return 1;
    if (v == s)
        return 0;
    uint8_t hdcp = (v >> 4) & 1, old_hdcp = (s >> 4) & 1;
    // A signal that appears is stored, sent to its outputs with a chip re-switch, and announced.
    // For example, s = 0x00 and v = 0x90 give HDCP 1.
    if ((s & 0x80) == 0 && (v & 0x80) != 0) {
        mox_dev_inport_set_signal_attribute(in, v);
        MOX_LOG_NOTICE(DST_TAG, "Single_Change: %d_%02X_HDCP(NONE->%d)", in, v, hdcp);
        mox_dst_inport_broadcast_hdcp_status(in, hdcp, 1);
        mox_dup_bcast_check_change_insignal(in);
    } else if ((s & 0x80) != 0 && (v & 0x80) != 0) {
        mox_dev_inport_set_signal_attribute(in, v);
        if (hdcp != old_hdcp) {
            MOX_LOG_NOTICE(DST_TAG, "Single_Change: %d_%02X_HDCP(%d->%d)", in, v, old_hdcp, hdcp);
            mox_dst_inport_broadcast_hdcp_status(in, hdcp, 0);
        }
    } else {
        MOX_LOG_NOTICE(DST_TAG, "Single_Change: %d_%02X_HDCP(NONE)", in, v);
        mox_dev_inport_set_signal_attribute(in, v);
        mox_dst_inport_broadcast_hdcp_status(in, 240, 1);
        mox_dup_bcast_check_change_insignal(in);
    }
    return 0;
}

int mox_dst_inport_broadcast_hdcp_status(uint8_t in, uint8_t hdcp, uint8_t bswchip)
{
    MOX_LOG_NOTICE(DST_TAG, "Broadcast HDCP start : IN%d_HDCP_%d", in, hdcp);
    uint8_t pb = pboard();
    int total = dev_get_total_active_number_out();
    // Same port order as the restores. The wait runs before the total check, so the step that ends
    // a pass also waits. That is 100 µs per step when the signal is lost, otherwise 30 ms with 8
    // ports per board and 20 ms otherwise.
    for (int i = 0; i < pb; i++) {
        for (int j = 0; j <= MOX_DEV_TEST_BOARD; j++) {
            if (hdcp > 2)
                mox_hwwait_us(100);
            else
                mox_hwwait_ms(pb == 8 ? 30 : 20);
            int n = i + j * pb + 1;
            if (n > total)
                break;
            uint8_t out = static_cast<uint8_t>(n), route = 0;
            // Outputs not routed from in, or whose route cannot be read, are skipped.
            if (mox_dev_outport_get_sw_phy_inid(out, &route) != 0 || route != in)
                continue;
            // HDCP 0 or 1 goes to the output card's port (wire port op + 1). With bswchip 1, the
            // chip path is then dropped, held for 100 ms and switched back to in. A value of 2
            // sends nothing.
            if (hdcp <= 1) {
                uint8_t ob = 0, op = 0;
                if (mox_dev_check_board_id(1, out, &ob, &op) == 0) {
                    MoxCardPipe pipe(1, ob);
                    if (pipe.is_open()) {
                        MOX_LOG_DEBUG(DST_TAG, "Broadcast IN_%d -> OUT_%d(B%d.P%d)", in, n, ob, op);
                        mox_sbptrl_outp_swready(static_cast<uint8_t>(op + 1), hdcp, 0);
                    }
                }
                if (bswchip == 1) {
                    mox_dsw_pair_swchip(out, 0);
                    mox_hwwait_ms(100);
                    mox_dsw_pair_swchip(out, in);
                }
            } else if (hdcp > 2 && bswchip == 1) {
                mox_dsw_pair_swchip(out, 0);
            }
        }
    }
    return 0;
}

// ---- whole-device resets -------------------------------------------------------

namespace {
// Sends a factory reset to the card in presence slot (group, slot), which is
// board b of side ioflag, when the slot shows a card and its pipe opens.
// True when sent (*r: the card's answer); the pipe is closed on return.
bool reset_present_card(uint8_t group, uint8_t slot, uint8_t ioflag, uint8_t b, int (*reset)(),
                        int* r)
{
    // Only a presence bit of exactly 1 counts as a card; a failed read skips the slot.
    uint8_t bit = 0;
    if (mox_exf_board_is_online(group, slot, &bit) != 0 || bit != 1)
        return false;
    MoxCardPipe pipe(ioflag, b);
    if (!pipe.is_open())
        return false;
    *r = reset();
    return true;
}
}  // namespace

int mox_dst_reset_device_factory()
{
    // The network is reset and every port closed before any card is reset.
    mox_net_reset_factory();
    mox_dsw_close_all_port(1);
    int r = 0;
    for (uint8_t b = 0; b < 8; b++) {
        if (reset_present_card(em_exf_board_type_in, b, 0, b, mox_sbptrl_inboard_reset, &r))
            MOX_LOG_NOTICE(DST_TAG, "Factory Module Card: IN_%d (return=%d)", b, r);
        if (reset_present_card(em_exf_board_type_out, b, 1, b, mox_sbptrl_outboard_reset, &r))
            MOX_LOG_NOTICE(DST_TAG, "Factory Module Card: OUT_%d (return=%d)", b, r);
    }
    // The test board sits in aux slot 0 and is reset with the input-card reset.
    if (reset_present_card(em_exf_board_type_aux, 0, 0, MOX_DEV_TEST_BOARD, mox_sbptrl_inboard_reset,
                           &r))
        MOX_LOG_NOTICE(DST_TAG, "Factory Module Card: TEST_IO (return=%d)", r);

    // The flag makes the next start-up skip the power cycle and copy each input's EDID from the
    // father board.
    mox_dst_set_factory_flag(MOX_DST_FLAG_FACTORY);

    char sn[MOX_DEV_NAME_LEN], name[MOX_DEV_NAME_LEN + 8];
    // The host name keeps at most the last four characters of the serial. For example, serial
    // AB123456 gives the suffix 3456, while a serial of four or fewer characters is used whole. An
    // empty or unreadable serial gives suffix 0001.
    if (mox_dev_get_sn(sn, sizeof sn) == 0 && sn[0] != '\0') {
        size_t n = strlen(sn);
        snprintf(name, sizeof name, "VELMAR_%s", n < 5 ? sn : sn + n - 4);
    } else {
        snprintf(name, sizeof name, "VELMAR_0001");
    }
    mox_db_update_string(em_db_t_sysconf, MOX_DB_F_SYSCONF_PARAM1, name, MOX_DB_SYSCONF_DNS);

    // These four device fields are copied from the factory row to the current row, each only when
    // readable.
    const int copied[] = {MOX_DB_F_DEV_ADDR, MOX_DB_F_DEV_AVOPT, MOX_DB_F_DEV_CMDOPT,
                          MOX_DB_F_DEV_MANU};
    for (int f : copied) {
        int v = 0;
        if (db_int(em_db_t_deviceobj, f, MOX_DB_DEV_FACTORY, &v) == 0)
            mox_db_update_int(em_db_t_deviceobj, f, v, MOX_DB_DEV_CURRENT);
    }
    mox_dup_db_update_device(em_dev_dbup_test_port);
    mox_dup_db_update_device(em_dev_dbup_act_port);

    int total_in = dev_get_total_active_number_in();
    // Every port 1 to ports + 1 is reset. Outputs route from their own number when it is an active
    // input, else from input 1. For example, with 16 active inputs, output 20 routes from 1.
    for (int n = 1; n <= m_mox_dst_ports + 1; n++) {
        mox_db_update_int(em_db_t_inport, MOX_DB_F_IN_HDCP, 1, n);
        mox_db_update_int(em_db_t_inport, MOX_DB_F_IN_EDIDSRC, 256, n);
        mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_HDCP, 1, n);
        mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_BLACKTIME, 0, n);
        mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, n <= total_in ? n : 1, n);
    }
    // Every video preset goes back to its default.
    int presets = mox_mac_swmac_get_macro_number_video();
    for (int id = 1; id <= presets; id++)
        mox_mac_swmac_setdef(id);
    return 0;
}

int mox_dst_reset_device_repower()
{
    // All ports are closed before the cards are sent function 36 with value 1.
    mox_dsw_close_all_port(1);
    uint8_t pb = pboard();
    const uint8_t one[1] = {1};
    for (int i = 0; i < pb; i++) {
        // Port i of output boards 0-7, not capped by the active total. After each pass there is a
        // 2 s wait when boards have more than 4 ports, 3 s otherwise.
        for (int j = 0; j < 8; j++)
            mox_dst_user_cmd80_03(1, static_cast<uint8_t>(i + j * pb + 1), 36, one, 1);
        mox_hwwait_ms(pb > 4 ? 2000 : 3000);
    }
    // The flag makes the next start-up skip its own power cycle once.
    mox_dst_set_factory_flag(MOX_DST_FLAG_REPOWER);
    return 0;
}

int mox_dst_set_device_io(uint8_t in, uint8_t out)
{
    int P = m_mox_dst_ports, r = pboard();
    // Both counts must lie between the ports per board and ports + 1.
    if (in < r || in > P + 1 || out < r || out > P + 1)
        return 1;
    // A remainder of 1 on both sides means the test board adds one port to each. For example, with
    // 4 ports per board, in 17 and out 9 give active 16 and 8 with the test board on. In 17 with
    // out 8 returns 2.
    int rin = in % r, rout = out % r;
    if (rin > 1 || rout > 1 || rin != rout)
        return 2;
    dev_set_active_number(static_cast<uint8_t>(in - rin), static_cast<uint8_t>(out - rin));
    dev_set_testboard_enable(static_cast<uint8_t>(rin));
    mox_dup_db_update_device(em_dev_dbup_act_port);
    mox_dup_db_update_device(em_dev_dbup_test_port);
    // After the new counts are saved, the switch map is rebuilt and the output routes are written
    // back and announced.
    mox_dsw_map();
    mox_dup_db_update_outport(em_outp_dbup_swv, 0);
    mox_dup_bcast_check_change(1);
    return 0;
}
