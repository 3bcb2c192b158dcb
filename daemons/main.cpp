// mox_daemons: keeps the core daemon running (no arguments).
#include <cstdlib>

#include "mox_daemons.h"

namespace {
const unsigned k_period_ms = 5000;

// Tests shorten the cycle; the device never sets this variable.
unsigned period_from_env()
{
    const char* text = getenv("MOX_DAEMONS_PERIOD_MS");
    if (text == nullptr || *text == '\0')
        return k_period_ms;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*end != '\0' || v == 0 || v > 600000)
        return k_period_ms;
    return static_cast<unsigned>(v);
}
}  // namespace

int main()
{
    mox_daemons_run(period_from_env());
}
