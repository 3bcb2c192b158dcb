/*
 * Keeps one Lua state for the process behind a mutex, so every entry point locks before touching
 * it. Init drops any earlier state, builds a fresh one with the standard libraries and runs the
 * script file in it. A load or run failure is logged from the message on the stack, and the state
 * is still kept. get_number reads one global and leaves the stack as it found it. Destroy closes
 * the state; later reads return -1 until init runs again.
 */
#include "mox_prtl_moxa2q3.h"

#include <mutex>

#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <lua5.3/lualib.h>

#include "mox_log.h"

#define M2Q_TAG "prtl_moxa2q3"

namespace {
// The state is used by one thread at a time.
std::mutex m_lua_mutex;
lua_State* m_lua_handle = nullptr;

void close_locked()
{
    if (m_lua_handle != nullptr) {
        lua_close(m_lua_handle);
        m_lua_handle = nullptr;
    }
}
}  // namespace

int mox_prtl_moxa80_2_q3_init_path(const char* path)
{
    std::lock_guard<std::mutex> g(m_lua_mutex);
    // Closed first, so a repeated init never leaks the earlier state.
    close_locked();
    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        MOX_LOG_ERR(M2Q_TAG, "no memory for the script state\n");
        return -1;
    }
    luaL_openlibs(L);
    // Stored before loading, so after a failed script the state stays open and reads return -1 for
    // absent globals.
    m_lua_handle = L;
    if (luaL_loadfile(L, path) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        const char* why = lua_tostring(L, -1);
        MOX_LOG_ERR(M2Q_TAG, "script %s not used: %s\n", path, why != nullptr ? why : "?");
        lua_settop(L, 0);
        return -1;
    }
    return 0;
}

int mox_prtl_moxa80_2_q3_init()
{
    return mox_prtl_moxa80_2_q3_init_path(MOX_MOXA2Q3_SCRIPT);
}

int mox_prtl_moxa80_2_q3_destroy()
{
    std::lock_guard<std::mutex> g(m_lua_mutex);
    close_locked();
    return 0;
}

long mox_prtl_moxa80_2_q3_get_number(const char* name)
{
    std::lock_guard<std::mutex> g(m_lua_mutex);
    if (m_lua_handle == nullptr || name == nullptr)
        return -1;
    int type = lua_getglobal(m_lua_handle, name);
    long v = -1;
    // lua_tointeger yields 0 for a number with a fraction, e.g. 2.5.
    if (type == LUA_TNUMBER)
        v = static_cast<long>(lua_tointeger(m_lua_handle, -1));
    // Pops the pushed global whatever its type, keeping the stack balanced across calls.
    lua_pop(m_lua_handle, 1);
    return v;
}
