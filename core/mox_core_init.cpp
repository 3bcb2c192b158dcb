#include "mox_core_init.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "mox_backtrace.h"
#include "mox_basetool.h"
#include "mox_com_server.h"
#include "mox_cfgfile.h"
#include "mox_ctc.h"
#include "mox_exfunction.h"
#include "mox_datapip_server.h"
#include "mox_devstate.h"
#include "mox_devupdate.h"
#include "mox_fifo.h"
#include "mox_file.h"
#include "mox_iap.h"
#include "mox_log.h"
#include "mox_net.h"
#include "mox_pid_file.h"
#include "mox_subisp.h"

int g_mox_pip_web_fid = -1;

namespace {
// 0 stop requested (or not started), 1 start-up finished, 2 loop running.
std::atomic<int> m_sys_run_flag{0};
volatile sig_atomic_t m_sys_signal = 0;
bool m_registry_up = false;
bool m_device_up = false;
bool m_datapip_up = false;

const long k_loop_period_ms = 100;
// Quiet refresh passes counted before the description file is built; 3
// means building, above 3 built.
int m_json_file_build_flag = 0;
const int k_json_quiet_passes = 3;

// What exists of the daemon, torn down in the order the loop's end uses.
void shutdown_parts()
{
    mox_iap_class_destroy();
    mox_cfgfile_destroy();
    mox_com_close();
    if (m_datapip_up) {
        mox_datapip_point_destroy(em_datapip_type_tcp);
        mox_datapip_point_destroy(em_datapip_type_udp);
        mox_datapip_server_destroy();
    }
    if (m_device_up)
        mox_dst_class_destroy();
    if (m_registry_up)
        mox_ctc_destroy(nullptr);
}

// A stop signal that came before the main loop: the same teardown, then exit 0.
void stop_if_signalled()
{
    int sig = m_sys_signal;
    if (sig == 0)
        return;
    syslog(LOG_DEBUG, "signal_handle: sig_num = %d; sys_run_flag = %d;", sig,
           m_sys_run_flag.load());
    syslog(LOG_NOTICE, "System didn't enter loop;");
    shutdown_parts();
    mox_sys_close_pidfile(g_mox_pidf_id);
    exit(0);
}

// Idle work of a pass: after three quiet refresh passes the description file
// is built one step per pass (the card refresh waits meanwhile); once built,
// changes reach it in place.
void idle_pass()
{
    if (m_json_file_build_flag == k_json_quiet_passes) {
        if (mox_cfgfile_get_states() != 1)
            m_json_file_build_flag += mox_cfgfile_building();
        return;
    }
    int busy = mox_dst_auto_refresh_device();
    if (busy == 0 && m_json_file_build_flag < k_json_quiet_passes)
        m_json_file_build_flag++;
    // Every pass, not only quiet ones: a route change is in the file within
    // a pass.
    if (mox_cfgfile_get_states() == 1)
        mox_cfgfile_updata_mmap();
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a stop signal may cut it short
}

// Opens the state file without following a link: a link standing there is
// removed and the file made anew (a regular file is never removed: another
// daemon may hold its lock).
int open_state_file()
{
    int fd = mox_pidf_open_mode(MOX_PIDF_PATH, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ELOOP) {
        unlink(MOX_PIDF_PATH);
        fd = mox_pidf_open_mode(MOX_PIDF_PATH, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    }
    return fd;
}
}  // namespace

void signal_handle(int isignum)
{
    m_sys_signal = isignum;
}

int mox_sys_open_pidfile(int* pidfid)
{
    if (pidfid == nullptr)
        exit(255);
    int fd = open_state_file();
    if (fd < 0) {
        perror("open " MOX_PIDF_PATH);
        exit(1);
    }
    *pidfid = fd;
    g_mox_pidf_id = fd;
    // Lock first: a refused instance must leave the file as it is.
    if (mox_pidf_set_lock(fd, 1) != 1) {
        printf("mox_core_veve have run\n");
        fflush(stdout);
        exit(1);
    }
    pidf_stat_flag st = {1, 0, 0, 0};
    mox_pidf_set_prog_stat(fd, &st, getpid());
    return 0;
}

int mox_sys_close_pidfile(int pidfid)
{
    if (mox_pidf_set_lock(pidfid, 2) != 2) {
        printf("mox_core_veve set lock arg errors\n");
        fflush(stdout);
        exit(1);
    }
    mox_pidf_close(pidfid);
    return 0;
}

int mox_sys_get_update_flag()
{
    int fd = open(MOX_SYS_UPFLAG_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    unlink(MOX_SYS_UPFLAG_PATH);
    return 1;
}

int mox_sys_set_update_flag(const char* name)
{
    (void)name;
    // The record first: the flag says it is there.
    mox_iap_msg_keep();
    mox_file_replace(MOX_SYS_UPFLAG_PATH, "", 0, 0644);
    return 1;
}

void mox_sys_startkb()
{
    mox_btool_system(MOX_SYS_STARTKB_CMD);
}

void mox_sys_closekb()
{
    mox_btool_system(MOX_SYS_KILLKB_CMD);
}

int mox_core_run(int argc, char** argv)
{
    openlog("core", LOG_PID | LOG_NDELAY, LOG_USER);

    mox_sys_open_pidfile(&g_mox_pidf_id);
    // No front-panel program or web server of an earlier run survives.
    mox_btool_system(MOX_SYS_KILLWEB_CMD);
    mox_sys_closekb();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = signal_handle;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_DFL);
    stop_if_signalled();

    mox_btool_class_init();
    mox_backtrace_init();
    stop_if_signalled();

    // The writer's hooks are in place before the device state records values.
    mox_cfgfile_init();
    // The control ports and the user port's rate are the stored settings.
    mox_datapip_set_port_source(mox_net_get_net_tcp_port, mox_net_get_net_udp_port);
    mox_com_set_speed_source(mox_net_get_uart_baud);
    mox_dst_class_init();
    m_device_up = true;
    stop_if_signalled();

    // Started with "1" the new program runs after its installation; the
    // import's flag file marks the restart it asked for. The record kept
    // before the restart names the port to answer and, from these, how the
    // job ended (a pending one whose restart did not come has failed).
    int flag = argc > 1 ? atoi(argv[1]) : 0;
    if (mox_sys_get_update_flag() == 1)
        flag = 1;
    if (mox_iap_msg_resume(flag == 1) == 1)
        flag = 1;
    mox_ctc_init(flag);
    m_registry_up = true;
    stop_if_signalled();

    mox_com_init(0);
    stop_if_signalled();

    mox_datapip_server_init();
    mox_datapip_point_init(em_datapip_type_tcp);
    mox_datapip_point_init(em_datapip_type_udp);
    m_datapip_up = true;
    stop_if_signalled();

    int pip = mox_pip_open(1);
    mox_ctc_create(pip, em_port_type_pip, nullptr);
    mox_sys_startkb();
    stop_if_signalled();

    g_mox_pip_web_fid = mox_pip_web_open(1);
    mox_ctc_create(g_mox_pip_web_fid, em_port_type_pip_web, nullptr);
    mox_iap_set_web_fid(g_mox_pip_web_fid);
    stop_if_signalled();

    mox_dup_bcast_runtime("MAINLOOP");
    mox_dup_bcast_check_change(2);
    mox_dup_bcast_check_change(3);

    m_sys_run_flag = 1;
    mox_iap_check_flag_thread();
    while (m_sys_run_flag.load() != 0) {
        if (m_sys_run_flag.load() == 1)
            m_sys_run_flag = 2;
        if (mox_subisp_check() == em_subisp_requested) {
            // The card programming tool gets the serial port and the card
            // line; the front panel would talk to the cards meanwhile.
            mox_sys_closekb();
            mox_subisp_handle();
        }
        mox_ctc_ctrl();
        if (mox_ctc_is_slotisp()) {
            // The pass-through needs the control pass at once; a short
            // pause keeps the loop from owning a core.
            sleep_ms(1);
        } else {
            sleep_ms(k_loop_period_ms);
            mox_sys_run_lamp();
            if (mox_net_check_DHCP() == 1)
                mox_dup_bcast_netip();
            // The cards are polled only while no command, upgrade or
            // transfer uses them.
            if (mox_ctc_is_busy() == 0 && mox_ctc_is_iapwork() == 0 &&
                mox_ctc_is_packetporcess() == 0)
                idle_pass();
        }
        int sig = m_sys_signal;
        if (sig != 0) {
            syslog(LOG_DEBUG, "signal_handle: sig_num = %d; sys_run_flag = %d;", sig,
                   m_sys_run_flag.load());
            m_sys_run_flag = 0;
        }
    }

    shutdown_parts();
    mox_sys_close_pidfile(g_mox_pidf_id);
    closelog();
    return 0;
}
