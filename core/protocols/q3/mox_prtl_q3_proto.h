// Q3 commands that hand the issuing port to another protocol: P6000 (the
// binary protocol) and PMOXA (the panel protocol).
//
// The handler only records the request with the registry
// (mox_ctc_set_change_prtl) and answers "OK" in Q3; the next control pass
// installs the new protocol once the handler has returned and the port
// thread has let go of its protocol lock. A protocol that is not linked into
// the daemon cannot be installed: the registry then keeps the port (and the
// default of its kind of port) on Q3, so the port stays usable.
#pragma once

#include "mox_prtl_q3.h"

// Handlers (rows of the command table).
void mox_prtl_q3_set_p6000(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_pmoxa(const MOX_Q3_REQ& req);
