/*
 * Reads and writes the daemon's state line in an open file and places or tests a whole-file record
 * lock on it; the last descriptor opened is kept in g_mox_pidf_id until mox_pidf_close closes that
 * one. Lock types travel as indexes 0 to 2 into k_lock_native, so callers never pass the host's F_
 * values.
 */
#include "mox_pid_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mox_log.h"

int g_mox_pidf_id = -1;

namespace {
// The lock type numbers are part of the interface; map them onto the host's.
const short k_lock_native[3] = {F_RDLCK, F_WRLCK, F_UNLCK};
const char* const k_lock_name[3] = {"F_RDLCK", "F_WRLCK", "F_UNLCK"};

int lock_from_native(short type)
{
    for (int i = 0; i < 3; ++i)
        if (k_lock_native[i] == type)
            return i;
    return -1;
}
}  // namespace

int mox_pidf_open(const char* path, int mode)
{
    return mox_pidf_open_mode(path, mode, 0644);
}

int mox_pidf_open_mode(const char* path, int mode, mode_t perm)
{
    int fd = open(path, mode | O_CLOEXEC, perm);
    g_mox_pidf_id = fd;
    return fd;
}

int mox_pidf_clean(int fd)
{
    return ftruncate(fd, 0);
}

int mox_pidf_set_prog_stat(int fd, const pidf_stat_flag* stat, pid_t pid)
{
    if (stat == nullptr)
        return -1;
    if (ftruncate(fd, 0) != 0) {
        fprintf(stderr, "%ld ", static_cast<long>(getpid()));
        perror("ftruncate pid file");
        return -3;
    }
    // ftruncate leaves the file offset where it was; without the seek a second write would land
    // past the end and leave a gap of zero bytes before the line.
    lseek(fd, 0, SEEK_SET);
    char line[64];
    int len = snprintf(line, sizeof line, "%ld %d %d\n", static_cast<long>(pid),
                       static_cast<int>(stat->upgrade_stat), static_cast<int>(stat->usrcmd_stat));
    MOX_LOG_DEBUG("pid_file", "%ld %d %d\n", static_cast<long>(pid),
                  static_cast<int>(stat->upgrade_stat), static_cast<int>(stat->usrcmd_stat));
    ssize_t n = write(fd, line, static_cast<size_t>(len));
    if (n < len) {
        perror("write pid file");
        return -4;
    }
    return 0;
}

int mox_pidf_get_prog_stat(int fd, pidf_stat_flag* stat, pid_t* pid)
{
    if (stat == nullptr || pid == nullptr)
        return -1;
    lseek(fd, 0, SEEK_SET);
    char text[64];
    // At most 63 bytes, leaving room for the terminator written below.
    ssize_t n = read(fd, text, 63);
    if (n < 0) {
        perror("write pid file");
        return -1;
    }
    text[n] = '\0';
    long p = 0;
    int up = 0, usr = 0;
    // All three numbers must parse; an empty or short file fails with -1 and leaves stat and pid
    // untouched.
    if (sscanf(text, "%ld %d %d", &p, &up, &usr) != 3)
        return -1;
    stat->prog_stat = 0;
    stat->upgrade_stat = static_cast<uint32_t>(up);
    stat->usrcmd_stat = static_cast<uint32_t>(usr);
    *pid = static_cast<pid_t>(p);
    MOX_LOG_DEBUG("pid_file", "get stat%ld %d %d\n", p, up, usr);
    return 0;
}

int mox_pidf_set_lock(int fd, int lock_type)
{
    if (lock_type < 0 || lock_type > 2)
        return -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = k_lock_native[lock_type];
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    // F_SETLK does not wait: a lock held by another process fails at once with -1.
    if (fcntl(fd, F_SETLK, &fl) < 0)
        return -1;
    MOX_LOG_DEBUG("pid_file", "set a %s,thd pid = %d; \n", k_lock_name[lock_type],
                  static_cast<int>(getpid()));
    return lock_type;
}

int mox_pidf_get_lock(int fd, pid_t* pid)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    // F_GETLK asks whether a write lock could be placed; it reports only locks of other processes,
    // and F_UNLCK when none conflicts.
    if (fcntl(fd, F_GETLK, &fl) < 0) {
        perror("fcntl F_GETLK");
        return -1;
    }
    if (pid != nullptr)
        *pid = fl.l_type == F_UNLCK ? 0 : fl.l_pid;
    // The host type goes back to an index 0 to 2, so no lock reads as 2 with pid 0.
    return lock_from_native(fl.l_type);
}

int mox_pidf_close(int fd)
{
    if (fd == g_mox_pidf_id)
        g_mox_pidf_id = -1;
    return close(fd);
}
