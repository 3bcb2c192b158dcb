// Process frame of the core daemon: start-up order, the main loop, the stop
// signals and the orderly shutdown. It belongs to the program, not to a
// library: it is the one place that starts every layer (runtime, device,
// protocols), so no library has to call up into another.
//
// Start-up, as mox_core_run does it (main has registered the protocols
// before):
//   1. system log "core";
//   2. state file: lock first, so a refused second instance changes nothing;
//   3. stop a web server and a front-panel program left from an earlier run;
//   4. stop signals (SIGINT, SIGTERM recorded only; SIGPIPE default);
//   5. hardware clock into the system clock, crash handler;
//   6. device state (registers, database, device model, cards);
//   7. registry, with the upgrade-notice flag (the flag file wins over argv[1]);
//   8. serial control ports;
//   9. data pipe server, then the listener points TCP and UDP;
//  10. panel FIFO port, then the front-panel program;
//  11. web FIFO port;
//  12. start-up notifications ("MAINLOOP", then the change checks);
//  13. upgrade thread; main loop: control pass every 100 ms (1 ms during a card pass-through),
//      card refresh while nothing else uses the cards; after three quiet
//      refresh passes the description file configuration.json is built one
//      step per pass, then kept current in place.
// The description file writer installs its device hooks before step 6.
// A stop signal that arrives during steps 4 to 11 is acted on after the step
// that is running: the shutdown below, then exit 0.
//
// Shutdown, over the parts that exist: serial control ports; listener points
// TCP and UDP, then the data pipe server; device state; registry (ends every
// port thread, the FIFO ports among them); the state-file lock, released
// last, just before the process ends, so the supervisor never starts a new
// daemon while this one still holds the ports.
//
// Lock order of the whole daemon. A thread that holds a lock may take only
// the locks named beside it (and theirs, in turn); each module's header says
// what its locks protect.
//
//   lock (module)                     may take while held
//   registry (mox_ctc)                a node's protocol lock (try only), ring,
//                                     listener point (a network port's reset)
//   protocol, one per port (mox_ctc)  ring, a port's echo lock; presets,
//                                     switching, card UART, broadcast shadows,
//                                     database, echo queue, file writer, card
//                                     programming (the handlers run under it)
//   echo, one per port (mox_ctc)      nothing (only the port's write runs
//                                     under it)
//   card programming (mox_subisp)     switching and card UART (it holds the
//                                     card line for the card), EPLD register
//   presets (mox_macro)               switching, database, file writer (the
//                                     preset recorder runs under it)
//   switching (mox_dswlock)           card UART, database, EPLD register
//   card UART (mox_exfunction)        card exchange, EPLD register, file writer
//                                     (the writer's hooks run under it)
//   file writer (mox_cfgfile)         file editor
//   card exchange (mox_subprotocol)   nothing
//   broadcast shadows (mox_devupdate) database, echo queue
//   listener point (mox_datapip_server)  nothing
//   leaves: ring (mox_ctc), echo queue (mox_echo_queue), database
//           (mox_dbase), EPLD register (mox_basespp), file editor
//           (mox_mmapjson), sub-function name map (mox_sidname_map)
//
// In short: registry -> protocol -> switching -> card UART; presets ->
// switching. A card pipe (MoxCardPipe) holds switching and card UART
// together. The echo queue and the database are leaves: anyone may push a
// notification or run a query under any of the locks above, and nothing is
// taken while either is held. Port threads never wait for the registry lock
// while they hold their protocol lock; the control pass, which holds the
// registry lock, only try-locks protocol locks.
#pragma once

#define MOX_SYS_UPFLAG_PATH "/nandflash/mox_ctrlup/upflag.tmp"
#define MOX_SYS_KILLWEB_CMD "/nandflash/vantacore/mox_killweb.sh"
#define MOX_SYS_KILLKB_CMD "/nandflash/vantacore/mox_killkb.sh"
#define MOX_SYS_STARTKB_CMD "/nandflash/mox_keyboard  > /dev/null &"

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
