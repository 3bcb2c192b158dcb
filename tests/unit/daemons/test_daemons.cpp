// The supervisor against a stand-in daemon (fake_core.cpp) at the device's
// fixed paths, inside the sandbox, with a short cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mox_daemons.h"
#include "mox_pid_file.h"
#include "mox_test_file.h"
#include "mox_test_wait.h"

namespace {
const char k_log[] = "/nandflash/fake.log";
const char k_cmd[] = "/nandflash/fake_cmd";
const char k_out[] = "/tmp/daemons.out";

// A copy of the stand-in daemon that reports itself as `id`.
std::string fake_program(const std::string& id)
{
    return read_file(FAKE_CORE_BIN) + "FAKEID:" + id + "\n";
}

void install(const std::string& path, const std::string& id)
{
    write_file(path, fake_program(id), 0755);
}

struct Start {
    std::string id;
    std::string arg0, arg1;
    int argc = 0, env = -1;
    pid_t pid = 0;
};

std::vector<Start> starts()
{
    std::vector<Start> out;
    std::istringstream in(read_file(k_log));
    for (std::string line; std::getline(in, line);) {
        Start s;
        char id[64], a0[64], a1[64];
        int pid = 0;
        // arg0 is empty for a daemon started by the supervisor.
        if (sscanf(line.c_str(), "%63s argc=%d arg0= arg1=%63s env=%d pid=%d", id, &s.argc, a1,
                   &s.env, &pid) == 5) {
            s.arg0 = "";
        } else if (sscanf(line.c_str(), "%63s argc=%d arg0=%63s arg1=%63s env=%d pid=%d", id,
                          &s.argc, a0, a1, &s.env, &pid) == 6) {
            s.arg0 = a0;
        } else {
            continue;
        }
        s.id = id;
        s.arg1 = a1;
        s.pid = pid;
        out.push_back(s);
    }
    return out;
}

bool wait_starts(size_t n)
{
    return wait_for([n] { return starts().size() >= n; });
}

std::string output()
{
    return read_file(k_out);
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(k_log);
        mkdir("/nandflash/daemons", 0755);
        mkdir("/nandflash/daemons/oldbak", 0755);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const Start& s : starts())
            kill(s.pid, SIGKILL);
    }

    void run_supervisor()
    {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int out = open(k_out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            const char* env[] = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "MOX_DAEMONS_PERIOD_MS=100",
                                 nullptr};
            execle(MOX_DAEMONS_BIN, "mox_daemons", nullptr, env);
            _exit(127);
        }
    }

    pid_t pid_ = -1;
};
}  // namespace

// The table against its description in bits: the high bit is set when the
// daemon is not running and any flag is set; the low bit when it is not
// running and u is 0 or e is 1.
TEST(SupervisorDecision, AllStatesFollowTheBitRule)
{
    for (unsigned bits = 0; bits < 16; ++bits) {
        stat_flag f = {bits >> 3 & 1u, bits >> 2 & 1u, bits >> 1 & 1u, bits & 1u};
        bool down = f.prog_stat == 0;
        int high = down && (f.upgrade_stat || f.error_stat || f.usrcmd_stat);
        int low = down && (!f.upgrade_stat || f.error_stat);
        EXPECT_EQ(mox_daemons_ckeck_stat(&f), high * 2 + low) << "puec bits " << bits;
    }
}

TEST_F(Supervisor, CrashedDaemonIsRestartedWithZero)
{
    install(MOX_DAEMONS_PROG_PATH, "cur");
    write_file(k_cmd, "run\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(1)) << output();
    Start first = starts()[0];
    EXPECT_EQ(first.id, "cur");
    EXPECT_EQ(first.argc, 2);
    EXPECT_EQ(first.arg0, "");
    EXPECT_EQ(first.arg1, "0");
    EXPECT_EQ(first.env, 0);

    kill(first.pid, SIGKILL);
    ASSERT_TRUE(wait_starts(2)) << output();
    Start second = starts()[1];
    EXPECT_EQ(second.id, "cur");
    EXPECT_EQ(second.arg1, "0");
    EXPECT_NE(second.pid, first.pid);
    // The running daemon is left alone: no third start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(starts().size(), 2u);
}

// A daemon slower to take the lock than the supervisor's period is still
// starting, not missing: no second copy is started beside it.
TEST_F(Supervisor, SlowStartIsNotStartedTwice)
{
    install(MOX_DAEMONS_PROG_PATH, "cur");
    write_file(k_cmd, "slow\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(1)) << output();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // A second copy would wait for the lock the first holds, without a line in the log:
    // count the programs running.
    int copies = 0;
    for (int pid = 2; pid < 32768; ++pid) {
        char link[64], exe[256];
        snprintf(link, sizeof link, "/proc/%d/exe", pid);
        ssize_t n = readlink(link, exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            copies += std::string(exe) == MOX_DAEMONS_PROG_PATH;
        }
    }
    EXPECT_EQ(copies, 1) << output();
}

TEST_F(Supervisor, SelfUpgradeSavesOldInstallsNewAndStartsItWithOne)
{
    install(MOX_DAEMONS_PROG_PATH, "old");
    install(MOX_DAEMONS_NEW_PROG_PATH, "new");
    write_file(k_cmd, "upgrade\nrun\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(2)) << output();
    auto s = starts();
    EXPECT_EQ(s[0].id, "old");
    EXPECT_EQ(s[0].arg1, "0");
    EXPECT_EQ(s[1].id, "new");
    EXPECT_EQ(s[1].arg1, "1");
    EXPECT_EQ(read_file(MOX_DAEMONS_BAK_PATH), fake_program("old"));
    EXPECT_EQ(read_file(MOX_DAEMONS_PROG_PATH), fake_program("new"));
    EXPECT_NE(output().find("mox_daemons:\tflag:0100=2\n"), std::string::npos) << output();
    EXPECT_NE(output().find("mox_daemons:\tin optfunc_upgrade\n"), std::string::npos);
}

// A power cut at any moment of the install leaves a whole program to start:
// the program file never goes missing and never stands there half written.
TEST_F(Supervisor, InstallNeverLeavesTheProgramMissingOrPartial)
{
    install(MOX_DAEMONS_PROG_PATH, "old");
    install(MOX_DAEMONS_NEW_PROG_PATH, "new");
    unlink(MOX_DAEMONS_BAK_PATH);
    write_file(k_cmd, "upgrade\nrun\n");
    const off_t whole = static_cast<off_t>(fake_program("new").size());
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, partial{0}, program_before_copy{0};
    std::thread watch([&] {
        while (!done) {
            struct stat st;
            if (stat(MOX_DAEMONS_PROG_PATH, &st) != 0)
                missing++;
            else if (st.st_size != whole)
                partial++;
            else if (read_file(MOX_DAEMONS_PROG_PATH) == fake_program("new") &&
                     access(MOX_DAEMONS_BAK_PATH, F_OK) != 0)
                program_before_copy++;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    run_supervisor();
    bool started = wait_starts(2);
    done = true;
    watch.join();
    ASSERT_TRUE(started) << output();
    EXPECT_EQ(starts()[1].id, "new");
    EXPECT_EQ(0, missing.load()) << "times the program was missing";
    EXPECT_EQ(0, partial.load()) << "times the program was partly written";
    EXPECT_EQ(0, program_before_copy.load()) << "new program in place before the saved copy";
    EXPECT_EQ(read_file(MOX_DAEMONS_BAK_PATH), fake_program("old"));
}

TEST_F(Supervisor, MissingNewProgramSetsErrorFourAndRestoresSavedCopy)
{
    install(MOX_DAEMONS_PROG_PATH, "old");
    unlink(MOX_DAEMONS_NEW_PROG_PATH);
    write_file(k_cmd, "upgrade\nrun\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(2)) << output();
    auto s = starts();
    EXPECT_EQ(s[1].id, "old");
    EXPECT_EQ(s[1].arg1, "0");
    // Error state 4 reads as e=1 with the restore request in the file.
    EXPECT_NE(output().find("mox_daemons:\tflag:0011=3\n"), std::string::npos) << output();
    EXPECT_NE(output().find("mox_daemons:\thandle rest 0\n"), std::string::npos);
    EXPECT_EQ(read_file(MOX_DAEMONS_PROG_PATH), fake_program("old"));
}

TEST_F(Supervisor, ProgramThatCannotRunIsReplacedBySavedCopy)
{
    write_file(MOX_DAEMONS_PROG_PATH, "not a program\n", 0644);
    install(MOX_DAEMONS_BAK_PATH, "saved");
    write_file(k_cmd, "run\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(1)) << output();
    EXPECT_EQ(starts()[0].id, "saved");
    EXPECT_EQ(starts()[0].arg1, "0");
    std::string out = output();
    EXPECT_NE(out.find("error:run /nandflash/mox_core_veve\n"), std::string::npos) << out;
    EXPECT_NE(out.find(";stat is 255\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mox_daemons:\tflag:0010=3\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(MOX_DAEMONS_PROG_PATH), fake_program("saved"));
}

TEST_F(Supervisor, RestoreWithoutSavedCopyKeepsAndStartsCurrentProgram)
{
    install(MOX_DAEMONS_PROG_PATH, "cur");
    unlink(MOX_DAEMONS_BAK_PATH);
    write_file(k_cmd, "usrcmd\nrun\n");
    run_supervisor();
    ASSERT_TRUE(wait_starts(2)) << output();
    auto s = starts();
    EXPECT_EQ(s[1].id, "cur");
    EXPECT_EQ(s[1].arg1, "0");
    EXPECT_EQ(read_file(MOX_DAEMONS_PROG_PATH), fake_program("cur"));
    EXPECT_NE(output().find("mox_daemons:\tflag:0001=3\n"), std::string::npos) << output();
}

// With neither a program nor a saved copy the restore fails (error 255) and is
// tried again every cycle until a saved copy appears.
TEST_F(Supervisor, FailedRestoreIsRetriedUntilACopyExists)
{
    unlink(MOX_DAEMONS_PROG_PATH);
    unlink(MOX_DAEMONS_BAK_PATH);
    write_file(k_cmd, "run\n");
    run_supervisor();
    ASSERT_TRUE(wait_for([] {
        return output().find("mox_daemons:\tmox_daemons_recover err -2\n") != std::string::npos;
    })) << output();
    ASSERT_TRUE(wait_for([] { return read_file(MOX_PIDF_PATH) == "0 0 1\n"; }));
    EXPECT_TRUE(starts().empty());

    install(MOX_DAEMONS_BAK_PATH, "saved");
    ASSERT_TRUE(wait_starts(1)) << output();
    EXPECT_EQ(starts()[0].id, "saved");
    EXPECT_EQ(read_file(MOX_DAEMONS_PROG_PATH), fake_program("saved"));
}
