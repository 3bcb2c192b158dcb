// The device object: the one in-memory model of the chassis, its boards and
// its ports, and the accessors every other part of the daemon goes through.
//
// Sections: enumerations; structures; device level; board level; port level;
// object decoders.
//
// The model holds no lock of its own: each field is a byte or a word written
// whole, and the callers' switching and UART locks serialise the hardware,
// not the model.
//
// Status convention of the accessors that return a status: 0 success, 1 null
// pointer or parameter out of range, 2 port or board number not valid, 3 a
// dependent step failed. Predicates return the answer (0 for an invalid port).
#pragma once

#include <cstdint>

// ---- enumerations --------------------------------------------------------

typedef enum MOX_ENUM_DEVICE_BOX_TYPE {
    em_box_type_16 = 0,
    em_box_type_32 = 1,
    em_box_type_64 = 2,
    em_box_type_128 = 3,
} DEVICE_BOX_TYPE;

// Type of the device's em_dev_manu_type field and of the argument taken by the
// mox_dev_set_mcumanufacturer and mox_dev_get_mcumanufacturer accessors.
typedef enum MOX_ENUM_DEVICE_MANU_TYPE {
    em_dev_manu_VELMAR = 0,
    em_dev_manu_MOXEN = 1,
} DEVICE_MANU_TYPE;

// Async is 0 in this enumeration and in the database one below, so a zeroed device reads as
// unsynchronised on both counts.
typedef enum MOX_ENUM_DEVICE_SYNC_STATE {
    em_dev_cmd_async = 0,
    em_dev_cmd_sync = 1,
} DEVICE_SYNC_STATE;

typedef enum MOX_ENUM_DEVICE_DB_SYNC_STATE {
    em_dev_db_async = 0,
    em_dev_db_sync = 1,
} DEVICE_DB_SYNC_STATE;

// There are three states, so testing the value as a boolean also counts em_board_online_ERROR as
// present. Compare with em_board_online_Y when only a confirmed card should match.
typedef enum MOX_ENUM_BOARD_ONLINE {
    em_board_online_N = 0,
    em_board_online_Y = 1,
    em_board_online_ERROR = 2,
} BOARD_ONLINE;

typedef enum MOX_ENUM_BOARD_UPGRADE {
    em_board_upgrade_N = 0,
    em_board_upgrade_Y = 1,
    em_board_upgrade_Error = 2,
} BOARD_UPGRADE;

// Board type codes 0-80 name kinds of card (what each kind can do is in
// mox_boardtype.h); 81 is the catch-all (no card / unknown).
typedef enum MOX_ENUM_BOARD_TYPE {
    // Board-type getters return uint8_t, so codes 0 to 80 pass through without each needing an
    // enumerator. 81 is the only named code.
    BTYPE_81 = 81,
} BOARD_TYPE;
// Same value as BTYPE_81, usable in uint8_t comparisons and in the preprocessor. Keep the two in
// step.
#define MOX_BOARD_TYPE_UNKNOWN 81

// em_mcu_manu_UNKNOW is the value the board decoders give for a null object.
typedef enum MOX_ENUM_BOARD_MCU_MANUFACTURE {
    em_mcu_manu_NXP_SCT = 0,
    em_mcu_manu_NXP_LPC = 1,
    em_mcu_manu_UNKNOW = 2,
} BOARD_MCU_MANUFACTURE;

// em_mcu_UNKNOW, the last value, is the fallback for a null board object.
typedef enum MOX_ENUM_BOARD_MCU_TYPE {
    em_mcu_P89V51RD2BN = 0,
    em_mcu_STC11F60XE = 1,
    em_mcu_STC89LE516RD_A = 2,
    em_mcu_STC90C516RD_A = 3,
    em_mcu_LPC1768 = 4,
    em_mcu_LPC1778 = 5,
    em_mcu_UNKNOW = 6,
} BOARD_MCU_TYPE;

// A double-link card leaves some positions empty. mox_dev_check_board_id reports those positions
// with MOX_DEV_DOUBLE_LINK_POS.
typedef enum MOX_ENUM_BOARD_LINK_MODE {
    em_link_single = 0,
    em_link_double = 1,
    em_link_unknow = 2,
} BOARD_LINK_MODE;

// Here sync is 0 and async is 1, the reverse of the device-level sync enumerations.
typedef enum MOX_ENUM_PORT_AV_SYNC_STATE {
    em_av_opt_sync = 0,
    em_av_opt_async = 1,
} PORT_AV_SYNC_STATE;

typedef enum MOX_ENUM_INPORT_SIGNAL_ACT {
    em_inport_signal_disable = 0,
    em_inport_signal_enable = 1,
} INPORT_SIGNAL_ACT;

typedef enum MOX_ENUM_PORT_SIGNAL_PRATIO {
    em_port_signal_ratio_4_3 = 0,
    em_port_signal_ratio_16_9 = 1,
    em_port_signal_ratio_16_10 = 2,
    em_port_signal_ratio_unknow = 3,
} PORT_SIGNAL_PRATIO;

typedef enum MOX_ENUM_PORT_SIGNAL_TYPE {
    em_port_signal_type_DVI = 0,
    em_port_signal_type_HDMI = 1,
    em_port_signal_type_unknow = 2,
} PORT_SIGNAL_TYPE;

// There are three values, so a test for 1 misses em_port_HDCP2_enable. The hdcp_mode field of an
// input port uses only 0 and 1.
typedef enum MOX_ENUM_PORT_HDCP_TYPE {
    em_port_HDCP_disable = 0,
    em_port_HDCP_enable = 1,
    em_port_HDCP2_enable = 2,
} PORT_HDCP_TYPE;

typedef enum MOX_ENUM_PORT_SIGNAL_CS_STD {
    em_port_signal_std_ITU601 = 0,
    em_port_signal_std_BT709 = 1,
    em_port_signal_std_unknow = 2,
} PORT_SIGNAL_CS_STD;

typedef enum MOX_ENUM_PORT_SIGNAL_CS {
    em_port_signal_cs_RGB = 0,
    em_port_signal_cs_YUV422 = 1,
    em_port_signal_cs_YUV444 = 2,
    em_port_signal_cs_YUV42244 = 3,
    em_port_signal_cs_unknow = 4,
} PORT_SIGNAL_CS;

// em_outport_load_cannot_detect means the card cannot sense a load. It is distinct from
// em_outport_load_disable, which means no load.
typedef enum MOX_ENUM_OUTPORT_LOAD_ACT {
    em_outport_load_disable = 0,
    em_outport_load_enable = 1,
    em_outport_load_cannot_detect = 2,
} OUTPORT_LOAD_ACT;

// ---- structures ----------------------------------------------------------

#define MOX_DEV_NAME_LEN 32
#define MOX_DEV_SUBFUN_LEN 32
// One fixed pool of board objects. Boards are reached through mox_dev_board_get_index rather than
// by indexing with a board number directly.
#define MOX_DEV_BOARD_OBJECTS 17
// 65 entries admit indexes 0 to 64, so 1-based physical port numbers up to 64 fit without an
// offset.
#define MOX_DEV_PORT_OBJECTS 65
// Board number of the test board. The normal boards of each direction are 0 to 7.
#define MOX_DEV_TEST_BOARD 8

// Per-board state held in board_obj. The attribute and sub-function bytes are raw card data that
// the mox_bobj_ decoders interpret.
typedef struct MOX_STRUCT_BOARD_OBJ {
    uint8_t phy_id;
    uint8_t port_number;
    BOARD_ONLINE em_online_en;
    // A 16-bit counter. mox_dev_board_get_check_number returns it at this width with no status, so
    // that result cannot carry an error code.
    uint16_t chk_online_number;
    BOARD_UPGRADE em_upgrade_en;
    // Four raw bytes, the same size as the attr4 buffer of mox_dev_board_get_attribute. That
    // buffer must hold at least four bytes.
    uint8_t attr_value[4];
    // 32 bytes. The sub-function getters take buflen and report the copied length through len, so
    // a shorter buffer is declared rather than assumed.
    uint8_t subfun_Arr[MOX_DEV_SUBFUN_LEN];
} OBJ_BASE_BOARD;

typedef struct MOX_STRUCT_PORT_OBJ_IN {
    uint8_t phy_id;
    uint8_t lgc_id;
    // Raw signal byte. The _v input decoders take a byte of this width and map it to the signal
    // enumerations.
    uint8_t in_signal_value;
    uint8_t subfun_Arr[MOX_DEV_SUBFUN_LEN];
    // Sixteen bits wide, unlike the byte-wide identifiers beside it. It is read and written
    // through the edid_source accessors.
    uint16_t edid_source;
    uint8_t hdcp_mode;  // last mode set at the card (HDCP-MOD), 1 = on
} OBJ_INPORT;

typedef struct MOX_STRUCT_PORT_OBJ_OUT {
    uint8_t phy_id;
    uint8_t lgc_id;
    // Physical id of the input switched to this output, read and set by the sw_phy_inid accessors.
    // phy_audio_inid holds the audio source separately, through the au_phy_inid accessors.
    uint8_t phy_inid;
    uint8_t phy_audio_inid;
    PORT_AV_SYNC_STATE em_av_opt_sync;
    uint8_t out_load_value;
    // Level set and read through the time_black accessors as a single byte.
    uint8_t time_black;
    uint8_t subfun_Arr[MOX_DEV_SUBFUN_LEN];
} OBJ_OUTPORT;

// The single device model. Every field is a byte, a word or a fixed array written whole, in line
// with the lock-free rule in the header comment.
typedef struct MOX_STRUCT_DEVICE {
    uint8_t dev_dbg_mode;
    // Fixed 32-byte text buffers. Setters take the text's length and getters take the caller's
    // buffer length, so neither side assumes the other's size.
    char dev_name[MOX_DEV_NAME_LEN];
    char dev_sn[MOX_DEV_NAME_LEN];
    char dev_dns[MOX_DEV_NAME_LEN];
    DEVICE_BOX_TYPE em_dev_box_type;
    DEVICE_MANU_TYPE em_dev_manu_type;
    uint8_t dev_address;
    DEVICE_SYNC_STATE dev_cmd_sync;
    DEVICE_DB_SYNC_STATE dev_db_sync;
    uint8_t dev_kb_lock;
    // The per-type total is 16 bits wide while the per-board total is 8, so only the per-type
    // total can exceed 255.
    uint16_t dev_port_total_number_ptype;
    uint8_t dev_port_total_number_pboard;
    uint8_t dev_test_board_enable;
    uint8_t dev_port_active_number_in;
    uint8_t dev_port_active_number_out;
    uint8_t dev_port_active_number_inboard;
    uint8_t dev_port_active_number_outboard;
    OBJ_BASE_BOARD board_obj[MOX_DEV_BOARD_OBJECTS];
    OBJ_INPORT inport_obj_set[MOX_DEV_PORT_OBJECTS];
    OBJ_OUTPORT outport_obj_set[MOX_DEV_PORT_OBJECTS];
    // The major, minor and build words of each version, in that order. isSoftKB in the KB version
    // accessors chooses between the soft and the hard array.
    uint16_t dev_kb_soft_version[3];
    uint16_t dev_kb_hard_version[3];
} OBJ_DEVICE;
// Gives the typedef the struct tag's name, so both MOX_STRUCT_DEVICE and OBJ_DEVICE name the same
// type.
typedef OBJ_DEVICE MOX_STRUCT_DEVICE;

// ---- device level --------------------------------------------------------

int mox_dev_class_init(DEVICE_BOX_TYPE boxtype);
void mox_dev_class_destroy();
// Fills a caller-supplied OBJ_DEVICE for the given box type and returns a status under the stated
// convention.
int mox_dev_create_device(OBJ_DEVICE* dev, DEVICE_BOX_TYPE boxtype);
void mox_dev_class_debug(uint8_t en);
// Returns the debug flag itself, not a status.
uint8_t mox_dev_is_class_debug();

int mox_dev_set_name(const char* text, int len);
int mox_dev_set_sn(const char* text, int len);
int mox_dev_set_machine_name(const char* text, int len);
int mox_dev_get_name(char* buf, int buflen);
int mox_dev_get_sn(char* buf, int buflen);
int mox_dev_get_machine_name(char* buf, int buflen);
int mox_dev_set_address(uint8_t addr);
int mox_dev_get_address(uint8_t* addr);
int mox_dev_set_KB_lock_state(uint8_t v);
int mox_dev_get_KB_lock_state(uint8_t* v);
// isSoftKB selects which of the two version arrays the three words go to. The getter reads them
// back in the same order.
int mox_dev_set_KB_version(uint8_t isSoftKB, uint16_t major, uint16_t minor, uint16_t build);
int mox_dev_get_KB_version(uint8_t isSoftKB, uint16_t* major, uint16_t* minor, uint16_t* build);
int mox_dev_get_portmax_perboard(uint8_t* n);
int mox_dev_get_boxtype(DEVICE_BOX_TYPE* type);
int mox_dev_get_boxtype_number(uint16_t* n);
int mox_dev_get_soft_version(char* buf, int len);
int mox_dev_get_soft_build_date(char* buf, int len);
// Same as mox_dev_get_soft_build_date for given __DATE__ / __TIME__ style texts.
int mox_dev_format_build_date(const char* date, const char* time, char* buf, int len);
int mox_dev_set_mcumanufacturer(DEVICE_MANU_TYPE manu);
int mox_dev_get_mcumanufacturer(DEVICE_MANU_TYPE* manu);
int dev_set_cmd_sync(DEVICE_SYNC_STATE s);
int dev_get_cmd_sync(DEVICE_SYNC_STATE* s);
int dev_set_testboard_enable(uint8_t flag);
int dev_get_testboard_enable(uint8_t* flag);
int dev_set_active_number(uint8_t in, uint8_t out);
int dev_get_active_number(uint8_t* in, uint8_t* out);
// These four return the count directly, with no status, so an error cannot be told apart from a
// count.
uint8_t dev_get_total_active_number_in();
uint8_t dev_get_total_active_number_out();
uint8_t dev_get_total_active_number_inboard();
uint8_t dev_get_total_active_number_outboard();

// ---- board level (ioflag 0 input, 1 output; board 0-7, 8 the test board) --

// The result of mox_dev_check_board_id for a position a double-link card lacks.
#define MOX_DEV_DOUBLE_LINK_POS 0x70

// Maps a direction and board number to the board_obj slot. Callers go through it rather than
// indexing board_obj themselves.
int mox_dev_board_get_index(uint8_t ioflag, uint8_t b, uint8_t* idx);
int mox_dev_board_get_number(uint8_t ioflag, uint8_t* n);
// slot and (ioflag, board) convert in both directions. mox_dev_get_slot_fromBoard is the reverse
// of this call.
int mox_dev_get_board_fromSlot(uint8_t slot, uint8_t* ioflag, uint8_t* b);
int mox_dev_get_slot_fromBoard(uint8_t ioflag, uint8_t b, uint8_t* slot);
// Splits physical number phy into board b and port p. The double-link result 0x70 (112) lies
// outside the 0 to 3 status range, so test for it before reading the result as a status.
int mox_dev_check_board_id(uint8_t ioflag, uint8_t phy, uint8_t* b, uint8_t* p);
int mox_dev_port_get_index(uint8_t ioflag, uint8_t phy, uint8_t* idx);
int mox_dev_board_set_attribute(uint8_t ioflag, uint8_t b, const uint8_t* data, int len);
int mox_dev_board_get_attribute(uint8_t ioflag, uint8_t b, uint8_t* attr4);
int mox_dev_board_get_version(uint8_t ioflag, uint8_t b, uint16_t* v);
int mox_dev_board_get_type(uint8_t ioflag, uint8_t b, uint8_t* type);
int mox_dev_board_get_type_string(uint8_t ioflag, uint8_t b, char* buf, int buflen, int* len);
int mox_dev_board_get_mcumanufacturer(uint8_t ioflag, uint8_t b, BOARD_MCU_MANUFACTURE* m);
int mox_dev_board_get_mcutype(uint8_t ioflag, uint8_t b, BOARD_MCU_TYPE* t);
int mox_dev_board_get_linkmode(uint8_t ioflag, uint8_t b, BOARD_LINK_MODE* l);
int mox_dev_board_get_subfun_flag(uint8_t ioflag, uint8_t b, uint8_t* flags);
int mox_dev_board_get_subfun_value(uint8_t ioflag, uint8_t b, uint8_t* buf, int buflen, int* len);
int mox_dev_board_set_online(uint8_t ioflag, uint8_t b, BOARD_ONLINE state);
int mox_dev_board_get_online(uint8_t ioflag, uint8_t b, BOARD_ONLINE* state);
int mox_dev_board_set_check_number(uint8_t ioflag, uint8_t b, uint16_t n);
// Returns the counter with no status.
uint16_t mox_dev_board_get_check_number(uint8_t ioflag, uint8_t b);
int mox_dev_board_add_check_number(uint8_t ioflag, uint8_t b);
int mox_dev_board_set_upgrade(uint8_t ioflag, uint8_t b, BOARD_UPGRADE u);
int mox_dev_board_get_upgrade(uint8_t ioflag, uint8_t b, BOARD_UPGRADE* u);
int mox_dev_board_get_port_number(uint8_t ioflag, uint8_t b, uint8_t* n);
// Open / close the board's card UART pipe (takes / releases the UART lock).
int mox_dev_board_uart_preset(uint8_t ioflag, uint8_t b);
// Each successful preset needs a matching backset on the same board, or the UART lock stays held
// and other card traffic cannot proceed.
int mox_dev_board_uart_backset(uint8_t ioflag, uint8_t b);

// ---- port level (physical port numbers, 1-based) -------------------------

int mox_dev_inport_get_phy_id(uint8_t b, uint8_t p, uint8_t* phy);
int mox_dev_outport_get_phy_id(uint8_t b, uint8_t p, uint8_t* phy);
// Predicate: returns 0 for an invalid port, the same as for an inactive one.
uint8_t mox_dev_inport_is_active_board(uint8_t phy);
uint8_t mox_dev_outport_is_active_board(uint8_t phy);
int mox_dev_inport_get_board_type(uint8_t phy, uint8_t* t);
int mox_dev_outport_get_board_type(uint8_t phy, uint8_t* t);
int mox_dev_inport_get_lgc_id(uint8_t phy, uint8_t* lgc);
int mox_dev_inport_set_lgc_id(uint8_t phy, uint8_t lgc);
int mox_dev_outport_get_lgc_id(uint8_t phy, uint8_t* lgc);
int mox_dev_outport_set_lgc_id(uint8_t phy, uint8_t lgc);

int mox_dev_inport_set_signal_attribute(uint8_t phy, uint8_t v);
int mox_dev_inport_get_signal_attribute(uint8_t phy, uint8_t* v);
// Predicate form of the signal-active query, 0 for an invalid port.
// mox_dev_inport_get_signal_active gives the enumeration together with a status.
uint8_t mox_dev_inport_is_signal_active(uint8_t phy);
int mox_dev_inport_get_signal_active(uint8_t phy, INPORT_SIGNAL_ACT* v);
int mox_dev_inport_get_signal_ratio(uint8_t phy, PORT_SIGNAL_PRATIO* v);
int mox_dev_inport_get_signal_type(uint8_t phy, PORT_SIGNAL_TYPE* v);
int mox_dev_inport_get_signal_hdcp(uint8_t phy, PORT_HDCP_TYPE* v);
int mox_dev_inport_get_signal_cs_std(uint8_t phy, PORT_SIGNAL_CS_STD* v);
int mox_dev_inport_get_signal_cs(uint8_t phy, PORT_SIGNAL_CS* v);
int mox_dev_inport_get_edid_source(uint8_t phy, uint16_t* src);
int mox_dev_inport_set_edid_source(uint8_t phy, uint16_t src);
int mox_dev_inport_get_hdcp_mode(uint8_t phy, uint8_t* mode);
int mox_dev_inport_set_hdcp_mode(uint8_t phy, uint8_t mode);
// Returns 0 for an invalid port as well, so 0 does not prove the port exists.
uint8_t mox_dev_inport_isHave_subfun(uint8_t phy, uint8_t id);
int mox_dev_inport_get_subfun(uint8_t phy, uint8_t* buf, int buflen, int* len);
// Copies len bytes into the port's 32-byte sub-function array.
int mox_dev_inport_set_subfun(uint8_t phy, const uint8_t* data, int len);

int mox_dev_outport_set_load_attribute(uint8_t phy, uint8_t v);
int mox_dev_outport_get_load_attribute(uint8_t phy, uint8_t* v);
// Predicate, 0 for an invalid port. mox_dev_outport_get_load_active also distinguishes
// em_outport_load_cannot_detect.
uint8_t mox_dev_outport_is_load_active(uint8_t phy);
int mox_dev_outport_get_load_active(uint8_t phy, OUTPORT_LOAD_ACT* v);
int mox_dev_outport_get_load_type(uint8_t phy, PORT_SIGNAL_TYPE* v);
int mox_dev_outport_get_load_hdcp(uint8_t phy, PORT_HDCP_TYPE* v);
int mox_dev_outport_get_load_cs(uint8_t phy, PORT_SIGNAL_CS* v);
int mox_dev_outport_get_subfun(uint8_t phy, uint8_t* buf, int buflen, int* len);
int mox_dev_outport_set_subfun(uint8_t phy, const uint8_t* data, int len);
int mox_dev_outport_get_sw_phy_inid(uint8_t phy, uint8_t* in);
int mox_dev_outport_set_sw_phy_inid(uint8_t phy, uint8_t in);
int mox_dev_outport_get_au_phy_inid(uint8_t phy, uint8_t* in);
int mox_dev_outport_set_au_phy_inid(uint8_t phy, uint8_t in);
int mox_dev_outport_get_av_sync(uint8_t phy, PORT_AV_SYNC_STATE* s);
int mox_dev_outport_set_av_sync(uint8_t phy, PORT_AV_SYNC_STATE s);
int mox_dev_outport_get_time_black(uint8_t phy, uint8_t* level);
int mox_dev_outport_set_time_black(uint8_t phy, uint8_t level);

// 1 when the port's card refuses value for sub-function sid although it lies
// in the sub-function's range (the audio select of type-32 input cards has no
// third source); 0 otherwise, also for an invalid port.
uint8_t mox_dev_port_refuses_subfun_value(uint8_t ioflag, uint8_t phy, uint8_t sid, long value);

// Default one port (as when its card is detached).
int mox_dev_inport_set_default(uint8_t phy);
// Defaults one output port, the counterpart of mox_dev_inport_set_default.
int mox_dev_outport_set_default(uint8_t phy);
// Default one board object (state absent, attributes and counters zero).
int mox_dev_board_set_default(uint8_t ioflag, uint8_t b);

// ---- object decoders (null object → the "unknown" values) ----------------

INPORT_SIGNAL_ACT mox_pobj_get_insignal_active_v(uint8_t v);
PORT_SIGNAL_PRATIO mox_pobj_get_insignal_ratio_v(uint8_t v);
PORT_SIGNAL_TYPE mox_pobj_get_insignal_type_v(uint8_t v);
PORT_HDCP_TYPE mox_pobj_get_insignal_hdcp_v(uint8_t v);
PORT_SIGNAL_CS_STD mox_pobj_get_insignal_csstd_v(uint8_t v);
PORT_SIGNAL_CS mox_pobj_get_insignal_cs_v(uint8_t v);
INPORT_SIGNAL_ACT mox_pobj_get_insignal_active(const OBJ_INPORT* p);
PORT_SIGNAL_PRATIO mox_pobj_get_insignal_ratio(const OBJ_INPORT* p);
PORT_SIGNAL_TYPE mox_pobj_get_insignal_type(const OBJ_INPORT* p);
PORT_HDCP_TYPE mox_pobj_get_insignal_hdcp(const OBJ_INPORT* p);
PORT_SIGNAL_CS_STD mox_pobj_get_insignal_csstd(const OBJ_INPORT* p);
PORT_SIGNAL_CS mox_pobj_get_insignal_cs(const OBJ_INPORT* p);

OUTPORT_LOAD_ACT mox_pobj_get_outload_active_v(uint8_t v);
PORT_SIGNAL_TYPE mox_pobj_get_outload_type_v(uint8_t v);
PORT_HDCP_TYPE mox_pobj_get_outload_hdcp_v(uint8_t v);
PORT_SIGNAL_CS mox_pobj_get_outload_cs_v(uint8_t v);
OUTPORT_LOAD_ACT mox_pobj_get_outload_active(const OBJ_OUTPORT* p);
PORT_SIGNAL_TYPE mox_pobj_get_outload_type(const OBJ_OUTPORT* p);
PORT_HDCP_TYPE mox_pobj_get_outload_hdcp(const OBJ_OUTPORT* p);
PORT_SIGNAL_CS mox_pobj_get_outload_cs(const OBJ_OUTPORT* p);

// The whole version as 16 bits, beside byte-sized major, minor and build parts.
uint16_t mox_bobj_get_version(const OBJ_BASE_BOARD* b);
uint8_t mox_bobj_get_version_major(const OBJ_BASE_BOARD* b);
uint8_t mox_bobj_get_version_minor(const OBJ_BASE_BOARD* b);
uint8_t mox_bobj_get_version_build(const OBJ_BASE_BOARD* b);
// Returns a raw type code, where 81 is MOX_BOARD_TYPE_UNKNOWN.
uint8_t mox_bobj_get_type(const OBJ_BASE_BOARD* b);
// Display name of the board's type (mox_bobj_type_name, mox_boardtype.h).
int mox_bobj_get_type_string(const OBJ_BASE_BOARD* b, DEVICE_BOX_TYPE box, char* buf,
                             int buflen);
// For a null board object these give em_mcu_manu_UNKNOW, em_mcu_UNKNOW and em_link_unknow.
BOARD_MCU_MANUFACTURE mox_bobj_get_mcu_manufacture(const OBJ_BASE_BOARD* b);
BOARD_MCU_TYPE mox_bobj_get_mcu_type(const OBJ_BASE_BOARD* b);
BOARD_LINK_MODE mox_bobj_get_linkmode(const OBJ_BASE_BOARD* b);
