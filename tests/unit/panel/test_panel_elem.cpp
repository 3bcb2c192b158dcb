// The card-element menus (states 23..26): the card-handle state machine
// driven by keys and by the core's answers on a socket-pair link, as tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mox_display.h"
#include "mox_hwwait.h"
#include "mox_kb_bsc.h"
#include "mox_kb_elem.h"
#include "mox_kb_frame.h"
#include "mox_kb_link.h"
#include "mox_keyboard.h"
#include "kb_links.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Both links on one socket pair; the board's frames and the core's requests
// arrive at the peer, the core's answers are handed in as frames.
struct Panel : KbLinks {
    uint32_t now = 100000;
    Panel(int n_in, int n_out, uint8_t flags = 0x08)
    {
        mox_hwwait_set_scale(1);
        EXPECT_TRUE(
            mox_kb_set_devinfo(mox_kb_state(), 0x90, static_cast<uint8_t>(n_in), static_cast<uint8_t>(n_out), flags));
        mox_kb_state().started = true;
        mox_kb_elem_enter_inputs(mox_kb_state());
        mox_kb_elem_tick(mox_kb_state(), now);  // the menu's tick clock starts here
        sent();
    }
    ~Panel()
    {
        mox_kb_state().started = false;
        mox_hwwait_set_scale(1000);
    }
    Bytes pending;
    void drain()
    {
        Bytes more = take_bytes();
        pending.insert(pending.end(), more.begin(), more.end());
    }
    // The core requests sent since the last call (0x80 and 0xFA only).
    std::vector<Bytes> sent()
    {
        drain();
        Bytes all;
        all.swap(pending);
        std::vector<Bytes> out;
        for (const MOX_KB_ORDER& o : parse(all))
            if (o.addr != MOX_PANEL_ADDR && (o.cmd == 0x80 || o.cmd == 0xFA))
                out.push_back(Bytes(o.data, o.data + o.len));
        return out;
    }
    void core(uint8_t cmd, Bytes data)
    {
        from_core(cmd, data);
        mox_kb_elem_tick(mox_kb_state(), now);  // the main thread takes it
    }
    void keys(const char* k)
    {
        for (; *k; ++k) {
            MOX_KB_KEY key{0, 0};
            switch (*k) {
            case 'E': key.code = em_key_enter; break;
            case 'S': key.code = em_key_esc; break;
            case 'T': key.code = em_key_take; break;
            case 'M': key.code = em_key_menu; break;
            default: key.code = em_key_digit; key.digit = *k - '0'; break;
            }
            mox_kb_elem_key(mox_kb_state(), key);
            drain();  // the board's frames: a full socket would stall the sender
        }
    }
    void tick()
    {
        now += 1000;
        mox_kb_elem_tick(mox_kb_state(), now);
    }
    // The elements of input port (0-based), all cards offering sub-functions.
    void open_port(int port)
    {
        keys("M");  // the ports with sub-functions (the tables are asked for; no answer)
        core(0x80, {0x00, 0x00, 0x03, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                    0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0x01});
        keys("T");
        while (mox_kb_ch_view(mox_kb_state()).port > port)
            keys("S");
        while (mox_kb_ch_view(mox_kb_state()).port < port)
            keys("E");
        sent();
        keys("T");
    }
};

TEST(CardHandle, WindowAndCursorCases)
{
    struct Case {
        int ports;
        const char* keys;
        MOX_KB_ELEM_LEVEL level;
        int start, port;
        uint32_t state;
    } cases[] = {
        {17, "", em_elem_level_states, 0, 0, em_kb_menu_elem_in},
        {17, "E", em_elem_level_states, 6, 0, em_kb_menu_elem_in},    // on 8, at most count - 11
        {17, "EES", em_elem_level_states, 0, 0, em_kb_menu_elem_in},  // back 11, not below 0
        {8, "E", em_elem_level_states, 0, 0, em_kb_menu_elem_in},     // fewer than 11 ports: the window stays
        {8, "MT", em_elem_level_port, 0, 5, em_kb_menu_elem_in_ports},       // the sixth port shown
        {4, "MT", em_elem_level_port, 0, 0, em_kb_menu_elem_in_ports},       // fewer than six: the first
        {4, "MTEEEEE", em_elem_level_port, 0, 3, em_kb_menu_elem_in_ports},  // the cursor stops at the last port
        {4, "MTSS", em_elem_level_port, 0, 0, em_kb_menu_elem_in_ports},     // and at the first
        {33, "MTEEEEEE", em_elem_level_port, 11, 11, em_kb_menu_elem_in_ports},  // past the window: scrolled by 11
        {33, "MEEETEEEEEE", em_elem_level_port, 22, 32, em_kb_menu_elem_in_ports},
        {17, "MTEEEEEEEEEEE", em_elem_level_port, 6, 16, em_kb_menu_elem_in_ports},
        {17, "MTM", em_elem_level_ports, 0, 5, em_kb_menu_elem_in_ports},
        {17, "MM", em_elem_level_states, 0, 0, em_kb_menu_elem_out},  // inputs: on to the output ports
    };
    for (const Case& c : cases) {
        Panel p(c.ports, c.ports);
        p.keys(c.keys);
        MOX_KB_CH_VIEW v = mox_kb_ch_view(mox_kb_state());
        EXPECT_EQ(v.level, c.level) << c.ports << " " << c.keys;
        EXPECT_EQ(mox_kb_state().elem.ch_start, c.start) << c.ports << " " << c.keys;
        if (c.level == em_elem_level_port) {
            EXPECT_EQ(v.port, c.port) << c.ports << " " << c.keys;
        }
        EXPECT_EQ(mox_kb_state().menu_state, c.state) << c.ports << " " << c.keys;
    }
}

TEST(CardHandle, RequestsCarryTheSideSelectorAndThePort)
{
    Panel p(16, 16);
    p.keys("M");
    auto s = p.sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (Bytes{0x00, 0x00, 0x02}));
    EXPECT_EQ(s[1], (Bytes{0x00, 0x00, 0x03}));
    p.core(0x80, {0x00, 0x00, 0x03, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    p.keys("T");  // port 6: card position 2 has none
    p.keys("T");
    EXPECT_EQ(mox_kb_state().elem.display_special, em_special_noset);
    EXPECT_TRUE(p.sent().empty());
    p.keys("MSSSST");  // port 2: card 0, bit 1
    EXPECT_EQ(p.sent(), (std::vector<Bytes>{{0x08, 0x01, 0x01}}));
    EXPECT_EQ(mox_kb_state().elem.display_special, em_special_waiting);
    // Outputs: selector 0 and their own table.
    Panel o(16, 16);
    o.keys("MM");
    EXPECT_EQ(mox_kb_state().elem.ch_side, 1);
    o.sent();
    o.keys("M");
    auto t = o.sent();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], (Bytes{0x00, 0x00, 0x04}));
    o.core(0x80, {0x00, 0x00, 0x04, 0xF0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    o.keys("TSSSSST");
    EXPECT_EQ(o.sent(), (std::vector<Bytes>{{0x08, 0x00, 0x00}}));
}

TEST(CardHandle, AnswersMatchTheirRequest)
{
    struct Case {
        const char* name;
        Bytes answer;
        int elements;      // element count after it
        uint8_t special;
    } cases[] = {
        {"another port", {0x08, 0x01, 0x03, 20, 21}, 0, em_special_waiting},
        {"the outputs' port", {0x08, 0x00, 0x02, 20, 21}, 0, em_special_waiting},
        {"a refusal", {0xF2}, 0, em_special_noset},
        {"reserved ids only", {0x08, 0x01, 0x02, 121, 125, 150}, 0, em_special_noelement},
        {"reserved ids dropped", {0x08, 0x01, 0x02, 121, 20, 150, 151, 21}, 3, em_special_none},
    };
    for (const Case& c : cases) {
        Panel p(16, 16);
        p.open_port(2);
        p.core(0x80, c.answer);
        EXPECT_EQ(mox_kb_state().elem.element_buf.count, c.elements) << c.name;
        EXPECT_EQ(mox_kb_state().elem.display_special, c.special) << c.name;
    }
    // A value answer counts for the element asked for only, and a refusal
    // byte is no value.
    Panel p(16, 16);
    p.open_port(2);
    p.sent();
    p.core(0x80, {0x08, 0x01, 0x02, 20, 21});
    EXPECT_EQ(p.sent(), (std::vector<Bytes>{{0x02, 0x01, 0x02, 20}}));
    p.core(0x80, {0x02, 0x01, 0x02, 21, 9});
    EXPECT_FALSE(mox_kb_state().elem.element_pro.known);
    p.core(0x80, {0x02, 0x01, 0x02, 20, 0xF2});
    EXPECT_FALSE(mox_kb_state().elem.element_pro.known);
    EXPECT_EQ(mox_kb_state().elem.display_special, em_special_noreturn);
    p.keys("ES");
    p.sent();
    p.core(0x80, {0x02, 0x01, 0x02, 20, 33});
    EXPECT_TRUE(mox_kb_state().elem.element_pro.known);
    EXPECT_EQ(mox_kb_state().elem.element_pro.value, 33);
    EXPECT_STREQ(mox_kb_state().elem.element_pro.name, "Brightness");
    // ENTER on the last element stays there.
    p.keys("EEE");
    EXPECT_EQ(mox_kb_ch_view(mox_kb_state()).element, 1);
}

TEST(CardHandle, ThreeUnansweredRequestsShowNoReturn)
{
    Panel p(16, 16);
    p.open_port(0);
    p.core(0x80, {0x08, 0x01, 0x00, 20});
    p.sent();
    for (int i = 1; i <= 3; ++i) {
        p.tick();
        EXPECT_EQ(p.sent(), (std::vector<Bytes>{{0x02, 0x01, 0x00, 20}})) << i;
        EXPECT_EQ(mox_kb_ch_view(mox_kb_state()).retries, i);
    }
    p.tick();
    EXPECT_TRUE(p.sent().empty());
    EXPECT_EQ(mox_kb_state().elem.display_special, em_special_noreturn);
    EXPECT_EQ(mox_kb_ch_view(mox_kb_state()).pending, 0);
}

TEST(CardHandle, EditingNumbersAndOptions)
{
    struct Case {
        const char* name;
        uint8_t id;
        Bytes attr;        // empty: no attribute answer (the catalogue's)
        Bytes value;
        const char* keys;  // while the value is edited
        int edit;
        Bytes set;         // the element set's value bytes after TAKE, empty: none
    } cases[] = {
        {"step up", 20, {1, 0, 0, 0, 0, 63}, {32}, "E", 33, {33}},
        {"step within the range", 20, {1, 0, 0, 0, 0, 63}, {63}, "EE", 63, {63}},
        {"typed", 20, {}, {32}, "40", 40, {40}},
        {"typed above the maximum refused", 20, {}, {32}, "64", 6, {6}},
        {"leading 0 refused above a minimum of 1", 67, {2, 0, 0, 1, 4, 88}, {1, 64}, "05", 5, {0, 5}},
        {"two 7-bit bytes", 64, {2, 0, 0, 1, 54, 88}, {17, 24}, "E", 2201, {17, 25}},
        {"no digits for stepped codes", 8, {}, {1}, "3E", 2, {2}},
        {"option mask 0 ends", 1, {}, {0x10}, "EEESSS", 1, {1}},
        {"next selectable option", 1, {}, {0x05}, "E", 2, {2}},
        {"previous selectable option, none below", 1, {}, {0x05}, "SSS", 0, {0}},
        {"option index out of range", 10, {}, {0x0F, 0x7F}, "E", 0, {0, 0}},
        {"bit-mask id", 36, {}, {0x00}, "E", 1, {0x02}},
        {"bass kept 43 above", 87, {}, {50}, "E", 8, {51}},
    };
    for (const Case& c : cases) {
        Panel p(16, 16);
        p.open_port(0);
        p.core(0x80, {0x08, 0x01, 0x00, c.id});
        Bytes v = {0x02, 0x01, 0x00, c.id};
        v.insert(v.end(), c.value.begin(), c.value.end());
        p.core(0x80, v);
        p.sent();
        if (!c.attr.empty()) {
            Bytes a = {0x09, 0x01, 0x00, c.id};
            a.insert(a.end(), c.attr.begin(), c.attr.end());
            // The answer arrives while the panel waits for it (up to 100 ms).
            Bytes f = {0xEB, 0x90, 0x80, static_cast<uint8_t>(a.size())};
            f.insert(f.end(), a.begin(), a.end());
            f.push_back(0x0F);
            std::thread core([f] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                mox_kb_handle_frame(MOX_KB_LINK_PIPE, &KbLinks::parse(f).at(0));
            });
            p.keys("T");
            core.join();
        } else {
            p.keys("T");
        }
        p.core(0x80, v);
        ASSERT_EQ(mox_kb_ch_view(mox_kb_state()).level, em_elem_level_edit) << c.name;
        p.keys(c.keys);
        EXPECT_EQ(mox_kb_state().elem.ch_edit, c.edit) << c.name;
        p.sent();
        p.keys("T");
        auto s = p.sent();
        Bytes want = {0x03, 0x01, 0x00, c.id};
        want.insert(want.end(), c.set.begin(), c.set.end());
        ASSERT_FALSE(s.empty()) << c.name;
        EXPECT_EQ(s[0], want) << c.name;
    }
}

TEST(CardHandle, TimingsOptionsBounded)
{
    Panel p(16, 16);
    p.open_port(0);
    p.core(0x80, {0x08, 0x01, 0x00, 45});
    // All 57 standard timings plus 200 extra ones: the list ends at 64.
    p.core(0x80, {0x02, 0x01, 0x00, 45, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x01, 56, 100, 100});
    EXPECT_EQ(mox_kb_state().elem.element_pro.option_count, MOX_KB_ELEM_OPTIONS);
    EXPECT_EQ(mox_kb_state().elem.element_pro.value, 56);
    p.keys("T");
    p.core(0x80, {0x02, 0x01, 0x00, 45, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x01, 56, 100, 100});
    p.keys(std::string(80, 'E').c_str());
    EXPECT_EQ(mox_kb_state().elem.ch_edit, MOX_KB_ELEM_OPTIONS - 1);
}

TEST(CardHandle, TextsFitTheirColumns)
{
    for (int id = 1; id <= 255; ++id) {
        EXPECT_LE(strlen(mox_kb_elem_catalogue_name(id)), static_cast<size_t>(MOX_KB_ELEM_NAME)) << id;
        for (int i = 0; i < 64; ++i) {
            const char* t = mox_kb_elem_option_text(id, i);
            if (t != nullptr) {
                EXPECT_LE(strlen(t), 35u) << id << " " << i;  // after the five-column label
            }
        }
        EXPECT_EQ(mox_kb_elem_option_text(id, -1), nullptr);
    }
    EXPECT_STREQ(mox_kb_elem_option_text(8, 1), "Follow Monitor");
    EXPECT_EQ(mox_kb_elem_option_text(8, 5), nullptr);
}
}  // namespace
