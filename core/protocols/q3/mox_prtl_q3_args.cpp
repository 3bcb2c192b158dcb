/*
 * Reads numbers and fields out of Q3 parameter text. mox_prtl_q3_scan_int is the only digit
 * reader: mox_prtl_q3_number_at and mox_prtl_q3_scan both build on it. mox_prtl_q3_scan walks its
 * format string and stops at the first mismatch, returning the count of conversions made so far.
 */
#include "mox_prtl_q3_args.h"

#include <cctype>

namespace {
// Digits stop adding once the value reaches this. For example, "12345678901" reads as 1234567890,
// and the remaining digit is skipped but still consumed.
constexpr long kNumberClamp = 1000000000L;
}  // namespace

// p moves only on success, so a failed read leaves the caller's position for another attempt.
bool mox_prtl_q3_scan_int(const char*& p, long* value)
{
    const char* q = p;
    while (isspace(static_cast<unsigned char>(*q)))
        ++q;
    bool neg = false;
    if (*q == '+' || *q == '-')
        neg = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q)))
        return false;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*q)); ++q)
        if (v < kNumberClamp)
            v = v * 10 + (*q - '0');
    *value = neg ? -v : v;
    p = q;
    return true;
}

long mox_prtl_q3_number_at(const char* p)
{
    long v = 0;
    return mox_prtl_q3_scan_int(p, &v) ? v : 0;
}

int mox_prtl_q3_scan(const char* text, const char* fmt, long* ints, char* chars)
{
    const char* p = text;
    int n = 0;
    for (const char* f = fmt; *f != '\0'; ++f) {
        if (*f != '%') {
            if (*p != *f)
                return n;
            ++p;
            continue;
        }
        ++f;
        if (*f == 'd') {
            if (!mox_prtl_q3_scan_int(p, ints++))
                return n;
        } else if (*f == 'c') {
            if (*p == '\0')
                return n;
            *chars++ = *p++;
        } else if (*f == 's') {
            while (isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (*p == '\0')
                return n;
            *chars++ = *p;
            while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
                ++p;
        } else {
            return n;
        }
        ++n;
    }
    return n;
}

bool mox_prtl_q3_at_end(const char* p)
{
    // The trailing space every parameter text carries counts as the end.
    return *p == '\0' || (p[0] == ' ' && p[1] == '\0');
}
