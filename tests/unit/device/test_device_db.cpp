// System database on a copy of the factory file the build makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_test_file.h"

#ifndef MOX_TEST_FACTORY_DB
#error "MOX_TEST_FACTORY_DB names the built factory database"
#endif

namespace {

// Every test in this fixture works on its own copy of the factory database in a fresh temporary
// directory. Updates made by one test therefore never reach the next test or the factory file the
// build produced.
class DeviceDb : public ::testing::Test {
protected:
    // The steps run in a fixed order: make the directory, copy the factory bytes, then open the
    // copy. An ASSERT failure here stops the test before its body runs against a missing or
    // half-written database.
    void SetUp() override
    {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/device_db_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/mox_system.db";
        std::string factory = read_file(MOX_TEST_FACTORY_DB);
        // An empty read fails the test here instead of copying nothing and letting init open an
        // empty file.
        ASSERT_FALSE(factory.empty()) << MOX_TEST_FACTORY_DB;
        // The temporary stream is flushed and closed at the end of this statement, so the copy is
        // complete before init opens it.
        std::ofstream(path_, std::ios::binary) << factory;
        ASSERT_EQ(0, mox_db_class_init_file(path_.c_str()));
    }
    void TearDown() override
    {
        // The database is released before its directory is removed.
        mox_db_class_destroy();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string dir_, path_;
};

// Checks the record count of each table and samples known values, so a change to how the factory
// file is built shows up here.
TEST_F(DeviceDb, FactoryRecordsAreThere)
{
    int n = 0;
    struct Count {
        int table, records;
    } counts[] = {{em_db_t_deviceobj, 2}, {em_db_t_inport, 65}, {em_db_t_outport, 65},
                  {em_db_t_macro, 60}, {em_db_t_threadinfo, 0}};
    for (const Count& c : counts) {
        SCOPED_TRACE(c.table);
        ASSERT_EQ(0, mox_db_query_recored_number(c.table, &n));
        EXPECT_EQ(c.records, n);
    }
    // A 230-character cell needs 231 bytes (see TextLengthLimits), so 232 leaves room for the
    // longest text a cell can hold.
    char text[232];
    // The call order is table, field, key, then the output buffer and its size.
    ASSERT_EQ(0, mox_db_query_string(em_db_t_deviceobj, 2, 1, text, sizeof text));
    EXPECT_STREQ("XQ-1616ZJ-WM", text);
    int v = 0;
    ASSERT_EQ(0, mox_db_query_int(em_db_t_deviceobj, 4, 0, &v));
    EXPECT_EQ(144, v);
    ASSERT_EQ(0, mox_db_query_int(em_db_t_inport, 3, 65, &v));
    EXPECT_EQ(256, v);
    ASSERT_EQ(0, mox_db_query_int(em_db_t_outport, 3, 12, &v));
    EXPECT_EQ(12, v);
    struct Setting {
        int key, field;
        const char* value;
    } settings[] = {{1, 4, "192.168.001.039"}, {1, 5, "255.255.000.000"}, {1, 6, "192.168.255.255"},
                    {1, 7, "192.168.0.1"},     {2, 3, "115200"},          {6, 3, "5000"},
                    {7, 3, "50000"},           {8, 3, "0"},               {9, 3, "VELMAR_0001"}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.value);
        ASSERT_EQ(0, mox_db_query_string(em_db_t_sysconf, s.field, s.key, text, sizeof text));
        EXPECT_STREQ(s.value, text);
    }
    // An empty preset: flag 0 and no route for all 65 outputs.
    ASSERT_EQ(0, mox_db_query_string(em_db_t_macro, 2, 60, text, sizeof text));
    // The expected text is 2 flag characters plus 65 outputs times 2 characters, which gives 132
    // characters.
    EXPECT_EQ("00" + std::string(130, 'F'), std::string(text));
}

// Pins the return code for each rejected call. The table shows 1 for a table number out of range,
// 2 for a field that cannot be used that way or a null pointer, and 3 for an unsupported operation
// or a key that is not present.
TEST_F(DeviceDb, FieldRules)
{
    // v and s are sentinels. Every call in the array runs while the array is initialised, before
    // the loop, so the checks after the loop cover all failed calls at once.
    int v = 7;
    char s[64] = "keep";
    struct Rule {
        const char* what;
        int got, want;
    } rules[] = {
        {"int deviceobj name", mox_db_query_int(0, 2, 1, &v), 2},
        {"int deviceobj sn", mox_db_query_int(0, 3, 1, &v), 2},
        {"int deviceobj 11", mox_db_query_int(0, 11, 1, &v), 2},
        {"int deviceobj 0", mox_db_query_int(0, 0, 1, &v), 2},
        {"int inport 6", mox_db_query_int(1, 6, 1, &v), 2},
        {"int outport 9", mox_db_query_int(2, 9, 1, &v), 2},
        {"int macro", mox_db_query_int(3, 2, 1, &v), 3},
        {"int sysconf", mox_db_update_int(4, 3, 1, 1), 3},
        {"int table 7", mox_db_query_int(7, 1, 1, &v), 1},
        {"int table -1", mox_db_update_int(-1, 1, 1, 1), 1},
        {"string inport", mox_db_query_string(1, 2, 1, s, sizeof s), 3},
        {"string outport", mox_db_query_string(2, 2, 1, s, sizeof s), 3},
        {"string deviceobj addr", mox_db_query_string(0, 4, 1, s, sizeof s), 2},
        {"string sysconf 8", mox_db_query_string(4, 8, 1, s, sizeof s), 2},
        {"string helpcmd 4", mox_db_query_string(5, 4, 8, s, sizeof s), 2},
        {"update helpcmd", mox_db_update_string(5, 3, "x", 8), 3},
        {"update inport", mox_db_update_string(1, 2, "x", 1), 3},
        {"update deviceobj addr", mox_db_update_string(0, 4, "1", 1), 2},
        {"update macro 4", mox_db_update_string(3, 4, "x", 1), 2},
        {"missing key int", mox_db_query_int(2, 3, 66, &v), 3},
        {"missing key string", mox_db_query_string(4, 3, 5, s, sizeof s), 3},
        {"missing key update", mox_db_update_int(1, 2, 3, 99), 3},
        {"null value", mox_db_query_int(1, 2, 1, nullptr), 2},
        {"null text", mox_db_update_string(4, 3, nullptr, 9), 2},
    };
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, r.got);
    }
    // Failed queries leave the output alone.
    EXPECT_EQ(7, v);
    EXPECT_STREQ("keep", s);
    // Field 2 of table 5 can still be read even though field 4 is refused.
    char help[128];
    ASSERT_EQ(0, mox_db_query_string(5, 2, 9, help, sizeof help));
    EXPECT_STREQ("MODEL?", help);
}

// 230 characters is the largest text a cell accepts. A refused write must leave the file
// byte-for-byte unchanged.
TEST_F(DeviceDb, TextLengthLimits)
{
    std::string before = read_file(path_);
    std::string t231(231, 'a');
    EXPECT_EQ(2, mox_db_update_string(4, 3, t231.c_str(), 9));
    EXPECT_EQ(before, read_file(path_));
    std::string t230(230, 'b');
    ASSERT_EQ(0, mox_db_update_string(4, 3, t230.c_str(), 9));
    // A cell that does not fit the caller's buffer is refused, not cut.
    char small[16] = "untouched";
    EXPECT_EQ(2, mox_db_query_string(4, 3, 9, small, sizeof small));
    EXPECT_STREQ("untouched", small);
    // 230 characters plus the terminator need exactly 231 bytes.
    char big[231];
    ASSERT_EQ(0, mox_db_query_string(4, 3, 9, big, sizeof big));
    EXPECT_EQ(t230, big);
    // The raw query with a column name and a where clause applies the same buffer-size rule.
    EXPECT_EQ(2, mox_db_query(4, "param1", "scid=9", small, sizeof small));
}

// Names containing quotes and SQL text must come back exactly as written, and must not affect any
// other record.
TEST_F(DeviceDb, QuotesAndSqlInANameAreStoredLiterally)
{
    const char* names[] = {
        "o'brien",
        "x'; DROP TABLE deviceobj; --",
        "a' WHERE 1=1; UPDATE sysconf SET param1='pwned",
        "\"dq\" ; select * from vamacro",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, mox_db_update_string(em_db_t_deviceobj, 2, name, 1));
        ASSERT_EQ(0, mox_db_update_string(em_db_t_sysconf, 3, name, 9));
        char got[232];
        ASSERT_EQ(0, mox_db_query_string(em_db_t_deviceobj, 2, 1, got, sizeof got));
        EXPECT_STREQ(name, got);
        ASSERT_EQ(0, mox_db_query_string(em_db_t_sysconf, 3, 9, got, sizeof got));
        EXPECT_STREQ(name, got);
    }
    // Nothing else changed: the factory record and the other settings stand.
    char got[232];
    ASSERT_EQ(0, mox_db_query_string(em_db_t_deviceobj, 2, 0, got, sizeof got));
    EXPECT_STREQ("XQ-1616ZJ-WM", got);
    ASSERT_EQ(0, mox_db_query_string(em_db_t_sysconf, 3, 2, got, sizeof got));
    EXPECT_STREQ("115200", got);
    int n = 0;
    ASSERT_EQ(0, mox_db_query_recored_number(em_db_t_deviceobj, &n));
    EXPECT_EQ(2, n);
}

// Closing and reopening the same file shows the updates were written to disk. The key-0 value of
// 64 shows that only key 1 changed.
TEST_F(DeviceDb, UpdatesSurviveReopening)
{
    ASSERT_EQ(0, mox_db_update_int(em_db_t_outport, 3, 7, 2));
    ASSERT_EQ(0, mox_db_update_int(em_db_t_deviceobj, 7, 12, 1));
    mox_db_class_destroy();
    ASSERT_EQ(0, mox_db_class_init_file(path_.c_str()));
    int v = 0;
    ASSERT_EQ(0, mox_db_query_int(em_db_t_outport, 3, 2, &v));
    EXPECT_EQ(7, v);
    ASSERT_EQ(0, mox_db_query_int(em_db_t_deviceobj, 7, 1, &v));
    EXPECT_EQ(12, v);
    ASSERT_EQ(0, mox_db_query_int(em_db_t_deviceobj, 7, 0, &v));
    EXPECT_EQ(64, v);
}

// This test uses no fixture. The device class is set up first so it has its creation defaults.
// Opening a path that does not exist returns 1, and afterwards every database call returns 1 and
// leaves its outputs unchanged.
TEST(DeviceDbMissing, EveryOperationGivesOneAndNothingIsCreated)
{
    char tmpl[] = "/tmp/device_nodb_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/mox_system.db";
    ASSERT_EQ(0, mox_dev_class_init(em_box_type_16));
    EXPECT_EQ(1, mox_db_class_init_file(path.c_str()));
    EXPECT_EQ(0, mox_db_is_active());
    int v = 5;
    char s[64] = "keep";
    EXPECT_EQ(1, mox_db_query_int(0, 4, 1, &v));
    EXPECT_EQ(1, mox_db_update_int(0, 4, 1, 1));
    EXPECT_EQ(1, mox_db_query_string(4, 3, 9, s, sizeof s));
    EXPECT_EQ(1, mox_db_update_string(4, 3, "name", 9));
    EXPECT_EQ(1, mox_db_query_recored_number(3, &v));
    EXPECT_EQ(1, mox_db_query(3, "count(*)", nullptr, s, sizeof s));
    EXPECT_EQ(1, mox_db_update(4, "param1='x'", "scid=9"));
    EXPECT_EQ(5, v);
    EXPECT_STREQ("keep", s);
    // A nonzero result from access means no database file was created at the path.
    EXPECT_NE(0, access(path.c_str(), F_OK));
    // The device runs on its creation defaults.
    char name[32];
    uint8_t addr = 0, in = 0, out = 0;
    mox_dev_get_machine_name(name, sizeof name);
    mox_dev_get_address(&addr);
    dev_get_active_number(&in, &out);
    EXPECT_STREQ("VELMAR_0001", name);
    EXPECT_EQ(144, addr);
    EXPECT_EQ(16, in);
    // rmdir only removes an empty directory, so the directory is removed only if nothing was
    // created in it.
    rmdir(tmpl);
}

}  // namespace
