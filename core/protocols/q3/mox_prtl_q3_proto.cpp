// Q3 protocol switch commands.
#include "mox_prtl_q3_proto.h"

#include "mox_ctc.h"
#include "mox_log.h"
#include "mox_prtl_q3.h"

namespace {

void change_protocol(const MOX_Q3_REQ& req, PRTL_TYPE prtl)
{
    if (mox_ctc_set_change_prtl(prtl) != 0)
        MOX_LOG_ERR("prtl_q3", "port of this thread unknown, stays on prtl %d\n",
                    static_cast<int>(req.port->em_prtl_type));
    // The reply still goes out in Q3: the switch happens after the handler.
    req.reply("OK");
}

}  // namespace

void mox_prtl_q3_set_p6000(const MOX_Q3_REQ& req)
{
    change_protocol(req, em_prtl_type_q2);
}

void mox_prtl_q3_set_pmoxa(const MOX_Q3_REQ& req)
{
    change_protocol(req, em_prtl_type_moxa);
}
