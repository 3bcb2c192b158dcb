// Replacing a file whole: a replacement cut short at any step leaves the old
// file whole and no copy beside it; a finished one leaves the new content.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_file.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a lost
// target fails the comparisons below.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat so a dangling symlink still counts, which the check for a leftover ".new" link relies
// on.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class FileReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh directory whose target starts as "old content\n", the text every
        // case checks survives.
        char tmpl[] = "/tmp/moxfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        target = dir + "/settings.cfg";
        put(target, "old content\n");
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    std::string dir, target;
};

// Runs the replacement in a child whose file size limit is limit bytes (a
// write beyond it fails, as on a full flash); the step it ended with.
int replace_with_size_limit(const std::string& path, const std::string& text, rlim_t limit)
{
    // The size limit is set only in the child, so the test process keeps writing freely.
    pid_t pid = fork();
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // An exit status holds only 0 to 255, so the step is negated on the way out and back; this
        // round trip holds only for steps from -255 to 0.
        _exit(-mox_file_replace(path.c_str(), text.data(), text.size(), 0644));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 marks a child that died without exiting, which matches no step.
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 99;
}

TEST_F(FileReplace, CutShortAtAnyStepLeavesTheOldFileWhole)
{
    // 64 KiB is far past the 4096-byte limit, so the write fails partway.
    const std::string big(64 * 1024, 'n');
    std::string folder = dir + "/sub";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The file keeps the folder non-empty, so renaming over it must fail; the last check shows it
    // was not touched.
    put(folder + "/x", "a file in the way of a rename\n");
    struct Case {
        const char* what;
        std::function<int()> run;
        const std::string* path;
        int step;
    };
    std::string missing_dir_path = dir + "/nothere/settings.cfg";
    const Case cases[] = {
        {"the flash fills up mid-write", [&] { return replace_with_size_limit(target, big, 4096); }, &target,
         em_file_write},
        {"the writer gives up", [&] {
             return mox_file_replace_with(target.c_str(), 0644, [](int fd) {
                 // A partial write followed by false shows the writer's own failure aborts the
                 // replacement.
                 mox_file_write_all(fd, "half", 4);
                 return false;
             });
         },
         &target, em_file_write},
        {"the source cannot be read", [&] { return mox_file_copy(dir.c_str(), target.c_str(), 0644); }, &target,
         em_file_source},
        {"the source is missing", [&] { return mox_file_copy((dir + "/none").c_str(), target.c_str(), 0644); },
         &target, em_file_source},
        {"a folder stands under the name", [&] { return mox_file_replace(folder.c_str(), "new", 3, 0644); },
         &folder, em_file_rename},
        {"the folder is missing", [&] { return mox_file_replace(missing_dir_path.c_str(), "new", 3, 0644); },
         &missing_dir_path, em_file_create},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.step) << c.what;
        EXPECT_EQ(slurp(target), "old content\n") << c.what;
        EXPECT_FALSE(exists(*c.path + ".new")) << c.what;
    }
    EXPECT_EQ(slurp(folder + "/x"), "a file in the way of a rename\n");
}

TEST_F(FileReplace, FinishedReplacementHoldsTheNewContentWithItsMode)
{
    // A link left where the copy goes is removed, not written through.
    std::string victim = dir + "/victim";
    put(victim, "untouched\n");
    // A link already sitting at the copy's name must be removed, not followed into victim.
    ASSERT_EQ(symlink(victim.c_str(), (target + ".new").c_str()), 0);
    const std::string big(64 * 1024, 'n');
    // The same child path with no limit must finish, proving the limited case failed only by size.
    ASSERT_EQ(replace_with_size_limit(target, big, RLIM_INFINITY), em_file_ok);
    EXPECT_EQ(slurp(target), big);
    EXPECT_EQ(slurp(victim), "untouched\n");

    std::string copy = dir + "/copy";
    ASSERT_EQ(mox_file_copy(target.c_str(), copy.c_str(), 0755), em_file_ok);
    EXPECT_EQ(slurp(copy), big);
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(exists(target + ".new"));
    EXPECT_FALSE(exists(copy + ".new"));
}

}  // namespace
