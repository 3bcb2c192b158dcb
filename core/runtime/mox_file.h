// Replacing a file whole, for every program: the new content is written
// beside the target ("<path>.new"), synced, renamed over the target, and the
// folder is synced, so that after a power cut the name holds either the old
// file or the new one, never a part of either.
//
// On any failure the old file is left as it was, the copy beside it is
// removed, the step that failed is logged with the path and the system's
// reason, and errno keeps that reason. Two writers of the same path must not
// run at once (the copy beside it has a fixed name, so a power cut leaves no
// litter that the next replacement would not clear): callers hold their own
// lock where that can happen.
#pragma once

#include <cstddef>
#include <functional>

// What the replacement ended with: 0, or the step that failed.
typedef enum MOX_EM_FILE_STEP {
    em_file_ok = 0,
    em_file_bad_arg = -1,
    em_file_create = -2,    // the copy beside the target could not be created
    em_file_write = -3,     // the content could not be written whole
    em_file_sync = -4,      // the copy could not be synced or closed
    em_file_rename = -5,    // the copy could not take the target's name
    em_file_sync_dir = -6,  // renamed, but the folder could not be synced
    em_file_source = -7,    // the file to copy could not be read
} MOX_EM_FILE_STEP;

// Writes all of len bytes to fd (retrying short writes and EINTR); false on
// a failed or zero write.
bool mox_file_write_all(int fd, const void* data, size_t len);
// Replaces path with what fill writes to the descriptor it is given (fill
// returns false when it could not write everything). The file gets mode.
int mox_file_replace_with(const char* path, unsigned mode, const std::function<bool(int fd)>& fill);
// Replaces path with len bytes of data.
int mox_file_replace(const char* path, const void* data, size_t len, unsigned mode);
// Replaces dst with a copy of src.
int mox_file_copy(const char* src, const char* dst, unsigned mode);
// The step's name for messages ("write", "rename", ...).
const char* mox_file_step_text(int step);
