/*
 * Front-panel entry point; mox_kb_main's result becomes the exit status.
 */
#include "mox_keyboard.h"

int main()
{
    return mox_kb_main();
}
