// The program state file: its text, and the record lock seen from a second
// real process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_pid_file.h"

namespace {
struct TempFile {
    char path[32] = "/tmp/pidfXXXXXX";
    TempFile() { close(mkstemp(path)); }
    ~TempFile() { unlink(path); }
};

std::string read_all(const char* path)
{
    int fd = open(path, O_RDONLY);
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A holder process that takes the write lock and waits; returns its pid once the lock is held.
pid_t spawn_holder(const char* path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = mox_pidf_open(path, O_RDWR | O_CREAT);
        char ok = mox_pidf_set_lock(fd, 1) == 1 ? 'y' : 'n';
        pidf_stat_flag st = {0, 0, 0, 0};
        mox_pidf_set_prog_stat(fd, &st, getpid());
        if (write(ready[1], &ok, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    close(ready[1]);
    if (read(ready[0], &ok, 1) != 1 || ok != 'y')
        pid = -1;
    close(ready[0]);
    return pid;
}
}  // namespace

TEST(PidFile, WriteAndReadRecord)
{
    TempFile f;
    int fd = mox_pidf_open(f.path, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_mox_pidf_id, fd);
    pidf_stat_flag st = {1, 1, 7, 0};
    EXPECT_EQ(mox_pidf_set_prog_stat(fd, &st, 1234), 0);
    EXPECT_EQ(read_all(f.path), "1234 1 0\n");
    st = {0, 0, 0, 1};
    EXPECT_EQ(mox_pidf_set_prog_stat(fd, &st, 0), 0);
    EXPECT_EQ(read_all(f.path), "0 0 1\n");  // shorter text, nothing left of the old one

    pidf_stat_flag got = {1, 9, 5, 9};
    pid_t pid = -1;
    EXPECT_EQ(mox_pidf_get_prog_stat(fd, &got, &pid), 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(got.prog_stat, 0u);
    EXPECT_EQ(got.upgrade_stat, 0u);
    EXPECT_EQ(got.usrcmd_stat, 1u);
    EXPECT_EQ(got.error_stat, 5u);  // left alone
    EXPECT_EQ(mox_pidf_get_prog_stat(fd, nullptr, &pid), -1);
    mox_pidf_close(fd);
}

TEST(PidFile, ReadAcceptsThreeNumbersOnly)
{
    struct {
        const char* text;
        int rc;
    } cases[] = {{"1234 1 0", 0}, {"1234 1", -1}, {"", -1}, {"x 1 0\n", -1}, {"  77 0 1 trailing", 0}};
    for (auto& c : cases) {
        TempFile f;
        int fd = mox_pidf_open(f.path, O_RDWR);
        ASSERT_EQ(write(fd, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
        pidf_stat_flag st = {};
        pid_t pid = 0;
        EXPECT_EQ(mox_pidf_get_prog_stat(fd, &st, &pid), c.rc) << c.text;
        mox_pidf_close(fd);
    }
}

TEST(PidFile, LockSeenFromAnotherProcess)
{
    TempFile f;
    pid_t holder = spawn_holder(f.path);
    ASSERT_GT(holder, 0);
    int fd = mox_pidf_open(f.path, O_RDWR);
    EXPECT_EQ(mox_pidf_set_lock(fd, 1), -1);  // the second daemon is refused
    pid_t owner = 0;
    EXPECT_EQ(mox_pidf_get_lock(fd, &owner), 1);
    EXPECT_EQ(owner, holder);
    EXPECT_EQ(mox_pidf_set_lock(fd, 3), -1);
    EXPECT_EQ(mox_pidf_get_lock(fd, &owner), 1);  // untouched by the bad type

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(mox_pidf_get_lock(fd, &owner), 2);  // a killed daemon reads as not running
    EXPECT_EQ(mox_pidf_set_lock(fd, 1), 1);
    EXPECT_EQ(mox_pidf_set_lock(fd, 2), 2);
    mox_pidf_close(fd);
}
