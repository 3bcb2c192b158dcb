// The panel's LCD text tables: the menu rows (0..79) and the extra rows of the
// upgrade and network screens, each exactly one 40-column line.
#pragma once

#define MOX_KB_MENU_ROWS 80
#define MOX_KB_EXSPC_ROWS 10

// Row text; blanks for rows that hold no text or are out of range.
const char* mox_kb_menu_text(int row);
const char* mox_kb_exspc_text(int row);
