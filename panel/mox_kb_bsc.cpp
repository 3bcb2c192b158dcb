#include "mox_kb_bsc.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "mox_kb_elem.h"
#include "mox_kb_link.h"
#include "mox_kb_sys.h"
#include "mox_kb_sysmenu.h"
#include "mox_keyboard.h"
#include "mox_log.h"

namespace {
constexpr uint8_t kAddrAny = 0x00, kAddrAny2 = 0x50;
constexpr uint8_t kSent = 1, kAnswered = 2;

// Card-element query kinds and their bookkeeping pair.
constexpr int kKinds[] = {1, 2, 4, 8, 9};
std::atomic<uint8_t> m_orderstate[5][2];

int kind_index(int kind)
{
    for (int i = 0; i < 5; ++i)
        if (kKinds[i] == kind)
            return i;
    return -1;
}

bool query_outstanding(const MOX_KB_STATE& st)
{
    return (st.com_success & 0x01) != 0;
}

// Route polls in flight, each with the count of routes sent before it. The
// core answers in order, so the oldest poll is the one answered; a poll sent
// before a route was typed is stale and its answer is not taken.
std::atomic<uint32_t> m_routes_sent{0};
std::mutex m_poll_mutex;  // leaf lock; protects m_polls
std::deque<uint32_t> m_polls;
constexpr size_t kPollsMax = 8;

bool poll_answer_current()
{
    std::lock_guard<std::mutex> g(m_poll_mutex);
    if (m_polls.empty())
        return false;  // no poll asked for it
    const uint32_t sent = m_polls.front();
    m_polls.pop_front();
    return sent == m_routes_sent;
}

void mark_answered(MOX_KB_STATE& st)
{
    if (query_outstanding(st))
        st.com_success |= 0x80;
}

// ---- answer handlers, one per command (rows of kHandlers below) ----

void on_version(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    st.main_ver = o->data[0];
}

void on_routes(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    const int n_out = st.dev_out_max;
    if (o->len != n_out)
        return;  // wrong length: an answer to another request, or stale
    // Only the idle main switch screen takes the poll's routes: anything
    // else (a menu, digits being typed) would be overwritten by stale ones.
    if (poll_answer_current() && st.menu_state == em_kb_menu_switch && st.started) {
        bool changed = false;
        const uint8_t n_in = st.dev_in_max;
        for (int i = 0; i < n_out && i < MOX_KB_MAX_PORTS; ++i) {
            uint8_t in = o->data[i] > n_in ? n_in : o->data[i];
            if (st.switch_state[i].exchange(in) != in)
                changed = true;
        }
        if (changed)
            mox_kb_post(em_ev_redraw);
    }
    mark_answered(st);
}

// Requests in flight for one kind of state, oldest first, each with the count
// of changes (copies, delays) sent before it. The core answers every request
// in order: an answer belongs to the oldest request of its kind (older ones of
// another kind lost their answer), and it is stale when a change was sent
// after that request.
class AskQueue {
public:
    void ask(uint8_t kind)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_asks.size() >= kAsksMax)
            m_asks.pop_front();  // answers that never came
        m_asks.push_back({kind, m_changes});
    }
    void changed()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_changes;
    }
    // True when an answer of this kind is current.
    bool answer(uint8_t kind)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        while (!m_asks.empty()) {
            const Ask a = m_asks.front();
            m_asks.pop_front();
            if (a.kind == kind)
                return a.changes == m_changes;
        }
        return false;  // asked for by no query
    }
    // A status byte (busy, refused, done) answers the oldest request, whatever it asked.
    void status()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_asks.empty())
            m_asks.pop_front();
    }

private:
    static constexpr size_t kAsksMax = 64;  // a whole queue of copies and the queries around it
    struct Ask {
        uint8_t kind;
        uint32_t changes;
    };
    std::mutex m_mutex;  // leaf lock; protects the two below
    std::deque<Ask> m_asks;
    uint32_t m_changes = 0;
};

constexpr uint8_t kAskSources = 0, kAskKinds = 1, kAskCopy = 2, kAskDelays = 3;
constexpr uint8_t kStatusFirst = 0xF0;

bool is_status(const MOX_KB_ORDER* o)
{
    return o->len == 1 && o->data[0] >= kStatusFirst;
}
AskQueue m_edid_asks, m_delay_asks;
constexpr uint8_t kDelayMax = 15, kEdidKindMax = 3;

// Stores one answer's values (all checked against limit first); event 6 on a change.
void take_values(std::array<std::atomic<uint8_t>, MOX_KB_MAX_PORTS>& to, const uint8_t* from, int n, int limit)
{
    for (int i = 0; i < n; ++i)
        if (from[i] > limit)
            return;  // not such an answer (a status byte, or garbage)
    bool changed = false;
    for (int i = 0; i < n && i < MOX_KB_MAX_PORTS; ++i)
        if (to[i].exchange(from[i]) != from[i])
            changed = true;
    if (changed)
        mox_kb_post(em_ev_redraw);
}

void on_delays(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    const int n_out = st.dev_out_max;
    if (is_status(o)) {
        m_delay_asks.status();
        return;
    }
    if (o->len != n_out + 1 || o->data[0] != 5)
        return;
    if (m_delay_asks.answer(kAskDelays))
        take_values(st.delay, o->data + 1, n_out, kDelayMax);
    mark_answered(st);
}

// The sources answer is N_in bytes with no header, the kinds answer repeats
// the request's two bytes; a status byte (0xF0 and up) answers a copy, or a
// query the core refused.
void on_edid(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    const int n_in = st.dev_in_max, n_out = st.dev_out_max;
    if (is_status(o)) {
        m_edid_asks.status();
        return;
    }
    if (o->len == n_in + 2 && o->data[0] == 0x00 && o->data[1] == 0x01) {
        if (m_edid_asks.answer(kAskKinds))
            take_values(st.edid_source, o->data + 2, n_in, kEdidKindMax);
    } else if (o->len == n_in) {
        if (m_edid_asks.answer(kAskSources))
            take_values(st.edid_state, o->data, n_in, std::max(n_in, n_out));
    }
}

void on_upgrade_or_query(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    switch (o->data[0]) {
    case 5:
        if (o->len < 2)
            return;
        st.upgrade_stage = o->data[1];
        mox_kb_post(em_ev_upgrade);
        break;
    case 6:
        if (o->len < 3)
            return;
        st.upgrade_target = static_cast<uint32_t>(o->data[1]) * 128 + o->data[2];
        st.upgrade_stage = 0;
        mox_kb_post(em_ev_upgrade);
        break;
    case 7:
        if (o->len >= 2 && o->data[1] <= 1)
            mox_kb_bsc_backversion(st, o->data[1]);
        break;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0xA0:
        mox_kb_sys_core_query(st, o, st.init_stage >= 2);
        break;
    default:
        break;
    }
}

void on_card_info(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    mox_kb_elem_core_answer(o);
    const uint8_t d0 = o->data[0];
    if (d0 == 0xF1 || d0 == 0xF2 || d0 == 0xF4 || d0 == 0xF7) {
        if (query_outstanding(st))
            st.com_success |= 0x40;
        return;
    }
    int k = kind_index(d0);
    if (k >= 0) {
        // An element answer counts only for a query of its kind in flight.
        if (m_orderstate[k][0] != kSent)
            return;
        m_orderstate[k][1] = kAnswered;
    }
    mark_answered(st);
}

// The preset read in flight and its answer: an answer counts only for the
// preset asked for (its first byte is the preset number).
std::mutex m_preset_mutex;  // leaf lock; protects the three below
int m_preset_want = -1;
bool m_preset_ready = false;
uint8_t m_preset[MOX_KB_MAX_PORTS];

void on_preset(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    const int n_out = st.dev_out_max;
    if (o->len != n_out + 1)
        return;  // a status byte or another request's answer: no data
    std::lock_guard<std::mutex> g(m_preset_mutex);
    if (o->data[0] != m_preset_want)
        return;
    for (int i = 0; i < n_out && i < MOX_KB_MAX_PORTS; ++i)
        m_preset[i] = o->data[1 + i];
    m_preset_ready = true;
    mark_answered(st);
}

void on_devinfo(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    if (o->len == 6 && mox_kb_set_devinfo(st, o->data[0], o->data[1], o->data[2], o->data[4])) {
        mox_kb_post(em_ev_devinfo);
        return;
    }
    // The busy status or an answer out of range: start-up asks again.
}

void on_panel_notice(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    if (o->data[0] == 1 && o->len >= 2) {
        st.lock_req = o->data[1] ? 1 : 0;
        mox_kb_post(em_ev_lock);
    } else if (o->data[0] == 2) {
        mox_kb_post(em_ev_identify);
    }
}

void on_states(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    if (o->len >= 2 && o->data[0] == 0xAA && (o->data[1] == 1 || o->data[1] == 6)) {
        mox_kb_post(em_ev_start);
        return;
    }
    if (o->len >= 2 && (o->data[1] == 0 || o->data[1] == 1)) {
        if (o->data[0] == 0x00)
            mox_kb_elem_core_answer(o);
        mox_kb_post(em_ev_redraw);
    }
}

struct CoreRow {
    uint8_t cmd;
    void (*handle)(MOX_KB_STATE& st, const MOX_KB_ORDER* o);
};
constexpr CoreRow kHandlers[] = {
    {0x00, on_version},
    {0x03, on_delays},
    {0x04, on_routes},
    {0x20, on_upgrade_or_query},
    {0x80, on_card_info},
    {0x9C, on_preset},
    {0xA2, on_devinfo},
    {0xE3, on_panel_notice},
    {0xFA, on_states},
    {0xFD, on_edid},
};
}  // namespace

int mox_kb_bsc_send_to(uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len)
{
    return mox_kb_send_frame(MOX_KB_LINK_PIPE, addr, cmd, data, len);
}

int mox_kb_bsc_send(const MOX_KB_STATE& st, uint8_t cmd, const uint8_t* data, size_t len)
{
    return mox_kb_bsc_send_to(st.dev_address, cmd, data, len);
}

int mox_kb_bsc_queryversion()
{
    const uint8_t d[] = {0x00};
    return mox_kb_bsc_send_to(kAddrAny, 0x00, d, sizeof d);
}

int mox_kb_bsc_querydevstatus()
{
    const uint8_t d[] = {0x00};
    return mox_kb_bsc_send_to(kAddrAny2, 0xA2, d, sizeof d);
}

int mox_kb_bsc_queryawitchio(const MOX_KB_STATE& st)
{
    const uint8_t d[] = {0x00};
    {
        std::lock_guard<std::mutex> g(m_poll_mutex);
        if (m_polls.size() >= kPollsMax)
            m_polls.pop_front();  // answers that never came
        m_polls.push_back(m_routes_sent);
    }
    return mox_kb_bsc_send(st, 0x04, d, sizeof d);
}

int mox_kb_bsc_switchio(const MOX_KB_STATE& st, uint8_t output, uint8_t input)
{
    const uint8_t d[] = {output, input};
    ++m_routes_sent;
    return mox_kb_bsc_send(st, 0x02, d, sizeof d);
}

int mox_kb_bsc_queryproperty(const MOX_KB_STATE& st, uint8_t table)
{
    const uint8_t d[] = {0x00, 0x00, table};
    return mox_kb_bsc_send(st, 0x80, d, sizeof d);
}

int mox_kb_bsc_brclock(const MOX_KB_STATE& st, uint8_t lock)
{
    const uint8_t d[] = {0x00, lock};
    return mox_kb_bsc_send(st, 0xE3, d, sizeof d);
}

int mox_kb_bsc_querymacro(const MOX_KB_STATE& st, uint8_t preset)
{
    {
        std::lock_guard<std::mutex> g(m_preset_mutex);
        m_preset_want = preset;
        m_preset_ready = false;
    }
    const uint8_t d[] = {0x02, preset};
    return mox_kb_bsc_send(st, 0x9C, d, sizeof d);
}

bool mox_kb_bsc_preset_answer(uint8_t* entries, int n)
{
    std::lock_guard<std::mutex> g(m_preset_mutex);
    if (!m_preset_ready)
        return false;
    for (int i = 0; i < n && i < MOX_KB_MAX_PORTS; ++i)
        entries[i] = m_preset[i];
    m_preset_ready = false;
    m_preset_want = -1;
    return true;
}

int mox_kb_bsc_storemacro(const MOX_KB_STATE& st, uint8_t preset)
{
    const uint8_t d[] = {0x03, preset};
    return mox_kb_bsc_send(st, 0x9C, d, sizeof d);
}

int mox_kb_bsc_rclmacro(const MOX_KB_STATE& st, uint8_t preset)
{
    const uint8_t d[] = {0x01, preset};
    ++m_routes_sent;
    return mox_kb_bsc_send(st, 0x9C, d, sizeof d);
}

int mox_kb_bsc_switchio_order(const MOX_KB_STATE& st, const uint8_t* inputs, size_t n)
{
    ++m_routes_sent;
    return mox_kb_bsc_send(st, 0x01, inputs, n);
}

int mox_kb_bsc_alloff_or_all(const MOX_KB_STATE& st, uint8_t input)
{
    const uint8_t d[] = {input};
    ++m_routes_sent;
    return mox_kb_bsc_send(st, 0x1B, d, sizeof d);
}

int mox_kb_bsc_queryedid(const MOX_KB_STATE& st)
{
    const uint8_t d[] = {0x00, 0x00};
    m_edid_asks.ask(kAskSources);
    return mox_kb_bsc_send(st, 0xFD, d, sizeof d);
}

int mox_kb_bsc_queryedid_src(const MOX_KB_STATE& st)
{
    const uint8_t d[] = {0x00, 0x01};
    m_edid_asks.ask(kAskKinds);
    return mox_kb_bsc_send(st, 0xFD, d, sizeof d);
}

int mox_kb_bsc_swedid(const MOX_KB_STATE& st, uint8_t input, uint8_t output)
{
    const uint8_t d[] = {0x03, input, output};
    m_edid_asks.changed();
    m_edid_asks.ask(kAskCopy);
    return mox_kb_bsc_send(st, 0xFD, d, sizeof d);
}

int mox_kb_bsc_swedid_in(const MOX_KB_STATE& st, uint8_t input, uint8_t source)
{
    const uint8_t d[] = {0x04, input, source};
    m_edid_asks.changed();
    m_edid_asks.ask(kAskCopy);
    return mox_kb_bsc_send(st, 0xFD, d, sizeof d);
}

int mox_kb_bsc_querydelay(const MOX_KB_STATE& st)
{
    const uint8_t d[] = {0x05};
    m_delay_asks.ask(kAskDelays);
    return mox_kb_bsc_send(st, 0x03, d, sizeof d);
}

int mox_kb_bsc_setdelay(const MOX_KB_STATE& st, uint8_t output, uint8_t delay)
{
    const uint8_t d[] = {output, delay};
    m_delay_asks.changed();
    return mox_kb_bsc_send(st, 0x0F, d, sizeof d);
}

int mox_kb_bsc_reset(const MOX_KB_STATE& st)
{
    const uint8_t d[] = {0xAA, 0x06};
    return mox_kb_bsc_send(st, 0xFA, d, sizeof d);
}

int mox_kb_bsc_backversion(const MOX_KB_STATE& st, uint8_t kind)
{
    uint8_t major = g_mox_kb_ver_main, minor = g_mox_kb_ver_minor, build = g_mox_kb_build_ver;
    if (kind == 1) {
        major = st.front_ver_main;
        minor = st.front_ver_minor;
        build = st.front_build_ver;
    }
    const uint8_t d[] = {0x07, kind, major, minor, static_cast<uint8_t>(build & 0xF0),
                         static_cast<uint8_t>(build & 0x0F)};
    return mox_kb_bsc_send(st, 0x20, d, sizeof d);
}

int mox_kb_bsc_feed_back(const MOX_KB_STATE& st, uint8_t cmd, uint8_t b, uint8_t a)
{
    const uint8_t d[] = {b, a};
    return b == 0xFF ? mox_kb_bsc_send(st, cmd, &a, 1) : mox_kb_bsc_send(st, cmd, d, sizeof d);
}

void mox_kb_var_orderclear()
{
    {
        std::lock_guard<std::mutex> g(m_poll_mutex);
        m_polls.clear();
    }
    for (auto& pair : m_orderstate)
        pair[0] = pair[1] = 0;
}

void mox_kb_var_ordercleargiven(int kind)
{
    int k = kind_index(kind);
    if (k >= 0)
        m_orderstate[k][0] = m_orderstate[k][1] = 0;
}

bool mox_kb_var_ordercompare()
{
    for (int i = 0; i < 4; ++i)
        if (m_orderstate[i][0] == kSent)
            return true;
    return false;
}

void mox_kb_var_ordermark_sent(int kind)
{
    int k = kind_index(kind);
    if (k >= 0) {
        m_orderstate[k][0] = kSent;
        m_orderstate[k][1] = 0;
    }
}

void mox_kb_core_frame(MOX_KB_STATE& st, const MOX_KB_ORDER* o)
{
    if (o->len == 0)
        return;
    mox_kb_sysmenu_core_frame(st, o);
    for (const CoreRow& r : kHandlers) {
        if (r.cmd == o->cmd) {
            r.handle(st, o);
            return;
        }
    }
}
