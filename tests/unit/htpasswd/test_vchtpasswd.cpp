// vchtpasswd writes /usr/thttpd/bin/passwd: runs inside the sandbox, where
// that folder is the sandbox's own.
#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const char k_passwd[] = "/usr/thttpd/bin/passwd";

// Returns the tool's exit code, or -1 when it died by a signal; the child sends stderr to
// /dev/null and exits 127 if execv fails, so a missing binary shows as a plain failure code.
int run(std::initializer_list<const char*> args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(VCHTPASSWD)};
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execv(VCHTPASSWD, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp()
{
    std::ifstream in(k_passwd);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Vchtpasswd : public ::testing::Test {
protected:
    // Each test starts with the folders present and no passwd file, so nothing carries over from
    // an earlier test.
    void SetUp() override
    {
        mkdir("/usr/thttpd", 0755);
        mkdir("/usr/thttpd/bin", 0755);
        unlink(k_passwd);
    }
};
}  // namespace

TEST_F(Vchtpasswd, WritesOneUserWithDesHash)
{
    ASSERT_EQ(run({"admin", "secret"}), 0);
    ASSERT_EQ(run({"operator", "pw2"}), 0);
    std::string text = slurp();
    ASSERT_EQ(text.rfind("operator:", 0), 0u) << text;
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line: the second run replaced the first
    // Drops the 9-byte "operator:" prefix and the closing newline: a 23-byte file gives substr(9,
    // 13), the 13-character DES hash whose first two characters are its salt.
    std::string hash = text.substr(9, text.size() - 10);
    ASSERT_EQ(hash.size(), 13u);
    EXPECT_STREQ(crypt("pw2", hash.substr(0, 2).c_str()), hash.c_str());
    struct stat st;
    ASSERT_EQ(stat(k_passwd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Vchtpasswd, RefusedRunsLeaveTheFileAlone)
{
    ASSERT_EQ(run({"admin", "secret"}), 0);
    std::string before = slurp();
    // Wrong argument counts, a name holding ':' or a newline, and an empty name must each exit 1
    // without touching the file.
    const std::initializer_list<const char*> bad[] = {
        {"onlyone"}, {"a", "b", "c"}, {"ad:min", "x"}, {"ad\nmin", "x"}, {"", "x"}};
    for (const auto& args : bad)
        EXPECT_EQ(run(args), 1);
    EXPECT_EQ(slurp(), before);
}

TEST_F(Vchtpasswd, ReplacesALinkInsteadOfWritingThroughIt)
{
    std::ofstream("/tmp/target") << "keep\n";
    // The passwd path starts as a symlink to an outside file; afterwards it must be a regular file
    // again and the target must be unchanged.
    ASSERT_EQ(symlink("/tmp/target", k_passwd), 0);
    ASSERT_EQ(run({"admin", "secret"}), 0);
    struct stat st;
    ASSERT_EQ(lstat(k_passwd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream t("/tmp/target");
    std::string keep;
    t >> keep;
    EXPECT_EQ(keep, "keep");
}

TEST_F(Vchtpasswd, MissingFolderFails)
{
    // Removing bin after SetUp made it leaves nowhere to write, which must give exit code 1.
    rmdir("/usr/thttpd/bin");
    EXPECT_EQ(run({"admin", "secret"}), 1);
}
