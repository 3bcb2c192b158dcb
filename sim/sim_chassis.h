// The chassis: box size, the card in each slot, the sources on the inputs and the displays on the
// outputs. Everything the other modules model reads and changes this one object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Edid = std::array<uint8_t, 256>;

enum class Side { in, out, test };
enum class Fault {
    none, silent, garbled, slow, boot_refuse, ack_lost, nak, verdict, mute_after,
    speed_refuse, segment_refuse, no_verdict
};

// What the card's boot loader keeps: the program memory's state and the transfer under way.
struct BootLoader {
    bool running = false;    // the card runs its boot loader, not its application
    bool app_valid = true;   // the program memory holds an image that passed its verdict
    bool fresh = false;      // that image has not been started yet
    Bytes image;             // the last image that passed its verdict (empty: the factory program)
    bool receiving = false;  // file information accepted, packets expected
    uint32_t size = 0;
    uint16_t sum = 0;
    Bytes data;              // image bytes received so far
    uint32_t next = 0;       // number of the packet expected next
    unsigned naks = 0;       // negative answers already given for the nak fault's packet
    bool muted = false;      // mute-after fault struck: the card answers nothing
    size_t packet = 512;     // packet size of the transfer under way
    // Negotiated transfer: the application programs a chip on the card after a segment handshake.
    bool chip = false;       // the fixed segment arrived: file information and packets are the chip's
    bool chip_done = false;  // the chip's image passed its verdict; the reset starts it
    size_t chip_packet = 4101;  // packet size for the chip (the largest buffer listed, unless set)
    uint8_t speed_id = 2;    // line speed id the card was told (19200)
    unsigned segments = 0;   // segments taken in this chip session (0 is the fixed one)
};

// One sub-function a card offers: its id, the value bytes it starts with, the range a step keeps
// to and the attribute bytes it reports.
struct SubfunDef {
    uint8_t id = 0;
    Bytes init;
    int min = 0;
    int max = 127;
    Bytes attr;
};

// State the card's microcontroller keeps for one of its ports.
struct CardPort {
    uint8_t hdcp_mode = 1;
    uint8_t delay = 0;
    Bytes out_format;
    unsigned swready_count = 0;
    uint8_t swready_hdcp = 0;
    std::map<uint8_t, Bytes> values;  // sub-function id -> value bytes
};

struct Card {
    bool defined = false;  // the slot holds a card (it may still be pulled out)
    bool present = false;  // the card sits in its slot
    Side side = Side::in;
    int board = 0;  // 0-7; 0 for the test board
    int slot = 0;   // 1-16, 200
    uint8_t type = 0;
    uint8_t version = 0x10;  // major << 4 | minor
    uint8_t build = 0;
    uint8_t link = 0;  // 0 single, 1 double
    uint8_t mcu = 0x10;  // attribute byte 2 without the link bit
    bool upgrade = true;
    uint8_t busy = 0;
    std::vector<SubfunDef> subfuns;
    Bytes scaler{0x00};
    Bytes marm{0x01};
    std::vector<CardPort> ports;  // card ports, position + 1 on the wire
    Fault fault = Fault::none;
    int slow_ms = 1000;
    long fault_n = 0;      // packet number (ack-lost, nak), packet count (mute-after) or segment (segment-refuse)
    long fault_count = 1;  // nak: negative answers before the packet is taken
    bool power_on = true;  // the card's own supply (control command), besides the EPLD power bit
    BootLoader boot;
};

struct Input {
    uint8_t signal = 0xE0;     // signal byte reported now
    uint8_t signal_on = 0xE0;  // the source's byte while it is on
    Edid edid_default{};       // what the card holds from the factory
    Edid edid{};               // what the card holds now
    Bytes format{0x00};
};

struct Output {
    bool display = true;
    uint8_t load_on = 0xE0;  // the display's load byte while connected
    Edid edid{};
};

// The system-detect unit behind the panel board: power supplies, fans and temperature sensors.
struct Supply {
    bool present = true;
    bool v12 = true;  // 12 V good
    bool v5 = true;   // 5 V good
    bool fan = true;  // the supply's fan good
};
struct Fan {
    bool fitted = true;
    bool running = true;
    bool monitored = true;
    uint16_t speed = 2400;  // 14 bits
};
struct Sensor {
    uint8_t status = 0;  // bit 1 over the limit, bit 2 alarm acknowledged
    uint8_t degrees = 36;
    uint8_t fraction = 5;
};
struct PanelBoard {
    std::array<uint8_t, 4> version{{1, 5, 0, 3}};  // major, minor, build bytes 1 and 2
    bool sysdetect = true;                           // the unit is fitted and answers
    std::array<uint8_t, 4> sys_version{{1, 0, 0, 2}};
    std::vector<Supply> supplies{2};
    std::vector<Fan> fans{4};
    std::vector<Sensor> sensors{Sensor{}, Sensor{0, 38, 0}};
};
constexpr size_t k_supplies_max = 10;
constexpr size_t k_fans_max = 40;
constexpr size_t k_sensors_max = 10;

struct Chassis {
    int box = 16;
    int pboard = 2;
    std::array<Card, 17> cards;  // input board b -> b, output board b -> 8 + b, test board -> 16
    std::vector<Input> in;       // index = physical port, 1 ... box + 1 (the test port)
    std::vector<Output> out;
    PanelBoard panel;
    std::string state_dir;
};

extern Chassis g_chassis;

// Built-in chassis for a 16, 32 or 64-port box. Returns false for another size.
bool chassis_default(int box, Chassis& c);
// Built-in chassis of the file's box size (or box when the file names none) with the file's
// entries on top. On failure err says what is wrong.
bool chassis_load_file(const std::string& file, int box, Chassis& c, std::string& err);
// Applies the EDIDs that cards were given in an earlier run (kept in the state folder).
void chassis_load_state(Chassis& c);
// Keeps (or forgets, when back at the factory EDID) the EDID of input port n in the state folder.
void chassis_save_input_edid(const Chassis& c, int n);

// Slot <-> card index: slots 1-4 input boards 0-3, 5-8 output 0-3, 9-12 input 4-7,
// 13-16 output 4-7, 200 the test board. -1 for another slot.
int chassis_card_index(int slot);
int chassis_card_slot(int index);
// Number of card ports: 2 on the test board, half the box's ports per board on a double-link card.
int chassis_card_port_count(const Chassis& c, const Card& card);
// Physical port number (input or output side) of card port p (1-based).
int chassis_card_phy_port(const Chassis& c, const Card& card, int p);

// A two-block EDID with a monitor name (at most 13 characters) and product code.
Edid chassis_make_edid(const std::string& name, uint16_t product);
void chassis_edid_checksums(Edid& e);
// Parses hexadecimal text (blanks allowed) of 128 or 256 bytes; 128 bytes are padded with 0xFF.
bool chassis_parse_edid_hex(const std::string& text, Edid& e);
// Reads a binary EDID file of 128 or 256 bytes.
bool chassis_read_edid_file(const std::string& path, Edid& e, std::string& err);
// Resets the card ports (sub-function values, HDCP, delay) to the state the card starts with.
void chassis_card_reset(Chassis& c, Card& card);
