/*
 * Tests the lookup that turns a key of type, side and sid into a name by loading a Lua script that
 * defines jsonfile_get_sidname. It checks names from the shipped script and the buffer-size limit,
 * and that destroy clears every name. It also checks that scripts which fail to load or answer
 * badly leave lookups at -1, and that one loaded state answers four threads at once. Each test
 * calls mox_sidname_map_init_path before any lookup and mox_sidname_map_destroy at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mox_sidname_map.h"

namespace {

const std::string k_script = std::string(MOX_SOURCE_DIR) +
                             "/vdev/image/nandflash/vantacore/sidname_map_16.lua";

// Fills the key in field order type, side, sid, then two zero bytes, and turns a negative result
// into text, so -1 reads as "ERR-1". size may be set below the 64-byte buffer to test the length
// limit.
std::string name_of(int sid, int type, int side, int size = 64)
{
    OBJ_MOX_JSON_SIDNAME k = {static_cast<uint32_t>(type), static_cast<uint8_t>(side),
                              static_cast<uint8_t>(sid), {0, 0}};
    char buf[64] = "";
    int n = mox_sidname_map_get_keyname(&k, buf, size);
    return n < 0 ? "ERR" + std::to_string(n) : std::string(buf);
}

// mkstemp replaces the XXXXXX with a unique name and creates the file. The descriptor is closed
// and the file is rewritten through ofstream. The caller removes the file.
std::string script(const std::string& text)
{
    char tmpl[] = "/tmp/sidname.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl) << text;
    return tmpl;
}

TEST(SidnameMap, ShippedScriptNamesBySide)
{
    ASSERT_EQ(0, mox_sidname_map_init_path(k_script.c_str()));
    struct {
        int sid, type, side;
        const char* name;
    } cases[] = {
        {81, 41, 0, "Volume"},
        {81, 42, 1, "Volume"},
        {110, 41, 0, "InHDCPVersion"},
        {110, 42, 1, "ERR-1"},  // no name: the firmware's own
        {200, 41, 0, "ERR-1"},
        {8, 42, 1, "OutHDCPVersion"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, name_of(c.sid, c.type, c.side)) << c.sid << "/" << c.side;
    // With size 6 the lookup gives -2 (buffer too small); with size 7 the 6 letters and the
    // terminator fit.
    EXPECT_EQ("ERR-2", name_of(81, 41, 0, 6));  // "Volume" needs 7 bytes
    EXPECT_EQ("Volume", name_of(81, 41, 0, 7));
    mox_sidname_map_destroy();
    // After destroy a lookup reports -1 (no name) and does not use the freed state.
    EXPECT_EQ("ERR-1", name_of(81, 41, 0));
}

// A syntax error or a failing top level makes init return -1. A script that loads but lacks the
// function, raises in it, or returns a number still inits with 0, yet every lookup gives -1.
TEST(SidnameMap, BadScriptsLeaveNamesUnset)
{
    struct {
        const char* what;
        std::string text;
        int init;
    } cases[] = {
        {"syntax error", "function jsonfile_get_sidname(", -1},
        {"top level fails", "error('no')", -1},
        {"number result", "function jsonfile_get_sidname(s, t, d) return 42 end", 0},
        {"no function", "x = 1", 0},
        {"function raises", "function jsonfile_get_sidname(s, t, d) error('x') end", 0},
    };
    for (const auto& c : cases) {
        std::string path = script(c.text);
        EXPECT_EQ(c.init, mox_sidname_map_init_path(path.c_str())) << c.what;
        EXPECT_EQ("ERR-1", name_of(81, 41, 0)) << c.what;
        std::remove(path.c_str());
    }
    EXPECT_EQ(-1, mox_sidname_map_init_path("/tmp/no-such-sidname-script.lua"));
    EXPECT_EQ("ERR-1", name_of(81, 41, 0));
    mox_sidname_map_destroy();
}

// Odd threads ask for sid 81 and expect "Volume"; even threads ask for 110 and expect
// "InHDCPVersion". Each thread counts its mismatches in its own slot of wrong, so no counter is
// shared between threads.
TEST(SidnameMap, OneStateServesManyThreads)
{
    ASSERT_EQ(0, mox_sidname_map_init_path(k_script.c_str()));
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; i++)
                wrong[static_cast<size_t>(t)] += name_of(t % 2 ? 81 : 110, 41, 0) !=
                                                  (t % 2 ? "Volume" : "InHDCPVersion");
        });
    for (auto& th : threads)
        th.join();
    for (int w : wrong)
        EXPECT_EQ(0, w);
    mox_sidname_map_destroy();
}

}  // namespace
