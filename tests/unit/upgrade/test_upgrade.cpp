// QMPT file names: every form of the grammar in one case table, then the
// validity rules, the file-name rule of the dispatcher and the texts and
// bytes the upgrade sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mox_iap.h"
#include "mox_iap_qmpt.h"

namespace {

// The fields after result are compared only when result is 0, and they default to zero otherwise;
// each accepted text ends in a single space after the size.
struct NameCase {
    const char* text;
    int result;
    int app_flag = 0, port_number = 0, slot_id = 0, type_number = 0, t0 = 0, t1 = 0;
    int major = 0, minor = 0, build = 0;
    unsigned long size = 0;
};

// Each row reads: text, result, app_flag, port_number, slot_id, type_number, t0, t1, major, minor,
// build, size. Slot "N" gives 255; IN gives app_flag 0, OUT 1, and APP and EDID 2; the row that
// lists twelve types expects a type_number of 10.
const NameCase k_names[] = {
    // The example: input cards of 16 ports, types 41 and 42, 1.2.3, all slots.
    {"MATRIX[IN16_41&42_1.2.3]_N.QMPT,20480 ", 0, 0, 16, 255, 2, 41, 42, 1, 2, 3, 20480},
    {"CARD[IN16_41_1.0.5]_3.QMPT,1024 ", 0, 0, 16, 3, 1, 41, 0, 1, 0, 5, 1024},
    {"[OUT4_7_0.0.0]_5.QMPT,9 ", 0, 1, 4, 5, 1, 7, 0, 0, 0, 0, 9},
    {"CORE[APP_X_2.1.7]_0.QMPT,5000 ", 0, 2, 0, 0, 0, 0, 0, 2, 1, 7, 5000},
    {"E[EDID_X_1.0.0]_300.QMPT,256 ", 0, 2, 0, 300, 0, 0, 0, 1, 0, 0, 256},
    {"[IN16_1&2&3&4&5&6&7&8&9&10&11&12_1.1.1]_1.QMPT,5 ", 0, 0, 16, 1, 10, 1, 2, 1, 1, 1, 5},
    // -1: no comma, no "[", nothing at all.
    {"MATRIX[IN16_41_1.2.3]_N.QMPT 20480 ", -1},
    {"MATRIX_IN16_41_1.2.3_N.QMPT,20480 ", -1},
    {"", -1},
    // -2: target and types.
    {"[XX16_41_1.2.3]_N.QMPT,1 ", -2},
    {"[IN_41_1.2.3]_N.QMPT,1 ", -2},
    {"[IN16A_41_1.2.3]_N.QMPT,1 ", -2},
    {"[IN16_&41_1.2.3]_N.QMPT,1 ", -2},
    {"[IN16_41&_1.2.3]_N.QMPT,1 ", -2},
    {"[IN16_41&&42_1.2.3]_N.QMPT,1 ", -2},
    {"[IN16__1.2.3]_N.QMPT,1 ", -2},
    {"[APP_41_1.2.3]_0.QMPT,1 ", -2},
    {"[IN16_41]_N.QMPT,1 ", -2},
    {"[IN16_-41_1.2.3]_N.QMPT,1 ", -2},
    {"[IN9999999999_41_1.2.3]_N.QMPT,1 ", -2},
    // -3: version.
    {"[IN16_41_1.2]_N.QMPT,1 ", -3},
    {"[IN16_41_1.2.3.4]_N.QMPT,1 ", -3},
    {"[IN16_41_1.2.X]_N.QMPT,1 ", -3},
    {"[IN16_41_1.2.3_N.QMPT,1 ", -3},
    // -4: suffix.
    {"[IN16_41_1.2.3]N.QMPT,1 ", -4},
    {"[IN16_41_1.2.3]_X.QMPT,1 ", -4},
    {"[APP_X_1.2.3]_N.QMPT,1 ", -4},
    {"[IN16_41_1.2.3]_3.BIN,1 ", -4},
    {"[IN16_41_1.2.3]_3.QMPTX,1 ", -4},
    // -5: size.
    {"[IN16_41_1.2.3]_3.QMPT,1", -5},
    {"[IN16_41_1.2.3]_3.QMPT,1  ", -5},
    {"[IN16_41_1.2.3]_3.QMPT,X ", -5},
    {"[IN16_41_1.2.3]_3.QMPT,-1 ", -5},
    {"[IN16_41_1.2.3]_3.QMPT,99999999999 ", -5},
};

TEST(QmptName, Grammar)
{
    for (const NameCase& c : k_names) {
        SCOPED_TRACE(c.text);
        IAP_CMD_INFO rec;
        // ASSERT ends the loop at the first wrong result code, since the fields of that row would
        // mean nothing.
        ASSERT_EQ(c.result, mox_analyse_iapcmd_load(c.text, &rec));
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.app_flag, rec.app_flag);
        EXPECT_EQ(c.port_number, rec.port_number);
        EXPECT_EQ(c.slot_id, rec.slot_id);
        EXPECT_EQ(c.type_number, rec.type_number);
        // Only the type values that type_number counts are compared.
        if (c.type_number > 0) {
            EXPECT_EQ(c.t0, rec.type_value[0]);
        }
        if (c.type_number > 1) {
            EXPECT_EQ(c.t1, rec.type_value[1]);
        }
        EXPECT_EQ(c.major, rec.ver_major);
        EXPECT_EQ(c.minor, rec.ver_minor);
        EXPECT_EQ(c.build, rec.ver_build);
        EXPECT_EQ(c.size, rec.filesize);
        // rec.name holds the text up to the comma, without it.
        EXPECT_EQ(std::string(c.text).substr(0, std::string(c.text).find(',')), rec.name);
    }
    // A null text with a null record gives -1.
    EXPECT_EQ(-1, mox_analyse_iapcmd_load(nullptr, nullptr));
}

TEST(QmptName, Rules)
{
    // ports is the box size passed to the rule check. For 16 ports, IN slot 9 passes but 5 and 17
    // give -6; OUT 13 passes but 4 does not; IN8 gives -5; slot 200 passes while 201 and 250 give
    // -4; size 0 gives -4 for a card but passes for EDID.
    struct RuleCase {
        const char* text;
        int ports;
        int result;
    } cases[] = {
        {"[IN16_41_1.2.3]_9.QMPT,5 ", 16, 0},
        {"[IN16_41_1.2.3]_17.QMPT,5 ", 16, -6},
        {"[IN16_41_1.2.3]_5.QMPT,5 ", 16, -6},
        {"[OUT16_41_1.2.3]_13.QMPT,5 ", 16, 0},
        {"[OUT16_41_1.2.3]_4.QMPT,5 ", 16, -6},
        {"[IN16_41_1.2.3]_200.QMPT,5 ", 16, 0},
        {"[IN8_41_1.2.3]_1.QMPT,5 ", 16, -5},
        {"[IN16_41_1.2.3]_250.QMPT,5 ", 16, -4},
        {"[IN16_41_1.2.3]_201.QMPT,5 ", 16, -4},
        {"[IN16_41_1.2.3]_N.QMPT,5 ", 4, 0},
        {"[IN16_41_1.2.3]_3.QMPT,0 ", 16, -4},
        {"[APP_X_1.2.3]_0.QMPT,5 ", 16, 0},
        {"[APP_X_1.2.3]_201.QMPT,5 ", 16, 0},
        {"[EDID_X_1.2.3]_300.QMPT,0 ", 16, 0},
        {"[APP_X_1.2.3]_301.QMPT,5 ", 16, -4},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.text);
        IAP_CMD_INFO rec;
        // Every text here parses, so each result comes from the rule check alone.
        ASSERT_EQ(0, mox_analyse_iapcmd_load(c.text, &rec));
        EXPECT_EQ(c.result, mox_iap_qmpt_check_rules(&rec, c.ports));
    }
}

TEST(QmptName, VersionCodeComparesWithTheCards)
{
    IAP_CMD_INFO rec;
    ASSERT_EQ(0, mox_analyse_iapcmd_load("[IN16_41_1.2.3]_3.QMPT,5 ", &rec));
    // 1.2.3 gives 0x1203, so a plain integer comparison orders versions, as 0x1204 for 1.2.4
    // shows.
    EXPECT_EQ(0x1203, mox_iap_qmpt_version(&rec));
    // A card reporting 1.2.4 is newer than the file.
    EXPECT_LT(mox_iap_qmpt_version(&rec), 0x1204);
}

TEST(IapName, OnlyPlainNamesOfTmp)
{
    // 63 characters pass and 64 fail, which brackets the length limit.
    std::string longest(63, 'x');
    const char* good[] = {"A", "CARD[IN16_41&42_1.0.5]_3.QMPT", "a-b_c.d", longest.c_str()};
    for (const char* n : good)
        EXPECT_TRUE(mox_iap_name_is_safe(n)) << n;
    std::string too_long(64, 'x');
    // The refused names are empty, start with a dot, hold path separators, spaces, shell
    // characters, quotes or a newline, or run too long.
    const char* bad[] = {"", ".QMPT", "../X.QMPT", "A/B.QMPT", "A B.QMPT", "A;RM.QMPT", "$(X).QMPT",
                         "A`B`.QMPT", "A|B.QMPT", "A\\B.QMPT", "A\nB.QMPT", "A'B.QMPT", too_long.c_str()};
    for (const char* n : bad)
        EXPECT_FALSE(mox_iap_name_is_safe(n)) << n;
}

TEST(IapName, TypeFromTheName)
{
    // Names of other types and hostile names are refused before any file exists.
    const char* refused[] = {"README.TXT,10 ", "CONFIG.JSON,100 ", "X,1 ",
                             "../../ETC/[IN16_41_1.2.3]_3.QMPT,5 ", "A;REBOOT[IN16_41_1.2.3]_N.QMPT,5 ",
                             "NOCOMMA.QMPT "};
    // A null object is passed, since these are refused before anything is filled in.
    for (const char* t : refused)
        EXPECT_EQ(-1, mox_iap_cmdinfo_is_valid(t, nullptr)) << t;
    iap_obj obj;
    // The type comes from the name: the QMPT grammar gives em_upfile_qmpt with the path under /tmp
    // and the size after the comma, while a .zip name fills the qptw part.
    ASSERT_EQ(0, mox_iap_cmdinfo_is_valid("CORE[APP_X_1.0.0]_0.QMPT,1024 ", &obj));
    EXPECT_EQ(em_upfile_qmpt, obj.file_type);
    EXPECT_STREQ("/tmp/CORE[APP_X_1.0.0]_0.QMPT", obj.fpath);
    EXPECT_EQ(1024u, obj.size);
    ASSERT_EQ(0, mox_iap_cmdinfo_is_valid("TEST_QPTW_PACK.zip,99 ", &obj));
    EXPECT_EQ(em_upfile_qptw, obj.file_type);
    EXPECT_STREQ("/tmp/TEST_QPTW_PACK.zip", obj.qptw.path);
    EXPECT_EQ(99u, obj.qptw.size);
}

TEST(IapOutcome, Texts)
{
    // The returned count, not a terminator, bounds the text that is compared.
    char out[128];
    struct {
        int result;
        const char* text;
    } cases[] = {
        {-3, "~01@LOAD ERR 007\r\n"},
        {-1, "~01@LOAD ERR 016\r\n"},
        {-7, "~01@LOAD ERR 016\r\n"},
        {0, "~01@LOAD CARD.QMPT,1024 OK\r\n"},
    };
    for (const auto& c : cases) {
        int n = mox_iap_result_text(c.result, "CARD.QMPT,1024  ", out, sizeof out);
        EXPECT_EQ(std::string(c.text), std::string(out, static_cast<size_t>(n)));
    }
}

TEST(IapOutcome, BoardProgressCodes)
{
    // Type 0 ids 0-3 give 1-4 and ids 4-7 give 9-12; type 1 gives 5-8 and 13-16; type 2 gives 200
    // plus the id; id 8 and type 3 give -1.
    struct {
        int type, id, code;
    } cases[] = {{0, 0, 1}, {0, 3, 4}, {0, 4, 9}, {0, 7, 12}, {1, 0, 5}, {1, 3, 8},
                 {1, 4, 13}, {1, 7, 16}, {2, 0, 200}, {2, 1, 203}, {0, 8, -1}, {3, 0, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.code, mox_iap_upprogress_board_code(c.type, c.id)) << c.type << "," << c.id;
}

TEST(CardPacket, Layout)
{
    // The 300 values wrap modulo 256 in the byte cast.
    uint8_t data[300];
    for (int i = 0; i < 300; ++i)
        data[i] = static_cast<uint8_t>(i);
    uint8_t pkt[MOX_IAP_PACKET_LEN];
    // The layout is a 4-byte address, high byte first (0x01 at 0, 0x04 at 3), the payload from
    // byte 4, zeros through byte 510, and at byte 511 the 8-bit sum of the payload only.
    mox_iap_build_packet(0x01020304, data, 300, pkt);
    EXPECT_EQ(0x01, pkt[0]);
    EXPECT_EQ(0x04, pkt[3]);
    EXPECT_EQ(0, memcmp(pkt + 4, data, 300));
    uint8_t sum = 0;
    for (int i = 0; i < 300; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    // The zero padding runs from byte 304 up to byte 510.
    for (int i = 4 + 300; i < 511; ++i)
        EXPECT_EQ(0, pkt[i]);
    EXPECT_EQ(sum, pkt[511]);
}

}  // namespace
