// Framing state machine, line splitting and the command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mox_prtl_q3.h"

namespace {

// Feeds bytes through the framing; returns the text of every completed frame.
std::vector<std::string> frames_of(const std::string& bytes)
{
    // One state is reused across calls and cleared each time, so every call frames from a fresh
    // start.
    static MOX_STRUCT_Q3_CMD cmd;
    memset(&cmd, 0, sizeof cmd);
    std::vector<std::string> out;
    for (unsigned char c : bytes) {
        // A negative result means the line is still open. A completed line returns its length plus
        // one, with its text in cmd_buff.
        int r = mox_prtl_q3_frame_byte(&cmd, c);
        if (r >= 0) {
            EXPECT_EQ(r, static_cast<int>(strlen(cmd.cmd_buff)) + 1);
            out.emplace_back(cmd.cmd_buff);
        }
    }
    return out;
}

TEST(Q3Framing, CutsLinesLikeTheWireDoes)
{
    // '#' starts a line and a later '#' restarts it, and CR ends it. LF and bytes outside a line
    // are dropped. Letters are upper-cased, while '|', '@' and '.' stay.
    struct Case {
        std::string in;
        std::vector<std::string> frames;
    } cases[] = {
        {"#VID? 1\r", {"VID? 1"}},
        {"noise\n#vid? 1\r\n", {"VID? 1"}},             // noise and LF ignored, upper-cased
        {"#VID? 1#VID? 2\r", {"VID? 2"}},                // '#' restarts the line
        {"\r#\r\r", {""}},                               // CR outside a line is ignored
        {"#A\r\n#b|c\r", {"A", "B|C"}},
        {"#name a@b.c\r", {"NAME A@B.C"}},
        {"#VID? 1", {}},                                 // no CR yet
    };
    for (const Case& c : cases)
        EXPECT_EQ(frames_of(c.in), c.frames) << c.in;
}

TEST(Q3Framing, OverlongLineWrapsInsideTheBuffer)
{
    // With N = MOX_Q3_CMD_BUFF_LEN, the first N bytes fill the buffer and the last 5 are written
    // again from its start, so the frame holds just 5 A's.
    std::string line(MOX_Q3_CMD_BUFF_LEN + 5, 'A');
    std::vector<std::string> got = frames_of("#" + line + "\r");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "AAAAA");
    // A following line is unaffected.
    EXPECT_EQ(frames_of("#" + line + "\r#B\r").back(), "B");
}

// Splits a line as the dispatcher does: (name, params) per command until the
// list ends or a command fails.
std::vector<std::pair<std::string, std::string>> split(const std::string& line)
{
    // get_order takes a writable char* and hands back next inside it, so the line is copied with a
    // terminator.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char name[MOX_Q3_NAME_BUFF_LEN];
    char params[MOX_Q3_CMD_BUFF_LEN];
    std::vector<std::pair<std::string, std::string>> out;
    for (char* text = buf.data(); text != nullptr;) {
        char* next = nullptr;
        // A nonzero result ends the split; next is null after the last command.
        if (mox_prtl_q3_get_order(text, name, sizeof name, params, sizeof params, &next) != 0)
            break;
        // Blanks are removed from the parameters only, leaving one trailing space, as "1 > 2,  3"
        // becoming "1>2,3 " shows; names keep their own trailing space.
        mox_prtl_q3_delet_SP(params, sizeof params);
        out.emplace_back(name, params);
        text = next;
    }
    return out;
}

TEST(Q3Split, CommandListNamesAndParameters)
{
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(split("VID? 1|VID? 2"), (V{{"VID? ", "1 "}, {"VID? ", "2 "}}));
    // An empty or blank line, or an empty command after '|', reads as the handshake name "# " with
    // a parameter of one space.
    EXPECT_EQ(split(""), (V{{"# ", " "}}));
    EXPECT_EQ(split(" "), (V{{"# ", " "}}));
    EXPECT_EQ(split("HELP|"), (V{{"HELP ", " "}, {"# ", " "}}));
    EXPECT_EQ(split("VID 1 > 2,  3"), (V{{"VID ", "1>2,3 "}}));
    EXPECT_EQ(split("VID? "), (V{{"VID? ", " "}}));
    // A space right before '|' drops the whole rest of the line.
    EXPECT_EQ(split("VID |VID? 1"), V{});
    EXPECT_EQ(split("HELP|VID |VID? 1"), (V{{"HELP ", " "}}));
}

TEST(Q3Split, LongNameIsCutWithRoomForSpaceAndTerminator)
{
    // 40 N's are cut to MOX_Q3_NAME_BUFF_LEN - 2 letters, and the space and terminator fill the
    // rest of the buffer; the cut name matches no row.
    std::string name(40, 'N');
    auto got = split(name + " 1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, std::string(MOX_Q3_NAME_BUFF_LEN - 2, 'N') + " ");
    EXPECT_EQ(mox_prtl_q3_cmd_lookup(got[0].first.c_str()), e_mox_prtl_q3_end_of_list);
}

TEST(Q3Split, DeviceAddressPrefix)
{
    // Digits before '@' set the address, and rest points after the '@'. Without '@' the address is
    // 1, an empty number gives 0, and a sign is kept. An overlong number saturates, so the test
    // only checks that it stays above 255.
    struct Case {
        const char* line;
        int addr;
        const char* rest;
    } cases[] = {
        {"5@VID? 1", 5, "VID? 1"},
        {"VID? 1", 1, "VID? 1"},
        {"0@VID? 1", 0, "VID? 1"},
        {"256@HELP", 256, "HELP"},
        {"@HELP", 0, "HELP"},
        {"-3@HELP", -3, "HELP"},
        {"99999999999999999999999@HELP", 99999999, "HELP"},  // saturates, stays out of range
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        int addr = -100;
        char* rest = nullptr;
        ASSERT_EQ(mox_prtl_q3_get_dev_address(line.data(), &addr, &rest), 0);
        if (c.addr > 255)
            EXPECT_GT(addr, 255) << c.line;
        else
            EXPECT_EQ(addr, c.addr) << c.line;
        EXPECT_STREQ(rest, c.rest) << c.line;
    }
}

TEST(Q3Table, EveryRowIsWellFormedAndFoundByItsName)
{
    std::set<std::string> names;
    // Each id from 0 to MOX_Q3_CMD_NUM - 1 must have a row carrying that id. Its name must be at
    // least two bytes, end in its only space and belong to no other row. It must have both help
    // texts, and a lookup of the name must lead back to the id.
    for (int id = 0; id < MOX_Q3_CMD_NUM; ++id) {
        const MOX_STRUCT_Q3_CMD_ARRAY* e = mox_prtl_q3_cmd_entry(id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cmd_id, id);
        std::string name = e->cmdname;
        ASSERT_GE(name.size(), 2u);
        EXPECT_EQ(name.find(' '), name.size() - 1) << name;  // exactly one, trailing space
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_NE(e->help_func, nullptr);
        EXPECT_NE(e->help_syn, nullptr);
        int expect = id == e_mox_prtl_q3_end_of_list ? e_mox_prtl_q3_end_of_list : id;
        EXPECT_EQ(mox_prtl_q3_cmd_lookup(e->cmdname), expect) << name;
    }
    // Ids outside the table give null.
    EXPECT_EQ(mox_prtl_q3_cmd_entry(MOX_Q3_CMD_NUM), nullptr);
    EXPECT_EQ(mox_prtl_q3_cmd_entry(-1), nullptr);
    // Lookup is exact over the whole name.
    EXPECT_EQ(mox_prtl_q3_cmd_lookup("VID "), e_mox_prtl_q3_set_vid);
    EXPECT_EQ(mox_prtl_q3_cmd_lookup("VID? "), e_mox_prtl_q3_get_vid);
    EXPECT_EQ(mox_prtl_q3_cmd_lookup("VI "), e_mox_prtl_q3_end_of_list);
    EXPECT_EQ(mox_prtl_q3_cmd_lookup("vid "), e_mox_prtl_q3_end_of_list);
    EXPECT_EQ(mox_prtl_q3_cmd_lookup(""), e_mox_prtl_q3_end_of_list);
    // Texts kept exactly as the device prints them.
    EXPECT_STREQ(mox_prtl_q3_cmd_entry(23)->help_func, "Get maximum preset coun");
    EXPECT_STREQ(mox_prtl_q3_cmd_entry(100)->help_syn, " ");
    EXPECT_STREQ(mox_prtl_q3_cmd_entry(67)->help_func, "this is the abbreviation of the command 'TREBLE?'");
    EXPECT_STREQ(mox_prtl_q3_cmd_entry(8)->cmdname, "# ");
    EXPECT_STREQ(mox_prtl_q3_cmd_entry(127)->cmdname, "EXT-TELNETD ");
}

// An abbreviation replies under a long form of the same kind (query or
// setting) that its help text names; no other row renames itself.
TEST(Q3Table, AbbreviationsReplyAsTheLongFormTheirHelpNames)
{
    // A row whose help text lacks "abbreviation of" must reply as itself; a row whose help has it
    // must reply as another row.
    int abbreviations = 0;
    for (int id = 0; id < MOX_Q3_CMD_NUM; ++id) {
        const MOX_STRUCT_Q3_CMD_ARRAY* e = mox_prtl_q3_cmd_entry(id);
        std::string help = e->help_func;
        if (help.find("abbreviation of") == std::string::npos) {
            EXPECT_EQ(e->reply_id, MOX_Q3_REPLY_OWN) << e->cmdname;
            continue;
        }
        ++abbreviations;
        const MOX_STRUCT_Q3_CMD_ARRAY* full = mox_prtl_q3_cmd_entry(e->reply_id);
        ASSERT_NE(e->reply_id, MOX_Q3_REPLY_OWN) << e->cmdname;
        // The long name loses its trailing space, and a query abbreviation must point to a query.
        // For settings the long name is cut at its first '?', if any, before it is searched for in
        // the help text. Row 67's help names 'TREBLE?', so it is matched as a query.
        std::string name = e->cmdname, long_name = full->cmdname;
        long_name.pop_back();
        bool query = name[name.size() - 2] == '?';
        EXPECT_EQ(query, long_name.back() == '?') << name;
        if (!query || long_name.back() != '?')
            long_name = long_name.substr(0, long_name.find('?'));
        // ADL's help text names AUD-LVL, but ADL takes VOLUME's form (a channel,
        // no stage) and replies as VOLUME.
        if (name.rfind("ADL", 0) == 0) {
            EXPECT_EQ(long_name.substr(0, 6), "VOLUME") << name;
            EXPECT_EQ(e->function_handel, full->function_handel) << name;
            continue;
        }
        EXPECT_NE(help.find(long_name), std::string::npos) << name << " -> " << full->cmdname;
        EXPECT_EQ(e->function_handel, full->function_handel) << name;
        EXPECT_EQ(e->params, full->params) << name;
    }
    // Twelve rows are abbreviations.
    EXPECT_EQ(abbreviations, 12);
}

TEST(Q3Table, QsortOrdersHelpIdsByNameBytes)
{
    // Ids run from MOX_Q3_HELP_FIRST_ID to MOX_Q3_HELP_LAST_ID inclusive. qsort gets the bounds 0
    // and size - 1 of a reversed list and must match std::sort under strcmp. strcmp orders by byte
    // value, so '-' (0x2D) sorts before '?' (0x3F), and both before letters.
    std::vector<int> ids;
    for (int id = MOX_Q3_HELP_FIRST_ID; id <= MOX_Q3_HELP_LAST_ID; ++id)
        ids.push_back(id);
    std::vector<int> expect = ids;
    std::sort(expect.begin(), expect.end(), [](int a, int b) {
        return strcmp(mox_prtl_q3_cmd_entry(a)->cmdname, mox_prtl_q3_cmd_entry(b)->cmdname) < 0;
    });
    std::reverse(ids.begin(), ids.end());
    mox_prtl_q3_qsort(ids.data(), 0, static_cast<int>(ids.size()) - 1);
    EXPECT_EQ(ids, expect);
}

TEST(Q3UpgradeMsg, DecodesBigEndianRecordAndRefusesBadLengths)
{
    auto be = [](std::string& s, uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8)
            s.push_back(static_cast<char>((v >> sh) & 0xFF));
    };
    // Builds a record field by field: id and text length high byte first, then the text and the
    // port type. Two peer fields follow, each padded with zero bytes to
    // MOX_Q3_UPGRADEMSG_PARAM_LEN.
    auto record = [&](uint32_t id, const std::string& text, uint32_t len) {
        std::string s;
        be(s, id);
        be(s, len);
        s += text;
        be(s, em_port_type_tcp);
        std::string p1 = "192.168.1.20";
        p1.resize(MOX_Q3_UPGRADEMSG_PARAM_LEN, '\0');
        std::string p2 = "4001";
        p2.resize(MOX_Q3_UPGRADEMSG_PARAM_LEN, '\0');
        return s + p1 + p2;
    };
    std::string ok = record(46, "FW.BIN,12345 ", 13);
    MOX_STRUCT_Q3_UPGRADEMSG rec;
    ASSERT_EQ(mox_prtl_q3_upgrademsg_decode(reinterpret_cast<const unsigned char*>(ok.data()), ok.size(), &rec), 0);
    EXPECT_EQ(rec.cmd_id, 46u);
    EXPECT_STREQ(rec.text, "FW.BIN,12345 ");
    EXPECT_EQ(rec.port_type, em_port_type_tcp);
    EXPECT_STREQ(rec.param1, "192.168.1.20");
    EXPECT_STREQ(rec.param2, "4001");

    // Three records are refused: the valid record one byte short, a 300-byte text and a 3-byte
    // text. Each keeps a length field matching its text.
    std::string shortrec = ok.substr(0, ok.size() - 1);
    std::string toolong = record(46, std::string(300, 'A'), 300);
    std::string tooshort = record(46, "ABC", 3);
    for (const std::string* bad : {&shortrec, &toolong, &tooshort})
        EXPECT_EQ(mox_prtl_q3_upgrademsg_decode(reinterpret_cast<const unsigned char*>(bad->data()),
                                                bad->size(), &rec),
                  -1);
}

}  // namespace
