/*
 * Parses and builds panel-protocol frames one byte at a time: mox_kb_unpage advances the state
 * kept in a MOX_KB_ORDER and reports when the check byte ends a frame, and mox_kb_frame_build
 * writes the same layout.
 */
#include "mox_kb_frame.h"

namespace {
enum : uint8_t {
    kHunting = em_kb_rx_hunting, kStart = em_kb_rx_start, kAddress = em_kb_rx_address,
    kCommand = em_kb_rx_length, kData = em_kb_rx_data, kDataDone = em_kb_rx_check,
};
}

int mox_kb_unpage(uint8_t b, MOX_KB_ORDER* o)
{
    // A start byte restarts the frame from any state, even inside data.
    if (b == MOX_KB_FRAME_START) {
        o->state = kStart;
        return 1;
    }
    switch (o->state) {
    case kStart:
        o->addr = b;
        o->state = kAddress;
        break;
    case kAddress:
        o->cmd = b;
        o->state = kCommand;
        break;
    case kCommand:
        // A length of 0 can never complete: hunt for the next start byte.
        o->len = b;
        o->count = 0;
        o->state = b == 0 ? kHunting : kData;
        break;
    case kData:
        // len is at most 255 and data holds 256, so count never runs past the array.
        o->data[o->count++] = b;
        if (o->count == o->len)
            o->state = kDataDone;
        break;
    case kDataDone:  // the check byte, not verified
        o->state = kHunting;
        return 0;
    default:
        o->state = kHunting;
        break;
    }
    return 1;
}

int mox_kb_frame_build(uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len, uint8_t* out,
                       size_t size)
{
    if (len == 0 || len > 255 || size < len + 5 || (data == nullptr))
        return -1;
    out[0] = MOX_KB_FRAME_START;
    out[1] = addr;
    out[2] = cmd;
    out[3] = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; ++i)
        out[4 + i] = data[i];
    // A two-byte payload gives a 7-byte frame; the scan below also covers the check byte.
    out[4 + len] = MOX_KB_FRAME_CHECK;
    for (size_t i = 1; i < len + 5; ++i)
        if (out[i] == MOX_KB_FRAME_START)
            return -1;
    return static_cast<int>(len + 5);
}
