// The panel's LCD texts: each row is one whole 40-column line, shown unchanged.
#include "mox_kb_text.h"

namespace {
// Pairs a menu row number with its text, so the table can skip the many rows that show nothing
// instead of holding 80 entries.
struct TextRow {
    int row;
    const char* text;
};
// Rows not listed belong to no screen and show as blanks.
const TextRow kMenuItems[] = {
    {3, "            Load Main Setup             "},
    {4, " 1:inXX=>ALL 3:outXX=OFF 7:EDID 9:Delay "},
    {5, " 4: store setup XX  6: recall setup XX  "},
    {6, "        start configuration menu        "},
    {7, " MENU to view setup, ENT to change them "},
    {8, "              SETUP EDID                "},
    {9, "     ENTER to view and set EDID         "},
    {10, "          store DEFAULT setup           "},
    {11, "         press ENTER to store           "},
    {12, "     current matrix stage is OKAY?      "},
    {13, "         press TAKE to confirm          "},
    {14, "         current matrix stage           "},
    {15, "       store as DEFAULT setup           "},
    {16, "           TOTAL MATRIX RESET           "},
    {17, "       ESC: exit     ENT: submenu       "},
    {18, "      COMPLETELY MATRIX RESET           "},
    {19, " 1:ALL outputs OFF   2:Factory default  "},
    {20, "        ALL outputs will be OFF         "},
    {21, "         Press TAKE to confirm          "},
    {22, "      Are you Absolutely sure!!!        "},
    {23, "       Once more TAKE to confirm        "},
    {24, "    RESET Matrix to factory default ?   "},
    {25, "         Press TAKE to confirm          "},
    {26, "             Matrix erased!!!           "},
    {27, "            Please, wait...             "},
    {42, "        press TAKE to confirm           "},
    {65, "          recall DEFAULT setup          "},
    {66, "    press FLASHING button to confirm    "},
    {67, "   all Setups and Connections change    "},
    {68, "                               Wait....."},
    {72, "           Configuration Device         "},
    {74, "          SYSTEM DETECT                 "},
    {75, "      1 POWER 2 FUNS 3 TEMPERATURE      "},
    {76, "        TEMPERATURE STATE               "},
    {77, "          SYSTEM ETH DISPLAY            "},
    {78, "       1:IP 2:MAC 3:MASK 4:GATE         "},
    {79, "          Version Information           "},
};

// Indexed directly by row, so the order here is the numbering: row 0 is the first update line, row
// 5 the IP heading, row 9 the network exception.
const char* const kExspc[MOX_KB_EXSPC_ROWS] = {
    "       The Device will update           ",
    "    Please do not handle it anyway      ",
    "       Device complete updating         ",
    "            Please, wait...             ",
    "       Please repower the device        ",
    "         CURRENT SYSTEM IP IS           ",
    "        CURRENT SYSTEM MASK IS          ",
    "        CURRENT SYSTEM MAC IS           ",
    "      CURRENT SYSTEM GATEWAY IS         ",
    "     Network Connection Exception       ",
};
// Forty spaces, returned for every row without text, so callers always get a full printable line
// and never a null pointer.
const char kBlank[] = "                                        ";
}  // namespace

const char* mox_kb_menu_text(int row)
{
    // Linear scan over the listed rows; the first entry whose row matches wins. For example, row
    // 42 returns the TAKE prompt.
    for (const TextRow& r : kMenuItems)
        if (r.row == row)
            return r.text;
    // Reached for unlisted rows such as 40, and for negative or larger-than-table rows, since no
    // entry matches them.
    return kBlank;
}

const char* mox_kb_exspc_text(int row)
{
    // The bounds test covers negative rows too: row 9 returns the exception line, while rows 10
    // and -1 both return blanks.
    return row >= 0 && row < MOX_KB_EXSPC_ROWS ? kExspc[row] : kBlank;
}
