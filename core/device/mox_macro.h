// Presets (macros): stored sets of video routes, one input per output,
// recalled in one step. Presets are numbered from 1; the number of records of
// the vamacro table is the number of presets. Stored form: the working
// record's first outputs + 1 bytes as "%02X" text (flag byte first; 0xFF =
// output not part of the preset).
//
// Every operation runs under the presets lock, so two ports never save each
// other's data through the shared working record. Lock order: presets lock
// before the switching lock.
#pragma once

#include <cstdint>

#define MOX_MAC_RECORD_LEN 72
#define MOX_MAC_KIND_VIDEO 1

int mox_mac_class_init(int outputs);
void mox_mac_class_destroy();

int mox_mac_swmac_get_macro_number_video();
// 1 when the stored preset loads and holds routes.
int mox_mac_swmac_is_active_video(int id);
// Recall: 0, 1 bad number, 2 preset empty (or unreadable).
int mox_mac_swmac_using(int id);
// Store the current routes of the active outputs.
int mox_mac_swmac_setusing(int id);
// Store buf (input per output, from output 1).
int mox_mac_swmac_set(int id, const uint8_t* buf, int len);
// Merge buf into the stored preset; 0xFF keeps the stored input.
int mox_mac_swmac_set_map(int id, const uint8_t* buf, int len);
// Empty the preset.
int mox_mac_swmac_setdef(int id);
// The stored routes of the active outputs; *len = their count (0 on failure).
int mox_mac_swmac_get(int id, uint8_t* buf, int size, int* len);
// kind 1 (video) only. Save: 0 or the database result. Load: 0, 1 read
// failed, 2 not hexadecimal text.
int mox_mac_swmac_save(int id, int kind);
int mox_mac_swmac_load(int id, int kind);

// The configuration file form of a stored preset (the element of the
// "macro" list, with its trailing "," unless it is the last preset): its
// length, or -1 (bad number, buffer too small, preset unreadable).
int mox_mac_swmac_cfgfile_text(int id, char* buf, int buflen);
