#include "mox_dswlock.h"

#include <pthread.h>

namespace {
// Static so that it exists before any module's init and outlives every destroy.
pthread_mutex_t m_exf_switch_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

void mox_dsw_lock()
{
    pthread_mutex_lock(&m_exf_switch_mutex);
}

void mox_dsw_unlock()
{
    pthread_mutex_unlock(&m_exf_switch_mutex);
}

int mox_dsw_trylock()
{
    return pthread_mutex_trylock(&m_exf_switch_mutex) == 0 ? 0 : -1;
}
