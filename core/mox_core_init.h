// Process frame of the core daemon: start-up order, the main loop, the stop
// signals and the orderly shutdown.
//
// Start-up: system log; state file (the lock is taken before anything else
// is touched, so a refused second instance changes nothing); stop a
// front-panel program and web server left from an earlier run; signals;
// hardware clock and crash handler; registry (with the upgrade-notice flag);
// serial control ports; data pipe server and listener points (TCP, then
// UDP); panel FIFO port and the front-panel program; web
// FIFO port; main loop. Shutdown runs in the reverse order of the parts that
// exist, and the state-file lock is released last, just before the process
// ends, so the supervisor never starts a new daemon while this one still
// holds the ports.
#pragma once

#define MOX_SYS_UPFLAG_PATH "/nandflash/mox_ctrlup/upflag.tmp"
#define MOX_SYS_KILLWEB_CMD "/nandflash/vantacore/mox_killweb.sh"
#define MOX_SYS_KILLKB_CMD "/nandflash/vantacore/mox_killkb.sh"
#define MOX_SYS_STARTKB_CMD "/nandflash/mox_keyboard  > /dev/null &"
#define MOX_SYS_KEEP_UPGRADEMSG_CMD "cp -f /tmp/upgrademsg.txt /nandflash/upgrademsg.txt"

// Identifier of the web pipe transport, for texts sent to the web pages.
extern int g_mox_pip_web_fid;

// The daemon: argv[1] "1" for the first start after a program update.
// Returns 0 after an orderly stop; exits 1 when another instance runs.
int mox_core_run(int argc, char** argv);

// Takes the state file: exits 1 with "mox_core_veve have run" when another
// daemon holds it, 255 for a null pidfid; else 0.
int mox_sys_open_pidfile(int* pidfid);
// Releases it (exits 1 with "mox_core_veve set lock arg errors" when the
// lock cannot be released).
int mox_sys_close_pidfile(int pidfid);
// 1 if the upgrade-notice flag file existed (it is removed), else 0.
int mox_sys_get_update_flag();
// Leaves the flag file and the upgrade record for the next start; returns 1.
int mox_sys_set_update_flag(const char* name);
void mox_sys_startkb();
void mox_sys_closekb();
// SIGINT and SIGTERM: only records the signal; the main thread acts on it.
void signal_handle(int isignum);
