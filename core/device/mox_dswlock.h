// The switching lock: a recursive mutex, the first lock of the fixed order
// switching lock -> card UART lock -> card exchange mutex. It serialises
// crosspoint programming and is taken by every card UART pipe bracket, so a
// thread holding it may open a card pipe. Code holds it through
// MoxSwitchLock, which releases it on every path.
#pragma once

void mox_dsw_lock();
void mox_dsw_unlock();
// 0 when taken, -1 when another thread holds it.
int mox_dsw_trylock();

// Holds the switching lock for a scope.
class MoxSwitchLock {
public:
    MoxSwitchLock() { mox_dsw_lock(); }
    ~MoxSwitchLock() { mox_dsw_unlock(); }
    MoxSwitchLock(const MoxSwitchLock&) = delete;
    MoxSwitchLock& operator=(const MoxSwitchLock&) = delete;
};
