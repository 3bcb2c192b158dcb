// Sub-function name map: a Lua script chosen by the chassis size names the
// parameter members of the description file, so names can change on the
// device without new firmware. One Lua state for the whole run; its lock
// serialises every use (the writer on the main thread, parameter updates on
// port and device threads). The lock is a leaf.
#pragma once

#include <cstdint>

#define MOX_SIDNAME_SCRIPT_FMT "/nandflash/vantacore/sidname_map_%d.lua"
#define MOX_SIDNAME_FUNCTION "jsonfile_get_sidname"

typedef struct OBJ_MOX_JSON_SIDNAME {
    uint32_t board_type;
    uint8_t io;       // 0 input, 1 output
    uint8_t func_id;  // sub-function id
    uint8_t reserved[2];
} OBJ_MOX_JSON_SIDNAME;

// Loads the script of the box version (16 when 0). 0, or -1 when it cannot
// be loaded or its top-level code fails: lookups then find no name.
int mox_sidname_map_init(int box_version);
// The same from a path (tests).
int mox_sidname_map_init_path(const char* path);
void mox_sidname_map_destroy();
// Length of the name; -1 no name (no script, call failed, not a string),
// -2 the name does not fit (size must exceed its length).
int mox_sidname_map_get_keyname(const OBJ_MOX_JSON_SIDNAME* key, char* buf, int size);
