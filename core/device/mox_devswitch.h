// Switching engine: physical ports to crosspoint pipe rows, the switch-ready
// message to the output card, single routes, the routing queue and its batch
// application spread over the output cards, and opening/closing of ports.
// The model's video route (phy_inid) is written here.
//
// Locking: every function that touches the chip takes the switching lock
// (mox_dsw_lock, recursive, first in the lock order). A handler that queues
// routes with ex_mox_dsw_pair_ready holds the switching lock from its first
// queued route until ex_mox_dsw_pair_update_fast has returned, so two ports
// never apply or wipe each other's queue; mox_dsw_all/map/npair/serial do so
// themselves.
#pragma once

#include <cstdint>

#include "mox_dswlock.h"

// Result of a route that names a row outside the pipe tables.
#define MOX_DSW_BAD_ROW 0xF1
// Result of mox_dsw_pair when the output already carries the input.
#define MOX_DSW_SAME_ROUTE 3

#define MOX_DSW_QUEUE_LEN 128
#define MOX_DSW_BATCHES 8
#define MOX_DSW_BATCH_LEN 12

// Link mode of a route: bit 4 input card double-link, bit 0 output card.
typedef enum MOX_ENUM_DSW_LINK_MODE {
    em_dsw_link_ISOS = 0x00,
    em_dsw_link_ISOD = 0x01,
    em_dsw_link_IDOS = 0x10,
    em_dsw_link_IDOD = 0x11,
} DSW_LINK_MODE;

typedef struct OBJ_MOX_DSW_SWARRAY {
    int sw_num;
    uint8_t out_id[MOX_DSW_BATCH_LEN];
    uint8_t in_id[MOX_DSW_BATCH_LEN];
} dsw_switch_array;

// Chip initialisation, clear queue, enable all inputs, all outputs to nothing.
int mox_dsw_class_init(int ports);
void mox_dsw_class_destroy();
// Rows of the pipe tables (ports + 2); 0 before initialisation.
int mox_dsw_get_row_number();

// Rows and link mode of out <- in; with bsend_cmd 1 also the switch-ready
// message to the output card. 0 when the route can be made, 0xF1 bad row,
// 3 already carried (bsend_cmd 1), 1 conversion error, else refusal bits
// 0x10 / 0x01 (a port position a double-link card lacks).
int mox_dsw_switch_preprocess(uint8_t out, uint8_t in, uint8_t* out_row, uint8_t* in_row,
                              uint8_t* link_mode, uint8_t bsend_cmd);
// Program the chip(s) for the rows; 241 for an unknown link mode.
int mox_dsw_switch_mainboard_chip(uint8_t out_row, uint8_t in_row, uint8_t link_mode);

// Make one route now and record it in the model; 0 when done (see preprocess).
int mox_dsw_pair(uint8_t out, uint8_t in);
// Program the chip for out <- in without the card and without the model.
int mox_dsw_pair_swchip(uint8_t out, uint8_t in);

// Queue out <- in (no hardware access); 0, 1 when out is 0 or either
// exceeds the row count.
int ex_mox_dsw_pair_ready(uint8_t out, uint8_t in);
// Apply every queued route in batches (first ports of all cards, then the
// second ports, ...) and clear the queue.
int ex_mox_dsw_pair_update_fast();

// Every output row 1 ... ports + 1 <- in (in above the total active inputs: 1).
int mox_dsw_all(uint8_t in);
// Output i <- i for the active outputs, outputs above the active inputs <- 1.
int mox_dsw_map();
// (out, in) byte pairs; len < 2 -> 1.
int mox_dsw_npair(const uint8_t* pairs, int len);
// Outputs start ... start + n - 1 <- ins; n = 0 -> 1; beyond the active
// outputs -> 2.
int mox_dsw_serial(uint8_t start, const uint8_t* ins, int n);

// ioflag 0: enable / disable the input pipes of the port; 1: re-apply the
// stored route / switch the output to nothing.
int mox_dsw_open_port(uint8_t ioflag, uint8_t phy);
int mox_dsw_close_port(uint8_t ioflag, uint8_t phy);
// Outputs: every row 0 ... ports + 1 to nothing; inputs: row 0 disabled,
// rows 1 ... ports + 1 enabled.
int mox_dsw_close_all_port(uint8_t ioflag);
// 64-port box, in < 66: property of both input pipes of the row.
int mox_dsw_set_input_port_property(uint8_t in, uint8_t value);
// Apply (0xB9 <- 1) on chip 1 (64-port box) and chip 0.
int mox_dsw_update_mainboard_chip();
