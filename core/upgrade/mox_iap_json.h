// Configuration import: an uploaded configuration.json ("remote") is
// compared block by block with the device's own file ("local") and what
// differs is applied through the device layer (machine name, card port
// parameters, input EDIDs, routes, presets, network and serial settings).
// Every problem goes into the result file config_log.json with the key
// path of the offending member; a copy ".haserr" carries the codes and the
// CRC-16 of the upload. METADATA.JSON is only stored for the web pages.
//
// Nothing from the file reaches SQL text, a command or a path: values are
// checked against their ranges and handed to the device layer's setters,
// whose SQL binds its parameters.
#pragma once

#include <cstdint>
#include <string>

#define MOX_IAP_JSON_DIR "/nandflash/thttpd/www/"
#define MOX_IAP_JSON_LOCAL MOX_IAP_JSON_DIR "configuration.json"
#define MOX_IAP_JSON_RESULT MOX_IAP_JSON_DIR "config_log.json"
#define MOX_IAP_JSON_REMOTE_COPY MOX_IAP_JSON_DIR "remote_config.json"
#define MOX_IAP_JSON_METADATA MOX_IAP_JSON_DIR "metadata.json"
// The start-up reads it to answer the uploading port after the restart.
#define MOX_IAP_JSON_UPFLAG_PATH "/nandflash/mox_ctrlup/upflag.tmp"
// Largest upload taken (a 64-port box's file is well below it).
#define MOX_IAP_JSON_MAX_SIZE (8 * 1024 * 1024)
// Longest list walked (a 64-port box has 65 routes, 60 presets).
#define MOX_IAP_JSON_MAX_ENTRIES 256u

typedef struct OBJ_IAP_JSON {
    char from_path[128];
    char obj_dir[128];
    char filename[128];
    int cmd_filesize;
    int size;
} OBJ_IAP_JSON;

// Where one import reads and writes, and how it waits (tests point these at
// a temporary folder and skip the pauses between card writes).
struct MoxJsonImportEnv {
    std::string local = MOX_IAP_JSON_LOCAL;
    std::string result = MOX_IAP_JSON_RESULT;
    void (*wait_ms)(int ms) = nullptr;  // null: sleep
};

// "CONFIGURATION.JSON,<size>" or "METADATA.JSON,<size>" while the
// configuration file is ready: 0; -1 not ready or another name; -3 size 4
// or less.
int mox_iap_json_cmdinfo_is_valid(const char* text, OBJ_IAP_JSON* info);
// Runs the import: -1, a negative walk result, 0 (metadata stored) or 100
// (imported; the device restarts).
int mox_iap_json_process(OBJ_IAP_JSON* info);

// The walk alone: compares remote_path with env.local, applies, writes the
// result files. Returns the walk result (0, or the negative code of a header
// or matrix error, -1 when a file cannot be parsed).
int mox_iap_json_import(const char* remote_path, const MoxJsonImportEnv& env);
