// mox_core_veve: the core control daemon.
#include "mox_core_init.h"
#include "mox_port_ctrl.h"

int main(int argc, char** argv)
{
    // Every protocol linked into the daemon registers here, before any port
    // is created.
    return mox_core_run(argc, argv);
}
