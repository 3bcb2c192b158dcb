/*
 * Keeps the system unit's last reported version, power supply, fan and temperature sensor state in
 * m_sys, guarded by m_sys_mutex. The mox_sys_ functions send requests over the serial link. The
 * answers come back through mox_kb_sys_board_frame, which parses them into m_sys under the lock.
 * mox_query_sys_val, called from the switch tick, sends one request per call in turn, waits 10 ms,
 * evaluates the alarms and returns the alarm screen to show. Core queries are answered from a
 * snapshot by mox_kb_sys_core_query, and mox_kb_sys_acknowledge clears the alarms and masks out
 * what is failing now.
 */
#include "mox_kb_sys.h"

#include <algorithm>
#include <mutex>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_link.h"

namespace {
// Sub-commands: the first data byte of each frame to and from the unit.
constexpr uint8_t kSubPower = 0x08, kSubFan = 0x09, kSubVersion = 0x0A, kSubTmp = 0xA0;
// Status bytes sent back to the core: accepted or refused.
constexpr uint8_t kStatusOk = 0xFA, kStatusNo = 0xF1;

std::mutex m_sys_mutex;  // protects m_sys
// Accessed only while m_sys_mutex is held; the parse helpers run under the lock taken by
// mox_kb_sys_board_frame.
MOX_SYS_STATE m_sys;

// Every request goes to the panel address with the system command; returns mox_kb_send_frame's
// result.
int to_unit(const uint8_t* data, size_t len)
{
    return mox_kb_send_frame(MOX_KB_LINK_SERIAL, MOX_PANEL_ADDR, MOX_PANEL_CMD_SYS, data, len);
}

// Each data byte after the sub-command holds two supplies, low nibble first. Nibble bit 3 set
// marks the supply absent; otherwise bits 0 to 2 are its three flags. Example: 0x71 gives supply 0
// present with flags 1,0,0, and supply 1 present with all three set.
void parse_power(const MOX_KB_ORDER* o)
{
    // mox_kb_sys_board_frame guarantees len >= 1, so bytes is never negative; the table size caps
    // the count.
    int bytes = std::min<int>(o->len - 1, MOX_SYS_MAX_SUPPLIES / 2);
    m_sys.supply_count = 2 * bytes;
    for (int i = 0; i < bytes; ++i) {
        uint8_t b = o->data[1 + i];
        m_sys.power_raw[i] = b;
        for (int half = 0; half < 2; ++half) {
            uint8_t nib = static_cast<uint8_t>(half ? b >> 4 : b & 0x0F);
            uint8_t* s = m_sys.supply[2 * i + half];
            s[0] = (nib & 0x08) ? 0 : 1;
            s[1] = s[0] && (nib & 0x01);
            s[2] = s[0] && (nib & 0x02);
            s[3] = s[0] && (nib & 0x04);
        }
    }
}

void parse_fans(const MOX_KB_ORDER* o)
{
    if (o->len < 2)
        return;
    // Form 0x00 lists fan states, two per byte with three bits each, low nibble first. Form 0x01
    // carries one fan's speed.
    if (o->data[1] == 0x00) {
        int bytes = std::min<int>(o->len - 2, MOX_SYS_MAX_FANS / 2);
        m_sys.fan_count = 2 * bytes;
        for (int i = 0; i < bytes; ++i) {
            m_sys.fan[2 * i] = o->data[2 + i] & 0x07;
            m_sys.fan[2 * i + 1] = (o->data[2 + i] >> 4) & 0x07;
        }
    } else if (o->data[1] == 0x01 && o->len >= 5) {
        // The speed is two 7-bit bytes, high first: 0x02 and 0x10 give 2*128+16 = 272. An index
        // beyond the table is ignored.
        uint8_t n = o->data[2];
        if (n < MOX_SYS_MAX_FANS)
            m_sys.fan_speed[n] = static_cast<uint16_t>((o->data[3] & 0x7F) * 128 + (o->data[4] & 0x7F));
    }
}

void parse_tmp(const MOX_KB_ORDER* o)
{
    if (o->len < 2 || o->data[1] != 0x00)
        return;
    // Three bytes per sensor follow the 0x00 form byte; a partial triple at the end is dropped.
    int n = std::min<int>((o->len - 2) / 3, MOX_SYS_MAX_SENSORS);
    m_sys.sensor_count = n;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            m_sys.sensor[i][k] = o->data[2 + 3 * i + k];
}

// Answers the core, or with the refusal status when the values cannot go on
// the wire (a byte of 0xEB).
void answer(const MOX_KB_STATE& st, uint8_t sub, const uint8_t* data, size_t len)
{
    if (mox_kb_bsc_send(st, 0x20, data, len) != 0)
        mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
}
}  // namespace

// Resets the whole state to its value-initialised form.
void mox_kb_sys_varinit()
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    m_sys = MOX_SYS_STATE{};
}

// Copied under the lock, so callers read consistent values without holding it.
MOX_SYS_STATE mox_kb_sys_snapshot()
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    return m_sys;
}

// True only after a version answer of at least five bytes, and false again from each
// mox_sys_get_decver until the next one.
bool mox_kb_sys_present()
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    return m_sys.present;
}

// Clears present before asking, so the unit counts as absent until it answers.
int mox_sys_get_decver()
{
    {
        std::lock_guard<std::mutex> g(m_sys_mutex);
        m_sys.present = false;
    }
    const uint8_t d[] = {kSubVersion};
    return to_unit(d, sizeof d);
}

int mox_sys_getpower()
{
    const uint8_t d[] = {kSubPower};
    return to_unit(d, sizeof d);
}

int mox_sys_getfun()
{
    const uint8_t d[] = {kSubFan, 0x00};
    return to_unit(d, sizeof d);
}

int mox_sys_getfun_spped(uint8_t fan)
{
    const uint8_t d[] = {kSubFan, 0x01, fan};
    return to_unit(d, sizeof d);
}

int mox_sys_gettmp()
{
    const uint8_t d[] = {kSubTmp, 0x00};
    return to_unit(d, sizeof d);
}

int mox_sys_set_fun(uint8_t fan, uint8_t a, uint8_t b)
{
    const uint8_t d[] = {kSubFan, 0x02, fan, a, b};
    return to_unit(d, sizeof d);
}

int mox_sys_set_tmp(uint8_t a, uint8_t b, uint8_t c, uint8_t d4)
{
    const uint8_t d[] = {kSubTmp, 0x01, a, b, c, d4};
    return to_unit(d, sizeof d);
}

void mox_kb_sys_board_frame(const MOX_KB_ORDER* o)
{
    if (o->len < 1)
        return;
    std::lock_guard<std::mutex> g(m_sys_mutex);
    // The first data byte selects the parser; unknown sub-commands are ignored.
    switch (o->data[0]) {
    case kSubVersion:
        if (o->len >= 5) {
            std::copy(o->data + 1, o->data + 5, m_sys.version);
            m_sys.present = true;
        }
        break;
    case kSubPower:
        parse_power(o);
        break;
    case kSubFan:
        parse_fans(o);
        break;
    case kSubTmp:
        parse_tmp(o);
        break;
    default:
        break;
    }
}

// Answers the core from a snapshot. Power, version, temperature and fan reads are answered from
// it. Temperature and fan set requests are acknowledged and then forwarded to the unit. Anything
// asked of an absent unit is refused, and unknown sub-commands get no answer.
void mox_kb_sys_core_query(const MOX_KB_STATE& st, const MOX_KB_ORDER* o, bool started)
{
    const uint8_t sub = o->data[0];
    MOX_SYS_STATE s = mox_kb_sys_snapshot();
    // The answer starts with the sub-command byte; n counts the bytes filled.
    uint8_t out[2 + 3 * MOX_SYS_MAX_FANS] = {sub};
    size_t n = 1;
    if (!s.present) {
        mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
        return;
    }
    switch (sub) {
    case kSubPower:
        for (int i = 0; i < s.supply_count / 2; ++i)
            out[n++] = s.power_raw[i];
        if (n == 1) {  // nothing read yet: an empty answer is no frame
            mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
            return;
        }
        break;
    case kSubVersion:
        for (uint8_t v : s.version)
            out[n++] = v;
        break;
    case kSubTmp:
        // A set request needs the form byte 0x01 and four values, and is accepted only when
        // started is true.
        if (o->len >= 6 && o->data[1] == 0x01) {
            if (!started) {
                mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
                return;
            }
            mox_kb_bsc_feed_back(st, 0x20, sub, kStatusOk);
            mox_sys_set_tmp(o->data[2], o->data[3], o->data[4], o->data[5]);
            return;
        }
        // A read answer holds the 0x00 form byte, then three bytes per sensor as received.
        out[n++] = 0x00;
        for (int i = 0; i < s.sensor_count; ++i)
            for (int k = 0; k < 3; ++k)
                out[n++] = s.sensor[i][k];
        break;
    case kSubFan: {
        uint8_t what = o->len >= 2 ? o->data[1] : 0x00;
        // Packs the fan states back two per byte, low nibble first; with an odd count, the last
        // high nibble is 0.
        if (what == 0x00) {
            out[n++] = 0x00;
            for (int i = 0; i < s.fan_count; i += 2)
                out[n++] = static_cast<uint8_t>(s.fan[i] | (i + 1 < s.fan_count ? s.fan[i + 1] << 4 : 0));
        } else if (what == 0x01 || what == 0x02) {
            uint8_t fan = o->len >= 3 ? o->data[2] : 0xFF;
            // Refused when the fan index is missing (0xFF) or not among the known fans, or when a
            // set request has fewer than five bytes.
            if (fan >= s.fan_count || (what == 0x02 && o->len < 5)) {
                mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
                return;
            }
            if (what == 0x02) {
                mox_kb_bsc_feed_back(st, 0x20, sub, kStatusOk);
                mox_sys_set_fun(fan, o->data[3], o->data[4]);
                return;
            }
            out[n++] = 0x01;
            out[n++] = fan;
            // The speed goes back as two 7-bit bytes, low seven bits first: 272 gives 0x10, then
            // 0x02.
            out[n++] = static_cast<uint8_t>(s.fan_speed[fan] & 0x7F);
            out[n++] = static_cast<uint8_t>((s.fan_speed[fan] >> 7) & 0x7F);
        } else {
            mox_kb_bsc_feed_back(st, 0x20, sub, kStatusNo);
            return;
        }
        break;
    }
    // No answer for other sub-commands.
    default:
        return;
    }
    answer(st, sub, out, n);
}

// Returns whether any present supply has a flag clear. power_alarm is set only in switch mode,
// when that flag's bit in power_mask is set, and stays set until mox_kb_sys_acknowledge. Flag k of
// supply i is bit 3*i+k: supply 2 flag 1 is bit 7.
bool mox_kb_sys_eval_power(bool switch_mode)
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    bool any = false;
    for (int i = 0; i < m_sys.supply_count && i < MOX_SYS_MAX_SUPPLIES; ++i) {
        if (!m_sys.supply[i][0])
            continue;
        for (int k = 0; k < 3; ++k) {
            if (m_sys.supply[i][1 + k])
                continue;
            any = true;
            const int bit = 3 * i + k;
            if ((m_sys.power_mask >> bit & 1) && switch_mode)
                m_sys.power_alarm = true;
        }
    }
    return any;
}

// A fan counts as failing when bit 0 is set and bit 1 is clear. fan_alarm is recomputed on each
// call, so it also clears when no masked fan fails or outside switch mode.
bool mox_kb_sys_eval_fans(bool switch_mode)
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    bool any = false, alarm = false;
    for (int i = 0; i < m_sys.fan_count && i < MOX_SYS_MAX_FANS; ++i) {
        if ((m_sys.fan[i] & 0x01) && !(m_sys.fan[i] & 0x02)) {
            any = true;
            if ((m_sys.fan_mask >> i & 1) && switch_mode)
                alarm = true;
        }
    }
    m_sys.fan_alarm = alarm;
    return any;
}

// A sensor counts when bit 1 of its first byte is set. tmp_alarm is set from tmp_mask only in
// switch mode, and only mox_kb_sys_acknowledge clears it.
bool mox_kb_sys_eval_tmp(bool switch_mode)
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    bool any = false;
    for (int i = 0; i < m_sys.sensor_count && i < MOX_SYS_MAX_SENSORS; ++i) {
        if (m_sys.sensor[i][0] & 0x02) {
            any = true;
            if ((m_sys.tmp_mask >> i & 1) && switch_mode)
                m_sys.tmp_alarm = true;
        }
    }
    return any;
}

// Clears all three alarms and removes the items failing now from the masks, so they raise no alarm
// again until their mask bits are set. Power and fans use the failure tests of the eval functions;
// sensors use bit 2 set with bit 1 clear.
void mox_kb_sys_acknowledge()
{
    std::lock_guard<std::mutex> g(m_sys_mutex);
    m_sys.power_alarm = m_sys.fan_alarm = m_sys.tmp_alarm = false;
    for (int i = 0; i < m_sys.supply_count && i < MOX_SYS_MAX_SUPPLIES; ++i)
        for (int k = 0; k < 3; ++k)
            if (m_sys.supply[i][0] && !m_sys.supply[i][1 + k])
                m_sys.power_mask &= ~(1u << (3 * i + k));
    for (int i = 0; i < m_sys.fan_count && i < MOX_SYS_MAX_FANS; ++i)
        if ((m_sys.fan[i] & 0x01) && !(m_sys.fan[i] & 0x02))
            m_sys.fan_mask &= ~(1ull << i);
    for (int i = 0; i < m_sys.sensor_count && i < MOX_SYS_MAX_SENSORS; ++i)
        if ((m_sys.sensor[i][0] & 0x04) && !(m_sys.sensor[i][0] & 0x02))
            m_sys.tmp_mask = static_cast<uint16_t>(m_sys.tmp_mask & ~(1u << i));
}

// Each call performs one step of the cycle held in m_sys.step: 1 power, 2 fans, 3 temperature, 4
// up to MOX_SYS_POLL_STEPS-1 the speed of fan step-4. Step MOX_SYS_POLL_STEPS does nothing, after
// which the count restarts at 1.
int mox_query_sys_val(bool quiet, bool switch_mode)
{
    int step;
    {
        std::lock_guard<std::mutex> g(m_sys_mutex);
        step = ++m_sys.step;
        // Reaching MOX_SYS_POLL_STEPS resets the stored count, but this call still runs with step
        // equal to it and matches no branch.
        if (step >= MOX_SYS_POLL_STEPS)
            m_sys.step = 0;
    }
    int screen = 0;
    if (step == 1) {
        mox_sys_getpower();
        // Waits 10 ms so the answer can be parsed by mox_kb_sys_board_frame before the evaluation.
        mox_hwwait_ms(10);
        mox_kb_sys_eval_power(switch_mode);
        // A raised alarm selects the screen switch_tick enters: 46 for power, 47 for fans, 48 for
        // temperature.
        if (mox_kb_sys_snapshot().power_alarm)
            screen = 46;
    } else if (step == 2) {
        mox_sys_getfun();
        mox_hwwait_ms(10);
        mox_kb_sys_eval_fans(switch_mode);
        if (mox_kb_sys_snapshot().fan_alarm)
            screen = 47;
    } else if (step == 3) {
        mox_sys_gettmp();
        mox_hwwait_ms(10);
        mox_kb_sys_eval_tmp(switch_mode);
        if (mox_kb_sys_snapshot().tmp_alarm)
            screen = 48;
    } else if (step < MOX_SYS_POLL_STEPS) {
        mox_sys_getfun_spped(static_cast<uint8_t>(step - 4));
        mox_hwwait_ms(10);
    }
    // In quiet mode the unit is still polled and evaluated, but no screen is reported.
    return quiet ? 0 : screen;
}
