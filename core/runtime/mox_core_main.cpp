// mox_core_veve: the core control daemon.
#include "mox_core_init.h"
#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_packet.h"

int main(int argc, char** argv)
{
    // Every protocol linked into the daemon registers here, before any port
    // is created.
    mox_prtl_register(em_prtl_type_q3, mox_prtl_q3_init, mox_prtl_q3_destroy);
    mox_prtl_q3_packet_install();
    return mox_core_run(argc, argv);
}
