// Q3 protocol switch commands.
#include "mox_prtl_q3_proto.h"

#include "mox_ctc.h"
#include "mox_log.h"
#include "mox_prtl_q3.h"

namespace {

void change_protocol(PORT_PARAM* port, PRTL_TYPE prtl)
{
    if (mox_prtl_q3_cmd_of(port) == nullptr)
        return;
    if (mox_ctc_set_change_prtl(prtl) != 0)
        MOX_LOG_ERR("prtl_q3", "port of this thread unknown, stays on prtl %d\n",
                    static_cast<int>(port->em_prtl_type));
    // The reply still goes out in Q3: the switch happens after the handler.
    mox_prtl_q3_s_back(port, "OK");
}

}  // namespace

void mox_prtl_q3_set_p6000(PORT_PARAM* port)
{
    change_protocol(port, em_prtl_type_q2);
}

void mox_prtl_q3_set_pmoxa(PORT_PARAM* port)
{
    change_protocol(port, em_prtl_type_moxa);
}
