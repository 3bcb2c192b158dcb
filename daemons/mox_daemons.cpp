#include "mox_daemons.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_file.h"
#include "mox_pid_file.h"

namespace {

// Last exit status of the daemon, 4 after a failed installation, 255 after a
// failed restore, 0 after a restore. Written by the SIGCHLD handler too.
std::atomic<uint32_t> m_mox_daemons_error_stat{0};
std::atomic<pid_t> m_mox_daemons_core_pid{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "used from a signal handler");

const char* const m_mox_daemons_child_argv[3][3] = {
    {"", "0", nullptr},
    {"", "1", nullptr},
    {"", "2", nullptr},
};

// Decision table. -1 matches any value; the first matching row wins.
struct decision_row {
    int prog, upgrade, error, usrcmd;
    EM_MOX_DEMONS_OPT_STAT opt;
};
const decision_row k_decision_table[] = {
    {1, -1, -1, -1, em_opt_stat_normal},
    {0, 0, 0, 0, em_opt_stat_start},
    {0, 1, 0, -1, em_opt_stat_upgrade},
    {0, 1, 1, -1, em_opt_stat_inter},
    {0, 0, 1, -1, em_opt_stat_inter},
    {0, 0, 0, 1, em_opt_stat_inter},
};

bool cell_matches(int cell, uint32_t value)
{
    return cell < 0 || static_cast<uint32_t>(cell) == value;
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void say_errno(const char* what)
{
    perror(what);
    fflush(stderr);
}

// Async-signal-safe text building for the SIGCHLD handler: stdio must not be
// used there.
struct sig_line {
    char buf[160];
    size_t len = 0;
    sig_line& text(const char* t)
    {
        while (*t != '\0' && len < sizeof buf - 1)
            buf[len++] = *t++;
        return *this;
    }
    sig_line& number(long v)
    {
        char digits[24];
        size_t nd = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[nd++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0 && len < sizeof buf - 1)
            buf[len++] = '-';
        while (nd > 0 && len < sizeof buf - 1)
            buf[len++] = digits[--nd];
        return *this;
    }
    void emit()
    {
        ssize_t ignored = write(STDOUT_FILENO, buf, len);
        (void)ignored;
    }
};

void mox_daemons_sigchld_handle(int)
{
    int saved_errno = errno;
    sig_line().text("mox_daemons:\tin mox_daemons_sigchld_handle\n").emit();
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != m_mox_daemons_core_pid.load())
            continue;
        m_mox_daemons_core_pid.store(0);  // ended: its pid may go to another process
        if (WIFEXITED(status)) {
            sig_line()
                .text("mox_daemons:\tchild exit,pid=")
                .number(pid)
                .text(";stat is ")
                .number(WEXITSTATUS(status))
                .text("\n")
                .emit();
            m_mox_daemons_error_stat.store(static_cast<uint32_t>(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status) &&
                   (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGINT)) {
            sig_line()
                .text("mox_daemons:\tchild be killed signal num :")
                .number(WTERMSIG(status))
                .text("\n")
                .emit();
        }
    }
    errno = saved_errno;
}

int mox_daemons_register_signal()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = mox_daemons_sigchld_handle;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr);
}

// The hard limits are raised to unlimited where the process may do so; where it
// may not (no privilege to raise them), the current hard limit stays and only
// the soft limit is set.
void mox_daemons_set_limit(int resource, rlim_t soft)
{
    struct rlimit rl = {soft, RLIM_INFINITY};
    if (setrlimit(resource, &rl) == 0)
        return;
    struct rlimit cur;
    if (getrlimit(resource, &cur) != 0)
        return;
    rl.rlim_max = cur.rlim_max;
    rl.rlim_cur = soft < cur.rlim_max ? soft : cur.rlim_max;
    if (setrlimit(resource, &rl) != 0)
        say_errno("setrlimit");
}

int mox_daemons_set_flag(int fd, int value)
{
    pidf_stat_flag st = {0, 0, 0, 0};
    switch (value) {
    case 1: break;
    case 2: st.upgrade_stat = 1; break;
    case 3: st.usrcmd_stat = 1; break;
    default: return 0;
    }
    return mox_pidf_set_prog_stat(fd, &st, 0);
}

void mox_daemons_get_flag(son_prog* son, stat_flag* flag)
{
    pidf_stat_flag st = {flag->prog_stat, flag->upgrade_stat, flag->error_stat, flag->usrcmd_stat};
    pid_t file_pid = 0;
    if (mox_pidf_get_prog_stat(son->p_fd, &st, &file_pid) == 0) {
        flag->prog_stat = 0;
        flag->upgrade_stat = st.upgrade_stat;
        flag->usrcmd_stat = st.usrcmd_stat;
    }
    pid_t lock_pid = 0;
    pid_t started = m_mox_daemons_core_pid.load();
    if (mox_pidf_get_lock(son->p_fd, &lock_pid) == 1 && lock_pid == file_pid) {
        flag->prog_stat = 1;
        son->pid = lock_pid;
    } else if (started > 0 && kill(started, 0) == 0) {
        // Started and not ended, but not holding the lock yet (a slow start): it counts as
        // running, or a second copy would be started beside it.
        flag->prog_stat = 1;
        son->pid = started;
    } else {
        flag->prog_stat = 0;
        son->pid = 0;
    }
    uint32_t err = m_mox_daemons_error_stat.load();
    son->error_stat = err == 255 ? 2 : (err > 2 ? 1 : 0);
    flag->error_stat = err > 2 ? 1 : 0;
}

int optfunc_normal(son_prog*)
{
    return 0;
}

// Holds SIGCHLD back while it lives: a child that ends at once is reaped only
// after its pid has been stored, so the handler knows it is the daemon.
class ChildSignalBlock {
public:
    ChildSignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~ChildSignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock&) = delete;
    ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;
    const sigset_t& old_mask() const { return old_; }

private:
    sigset_t old_;
};

int optfunc_start(son_prog* son)
{
    const char* const* argv = m_mox_daemons_child_argv[son->upgrade_ok ? 1 : 0];
    static char* const k_empty_env[] = {nullptr};
    ChildSignalBlock block;
    pid_t pid = fork();
    if (pid < 0) {
        say_errno("fork core:");
        return 1;
    }
    if (pid == 0) {
        // The daemon starts with the mask the supervisor had.
        sigprocmask(SIG_SETMASK, &block.old_mask(), nullptr);
        execve(MOX_DAEMONS_PROG_PATH, const_cast<char* const*>(argv), k_empty_env);
        int err = errno;
        printf("error:run %s\n", MOX_DAEMONS_PROG_PATH);
        fflush(stdout);
        errno = err;
        perror("execve :");
        _exit(255);
    }
    if (son->upgrade_ok == 1)
        son->upgrade_ok = 0;
    m_mox_daemons_core_pid.store(pid);
    son->pid = pid;
    return 0;
}

int mox_daemons_copy_over(const char* src, const char* dst);

// Saves the running program first, then puts the new one in its place by a
// copy beside it and a rename: at any moment there is a whole program to start.
int optfunc_upgrade(son_prog* son)
{
    say("mox_daemons:\tin %s\n", "optfunc_upgrade");
    int rc = mox_daemons_copy_over(MOX_DAEMONS_PROG_PATH, MOX_DAEMONS_BAK_PATH);
    say(rc == 0 ? "mox_daemons:\tsaved %s as %s\n" : "mox_daemons:\tcannot save %s as %s\n",
        MOX_DAEMONS_PROG_PATH, MOX_DAEMONS_BAK_PATH);
    if (rc == 0) {
        rc = mox_daemons_copy_over(MOX_DAEMONS_NEW_PROG_PATH, MOX_DAEMONS_PROG_PATH);
        say(rc == 0 ? "mox_daemons:\tinstalled %s as %s\n" : "mox_daemons:\tcannot install %s as %s\n",
            MOX_DAEMONS_NEW_PROG_PATH, MOX_DAEMONS_PROG_PATH);
    }
    if (rc == 0) {
        son->upgrade_ok = 1;
        return 1;
    }
    m_mox_daemons_error_stat.store(4);
    return 3;
}

// Copies src over dst whole, so dst is either the old program or the whole
// new copy, never missing or partial.
int mox_daemons_copy_over(const char* src, const char* dst)
{
    return mox_file_copy(src, dst, 0755) == em_file_ok ? 0 : -1;
}

// Puts the last saved copy in place of the daemon program. Without a saved copy
// the current program is kept, if there is one. Returns 0 or a negative step.
int mox_daemons_recover(int)
{
    if (system("logger -p daemon.warning  -t mox_daemons recover last!!!") < 0)
        return -1;
    struct stat st;
    if (stat(MOX_DAEMONS_BAK_PATH, &st) != 0) {
        if (stat(MOX_DAEMONS_PROG_PATH, &st) != 0 || !S_ISREG(st.st_mode))
            return -2;
        say("mox_daemons:\tno saved copy, keep %s\n", MOX_DAEMONS_PROG_PATH);
        return 0;
    }
    if (mox_daemons_copy_over(MOX_DAEMONS_BAK_PATH, MOX_DAEMONS_PROG_PATH) != 0)
        return -3;
    return 0;
}

int optfunc_inter(son_prog*)
{
    say("mox_daemons:\tin %s\n", "optfunc_inter");
    int rc = mox_daemons_recover(1);
    if (rc != 0) {
        say("mox_daemons:\tmox_daemons_recover err %d\n", rc);
        m_mox_daemons_error_stat.store(255);
        return 3;
    }
    m_mox_daemons_error_stat.store(0);
    say("mox_daemons:\thandle rest %d\n", 0);
    return 1;
}

const stat_method m_mox_daemons_stat_method_list[] = {
    {em_opt_stat_normal, optfunc_normal},
    {em_opt_stat_start, optfunc_start},
    {em_opt_stat_upgrade, optfunc_upgrade},
    {em_opt_stat_inter, optfunc_inter},
};

void mox_daemons_init(son_prog* son)
{
    int fd = mox_pidf_open(MOX_PIDF_PATH, O_RDWR);
    if (fd < 0)
        fd = mox_pidf_open(MOX_PIDF_PATH, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0)
        say_errno("open " MOX_PIDF_PATH);
    son->p_fd = fd;
    if (mox_daemons_register_signal() != 0) {
        say_errno("sigaction SIGCHLD:");
        exit(1);
    }
    m_mox_daemons_error_stat.store(0);
    mox_daemons_set_flag(fd, 1);
    son->upgrade_ok = 0;
}

// Sleeps the whole period even when SIGCHLD interrupts it.
void mox_daemons_pause(unsigned period_ms)
{
    struct timespec left = {static_cast<time_t>(period_ms / 1000),
                            static_cast<long>(period_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int mox_daemons_ckeck_stat(const stat_flag* flag)
{
    for (const decision_row& row : k_decision_table) {
        if (cell_matches(row.prog, flag->prog_stat) && cell_matches(row.upgrade, flag->upgrade_stat) &&
            cell_matches(row.error, flag->error_stat) && cell_matches(row.usrcmd, flag->usrcmd_stat))
            return row.opt;
    }
    // Flags outside 0/1 (a damaged state file): treat a set flag as a failed program.
    return flag->prog_stat == 1 ? em_opt_stat_normal : em_opt_stat_inter;
}

void mox_daemons_run(unsigned period_ms)
{
    mox_daemons_set_limit(RLIMIT_STACK, 1048576);
    mox_daemons_set_limit(RLIMIT_CORE, 65536);
    mox_daemons_set_limit(RLIMIT_NOFILE, 128);

    son_prog son;
    memset(&son, 0, sizeof son);
    mox_daemons_init(&son);

    int last_opt = -1;
    for (;;) {
        stat_flag flag = {0, 0, 0, 0};
        mox_daemons_get_flag(&son, &flag);
        int opt = mox_daemons_ckeck_stat(&flag);
        if (opt != last_opt) {
            say("mox_daemons:\tstat change!\n");
            say("mox_daemons:\tflag:%d%d%d%d=%d\n", flag.prog_stat, flag.upgrade_stat,
                flag.error_stat, flag.usrcmd_stat, opt);
            last_opt = opt;
        }
        int next = m_mox_daemons_stat_method_list[opt].optfunc(&son);
        mox_daemons_set_flag(son.p_fd, next);
        mox_daemons_pause(period_ms);
    }
}
