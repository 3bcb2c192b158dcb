// Stands in for the core daemon under the supervisor. Its identity is a
// "FAKEID:<name>" trailer that the test appends to each installed copy, so
// copies of one binary can be told apart. What it does on its Nth start is line
// N of /nandflash/fake_cmd (the last line repeats):
//   run      hold the state file lock until killed
//   exit N   exit with status N
//   upgrade  flag a self-upgrade, then stop with SIGINT
//   usrcmd   flag a restore request, then stop with SIGINT
//   slow     wait half a second before taking the lock, then run
// Every start appends one line to /nandflash/fake.log:
//   <id> argc=<n> arg0=<argv0> arg1=<argv1> env=<entries> pid=<pid>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mox_pid_file.h"

extern char** environ;

namespace {
std::string own_id()
{
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = all.rfind("FAKEID:");
    if (at == std::string::npos)
        return "unknown";
    size_t end = all.find('\n', at);
    return all.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

std::vector<std::string> lines_of(const char* path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
}  // namespace

int main(int argc, char** argv)
{
    size_t starts = lines_of("/nandflash/fake.log").size();
    std::vector<std::string> cmds = lines_of("/nandflash/fake_cmd");
    std::string cmd = cmds.empty() ? "run" : cmds[starts < cmds.size() ? starts : cmds.size() - 1];

    if (cmd == "slow") {
        usleep(500 * 1000);
        cmd = "run";
    }
    int fd = mox_pidf_open(MOX_PIDF_PATH, O_RDWR | O_CREAT);
    if (fd < 0 || mox_pidf_clean(fd) != 0 || mox_pidf_set_lock(fd, 1) != 1)
        return 1;
    pidf_stat_flag st = {0, 0, 0, 0};
    mox_pidf_set_prog_stat(fd, &st, getpid());

    int env = 0;
    while (environ != nullptr && environ[env] != nullptr)
        ++env;
    char line[256];
    int len = snprintf(line, sizeof line, "%s argc=%d arg0=%s arg1=%s env=%d pid=%d\n",
                       own_id().c_str(), argc, argc > 0 ? argv[0] : "-",
                       argc > 1 ? argv[1] : "-", env, static_cast<int>(getpid()));
    int log = open("/nandflash/fake.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0 || write(log, line, static_cast<size_t>(len)) != len)
        return 1;
    close(log);

    if (cmd.rfind("exit ", 0) == 0)
        return atoi(cmd.c_str() + 5);
    if (cmd == "upgrade" || cmd == "usrcmd") {
        (cmd == "upgrade" ? st.upgrade_stat : st.usrcmd_stat) = 1;
        mox_pidf_set_prog_stat(fd, &st, getpid());
        raise(SIGINT);
    }
    for (;;)
        pause();
}
