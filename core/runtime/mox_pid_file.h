// Program state file shared by the core daemon and the supervisor.
//
// One line "%ld %d %d\n": writer pid (the supervisor writes 0), upgrade_stat,
// usrcmd_stat. Whether the daemon runs is told by the whole-file record lock
// it holds, never by the text. All functions take the opened descriptor and
// report failures by return code (system errors on standard error).
#pragma once

#include <cstdint>
#include <sys/types.h>

typedef struct OBJ_MOX_PIDF_STAT_FLAG {
    uint32_t prog_stat;     // 1: daemon running (derived from the lock, not stored)
    uint32_t upgrade_stat;  // 1: a new daemon program waits in /tmp
    uint32_t error_stat;    // supervisor's own error state (not stored)
    uint32_t usrcmd_stat;   // 1: a user asked to restore the saved program copy
} pidf_stat_flag;

#define MOX_PIDF_PATH "/var/run/mox_core_veve.pid"

extern int g_mox_pidf_id;

int mox_pidf_open(const char* path, int mode);
// Opens with creation mode bits (used when mode contains O_CREAT).
int mox_pidf_open_mode(const char* path, int mode, mode_t perm);
int mox_pidf_clean(int fd);
int mox_pidf_set_prog_stat(int fd, const pidf_stat_flag* stat, pid_t pid);
int mox_pidf_get_prog_stat(int fd, pidf_stat_flag* stat, pid_t* pid);
// lock_type: F_RDLCK 0, F_WRLCK 1, F_UNLCK 2 (the values are fixed by the file's users).
int mox_pidf_set_lock(int fd, int lock_type);
int mox_pidf_get_lock(int fd, pid_t* pid);
int mox_pidf_close(int fd);
