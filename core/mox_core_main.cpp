// mox_core_veve: the core control daemon.
#include "mox_cfgfile.h"
#include "mox_core_init.h"
#include "mox_port_ctrl.h"
#include "mox_prtl_la.h"
#include "mox_prtl_la_subfun.h"
#include "mox_prtl_moxa2q3.h"
#include "mox_prtl_q2.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_packet.h"
#include "mox_prtl_q3_sys.h"

int main(int argc, char** argv)
{
    // Every protocol linked into the daemon registers here, before any port
    // is created.
    mox_prtl_register(em_prtl_type_q3, mox_prtl_q3_init, mox_prtl_q3_destroy);
    mox_prtl_q3_packet_install();
    mox_prtl_register(em_prtl_type_q2, mox_prtl_q2_init, mox_prtl_q2_destroy);
    mox_prtl_register(em_prtl_type_moxa, mox_prtl_la_init, mox_prtl_la_destroy);
    // Resets and factory resets stop the description file's writer first.
    mox_prtl_q3_set_cfgfile_opt(mox_cfgfile_opt_disable, mox_cfgfile_opt_enable);
    mox_prtl_la_set_cfgfile_opt(mox_cfgfile_opt_disable);
    // The conversion script lives as long as the device state; it is loaded
    // here because the device layer does not reach up into the protocols.
    mox_prtl_moxa80_2_q3_init();
    int rc = mox_core_run(argc, argv);
    mox_prtl_moxa80_2_q3_destroy();
    return rc;
}
