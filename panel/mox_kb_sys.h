// The system-detect unit behind the panel board (supplies, fans, temperature
// sensors): its queries (command 0x20 to address 0x5F), the record of what it
// last reported, the polling cycle, the alarms and their acknowledgement, and
// the answers to the core's system-detect queries.
//
// The record is written by the serial link's protocol thread and read by the
// main thread and the pipe link's protocol thread: m_sys_mutex (a leaf lock,
// in the source) protects it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_kb_frame.h"

struct MOX_KB_STATE;  // mox_keyboard.h

#define MOX_SYS_MAX_SUPPLIES 10
#define MOX_SYS_MAX_FANS 40
#define MOX_SYS_MAX_SENSORS 10
#define MOX_SYS_POLL_STEPS 19

struct MOX_SYS_STATE {
    int supply_count = 0;
    uint8_t supply[MOX_SYS_MAX_SUPPLIES][4] = {};  // present, 12 V, 5 V, fan good
    uint8_t power_raw[MOX_SYS_MAX_SUPPLIES / 2] = {};
    uint32_t power_mask = 0xFFFFFFFF;  // bit 3i+k: flag k of supply i
    int fan_count = 0;
    uint8_t fan[MOX_SYS_MAX_FANS] = {};  // bit 0 fitted, 1 running, 2 monitored
    uint16_t fan_speed[MOX_SYS_MAX_FANS] = {};
    uint64_t fan_mask = ~0ull;  // bit i: fan i
    int sensor_count = 0;
    uint8_t sensor[MOX_SYS_MAX_SENSORS][3] = {};  // status, degrees, fraction
    uint16_t tmp_mask = 0xFFFF;  // bit i: sensor i
    bool power_alarm = false, fan_alarm = false, tmp_alarm = false;
    int step = 0;
    uint8_t version[4] = {};
    bool present = false;
};

// Every supply flag, fan and sensor has its own alarm mask bit.
static_assert(3 * MOX_SYS_MAX_SUPPLIES <= 32 && MOX_SYS_MAX_FANS <= 64 && MOX_SYS_MAX_SENSORS <= 16,
              "alarm masks too narrow");

// Clears the record (start-up).
void mox_kb_sys_varinit();
MOX_SYS_STATE mox_kb_sys_snapshot();
bool mox_kb_sys_present();

// Queries to the unit.
int mox_sys_get_decver();
int mox_sys_getpower();
int mox_sys_getfun();
int mox_sys_getfun_spped(uint8_t fan);
int mox_sys_gettmp();
int mox_sys_set_fun(uint8_t fan, uint8_t a, uint8_t b);
int mox_sys_set_tmp(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// An answer frame from the unit (command 0x20 from address 0x5F).
void mox_kb_sys_board_frame(const MOX_KB_ORDER* order);
// A system-detect query from the core (command 0x20, data[0] 8, 9, 0x0A or
// 0xA0); started: start-up has passed event 1. Answers on the pipe.
void mox_kb_sys_core_query(const MOX_KB_STATE& st, const MOX_KB_ORDER* order, bool started);

// Alarm evaluation: true when any error exists; the alarm flags are set only
// in switch mode and for errors whose mask bit is set.
bool mox_kb_sys_eval_power(bool switch_mode);
bool mox_kb_sys_eval_fans(bool switch_mode);
bool mox_kb_sys_eval_tmp(bool switch_mode);
// Leaving the alarm screens: flags cleared, current errors masked.
void mox_kb_sys_acknowledge();

// One polling step. Returns the alarm screen to open (46 power, 47 fans,
// 48 temperature) or 0; quiet never opens one.
int mox_query_sys_val(bool quiet, bool switch_mode);
