// QPTW packages on real zip archives (made here with libzip, hostile ones
// crafted byte by byte): the index table, member names, caps, the check of
// every member before any is installed, the installation order, the script's
// time limit, and /tmp left clean. Runs in the sandbox, where /tmp is ours.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "mox_basetool.h"
#include "mox_iap.h"
#include "mox_iap_qptw.h"
#include "mox_test_file.h"

namespace {

using Bytes = std::string;

// A harmless QMPT member: target 202 only removes its file.
const char k_nothing[] = "PKG[APP_X_1.0.0]_202.qmpt";
const char k_nothing2[] = "TWO[APP_X_1.0.0]_202.qmpt";
const char k_core[] = "CORE[APP_X_1.0.0]_0.qmpt";

unsigned crc_of(const Bytes& b)
{
    return mox_btool_do_crc16(0, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned>(b.size()));
}

struct Member {
    std::string name;
    Bytes data;
};

std::string file_line(const std::string& name, size_t size, unsigned crc)
{
    char line[256];
    snprintf(line, sizeof line, "  <File name='%s' size='%zu' crc='%04x'/>\n", name.c_str(), size, crc);
    return line;
}

// The index of members, each with its true size and CRC.
std::string index_of(const std::vector<Member>& ms)
{
    std::string x = "<?xml version='1.0'?>\n<Package>\n";
    for (const Member& m : ms)
        x += file_line(m.name, m.data.size(), crc_of(m.data));
    return x + "</Package>\n";
}

struct Entry {
    std::string name;
    Bytes data;
    mode_t mode = S_IFREG | 0644;
};

// Writes a zip of the entries; false when libzip refuses one.
bool write_zip(const std::string& path, const std::vector<Entry>& es)
{
    unlink(path.c_str());
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (za == nullptr)
        return false;
    for (const Entry& e : es) {
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        if (i < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    return zip_close(za) == 0;
}

std::vector<Entry> package(const std::vector<Member>& ms)
{
    std::vector<Entry> es{{MOX_IAP_QPTW_INDEX, index_of(ms)}};
    for (const Member& m : ms)
        es.push_back({m.name, m.data});
    return es;
}

// Replaces every occurrence of a name by another of the same length (in the
// local and central headers alike): how duplicate entries are made.
void patch(const std::string& path, const std::string& from, const std::string& to)
{
    ASSERT_EQ(from.size(), to.size());
    Bytes b = read_file(path);
    for (size_t at = b.find(from); at != Bytes::npos; at = b.find(from, at + 1))
        b.replace(at, from.size(), to);
    write_file(path, b);
}

// What stands in /tmp (the sandbox's own).
std::vector<std::string> tmp_entries()
{
    std::vector<std::string> out;
    DIR* d = opendir("/tmp");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

struct Recorder {
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    int result = 0;
};

int record_install(const qpacket_sfile_obj* m, const char* file, void* ctx)
{
    Recorder* r = static_cast<Recorder*>(ctx);
    r->names.push_back(m->name);
    r->contents.push_back(read_file(file));
    return r->result;
}

class Qptw : public ::testing::Test {
protected:
    void SetUp() override
    {
        before_ = tmp_entries();
        mox_iap_qptw_set_installer(record_install, &rec_);
    }
    void TearDown() override
    {
        mox_iap_qptw_set_installer(nullptr, nullptr);
        mox_iap_qptw_set_script_limit_ms(0);
        // Every job leaves /tmp as it found it.
        EXPECT_EQ(before_, tmp_entries());
    }
    // Writes the package as an upload and runs its job.
    int run(const std::vector<Entry>& es)
    {
        std::string path = "/tmp/TEST_QPTW_PACK.qptw";
        if (!write_zip(path, es))
            return 99;
        return run_file(path);
    }
    int run_file(const std::string& path)
    {
        qpacket_obj rec;
        mox_iap_qptw_cmdinfo_is_valid(path.c_str(), static_cast<uint32_t>(read_file(path).size()), &rec);
        return mox_iap_qptw_process(&rec);
    }
    std::vector<std::string> before_;
    Recorder rec_;
};

// ---------------------------------------------------------------------------

TEST(QptwIndex, Table)
{
    std::string many;
    for (int i = 0; i <= MOX_IAP_QPTW_MEMBERS_MAX; ++i)
        many += file_line("M" + std::to_string(i) + "[APP_X_1.0.0]_202.qmpt", 1, 0);
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += "<a>";
    deep += "<File name='A.qmpt' size='1' crc='1'/>";
    for (int i = 0; i < 20; ++i)
        deep += "</a>";
    struct {
        const char* what;
        std::string xml;
        int result;
        size_t taken;
    } cases[] = {
        {"two members", "<P>" + file_line(k_nothing, 5, 0x1a2b) + file_line("updatecfg", 9, 0xffff) + "</P>", 0, 2},
        {"crc with 0x, any root and depth",
         "<x><y><File name='A.qmpt' size='0' crc='0xBEEF'/></y></x>", 0, 1},
        {"names of no use are left out", "<P>" + file_line("readme.txt", 1, 1) + file_line(k_nothing, 1, 1) + "</P>",
         0, 1},
        {"upper-case suffix is not a member", "<P>" + file_line("A.QMPT", 1, 1) + "</P>", -2, 0},
        {"nothing listed", "<P/>", -2, 0},
        {"not XML", "<File name='A.qmpt' size='1' crc='1'", -2, 0},
        {"doctype", "<!DOCTYPE P [<!ENTITY x 'y'>]><P>" + file_line(k_nothing, 1, 1) + "</P>", -2, 0},
        {"external entity",
         "<!DOCTYPE P SYSTEM 'file:///etc/passwd'><P>" + file_line(k_nothing, 1, 1) + "</P>", -2, 0},
        {"undefined entity", "<P><File name='&x;.qmpt' size='1' crc='1'/></P>", -2, 0},
        {"path up", "<P>" + file_line("../x.qmpt", 1, 1) + "</P>", -2, 0},
        {"absolute path", "<P>" + file_line("/etc/x.qmpt", 1, 1) + "</P>", -2, 0},
        {"folder", "<P>" + file_line("d/x.qmpt", 1, 1) + "</P>", -2, 0},
        {"over-long name", "<P>" + file_line(std::string(60, 'a') + ".qmpt", 1, 1) + "</P>", -2, 0},
        {"duplicate name", "<P>" + file_line(k_nothing, 1, 1) + file_line(k_nothing, 1, 1) + "</P>", -2, 0},
        {"two scripts", "<P>" + file_line("updatecfg", 1, 1) + file_line("updatecfg2", 1, 1) + "</P>", -2, 0},
        {"two core programs",
         "<P>" + file_line(k_core, 1, 1) + file_line("C2[APP_X_1.0.0]_0.qmpt", 1, 1) + "</P>", -2, 0},
        {"size not decimal", "<P><File name='A.qmpt' size='0x10' crc='1'/></P>", -2, 0},
        {"size over the cap", "<P><File name='A.qmpt' size='99999999999' crc='1'/></P>", -2, 0},
        {"crc too wide", "<P><File name='A.qmpt' size='1' crc='12345'/></P>", -2, 0},
        {"crc missing", "<P><File name='A.qmpt' size='1'/></P>", -2, 0},
        {"name missing", "<P><File size='1' crc='1'/></P>", -2, 0},
        {"too many members", "<P>" + many + "</P>", -2, 0},
        {"too deep", deep, -2, 0},
    };
    for (const auto& c : cases) {
        std::vector<qpacket_sfile_obj> out;
        EXPECT_EQ(c.result, mox_iap_qptw_parse_info_xml(c.xml.data(), c.xml.size(), &out)) << c.what;
        EXPECT_EQ(c.taken, out.size()) << c.what;
    }
    std::vector<qpacket_sfile_obj> out;
    std::string two = "<P>" + file_line(k_nothing, 5, 0x1a2b) + file_line("updatecfg", 9, 0xffff) + "</P>";
    ASSERT_EQ(0, mox_iap_qptw_parse_info_xml(two.data(), two.size(), &out));
    EXPECT_STREQ(k_nothing, out[0].name);
    EXPECT_EQ(5u, out[0].size);
    EXPECT_EQ(0x1a2bu, out[0].check_value);
    EXPECT_EQ(em_qpack_sfile_qmpt, out[0].type);
    EXPECT_EQ(em_qpack_sfile_script, out[1].type);
}

TEST(QptwIndex, OrderPutsScriptThenCoreLast)
{
    std::vector<qpacket_sfile_obj> ms(4);
    const char* names[] = {k_core, "updatecfg", "A[APP_X_1.0.0]_202.qmpt", "B[APP_X_1.0.0]_202.qmpt"};
    for (size_t i = 0; i < 4; ++i) {
        snprintf(ms[i].name, sizeof ms[i].name, "%s", names[i]);
        ms[i].type = i == 1 ? em_qpack_sfile_script : em_qpack_sfile_qmpt;
    }
    EXPECT_EQ((std::vector<size_t>{2, 3, 1, 0}), mox_iap_qptw_order(ms));
}

// ---------------------------------------------------------------------------

TEST_F(Qptw, MembersInstalledInOrderFromTheirCheckedFiles)
{
    std::vector<Member> ms = {{k_core, "core program"},
                              {"updatecfg", "exit 0\n"},
                              {k_nothing, "first image"},
                              {k_nothing2, "second image"}};
    std::vector<Entry> es = package(ms);
    es.push_back({"unlisted.bin", "never written"});
    es[1].mode = 0644;  // permission bits alone, as many archivers write them
    EXPECT_EQ(0, run(es));
    EXPECT_EQ((std::vector<std::string>{k_nothing, k_nothing2, "updatecfg", k_core}), rec_.names);
    EXPECT_EQ((std::vector<Bytes>{"first image", "second image", "exit 0\n", "core program"}), rec_.contents);
}

TEST_F(Qptw, OneBadMemberInstallsNothing)
{
    struct {
        const char* what;
        std::string index;
    } cases[] = {
        {"wrong crc", "<P>" + file_line(k_nothing, 3, crc_of("abc")) + file_line(k_nothing2, 3, crc_of("abc") ^ 1) +
                          "</P>"},
        {"wrong size", "<P>" + file_line(k_nothing, 3, crc_of("abc")) + file_line(k_nothing2, 4, crc_of("abc")) +
                           "</P>"},
        // Name of a QMPT member the QMPT rules refuse (bad version).
        {"bad member name", "<P>" + file_line(k_nothing, 3, crc_of("abc")) + file_line("X[APP_X_1.0]_202.qmpt", 3,
                                                                                          crc_of("abc")) + "</P>"},
    };
    for (const auto& c : cases) {
        rec_.names.clear();
        std::vector<Entry> es = {{MOX_IAP_QPTW_INDEX, c.index}, {k_nothing, "abc"}, {k_nothing2, "abc"},
                                 {"X[APP_X_1.0]_202.qmpt", "abc"}};
        EXPECT_EQ(MOX_IAP_QPTW_ERR_MEMBER, run(es)) << c.what;
        EXPECT_TRUE(rec_.names.empty()) << c.what;
    }
}

TEST_F(Qptw, HostileArchivesRefusedWholeAndNothingWritten)
{
    std::vector<Member> ms = {{k_nothing, "image"}};
    std::string too_long(70, 'n');
    struct {
        const char* what;
        Entry extra;
    } cases[] = {
        {"path up", {"../x", "evil"}},
        {"absolute path", {"/etc/x", "evil"}},
        {"folder", {"dir/x", "evil"}},
        {"folder entry", {"dir/", "", S_IFDIR | 0755}},
        {"over-long name", {too_long, "evil"}},
        {"link", {"link", "/etc/passwd", S_IFLNK | 0777}},
    };
    for (const auto& c : cases) {
        rec_.names.clear();
        std::vector<Entry> es = package(ms);
        es.push_back(c.extra);
        EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run(es)) << c.what;
        EXPECT_TRUE(rec_.names.empty()) << c.what;
    }
    // A listed member that is a link.
    std::vector<Entry> es = package({{k_nothing, "/etc/passwd"}});
    es[1].mode = S_IFLNK | 0777;
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run(es));
    EXPECT_TRUE(rec_.names.empty());
}

TEST_F(Qptw, DuplicateEntriesMissingMembersAndNonZipRefused)
{
    std::string path = "/tmp/TEST_QPTW_PACK.qptw";
    // Two entries with the name of a listed member.
    std::vector<Member> ms = {{"DUPA[APP_X_1.0.0]_202.qmpt", "good"}};
    std::vector<Entry> es = package(ms);
    es.push_back({"DUPB[APP_X_1.0.0]_202.qmpt", "evil"});
    ASSERT_TRUE(write_zip(path, es));
    patch(path, "DUPB", "DUPA");
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run_file(path));
    // The index lists a member the archive lacks.
    es = {{MOX_IAP_QPTW_INDEX, index_of({{k_nothing, "x"}, {k_nothing2, "y"}})}, {k_nothing, "x"}};
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run(es));
    // No index.
    EXPECT_EQ(MOX_IAP_QPTW_ERR_INDEX, run({{k_nothing, "x"}}));
    // Not a zip at all.
    write_file(path, "just text, no archive");
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run_file(path));
    EXPECT_TRUE(rec_.names.empty());
}

TEST_F(Qptw, InflatedBytesAreCapped)
{
    // Zeros compress to almost nothing, and the index says what it likes:
    // the caps count what comes out.
    Bytes big(MOX_IAP_QPTW_MEMBER_MAX + 1, '\0');
    std::string small = "<P>" + file_line(k_nothing, 10, 0) + "</P>";
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run({{MOX_IAP_QPTW_INDEX, small}, {k_nothing, big}}));
    // Three members each under the member cap but over the total together.
    Bytes part(MOX_IAP_QPTW_TOTAL_MAX / 3 + 1, '\0');
    const char* names[] = {"A[APP_X_1.0.0]_202.qmpt", "B[APP_X_1.0.0]_202.qmpt", "C[APP_X_1.0.0]_202.qmpt"};
    std::vector<Entry> es = {{MOX_IAP_QPTW_INDEX, "<P>"}};
    for (const char* n : names) {
        es[0].data += file_line(n, 10, 0);
        es.push_back({n, part});
    }
    es[0].data += "</P>";
    EXPECT_EQ(MOX_IAP_QPTW_ERR_UNPACK, run(es));
    // An index over its cap.
    std::string index = index_of({{k_nothing, "x"}}) + std::string(MOX_IAP_QPTW_INDEX_MAX, ' ');
    EXPECT_EQ(MOX_IAP_QPTW_ERR_INDEX, run({{MOX_IAP_QPTW_INDEX, index}, {k_nothing, "x"}}));
    EXPECT_TRUE(rec_.names.empty());
}

TEST_F(Qptw, FailedMemberStopsScriptAndCore)
{
    rec_.result = -1;
    EXPECT_EQ(-1, run(package({{k_core, "c"}, {"updatecfg", "s"}, {k_nothing, "a"}, {k_nothing2, "b"}})));
    EXPECT_EQ((std::vector<std::string>{k_nothing, k_nothing2}), rec_.names);
    // No card of the chassis needing an image is no fault of the package.
    rec_.names.clear();
    rec_.result = -3;
    EXPECT_EQ(0, run(package({{"updatecfg", "s"}, {k_nothing, "a"}})));
    EXPECT_EQ((std::vector<std::string>{k_nothing, "updatecfg"}), rec_.names);
}

TEST_F(Qptw, QmptMemberGoesThroughTheQmptPath)
{
    // The real installer: the member's working copy in /tmp, the QMPT job
    // (target 202 removes it), nothing left behind (checked in TearDown).
    mox_iap_qptw_set_installer(nullptr, nullptr);
    EXPECT_EQ(0, run(package({{k_nothing, "image bytes"}})));
}

// ---------------------------------------------------------------------------

TEST_F(Qptw, ScriptRunsInTheJobFolderWithoutAShell)
{
    char dir[] = "/tmp/script.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string script = std::string(dir) + "/updatecfg";
    // The folder argument reaches the script as one word, whatever it holds.
    write_file(script, "pwd > out; echo \"$1\" >> out; echo noise; exit 0\n");
    EXPECT_EQ(0, mox_iap_qptw_run_script(script.c_str(), dir, 10000));
    EXPECT_EQ(std::string(dir) + "\n" + dir + "\n", read_file(std::string(dir) + "/out"));
    write_file(script, "exit 3\n");
    EXPECT_EQ(MOX_IAP_QPTW_ERR_SCRIPT, mox_iap_qptw_run_script(script.c_str(), dir, 10000));
    unlink((std::string(dir) + "/out").c_str());
    unlink(script.c_str());
    rmdir(dir);
}

TEST_F(Qptw, HangingScriptStoppedWithItsChildren)
{
    char dir[] = "/tmp/script.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string script = std::string(dir) + "/updatecfg";
    // A child that outlives the shell would hold on after the shell is gone.
    write_file(script, "sleep 300 & echo $! > child; wait\n");
    EXPECT_EQ(MOX_IAP_QPTW_ERR_SCRIPT, mox_iap_qptw_run_script(script.c_str(), dir, 300));
    pid_t child = static_cast<pid_t>(atoi(read_file(std::string(dir) + "/child").c_str()));
    ASSERT_GT(child, 0);
    // Killed: gone, or a zombie waiting for the sandbox's init to reap it.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
        gone = st.empty() || st.find(") Z") != std::string::npos;
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
    unlink((std::string(dir) + "/child").c_str());
    unlink(script.c_str());
    rmdir(dir);
}

}  // namespace
