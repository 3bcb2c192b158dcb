/*
 * Carries the per-port card commands. Each CardPort resolves a physical port to its board and card
 * port, presets that board's UART, and sets it back when the object goes out of scope. Set
 * commands record what the card accepted through a configuration hook installed by
 * mox_dst_set_cfgfile_hooks; with no hook installed, recording does nothing and returns 0. Bass
 * and treble values are shifted between the user's 0-15 range and the card's form. Audio changes
 * are followed by an unmute. The input and output HDCP setters, port resets that wait and then
 * resync the configuration, and the panel lock broadcast build on the same path.
 */
#include "mox_devstate_cmd.h"

#include <atomic>
#include <cstring>

#include "mox_boardtype.h"
#include "mox_ctc.h"
#include "mox_devedid.h"
#include "mox_device.h"
#include "mox_devupdate.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_portobj.h"
#include "mox_subprotocol.h"

// Sections: configuration file seam; lookup; user commands; setters; resets
// and the configuration check; panel lock.

namespace {

#define TAG "devstate"

// Bass and treble: some cards keep a value above 15 shifted by this much.
const uint8_t kBassShift = 43;
const uint8_t kBassLimit = 15;
// Card answers from this byte up are execution errors (0xF2 refused, ...).
const uint8_t kCardErrorByte = 0xF0;
// Value bytes that fit one sub-function set request.
const int kMaxValueBytes = 136;
const int kAttrBufLen = 64;
// Reply bytes of one card frame.
const int kReplyBufLen = MOX_SBPRTL_BUF_LEN;

// Null until hooks are installed. The atomics let a hook be installed while commands read it.
std::atomic<MOX_DST_CFG_SET_PORT_PARAM> m_mox_dst_cfg_set{nullptr};
std::atomic<MOX_DST_CFG_UPDATE_PORT_SUBPARAM> m_mox_dst_cfg_update{nullptr};

bool is_bass_treble(uint8_t fun)
{
    return fun == em_subfun_audio_bass || fun == em_subfun_audio_treble;
}

// Audio controls whose change must also unmute the port.
bool needs_unmute(uint8_t fun)
{
    return fun == em_subfun_volume || fun == em_subfun_audio_balance || fun == em_subfun_audio_bass ||
           fun == em_subfun_audio_treble || fun == em_subfun_audio_mix_mode;
}

// Opens the port's card pipe; the wire port is cardport + 1.
struct CardPort {
    uint8_t io;
    uint8_t phy;
    uint8_t cardport = 0;
    int status;
    // Preset status; every command checks ok() before sending.
    CardPort(uint8_t io_, uint8_t phy_) : io(io_), phy(phy_) { status = mox_dst_cmd_preset(io, phy, &cardport); }
    ~CardPort()
    {
        // The UART is set back only when the preset succeeded.
        if (status == 0)
            mox_dst_cmd_backset(io, phy);
    }
    bool ok() const { return status == 0; }
    uint8_t wire() const { return static_cast<uint8_t>(cardport + 1); }
    CardPort(const CardPort&) = delete;
    CardPort& operator=(const CardPort&) = delete;
};

// The audio follow-up: the port is unmuted (function 91 = 1) after a change.
void audio_follow_up(const CardPort& cp, uint8_t fun)
{
    // Only functions listed in needs_unmute are followed by an unmute. A failed unmute is logged
    // but does not change the caller's result.
    if (!needs_unmute(fun))
        return;
    const uint8_t one[1] = {1};
    int r = mox_sbptrl_subfun_set_value(cp.wire(), em_subfun_audio_mute, one, 1);
    if (r == 0)
        mox_dst_cfgfile_set_port_parameter(cp.io, cp.phy, em_subfun_audio_mute, one, 1);
    else
        MOX_LOG_WARN(TAG, "cmd80_03 error %d", r);
}

int bypass(uint8_t io, uint8_t phy, uint8_t mode, uint8_t* buf, int len, int buflen, int* rlen)
{
    // buf carries the request in and the reply out; its first byte is overwritten with the mode.
    if (buf == nullptr || rlen == nullptr || len < 1 || buflen < len)
        return 1;
    *rlen = 0;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    buf[0] = mode;
    uint8_t reply[kReplyBufLen];
    int n = 0;
    int r = mox_sbptrl_bypass_cmd(0xFA, buf, len, reply, sizeof reply, &n);
    if (r != 0)
        return r;
    // The reply is cut to the smallest of its length, MOX_DST_BYPASS_REPLY_MAX and buflen.
    int keep = n;
    if (keep > MOX_DST_BYPASS_REPLY_MAX)
        keep = MOX_DST_BYPASS_REPLY_MAX;
    if (keep > buflen)
        keep = buflen;
    memcpy(buf, reply, static_cast<size_t>(keep));
    *rlen = keep;
    return 0;
}

}  // namespace

// ---- configuration file seam -----------------------------------------------

void mox_dst_set_cfgfile_hooks(MOX_DST_CFG_SET_PORT_PARAM set_port,
                               MOX_DST_CFG_UPDATE_PORT_SUBPARAM update_port)
{
    m_mox_dst_cfg_set = set_port;
    m_mox_dst_cfg_update = update_port;
}

int mox_dst_cfgfile_set_port_parameter(uint8_t io, uint8_t phy, int fun, const uint8_t* value, int vlen)
{
    MOX_DST_CFG_SET_PORT_PARAM f = m_mox_dst_cfg_set;
    // With no hook, it reports success as if recorded.
    return f != nullptr ? f(io, phy, fun, value, vlen) : 0;
}

int mox_dst_cfgfile_update_port_subparameter(uint8_t io, uint8_t phy)
{
    MOX_DST_CFG_UPDATE_PORT_SUBPARAM f = m_mox_dst_cfg_update;
    return f != nullptr ? f(io, phy) : 0;
}

// ---- lookup ------------------------------------------------------------------

int mox_dst_cmd_preset(uint8_t io_flag, uint8_t phy, uint8_t* cardport)
{
    // Returns 1 for bad arguments, 2 when the port maps to no board or card port 8 or above, and 3
    // when the UART preset fails.
    if (io_flag > 1 || phy == 0 || cardport == nullptr)
        return 1;
    uint8_t b = 0, p = 0;
    if (mox_dev_check_board_id(io_flag, phy, &b, &p) != 0 || b > MOX_DEV_TEST_BOARD || p >= 8)
        return 2;
    if (mox_dev_board_uart_preset(io_flag, b) != 0)
        return 3;
    // The test board's output is card port 1 and its input card port 0.
    if (b == MOX_DEV_TEST_BOARD)
        *cardport = io_flag == 1 ? 1 : 0;
    else
        *cardport = p;
    return 0;
}

int mox_dst_cmd_backset(uint8_t io_flag, uint8_t phy)
{
    uint8_t b = 0, p = 0;
    if (io_flag > 1 || phy == 0 || mox_dev_check_board_id(io_flag, phy, &b, &p) != 0 ||
        b > MOX_DEV_TEST_BOARD)
        return 1;
    return mox_dev_board_uart_backset(io_flag, b);
}

// ---- user commands -------------------------------------------------------------

int mox_dst_user_cmd80_01(uint8_t io, uint8_t phy, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr)
        return 1;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    uint8_t b = 0, p = 0;
    mox_dev_check_board_id(io, phy, &b, &p);
    // Attribute flag 0 for the test board's output, 1 for every other port.
    uint8_t flag = (b == MOX_DEV_TEST_BOARD && io == 1) ? 0 : 1;
    return mox_sbprtl_get_boardattr(buf, buflen, len, flag);
}

int mox_dst_user_cmd80_02(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr)
        return 1;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    int r = mox_sbptrl_subfun_get_value(cp.wire(), fun, buf, buflen, len);
    // A refusal byte (0xF0 and above) is not a shifted value: it stays as the card sent it.
    if (r == 0 && is_bass_treble(fun) && *len >= 1 && buf[0] > kBassLimit && buf[0] < kCardErrorByte)
        buf[0] = static_cast<uint8_t>(buf[0] - kBassShift);
    return r;
}

int mox_dst_user_cmd80_03(uint8_t io, uint8_t phy, uint8_t fun, const uint8_t* value, int vlen)
{
    // Accepts 1 to 136 value bytes.
    if (value == nullptr || vlen <= 0 || vlen > kMaxValueBytes) {
        MOX_LOG_WARN(TAG, "cmd80_03 error %d", 1);
        return 1;
    }
    CardPort cp(io, phy);
    if (!cp.ok()) {
        MOX_LOG_WARN(TAG, "cmd80_03 error %d", 1);
        return 1;
    }
    // The value sent; the caller's bytes stay as given whatever happens.
    uint8_t send[kMaxValueBytes];
    memcpy(send, value, static_cast<size_t>(vlen));
    // The shift is applied only when the card currently holds a shifted value. For example, with
    // the card at 50, a user 7 is sent as 50. If the current value cannot be read, the value goes
    // unshifted.
    if (is_bass_treble(fun)) {
        uint8_t cur[2] = {0, 0};
        int clen = 0;
        if (mox_sbptrl_subfun_get_value(cp.wire(), fun, cur, sizeof cur, &clen) == 0 && clen >= 1 &&
            cur[0] > kBassLimit)
            send[0] = static_cast<uint8_t>(send[0] + kBassShift);
    }
    int r = mox_sbptrl_subfun_set_value(cp.wire(), fun, send, vlen);
    // A refused set is not recorded and not followed by an unmute.
    if (r != 0) {
        MOX_LOG_WARN(TAG, "cmd80_03 error %d", r);
        return r;
    }
    uint8_t record[kMaxValueBytes];
    memcpy(record, value, static_cast<size_t>(vlen));
    // Restore and recall are recorded with their first byte set to 0.
    if (fun == em_subfun_restore_setup || fun == em_subfun_recall_setup)
        record[0] = 0;
    // A detection mode of 2 is a one-off request, not a setting to keep.
    if (!((fun == em_subfun_resolution_detect || fun == em_subfun_phase_mode) && value[0] == 2))
        mox_dst_cfgfile_set_port_parameter(io, phy, fun, record, vlen);
    audio_follow_up(cp, fun);
    return 0;
}

int mox_dst_user_cmd80_04(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len)
{
    // Only functions above 150 are information requests.
    if (buf == nullptr || len == nullptr || fun <= 150)
        return 1;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    return mox_sbptrl_subfun_get_information(cp.wire(), fun, buf, buflen, len);
}

int mox_dst_user_cmd80_05(uint8_t io, uint8_t phy, uint8_t* buf, int len, int buflen, int* rlen)
{
    return bypass(io, phy, 0, buf, len, buflen, rlen);
}

int mox_dst_user_cmd80_06(uint8_t io, uint8_t phy, uint8_t* buf, int len, int buflen, int* rlen)
{
    return bypass(io, phy, 1, buf, len, buflen, rlen);
}

int mox_dst_user_cmd80_07(uint8_t io, uint8_t phy, uint8_t fun, uint8_t bAdd)
{
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    // The step change is not recorded; only the unmute follow-up runs.
    int r = mox_sbptrl_subfun_opt_value(cp.wire(), fun, bAdd);
    if (r != 0)
        return r;
    audio_follow_up(cp, fun);
    return 0;
}

int mox_dst_user_cmd80_08(uint8_t io, uint8_t phy, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr)
        return 1;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    return mox_sbptrl_subfun_get_allID(cp.wire(), buf, buflen, len);
}

int mox_dst_user_cmd80_09(uint8_t io, uint8_t phy, uint8_t fun, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr)
        return 1;
    CardPort cp(io, phy);
    if (!cp.ok())
        return 1;
    int r = mox_sbptrl_subfun_get_attribute(cp.wire(), fun, buf, buflen, len);
    // Bass and treble always show the range 0-15 to the user.
    if (r == 0 && is_bass_treble(fun) && *len > 6) {
        buf[2] = 0;
        buf[3] = 0;
        buf[4] = 0;
        buf[5] = kBassLimit;
    }
    return r;
}

// ---- setters ---------------------------------------------------------------------

int mox_dst_inport_has_HDCP_setting(uint8_t in)
{
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    mox_dev_inport_get_board_type(in, &type);
    // 1 only for a card type without the no-HDCP-setting capability that supports either HDCP
    // function.
    if (!mox_btype_is_card(type) || mox_btype_has(type, em_btype_cap_no_hdcp_setting))
        return 0;
    return mox_dev_inport_isHave_subfun(in, em_subfun_in_hdcp_version) == 1 ||
                   mox_dev_inport_isHave_subfun(in, em_subfun_hdcp_mode_close) == 1
               ? 1
               : 0;
}

int mox_dst_get_inport_HDCP(uint8_t in, uint8_t* mode)
{
    if (mode == nullptr)
        return 1;
    uint8_t fun = 0;
    // Reading prefers function 110 over 155.
    if (mox_dev_inport_isHave_subfun(in, em_subfun_in_hdcp_version) == 1)
        fun = em_subfun_in_hdcp_version;
    else if (mox_dev_inport_isHave_subfun(in, em_subfun_hdcp_mode_close) == 1)
        fun = em_subfun_hdcp_mode_close;
    else
        return 1;
    uint8_t buf[16] = {0};
    int len = 0;
    int r = mox_dst_user_cmd80_02(0, in, fun, buf, sizeof buf, &len);
    if (r != 0)
        return r;
    // Function 110 is one byte, 0 = off; 155 is two bytes, the second 0 = on.
    if (fun == em_subfun_in_hdcp_version && len == 1)
        *mode = buf[0] != 0 ? 1 : 0;
    else if (fun == em_subfun_hdcp_mode_close && len == 2)
        *mode = buf[1] == 0 ? 1 : 0;
    else
        return 3;
    return 0;
}

int mox_dst_set_inport_HDCP(uint8_t in, uint8_t mode)
{
    uint8_t type = 0;
    if (in == 0 || mox_dev_inport_get_board_type(in, &type) != 0)
        return 2;
    // Types with no HDCP setting report 0 without contacting the card.
    if (mox_btype_has(type, em_btype_cap_no_hdcp_setting))
        return 0;
    uint8_t fun = 0;
    uint8_t value[2] = {0, 0};
    int vlen = 0;
    // Setting prefers function 155, sending 1 in the second byte for any mode other than 1.
    if (mox_dev_inport_isHave_subfun(in, em_subfun_hdcp_mode_close)) {
        fun = em_subfun_hdcp_mode_close;
        value[1] = mode != 1 ? 1 : 0;
        vlen = 2;
    } else if (mox_dev_inport_isHave_subfun(in, em_subfun_in_hdcp_version)) {
        fun = em_subfun_in_hdcp_version;
        value[0] = mode;
        vlen = 1;
    } else {
        return 1;
    }
    CardPort cp(0, in);
    if (!cp.ok())
        return 2;
    if (mox_sbptrl_subfun_set_value(cp.wire(), fun, value, vlen) != 0)
        return 3;
    // The model and the record change only after the card accepts the value.
    mox_dev_inport_set_hdcp_mode(in, mode == 1 ? 1 : 0);
    mox_dst_cfgfile_set_port_parameter(0, in, fun, value, vlen);
    return 0;
}

int mox_dst_set_outport_HDCP(uint8_t out, uint8_t mode)
{
    CardPort cp(1, out);
    if (!cp.ok())
        return 2;
    // The card call returns 1 on success, which maps to 0. Any mode other than 1 is sent as 0.
    return mox_sbptrl_set_outp_HDCP(cp.wire(), mode == 1 ? 1 : 0) == 1 ? 0 : 3;
}

int mox_dst_set_outport_time_black(uint8_t out, uint8_t level)
{
    // The model takes the full level, but the card gets only its low four bits; for example, level
    // 0x25 sends 5.
    if (mox_dev_outport_set_time_black(out, level) != 0)
        return 1;
    CardPort cp(1, out);
    if (!cp.ok())
        return 2;
    return mox_sbptrl_set_outp_delay(cp.wire(), static_cast<uint8_t>(level & 0x0F)) == 1 ? 0 : 3;
}

// ---- resets and the configuration check -------------------------------------------

int mox_dst_port_reset_factory(uint8_t io, uint8_t phy)
{
    if (io > 1 || phy == 0)
        return 1;
    int result = 0;
    // The card restarts the port after a reset; give it time.
    mox_hwwait_ms(1000);
    if (io == 0) {
        mox_hwwait_ms(2000);
        result = mox_ded_inport_copy_fatherboard(phy);
        mox_dup_db_update_inport(em_inp_dbup_edid, phy);
    }
    mox_dst_port_check_update_json(io, phy, em_subfun_reset);
    return result;
}

int mox_dst_port_check_update_json(uint8_t io, uint8_t phy, uint8_t fun)
{
    if (io > 1 || phy == 0)
        return 1;
    // Outside reset and recall, the configuration is resynced only when bit 0 of attribute byte 1
    // is set; otherwise the function returns 2.
    if (fun == em_subfun_reset || fun == em_subfun_recall_setup) {
        // The card rewrites all its values; wait until it has.
        mox_hwwait_ms(4000);
    } else {
        uint8_t attr[kAttrBufLen];
        int len = 0;
        if (mox_dst_user_cmd80_09(io, phy, fun, attr, sizeof attr, &len) != 0 || len <= 1 ||
            (attr[1] & 1) == 0)
            return 2;
    }
    mox_dst_cfgfile_update_port_subparameter(io, phy);
    DEVICE_BOX_TYPE box = em_box_type_16;
    mox_dev_get_boxtype(&box);
    // The partner is resynced only on a 16-port box, for an output, after a partner or reset
    // function.
    if (box != em_box_type_16 || io != 1 || (fun != em_subfun_partner && fun != em_subfun_reset))
        return 0;
    uint8_t b = 0, p = 0, type = 0;
    if (mox_dev_check_board_id(io, phy, &b, &p) != 0 || b == MOX_DEV_TEST_BOARD ||
        mox_dev_outport_get_board_type(phy, &type) != 0 ||
        !mox_btype_has(type, em_btype_cap_paired_ports))
        return 0;
    // The two ports of such a card share these settings.
    uint8_t partner = static_cast<uint8_t>(phy % 2 == 1 ? phy + 1 : phy - 1);
    mox_dst_cfgfile_update_port_subparameter(io, partner);
    return 0;
}

// ---- panel lock ----------------------------------------------------------------------

int mox_dst_kb_lock_opt(uint8_t lock)
{
    // Only bit 0 is kept; it is stored in the model and sent as byte 5 of the frame.
    lock &= 1;
    mox_dev_set_KB_lock_state(lock);
    const uint8_t frame[MOX_DST_KB_LOCK_FRAME_LEN] = {0xEB, 0x90, 0xE3, 0x02, 0x01, lock, 0xA5};
    mox_ctc_broadcast(0, em_prtl_type_moxa, reinterpret_cast<const char*>(frame), sizeof frame, nullptr);
    return 0;
}
