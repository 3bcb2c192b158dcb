// The device description file configuration.json: built once after start-up
// in small steps from the idle main loop (one block or one port per call),
// then kept current by in-place edits (mox_mmapjson). The setters record a
// change and tell the Q3 ports about it; while the file is being built they
// queue the change in the deferred-edit file, replayed when the build ends.
//
// Threads: the build, the flush and the routing upkeep run on the main
// thread; the setters run on port and device threads. The writer state is
// written by the main thread only; the deferred-edit file and the edit count
// are guarded by the writer's own lock, taken before the editor's lock.
#pragma once

#include <cstdint>

#define MOX_CFGFILE_PATH "/nandflash/thttpd/www/configuration.json"
#define MOX_CFGFILE_TMP_PATH "/tmp/tmp.json"
#define MOX_CFGFILE_MDY_PATH "/tmp/tmp_mdy.json"
#define MOX_CFGFILE_WEB_START_CMD "/nandflash/vantacore/webserver_deamon.sh > /dev/null &"
#define MOX_CFGFILE_WEB_STOP_CMD "/nandflash/vantacore/mox_killweb.sh"

// Build stages (m_mox_cfg_auto_flag).
#define MOX_CFG_STAGE_START -1
#define MOX_CFG_STAGE_MATRIX 256
#define MOX_CFG_STAGE_COMM 512
#define MOX_CFG_STAGE_SWITCH 768
#define MOX_CFG_STAGE_CARD 1024
#define MOX_CFG_STAGE_INPUTS 1281
#define MOX_CFG_STAGE_OUTPUTS 1537
#define MOX_CFG_STAGE_DONE 1792

typedef enum MOX_CFGFILE_COMM_SET_FLAG {
    em_cfgf_comm_eth_mac = 1,
    em_cfgf_comm_eth_ip = 2,
    em_cfgf_comm_eth_mask = 3,
    em_cfgf_comm_eth_gate = 4,
    em_cfgf_comm_eth_dhcp = 5,
    em_cfgf_comm_eth_tcp = 6,
    em_cfgf_comm_eth_udp = 7,
    em_cfgf_comm_uart_speed = 8,
} MOX_CFGFILE_COMM_SET_FLAG;

// Writer stopped, no files, before the first stage; installs the device
// layer's hooks.
void mox_cfgfile_init();
// Unmaps the file and removes the hooks (program end).
void mox_cfgfile_destroy();
// One build step: -1 the temporary file cannot be created, 0 one step done,
// 1 file finished.
int mox_cfgfile_building();
// -1 stopped, 0 building, 1 ready.
int mox_cfgfile_get_states();
int mox_cfgfile_opt_disable();
int mox_cfgfile_opt_enable();
// Idle upkeep: routing changes into the file, pending edits flushed.
int mox_cfgfile_updata_mmap();

// Setters: 0 recorded (or queued), 1 bad arguments, 2 writer not active,
// negative: the editor's error.
int mox_cfgfile_set_matrix(int flag, const char* text);
int mox_cfgfile_set_communication(int flag, const char* text);
int mox_cfgfile_set_switch_routing(int output, int input);
int mox_cfgfile_set_switch_routing_all(int input);
int mox_cfgfile_set_port_edid(int index, const uint8_t* bytes, int length);
// side 0 input, 1 output; port is the port number on that side.
int mox_cfgfile_set_port_parameter(int side, int port, int sid, const uint8_t* value, int length);
// A card whose identity changed (programmed, recovered, gone): its values are
// written again from the idle loop. 0 marked, 1 no such slot.
int mox_cfgfile_update_card(int slot);

int mox_cfgfile_startwebserver();
int mox_cfgfile_closewebserver();

// Key text with spaces removed and each of " , : [ ] { } made '_'.
int mox_json_replace_keychar(char* text);
// 0 the file starts with "{", its braces and brackets balance and its double
// quotes are even; 2 otherwise; 1 it cannot be opened.
int mox_json_file_valid(const char* path);

// Global index of a side's port, 0 when it has none (tests and setters).
int mox_cfgfile_port_index(int side, int port);
