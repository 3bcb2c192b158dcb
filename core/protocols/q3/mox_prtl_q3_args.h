// Reading of Q3 parameter texts: the one number reader of the protocol and a
// small scanner that handlers use to take their fields apart.
//
// A parameter text has no spaces inside and ends in exactly one space (see
// mox_prtl_q3.h). Numbers are clamped instead of overflowing; every range a
// command checks is far below the clamp.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads a number like %d of sscanf: leading blanks, a sign, at least one
// digit. Advances p past it; false (p unchanged) when there is no number.
bool mox_prtl_q3_scan_int(const char*& p, long* value);
// The number at p read like atoi: 0 when no number stands there.
long mox_prtl_q3_number_at(const char* p);
// A small sscanf: %d into ints, %c into chars, %s (its first byte into
// chars), any other format byte must match literally. Returns the number of
// conversions made before the first mismatch.
int mox_prtl_q3_scan(const char* text, const char* fmt, long* ints, char* chars);
// True when only the trailing space (or nothing) is left at p.
bool mox_prtl_q3_at_end(const char* p);
inline bool mox_prtl_q3_in_range(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}
