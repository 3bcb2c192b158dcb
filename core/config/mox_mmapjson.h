// In-place editor of the device description file: the finished file is
// mapped shared for its whole length (content plus the trailing padding) and
// single values are overwritten where they stand, so a change never rewrites
// the file. When a longer value needs more room than the padding has left,
// the file is rebuilt beside and renamed over the old one, so a reader always
// sees a complete file.
//
// Lock: m_mox_mmap_mutex protects the mapping, the scratch area and every
// change and flush of the mapped text. It is a leaf: no other lock is taken
// while it is held.
#pragma once

#include <cstddef>
#include <string>


// Delimiting texts of the parts of the file (start and end of each part).
#define MOX_MMAPJSON_HEADER_PART_START "{"
#define MOX_MMAPJSON_HEADER_PART_END ",\"data\":"
#define MOX_MMAPJSON_MATRIX_PART_START "{\"matrix\":{"
#define MOX_MMAPJSON_MATRIX_PART_END ",\"communication\":"
#define MOX_MMAPJSON_COMM_PART_START ",\"communication\":"
#define MOX_MMAPJSON_COMM_PART_END ",\"switch\":"
#define MOX_MMAPJSON_ETH_PART_START "{\"Ethernet\":["
#define MOX_MMAPJSON_ETH_PART_END "],\"serial\":["
#define MOX_MMAPJSON_SERIAL_PART_START MOX_MMAPJSON_ETH_PART_END
#define MOX_MMAPJSON_SERIAL_PART_END "},\"switch\":"
#define MOX_MMAPJSON_SWITCH_PART_START "},\"switch\":{"
#define MOX_MMAPJSON_SWITCH_PART_END "},\"card\":["
#define MOX_MMAPJSON_ROUTING_PART_START "{\"routing\":["
#define MOX_MMAPJSON_ROUTING_PART_END "],\"presets\":["
#define MOX_MMAPJSON_PRESETS_PART_START MOX_MMAPJSON_ROUTING_PART_END
#define MOX_MMAPJSON_PRESETS_PART_END MOX_MMAPJSON_SWITCH_PART_END
#define MOX_MMAPJSON_CARD_PART_START MOX_MMAPJSON_SWITCH_PART_END
#define MOX_MMAPJSON_CARD_PART_END "],\"port\":{"
#define MOX_MMAPJSON_PORT_PART_START MOX_MMAPJSON_CARD_PART_END
#define MOX_MMAPJSON_PORT_PART_END "}}}"

// Ports per side listed at most (64-port box: 64 + the main board).
#define MOX_MMAPJSON_PORTLIST_MAX 65

// Maps the finished file and the scratch area. 0, -1 file missing or empty,
// -2 scratch area not made. On a failure nothing stays mapped.
int mox_mmapjson_init(const char* path, int boxtype);
void mox_mmapjson_destroy();
// 1 while a file is mapped.
int mox_mmapjson_is_mapped();
// Schedules write-back of the mapping and stamps the modification time.
int mox_mmapjson_sync();

// Copies the value text of key into buf. Its length, or a negative error as
// mox_mmapjson_set_string.
int mox_mmapjson_get_string(const char* key, char* buf, int size);
// Writes text as the value of key. The length written, or -3 no file mapped,
// -2 missing argument, -1 key not found, -4 unknown part, -5 the rebuilt file
// could not be written.
int mox_mmapjson_set_string(const char* key, const char* text, int force);

// Rewrites the "in" values of the routing array: ins[k] is the input of
// output k + 1. The number of values changed, or a negative error.
int mox_mmapjson_update_switch_routing(const int* ins, int n);

// Replaces the whole element of port index (from its opening brace to its
// closing brace) by text. The length written, or the errors above.
int mox_mmapjson_set_port_element(int index, const char* text);

// Replaces the whole list of presets (the text between the brackets of
// "presets"): a preset stored or emptied after the build has no element of
// its own to edit. The length written, or the errors above.
int mox_mmapjson_set_presets(const char* text);

// The port list of a box with n ports per side (16, 32, 64; others clear it).
void mox_mmapjson_update_portlist(int n);
// Count of the side's list (0 inputs, 1 outputs); -1 bad side.
int mox_mmapjson_get_portlist_total_number(int side);
// Index at position 1 … count: -1 bad side, -2 bad position.
int mox_mmapjson_get_portlist_index(int side, int position);
// Index that follows index in its side's list; 0 after the last, -1 unknown.
int mox_mmapjson_get_portlist_next_index(int index);

// Byte range of the value of key in text (the quotes of a string value
// excluded). 0, or the negative errors of mox_mmapjson_set_string. Exposed
// for tests: the editor and the tests locate values by the same rules.
int mox_mmapjson_locate(const char* text, size_t len, const std::string& key, size_t* begin,
                        size_t* end);
