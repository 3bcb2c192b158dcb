/*
 * Builds, reads, checks, repairs and writes the EDIDs that the box's input ports present, and
 * keeps a per-card type record on disk. A write first resolves a port to its card through
 * port_card. It then takes either the card default from mox_ded_get_board or a caller EDID cleaned
 * by prepare, and hands it to write_one, or through write_many to the per-position or per-card
 * loops. Each write opens a MoxCardPipe to the card and either stores a per-port file, for card
 * types that keep EDIDs in files, or sends the bytes with mox_sbprtl_iedid_write. Only a
 * successful write records its source through set_source. A card protocol error comes back with 4
 * added, and a failed file store as 5, so both stay apart from the 1–3 results for bad arguments
 * and lookups.
 */
#include "mox_devedid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_cardpipe.h"
#include "mox_boardtype.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_devswitch.h"
#include "mox_file.h"
#include "mox_hwwait.h"
#include "mox_log.h"
#include "mox_subprotocol.h"

// Sections: templates; module state and files; default EDIDs; reading;
// writing one input; writing several inputs; card type record; checking and
// repairing.

// ---- templates -------------------------------------------------------------
// Two-block EDIDs (block 0 EDID 1.3 with 1080p60 preferred, block 1 CEA-861
// with 720p60), maker "VLM". The third descriptor is the monitor name that
// the card and box EDIDs patch.

const uint8_t VLM_EDID_DEF_HDMI[MOX_DED_EDID_LEN] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x59, 0x8D, 0x01, 0x16, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x1A, 0x01, 0x03, 0x80, 0x46, 0x27, 0x78, 0x0A, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
    0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0xD1, 0xC0, 0x81, 0xC0, 0x81, 0x80, 0x95, 0x00, 0xB3, 0x00,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
    0x45, 0x00, 0xBA, 0x88, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4B, 0x1E,
    0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x56,
    0x4C, 0x4D, 0x20, 0x48, 0x44, 0x4D, 0x49, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x34,
    0x02, 0x03, 0x18, 0x72, 0x45, 0x90, 0x04, 0x03, 0x02, 0x01, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01,
    0x00, 0x00, 0x65, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20,
    0x6E, 0x28, 0x55, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE5,
};
const uint8_t VLM_EDID_DEF_DVI[MOX_DED_EDID_LEN] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x59, 0x8D, 0x02, 0x16, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x1A, 0x01, 0x03, 0x80, 0x46, 0x27, 0x78, 0x0A, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
    0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0xD1, 0xC0, 0x81, 0xC0, 0x81, 0x80, 0x95, 0x00, 0xB3, 0x00,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
    0x45, 0x00, 0xBA, 0x88, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4B, 0x1E,
    0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x56,
    0x4C, 0x4D, 0x20, 0x44, 0x56, 0x49, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x52,
    0x02, 0x03, 0x07, 0x01, 0x42, 0x90, 0x04, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E,
    0x28, 0x55, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB2,
};
const uint8_t VLM_EDID_DEF_DP[MOX_DED_EDID_LEN] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x59, 0x8D, 0x03, 0x16, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x1A, 0x01, 0x03, 0x80, 0x46, 0x27, 0x78, 0x0A, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
    0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0xD1, 0xC0, 0x81, 0xC0, 0x81, 0x80, 0x95, 0x00, 0xB3, 0x00,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
    0x45, 0x00, 0xBA, 0x88, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4B, 0x1E,
    0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x56,
    0x4C, 0x4D, 0x20, 0x44, 0x50, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80,
    0x02, 0x03, 0x13, 0x72, 0x46, 0x90, 0x04, 0x03, 0x02, 0x01, 0x5F, 0x23, 0x09, 0x07, 0x07, 0x83,
    0x01, 0x00, 0x00, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E, 0x28, 0x55, 0x00, 0xC4,
    0x8E, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E,
};

namespace {

#define TAG "devedid"

// Monitor-name text of the third descriptor.
const int kNameText = 95;
// Last byte of the 13-byte text field. A standard EDID descriptor starts at 90 and carries its
// text from offset 5, so the field runs from 95 to 107.
const int kNameEnd = 107;
// Byte 126 of block 0 holds the number of extension blocks that follow. The code here accepts only
// 0 or 1.
const int kExtCount = 126;
// The multi-input writes of the 16/32-port boxes pause after each position.
const uint32_t kPositionPauseMs = 3000;
// Every repair step fixes one fault; more rounds mean the data cannot be fixed.
const int kRepairRounds = 8;

// Card type per board index, as last recorded. 0xFF means nothing is known. The array mirrors
// MOX_DED_TYPE_RECORDS bytes of MOX_DED_TYPE_FILE, and only an exact full-size read at init loads
// it.
uint8_t m_mox_ded_slot_type[MOX_DED_TYPE_RECORDS];

// Card types whose inputs have no EDID memory: their EDIDs live in files.
int is_file_type(uint8_t type)
{
    // Decided by the board type capability table, not by the port.
    return mox_btype_has(type, em_btype_cap_edid_in_file);
}

// Replaces path whole; whatever stood there (a symlink too) is replaced,
// never written through.
bool store_file(const char* path, const uint8_t* data, size_t len)
{
    return mox_file_replace(path, data, len, 0644) == em_file_ok;
}

// Reads at most len bytes of a regular file; -1 when it cannot be opened.
int load_file(const char* path, uint8_t* data, size_t len)
{
    // O_NOFOLLOW refuses a symlink as the last path element. O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file check below then rejects.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    size_t done = 0;
    // Reads until len bytes arrive or end of file. A file shorter than len returns its size and
    // leaves the rest of data as the caller set it.
    while (done < len) {
        ssize_t n = read(fd, data + done, len - done);
        // An interrupted read is retried instead of ending the load early.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<int>(done);
}

void port_file_path(uint8_t in, char* path, size_t len)
{
    // The file name is built from the physical input number, so each input has its own file,
    // whichever card slot it sits in.
    snprintf(path, len, MOX_DED_PORT_FILE_FMT, MOX_DED_CFG_DIR, in);
}

bool save_type_record()
{
    // Writes the whole array each time, so the file always holds MOX_DED_TYPE_RECORDS bytes.
    return store_file(MOX_DED_TYPE_FILE, m_mox_ded_slot_type, sizeof m_mox_ded_slot_type);
}

// A port's card: board, its type and the card port number on the wire (the
// test board: 1 its input, 2 its output). 0, or 2 when the port is not valid.
int port_card(uint8_t ioflag, uint8_t phy, uint8_t* b, uint8_t* type, uint8_t* cardport)
{
    uint8_t p = 0;
    // Port 0 is never valid. A board index past the test board is refused as well.
    if (phy == 0 || mox_dev_check_board_id(ioflag, phy, b, &p) != 0 || *b > MOX_DEV_TEST_BOARD)
        return 2;
    if (mox_dev_board_get_type(ioflag, *b, type) != 0)
        return 2;
    *cardport = *b == MOX_DEV_TEST_BOARD ? static_cast<uint8_t>(ioflag == 0 ? 1 : 2)
                                         : static_cast<uint8_t>(p + 1);
    return 0;
}

const uint8_t* template_of(int edid_type)
{
    // Unknown EDID types give nullptr, and mox_ded_get_matrix turns that into result 1.
    switch (edid_type) {
    case em_ded_edid_hdmi:
        return VLM_EDID_DEF_HDMI;
    case em_ded_edid_dvi:
        return VLM_EDID_DEF_DVI;
    case em_ded_edid_dp:
        return VLM_EDID_DEF_DP;
    default:
        return nullptr;
    }
}

void set_source(uint8_t in, uint16_t source, const uint8_t* edid)
{
    // Records the source in the device state and the EDID bytes in the port's config file under
    // parameter 300. It is called only after the card accepted the data.
    mox_dev_inport_set_edid_source(in, source);
    mox_dst_cfgfile_set_port_parameter(0, in, 300, edid, MOX_DED_EDID_LEN);
}

// The byte count written to a card: a single-block EDID goes as its one block.
int write_length(const uint8_t* edid)
{
    // For example, a template with 0 at byte 126 is sent as its first 128 bytes, and one with 1 is
    // sent as all 256.
    return edid[kExtCount] == 0 ? MOX_DED_BLOCK_LEN : MOX_DED_EDID_LEN;
}

// Writes edid (nullptr: the input's card default) into one input and, on
// success, records source. The input's chip pipes carry nothing meanwhile.
int write_one(uint8_t in, const uint8_t* edid, uint16_t source)
{
    uint8_t b = 0, type = 0, cardport = 0;
    // Input side only (ioflag 0). A port without a board or type gives 2 before anything is
    // opened.
    if (port_card(0, in, &b, &type, &cardport) != 0)
        return 2;
    uint8_t data[MOX_DED_EDID_LEN];
    if (edid == nullptr) {
        // The default is built for the card that holds this input. With a known card type it gets
        // the card's name patched in.
        int r = mox_ded_get_board(0, b, data, sizeof data);
        if (r != 0)
            return 2;
    } else {
        memcpy(data, edid, sizeof data);
        // Cards that take one block get the extension count cleared and block 0 re-summed. The
        // caller's buffer stays unchanged because this works on the copy.
        mox_ded_single_block_adjust(type, data);
    }
    MoxCardPipe pipe(0, b);
    if (!pipe.is_open()) {
        MOX_LOG_ERR(TAG, "phy_id %d ;return = %d;", in, 3);
        return 3;
    }
    // The input's switch path is closed before the card is written and reopened after the pipe
    // closes, whether or not the write worked.
    mox_dsw_close_port(0, in);
    int r = 0;
    if (is_file_type(type)) {
        char path[96];
        port_file_path(in, path, sizeof path);
        // 1 + 4 gives 5 for a failed file store, in the same range as card protocol errors.
        r = store_file(path, data, sizeof data) ? 0 : 1 + 4;
    } else {
        // Mode 0 addresses a single card port by number. The multi-port path uses mode 1 with a
        // bitmap.
        r = mox_sbprtl_iedid_write(cardport, 0, data, write_length(data));
        if (r != 0)
            r += 4;
    }
    pipe.close();
    mox_dsw_open_port(0, in);
    if (r == 0)
        set_source(in, source, data);
    MOX_LOG_DEBUG(TAG, "phy_id %d ;return = %d;", in, r);
    return r;
}

uint8_t map_byte(const uint8_t* map, int len, int j)
{
    // Bytes past the end of the map read as 0, so inputs beyond it count as not selected.
    return j < len ? map[j] : 0;
}

bool selected(const uint8_t* map, int len, int in)
{
    int k = in - 1;
    // Bit (in - 1), lowest bit first. For example, input 10 gives k = 9, which is bit 1 of byte 1.
    return (map_byte(map, len, k / 8) >> (k % 8)) & 1;
}

// 16/32-port boxes: input by input, the first port of every card first, with
// a pause after every position that wrote something.
int write_by_position(const uint8_t* map, int len, const uint8_t* edid, uint16_t source)
{
    uint8_t pboard = 0;
    // The port count per card sets the stride between positions. If the query fails, pboard stays
    // 0 and nothing is written.
    mox_dev_get_portmax_perboard(&pboard);
    int result = 0;
    for (int i = 0; i < pboard; i++) {
        bool wrote = false;
        for (int j = 0; j <= MOX_DEV_TEST_BOARD; j++) {
            // With 4 ports per card, position 0 visits inputs 1, 5, 9, …, and position 1 visits 2,
            // 6, 10, …, one input per card up to the test board.
            int c = i + j * pboard + 1;
            // Inputs above 255 cannot be passed to write_one, so they are skipped.
            if (c > 0xFF || !selected(map, len, c))
                continue;
            int r = write_one(static_cast<uint8_t>(c), edid, source);
            // Errors do not stop the loop. The last nonzero result is what returns.
            if (r != 0)
                result = r;
            wrote = true;
        }
        if (wrote)
            mox_hwwait_ms(kPositionPauseMs);
    }
    return result;
}

// 64-port box: one write per card with the bitmap form of the port id.
int write_by_board(const uint8_t* map, int len, const uint8_t* edid, uint16_t source)
{
    int result = 0;
    for (uint8_t j = 0; j <= MOX_DEV_TEST_BOARD; j++) {
        // Map byte j covers inputs j*8+1 to j*8+8, so each card is taken to own one byte of the
        // map.
        uint8_t bits = map_byte(map, len, j);
        // Only the ports the card offers on this side.
        uint8_t valid = 0;
        for (int k = 0; k < 8; k++) {
            uint8_t b = 0, p = 0;
            int phy = j * 8 + k + 1;
            // A selected bit counts only if the device tables put that input on card j. Other bits
            // are dropped from the bitmap sent to the card.
            if (((bits >> k) & 1) && mox_dev_check_board_id(0, static_cast<uint8_t>(phy), &b, &p) == 0 &&
                b == j)
                valid = static_cast<uint8_t>(valid | (1 << k));
        }
        if (valid == 0)
            continue;
        uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
        // If the query fails, type stays MOX_BOARD_TYPE_UNKNOWN, so neither the single-block trim
        // nor the file path applies.
        mox_dev_board_get_type(0, j, &type);
        uint8_t data[MOX_DED_EDID_LEN];
        if (edid == nullptr) {
            if (mox_ded_get_board(0, j, data, sizeof data) != 0) {
                // A card without a usable default is skipped and the result is set to 2. The other
                // cards are still written.
                result = 2;
                continue;
            }
        } else {
            memcpy(data, edid, sizeof data);
            mox_ded_single_block_adjust(type, data);
        }
        MoxCardPipe pipe(0, j);
        if (!pipe.is_open()) {
            result = 3;
            continue;
        }
        int r = 0;
        if (is_file_type(type)) {
            for (int k = 0; k < 8; k++) {
                char path[96];
                if (!((valid >> k) & 1))
                    continue;
                port_file_path(static_cast<uint8_t>(j * 8 + k + 1), path, sizeof path);
                if (!store_file(path, data, sizeof data))
                    r = 1 + 4;
            }
        } else {
            // One call writes every bit in valid. Mode 1 tells the card protocol that the first
            // argument is a bitmap.
            r = mox_sbprtl_iedid_write(valid, 1, data, write_length(data));
            if (r != 0)
                r += 4;
        }
        pipe.close();
        MOX_LOG_DEBUG(TAG, "EDID copy multi_buffer board_%d[%02X].return =%d;", j, valid, r);
        if (r != 0) {
            // The card kept its old EDIDs: so do the sources.
            result = r;
            continue;
        }
        // Sources are recorded per input only after the whole card succeeded.
        for (int k = 0; k < 8; k++)
            if ((valid >> k) & 1)
                set_source(static_cast<uint8_t>(j * 8 + k + 1), source, data);
    }
    return result;
}

int write_many(const uint8_t* map, int len, const uint8_t* edid, uint16_t source)
{
    if (map == nullptr || len <= 0)
        return 1;
    if (len > MOX_DED_MAP_MAX)
        len = MOX_DED_MAP_MAX;
    DEVICE_BOX_TYPE box = em_box_type_16;
    // If the query leaves box unchanged, the 16-port path is used.
    mox_dev_get_boxtype(&box);
    if (box == em_box_type_64)
        return write_by_board(map, len, edid, source);
    return write_by_position(map, len, edid, source);
}

// Copies len (128 or 256) bytes into a 256-byte buffer (0xFF beyond) and
// checks (correct_mode 0) or repairs it. 0, or 1 when it cannot be used.
int prepare(const uint8_t* edid, int len, int correct_mode, uint8_t* out)
{
    // Only a whole 128- or 256-byte EDID is accepted.
    if (edid == nullptr || (len != MOX_DED_BLOCK_LEN && len != MOX_DED_EDID_LEN))
        return 1;
    // With 128 bytes, block 1 is filled with 0xFF. A write of 256 bytes then carries that padding
    // unless write_length cuts it to one block.
    memset(out, 0xFF, MOX_DED_EDID_LEN);
    memcpy(out, edid, static_cast<size_t>(len));
    // The check counts a checksum mismatch (-6) as failure. Repair mode fixes it instead. Either
    // way the result is 0 or 1.
    int r = correct_mode == 0 ? mox_ded_ediddata_is_valid(out, len) : mox_ded_ediddata_correct(out, len);
    if (r != 0)
        return 1;
    // A one-block EDID announces no extension.
    if (len == MOX_DED_BLOCK_LEN && out[kExtCount] != 0) {
        out[kExtCount] = 0;
        mox_ded_CountEDIDCRC(out, 0);
    }
    return 0;
}

const char* check_text(int r)
{
    // Text for the check's -2, -3 and -4 results. Any other code gives an empty string.
    switch (r) {
    case -2:
        return "EDID Data Length Error_0x82! \n";
    case -3:
        return "EDID Data Length Error_0x83! \n";
    case -4:
        return "EDID Don't support Block_3! \n";
    default:
        return "";
    }
}

}  // namespace

// ---- templates and checksums ---------------------------------------------

int mox_ded_CountEDIDCRC(uint8_t* edid, int block)
{
    // Only blocks 0 and 1 are handled. Other values and null give -1 and nothing is written.
    if (edid == nullptr || (block != 0 && block != 1))
        return -1;
    unsigned sum = 0;
    const uint8_t* p = edid + block * MOX_DED_BLOCK_LEN;
    for (int i = 0; i < MOX_DED_BLOCK_LEN - 1; i++)
        sum += p[i];
    // Makes the 128 bytes of the block add up to 0 mod 256. For example, a sum of 0x1234 leaves
    // 0x34 = 52, so the checksum is 204 (0xCC).
    uint8_t crc = static_cast<uint8_t>((256 - sum % 256) % 256);
    // The checksum is written into the block's last byte and also returned, so a caller can
    // compare it with the value that was there before.
    edid[block * MOX_DED_BLOCK_LEN + MOX_DED_BLOCK_LEN - 1] = crc;
    return crc;
}

int mox_ded_is_file_edid_type(uint8_t type)
{
    return is_file_type(type);
}

int mox_ded_is_single_block_type(uint8_t type)
{
    // 1 when the type's capabilities allow one EDID block, otherwise 0.
    return mox_btype_caps(type)->edid_blocks == 1 ? 1 : 0;
}

void mox_ded_single_block_adjust(uint8_t type, uint8_t* edid)
{
    // Nothing changes for multi-block types or when the count is already 0, so the checksum stays
    // as it was.
    if (edid == nullptr || !mox_ded_is_single_block_type(type) || edid[kExtCount] == 0)
        return;
    edid[kExtCount] = 0;
    mox_ded_CountEDIDCRC(edid, 0);
}

// ---- lifecycle -------------------------------------------------------------

int mox_ded_class_init()
{
    struct stat st;
    // The config directory is created only when stat fails. An EEXIST race is not treated as an
    // error.
    if (stat(MOX_DED_CFG_DIR, &st) != 0) {
        MOX_LOG_NOTICE(TAG, "MOX_DEVEDID - create dir %s;\n", MOX_DED_CFG_DIR);
        if (mkdir(MOX_DED_CFG_DIR, 0755) != 0 && errno != EEXIST)
            MOX_LOG_ERR(TAG, "MOX_DEVEDID - create dir %s failed;\n", MOX_DED_CFG_DIR);
    }
    // Starts with every record unknown, so a missing or short file cannot leave old data behind.
    memset(m_mox_ded_slot_type, 0xFF, sizeof m_mox_ded_slot_type);
    uint8_t rec[MOX_DED_TYPE_RECORDS];
    // Anything other than an exact full-size read rewrites the file with all 0xFF.
    if (load_file(MOX_DED_TYPE_FILE, rec, sizeof rec) == static_cast<int>(sizeof rec)) {
        memcpy(m_mox_ded_slot_type, rec, sizeof rec);
        return 0;
    }
    MOX_LOG_NOTICE(TAG, "MOX_DEVEDID - create file %s;\n", MOX_DED_TYPE_FILE);
    // 3 when the record file cannot be written. The in-memory record is still all 0xFF.
    return save_type_record() ? 0 : 3;
}

void mox_ded_class_destroy()
{
    memset(m_mox_ded_slot_type, 0xFF, sizeof m_mox_ded_slot_type);
}

int mox_ded_class_factory()
{
    // Forgets every recorded card type and writes that to disk. The per-port EDID files stay in
    // place.
    memset(m_mox_ded_slot_type, 0xFF, sizeof m_mox_ded_slot_type);
    return save_type_record() ? 0 : 3;
}

// ---- default EDIDs ---------------------------------------------------------

int mox_ded_get_board(uint8_t ioflag, uint8_t b, uint8_t* buf, int buflen)
{
    // Side must be 0 (input) or 1 (output), and the buffer must hold a full 256 bytes.
    if (buf == nullptr || buflen < MOX_DED_EDID_LEN || ioflag > 1 || b > MOX_DEV_TEST_BOARD)
        return 1;
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    if (mox_dev_board_get_type(ioflag, b, &type) != 0)
        return 1;
    if (type == MOX_BOARD_TYPE_UNKNOWN)
        return 2;
    // The card's type capabilities choose between the HDMI, DVI and DP templates.
    memcpy(buf, template_of(mox_btype_caps(type)->edid_template), MOX_DED_EDID_LEN);
    char name[MOX_DEV_NAME_LEN] = {};
    int len = 0;
    // With no name, the template's own monitor name and checksum stay.
    if (mox_dev_board_get_type_string(ioflag, b, name, sizeof name, &len) == 0 && name[0] != '\0') {
        uint16_t ports = 0;
        mox_dev_get_boxtype_number(&ports);
        char text[kNameEnd - kNameText + 2];
        // "XQ-nn" and at most 7 characters of the name, a line feed, blanks.
        int n = snprintf(text, sizeof text, "XQ-%02d%.7s\n", ports % 100, name);
        if (n > 0) {
            memset(buf + kNameText, ' ', kNameEnd - kNameText + 1);
            // Up to 13 bytes are copied, which fill 95 to 107. The text buffer holds 14 bytes, so
            // snprintf never truncates below that.
            memcpy(buf + kNameText, text, static_cast<size_t>(n < kNameEnd - kNameText + 1 ? n : kNameEnd - kNameText + 1));
        }
        // Only block 0 changed, so only its checksum is recomputed.
        mox_ded_CountEDIDCRC(buf, 0);
    }
    return 0;
}

int mox_ded_get_matrix(int edid_type, uint8_t* buf, int buflen)
{
    const uint8_t* t = template_of(edid_type);
    if (buf == nullptr || buflen < MOX_DED_EDID_LEN || t == nullptr)
        return 1;
    memcpy(buf, t, MOX_DED_EDID_LEN);
    uint16_t ports = 0;
    mox_dev_get_boxtype_number(&ports);
    char text[16];
    // For example, 64 ports give "XQ-6464ZJ-WM", exactly the 12 bytes copied to offsets 95 to 106.
    snprintf(text, sizeof text, "XQ-%02d%02dZJ-WM", ports % 100, ports % 100);
    memcpy(buf + kNameText, text, 12);
    buf[kNameEnd] = '\n';
    mox_ded_CountEDIDCRC(buf, 0);
    return 0;
}

int mox_ded_get_slot(uint8_t slot, uint8_t* buf, int buflen)
{
    // Slot 0 stands for the matrix itself and gets the HDMI matrix EDID. Other slots map to a side
    // and a card.
    if (slot == 0)
        return mox_ded_get_matrix(em_ded_edid_hdmi, buf, buflen);
    uint8_t io = 0, b = 0;
    if (mox_dev_get_board_fromSlot(slot, &io, &b) != 0)
        return 1;
    return mox_ded_get_board(io, b, buf, buflen);
}

// ---- reading ---------------------------------------------------------------

int mox_ded_get_inport(uint8_t in, uint8_t* buf, int buflen)
{
    if (buf == nullptr || buflen < MOX_DED_EDID_LEN)
        return 1;
    uint8_t b = 0, type = 0, cardport = 0;
    if (port_card(0, in, &b, &type, &cardport) != 0)
        return 2;
    MoxCardPipe pipe(0, b);
    if (!pipe.is_open())
        return 3;
    int r = 0;
    // File-backed inputs read their file. A missing or short file leaves 0xFF in the unread bytes
    // and still returns 0.
    if (is_file_type(type)) {
        char path[96];
        port_file_path(in, path, sizeof path);
        memset(buf, 0xFF, MOX_DED_EDID_LEN);
        load_file(path, buf, MOX_DED_EDID_LEN);
    } else {
        int len = 0;
        // Chip-backed inputs are read over the card pipe. On error the buffer is set to 0xFF and 4
        // is added to the protocol result.
        r = mox_sbprtl_iedid_read(cardport, buf, buflen, &len);
        if (r != 0) {
            memset(buf, 0xFF, MOX_DED_EDID_LEN);
            r += 4;
        }
    }
    pipe.close();
    MOX_LOG_DEBUG(TAG, "phy_id %d ;return = %d;", in, r);
    return r;
}

int mox_ded_get_outport(uint8_t out, uint8_t* buf, int buflen)
{
    if (buf == nullptr || buflen < MOX_DED_EDID_LEN)
        return 1;
    uint8_t b = 0, type = 0, cardport = 0;
    if (port_card(1, out, &b, &type, &cardport) != 0)
        return 2;
    OUTPORT_LOAD_ACT load = em_outport_load_disable;
    mox_dev_outport_get_load_active(out, &load);
    // An output with no active load reports its card's default EDID and opens no pipe. This also
    // happens when the load query fails, since load starts as disabled.
    if (load != em_outport_load_enable)
        return mox_ded_get_board(1, b, buf, buflen);
    MoxCardPipe pipe(1, b);
    if (!pipe.is_open())
        return 3;
    int len = 0;
    int r = mox_sbprtl_oedid_read(cardport, buf, buflen, &len);
    if (r != 0) {
        memset(buf, 0xFF, MOX_DED_EDID_LEN);
        r += 4;
    }
    pipe.close();
    MOX_LOG_DEBUG(TAG, "phy_id %d ;return = %d;", out, r);
    return r;
}

int mox_ded_read_upload_file(const char* name, uint8_t* buf, int buflen)
{
    if (name == nullptr || buf == nullptr || buflen < MOX_DED_EDID_LEN)
        return 1;
    size_t n = strnlen(name, MOX_DED_UPLOAD_NAME_MAX + 1);
    // A bare name: nothing outside the upload folder can be named.
    if (n < MOX_DED_UPLOAD_NAME_MIN || n > MOX_DED_UPLOAD_NAME_MAX || strchr(name, '/') != nullptr ||
        strcmp(name, "..") == 0)
        return 1;
    char path[MOX_DED_UPLOAD_NAME_MAX + 8];
    snprintf(path, sizeof path, "%s/%s", MOX_DED_UPLOAD_DIR, name);
    // A file shorter than 256 bytes leaves the rest as 0xFF. Only a failed open gives 2.
    memset(buf, 0xFF, MOX_DED_EDID_LEN);
    if (load_file(path, buf, MOX_DED_EDID_LEN) < 0) {
        MOX_LOG_ERR(TAG, "open %s failed\n", path);
        memset(buf, 0xFF, MOX_DED_EDID_LEN);
        return 2;
    }
    return 0;
}

// ---- writing one input -----------------------------------------------------

int mox_ded_inport_copy_buffer(uint8_t in, const uint8_t* edid, int len)
{
    // Exactly 256 bytes are required here. No header or checksum check is made before writing.
    if (edid == nullptr || len != MOX_DED_EDID_LEN)
        return 1;
    return write_one(in, edid, MOX_DED_SRC_BUFFER);
}

int mox_ded_inport_copy_fatherboard(uint8_t in)
{
    uint8_t b = 0, p = 0;
    // The lookup only feeds the debug log. write_one validates the port itself.
    if (in != 0 && mox_dev_check_board_id(0, in, &b, &p) == 0)
        MOX_LOG_DEBUG(TAG, "EDID copy fatherboard inport_%d:b_%d, b_p_%d; \n", in, b, p);
    return write_one(in, nullptr, MOX_DED_SRC_DEFAULT);
}

int mox_ded_inport_autocorret_copy_buffer(uint8_t in, const uint8_t* edid, int len)
{
    uint8_t data[MOX_DED_EDID_LEN];
    // Repairs a copy. The caller's edid is never modified.
    if (prepare(edid, len, 1, data) != 0)
        return 1;
    return write_one(in, data, MOX_DED_SRC_BUFFER);
}

int mox_ded_inport_autocorret_copy_outport(uint8_t in, uint8_t out)
{
    uint16_t ports = 0;
    mox_dev_get_boxtype_number(&ports);
    // Outputs run from 1 to ports + 1.
    if (out == 0 || out > ports + 1)
        return 1;
    // The output number goes into the source value, so the recorded source names the output even
    // when the card default is written.
    uint16_t source = static_cast<uint16_t>(MOX_DED_SRC_OUTPUT | out);
    OUTPORT_LOAD_ACT load = em_outport_load_disable;
    if (mox_dev_outport_get_load_active(out, &load) != 0)
        return 1;
    // With no load on the output, the input gets its own card default instead of the output's
    // EDID.
    if (load == em_outport_load_disable)
        return write_one(in, nullptr, source);
    uint8_t raw[MOX_DED_EDID_LEN], data[MOX_DED_EDID_LEN];
    if (mox_ded_get_outport(out, raw, sizeof raw) != 0)
        return 2;
    // An output EDID that cannot be repaired is not written, and the result is 1.
    if (prepare(raw, sizeof raw, 1, data) != 0)
        return 1;
    return write_one(in, data, source);
}

// ---- writing several inputs -------------------------------------------------

int mox_ded_multi_inport_copy_fatherboard(const uint8_t* map, int len)
{
    return write_many(map, len, nullptr, MOX_DED_SRC_DEFAULT);
}

int mox_ded_multi_inport_copy_buffer(const uint8_t* map, int len, const uint8_t* edid, int edidlen,
                                     int correct_mode)
{
    uint8_t data[MOX_DED_EDID_LEN];
    // prepare also rejects a null or wrong-sized EDID, so 1 covers every bad argument.
    if (map == nullptr || prepare(edid, edidlen, correct_mode, data) != 0)
        return 1;
    return write_many(map, len, data, MOX_DED_SRC_BUFFER);
}

int mox_ded_multi_inport_copy_inport(const uint8_t* map, int len, uint8_t src_in, int correct_mode)
{
    uint8_t raw[MOX_DED_EDID_LEN], data[MOX_DED_EDID_LEN];
    if (map == nullptr)
        return 1;
    // A file-backed source input with no file reads as all 0xFF. It then fails prepare on its
    // header and gives 1.
    if (mox_ded_get_inport(src_in, raw, sizeof raw) != 0)
        return 2;
    if (prepare(raw, sizeof raw, correct_mode, data) != 0)
        return 1;
    return write_many(map, len, data, MOX_DED_SRC_BUFFER);
}

int mox_ded_multi_inport_copy_slot(const uint8_t* map, int len, uint8_t slot, int correct_mode)
{
    if (map == nullptr)
        return 1;
    // Slot 0 writes each input's own card default, not the matrix EDID that mox_ded_get_slot
    // returns for slot 0.
    if (slot == 0)
        return write_many(map, len, nullptr, MOX_DED_SRC_BUFFER);
    uint8_t io = 0, b = 0;
    BOARD_ONLINE online = em_board_online_N;
    // The slot's card must be online. A lookup failure and an offline card both give 1.
    if (mox_dev_get_board_fromSlot(slot, &io, &b) != 0 || mox_dev_board_get_online(io, b, &online) != 0 ||
        online != em_board_online_Y)
        return 1;
    uint8_t raw[MOX_DED_EDID_LEN], data[MOX_DED_EDID_LEN];
    if (mox_ded_get_board(io, b, raw, sizeof raw) != 0 || prepare(raw, sizeof raw, correct_mode, data) != 0)
        return 1;
    return write_many(map, len, data, MOX_DED_SRC_BUFFER);
}

int mox_ded_multi_inport_copy_outport(const uint8_t* map, int len, uint8_t out, int correct_mode)
{
    uint16_t ports = 0;
    mox_dev_get_boxtype_number(&ports);
    if (map == nullptr || out == 0 || out > ports + 1)
        return 1;
    uint16_t source = static_cast<uint16_t>(MOX_DED_SRC_OUTPUT | out);
    OUTPORT_LOAD_ACT load = em_outport_load_disable;
    if (mox_dev_outport_get_load_active(out, &load) != 0)
        return 1;
    // Nothing connected: every input presents its own card's default.
    if (load == em_outport_load_disable)
        return write_many(map, len, nullptr, source);
    uint8_t raw[MOX_DED_EDID_LEN], data[MOX_DED_EDID_LEN];
    if (mox_ded_get_outport(out, raw, sizeof raw) != 0)
        return 2;
    if (prepare(raw, sizeof raw, correct_mode, data) != 0)
        return 1;
    return write_many(map, len, data, source);
}

int mox_ded_multi_inport_autocorret_copy_buffer(const uint8_t* map, int len, const uint8_t* edid,
                                                int edidlen)
{
    // Same as the copy with correct_mode 1: the EDID is repaired, not just checked.
    return mox_ded_multi_inport_copy_buffer(map, len, edid, edidlen, 1);
}

int mox_ded_multi_inport_autocorret_copy_inport(const uint8_t* map, int len, uint8_t src_in)
{
    return mox_ded_multi_inport_copy_inport(map, len, src_in, 1);
}

int mox_ded_multi_inport_autocorret_copy_file(const uint8_t* map, int len, const char* name)
{
    uint8_t raw[MOX_DED_EDID_LEN];
    if (map == nullptr || len <= 0)
        return 1;
    int r = mox_ded_read_upload_file(name, raw, sizeof raw);
    if (r != 0)
        return r;
    // The map is cut to MOX_DED_FILE_MAP_MAX bytes. All 256 bytes are passed on, so a 128-byte
    // file with extension count 0 is checked as one block, and with count 1 it fails on the 0xFF
    // block.
    return mox_ded_multi_inport_copy_buffer(map, len < MOX_DED_FILE_MAP_MAX ? len : MOX_DED_FILE_MAP_MAX,
                                            raw, sizeof raw, 1);
}

// ---- card type record -------------------------------------------------------

int mox_ded_update_inputcard_port_edidfile(uint8_t b, uint8_t type)
{
    if (b >= MOX_DED_TYPE_RECORDS)
        return 1;
    // An unchanged type neither saves nor touches any port file.
    if (m_mox_ded_slot_type[b] == type)
        return 0;
    m_mox_ded_slot_type[b] = type;
    int result = save_type_record() ? 0 : 3;
    // The record is saved first. Port files are made only for file-backed types on boards up to
    // the test board.
    if (!is_file_type(type) || b > MOX_DEV_TEST_BOARD)
        return result;
    uint8_t data[MOX_DED_EDID_LEN];
    // The default comes from the type that mox_dev_board_get_type reports now, not from the type
    // argument.
    if (mox_ded_get_board(0, b, data, sizeof data) != 0)
        return 3;
    uint8_t n = 0;
    mox_dev_board_get_port_number(0, b, &n);
    for (uint8_t p = 0; p < n; p++) {
        uint8_t phy = 0;
        // Ports without a physical input number get no file.
        if (mox_dev_inport_get_phy_id(b, p, &phy) != 0 || phy == 0)
            continue;
        MOX_LOG_NOTICE(TAG, "start to creat in_card_id=%d  in_%d.edid file", b, phy);
        char path[96];
        port_file_path(phy, path, sizeof path);
        if (!store_file(path, data, sizeof data))
            result = 3;
    }
    return result;
}

uint8_t mox_ded_get_inputcard_type_record(uint8_t b)
{
    // Indices past the record give 0xFF, the same as an unknown type.
    return b < MOX_DED_TYPE_RECORDS ? m_mox_ded_slot_type[b] : 0xFF;
}

// ---- checking and repairing -------------------------------------------------

int mox_ded_ediddata_is_valid(uint8_t* edid, int size)
{
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid == nullptr || (size != MOX_DED_BLOCK_LEN && size != MOX_DED_EDID_LEN))
        return -1;
    if (memcmp(edid, kHeader, sizeof kHeader) != 0) {
        MOX_LOG_WARN(TAG, "EDID Data Header Error! \n");
        return -1;
    }
    // Two or more extensions give -4 before anything else is checked, so repair can bring the
    // count to 0 or 1.
    if (edid[kExtCount] >= 2) {
        MOX_LOG_WARN(TAG, "%s", check_text(-4));
        return -4;
    }
    // A 256-byte buffer is checked as two blocks only when byte 126 announces one extension.
    int blocks = (size == MOX_DED_EDID_LEN && edid[kExtCount] == 1) ? 2 : 1;
    // Bytes 54 and 55 are the first descriptor's pixel clock. Both zero means no preferred timing,
    // and repair cannot fix that.
    if (edid[54] == 0 && edid[55] == 0) {
        MOX_LOG_WARN(TAG, "EDID Video Information Error_0x36_0x37! \n");
        return -1;
    }
    if (blocks == 2) {
        // Block 1 must start with the CEA extension tag 0x02 and revision 0x03. Otherwise the data
        // is given up on.
        if (edid[128] != 0x02 || edid[129] != 0x03) {
            MOX_LOG_WARN(TAG, "EDID Date cant be recover!\n ");
            return -1;
        }
        // Byte 130 is where the timing descriptors start inside block 1. It must lie between 4 and
        // 109.
        if (edid[130] < 4 || edid[130] >= 110) {
            MOX_LOG_WARN(TAG, "%s", check_text(-2));
            return -2;
        }
        // Bit 3 of byte 131 set means a native-descriptor count of 8 or more in the low nibble.
        if (edid[131] & 0x08) {
            MOX_LOG_WARN(TAG, "%s", check_text(-3));
            return -3;
        }
        // Byte 254 of the buffer is byte 126 of block 1, which must be 0 here.
        if (edid[254] != 0) {
            MOX_LOG_WARN(TAG, "%s", check_text(-4));
            return -4;
        }
    }
    int result = 0;
    for (int k = 0; k < blocks; k++) {
        uint8_t stored = edid[k * MOX_DED_BLOCK_LEN + MOX_DED_BLOCK_LEN - 1];
        // Computing the checksum also writes it. A mismatch is reported as -6, yet the buffer
        // leaves with correct checksums.
        if (mox_ded_CountEDIDCRC(edid, k) != stored) {
            MOX_LOG_WARN(TAG, "EDID Data Block_%d Redun Error! \n", k + 1);
            result = -6;
        }
    }
    return result;
}

int mox_ded_ediddata_correct(uint8_t* edid, int size)
{
    int last = 0;
    // Each round checks and fixes one fault. Up to kRepairRounds rounds run before giving up.
    for (int round = 0; round < kRepairRounds; round++) {
        int r = mox_ded_ediddata_is_valid(edid, size);
        if (r == 0) {
            // A single block cannot carry the extension it announces.
            if (size == MOX_DED_BLOCK_LEN && edid[kExtCount] != 0) {
                edid[kExtCount] = 0;
                mox_ded_CountEDIDCRC(edid, 0);
            }
            return 0;
        }
        // A fault that the previous step did not remove will not go away.
        if (r == -1 || r == last)
            return -1;
        last = r;
        switch (r) {
        case -4:
            if (size == MOX_DED_BLOCK_LEN) {
                // One block: the extension count is cleared and block 0 re-summed below.
                edid[kExtCount] = 0;
            } else {
                // Two blocks: one extension is announced and block 1 byte 126 is cleared. Block 1
                // is re-summed here and block 0 below.
                edid[kExtCount] = 1;
                edid[254] = 0;
                mox_ded_CountEDIDCRC(edid, 1);
            }
            mox_ded_CountEDIDCRC(edid, 0);
            break;
        case -3: {
            // The count becomes how many 18-byte descriptors fit from byte 130's offset to the end
            // of block 1. For example, 4 gives 123 / 18 = 6. The flag bits in the high nibble are
            // kept.
            int n = (127 - edid[130]) / 18;
            edid[131] = static_cast<uint8_t>((edid[131] & 0xF0) | (n & 0x0F));
            mox_ded_CountEDIDCRC(edid, 1);
            break;
        }
        case -2: {
            // The first byte below 32 ends the CEA data blocks: the DTDs start there.
            int pos = 132;
            bool found = false;
            // Each data block header carries its payload length in the low 5 bits. For example,
            // 0x45 at 132 moves to 138. If byte 138 is 0x01, the offset becomes 10.
            while (pos <= 236) {
                if (edid[pos] < 32) {
                    found = true;
                    break;
                }
                pos += (edid[pos] & 0x1F) + 1;
            }
            // With no end found by byte 236, no offset can be set and the repair stops with -1.
            if (!found)
                return -1;
            edid[130] = static_cast<uint8_t>(pos - 128);
            mox_ded_CountEDIDCRC(edid, 1);
            break;
        }
        default:
            // -6: the check has rewritten the checksums already.
            break;
        }
    }
    // All rounds used without a clean check.
    return -1;
}
