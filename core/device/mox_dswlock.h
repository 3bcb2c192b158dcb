// The switching lock: a recursive mutex, the first lock of the fixed order
// switching lock -> card UART lock -> card exchange mutex. It serialises
// crosspoint programming and is taken by every card UART pipe bracket, so a
// thread holding it may open a card pipe.
#pragma once

void mox_dsw_lock();
void mox_dsw_unlock();
// 0 when taken, -1 when another thread holds it.
int mox_dsw_trylock();
