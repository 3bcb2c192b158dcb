// The one helper for every wait that exists for the hardware (card, chip and
// power waits, start-up waits, HDCP pauses, EDID write pauses, upgrade waits,
// pacing for slow serial peers). The virtual device runs them faster: the
// register back end hands the simulator's time scale to mox_hwwait_set_scale.
// Protocol time-outs and the main loop's own pacing are real time and must not
// come through here.
#pragma once

#include <cstdint>

// Scale in per mille of real time; 1000 (the board) unless set.
void mox_hwwait_set_scale(uint32_t permille);
uint32_t mox_hwwait_get_scale();
// No hardware at all (a fuzz harness): every wait returns at once and the
// scale reads 0, until the next mox_hwwait_set_scale.
void mox_hwwait_off();

// Sleeps ms (or us) milliseconds of hardware time, scaled; always returns.
void mox_hwwait_ms(uint32_t ms);
void mox_hwwait_us(uint32_t us);

// The real duration in milliseconds that a hardware wait of ms takes now.
uint32_t mox_hwwait_scaled_ms(uint32_t ms);
