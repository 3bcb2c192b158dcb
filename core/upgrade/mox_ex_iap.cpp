// Second-generation QMPT containers.
//
// Sections: container; segments; job; core and panel; cards; chip transfer.
#include "mox_ex_iap.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mox_device.h"
#include "mox_hwwait.h"
#include "mox_iap.h"
#include "mox_log.h"
#include "mox_subprotocol.h"

// Log tag shared by every debug message below.
#define EX_TAG "ex_iap"

namespace {

// Piece size for copying bodies; a body longer than 63 bytes therefore has both checksum bytes, 62
// and 63, in its first piece.
const size_t k_copy_piece = 256;
// Offset inside each body of its stored 16-bit checksum, high byte first; copy_body zeroes these
// two bytes before it sums.
const int k_csum_at = 62;
// Three-byte reply the card must give to the fixed segment and to each custom segment sent by the
// check step.
const uint8_t k_seg_ok[3] = {0x05, 0xFA, 0x01};
// Reply awaited after the last packet is acknowledged and before the reset command.
const uint8_t k_verdict[3] = {0x02, 0xFA, 0x00};
// Reply awaited after the reset and the wait read from fixed-segment bytes 18 and 19.
const uint8_t k_verdict2[3] = {0x06, 0xFA, 0x00};
// First two bytes of a packet acknowledgement; send_chip_packet refuses replies without them.
const uint8_t k_bag_ack_id = 0x2F;
const uint8_t k_bag_ack_len = 0x05;
// How many times one packet is sent while the card acknowledges it with a status other than done.
const int k_packet_sends = 4;
// Packet length used whenever the card does not confirm the larger buffer.
const int k_small_packet = MOX_IAP_PACKET_LEN;

// Reads four bytes as a big-endian value: 00 00 01 02 gives 258.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Size of the open file taken from its descriptor, or -1 when fstat fails; the stream position
// does not move.
long file_size(FILE* f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

// Path of sub-file k, numbered from 1: for the name "a.qmpt" and k 2 it is the temporary directory
// followed by "/a.qmpt-2".
std::string sub_path(const IAP_CMD_INFO* rec, int k)
{
    return std::string(MOX_IAP_TMP_DIR "/") + rec->name + "-" + std::to_string(k);
}

// Copies one body of size bytes into the sub-file at out, zeroing the stored
// checksum; false on a short body or a checksum mismatch.
bool copy_body(FILE* in, FILE* out, unsigned long size, const uint8_t size_bytes[4])
{
    // Running sum of every body byte, wrapping at 65536, with the two checksum bytes counted as
    // zero.
    uint16_t sum = 0;
    uint16_t stored = 0;
    // The sub-file starts with the same four size bytes as the container, so
    // mox_ex_iap_analyse_segment can check them against the sub-file's own length.
    if (fwrite(size_bytes, 1, 4, out) != 4)
        return false;
    unsigned long done = 0;
    uint8_t piece[k_copy_piece];
    while (done < size) {
        size_t want = size - done < k_copy_piece ? size - done : k_copy_piece;
        // A short read means the container ended early; the caller then removes the partial
        // sub-file.
        if (fread(piece, 1, want, in) != want)
            return false;
        if (done == 0) {
            // The first piece always holds bytes 62 and 63: bodies exceed 70.
            stored = static_cast<uint16_t>((piece[k_csum_at] << 8) | piece[k_csum_at + 1]);
            piece[k_csum_at] = 0;
            piece[k_csum_at + 1] = 0;
        }
        for (size_t i = 0; i < want; ++i)
            sum = static_cast<uint16_t>(sum + piece[i]);
        if (fwrite(piece, 1, want, out) != want)
            return false;
        done += want;
    }
    if (stored == 0)
        stored = 1;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]filerong_count = 0x%04X; filerong = 0x%04X; \n", __func__, sum, stored);
    return sum == stored;
}

// Walks a block's custom segment chain: block holds len bytes starting at
// file offset at; the chain starts at first. Stores length-byte offsets.
void walk_chain(const std::vector<uint8_t>& block, size_t first, unsigned long at, IAP_PROGRAM_SEGMENT* seg)
{
    // Each custom segment is a length byte followed by that many bytes.
    size_t pos = first;
    // The block's last byte is never read as a length: mox_ex_iap_analyse_segment reads it as the
    // flag for a further block.
    while (pos + 1 < block.size()) {
        // Segments beyond MOX_EX_IAP_CUS_MAX are not recorded, but the walk still steps over them
        // to the end of the block.
        if (seg->cus_segment_number < MOX_EX_IAP_CUS_MAX) {
            // at + pos is the offset of the length byte within the sub-file; the check step later
            // seeks there and reads the length again.
            seg->cus_segment_offset[seg->cus_segment_number] = at + pos;
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]cus_segment_offset[%d] = %ld \n", __func__,
                          seg->cus_segment_number, static_cast<long>(at + pos));
            seg->cus_segment_number++;
        }
        // Example: a length byte of 3 at pos 20 moves pos to 24, the next length byte.
        pos += 1 + block[pos];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Container

int mox_ex_iap_update_file(FILE* f)
{
    // Checks only the leading mark: 0 for a second-generation container, -3 when the mark is short
    // or differs.
    if (f == nullptr)
        return -1;
    char mark[MOX_EX_IAP_MARK_LEN];
    // Rewound both before and after, so the caller reads from the start of the file whatever the
    // result.
    rewind(f);
    size_t n = fread(mark, 1, sizeof mark, f);
    rewind(f);
    if (n != sizeof mark || memcmp(mark, MOX_EX_IAP_MARK, sizeof mark) != 0)
        return -3;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]this is GEN_2 QMPT File;\n", __func__);
    return 0;
}

int mox_ex_iap_analyse_subfile(IAP_CMD_INFO* rec)
{
    if (rec == nullptr)
        return -1;
    // Reset first, so a failure before any body leaves the record with no sub-files.
    rec->subfile_number = 0;
    if (!mox_iap_name_is_safe(rec->name))
        return -1;
    std::string path = std::string(MOX_IAP_TMP_DIR "/") + rec->name;
    // "b" opens in binary mode and "e" asks for close-on-exec.
    FILE* in = fopen(path.c_str(), "rbe");
    if (in == nullptr)
        return -1;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Check File Flag \n", __func__);
    long total = file_size(in);
    char mark[MOX_EX_IAP_MARK_LEN];
    if (fread(mark, 1, sizeof mark, in) != sizeof mark || memcmp(mark, MOX_EX_IAP_MARK, sizeof mark) != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Check File Flag Error! \n", __func__);
        fclose(in);
        return -3;
    }
    // Tracks the file offset just past what has been read, which bounds the next body size.
    long at = MOX_EX_IAP_MARK_LEN;
    // Bodies follow one another; the loop ends at end of file, at a size out of bounds or at the
    // first failed copy, and keeps the sub-files made before that point.
    for (;;) {
        uint8_t sb[4];
        if (fread(sb, 1, 4, in) != 4)
            break;
        at += 4;
        unsigned long size = be32(sb);
        // A size past the end of the container is a short body: no sub-file
        // is made from it.
        if (size <= MOX_EX_IAP_BODY_MIN || size > static_cast<unsigned long>(total - at))
            break;
        int k = rec->subfile_number + 1;
        std::string sp = sub_path(rec, k);
        // Any earlier sub-file with this number is removed first, because "x" makes fopen fail on
        // an existing file.
        unlink(sp.c_str());
        FILE* out = fopen(sp.c_str(), "wbxe");
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]subFile[%s] \n", __func__, sp.c_str());
        if (out == nullptr)
            break;
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]subFile size = %ld \n", __func__, static_cast<long>(size));
        bool ok = copy_body(in, out, size, sb);
        // A failed close counts as a failed copy, since buffered bytes may not have reached the
        // file.
        if (fclose(out) != 0)
            ok = false;
        if (!ok) {
            mox_hwwait_us(100);
            unlink(sp.c_str());
            break;
        }
        // Moves past the body, so the next size is bounded by what really remains.
        at += static_cast<long>(size);
        // Counted only after a body is copied and checked, so subfile_number is the count of good
        // sub-files, numbered from 1 without gaps.
        rec->subfile_number = k;
    }
    fclose(in);
    // Returns 0 even when no sub-file was made; callers look at subfile_number instead.
    return 0;
}

// ---------------------------------------------------------------------------
// Segments

int mox_ex_iap_analyse_segment(FILE* f, IAP_PROGRAM_SEGMENT* seg)
{
    if (f == nullptr || seg == nullptr)
        return -1;
    // Zeroed so that the custom count, the offsets and the lengths start from 0 on every parse.
    memset(seg, 0, sizeof *seg);
    rewind(f);
    long total = file_size(f);
    uint8_t b4[4];
    if (fread(b4, 1, 4, f) != 4)
        return -2;
    // A sub-file is four size bytes plus exactly that many body bytes, as
    // mox_ex_iap_analyse_subfile writes it.
    unsigned long size = be32(b4);
    // The body is the rest of the sub-file.
    if (size < MOX_EX_IAP_BODY_MIN || static_cast<long>(size) != total - 4)
        return -3;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]subFile size = %ld \n", __func__, static_cast<long>(size));
    seg->program_size = size;
    int l = fgetc(f);
    // The first block must be longer than the fixed segment, so that it holds the fixed part and a
    // final flag byte.
    if (l == EOF || l <= MOX_EX_IAP_FIX_LEN)
        return -4;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Segment_1 size = %d \n", __func__, l);
    std::vector<uint8_t> block(static_cast<size_t>(l));
    // File offset of the first block's data: four size bytes plus its length byte.
    unsigned long at = 5;
    if (fread(block.data(), 1, block.size(), f) != block.size())
        return -5;
    memcpy(seg->fix_segment, block.data(), MOX_EX_IAP_FIX_LEN);
    // Custom segments in the first block start right after the fixed segment.
    walk_chain(block, MOX_EX_IAP_FIX_LEN, at, seg);
    at += block.size();
    // A non-zero last byte means another block follows, led by its own length byte; a zero ends
    // the chain.
    while (block.back() != 0) {
        int m = fgetc(f);
        if (m == EOF)
            return -6;
        at += 1;
        // A zero-length further block is refused, so block.back() is never called on an empty
        // vector.
        if (m == 0)
            return -7;
        block.assign(static_cast<size_t>(m), 0);
        if (fread(block.data(), 1, block.size(), f) != block.size())
            return -7;
        walk_chain(block, 0, at, seg);
        at += block.size();
    }
    // The four-byte data length comes right after the last block, and the data follows it.
    seg->program_data_start = at + 4;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]program_data_start = %ld \n", __func__,
                  static_cast<long>(seg->program_data_start));
    if (fread(b4, 1, 4, f) != 4)
        return -8;
    seg->program_data_len = be32(b4);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]program_data_len = %ld \n", __func__,
                  static_cast<long>(seg->program_data_len));
    // Sum of all remaining bytes, mod 65536; it becomes program_data_reng, which the chip transfer
    // sends to the card with the size.
    uint16_t sum = 0;
    unsigned long count = 0;
    uint8_t buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; ++i)
            sum = static_cast<uint16_t>(sum + buf[i]);
        count += got;
    }
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]program_data_len_read = %ld \n", __func__, static_cast<long>(count));
    // The data must run exactly to the end of the sub-file; any other count than the length field
    // gives is refused.
    if (count != seg->program_data_len)
        return -9;
    seg->program_data_reng = sum;
    return 0;
}

// Code 1 means a null argument and code 2 an open failure; every other code comes from
// mox_ex_iap_analyse_segment.
int mox_ex_iap_get_upfile_infor(const char* path, IAP_PROGRAM_SEGMENT* seg)
{
    if (path == nullptr || seg == nullptr)
        return 1;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr)
        return 2;
    int r = mox_ex_iap_analyse_segment(f, seg);
    fclose(f);
    return r;
}

// Sum of fixed-segment bytes 8 and 9; mox_ex_iap_signal_board_process picks the transfer by the
// values 1 and 2.
int mox_ex_iap_platform(const IAP_PROGRAM_SEGMENT* seg)
{
    return seg->fix_segment[8] + seg->fix_segment[9];
}

// Fixed-segment bytes 14 to 17, read big-endian.
uint32_t mox_ex_iap_start_address(const IAP_PROGRAM_SEGMENT* seg)
{
    return be32(seg->fix_segment + 14);
}

// ---------------------------------------------------------------------------
// Job

int mox_ex_iap_process(IAP_CMD_INFO* rec)
{
    if (rec == nullptr)
        return -1;
    std::string path = std::string(MOX_IAP_TMP_DIR "/") + rec->name;
    // The name is checked before any file is touched; the path built above stays unused when it is
    // refused.
    if (!mox_iap_name_is_safe(rec->name))
        return -1;
    struct stat st;
    // The container counts only as a regular file whose size equals the announced filesize, so a
    // partial upload is never split.
    bool whole = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<unsigned long>(st.st_size) == rec->filesize;
    if (whole)
        mox_ex_iap_analyse_subfile(rec);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]IAP file [%s];\n", __func__, path.c_str());
    // The container is removed on every path past the name check, whether it was split or not.
    unlink(path.c_str());
    if (!whole || rec->subfile_number == 0)
        return -3;
    // The dispatcher holds the upgrade-running flag for the whole job.
    int result;
    // Core and keyboard take the single sub-file, the three named slots after them return fixed
    // negative codes, and any other slot goes to the cards when it is in range.
    switch (rec->slot_id) {
    case MOX_IAP_SLOT_CORE:
        result = mox_ex_iap_update_core(rec);
        break;
    case MOX_IAP_SLOT_KEYBOARD:
        result = mox_ex_iap_update_keyboard(rec);
        break;
    case MOX_IAP_SLOT_NOTHING:
        result = -10;
        break;
    case MOX_IAP_SLOT_ARM:
        result = -11;
        break;
    case MOX_IAP_SLOT_EDID:
        result = -12;
        break;
    default:
        if ((rec->slot_id >= 1 && rec->slot_id <= MOX_IAP_SLOT_CARD_LAST) || rec->slot_id == MOX_IAP_SLOT_ALL)
            result = mox_ex_iap_subboard_process(rec);
        else
            result = -2;
        // Progress 255 is reported only after card jobs and out-of-range slots, never for the
        // named slots above.
        mox_iap_upprogress_info(255);
        break;
    }
    // Every sub-file is removed after the job, counting down from the highest number.
    for (int k = rec->subfile_number; k >= 1; --k)
        unlink(sub_path(rec, k).c_str());
    return result;
}

// ---------------------------------------------------------------------------
// Core and panel

namespace {
// Checks the single sub-file for the main board and extracts its program
// data to out: 0, or a non-zero code (nothing extracted).
int extract_main(IAP_CMD_INFO* rec, bool keyboard, const char* out)
{
    if (rec == nullptr)
        return 1;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]iap_info->subfile_number = %d \n", __func__, rec->subfile_number);
    // The main board takes exactly one sub-file; none or several gives code 2.
    if (rec->subfile_number != 1)
        return 2;
    std::string sp = sub_path(rec, 1);
    FILE* f = fopen(sp.c_str(), "rbe");
    if (f == nullptr)
        return 3;
    IAP_PROGRAM_SEGMENT seg;
    if (mox_ex_iap_analyse_segment(f, &seg) != 0) {
        fclose(f);
        return 4;
    }
    const uint8_t* fx = seg.fix_segment;
    int check;
    // Panel check: bytes 8 and 9 must both be zero and bytes 14 to 17 must add up to 201. Core
    // check: these six bytes are unsigned, so a zero sum means each one is zero, that is platform
    // 0 and start address 0.
    if (keyboard)
        check = (fx[8] | fx[9]) != 0 ? 1 : (fx[14] + fx[15] + fx[16] + fx[17] == 201 ? 0 : 1);
    else
        check = fx[8] + fx[9] + fx[14] + fx[15] + fx[16] + fx[17];
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]CoreVeve Check i = %d \n", __func__, check);
    int r = check == 0 ? 0 : 5;
    if (r == 0) {
        // Removed first, so no stale image is left behind if the open fails.
        unlink(out);
        FILE* o = fopen(out, "wbe");
        // The copy starts at the program data, past the size, the segment chain and the data
        // length field.
        if (o == nullptr || fseek(f, static_cast<long>(seg.program_data_start), SEEK_SET) != 0) {
            r = 6;
        } else {
            uint8_t buf[128];
            unsigned long left = seg.program_data_len;
            while (left > 0 && r == 0) {
                size_t want = left < sizeof buf ? left : sizeof buf;
                // A short read or write sets code 6, which ends the loop.
                if (fread(buf, 1, want, f) != want || fwrite(buf, 1, want, o) != want)
                    r = 6;
                left -= want;
            }
        }
        if (o != nullptr && fclose(o) != 0)
            r = 6;
        // A partial image is removed, so the installer never sees half a file.
        if (r != 0)
            unlink(out);
    }
    fclose(f);
    mox_hwwait_us(100);
    return r;
}
}  // namespace

// A main-board image that fails its check is never installed nor answered
// as success.
int mox_ex_iap_update_core(IAP_CMD_INFO* rec)
{
    if (extract_main(rec, false, MOX_EX_IAP_CORE_NEW) != 0)
        return -1;
    // Success here is 1, where mox_ex_iap_update_keyboard answers 0.
    return mox_iap_update_core(MOX_EX_IAP_CORE_NEW) == 0 ? 1 : -1;
}

int mox_ex_iap_update_keyboard(IAP_CMD_INFO* rec)
{
    if (extract_main(rec, true, MOX_EX_IAP_KEYBOARD_NEW) != 0)
        return -1;
    return mox_iap_update_keyboard(MOX_EX_IAP_KEYBOARD_NEW) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Cards

int mox_ex_iap_subboard_process(IAP_CMD_INFO* rec)
{
    // app_flag must be 0 or 1; any other value is refused before a card is touched.
    if (rec == nullptr || rec->subfile_number < 1 || (rec->app_flag != 0 && rec->app_flag != 1))
        return -1;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]iap_info->subfile_number = %d \n", __func__, rec->subfile_number);
    // Every sub-file in order on one card, stopping at the first failure.
    return mox_iap_subboard_each(
        rec,
        [](uint8_t io, uint8_t b, int type, uint16_t ver, void* ctx) {
            // ctx is the record passed as the last argument below.
            IAP_CMD_INFO* r = static_cast<IAP_CMD_INFO*>(ctx);
            int res = 0;
            // Every sub-file, 1 to subfile_number, goes to this card in turn; the first non-zero
            // result stops the rest.
            for (int k = 1; k <= r->subfile_number && res == 0; ++k)
                res = mox_ex_iap_signal_board_process(io, b, type, ver, sub_path(r, k).c_str());
            return res;
        },
        rec);
}

int mox_ex_iap_signal_board_process(uint8_t ioflag, uint8_t b, int f_type, uint16_t f_version, const char* path)
{
    if (path == nullptr)
        return -1;
    // ioflag must be 0 or 1, and boards numbered above MOX_DEV_TEST_BOARD are refused.
    if (ioflag > 1 || b > MOX_DEV_TEST_BOARD)
        return -2;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]UP IO_%d, BOARD_%d;\n", __func__, ioflag, b);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]iap file [%s];\n", __func__, path);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]UP_FILE TYPE_%d, VERSION_0x%04X; \n", __func__, f_type, f_version);
    uint8_t type = 0;
    uint16_t ver = 0;
    // The return values are ignored; type and version keep their zero start when a call leaves
    // them unset.
    mox_dev_board_get_type(ioflag, b, &type);
    mox_dev_board_get_version(ioflag, b, &ver);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]b_type_%d, b_version_0x%04X;\n", __func__, type, ver);
    // The file must match the board's type and be at least as new; an equal version is accepted.
    if (type != f_type || f_version < ver)
        return -3;
    struct Ctx {
        const char* path;
        IAP_PROGRAM_SEGMENT seg;
    } ctx;
    ctx.path = path;
    // One parse feeds both the choice of transfer and the transfer itself through ctx.
    int i = mox_ex_iap_get_upfile_infor(path, &ctx.seg);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Sig_SUBBoard Process i = %d \n", __func__, i);
    if (i != 0)
        return -4;
    int platform = mox_ex_iap_platform(&ctx.seg);
    uint32_t addr = mox_ex_iap_start_address(&ctx.seg);
    // Platform 1 with start address 0 takes the first-generation transfer, platform 2 with a
    // non-zero address takes the chip transfer, and any other pair is refused with -4.
    if (platform == 1 && addr == 0)
        return mox_iap_card_program(
            ioflag, b, [](void* c) {
                // The lambdas capture nothing, so they convert to plain function pointers and get
                // their state through ctx.
                Ctx* x = static_cast<Ctx*>(c);
                return mox_ex_iap_update_subboard(x->path, &x->seg);
            },
            &ctx, true);
    if (platform == 2 && addr != 0)
        return mox_iap_card_program(
            ioflag, b, [](void* c) {
                Ctx* x = static_cast<Ctx*>(c);
                return mox_ex_iap_update_subboard_chip(x->path, &x->seg);
            },
            &ctx, false);
    return -4;
}

int mox_ex_iap_update_subboard(const char* path, IAP_PROGRAM_SEGMENT* seg)
{
    if (path == nullptr || seg == nullptr)
        return -1;
    // The first-generation transfer takes a file of program data: it gets
    // one beside the sub-file, removed whatever happens.
    std::string data = std::string(path) + ".bin";
    FILE* in = fopen(path, "rbe");
    if (in == nullptr) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]open iap file failed;\n", __func__);
        return -5;
    }
    // Any older data file is removed first, because "x" refuses to overwrite.
    unlink(data.c_str());
    FILE* out = fopen(data.c_str(), "wbxe");
    // The copy starts only if the output opened and the input reached program_data_start.
    bool ok = out != nullptr && fseek(in, static_cast<long>(seg->program_data_start), SEEK_SET) == 0;
    uint8_t buf[512];
    unsigned long left = seg->program_data_len;
    while (ok && left > 0) {
        size_t want = left < sizeof buf ? left : sizeof buf;
        // Copied in 512-byte pieces; any short read or write ends the copy and leaves r at -5.
        ok = fread(buf, 1, want, in) == want && fwrite(buf, 1, want, out) == want;
        left -= want;
    }
    if (out != nullptr && fclose(out) != 0)
        ok = false;
    fclose(in);
    int r = -5;
    if (ok) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]check upfile(%s), size %ld(BYTE), rong %d; \n", __func__, path,
                      static_cast<long>(seg->program_data_len), seg->program_data_reng);
        r = mox_iap_update_subboard(data.c_str());
    }
    unlink(data.c_str());
    return r;
}

// ---------------------------------------------------------------------------
// Chip transfer

int mox_ex_iap_update_subchip_set_uartspeed(long speed)
{
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Set Speed = %ld; \n", __func__, speed);
    // Protocol id for the requested speed, compared with the ids the card reports.
    int id = mox_sbptrl_update_get_uart_speed_id(speed);
    uint8_t ids[32];
    int len = 0;
    if (mox_sbptrl_update_get_uart_speed(ids, sizeof ids, &len) != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card don't support 20-0A-00; \n", __func__);
        return 1;
    }
    if (len < 1) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card reply 20-0A-00, getlen < 1; \n", __func__);
        return 2;
    }
    // A match in the first reply byte returns 0 with nothing sent; only the bytes after it are
    // searched as offered speeds.
    if (ids[0] == id)
        return 0;
    bool listed = false;
    for (int i = 1; i < len; ++i)
        listed = listed || ids[i] == id;
    if (!listed) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card don't support speed_%ld; \n", __func__, speed);
        return 3;
    }
    // The card is switched before the host's own UART, so this request still goes out at the old
    // speed.
    if (mox_sbptrl_update_set_uart_speed(static_cast<uint8_t>(id)) != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card don't support 20-0A-01; \n", __func__);
        return 4;
    }
    if (mox_sbprtl_class_set_uartspeed(speed) != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Inter UART set speed_%ld failed! \n", __func__, speed);
        return 5;
    }
    return 0;
}

// Returns the packet length to use: the requested data size plus five when the card lists that
// buffer, otherwise k_small_packet.
long mox_ex_iap_update_subchip_set_packetsize(long size)
{
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Set PacketSize = %ld; \n", __func__, size);
    uint8_t ids[32];
    int len = 0;
    if (mox_sbptrl_update_get_buffer_size(ids, sizeof ids, &len) != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card don't support 20-08-00; \n", __func__);
        return k_small_packet;
    }
    if (len < 1) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card reply 20-08-00, getlen < 1; \n", __func__);
        return k_small_packet;
    }
    int want = mox_sbptrl_update_get_uart_buffer_size_id(size);
    bool listed = false;
    // An id counts only when it equals the requested id and maps back to exactly the requested
    // size.
    for (int i = 0; i < len; ++i)
        listed = listed || (ids[i] == want && mox_sbptrl_update_get_uart_buffer_size_value(ids[i]) == size);
    if (!listed) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module card don't support buffer_size_%ld; \n", __func__, size);
        return k_small_packet;
    }
    // Five bytes of framing: four for the packet number and one for the checksum, so a size of
    // 1024 gives 1029. A listed size not above k_small_packet still gives k_small_packet.
    return size > k_small_packet ? size + 5 : k_small_packet;
}

int mox_ex_iap_updata_subboard_chip_check(FILE* f, IAP_PROGRAM_SEGMENT* seg)
{
    if (f == nullptr || seg == nullptr)
        return 1;
    uint8_t msg[1 + 127];
    uint8_t reply[16];
    int len = 0;
    // Sub-command byte 0x05 leads every segment message, with the segment bytes after it.
    msg[0] = 0x05;
    memcpy(msg + 1, seg->fix_segment, MOX_EX_IAP_FIX_LEN);
    if (mox_sbptrl_bypass_cmd(0x20, msg, 1 + MOX_EX_IAP_FIX_LEN, reply, sizeof reply, &len) != 0)
        return 2;
    if (len != 3)
        return 3;
    if (memcmp(reply, k_seg_ok, 3) != 0)
        return 4;
    // Custom segments are read again from the file at the offsets stored by the parse, each as a
    // length byte and its bytes.
    for (int i = 0; i < seg->cus_segment_number; ++i) {
        if (fseek(f, static_cast<long>(seg->cus_segment_offset[i]), SEEK_SET) != 0)
            return 5;
        int c = fgetc(f);
        if (c == EOF)
            return 5;
        // msg holds one command byte plus at most 127 more, so a longer segment is refused.
        if (c == 0 || c > 127)
            return 6;
        if (fread(msg + 1, 1, static_cast<size_t>(c), f) != static_cast<size_t>(c))
            return 7;
        if (mox_sbptrl_bypass_cmd(0x20, msg, 1 + c, reply, sizeof reply, &len) != 0)
            return 8;
        if (len != 3)
            return 9;
        if (memcmp(reply, k_seg_ok, 3) != 0)
            return 10;
    }
    return 0;
}

// Packet layout: a four-byte big-endian number, then n_len - 5 data bytes padded with zeros, then
// a one-byte sum of the data area. With n_len 1029 there are 1024 data bytes and the sum sits at
// index 1028.
void mox_ex_iap_build_packet(uint32_t n, const uint8_t* data, long len, uint8_t* out, long n_len)
{
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    long room = n_len - 5;
    memset(out + 4, 0, static_cast<size_t>(room));
    // Data longer than the room is cut to fit; null or empty data gives an all-zero data area with
    // a sum of 0.
    if (data != nullptr && len > 0)
        memcpy(out + 4, data, static_cast<size_t>(len < room ? len : room));
    uint8_t sum = 0;
    for (long i = 4; i < n_len - 1; ++i)
        sum = static_cast<uint8_t>(sum + out[i]);
    // The sum wraps at 256; the zero padding adds nothing to it.
    out[n_len - 1] = sum;
}

namespace {
int send_chip_packet(const uint8_t* pkt, long n_len, uint32_t n)
{
    // The same packet is sent again when the card acknowledges it with a status other than done.
    for (int sends = 0; sends < k_packet_sends; ++sends) {
        uint8_t reply[16];
        int len = 0;
        int r = mox_sbptrl_update_bag(pkt, static_cast<int>(n_len), reply, sizeof reply, &len);
        if (r != 0) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]mox_iaptool Put file_packet[%ld] to sub_board. ret_%d\n",
                          __func__, static_cast<long>(n), r);
            return 1;
        }
        // The reply must hold at least seven bytes: id, length, status and a four-byte echo of the
        // packet number.
        if (len < 7 || reply[0] != k_bag_ack_id || reply[1] != k_bag_ack_len) {
            MOX_LOG_DEBUG(EX_TAG,
                          "ex_iap  func=[%s]mox_iaptool Put file_packet[%ld] to sub_board. reply is not packet cmd! \n",
                          __func__, static_cast<long>(n));
            return 2;
        }
        // The echoed number must equal the number sent, so an acknowledgement meant for another
        // packet is refused.
        if (be32(reply + 3) != n) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]mox_iaptool Put file_packet[%ld] to sub_board. packet id error!\n",
                          __func__, static_cast<long>(n));
            return 3;
        }
        // Any other status falls through to another send of this packet.
        if (reply[2] == MOX_SBPRTL_DONE)
            return 0;
    }
    // Code 4 after k_packet_sends acknowledgements without done.
    return 4;
}

// The transfer proper, on a line already negotiated: the result of
// mox_ex_iap_update_subboard_chip.
int chip_transfer(FILE* f, const char* path, IAP_PROGRAM_SEGMENT* seg, long n_len)
{
    int hs = mox_ex_iap_updata_subboard_chip_check(f, seg);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]mox_ex_iap_updata_subboard_chip_check() = %d \n", __func__, hs);
    if (hs != 0)
        return -6;
    unsigned long size = seg->program_data_len;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]check upfile(%s), size %ld(BYTE), rong %d; \n", __func__, path,
                  static_cast<long>(size), seg->program_data_reng);
    long room = n_len - 5;
    // Progress steps once every per_step packets. For example, 1,024,000 bytes at 1024 bytes per
    // packet is 1000 packets, so per_step is 10; with fewer than 100 packets per_step becomes 1.
    unsigned long per_step = (size / static_cast<unsigned long>(room)) / 100;
    if (per_step == 0)
        per_step = 1;
    uint32_t addr = mox_ex_iap_start_address(seg);
    // Large packets allow 60 tries of the information step, small ones 5.
    int tries = n_len <= k_small_packet ? 5 : 60;
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Use timenum =%d;\n", __func__, tries);
    bool told = false;
    for (int i = 0; i < tries && !told; ++i) {
        int r = mox_sbptrl_update_file_information(static_cast<uint32_t>(size), seg->program_data_reng, addr);
        if (r == 0) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]set upfile information Success!\n", __func__);
            told = true;
        } else if (r == 249) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Module Card is busy!!!\n", __func__);
            mox_hwwait_ms(3000);
        } else {
            mox_hwwait_ms(1000);
        }
    }
    // -4 when no try succeeded; no progress is reported on this path.
    if (!told)
        return -4;
    if (fseek(f, static_cast<long>(seg->program_data_start), SEEK_SET) != 0)
        return -5;
    std::vector<uint8_t> data(static_cast<size_t>(room));
    std::vector<uint8_t> pkt(static_cast<size_t>(n_len));
    int fail = 0;
    int progress = 0;
    uint32_t n = 0;
    unsigned long sent = 0;
    mox_iap_upprogress_info(0);
    while (sent < size) {
        // The last packet carries only what remains, and the builder pads it with zeros.
        size_t want = size - sent < data.size() ? size - sent : data.size();
        if (fread(data.data(), 1, want, f) != want) {
            fail = 1;
            break;
        }
        mox_ex_iap_build_packet(n, data.data(), static_cast<long>(want), pkt.data(), n_len);
        // A failing packet stops the transfer; its code 1 to 4 is logged and the result becomes
        // 14.
        if ((fail = send_chip_packet(pkt.data(), n_len, n)) != 0)
            break;
        sent += want;
        ++n;
        // Progress rises by one every per_step packets and stops at 99; 100 is sent once at the
        // end.
        if (n % per_step == 0 && progress < 99) {
            mox_iap_upprogress_info(++progress);
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]IAP_PROCESS - info [%d];\n", __func__, progress);
        }
    }
    int result = 0;
    if (fail != 0) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]download sub_chip file Error, flag_i = %d!\n", __func__, fail);
        result = 14;
    } else {
        MOX_LOG_DEBUG(EX_TAG,
                      "ex_iap  func=[%s]get sub_board write flash over. Wait CMD_0x20_0x02(0xFA 0x00) back!\n",
                      __func__);
        uint8_t back[16];
        int len = 0;
        if (mox_sbptrl_get_back(back, sizeof back, &len) != 0) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]sub_board check up_file no back!\n", __func__);
            result = 12;
        } else if (len < 3 || memcmp(back, k_verdict, 3) != 0) {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]check up_file Error!\n", __func__);
            result = 13;
        } else {
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]sub_board get CMD_0x20_0x02(0xFA 0x00) back. \n", __func__);
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]sub_board set CMD_0x20_0x03. \n", __func__);
            mox_sbptrl_update_reset(addr);
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]sub_board set  over CMD_0x20_0x03. \n", __func__);
            // Wait count in 200 ms units from fixed-segment bytes 18 and 19, high byte first: 0x00
            // 0x0A waits 2 s.
            long waits = (seg->fix_segment[18] << 8) | seg->fix_segment[19];
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Waiting... %ld (x200 ms)!\n", __func__, waits);
            for (long w = 0; w < waits; ++w)
                mox_hwwait_ms(200);
            MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Waiting 0x20_0x06(0xFA 0x00)!\n", __func__);
            len = 0;
            if (mox_sbptrl_get_back(back, sizeof back, &len) != 0) {
                MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]don't get 0x20_0x06(0xFA 0x00) reply!\n", __func__);
                result = 15;
            } else if (len < 3 || memcmp(back, k_verdict2, 3) != 0) {
                MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]get 0x20_0x06(0xFA 0x00) value error,%02X_%02X_%02X!\n",
                              __func__, back[0], len > 1 ? back[1] : 0, len > 2 ? back[2] : 0);
                result = 16;
            } else {
                MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]send up_reset command! Success!\n", __func__);
            }
        }
    }
    // 100 is reported on success and on every failure after the information step.
    mox_iap_upprogress_info(100);
    return result;
}
}  // namespace

int mox_ex_iap_update_subboard_chip(const char* path, IAP_PROGRAM_SEGMENT* seg)
{
    if (path == nullptr || seg == nullptr)
        return -1;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) {
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]open iap file failed!\n", __func__);
        return -5;
    }
    // 0 means the card runs at the fast speed, whether it was switched or was already there.
    int sp = mox_ex_iap_update_subchip_set_uartspeed(MOX_EX_IAP_FAST_SPEED);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Change UARTSPEED Flag = %d \n", __func__, sp);
    // The result is always usable: the fallback is k_small_packet.
    long n_len = mox_ex_iap_update_subchip_set_packetsize(MOX_EX_IAP_BIG_PACKET);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Use PacketSize = %ld \n", __func__, n_len);
    int result = chip_transfer(f, path, seg, n_len);
    fclose(f);
    // Back to the line's normal speed on every way out; the host side is
    // set directly when the card no longer answers.
    if (sp == 0 && mox_ex_iap_update_subchip_set_uartspeed(MOX_EX_IAP_BASE_SPEED) != 0 &&
        mox_sbprtl_class_set_uartspeed(MOX_EX_IAP_BASE_SPEED) != 0)
        MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]Inter UART set speed_%ld failed! \n", __func__,
                      static_cast<long>(MOX_EX_IAP_BASE_SPEED));
    // An extra 3 s pause follows a large-packet transfer before the result is returned.
    if (n_len > k_small_packet)
        mox_hwwait_ms(3000);
    MOX_LOG_DEBUG(EX_TAG, "ex_iap  func=[%s]exe return = %d;\n", __func__, result);
    return result;
}
