// Q3 packet mode on a scripted port: framing, sequence and length checks,
// acknowledgements, the data in the temporary file, the single owner, the
// time-out; GET's name resolution and the upgrade message record.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mox_basetool.h"
#include "mox_ctc.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_packet.h"

namespace {

// A port whose transport is two strings: bytes to read and bytes written.
struct ScriptedPort {
    // Bytes the port will read; rd consumes them from pos onward, and a test may replace in and
    // reset pos to script a second exchange on the same port.
    std::string in;
    size_t pos = 0;
    std::string out;
    // Zero-initialised; the constructor fills the transport slots, and mox_prtl_q3_init stores the
    // protocol state in global_variable, which g() casts back.
    PORT_PARAM port{};
    PRTL_INTERFACE slots{};

    // Copies at most len unread bytes and advances pos, so a used-up script gives reads of 0
    // rather than a block. With 5 bytes scripted, pos 3 and len 4, it copies 2 and returns 2.
    static int rd(int, char* buf, int len, void* self)
    {
        auto* p = static_cast<ScriptedPort*>(self);
        int n = 0;
        while (n < len && p->pos < p->in.size())
            buf[n++] = p->in[p->pos++];
        return n;
    }
    // Appends every byte and reports the full length, so the protocol never sees a short write and
    // out holds all replies in order.
    static int wr(int, const char* buf, int len, void* self)
    {
        static_cast<ScriptedPort*>(self)->out.append(buf, static_cast<size_t>(len));
        return len;
    }
    // The transport and self pointer are set before mox_prtl_q3_init. The destructor pairs that
    // call with mox_prtl_q3_destroy, so each scripted port owns one protocol state.
    ScriptedPort()
    {
        port.read = rd;
        port.write = wr;
        port.special_param = this;
        mox_prtl_q3_init(&port.global_variable, &slots);
    }
    ~ScriptedPort() { mox_prtl_q3_destroy(&port.global_variable); }
    MOX_STRUCT_Q3_GLOBAL_VALU* g() { return static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port.global_variable); }
};

// Outcome of the last completion. SetUp resets all three, and a test looping over cases resets the
// count itself.
int g_done_calls;
int g_done_error;
std::string g_done_data;

// Completion of the test transfers: remembers the outcome and the file.
void record_done(PORT_PARAM* port)
{
    // The outcome and the file's contents are taken before mox_prtl_q3_packet_end, which ends the
    // transfer and gives up ownership, as OneOwnerAtATime shows.
    auto* g = static_cast<MOX_STRUCT_Q3_GLOBAL_VALU*>(port->global_variable);
    ++g_done_calls;
    g_done_error = g->packetinfo.error_flag;
    g_done_data.clear();
    if (g->packetinfo.tmpfile_id != nullptr) {
        // The file is read from its start, wherever the transfer's writes left its position.
        rewind(g->packetinfo.tmpfile_id);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, g->packetinfo.tmpfile_id)) > 0)
            g_done_data.append(buf, n);
    }
    mox_prtl_q3_packet_end(port);
}

// Frame layout: two bytes of id, two of L, the data, and a CRC16 over the data only, each number
// high byte first; L counts the data plus the two CRC bytes. packet(1, "ab") is 00 01 00 04 'a'
// 'b' and the CRC, eight bytes. l_override writes a false L, and bad_crc flips bits of the sent
// CRC.
std::string packet(uint16_t id, const std::string& data, int l_override = -1, bool bad_crc = false)
{
    uint16_t l = l_override >= 0 ? static_cast<uint16_t>(l_override) : static_cast<uint16_t>(data.size() + 2);
    uint16_t crc = mox_btool_do_crc16(0, reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<unsigned>(data.size()));
    if (bad_crc)
        crc ^= 0x1234;
    std::string p;
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id & 0xFF);
    p += static_cast<char>(l >> 8);
    p += static_cast<char>(l & 0xFF);
    p += data;
    p += static_cast<char>(crc >> 8);
    p += static_cast<char>(crc & 0xFF);
    return p;
}

// Byte i is (7i + seed) mod 256. With seed 1 the data begins 1, 8, 15, and byte 37 is 260 mod 256
// = 4, so a chunk stored out of place shows up as a mismatch.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    return s;
}

// Feeds everything scripted through the packet framing and handler.
void run(ScriptedPort& sp)
{
    // Stops once the script is used up or the port leaves packet mode, so bytes after a failing
    // packet stay unread instead of being framed as text.
    while (sp.pos < sp.in.size() && mox_prtl_q3_getmode(&sp.port) == em_q3_mode_packet) {
        int r = mox_prtl_q3_unpage(&sp.port);
        // A result of -2 fails the test at once; only a positive result is handed to the handler,
        // with record_done as its completion.
        ASSERT_NE(r, -2);
        if (r > 0)
            mox_prtl_q3_packet_handle(&sp.port, record_done);
    }
}

class Q3Packet : public ::testing::Test {
protected:
    void SetUp() override
    {
        mox_prtl_q3_packet_install();
        g_done_calls = 0;
        // -1 marks that no completion has run, kept apart from 0 for a successful one.
        g_done_error = -1;
        g_done_data.clear();
    }
    // Drops any ownership this thread still holds, so a test stopped by a failed assertion does
    // not leave the next one busy.
    void TearDown() override { mox_ctc_clr_packetporcess(pthread_self()); }
};

TEST_F(Q3Packet, TransferInThreePacketsIsAcknowledgedAndStored)
{
    ScriptedPort sp;
    // 2500 bytes go in packets of 1022, 1022 and 456. Each full packet has L = 1022 + 2 = 1024,
    // the largest length FailedPacketsEndTheTransfer lets pass.
    std::string data = pattern(2500, 1);
    // Begin switches the port to packet mode and makes the calling thread the single owner of
    // transfers.
    ASSERT_EQ(mox_prtl_q3_packet_begin(&sp.port, e_mox_prtl_q3_set_ldedid, 2500, "X,2500 "), 0);
    EXPECT_EQ(mox_prtl_q3_getmode(&sp.port), em_q3_mode_packet);
    EXPECT_TRUE(pthread_equal(mox_ctc_get_packetporcess(), pthread_self()));
    sp.in = packet(1, data.substr(0, 1022)) + packet(2, data.substr(1022, 1022)) +
            packet(3, data.substr(2044), -1, true);  // a wrong CRC is accepted
    run(sp);
    // Each packet is answered with its id as four hex digits, whatever its CRC.
    EXPECT_EQ(sp.out, "~0001 OK\r\n~0002 OK\r\n~0003 OK\r\n");
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(g_done_error, 0);
    EXPECT_EQ(g_done_data, data);
    // reserved ends as the CRC16, from seed 0, of all 2500 stored bytes.
    EXPECT_EQ(sp.g()->packetinfo.reserved,
              mox_btool_do_crc16(0, reinterpret_cast<const unsigned char*>(data.data()), 2500));
    EXPECT_EQ(mox_prtl_q3_getmode(&sp.port), em_q3_mode_normal);
    EXPECT_FALSE(mox_ctc_is_packetporcess());
}

TEST_F(Q3Packet, FailedPacketsEndTheTransfer)
{
    // Every case expects 4 bytes. Sequence faults answer 022, and an L outside 2 to 1024 answers
    // 023: 1023 data bytes make L 1025, and L = 1 is below the CRC's two bytes. stored counts the
    // bytes that reached the file before the failure, and a surplus beyond the declared size is
    // dropped without error.
    struct Case {
        const char* what;
        std::string script;
        std::string acks;
        int error;
        size_t stored;  // bytes in the file at completion
    } cases[] = {
        {"packet 2 first", packet(2, "abcd"), "~0002 ERR 022\r\n", 22, 0},
        {"repeated packet", packet(1, "ab") + packet(1, "cd"), "~0001 OK\r\n~0001 ERR 022\r\n", 22, 2},
        // After a sequence error the expected number is 0xFFFF; that number
        // must not pass either.
        {"0xFFFF first", packet(0xFFFF, "ab"), "~FFFF ERR 022\r\n", 22, 0},
        {"L above 1024", packet(1, std::string(1023, 'a')), "~0001 ERR 023\r\n", 23, 0},
        {"L far above 1024", packet(1, "ab", 0xFFFF) + std::string(1100, 'z'), "~0001 ERR 023\r\n", 23, 0},
        {"L below 2", packet(1, "", 1), "~0001 ERR 023\r\n", 23, 0},
        {"surplus dropped", packet(1, "abcdef"), "~0001 OK\r\n", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPort sp;
        // SetUp runs once for the whole loop, so the completion count is reset per case.
        g_done_calls = 0;
        ASSERT_EQ(mox_prtl_q3_packet_begin(&sp.port, e_mox_prtl_q3_set_ldedid, 4, "T,4 "), 0);
        sp.in = c.script;
        run(sp);
        EXPECT_EQ(sp.out, c.acks);
        EXPECT_EQ(g_done_calls, 1);
        EXPECT_EQ(g_done_error, c.error);
        EXPECT_EQ(g_done_data.size(), c.stored);
        EXPECT_FALSE(mox_ctc_is_packetporcess());
    }
}

TEST_F(Q3Packet, APacketForAnOwnerWithoutCompletionIsRefused)
{
    // MODULE-LOAD never owns a transfer: packets under its name end it.
    ScriptedPort sp;
    ASSERT_EQ(mox_prtl_q3_packet_begin(&sp.port, e_mox_prtl_q3_set_module_load, 4, "FW.BIN,4 "), 0);
    sp.in = packet(1, "abcd");
    int r = -1;
    // Frames until the first packet is complete, then calls the handler with no completion. The
    // reply names MODULE-LOAD with error 001, the port returns to text mode, and no temporary file
    // is left.
    while (r <= 0 && sp.pos < sp.in.size())
        r = mox_prtl_q3_unpage(&sp.port);
    ASSERT_GT(r, 0);
    mox_prtl_q3_handle_packet(&sp.port);
    EXPECT_EQ(sp.out, "~01@MODULE-LOAD ERR 001\r\n");
    EXPECT_EQ(mox_prtl_q3_getmode(&sp.port), em_q3_mode_normal);
    EXPECT_EQ(sp.g()->packetinfo.tmpfile_id, nullptr);
    EXPECT_FALSE(mox_ctc_is_packetporcess());
}

TEST_F(Q3Packet, OneOwnerAtATime)
{
    // The second begin runs on another thread and port. It is refused with em_q3_err_busy while
    // this thread owns a transfer, and its port stays in text mode.
    ScriptedPort a;
    ASSERT_EQ(mox_prtl_q3_packet_begin(&a.port, e_mox_prtl_q3_set_ldedid, 10, "A "), 0);
    int r = -1;
    std::thread other([&r] {
        ScriptedPort b;
        r = mox_prtl_q3_packet_begin(&b.port, e_mox_prtl_q3_set_ldedid, 10, "B ");
        EXPECT_EQ(mox_prtl_q3_getmode(&b.port), em_q3_mode_normal);
    });
    // Joining before the check makes the thread's write to r visible here.
    other.join();
    EXPECT_EQ(r, em_q3_err_busy);
    EXPECT_TRUE(pthread_equal(mox_ctc_get_packetporcess(), pthread_self()));
    mox_prtl_q3_packet_end(&a.port);
    EXPECT_FALSE(mox_ctc_is_packetporcess());
}

TEST_F(Q3Packet, SilenceEndsTheTransferWithoutReply)
{
    ScriptedPort sp;
    ASSERT_EQ(mox_prtl_q3_packet_begin(&sp.port, e_mox_prtl_q3_set_ldedid, 10, "A "), 0);
    // Three bytes of an eight-byte packet: run returns with the script used up and the transfer
    // still open, its file present.
    sp.in = packet(1, "ab").substr(0, 3);  // a packet cut short
    run(sp);
    ASSERT_NE(sp.g()->packetinfo.tmpfile_id, nullptr);
    // Moving the stored time back by more than the time-out lets the next unpage see it expire
    // without sleeping. That unpage returns -1, closes the file, releases ownership and writes
    // nothing.
    sp.g()->packetinfo.timeout -= MOX_Q3_PACKET_TIMEOUT_S + 1;
    EXPECT_EQ(mox_prtl_q3_unpage(&sp.port), -1);
    EXPECT_EQ(mox_prtl_q3_getmode(&sp.port), em_q3_mode_normal);
    EXPECT_EQ(sp.g()->packetinfo.tmpfile_id, nullptr);
    EXPECT_FALSE(mox_ctc_is_packetporcess());
    EXPECT_EQ(sp.out, "");
    // Text mode again: a line is framed as a line.
    sp.in = "#VID? 1\r";
    // The same port is scripted again from the start; r keeps the last framing result, which is
    // positive once the CR ends the line.
    sp.pos = 0;
    int r = -1;
    while (sp.pos < sp.in.size())
        r = mox_prtl_q3_unpage(&sp.port);
    EXPECT_GT(r, 0);
}

TEST(Q3GetFile, NamesStayInTheirFolder)
{
    char tmpl[] = "/tmp/q3getXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Writes a file with the given text into the temporary folder.
    auto put = [&](const std::string& name, const std::string& text) {
        FILE* f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    put("DATA.TXT", "hello");
    put("EMPTY", "");
    ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0755), 0);
    // INSIDE is a relative link to a file in the folder; OUTSIDE is an absolute link leaving it.
    ASSERT_EQ(symlink("DATA.TXT", (dir + "/INSIDE").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/OUTSIDE").c_str()), 0);
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"DATA.TXT", true}, {"INSIDE", true}, {"EMPTY", true},  // sent or refused by size later
        {"OUTSIDE", false}, {"../etc/passwd", false}, {"..", false}, {".", false},
        {"SUB", false}, {"SUB/X", false}, {"", false}, {"MISSING", false}, {"A..B", false},
    };
    for (const Case& c : cases) {
        char out[4096];
        // A result of 0 accepts the name. The cases accept only files reached within the folder,
        // directly or through a link. They refuse directories, links leaving the folder, parent or
        // self names, slashes, empty and missing names, and any name containing "..".
        EXPECT_EQ(mox_prtl_q3_getfile_path(c.name, dir.c_str(), out, sizeof out) == 0, c.ok) << c.name;
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(Q3UpgradeMsg, RecordRoundTrip)
{
    MOX_STRUCT_Q3_UPGRADEMSG rec{};
    rec.cmd_id = e_mox_prtl_q3_set_load;
    snprintf(rec.text, sizeof rec.text, "FW.BIN,12345 ");
    rec.port_type = em_port_type_tcp;
    snprintf(rec.param1, sizeof rec.param1, "127.0.0.1:40000");
    snprintf(rec.param2, sizeof rec.param2, "10.0.0.2:5000");
    unsigned char buf[400];
    int n = mox_prtl_q3_upgrademsg_encode(&rec, buf, sizeof buf);
    // 4 bytes of command id, 4 of text length, the 13 text bytes "FW.BIN,12345 ", 4 of port type
    // and two 32-byte peer fields: 8 + 13 + 4 + 64 = 89.
    ASSERT_EQ(n, 8 + 13 + 4 + 64);
    // buf[3] and buf[7] are the low bytes of the first two fields, holding the command id and the
    // length 13.
    EXPECT_EQ(buf[3], e_mox_prtl_q3_set_load);  // big-endian
    EXPECT_EQ(buf[7], 13);
    MOX_STRUCT_Q3_UPGRADEMSG back;
    ASSERT_EQ(mox_prtl_q3_upgrademsg_decode(buf, static_cast<size_t>(n), &back), 0);
    EXPECT_EQ(back.cmd_id, rec.cmd_id);
    EXPECT_STREQ(back.text, rec.text);
    EXPECT_EQ(back.port_type, rec.port_type);
    EXPECT_STREQ(back.param1, rec.param1);
    EXPECT_STREQ(back.param2, rec.param2);
    // A 40-byte buffer is below the 89 bytes the record needs.
    EXPECT_EQ(mox_prtl_q3_upgrademsg_encode(&rec, buf, 40), -1);  // does not fit
    snprintf(rec.text, sizeof rec.text, "AB");
    // Encode refuses the two-byte text too, just as decode refuses short texts.
    EXPECT_EQ(mox_prtl_q3_upgrademsg_encode(&rec, buf, sizeof buf), -1);

    // Written from the port's kept text; a thread the registry does not
    // know is recorded with the unknown port type.
    ScriptedPort sp;
    // The record takes its text from packet_text in the port state.
    snprintf(sp.g()->packet_text, sizeof sp.g()->packet_text, "FW.BIN,99 ");
    char path[] = "/tmp/q3upmsgXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mox_prtl_q3_set_load_recored_appmsg(&sp.port, e_mox_prtl_q3_set_load, path), 0);
    FILE* f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    // One read takes the whole record, which fits the 400-byte buffer.
    n = static_cast<int>(fread(buf, 1, sizeof buf, f));
    fclose(f);
    unlink(path);
    ASSERT_EQ(mox_prtl_q3_upgrademsg_decode(buf, static_cast<size_t>(n), &back), 0);
    EXPECT_STREQ(back.text, "FW.BIN,99 ");
    EXPECT_EQ(back.port_type, em_port_type_unknow);
}

}  // namespace
