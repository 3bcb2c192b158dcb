/*
 * Turns device state changes into unsolicited "~01@" text lines and database writes. Four shadow
 * arrays, indexed by port minus one, hold the last value seen: the database route shadow, the
 * configuration route shadow, input signal states and output display states. The signal and
 * display checks compare the model's current value with the shadow, store it and only then send,
 * so a repeated check with no change is silent. All text goes through send as whole lines. The
 * configuration file module is reached only through two installed function pointers.
 * mox_dup_class_init must run first to seed the shadows and set the output count the loops use.
 */
#include "mox_devupdate.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_log.h"
#include "mox_net.h"

namespace {

// Route per output as last written to the database. mox_dup_db_update_outport compares against it,
// and mox_dup_bcast_switch announces from it rather than from the model.
uint8_t m_mox_dup_switch[MOX_DUP_SHADOW_LEN];
// Route per output as last compared for the configuration file. It is kept by
// mox_dup_bcast_check_change_switch and mox_dup_update_change_switch_ALL.
uint8_t m_mox_dup_switch_cfg[MOX_DUP_SHADOW_LEN];
uint8_t m_mox_dup_insignal[MOX_DUP_SHADOW_LEN];
uint8_t m_mox_dup_outloading[MOX_DUP_SHADOW_LEN];
// ports + 1, the bound of the loops over all outputs. Destroy sets it to 0, so those loops then do
// nothing.
int m_mox_dup_total_pnum = 0;
// ports / 8, used as the divisor that maps a port to a card in mox_dup_bcast_edid_cpedid.
int m_mox_dup_board_pnum = 0;
MOX_DUP_CFGFILE_STATE_FN m_mox_dup_cfg_state = nullptr;
MOX_DUP_CFGFILE_SET_FN m_mox_dup_cfg_set = nullptr;
// Shadows are read and written by port threads and the main loop.
std::recursive_mutex m_mox_dup_mutex;

// Skip the producer: it has its own reply.
const int k_not_me = 1;
const int k_everyone = 0;

// isport is the port selector, k_not_me or k_everyone. Empty text sends nothing and returns 0;
// otherwise the echo queue's result is returned.
int send(int isport, const std::string& text)
{
    if (text.empty())
        return 0;
    return mox_ctc_echo_q3(isport, text.data(), text.size(), nullptr);
}

// Output beyond 95 characters would be cut by snprintf. The fixed formats used here with int
// values stay far below that.
std::string fmt(const char* f, int a)
{
    char buf[96];
    snprintf(buf, sizeof buf, f, a);
    return buf;
}

std::string fmt2(const char* f, int a, int b)
{
    char buf[96];
    snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// The model call's result is ignored, so an output it does not fill reads as input 0.
uint8_t route_of(uint8_t out)
{
    uint8_t in = 0;
    mox_dev_outport_get_sw_phy_inid(out, &in);
    return in;
}

bool cfg_built()
{
    return m_mox_dup_cfg_state != nullptr && m_mox_dup_cfg_state() == 1;
}

// "~01@VID in>out,in>out,...,in>out \r\n": the whole line, one record.
std::string route_list_line(const uint8_t* outs, const uint8_t* ins, int n)
{
    // The pairs are written input first. For example, outs {1,2}, ins {3,4} and n 2 give "~01@VID
    // 3>1,4>2 \r\n". The last pair ends with a space before CR LF, unlike the single-route line.
    std::string line = "~01@VID ";
    for (int k = 0; k < n; k++)
        line += fmt2(k + 1 < n ? "%d>%d," : "%d>%d \r\n", ins[k], outs[k]);
    return line;
}

// Returns 1 for n <= 0 without sending anything. Otherwise it returns 0 whatever the echo queue
// reports.
int send_route_records(const uint8_t* outs, const uint8_t* ins, int n)
{
    if (n <= 0)
        return 1;
    send(k_not_me, route_list_line(outs, ins, n));
    return 0;
}

}  // namespace

void mox_dup_set_cfgfile_state_fn(MOX_DUP_CFGFILE_STATE_FN fn)
{
    m_mox_dup_cfg_state = fn;
}

int mox_dup_get_cfgfile_state()
{
    // The pointer is read once, so the null check and the call use the same value even if another
    // thread installs a new one meanwhile.
    MOX_DUP_CFGFILE_STATE_FN fn = m_mox_dup_cfg_state;
    return fn != nullptr ? fn() : 0;
}

void mox_dup_set_cfgfile_set_fn(MOX_DUP_CFGFILE_SET_FN fn)
{
    m_mox_dup_cfg_set = fn;
}

int mox_dup_cfgfile_set(int item, int id, const char* text)
{
    MOX_DUP_CFGFILE_SET_FN fn = m_mox_dup_cfg_set;
    return fn != nullptr ? fn(item, id, text) : 0;
}

int mox_dup_class_init(int ports)
{
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    // A count below 8, or one whose ports + 1 exceeds the shadow length, falls back to 16. For
    // example, 4 becomes 16, giving 17 outputs and a divisor of 2.
    if (ports < 8 || ports + 1 > MOX_DUP_SHADOW_LEN)
        ports = 16;
    m_mox_dup_total_pnum = ports + 1;
    m_mox_dup_board_pnum = ports / 8;
    memset(m_mox_dup_switch, 0, sizeof m_mox_dup_switch);
    memset(m_mox_dup_switch_cfg, 0, sizeof m_mox_dup_switch_cfg);
    memset(m_mox_dup_insignal, 0, sizeof m_mox_dup_insignal);
    memset(m_mox_dup_outloading, 2, sizeof m_mox_dup_outloading);
    // Both route shadows are seeded from the model, so the first comparisons after init see no
    // change for routes already in place.
    for (int out = 1; out <= m_mox_dup_total_pnum; out++) {
        uint8_t in = route_of(static_cast<uint8_t>(out));
        m_mox_dup_switch[out - 1] = in;
        m_mox_dup_switch_cfg[out - 1] = in;
    }
    return 0;
}

void mox_dup_class_destroy()
{
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    // Only the count is cleared; the shadows keep their values until the next init.
    m_mox_dup_total_pnum = 0;
}

uint8_t mox_dup_get_switch_shadow(uint8_t out)
{
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    // Outputs outside 1 ... 136 read as 0. The bound is the array size, not the initialised output
    // count.
    return out >= 1 && out <= MOX_DUP_SHADOW_LEN ? m_mox_dup_switch[out - 1] : 0;
}

// ---- notifications ---------------------------------------------------------

int mox_dup_bcast_switch_OnetoOne(uint8_t in, uint8_t out)
{
    // The input comes first in the text: in 3, out 5 gives "~01@VID 3>5".
    return send(k_not_me, fmt2("~01@VID %d>%d\r\n", in, out));
}

int mox_dup_bcast_switch(uint8_t out)
{
    if (out < 1 || out > MOX_DUP_SHADOW_LEN)
        return 1;
    return mox_dup_bcast_switch_OnetoOne(mox_dup_get_switch_shadow(out), out);
}

int mox_dup_bcast_switch_ALL(uint8_t in)
{
    return send(k_not_me, fmt("~01@VID %d>*\r\n", in));
}

int mox_dup_bcast_switch_Buffer(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 1;
    send(k_not_me, std::string("~01@VID ") + text + "\r\n");
    return 0;
}

int mox_dup_bcast_switch_Mutil(const uint8_t* pairs, int len)
{
    // The bytes are (output, input) pairs. An odd trailing byte is dropped, so len 5 gives two
    // pairs, and at most 136 pairs are sent.
    if (pairs == nullptr || len < 2)
        return 1;
    int n = len / 2;
    uint8_t outs[MOX_DUP_SHADOW_LEN], ins[MOX_DUP_SHADOW_LEN];
    if (n > MOX_DUP_SHADOW_LEN)
        n = MOX_DUP_SHADOW_LEN;
    for (int k = 0; k < n; k++) {
        outs[k] = pairs[2 * k];
        ins[k] = pairs[2 * k + 1];
    }
    return send_route_records(outs, ins, n);
}

int mox_dup_bcast_switch_Serial(uint8_t first_out, const uint8_t* ins, int n)
{
    if (ins == nullptr || n <= 0)
        return 1;
    uint8_t outs[MOX_DUP_SHADOW_LEN];
    if (n > MOX_DUP_SHADOW_LEN)
        n = MOX_DUP_SHADOW_LEN;
    for (int k = 0; k < n; k++)
        outs[k] = static_cast<uint8_t>(first_out + k);
    return send_route_records(outs, ins, n);
}

int mox_dup_bcast_check_change_insignal(uint8_t in)
{
    if (in < 1 || in > MOX_DUP_SHADOW_LEN)
        return 1;
    // Only a model result of exactly 1 counts as a signal; any other value is stored and announced
    // as 0.
    uint8_t now = mox_dev_inport_is_signal_active(in) == 1 ? 1 : 0;
    {
        // The lock covers only the compare and store. The echo queue is called after it is
        // released.
        std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
        if (m_mox_dup_insignal[in - 1] == now)
            return 0;
        m_mox_dup_insignal[in - 1] = now;
    }
    send(k_everyone, fmt2("~01@SIGNAL %d,%d\r\n", in, now));
    return 0;
}

int mox_dup_bcast_check_change_outloading(uint8_t out)
{
    if (out < 1 || out > MOX_DUP_SHADOW_LEN)
        return 1;
    OUTPORT_LOAD_ACT act = em_outport_load_disable;
    mox_dev_outport_get_load_active(out, &act);
    uint8_t now = act == em_outport_load_enable ? 1 : 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
        if (m_mox_dup_outloading[out - 1] == now)
            return 0;
        m_mox_dup_outloading[out - 1] = now;
    }
    send(k_everyone, fmt2("~01@DISPLAY %d,%d\r\n", out, now));
    // Enabling a display sends two lines, "out,1" and then "out,2"; disabling sends only "out,0".
    if (now == 1)
        send(k_everyone, fmt("~01@DISPLAY %d,2\r\n", out));
    return 0;
}

int mox_dup_bcast_check_change_switch(uint8_t out)
{
    if (out < 1 || out > MOX_DUP_SHADOW_LEN)
        return 1;
    // The lock is held across the model read, so the compare and store cannot interleave with
    // another thread's. Nothing is sent, and the result is 0 whether or not the route changed.
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    uint8_t in = route_of(out);
    if (m_mox_dup_switch_cfg[out - 1] != in)
        m_mox_dup_switch_cfg[out - 1] = in;
    return 0;
}

int mox_dup_bcast_check_change(int flag)
{
    switch (flag) {
    case 1:
        // Case 1 walks all ports + 1 outputs. Cases 2 and 3 re-read the active input or output
        // count on each pass.
        for (int out = 1; out <= m_mox_dup_total_pnum; out++)
            mox_dup_bcast_check_change_switch(static_cast<uint8_t>(out));
        return 0;
    case 2:
        for (int in = 1; in <= dev_get_total_active_number_in(); in++)
            mox_dup_bcast_check_change_insignal(static_cast<uint8_t>(in));
        return 0;
    case 3:
        for (int out = 1; out <= dev_get_total_active_number_out(); out++)
            mox_dup_bcast_check_change_outloading(static_cast<uint8_t>(out));
        return 0;
    default:
        return 1;
    }
}

int mox_dup_bcast_edid(int flag, const char* text)
{
    if (text == nullptr)
        return 1;
    // Any flag other than em_edid_ld is sent as a CPEDID line.
    std::string line = flag == em_edid_ld ? "~01@LDEDID " : "~01@CPEDID ";
    return send(k_not_me, line + text + "\r\n");
}

int mox_dup_bcast_edid_cpedid(int kind, uint8_t src, uint8_t dest_in)
{
    if (dest_in < 1 || kind < 0 || kind > 3)
        return 1;
    // Kinds 2 and 3 turn the port number into a card index (src - 1) / divisor, look up that
    // card's slot (group 0 for kind 2, group 1 for kind 3) and report it as kind 2. With divisor
    // 2, src 5 is card 2. The divisor is 2 before init.
    if (kind >= 2) {
        int per = m_mox_dup_board_pnum > 0 ? m_mox_dup_board_pnum : 2;
        uint8_t b = static_cast<uint8_t>((src - 1) / per), slot = 0;
        if (src < 1 || mox_dev_get_slot_fromBoard(kind == 2 ? 0 : 1, b, &slot) != 0)
            return 1;
        src = slot;
        kind = 2;
    }
    char line[128];
    // The destination is a hex mask: bit (dest_in - 1) % 8, then "00" for each full group of 8
    // below dest_in. For example, dest_in 10 gives 1 << 1 and one "00", which is "0x200".
    int n = snprintf(line, sizeof line, "~01@CPEDID %d,%d,0,0x%X", kind, src,
                     1u << ((dest_in - 1) % 8));
    for (int k = 0; k < (dest_in - 1) / 8 && n + 2 < static_cast<int>(sizeof line) - 3; k++)
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "00");
    snprintf(line + n, sizeof line - static_cast<size_t>(n), "\r\n");
    return send(k_not_me, line);
}

int mox_dup_bcast_prst(int flag, int preset)
{
    // Any flag other than em_macro_load sends only the store line. A load sends the recall line,
    // then the model's routes of all active outputs (up to 136) as one list.
    if (flag != em_macro_load)
        return send(k_not_me, fmt("~01@PRST-STO %d\r\n", preset));
    send(k_not_me, fmt("~01@PRST-RCL %d\r\n", preset));
    int n = dev_get_total_active_number_out();
    if (n < 1)
        return 0;
    if (n > MOX_DUP_SHADOW_LEN)
        n = MOX_DUP_SHADOW_LEN;
    uint8_t outs[MOX_DUP_SHADOW_LEN], ins[MOX_DUP_SHADOW_LEN];
    for (int k = 0; k < n; k++) {
        outs[k] = static_cast<uint8_t>(k + 1);
        ins[k] = route_of(outs[k]);
    }
    send(k_not_me, route_list_line(outs, ins, n));
    return 0;
}

int mox_dup_bcast_factory(int flag)
{
    // Flag 1 announces a factory reset; any other value announces a reset.
    return send(k_everyone, flag == 1 ? "~01@FACTORY OK\r\n" : "~01@RESET OK\r\n");
}

int mox_dup_bcast_netip()
{
    struct Item {
        int (*get)(char*);
        int cfg;
        const char* err;
    };
    static const Item kItems[] = {
        {mox_net_get_ip, MOX_NET_CFG_IP, "~01@NET-IP ERR 034\r\n"},
        {mox_net_get_netmask, MOX_NET_CFG_MASK, "~01@NET-MASK ERR 034\r\n"},
        {mox_net_get_gate, MOX_NET_CFG_GATE, "~01@NET-GATE ERR 034\r\n"},
    };
    for (const Item& it : kItems) {
        char text[MOX_NET_ADDR_LEN] = "";
        // A getter result of 10 or less counts as unreadable.
        int n = it.get(text);
        if (n <= 10)
            send(k_everyone, it.err);
        else
            mox_net_cfgfile_set_communication(it.cfg, text);
    }
    return 0;
}

int mox_dup_bcast_jsonfinish()
{
    return send(k_everyone, cfg_built() ? "~01@EXT-CFGFILE 1\r\n" : "~01@EXT-CFGFILE 0\r\n");
}

int mox_dup_bcast_runtime(const char* title)
{
    // Sends only when debug is on. A failed timer print leaves the time text empty, and a null
    // title gives just "~01@" and the time.
    if (mox_dev_is_class_debug() != 1)
        return 0;
    char t[128];
    if (mox_btool_printtimer_tobuffer(t, sizeof t) < 0)
        t[0] = '\0';
    std::string line = title != nullptr ? std::string("~01@") + title + "-" : std::string("~01@");
    return send(k_everyone, line + t + "\r\n");
}

int mox_dup_bcast_dbgmsg(const char* text)
{
    if (mox_dev_is_class_debug() != 1 || text == nullptr)
        return 0;
    return send(k_everyone, std::string("~01@") + text + "\r\n");
}

int mox_dup_bcast_board(uint8_t ioflag, uint8_t b)
{
    MOX_LOG_DEBUG("devupdate", "board %d_%d changed", ioflag, b);
    return 0;
}

int mox_dup_bcast_get_q3_hello(char* buf, int buflen)
{
    if (buf == nullptr)
        return -1;
    // The port count stays 16 if the box type read leaves it untouched. At 16 ports the buffer
    // needs (16 + 1) * 8 + 128 = 264 bytes.
    uint16_t ports = 16;
    mox_dev_get_boxtype_number(&ports);
    if (buflen < (ports + 1) * 8 + 128)
        return -2;
    int n = snprintf(buf, static_cast<size_t>(buflen),
                     "\r\nVelmar Electronics LTD.XQ-%02d%02dZJ-WM Version %02d.%02d.%04d \r\nVID ",
                     ports, ports, 6, 6, 1);
    int outs = dev_get_total_active_number_out();
    for (int out = 1; out <= outs && n < buflen; out++)
        n += snprintf(buf + n, static_cast<size_t>(buflen - n), "%d>%d,",
                      route_of(static_cast<uint8_t>(out)), out);
    // Drops the comma after the last in>out pair.
    if (n > 0 && buf[n - 1] == ',')
        n--;
    n += snprintf(buf + n, static_cast<size_t>(buflen - n), "\r\n~Protocol Start.\r\n");
    // snprintf returns the length it wanted, so a truncated greeting reports buflen - 1.
    return n < buflen ? n : buflen - 1;
}

int mox_dup_update_change_switch_ALL()
{
    // Until the configuration file is built, the shadow is left untouched and 0 is returned.
    if (!cfg_built())
        return 0;
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    int changed = 0;
    for (int out = 1; out <= dev_get_total_active_number_out(); out++) {
        uint8_t in = route_of(static_cast<uint8_t>(out));
        if (m_mox_dup_switch_cfg[out - 1] != in) {
            m_mox_dup_switch_cfg[out - 1] = in;
            changed++;
        }
    }
    return changed;
}

// ---- database --------------------------------------------------------------

int mox_dup_db_update_device(int flag)
{
    char text[MOX_DEV_NAME_LEN];
    uint8_t a = 0, b = 0;
    // Each flag writes one field of the current device record. The name and machine name are also
    // passed to the configuration recorder. The manufacturer is kept to its low 3 bits and the
    // test flag to bit 0. Unknown flags return 1.
    switch (flag) {
    case em_dev_dbup_name:
        mox_dev_get_name(text, sizeof text);
        mox_dup_cfgfile_set(MOX_DUP_CFG_MODEL, 0, text);
        return mox_db_update_string(em_db_t_deviceobj, MOX_DB_F_DEV_NAME, text, MOX_DB_DEV_CURRENT);
    case em_dev_dbup_sn:
        mox_dev_get_sn(text, sizeof text);
        return mox_db_update_string(em_db_t_deviceobj, MOX_DB_F_DEV_SN, text, MOX_DB_DEV_CURRENT);
    case em_dev_dbup_address:
        mox_dev_get_address(&a);
        return mox_db_update_int(em_db_t_deviceobj, MOX_DB_F_DEV_ADDR, a, MOX_DB_DEV_CURRENT);
    case em_dev_dbup_manufacturer: {
        DEVICE_MANU_TYPE m = em_dev_manu_VELMAR;
        mox_dev_get_mcumanufacturer(&m);
        return mox_db_update_int(em_db_t_deviceobj, MOX_DB_F_DEV_MANU, m & 7, MOX_DB_DEV_CURRENT);
    }
    case em_dev_dbup_act_port: {
        dev_get_active_number(&a, &b);
        int r = mox_db_update_int(em_db_t_deviceobj, MOX_DB_F_DEV_ACTIN, a, MOX_DB_DEV_CURRENT);
        int r2 = mox_db_update_int(em_db_t_deviceobj, MOX_DB_F_DEV_ACTOUT, b, MOX_DB_DEV_CURRENT);
        // Both active counts are always written; the first failure code wins.
        return r != 0 ? r : r2;
    }
    case em_dev_dbup_test_port:
        dev_get_testboard_enable(&a);
        return mox_db_update_int(em_db_t_deviceobj, MOX_DB_F_DEV_ENTEST, a & 1, MOX_DB_DEV_CURRENT);
    case em_dev_dbup_dns:
        mox_dev_get_machine_name(text, sizeof text);
        mox_dup_cfgfile_set(MOX_DUP_CFG_NAME, 0, text);
        return mox_db_update_string(em_db_t_sysconf, MOX_DB_F_SYSCONF_PARAM1, text,
                                    MOX_DB_SYSCONF_DNS);
    default:
        return 1;
    }
}

int mox_dup_db_update_inport(int flag, uint8_t in)
{
    if (flag == em_inp_dbup_hdcp) {
        uint8_t mode = 0;
        // Returns 2 when the model read fails and 1 for an unknown flag, without touching the
        // database.
        if (mox_dev_inport_get_hdcp_mode(in, &mode) != 0)
            return 2;
        return mox_db_update_int(em_db_t_inport, MOX_DB_F_IN_HDCP, mode, in);
    }
    if (flag != em_inp_dbup_edid)
        return 1;
    uint16_t src = 0;
    if (mox_dev_inport_get_edid_source(in, &src) != 0)
        return 2;
    return mox_db_update_int(em_db_t_inport, MOX_DB_F_IN_EDIDSRC, src, in);
}

int mox_dup_db_update_outport(int flag, uint8_t out)
{
    if (flag == em_outp_dbup_dtime) {
        uint8_t level = 0;
        if (mox_dev_outport_get_time_black(out, &level) != 0)
            return 2;
        return mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_BLACKTIME, level, out);
    }
    if (flag != em_outp_dbup_swv)
        return 1;
    std::lock_guard<std::recursive_mutex> g(m_mox_dup_mutex);
    // For a single output, the shadow is updated only when the database write succeeds. Outputs
    // above 136 return 2.
    if (out != 0) {
        if (out > MOX_DUP_SHADOW_LEN)
            return 2;
        uint8_t in = route_of(out);
        int r = mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, in, out);
        if (r == 0)
            m_mox_dup_switch[out - 1] = in;
        return r;
    }
    int result = 0;
    // For out 0, only outputs whose route differs from the shadow are written. A failed row keeps
    // its old shadow value, so the next call retries it, and the last failure code is returned.
    for (int o = 1; o <= m_mox_dup_total_pnum; o++) {
        uint8_t in = route_of(static_cast<uint8_t>(o));
        if (m_mox_dup_switch[o - 1] == in)
            continue;
        int r = mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, in, o);
        if (r == 0)
            m_mox_dup_switch[o - 1] = in;
        else
            result = r;
    }
    return result;
}
