// Q3 packet mode and file transfer: the binary packets of an upload (framing,
// sequence and length checks, running CRC, acknowledgements, the temporary
// file that receives the data), the device-wide single transfer owner, GET,
// LOAD-INFO? and the upgrade message record.
//
// Packet (client to device), numbers big-endian: packet number (2 bytes,
// 1, 2, 3, ...), L = data bytes + 2 (2 bytes, at most 1024), the data, the
// CRC-16/XMODEM of the data (2 bytes). Each packet is acknowledged
// "~%04X OK\r\n" or "~%04X ERR %03d\r\n".
//
// An upload command (LDEDID; LOAD later) opens a transfer with
// mox_prtl_q3_packet_begin and names itself as the owner; the owner table in
// the source maps it to its completion, which runs on the port's thread once
// all announced bytes have arrived or a packet failed, and which ends the
// transfer with mox_prtl_q3_packet_end. Everything runs on the port's own
// thread; only the owner id (mox_ctc) is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox_port_ctrl.h"
#include "mox_prtl_q3.h"

#define MOX_Q3_PACKET_MAX_L 1024
// Frame length that stands for "longer than allowed" (the handler refuses it).
#define MOX_Q3_PACKET_MAX_FRAME 1029
#define MOX_Q3_GET_WEB_DIR "/nandflash/thttpd/www"
#define MOX_Q3_GET_TMP_DIR "/tmp"

typedef void (*MOX_Q3_PACKET_DONE_FN)(PORT_PARAM* port);

// Installs the packet slots into the framing module (main, once).
void mox_prtl_q3_packet_install();

// Packet slots: unpage reads one byte and frames it (-2 read error, -1 no
// frame yet, else the frame length); handle_packet runs the owner's handler;
// abort drops the transfer after the time-out.
int mox_prtl_q3_packet_unpage(PORT_PARAM* port);
void mox_prtl_q3_handle_packet(PORT_PARAM* port);
void mox_prtl_q3_packet_abort(PORT_PARAM* port);

// Framing step for one byte received at run time now (seconds): -1 or the
// length of the frame now in cmd_buff (also left in all_data_len). A
// frame of 2 bytes is a packet number out of sequence.
int mox_prtl_q3_packet_frame_byte(MOX_STRUCT_Q3_GLOBAL_VALU* g, unsigned char byte, uint32_t now);

// One framed packet: checks, writes its data to the temporary file,
// acknowledges it, and runs done when the transfer is complete or failed
// (packetinfo.error_flag says which). Returns 0 while the transfer goes on,
// 1 when done ran.
int mox_prtl_q3_packet_handle(PORT_PARAM* port, MOX_Q3_PACKET_DONE_FN done);

// Opens a transfer of total bytes owned by command owner_id, keeping text
// (the command's parameter text) for its replies: temporary file, packet
// mode, device-wide owner. 0, or the error number to reply (13 no temporary
// file, 6 another port owns a transfer, 3 bad arguments).
int mox_prtl_q3_packet_begin(PORT_PARAM* port, uint16_t owner_id, uint32_t total, const char* text);
// Closes and drops the temporary file, returns to normal mode and releases
// the owner.
void mox_prtl_q3_packet_end(PORT_PARAM* port);

// GET name: a web file (configuration.json, config_log.json, metadata.json)
// or a file in /tmp.
void mox_prtl_q3_get_getfile(const MOX_Q3_REQ& req);
// Sends directory/name: "READY" line with the size, the bytes paced in
// pieces of 128, "OK" line; ERR 012 when the name is not a plain file name
// of that directory or the file is missing or empty. 0 when sent.
int mox_prtl_q3_get_getfile_other(PORT_PARAM* port, const char* name, const char* directory);
// Resolves name inside directory into out: 0, or -1 when name is empty,
// holds '/' or "..", or leads (through a link) out of the directory or to
// something that is not a regular file.
int mox_prtl_q3_getfile_path(const char* name, const char* directory, char* out, size_t size);
// LOAD name,size: validates the name, opens the transfer ("READY"); the
// completion stores the file and queues the upgrade job, whose outcome the
// upgrade dispatcher announces. ERR 003 bad name, 023 size below 2, 006 the
// job queue is full.
void mox_prtl_q3_set_load(const MOX_Q3_REQ& req);
void mox_prtl_q3_set_load_done(PORT_PARAM* port);
// MODULE-LOAD name,size: queues a file the web server stored in /tmp/www
// ("name,size START"); ERR 003, 014 not there, 006 queue full.
void mox_prtl_q3_set_update_file(const MOX_Q3_REQ& req);
// LOAD-INFO?: running CRC of the last transfer and the check value of its file.
void mox_prtl_q3_get_load_info(const MOX_Q3_REQ& req);

// Upgrade message record (read back by mox_prtl_q3_upgrademsg_decode):
// encodes rec into out; the length, or -1 when it does not fit or the
// text is outside 4..255 bytes.
int mox_prtl_q3_upgrademsg_encode(const MOX_STRUCT_Q3_UPGRADEMSG* rec, unsigned char* out, size_t size);
// The largest record.
#define MOX_Q3_UPGRADEMSG_MAX MOX_IAP_MSG_MAX
// Encodes the record for command cmd_id with the port's kept text and the
// calling thread's port into out; its length or -1. port_type receives the
// port's type (may be null).
int mox_prtl_q3_upgrademsg_build(PORT_PARAM* port, int cmd_id, unsigned char* out, size_t size, int* port_type);
// Writes the record for command cmd_id with the port's kept text and the
// calling thread's port (mox_ctc_get_upgrade_port) to path. 0 or -1.
int mox_prtl_q3_set_load_recored_appmsg(PORT_PARAM* port, int cmd_id, const char* path);
