/*
 * Holds one Lua state loaded from a name-map script and answers lookups by calling the script's
 * global function with a key's three fields. Loading replaces any earlier state under the same
 * mutex that every lookup holds, so the state is used by one thread at a time. A failed load
 * leaves no state, after which every lookup returns -1.
 */
#include "mox_sidname_map.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

std::mutex m_lua_sidname_mutex;
lua_State* m_lua_handle_sidname = nullptr;

// Caller holds the mutex; afterwards the handle is null whether or not a state existed.
void close_locked()
{
    if (m_lua_handle_sidname != nullptr)
        lua_close(m_lua_handle_sidname);
    m_lua_handle_sidname = nullptr;
}

}  // namespace

int mox_sidname_map_init_path(const char* path)
{
    std::lock_guard<std::mutex> g(m_lua_sidname_mutex);
    close_locked();
    if (path == nullptr)
        return -1;
    lua_State* L = luaL_newstate();
    if (L == nullptr)
        return -1;
    luaL_openlibs(L);
    // The chunk must run, not only load, for its global function to exist; on failure the error
    // message is on top of the stack.
    if (luaL_loadfile(L, path) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        const char* why = lua_tostring(L, -1);
        syslog(LOG_WARNING, "sidname map %s not loaded: %s", path, why ? why : "?");
        lua_close(L);
        return -1;
    }
    m_lua_handle_sidname = L;
    return 0;
}

int mox_sidname_map_init(int box_version)
{
    char path[96];
    // Zero or a negative version selects the script numbered 16.
    snprintf(path, sizeof path, MOX_SIDNAME_SCRIPT_FMT, box_version > 0 ? box_version : 16);
    return mox_sidname_map_init_path(path);
}

void mox_sidname_map_destroy()
{
    std::lock_guard<std::mutex> g(m_lua_sidname_mutex);
    close_locked();
}

int mox_sidname_map_get_keyname(const OBJ_MOX_JSON_SIDNAME* key, char* buf, int size)
{
    if (key == nullptr || buf == nullptr || size <= 0)
        return -1;
    std::lock_guard<std::mutex> g(m_lua_sidname_mutex);
    lua_State* L = m_lua_handle_sidname;
    if (L == nullptr)
        return -1;
    int r = -1;
    if (lua_getglobal(L, MOX_SIDNAME_FUNCTION) == LUA_TFUNCTION) {
        lua_pushinteger(L, key->func_id);
        lua_pushinteger(L, key->board_type);
        lua_pushinteger(L, key->io);
        // A number converts to a string in Lua; only a real string is a name.
        if (lua_pcall(L, 3, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            // The copy includes the terminator: a 7-byte name needs size 8 or more, else -2.
            if (len + 1 > static_cast<size_t>(size)) {
                r = -2;
            } else {
                memcpy(buf, s, len + 1);
                r = static_cast<int>(len);
            }
        }
    }
    // Empties the stack of the function, result or error on every path, so it does not grow across
    // lookups.
    lua_settop(L, 0);
    return r;
}
