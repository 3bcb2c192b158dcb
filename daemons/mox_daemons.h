// Supervisor of the core daemon.
//
// Every cycle it observes the program state file (the daemon's record lock and
// its flags), decides one of four operations from a fixed table, acts, and
// records the outcome in the state file for the next cycle. It runs single
// threaded; the SIGCHLD handler only reaps children and updates the error state.
#pragma once

#include <cstdint>
#include <sys/types.h>

typedef enum EM_MOX_DEMONS_OPT_STAT {
    em_opt_stat_normal = 0,   // daemon running: leave it alone
    em_opt_stat_start = 1,    // start the daemon program
    em_opt_stat_upgrade = 2,  // install the program the daemon left in /tmp
    em_opt_stat_inter = 3,    // put the last saved program copy back
} EM_MOX_DEMONS_OPT_STAT;

typedef struct OBJ_MOX_DEMONS_STAT_FLAG {
    uint32_t prog_stat;     // 1 while the daemon holds its lock
    uint32_t upgrade_stat;  // from the state file
    uint32_t error_stat;    // 1 when the supervisor's error state is above 2
    uint32_t usrcmd_stat;   // from the state file
} stat_flag;

typedef struct OBJ_MOX_DEMONS_SON_PROG {
    int p_fd;             // state file descriptor
    pid_t pid;            // running daemon, 0 when none
    uint32_t error_stat;  // 0, 1 (error above 2), 2 (error 255); informative
    char argvbuff[64];
    uint32_t upgrade_ok;  // 1 after an installation, until the next start
} son_prog;

typedef int (*mox_daemons_optfunc)(son_prog* son);

typedef struct stat_method {
    EM_MOX_DEMONS_OPT_STAT obj_opt_stat;
    mox_daemons_optfunc optfunc;
} stat_method;

#define MOX_DAEMONS_PROG_PATH "/nandflash/mox_core_veve"
#define MOX_DAEMONS_NEW_PROG_PATH "/tmp/mox_core_veve"
#define MOX_DAEMONS_BAK_PATH "/nandflash/daemons/oldbak/mox_core_veve.last.bak"

// Operation for an observed state (p, u, e, c as 0/1 values).
int mox_daemons_ckeck_stat(const stat_flag* flag);

// Sets up limits, the state file and the signal handler, then runs the cycle
// for ever. period_ms is the pause after each cycle (5000 on the device).
[[noreturn]] void mox_daemons_run(unsigned period_ms);
