/*
 * Drives up to two crosspoint chips through EPLD latch registers. Each chip register write puts
 * the low address byte and the data byte into the chip's latches, then steps its control latch
 * through a fixed sequence. Initialisation idles every latch, resets the chips and fills the input
 * pipe registers. The 64-port box resets both chips and uses the pipe property table kept here.
 * Reads always give 255 and value 0.
 */
#include "mox_swchip.h"

#include "mox_basespp.h"
#include "mox_hwwait.h"
#include "mox_log.h"

namespace {

// Shared data bus: every latch write, to any chip, passes through it.
const uint16_t k_reg_bus = 0x0F6;
// Strobes of chip c: data 0x0F0 + 3c, address 0x0F1 + 3c, control 0x0F2 + 3c.
const uint16_t k_reg_strobe_base = 0x0F0;

uint8_t m_swPipe_property[MOX_SWC_PIPES];

int wr(uint16_t reg, uint8_t v)
{
    // Any non-zero result from the register write becomes 3.
    return mox_bspp_write_byte(0, reg, v) == 0 ? 0 : 3;
}

// bus <- 0xFF, strobe <- 0xFF, bus <- v, strobe <- 0x00, strobe <- 0xFF.
int latch(uint8_t chip, int which, uint8_t v)
{
    if (chip > 1)
        return 1;
    // which is 0 data, 1 address, 2 control; chip 1 control is 0x0F0 + 3 + 2 = 0x0F5.
    uint16_t strobe = static_cast<uint16_t>(k_reg_strobe_base + 3 * chip + which);
    int r = wr(k_reg_bus, 0xFF);
    r |= wr(strobe, 0xFF);
    r |= wr(k_reg_bus, v);
    r |= wr(strobe, 0x00);
    r |= wr(strobe, 0xFF);
    return r;
}

// h adds the high address bits to the control bytes. Register 0x105 gives h = 1 << 6 = 0x40, so
// the control sequence is 0x76, 0x74, 0x76, 0x7F, and 0x05 goes to the address latch.
int chip_write(uint8_t chip, uint16_t reg, uint8_t value, uint8_t h)
{
    if (chip > 1)
        return 1;
    int r = mox_swchip_set_addr(chip, static_cast<uint8_t>(reg & 0xFF));
    r |= mox_swchip_set_data(chip, value);
    r |= mox_swchip_set_ctrl(chip, static_cast<uint8_t>(h + 0x36));
    r |= mox_swchip_set_ctrl(chip, static_cast<uint8_t>(h + 0x34));
    r |= mox_swchip_set_ctrl(chip, static_cast<uint8_t>(h + 0x36));
    r |= mox_swchip_set_ctrl(chip, static_cast<uint8_t>(h + 0x3F));
    return r == 0 ? 0 : 3;
}

// Control 0xFB then 0xFF, each held 300 ms, before the register setup; all write results are
// ignored.
void reset_chip(uint8_t chip, uint8_t reg_ba)
{
    mox_swchip_set_ctrl(chip, 0xFB);
    mox_hwwait_ms(300);
    mox_swchip_set_ctrl(chip, 0xFF);
    mox_hwwait_ms(300);
    mox_swc_video_chip_write(chip, 0xBF, 0xAA);
    mox_swc_video_chip_write(chip, 0xBF, 0xAA);
    mox_swc_video_chip_write(chip, 0xBF, 0x00);
    mox_swc_video_chip_write(chip, 0xB8, 0x01);
    mox_swc_video_chip_write(chip, 0xBA, reg_ba);
    mox_swc_video_chip_write(chip, 0xBB, 0x1F);
}

}  // namespace

int mox_swchip_set_data(uint8_t chip, uint8_t value)
{
    return latch(chip, 0, value);
}

int mox_swchip_set_addr(uint8_t chip, uint8_t value)
{
    return latch(chip, 1, value);
}

int mox_swchip_set_ctrl(uint8_t chip, uint8_t value)
{
    return latch(chip, 2, value);
}

int mox_swc_video_chip_write(uint8_t chip, uint8_t reg, uint8_t value)
{
    return chip_write(chip, reg, value, 0);
}

int mox_swc_video_chip_write_16Addr(uint8_t chip, uint16_t reg, uint8_t value)
{
    return chip_write(chip, reg, value, static_cast<uint8_t>((reg >> 8) << 6));
}

int mox_swc_video_chip_read(uint8_t chip, uint8_t reg, uint8_t* value)
{
    (void)chip;
    (void)reg;
    if (value != nullptr)
        *value = 0;
    return 255;
}

uint8_t mox_swc_get_pipe_property(uint8_t pipe)
{
    return pipe < MOX_SWC_PIPES ? m_swPipe_property[pipe] : 0x27;
}

void mox_swc_set_pipe_property(uint8_t pipe, uint8_t value)
{
    if (pipe < MOX_SWC_PIPES)
        m_swPipe_property[pipe] = value;
}

int mox_swc_class_init(int ports)
{
    // Sets the bus and all six strobe registers to 0xFF; results are ignored.
    for (uint16_t reg = 0x0F0; reg <= 0x0F6; reg++)
        wr(reg, 0xFF);
    for (uint8_t& p : m_swPipe_property)
        p = 0x27;
    // Both chips get 0xBA = 0x33 and the stored property with bit 0 set. Other sizes reset chip 0
    // only, with 0xB3, and write 0xA3 to every input pipe.
    if (ports == 64) {
        for (uint8_t chip = 0; chip < 2; chip++) {
            reset_chip(chip, 0x33);
            for (uint16_t j = 0; j < MOX_SWC_PIPES; j++)
                mox_swc_video_chip_write_16Addr(chip, static_cast<uint16_t>(MOX_SWC_REG_INPIPE + j),
                                                m_swPipe_property[j] | 1);
        }
    } else {
        reset_chip(0, 0xB3);
        for (uint16_t j = 0; j < MOX_SWC_PIPES; j++)
            mox_swc_video_chip_write_16Addr(0, static_cast<uint16_t>(MOX_SWC_REG_INPIPE + j), 0xA3);
        if (ports == 16)
            mox_hwwait_ms(100);
    }
    MOX_LOG_DEBUG("swchip", "chip ready for %d ports", ports);
    return 0;
}

void mox_swc_class_destroy() {}
