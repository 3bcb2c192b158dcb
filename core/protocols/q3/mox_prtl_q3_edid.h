// Q3 EDID commands: GEDID (read an input's, a display's or a slot's EDID),
// GEDID-CS? (its checksum bytes), CPEDID (copy an EDID to a set of inputs)
// and LDEDID (load an EDID sent by the client in packets to a set of inputs).
//
// The parsers below are pure (the port counts are passed in) and return 0 or
// the Q3 error number to reply; the handlers then check availability and
// act through the EDID manager (mox_devedid.h).
#pragma once

#include <cstdint>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

// Bytes a destination bitmap may hold (30 hexadecimal digits).
#define MOX_Q3_EDID_MAP_MAX 16
#define MOX_Q3_EDID_MAP_DIGITS 30
// Highest slot id of the slot EDIDs (slot 0 = the box EDID).
#define MOX_Q3_EDID_SLOT_MAX 17

// Destination bitmap: hex digits (the text after "0X", up to its end) into
// map, least significant byte first, *len bytes. Bit k selects input k + 1.
// Refused (-1): more than 30 digits, a non-hex digit, no bit set, or a
// highest bit above input n_in.
int mox_prtl_q3_sunfunc_check_bit_len(const char* hex, int n_in, uint8_t* map, int* len);

// GEDID / GEDID-CS? "io,id": 0 or 2 (form) / 3 (range).
int mox_prtl_q3_parse_gedid(const char* text, int n_in, int n_out, int* io, int* id);

typedef struct MOX_STRUCT_Q3_CPEDID {
    int src_io;
    int src_id;
    int safe;
    uint8_t map[MOX_Q3_EDID_MAP_MAX];
    int map_len;
} MOX_STRUCT_Q3_CPEDID;
// CPEDID "src_io,src_id,dst_type,0X<bitmap>[,safe]".
int mox_prtl_q3_parse_cpedid(const char* text, int n_in, int n_out, MOX_STRUCT_Q3_CPEDID* out);

typedef struct MOX_STRUCT_Q3_LDEDID {
    int size;
    int safe;
    uint8_t map[MOX_Q3_EDID_MAP_MAX];
    int map_len;
} MOX_STRUCT_Q3_LDEDID;
// LDEDID "dst_type,0X<bitmap>,size,safe".
int mox_prtl_q3_parse_ldedid(const char* text, int n_in, MOX_STRUCT_Q3_LDEDID* out);

// Handlers (rows of the command table).
void mox_prtl_q3_set_gedid(const MOX_Q3_REQ& req);
void mox_prtl_q3_get_gedid_cs(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_cpedid(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_ldedid(const MOX_Q3_REQ& req);
// Completion of an LDEDID transfer (the packet layer calls it).
void mox_prtl_q3_set_ldedid_done(PORT_PARAM* port);
