/*
 * Keeps the one device object g_mox_device: box-wide settings, 17 board objects (indices 0-7 for
 * input boards, 8-15 for output boards, 16 for the test board of either side) and one port table
 * per side. Every lookup turns a side plus a board number or a physical port number into a table
 * index, checking it against the active port counts and the test-board flag. Most setters and
 * getters are built from a few templates and a macro, and they return 0, 1 for a missing answer
 * place or a bad value, and 2 for a board or port that is not there. mox_dev_class_init must run
 * first, because each lookup divides by the ports-per-board count that it fills in. The decoders
 * at the end unpack the bit fields of the input signal byte, the output load byte and the four
 * board attribute bytes.
 */
#include "mox_device.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "mox_boardtype.h"
#include "mox_exfunction.h"
#include "mox_log.h"

#ifndef MOX_BUILD_DATE
// When the build does not supply a stamp, the compiler's __DATE__ ("Mmm dd yyyy") and __TIME__
// ("hh:mm:ss") are used, and these are the forms mox_dev_format_build_date parses.
#define MOX_BUILD_DATE __DATE__
#endif
#ifndef MOX_BUILD_TIME
#define MOX_BUILD_TIME __TIME__
#endif

// The only device instance; every function below reaches it through dev().
OBJ_DEVICE g_mox_device;

namespace {

const char* const kDefaultName = "XQ-1616ZJ-WM";
const char* const kDefaultSn = "00000000000001";
const char* const kDefaultDns = "VELMAR_0001";
const uint8_t kDefaultAddress = 144;

// The daemon's own version, reported as "06.06.0001".
const int kSoftMajor = 6;
const int kSoftMinor = 6;
const int kSoftBuild = 1;

// port_objects counts the ports of one side plus the test board's port, and pboard is the number
// of ports per board. Every row gives 8 boards per side, for example 16 ports at 2 per board, or
// 64 ports at 8 per board.
struct BoxRow {
    DEVICE_BOX_TYPE type;
    uint16_t port_objects;
    uint8_t pboard;
};
const BoxRow kBoxTable[] = {
    {em_box_type_16, 17, 2},
    {em_box_type_32, 33, 4},
    {em_box_type_64, 65, 8},
    {em_box_type_128, 129, 16},
};

OBJ_DEVICE& dev()
{
    return g_mox_device;
}

// Linear search over the four rows; null for a box type that is not listed, which
// mox_dev_create_device rejects.
const BoxRow* box_row(DEVICE_BOX_TYPE t)
{
    for (const BoxRow& r : kBoxTable)
        if (r.type == t)
            return &r;
    return nullptr;
}

uint8_t pboard()
{
    return dev().dev_port_total_number_pboard;
}

// Active boards per side are active ports divided by ports per board, plus one when the test board
// is on; a division by zero is avoided by treating an unset count as 1. Example: 64-port box, 8
// per board, 40 active inputs and the test board on give 40 / 8 + 1 = 6.
void recompute_board_counts()
{
    OBJ_DEVICE& d = dev();
    uint8_t pb = d.dev_port_total_number_pboard ? d.dev_port_total_number_pboard : 1;
    uint8_t t = d.dev_test_board_enable & 1;
    d.dev_port_active_number_inboard = static_cast<uint8_t>(d.dev_port_active_number_in / pb + t);
    d.dev_port_active_number_outboard = static_cast<uint8_t>(d.dev_port_active_number_out / pb + t);
}

// Board object for (ioflag, b), null when the side or board is not valid
// (board 8 only while the test board is enabled).
OBJ_BASE_BOARD* board(uint8_t ioflag, uint8_t b)
{
    uint8_t idx;
    if (mox_dev_board_get_index(ioflag, b, &idx) != 0)
        return nullptr;
    // Board 8 maps to index 16 for both sides, so the input and output test board are one object,
    // and it is hidden while the flag is off.
    if (b == MOX_DEV_TEST_BOARD && !(dev().dev_test_board_enable & 1))
        return nullptr;
    return &dev().board_obj[idx];
}

// A physical input from 1 up to the active total (including the test port) maps to index phy - 1;
// anything else gives null.
OBJ_INPORT* inport(uint8_t phy)
{
    uint8_t idx;
    if (mox_dev_port_get_index(0, phy, &idx) != 0)
        return nullptr;
    return &dev().inport_obj_set[idx];
}

OBJ_OUTPORT* outport(uint8_t phy)
{
    uint8_t idx;
    if (mox_dev_port_get_index(1, phy, &idx) != 0)
        return nullptr;
    return &dev().outport_obj_set[idx];
}

// Board object that carries the physical port, null when none.
OBJ_BASE_BOARD* port_board(uint8_t ioflag, uint8_t phy)
{
    uint8_t b, p;
    if (phy == 0)
        return nullptr;
    int r = mox_dev_check_board_id(ioflag, phy, &b, &p);
    // A port in the upper half of a double-link board still yields the board that carries it.
    if (r != 0 && r != MOX_DEV_DOUBLE_LINK_POS)
        return nullptr;
    return board(ioflag, b);
}

// The text fields (model, serial number, machine name) are set from any port
// thread and read from others: one leaf lock, held only while bytes are
// copied, so a reader never sees half of two names.
std::mutex m_dev_text_mutex;

// Copies up to len bytes, stopping at a NUL, and cuts the text to MOX_DEV_NAME_LEN - 1 so the
// field always ends in a terminator. A null text or a len of 0 or less returns 1 and leaves the
// field unchanged.
int set_text(char* field, const char* text, int len)
{
    if (text == nullptr || len <= 0)
        return 1;
    size_t n = strnlen(text, static_cast<size_t>(len));
    if (n > MOX_DEV_NAME_LEN - 1)
        n = MOX_DEV_NAME_LEN - 1;
    std::lock_guard<std::mutex> g(m_dev_text_mutex);
    memcpy(field, text, n);
    field[n] = '\0';
    return 0;
}

// The copy is cut to buflen - 1 bytes and always terminated, so a short buffer gets a prefix of
// the name, not an error.
int get_text(const char* field, char* buf, int buflen)
{
    if (buf == nullptr || buflen <= 0)
        return 1;
    std::lock_guard<std::mutex> g(m_dev_text_mutex);
    size_t n = strnlen(field, MOX_DEV_NAME_LEN - 1);
    if (n > static_cast<size_t>(buflen - 1))
        n = static_cast<size_t>(buflen - 1);
    memcpy(buf, field, n);
    buf[n] = '\0';
    return 0;
}

// Packs the non-zero ids to the front, so {3, 0, 7, 0, ...} gives buf {3, 7} and *len 2. buf must
// have room for the whole array, even when few ids are set.
int copy_nonzero(const uint8_t* arr, uint8_t* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen < MOX_DEV_SUBFUN_LEN)
        return 1;
    int n = 0;
    for (int i = 0; i < MOX_DEV_SUBFUN_LEN; i++)
        if (arr[i] != 0)
            buf[n++] = arr[i];
    *len = n;
    return 0;
}

// The array is cleared first, so null or empty data leaves no ids and still returns 0; data longer
// than the array is cut.
int set_subfun(uint8_t* arr, const uint8_t* data, int len)
{
    memset(arr, 0, MOX_DEV_SUBFUN_LEN);
    if (data == nullptr || len <= 0)
        return 0;
    memcpy(arr, data, static_cast<size_t>(len > MOX_DEV_SUBFUN_LEN ? MOX_DEV_SUBFUN_LEN : len));
    return 0;
}

// The getters' common form: 1 without a place for the answer.
template <typename T>
int put(T* out, T v)
{
    if (out == nullptr)
        return 1;
    *out = v;
    return 0;
}

// A board getter: 1 without a place for the answer, 2 for a board that is not there.
template <typename T, typename Get>
int board_get(uint8_t ioflag, uint8_t b, T* out, Get get)
{
    if (out == nullptr)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    *out = get(bo);
    return 0;
}

// Board carrying a port that exists (input side 0, output side 1), null when none.
OBJ_BASE_BOARD* existing_port_board(uint8_t ioflag, uint8_t phy)
{
    // The port must first exist in its side's table (within the active total) before its board is
    // looked up, so a port beyond the active count gives null even when its board object exists.
    bool exists = ioflag == 0 ? inport(phy) != nullptr : outport(phy) != nullptr;
    return exists ? port_board(ioflag, phy) : nullptr;
}

int port_board_type(uint8_t ioflag, uint8_t phy, uint8_t* t)
{
    if (t == nullptr)
        return 1;
    OBJ_BASE_BOARD* bo = existing_port_board(ioflag, phy);
    if (bo == nullptr)
        return 2;
    *t = mox_bobj_get_type(bo);
    return 0;
}

// A port setter: 2 for a port that is not there, 1 for a value outside lo..hi.
template <typename Port, typename T>
int port_set(Port* o, T Port::*field, T v, int lo = INT_MIN, int hi = INT_MAX)
{
    if (o == nullptr)
        return 2;
    if (static_cast<int>(v) < lo || static_cast<int>(v) > hi)
        return 1;
    // Port values are written by the handling thread and read by others (the
    // description file writer, pollers) without the switching lock: whole
    // values, never torn.
    if constexpr (std::is_integral_v<T>)
        __atomic_store_n(&(o->*field), v, __ATOMIC_RELAXED);
    else
        o->*field = v;
    return 0;
}

template <typename Port>
int port_get_subfun(const Port* o, uint8_t* buf, int buflen, int* len)
{
    return o == nullptr ? 2 : copy_nonzero(o->subfun_Arr, buf, buflen, len);
}

template <typename Port>
int port_set_subfun(Port* o, const uint8_t* data, int len)
{
    return o == nullptr ? 2 : set_subfun(o->subfun_Arr, data, len);
}

}  // namespace

// ---- device level --------------------------------------------------------

int mox_dev_create_device(OBJ_DEVICE* d, DEVICE_BOX_TYPE boxtype)
{
    if (d == nullptr)
        return 1;
    // Starts from all zeros, so every field not set below (online counters, attributes,
    // sub-function lists, signal bytes) begins at 0.
    memset(d, 0, sizeof *d);
    d->dev_dbg_mode = 0;
    d->em_dev_box_type = boxtype;
    d->dev_address = kDefaultAddress;
    d->em_dev_manu_type = em_dev_manu_VELMAR;
    d->dev_cmd_sync = em_dev_cmd_async;
    d->dev_db_sync = em_dev_db_sync;
    d->dev_kb_lock = 0;
    // The port tables hold 65 objects per side: a 128-port box cannot be built.
    const BoxRow* row = box_row(boxtype);
    if (row == nullptr || row->port_objects > MOX_DEV_PORT_OBJECTS)
        return 1;
    // Example: a 64-port box has 65 objects per side, 64 ports, 64 active inputs and outputs, and
    // 64 / 8 = 8 boards per side.
    d->dev_port_total_number_ptype = row->port_objects;
    d->dev_port_total_number_pboard = row->pboard;
    uint8_t ports = static_cast<uint8_t>(row->port_objects - 1);
    d->dev_test_board_enable = 1;
    d->dev_port_active_number_in = ports;
    d->dev_port_active_number_out = ports;
    d->dev_port_active_number_inboard = static_cast<uint8_t>(ports / row->pboard);
    d->dev_port_active_number_outboard = static_cast<uint8_t>(ports / row->pboard);
    strcpy(d->dev_name, kDefaultName);
    strcpy(d->dev_sn, kDefaultSn);
    strcpy(d->dev_dns, kDefaultDns);
    for (int i = 0; i < MOX_DEV_BOARD_OBJECTS; i++) {
        OBJ_BASE_BOARD& b = d->board_obj[i];
        // Gives board numbers 0-7 for the input objects, 0-7 again for the output objects (i & 7),
        // and 8 for the test board at index 16, matching mox_dev_board_get_index.
        b.phy_id = static_cast<uint8_t>(i == 16 ? 8 : (i & 7));
        b.port_number = row->pboard;
        b.em_online_en = em_board_online_N;
        b.em_upgrade_en = em_board_upgrade_N;
    }
    // Only the first port_objects entries are set up; the last of them is the test board's port,
    // whose physical number is the port count plus one.
    for (int i = 0; i < row->port_objects; i++) {
        OBJ_INPORT& in = d->inport_obj_set[i];
        in.phy_id = in.lgc_id = static_cast<uint8_t>(i + 1);
        in.hdcp_mode = 1;
        OBJ_OUTPORT& out = d->outport_obj_set[i];
        out.phy_id = out.lgc_id = static_cast<uint8_t>(i + 1);
        out.em_av_opt_sync = em_av_opt_async;
    }
    return 0;
}

int mox_dev_class_init(DEVICE_BOX_TYPE boxtype)
{
    return mox_dev_create_device(&g_mox_device, boxtype);
}

void mox_dev_class_destroy()
{
    // After this the ports-per-board count is 0, so port lookups fail until mox_dev_class_init
    // runs again.
    memset(&g_mox_device, 0, sizeof g_mox_device);
}

void mox_dev_class_debug(uint8_t en)
{
    // Only exactly 1 turns debug mode on; any other value turns it off.
    dev().dev_dbg_mode = en == 1 ? 1 : 0;
}

uint8_t mox_dev_is_class_debug()
{
    return dev().dev_dbg_mode;
}

int mox_dev_set_name(const char* text, int len) { return set_text(dev().dev_name, text, len); }
int mox_dev_set_sn(const char* text, int len) { return set_text(dev().dev_sn, text, len); }
int mox_dev_set_machine_name(const char* text, int len) { return set_text(dev().dev_dns, text, len); }
int mox_dev_get_name(char* buf, int buflen) { return get_text(dev().dev_name, buf, buflen); }
int mox_dev_get_sn(char* buf, int buflen) { return get_text(dev().dev_sn, buf, buflen); }
int mox_dev_get_machine_name(char* buf, int buflen) { return get_text(dev().dev_dns, buf, buflen); }

// Any address value is accepted.
int mox_dev_set_address(uint8_t addr)
{
    dev().dev_address = addr;
    return 0;
}

int mox_dev_get_address(uint8_t* addr)
{
    return put(addr, dev().dev_address);
}

int mox_dev_set_KB_lock_state(uint8_t v)
{
    // Only the low bit is stored.
    dev().dev_kb_lock = v & 1;
    return 0;
}

int mox_dev_get_KB_lock_state(uint8_t* v)
{
    return put(v, dev().dev_kb_lock);
}

int mox_dev_set_KB_version(uint8_t isSoftKB, uint16_t major, uint16_t minor, uint16_t build)
{
    // isSoftKB 1 selects the soft keyboard's version; any other value selects the hard keyboard's.
    uint16_t* v = isSoftKB == 1 ? dev().dev_kb_soft_version : dev().dev_kb_hard_version;
    v[0] = major;
    v[1] = minor;
    v[2] = build;
    return 0;
}

int mox_dev_get_KB_version(uint8_t isSoftKB, uint16_t* major, uint16_t* minor, uint16_t* build)
{
    if (major == nullptr || minor == nullptr || build == nullptr)
        return 1;
    const uint16_t* v = isSoftKB == 1 ? dev().dev_kb_soft_version : dev().dev_kb_hard_version;
    *major = v[0];
    *minor = v[1];
    *build = v[2];
    return 0;
}

int mox_dev_get_portmax_perboard(uint8_t* n)
{
    return put(n, pboard());
}

int mox_dev_get_boxtype(DEVICE_BOX_TYPE* type)
{
    return put(type, dev().em_dev_box_type);
}

int mox_dev_get_boxtype_number(uint16_t* n)
{
    if (n == nullptr)
        return 1;
    *n = dev().dev_port_total_number_ptype ? dev().dev_port_total_number_ptype - 1 : 0;
    return 0;
}

int mox_dev_get_soft_version(char* buf, int len)
{
    if (buf == nullptr || len < 16)
        return 1;
    // Gives "06.06.0001", 10 characters plus the terminator, so the 16-byte minimum always fits.
    snprintf(buf, static_cast<size_t>(len), "%02d.%02d.%04d", kSoftMajor, kSoftMinor, kSoftBuild);
    return 0;
}

// Splits the date into month name, day and year and the time into hours, minutes and seconds;
// fields that fail to parse stay 0, and a month name not among the 12 abbreviations gives month 0.
// The text written has a leading space and the form " yyyy/mm/dd hh:mm:ss".
int mox_dev_format_build_date(const char* date, const char* time, char* buf, int len)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (date == nullptr || time == nullptr || buf == nullptr || len < 20)
        return 1;
    char mon[4] = {0};
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    sscanf(date, "%3s %d %d", mon, &day, &year);
    sscanf(time, "%d:%d:%d", &hh, &mm, &ss);
    int month = 0;
    for (int i = 0; i < 12; i++)
        if (strcmp(mon, kMonths[i]) == 0)
            month = i + 1;
    snprintf(buf, static_cast<size_t>(len), " %04d/%02d/%02d %02d:%02d:%02d", year, month, day, hh,
             mm, ss);
    return 0;
}

int mox_dev_get_soft_build_date(char* buf, int len)
{
    return mox_dev_format_build_date(MOX_BUILD_DATE, MOX_BUILD_TIME, buf, len);
}

int mox_dev_set_mcumanufacturer(DEVICE_MANU_TYPE manu)
{
    dev().em_dev_manu_type = manu;
    return 0;
}

int mox_dev_get_mcumanufacturer(DEVICE_MANU_TYPE* manu)
{
    return put(manu, dev().em_dev_manu_type);
}

int dev_set_cmd_sync(DEVICE_SYNC_STATE s)
{
    dev().dev_cmd_sync = s;
    return 0;
}

int dev_get_cmd_sync(DEVICE_SYNC_STATE* s)
{
    return put(s, dev().dev_cmd_sync);
}

int dev_set_testboard_enable(uint8_t flag)
{
    // Only the low bit counts. Turning the test board on or off also changes the active port
    // totals, so the test port (active count + 1) appears or disappears from every lookup.
    dev().dev_test_board_enable = flag & 1;
    recompute_board_counts();
    return 0;
}

int dev_get_testboard_enable(uint8_t* flag)
{
    return put(flag, dev().dev_test_board_enable);
}

int dev_set_active_number(uint8_t in, uint8_t out)
{
    int ports = dev().dev_port_total_number_ptype - 1;
    int pb = pboard();
    // Each count must lie between the ports per board and the box's port count; it need not be a
    // whole number of boards. Example: 16-port box, 2 per board, in = 5 is accepted and gives 5 /
    // 2 = 2 input boards, plus one for the test board.
    if (in > ports || out > ports || in < pb || out < pb)
        return 1;
    dev().dev_port_active_number_in = in;
    dev().dev_port_active_number_out = out;
    recompute_board_counts();
    return 0;
}

int dev_get_active_number(uint8_t* in, uint8_t* out)
{
    if (in == nullptr || out == nullptr)
        return 1;
    *in = dev().dev_port_active_number_in;
    *out = dev().dev_port_active_number_out;
    return 0;
}

uint8_t dev_get_total_active_number_in()
{
    // Adds the test port when the test board is on, so this is the highest valid physical port
    // number on that side.
    return static_cast<uint8_t>(dev().dev_port_active_number_in + (dev().dev_test_board_enable & 1));
}

uint8_t dev_get_total_active_number_out()
{
    return static_cast<uint8_t>(dev().dev_port_active_number_out + (dev().dev_test_board_enable & 1));
}

uint8_t dev_get_total_active_number_inboard() { return dev().dev_port_active_number_inboard; }
uint8_t dev_get_total_active_number_outboard() { return dev().dev_port_active_number_outboard; }

// ---- board level ---------------------------------------------------------

int mox_dev_board_get_index(uint8_t ioflag, uint8_t b, uint8_t* idx)
{
    if (idx == nullptr)
        return 1;
    if (ioflag > 1)
        return 2;
    // Results: 1 no answer place, 2 side not 0 or 1, 3 board above the test board.
    if (b > MOX_DEV_TEST_BOARD)
        return 3;
    *idx = b == MOX_DEV_TEST_BOARD ? 16 : static_cast<uint8_t>(ioflag * 8 + b);
    return 0;
}

int mox_dev_board_get_number(uint8_t ioflag, uint8_t* n)
{
    if (n == nullptr)
        return 1;
    // 8 boards on each of the input and output sides; group 2 holds the single test board.
    if (ioflag <= 1) {
        *n = 8;
        return 0;
    }
    if (ioflag == 2) {
        *n = 1;
        return 0;
    }
    return 2;
}

int mox_dev_get_board_fromSlot(uint8_t slot, uint8_t* ioflag, uint8_t* b)
{
    if (ioflag == nullptr || b == nullptr)
        return 1;
    // Slot 200 is another name for slot 17, the test board, which is reported on the input side.
    if (slot == 200)
        slot = 17;
    if (slot == 0 || slot > 17)
        return 1;
    if (slot == 17) {
        *ioflag = 0;
        *b = MOX_DEV_TEST_BOARD;
        return 0;
    }
    // Slots run in groups of four: inputs 0-3, outputs 0-3, inputs 4-7, outputs 4-7.
    int s = slot - 1;
    int group = s / 4;
    *ioflag = static_cast<uint8_t>(group & 1);
    *b = static_cast<uint8_t>((group / 2) * 4 + s % 4);
    return 0;
}

int mox_dev_get_slot_fromBoard(uint8_t ioflag, uint8_t b, uint8_t* slot)
{
    if (slot == nullptr || ioflag > 1 || b > MOX_DEV_TEST_BOARD)
        return 1;
    if (b == MOX_DEV_TEST_BOARD) {
        *slot = 200;
        return 0;
    }
    *slot = static_cast<uint8_t>((b / 4) * 8 + ioflag * 4 + b % 4 + 1);
    return 0;
}

int mox_dev_check_board_id(uint8_t ioflag, uint8_t phy, uint8_t* b, uint8_t* p)
{
    if (b == nullptr || p == nullptr || ioflag > 1)
        return 1;
    // Physical port 0 is accepted and reported as board 255, port 255.
    if (phy == 0) {
        *b = 255;
        *p = 255;
        return 0;
    }
    uint8_t active = ioflag == 0 ? dev().dev_port_active_number_in : dev().dev_port_active_number_out;
    uint8_t total = ioflag == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
    if (phy > total)
        return 2;
    // The port just past the active count belongs to the test board, port 0; when the test board
    // is off, that port is already above the total and gives 2.
    if (phy == active + 1) {
        *b = MOX_DEV_TEST_BOARD;
        *p = 0;
        return 0;
    }
    uint8_t pb = pboard();
    if (pb == 0)
        return 2;
    *b = static_cast<uint8_t>((phy - 1) / pb);
    *p = static_cast<uint8_t>((phy - 1) % pb);
    const OBJ_BASE_BOARD& bo = dev().board_obj[ioflag * 8 + *b];
    if (mox_bobj_get_linkmode(&bo) == em_link_double && *p >= pb / 2)
        return MOX_DEV_DOUBLE_LINK_POS;
    return 0;
}

int mox_dev_port_get_index(uint8_t ioflag, uint8_t phy, uint8_t* idx)
{
    if (idx == nullptr)
        return 1;
    if (ioflag > 1)
        return 2;
    uint8_t total = ioflag == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
    // Results: 1 no answer place, 2 bad side, 3 port outside 1 to the active total (test port
    // included) or beyond the table.
    if (phy < 1 || phy > total || phy > MOX_DEV_PORT_OBJECTS)
        return 3;
    *idx = static_cast<uint8_t>(phy - 1);
    return 0;
}

int mox_dev_board_set_attribute(uint8_t ioflag, uint8_t b, const uint8_t* data, int len)
{
    if (data == nullptr || len < 2)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    // Both arrays are cleared first, so a reply drops every attribute and id from the last one.
    memset(bo->attr_value, 0, sizeof bo->attr_value);
    memset(bo->subfun_Arr, 0, sizeof bo->subfun_Arr);
    if (len >= 4) {
        memcpy(bo->attr_value, data, 4);
        // A card may list more ids than the array holds: keep the first 32.
        int n = len - 4;
        if (n > MOX_DEV_SUBFUN_LEN)
            n = MOX_DEV_SUBFUN_LEN;
        memcpy(bo->subfun_Arr, data + 4, static_cast<size_t>(n));
    } else {
        // A 2- or 3-byte reply gives only data[0]; it lands in the version byte while the type
        // byte stays 0.
        bo->attr_value[0] = 0;
        bo->attr_value[1] = data[0];
    }
    return 0;
}

int mox_dev_board_get_attribute(uint8_t ioflag, uint8_t b, uint8_t* attr4)
{
    if (attr4 == nullptr)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    memcpy(attr4, bo->attr_value, 4);
    return 0;
}

int mox_dev_board_get_version(uint8_t ioflag, uint8_t b, uint16_t* v)
{
    return board_get(ioflag, b, v, mox_bobj_get_version);
}

int mox_dev_board_get_type(uint8_t ioflag, uint8_t b, uint8_t* type)
{
    return board_get(ioflag, b, type, mox_bobj_get_type);
}

int mox_dev_board_get_type_string(uint8_t ioflag, uint8_t b, char* buf, int buflen, int* len)
{
    if (buf == nullptr || len == nullptr || buflen < 32)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    int n = mox_bobj_get_type_string(bo, dev().em_dev_box_type, buf, buflen);
    if (n <= 0)
        return 3;
    *len = n;
    return 0;
}

int mox_dev_board_get_mcumanufacturer(uint8_t ioflag, uint8_t b, BOARD_MCU_MANUFACTURE* m)
{
    return board_get(ioflag, b, m, mox_bobj_get_mcu_manufacture);
}

int mox_dev_board_get_mcutype(uint8_t ioflag, uint8_t b, BOARD_MCU_TYPE* t)
{
    return board_get(ioflag, b, t, mox_bobj_get_mcu_type);
}

int mox_dev_board_get_linkmode(uint8_t ioflag, uint8_t b, BOARD_LINK_MODE* l)
{
    return board_get(ioflag, b, l, mox_bobj_get_linkmode);
}

int mox_dev_board_get_subfun_flag(uint8_t ioflag, uint8_t b, uint8_t* flags)
{
    if (flags == nullptr)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    bool any = false;
    for (uint8_t v : bo->subfun_Arr)
        any = any || v != 0;
    // 0 when the board lists no ids, 0x0F for a double-link board, 0xFF otherwise.
    if (!any)
        *flags = 0;
    else
        *flags = mox_bobj_get_linkmode(bo) == em_link_double ? 0x0F : 0xFF;
    return 0;
}

int mox_dev_board_get_subfun_value(uint8_t ioflag, uint8_t b, uint8_t* buf, int buflen, int* len)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (buf == nullptr || len == nullptr || buflen < MOX_DEV_SUBFUN_LEN)
        return 1;
    if (bo == nullptr)
        return 2;
    return copy_nonzero(bo->subfun_Arr, buf, buflen, len);
}

int mox_dev_board_set_online(uint8_t ioflag, uint8_t b, BOARD_ONLINE state)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    // The board check comes first, so a missing board gives 2 before a bad state gives 1. Going
    // online resets the failed-check counter.
    if (state > em_board_online_ERROR)
        return 1;
    bo->em_online_en = state;
    if (state == em_board_online_Y)
        bo->chk_online_number = 0;
    return 0;
}

int mox_dev_board_get_online(uint8_t ioflag, uint8_t b, BOARD_ONLINE* state)
{
    return board_get(ioflag, b, state, [](const OBJ_BASE_BOARD* bo) { return bo->em_online_en; });
}

int mox_dev_board_set_check_number(uint8_t ioflag, uint8_t b, uint16_t n)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    bo->chk_online_number = n;
    return 0;
}

uint16_t mox_dev_board_get_check_number(uint8_t ioflag, uint8_t b)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    // A missing board gives 128 instead of a counter value.
    if (bo == nullptr)
        return 128;
    return bo->chk_online_number;
}

int mox_dev_board_add_check_number(uint8_t ioflag, uint8_t b)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    // The counter stops at 15; the call that takes it past 14 marks the board as ERROR, and later
    // calls leave it there until mox_dev_board_set_online with Y resets it.
    if (bo->chk_online_number <= 14)
        bo->chk_online_number++;
    if (bo->chk_online_number > 14)
        bo->em_online_en = em_board_online_ERROR;
    return 0;
}

int mox_dev_board_set_upgrade(uint8_t ioflag, uint8_t b, BOARD_UPGRADE u)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    bo->em_upgrade_en = u;
    return 0;
}

int mox_dev_board_get_upgrade(uint8_t ioflag, uint8_t b, BOARD_UPGRADE* u)
{
    return board_get(ioflag, b, u, [](const OBJ_BASE_BOARD* bo) { return bo->em_upgrade_en; });
}

int mox_dev_board_get_port_number(uint8_t ioflag, uint8_t b, uint8_t* n)
{
    if (n == nullptr)
        return 1;
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    // The test board always reports 2 ports, and a double-link board reports half of the ports per
    // board.
    if (b == MOX_DEV_TEST_BOARD)
        *n = 2;
    else if (mox_bobj_get_linkmode(bo) == em_link_double)
        *n = static_cast<uint8_t>(pboard() / 2);
    else
        *n = pboard();
    return 0;
}

int mox_dev_board_set_default(uint8_t ioflag, uint8_t b)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 2;
    // Returns the board to the state mox_dev_create_device gives it, but leaves phy_id and
    // port_number alone.
    bo->em_online_en = em_board_online_N;
    bo->em_upgrade_en = em_board_upgrade_N;
    bo->chk_online_number = 0;
    memset(bo->attr_value, 0, sizeof bo->attr_value);
    memset(bo->subfun_Arr, 0, sizeof bo->subfun_Arr);
    return 0;
}

namespace {
// The test board's pipe is the aux group, number 0; any other board uses its side as the group and
// its board number as the number.
void board_pipe(uint8_t ioflag, uint8_t b, uint8_t* group, uint8_t* num)
{
    if (b == MOX_DEV_TEST_BOARD) {
        *group = em_exf_board_type_aux;
        *num = 0;
    } else {
        *group = ioflag;
        *num = b;
    }
}
}  // namespace

int mox_dev_board_uart_preset(uint8_t ioflag, uint8_t b)
{
    OBJ_BASE_BOARD* bo = board(ioflag, b);
    if (bo == nullptr)
        return 1;
    // A board in the ERROR state is refused unless debug mode is on. Results: 1 no board, 2
    // refused, 3 the pipe did not open; each successful call needs a matching
    // mox_dev_board_uart_backset.
    if (bo->em_online_en == em_board_online_ERROR && !mox_dev_is_class_debug())
        return 2;
    uint8_t group, num;
    board_pipe(ioflag, b, &group, &num);
    return mox_exf_board_uartpipe_open(group, num) == 0 ? 0 : 3;
}

int mox_dev_board_uart_backset(uint8_t ioflag, uint8_t b)
{
    if (board(ioflag, b) == nullptr)
        return 1;
    uint8_t group, num;
    board_pipe(ioflag, b, &group, &num);
    return mox_exf_board_uartpipe_close(group, num) == 0 ? 0 : 3;
}

// ---- port level ----------------------------------------------------------

namespace {
// The inverse of mox_dev_check_board_id. The test board accepts only port 0 and gives the active
// total (count + 1). Example: board 2, port 1, 4 per board gives 2 * 4 + 1 + 1 = 10, which must
// not exceed the active count.
int port_phy_id(uint8_t ioflag, uint8_t b, uint8_t p, uint8_t* phy)
{
    if (phy == nullptr)
        return 1;
    if (b == MOX_DEV_TEST_BOARD) {
        if (p != 0 || !(dev().dev_test_board_enable & 1))
            return 2;
        *phy = ioflag == 0 ? dev_get_total_active_number_in() : dev_get_total_active_number_out();
        return 0;
    }
    uint8_t pb = pboard();
    if (b > 7 || p >= pb)
        return 2;
    uint8_t n = static_cast<uint8_t>(b * pb + p + 1);
    uint8_t active = ioflag == 0 ? dev().dev_port_active_number_in : dev().dev_port_active_number_out;
    if (n > active)
        return 2;
    *phy = n;
    return 0;
}
}  // namespace

int mox_dev_inport_get_phy_id(uint8_t b, uint8_t p, uint8_t* phy) { return port_phy_id(0, b, p, phy); }
int mox_dev_outport_get_phy_id(uint8_t b, uint8_t p, uint8_t* phy) { return port_phy_id(1, b, p, phy); }

uint8_t mox_dev_inport_is_active_board(uint8_t phy)
{
    OBJ_BASE_BOARD* bo = existing_port_board(0, phy);
    return bo != nullptr && bo->em_online_en == em_board_online_Y ? 1 : 0;
}

uint8_t mox_dev_outport_is_active_board(uint8_t phy)
{
    OBJ_BASE_BOARD* bo = existing_port_board(1, phy);
    return bo != nullptr && bo->em_online_en == em_board_online_Y ? 1 : 0;
}

int mox_dev_inport_get_board_type(uint8_t phy, uint8_t* t) { return port_board_type(0, phy, t); }

int mox_dev_outport_get_board_type(uint8_t phy, uint8_t* t) { return port_board_type(1, phy, t); }

uint8_t mox_dev_port_refuses_subfun_value(uint8_t ioflag, uint8_t phy, uint8_t sid, long value)
{
    uint8_t type = MOX_BOARD_TYPE_UNKNOWN;
    // Only input ports are checked; an output or a port with no board always gives 0.
    if (ioflag != 0 || port_board_type(0, phy, &type) != 0)
        return 0;
    // 1 only when the card type has this capability and the request is id 98 with value 2.
    return mox_btype_has(type, em_btype_cap_no_sid98_value2) && sid == 98 && value == 2 ? 1 : 0;
}

// Each generated getter returns 1 without a place for the answer, 2 for a port outside the active
// total, otherwise 0 with the decoded value.
#define MOX_PORT_GET(fn, getter, T, expr)  \
    int fn(uint8_t phy, T* v)              \
    {                                      \
        if (v == nullptr)                  \
            return 1;                      \
        auto* o = getter(phy);             \
        if (o == nullptr)                  \
            return 2;                      \
        *v = (expr);                       \
        return 0;                          \
    }

// The switched-input getter reads with a relaxed atomic load, to pair with the atomic store in
// port_set.
MOX_PORT_GET(mox_dev_inport_get_lgc_id, inport, uint8_t, o->lgc_id)
MOX_PORT_GET(mox_dev_outport_get_lgc_id, outport, uint8_t, o->lgc_id)
MOX_PORT_GET(mox_dev_inport_get_signal_attribute, inport, uint8_t, o->in_signal_value)
MOX_PORT_GET(mox_dev_inport_get_signal_active, inport, INPORT_SIGNAL_ACT, mox_pobj_get_insignal_active(o))
MOX_PORT_GET(mox_dev_inport_get_signal_ratio, inport, PORT_SIGNAL_PRATIO, mox_pobj_get_insignal_ratio(o))
MOX_PORT_GET(mox_dev_inport_get_signal_type, inport, PORT_SIGNAL_TYPE, mox_pobj_get_insignal_type(o))
MOX_PORT_GET(mox_dev_inport_get_signal_hdcp, inport, PORT_HDCP_TYPE, mox_pobj_get_insignal_hdcp(o))
MOX_PORT_GET(mox_dev_inport_get_signal_cs_std, inport, PORT_SIGNAL_CS_STD, mox_pobj_get_insignal_csstd(o))
MOX_PORT_GET(mox_dev_inport_get_signal_cs, inport, PORT_SIGNAL_CS, mox_pobj_get_insignal_cs(o))
MOX_PORT_GET(mox_dev_inport_get_edid_source, inport, uint16_t, o->edid_source)
MOX_PORT_GET(mox_dev_inport_get_hdcp_mode, inport, uint8_t, o->hdcp_mode)
MOX_PORT_GET(mox_dev_outport_get_load_attribute, outport, uint8_t, o->out_load_value)
MOX_PORT_GET(mox_dev_outport_get_load_type, outport, PORT_SIGNAL_TYPE, mox_pobj_get_outload_type(o))
MOX_PORT_GET(mox_dev_outport_get_load_hdcp, outport, PORT_HDCP_TYPE, mox_pobj_get_outload_hdcp(o))
MOX_PORT_GET(mox_dev_outport_get_load_cs, outport, PORT_SIGNAL_CS, mox_pobj_get_outload_cs(o))
MOX_PORT_GET(mox_dev_outport_get_sw_phy_inid, outport, uint8_t, __atomic_load_n(&o->phy_inid, __ATOMIC_RELAXED))
MOX_PORT_GET(mox_dev_outport_get_au_phy_inid, outport, uint8_t, o->phy_audio_inid)
MOX_PORT_GET(mox_dev_outport_get_av_sync, outport, PORT_AV_SYNC_STATE, o->em_av_opt_sync)
MOX_PORT_GET(mox_dev_outport_get_time_black, outport, uint8_t, o->time_black)

int mox_dev_inport_set_lgc_id(uint8_t phy, uint8_t lgc)
{
    // The logical number must lie between 1 and the port object count (ports + 1, the test port
    // included).
    return port_set(inport(phy), &OBJ_INPORT::lgc_id, lgc, 1, dev().dev_port_total_number_ptype);
}

int mox_dev_outport_set_lgc_id(uint8_t phy, uint8_t lgc)
{
    return port_set(outport(phy), &OBJ_OUTPORT::lgc_id, lgc, 1, dev().dev_port_total_number_ptype);
}

int mox_dev_inport_set_signal_attribute(uint8_t phy, uint8_t v)
{
    return port_set(inport(phy), &OBJ_INPORT::in_signal_value, v);
}

uint8_t mox_dev_inport_is_signal_active(uint8_t phy)
{
    OBJ_INPORT* o = inport(phy);
    return o != nullptr && mox_pobj_get_insignal_active(o) == em_inport_signal_enable ? 1 : 0;
}

int mox_dev_inport_set_edid_source(uint8_t phy, uint16_t src)
{
    // Any source word is accepted; the EDID manager's values are 0x0000, 0x0100, 0x0200 | output
    // and 0x0300.
    return port_set(inport(phy), &OBJ_INPORT::edid_source, src);
}

int mox_dev_inport_set_hdcp_mode(uint8_t phy, uint8_t mode)
{
    // Only 0 or 1; anything else gives 1.
    return port_set(inport(phy), &OBJ_INPORT::hdcp_mode, mode, 0, 1);
}

uint8_t mox_dev_inport_isHave_subfun(uint8_t phy, uint8_t id)
{
    // Searches the ids of the port's board, not the port's own list. Id 0 never matches, because
    // unused entries are 0.
    OBJ_BASE_BOARD* bo = existing_port_board(0, phy);
    if (bo == nullptr || id == 0)
        return 0;
    for (uint8_t v : bo->subfun_Arr)
        if (v == id)
            return 1;
    return 0;
}

int mox_dev_inport_get_subfun(uint8_t phy, uint8_t* buf, int buflen, int* len)
{
    return port_get_subfun(inport(phy), buf, buflen, len);
}

int mox_dev_inport_set_subfun(uint8_t phy, const uint8_t* data, int len)
{
    return port_set_subfun(inport(phy), data, len);
}

int mox_dev_outport_set_load_attribute(uint8_t phy, uint8_t v)
{
    return port_set(outport(phy), &OBJ_OUTPORT::out_load_value, v);
}

namespace {
// Card types whose load cannot be detected report that state whatever the load byte says.
OUTPORT_LOAD_ACT outport_load_state(uint8_t phy, const OBJ_OUTPORT* o)
{
    OBJ_BASE_BOARD* bo = port_board(1, phy);
    if (bo != nullptr && mox_btype_has(mox_bobj_get_type(bo), em_btype_cap_load_undetectable))
        return em_outport_load_cannot_detect;
    return mox_pobj_get_outload_active(o);
}
}  // namespace

int mox_dev_outport_get_load_active(uint8_t phy, OUTPORT_LOAD_ACT* v)
{
    if (v == nullptr)
        return 1;
    OBJ_OUTPORT* o = outport(phy);
    if (o == nullptr)
        return 2;
    *v = outport_load_state(phy, o);
    return 0;
}

uint8_t mox_dev_outport_is_load_active(uint8_t phy)
{
    OBJ_OUTPORT* o = outport(phy);
    return o != nullptr && outport_load_state(phy, o) == em_outport_load_enable ? 1 : 0;
}

int mox_dev_outport_get_subfun(uint8_t phy, uint8_t* buf, int buflen, int* len)
{
    return port_get_subfun(outport(phy), buf, buflen, len);
}

int mox_dev_outport_set_subfun(uint8_t phy, const uint8_t* data, int len)
{
    return port_set_subfun(outport(phy), data, len);
}

int mox_dev_outport_set_sw_phy_inid(uint8_t phy, uint8_t in)
{
    // 0 is allowed, the value mox_dev_outport_set_default writes; the top is the port object
    // count.
    return port_set(outport(phy), &OBJ_OUTPORT::phy_inid, in, 0, dev().dev_port_total_number_ptype);
}

int mox_dev_outport_set_au_phy_inid(uint8_t phy, uint8_t in)
{
    return port_set(outport(phy), &OBJ_OUTPORT::phy_audio_inid, in, 0, dev().dev_port_total_number_ptype);
}

int mox_dev_outport_set_av_sync(uint8_t phy, PORT_AV_SYNC_STATE s)
{
    return port_set(outport(phy), &OBJ_OUTPORT::em_av_opt_sync, s);
}

int mox_dev_outport_set_time_black(uint8_t phy, uint8_t level)
{
    // Level 0 to 15; anything else gives 1.
    return port_set(outport(phy), &OBJ_OUTPORT::time_black, level, 0, 15);
}

int mox_dev_inport_set_default(uint8_t phy)
{
    OBJ_INPORT* o = inport(phy);
    if (o == nullptr)
        return 2;
    o->in_signal_value = 0;
    // 256 is 0x0100, the EDID manager's default-EDID source word.
    o->edid_source = 256;
    o->hdcp_mode = 1;
    memset(o->subfun_Arr, 0, sizeof o->subfun_Arr);
    return 0;
}

int mox_dev_outport_set_default(uint8_t phy)
{
    OBJ_OUTPORT* o = outport(phy);
    if (o == nullptr)
        return 2;
    o->phy_inid = 0;
    o->phy_audio_inid = 0;
    o->em_av_opt_sync = em_av_opt_async;
    o->out_load_value = 0;
    // Resets everything but the port numbers; the black time goes back to 1.
    o->time_black = 1;
    memset(o->subfun_Arr, 0, sizeof o->subfun_Arr);
    return 0;
}

// ---- object decoders -----------------------------------------------------

INPORT_SIGNAL_ACT mox_pobj_get_insignal_active_v(uint8_t v)
{
    // Input signal byte: bit 7 active, bit 6 16:9, bit 5 HDMI, bit 4 HDCP, bit 3 BT709, bits 0-1
    // colour space. Example: 0xA9 decodes as active, 4:3, HDMI, no HDCP, BT709, YUV422.
    return (v & 0x80) ? em_inport_signal_enable : em_inport_signal_disable;
}
PORT_SIGNAL_PRATIO mox_pobj_get_insignal_ratio_v(uint8_t v)
{
    return (v & 0x40) ? em_port_signal_ratio_16_9 : em_port_signal_ratio_4_3;
}
PORT_SIGNAL_TYPE mox_pobj_get_insignal_type_v(uint8_t v)
{
    return (v & 0x20) ? em_port_signal_type_HDMI : em_port_signal_type_DVI;
}
PORT_HDCP_TYPE mox_pobj_get_insignal_hdcp_v(uint8_t v)
{
    return (v & 0x10) ? em_port_HDCP_enable : em_port_HDCP_disable;
}
PORT_SIGNAL_CS_STD mox_pobj_get_insignal_csstd_v(uint8_t v)
{
    return (v & 0x08) ? em_port_signal_std_BT709 : em_port_signal_std_ITU601;
}
PORT_SIGNAL_CS mox_pobj_get_insignal_cs_v(uint8_t v)
{
    // Value 3 and value 0 both decode as RGB.
    switch (v & 0x03) {
    case 1:
        return em_port_signal_cs_YUV422;
    case 2:
        return em_port_signal_cs_YUV444;
    default:
        return em_port_signal_cs_RGB;
    }
}

INPORT_SIGNAL_ACT mox_pobj_get_insignal_active(const OBJ_INPORT* p)
{
    // A null port gives the disabled or unknown value for each field, never a decoded bit.
    return p ? mox_pobj_get_insignal_active_v(p->in_signal_value) : em_inport_signal_disable;
}
PORT_SIGNAL_PRATIO mox_pobj_get_insignal_ratio(const OBJ_INPORT* p)
{
    return p ? mox_pobj_get_insignal_ratio_v(p->in_signal_value) : em_port_signal_ratio_unknow;
}
PORT_SIGNAL_TYPE mox_pobj_get_insignal_type(const OBJ_INPORT* p)
{
    return p ? mox_pobj_get_insignal_type_v(p->in_signal_value) : em_port_signal_type_unknow;
}
PORT_HDCP_TYPE mox_pobj_get_insignal_hdcp(const OBJ_INPORT* p)
{
    return p ? mox_pobj_get_insignal_hdcp_v(p->in_signal_value) : em_port_HDCP_disable;
}
PORT_SIGNAL_CS_STD mox_pobj_get_insignal_csstd(const OBJ_INPORT* p)
{
    return p ? mox_pobj_get_insignal_csstd_v(p->in_signal_value) : em_port_signal_std_unknow;
}
PORT_SIGNAL_CS mox_pobj_get_insignal_cs(const OBJ_INPORT* p)
{
    return p ? mox_pobj_get_insignal_cs_v(p->in_signal_value) : em_port_signal_cs_unknow;
}

OUTPORT_LOAD_ACT mox_pobj_get_outload_active_v(uint8_t v)
{
    // Output load byte: bit 7 load present, bit 6 HDMI, bit 5 HDCP, bits 0-1 colour space.
    return (v & 0x80) ? em_outport_load_enable : em_outport_load_disable;
}
PORT_SIGNAL_TYPE mox_pobj_get_outload_type_v(uint8_t v)
{
    return (v & 0x40) ? em_port_signal_type_HDMI : em_port_signal_type_DVI;
}
PORT_HDCP_TYPE mox_pobj_get_outload_hdcp_v(uint8_t v)
{
    return (v & 0x20) ? em_port_HDCP_enable : em_port_HDCP_disable;
}
PORT_SIGNAL_CS mox_pobj_get_outload_cs_v(uint8_t v)
{
    return static_cast<PORT_SIGNAL_CS>(v & 0x03);
}

OUTPORT_LOAD_ACT mox_pobj_get_outload_active(const OBJ_OUTPORT* p)
{
    return p ? mox_pobj_get_outload_active_v(p->out_load_value) : em_outport_load_disable;
}
PORT_SIGNAL_TYPE mox_pobj_get_outload_type(const OBJ_OUTPORT* p)
{
    return p ? mox_pobj_get_outload_type_v(p->out_load_value) : em_port_signal_type_unknow;
}
PORT_HDCP_TYPE mox_pobj_get_outload_hdcp(const OBJ_OUTPORT* p)
{
    return p ? mox_pobj_get_outload_hdcp_v(p->out_load_value) : em_port_HDCP_disable;
}
PORT_SIGNAL_CS mox_pobj_get_outload_cs(const OBJ_OUTPORT* p)
{
    return p ? mox_pobj_get_outload_cs_v(p->out_load_value) : em_port_signal_cs_unknow;
}

uint16_t mox_bobj_get_version(const OBJ_BASE_BOARD* b)
{
    // Attribute byte 1 is the high byte and byte 3 the low byte. Example: 0x23 and 0x05 give
    // 0x2305, which decodes as major 2, minor 3, build 5.
    return b ? static_cast<uint16_t>((b->attr_value[1] << 8) | b->attr_value[3]) : 0;
}
uint8_t mox_bobj_get_version_major(const OBJ_BASE_BOARD* b)
{
    return b ? static_cast<uint8_t>(b->attr_value[1] >> 4) : 0;
}
uint8_t mox_bobj_get_version_minor(const OBJ_BASE_BOARD* b)
{
    return b ? static_cast<uint8_t>(b->attr_value[1] & 0x0F) : 0;
}
uint8_t mox_bobj_get_version_build(const OBJ_BASE_BOARD* b)
{
    return b ? static_cast<uint8_t>(b->attr_value[3] & 0x0F) : 0;
}
uint8_t mox_bobj_get_type(const OBJ_BASE_BOARD* b)
{
    // Attribute byte 0 is the card type; a null board gives MOX_BOARD_TYPE_UNKNOWN.
    return b ? b->attr_value[0] : static_cast<uint8_t>(MOX_BOARD_TYPE_UNKNOWN);
}

int mox_bobj_get_type_string(const OBJ_BASE_BOARD* b, DEVICE_BOX_TYPE box, char* buf, int buflen)
{
    return mox_bobj_type_name(mox_bobj_get_type(b), box, buf, buflen);
}

BOARD_MCU_MANUFACTURE mox_bobj_get_mcu_manufacture(const OBJ_BASE_BOARD* b)
{
    if (b == nullptr)
        return em_mcu_manu_UNKNOW;
    return static_cast<BOARD_MCU_MANUFACTURE>((b->attr_value[2] >> 4) & 0x03);
}

BOARD_MCU_TYPE mox_bobj_get_mcu_type(const OBJ_BASE_BOARD* b)
{
    if (b == nullptr)
        return em_mcu_UNKNOW;
    // Attribute byte 2 holds the maker in bits 4-5, the model in bits 1-3 and the link mode in bit
    // 0. Example: 0x13 is maker 1 with model 1, so LPC1778, on a double-link board.
    int maker = (b->attr_value[2] >> 4) & 0x03;
    int model = (b->attr_value[2] >> 1) & 0x07;
    if (maker == 1)
        return model == 1 ? em_mcu_LPC1778 : em_mcu_LPC1768;
    // Every maker other than 1 uses this model table, and an unlisted model falls back to
    // P89V51RD2BN.
    switch (model) {
    case 1:
        return em_mcu_STC11F60XE;
    case 2:
        return em_mcu_STC89LE516RD_A;
    case 3:
        return em_mcu_STC90C516RD_A;
    default:
        return em_mcu_P89V51RD2BN;
    }
}

BOARD_LINK_MODE mox_bobj_get_linkmode(const OBJ_BASE_BOARD* b)
{
    if (b == nullptr)
        return em_link_unknow;
    return (b->attr_value[2] & 0x01) ? em_link_double : em_link_single;
}
