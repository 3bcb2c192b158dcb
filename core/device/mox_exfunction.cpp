/*
 * Drives the main board's registers through byte reads and writes at base 0: card power and
 * presence per group, the box size, status lamps, and the single UART pipe linking the CPU to one
 * card. Opening a pipe takes the switching lock and then a local recursive UART mutex, and leaves
 * both held until the matching close. A pipe bracket therefore excludes crosspoint programming and
 * other pipes. m_exf_link_id records the selected pipe as (group << 8) | b. mox_exf_class_init
 * must run before any register access; it resets the power shadows and deselects every pipe.
 */
#include "mox_exfunction.h"

#include <atomic>
#include <pthread.h>

#include "mox_basespp.h"
#include "mox_dswlock.h"
#include "mox_hwwait.h"
#include "mox_log.h"

namespace {

// Register map (base 0).
const uint16_t kRegUartMaster = 0x018;
// The select registers are indexed by group 0 ... 3. The power and online tables cover groups 0
// ... 2 only. LED indices 2 and 3 reuse the registers of 0 and 1.
const uint16_t m_exf_c_reg_uart[4] = {0x019, 0x01A, 0x01B, 0xC00};
const uint16_t m_exf_c_reg_power[3] = {0x01C, 0x01D, 0x01E};
const uint16_t m_exf_c_reg_online[3] = {0xF44, 0x020, 0x021};
const uint16_t m_exf_c_reg_led[4] = {0x02E, 0x02F, 0x02E, 0x02F};
const uint16_t kRegBoxSize = 0xAAA;

const uint8_t kUartMasterEnable = 0x00;
const uint8_t kUartNone = 0xFF;
const uint32_t kPowerStepMs = 100;

// m_exf_power holds one bit per card that should be powered. It is needed because each group's
// register is written as a whole byte.
uint8_t m_exf_power[3] = {0xFF, 0xFF, 0xFF};
// A set bit marks a card forced off; mox_exf_board_is_active reports it inactive even while it is
// online.
uint8_t m_exf_force_power[3] = {0, 0, 0};
std::atomic<uint16_t> m_exf_link_id{MOX_EXF_LINK_NONE};
// Set by card programming, never cleared: the line belongs to it.
std::atomic<bool> m_exf_pipe_held{false};
// Bit 7: lamp on; bits 0-6: passes since the last change. Main thread only.
uint8_t m_mox_sys_lamp_flag = 0;
const uint8_t kLampOn = 0x80;
const uint8_t kLampPasses = 0x7F;
const uint8_t kLampHoldPasses = 20;
// Static so that it exists before init and after destroy.
pthread_mutex_t m_exf_uart_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Any nonzero result from the byte write becomes 3.
int write_reg(uint16_t addr, uint8_t v)
{
    return mox_bspp_write_byte(0, addr, v) == 0 ? 0 : 3;
}

}  // namespace

int mox_exf_class_init()
{
    m_exf_link_id = MOX_EXF_LINK_NONE;
    m_mox_sys_lamp_flag = 0;
    for (int g = 0; g < 3; g++) {
        m_exf_power[g] = 0xFF;
        m_exf_force_power[g] = 0;
    }
    mox_bspp_class_init();
    mox_exf_board_uartpipe_all_close();
    return 0;
}

void mox_exf_class_destroy()
{
    mox_bspp_class_destroy();
    m_exf_link_id = MOX_EXF_LINK_NONE;
}

// The switching lock is taken before the UART mutex and released after it, following the fixed
// lock order.
void mox_exf_uart_lock()
{
    mox_dsw_lock();
    pthread_mutex_lock(&m_exf_uart_mutex);
}

void mox_exf_uart_unlock()
{
    pthread_mutex_unlock(&m_exf_uart_mutex);
    mox_dsw_unlock();
}

int mox_exf_uart_trylock()
{
    if (mox_dsw_trylock() != 0)
        return -1;
    // If the UART mutex is busy, the switching lock is released again, so a failed trylock leaves
    // nothing held.
    if (pthread_mutex_trylock(&m_exf_uart_mutex) != 0) {
        mox_dsw_unlock();
        return -1;
    }
    return 0;
}

int mox_exf_board_is_online(uint8_t group, uint8_t b, uint8_t* bit)
{
    if (bit == nullptr || group > 2 || b > 7)
        return 1;
    uint8_t v;
    if (mox_bspp_read_byte(0, m_exf_c_reg_online[group], &v) != 0)
        return 2;
    *bit = (v >> b) & 1;
    return 0;
}

int mox_exf_board_is_active(uint8_t group, uint8_t b, uint8_t* active)
{
    if (active == nullptr)
        return 1;
    uint8_t bit;
    int r = mox_exf_board_is_online(group, b, &bit);
    if (r != 0)
        return r;
    *active = (bit && !((m_exf_force_power[group] >> b) & 1)) ? 1 : 0;
    return 0;
}

// The shadow bit is changed and the whole byte written. For example, shadow 0xFF with card 2
// switched off writes 0xFB.
int mox_exf_board_power(uint8_t group, uint8_t b, uint8_t on)
{
    if (group > 2 || b > 7)
        return 1;
    if (on)
        m_exf_power[group] = static_cast<uint8_t>(m_exf_power[group] | (1u << b));
    else
        m_exf_power[group] = static_cast<uint8_t>(m_exf_power[group] & ~(1u << b));
    return write_reg(m_exf_c_reg_power[group], m_exf_power[group]);
}

int mox_exf_board_power_force(uint8_t group, uint8_t b, uint8_t on)
{
    if (group > 2 || b > 7)
        return 1;
    // Forcing a card on clears its force bit, and forcing it off sets the bit, before the normal
    // power write.
    if (on)
        m_exf_force_power[group] = static_cast<uint8_t>(m_exf_force_power[group] & ~(1u << b));
    else
        m_exf_force_power[group] = static_cast<uint8_t>(m_exf_force_power[group] | (1u << b));
    return mox_exf_board_power(group, b, on);
}

int mox_exf_board_power_all(uint8_t on)
{
    int r = 0;
    for (int g = 0; g < 3; g++)
        m_exf_power[g] = 0;
    // Each step shifts one more 1 into every group, reaching 0xFF after 8 steps. That is 24 writes
    // 100 ms apart, about 2.4 s. Any failed write gives 3.
    if (on) {
        // One more card per group each step keeps the inrush current low.
        for (int step = 0; step < 8; step++) {
            for (int g = 0; g < 3; g++) {
                m_exf_power[g] = static_cast<uint8_t>((m_exf_power[g] << 1) | 1);
                r |= write_reg(m_exf_c_reg_power[g], m_exf_power[g]);
                mox_hwwait_ms(kPowerStepMs);
            }
        }
    } else {
        for (int g = 0; g < 3; g++) {
            r |= write_reg(m_exf_c_reg_power[g], 0);
            mox_hwwait_ms(kPowerStepMs);
        }
    }
    return r ? 3 : 0;
}

int mox_exf_device_box_version(uint16_t* ports)
{
    if (ports == nullptr)
        return 1;
    uint8_t v;
    if (mox_bspp_read_byte(0, kRegBoxSize, &v) != 0)
        return 2;
    static const uint16_t kPorts[4] = {128, 64, 32, 16};
    *ports = kPorts[v & 3];
    return 0;
}

namespace {
// Writes the selection of (group, b), closing another pipe first.
void select_pipe(uint8_t group, uint8_t b)
{
    uint16_t id = static_cast<uint16_t>((group << 8) | b);
    if (m_exf_link_id != MOX_EXF_LINK_NONE)
        mox_exf_board_uartpipe_all_close();
    // Only groups 0 ... 2 write the master enable; group 3 sets just its select register.
    if (group <= 2)
        write_reg(kRegUartMaster, kUartMasterEnable);
    // Active low, one-hot.
    write_reg(m_exf_c_reg_uart[group], static_cast<uint8_t>(~(1u << b)));
    m_exf_link_id = id;
}
}  // namespace

int mox_exf_board_uartpipe_open(uint8_t group, uint8_t b)
{
    if (group > 3 || b > 7)
        return 1;
    // Presence is checked only for groups 0 and 1 and for aux card 0.
    if (group <= 1 || (group == em_exf_board_type_aux && b == 0)) {
        uint8_t active = 0;
        if (mox_exf_board_is_active(group, b, &active) != 0 || !active)
            return 2;
    }
    if (m_exf_pipe_held.load())
        return 4;
    // On a 0 result both locks stay held, even when the pipe was already selected, so every
    // successful open needs a close. The mutexes are recursive, so the same thread may reopen.
    mox_exf_uart_lock();
    // The hold may have come while this thread waited for the lock.
    if (m_exf_pipe_held.load()) {
        mox_exf_uart_unlock();
        return 4;
    }
    uint16_t id = static_cast<uint16_t>((group << 8) | b);
    if (m_exf_link_id == id)
        return 0;
    select_pipe(group, b);
    return 0;
}

int mox_exf_board_uartpipe_close(uint8_t group, uint8_t b)
{
    if (group > 3 || b > 7)
        return 1;
    // Only the currently selected pipe can be closed. Closing releases one level of each lock but
    // keeps the selection, so a later open of the same pipe skips the register writes.
    if (m_exf_link_id != static_cast<uint16_t>((group << 8) | b))
        return 2;
    // A thread that opened no bracket must not release another thread's.
    if (pthread_mutex_unlock(&m_exf_uart_mutex) != 0) {
        MOX_LOG_ERR("exfunction", "close %d_%d without an open pipe\n", group, b);
        return 2;
    }
    mox_dsw_unlock();
    return 0;
}

int mox_exf_board_uartpipe_force_open(uint8_t group, uint8_t b)
{
    if (group > 3 || b > 7)
        return 1;
    // The hold is set before locking, so opens that start afterwards return 4. The locks are
    // released at once, while the pipe stays selected.
    m_exf_pipe_held = true;
    mox_exf_uart_lock();
    select_pipe(group, b);
    mox_exf_uart_unlock();
    return 0;
}

int mox_exf_board_uartpipe_is_held()
{
    return m_exf_pipe_held.load() ? 1 : 0;
}

int mox_exf_board_uartpipe_all_close()
{
    // The selection is cleared first; then the master and all four select registers are written
    // with 0xFF.
    m_exf_link_id = MOX_EXF_LINK_NONE;
    int r = 0;
    r |= write_reg(kRegUartMaster, kUartNone);
    for (uint16_t reg : m_exf_c_reg_uart)
        r |= write_reg(reg, kUartNone);
    return r ? 3 : 0;
}

uint16_t mox_exf_board_uartpipe_get_select()
{
    return m_exf_link_id;
}

void mox_exf_lamp_on(uint8_t led)
{
    if (led <= 3)
        write_reg(m_exf_c_reg_led[led], 1);
}

void mox_exf_lamp_off(uint8_t led)
{
    if (led <= 3)
        write_reg(m_exf_c_reg_led[led], 0);
}

void mox_sys_run_lamp()
{
    // The count runs from 0 to 21 over successive calls; the next call toggles lamp D3 and
    // restarts the count at 0, so the lamp changes every 22 calls.
    uint8_t count = m_mox_sys_lamp_flag & kLampPasses;
    if (count <= kLampHoldPasses) {
        m_mox_sys_lamp_flag = static_cast<uint8_t>((m_mox_sys_lamp_flag & kLampOn) | (count + 1));
        return;
    }
    bool on = (m_mox_sys_lamp_flag & kLampOn) != 0;
    m_mox_sys_lamp_flag = on ? 0 : kLampOn;
    if (on)
        mox_exf_lamp_off(em_exf_led_cb_d3);
    else
        mox_exf_lamp_on(em_exf_led_cb_d3);
}

void mox_exf_epld_reset() {}
