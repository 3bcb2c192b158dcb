// Q3 extension queries: the state of the device description file and the
// build's commit record.
#pragma once

#include "mox_port_ctrl.h"

#define MOX_Q3_COMMIT_INFO_PATH "/nandflash/commit-info.txt"
// Bytes of the commit record written per piece.
#define MOX_Q3_COMMIT_PIECE 64

// EXT-CFGFILE?: "1" once the file is built, else "0".
void mox_prtl_q3_get_cfgfilestates(PORT_PARAM* port);
// EXT-COMMIT?: "READY", the record's bytes as they are, "OK"; ERR 012
// when the record is missing.
void mox_prtl_q3_get_ext_commit(PORT_PARAM* port);
