/*
 * Builds panel-board frames and sends them on the serial link. LED, blink and key-enable masks go
 * out as a mode byte followed by four mask bytes, while blink cycles, LCD text and cursor moves
 * use their own leading byte (3, 4 or 5). Each sender checks its arguments first and returns 1
 * without sending anything when they are out of range. Key-state reports go the other way: a lone
 * bit 0..9 is a digit, and any other value is looked up in the key table.
 */
#include "mox_display.h"

#include <cstring>

#include "mox_kb_link.h"

namespace {
int send(const uint8_t* data, size_t len)
{
    // Any nonzero result from mox_kb_send_frame becomes -1, so callers only ever see 0 or -1 from
    // the link.
    return mox_kb_send_frame(MOX_KB_LINK_SERIAL, MOX_PANEL_ADDR, MOX_PANEL_CMD, data, len) == 0 ? 0 : -1;
}

// Key-state values that are keys: one row per value.
struct KeyRow {
    uint32_t state;
    int code;
};
// Only exact matches count, so a state with one extra bit matches no row. The two combined rows
// are the only multi-key values accepted.
constexpr KeyRow kKeys[] = {
    {0, em_key_release},
    {1u << 10, em_key_esc},
    {1u << 11, em_key_enter},
    {1u << 12, em_key_exit},
    {(1u << 10) | (1u << 11) | (1u << 12), em_key_esc_enter_exit},
    {1u << 13, em_key_default},
    {1u << 14, em_key_take},
    {1u << 15, em_key_menu},
    {1u << 16, em_key_lock},
    {(1u << 10) | (1u << 11) | (1u << 16), em_key_esc_enter_lock},
};
}  // namespace

int mox_display_set_led(uint8_t mode, uint32_t mask)
{
    // Example: mask 0x80000001 goes out as mode, 0x80, 0x00, 0x00, 0x01.
    const uint8_t data[5] = {mode, static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                             static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
    return send(data, sizeof data);
}

uint32_t mox_display_mask(const uint8_t* leds, size_t count)
{
    uint32_t mask = 0;
    for (size_t i = 0; i < count; ++i)
        if (leds[i] < 32)
            mask |= 1u << leds[i];
    return mask;
}

int mox_display_led_mutil_on(const uint8_t* leds, size_t count)
{
    return mox_display_set_led(em_disp_led_on, mox_display_mask(leds, count));
}

int mox_display_led_sigle_on(uint8_t led)
{
    return led > 31 ? 1 : mox_display_set_led(em_disp_led_on, 1u << led);
}

int mox_display_led_all_on() { return mox_display_set_led(em_disp_led_on, 0xFFFFFFFFu); }
int mox_display_led_all_off() { return mox_display_set_led(em_disp_led_on, 0); }

int mox_display_led_blink_mutil_on(const uint8_t* leds, size_t count)
{
    return mox_display_set_led(em_disp_led_blink, mox_display_mask(leds, count));
}

int mox_display_led_blink_all_off() { return mox_display_set_led(em_disp_led_blink, 0); }

int mox_display_key_mutil_enbale(const uint8_t* keys, size_t count)
{
    return mox_display_set_led(em_disp_key_enable, mox_display_mask(keys, count));
}

int mox_display_key_all_enable() { return mox_display_set_led(em_disp_key_enable, 0xFFFFFFFFu); }
int mox_display_key_all_disable() { return mox_display_set_led(em_disp_key_enable, 0); }

int mox_display_led_blink_cycle(uint8_t led, uint8_t count)
{
    if (led > 31 || count < 1 || count > 20)
        return 1;
    const uint8_t data[3] = {0x03, led, count};
    return send(data, sizeof data);
}

int mox_display_string(uint8_t line, uint8_t column, const char* text, size_t length)
{
    // The last check keeps the text on one 40-column line: at column 30, length 10 fits but length
    // 11 is refused.
    if (text == nullptr || line > 1 || column >= MOX_LCD_COLS || length < 1 || length > MOX_LCD_COLS ||
        column + length > MOX_LCD_COLS)
        return 1;
    // The buffer is sized for the longest text, but only the 3 header bytes plus length bytes are
    // sent.
    uint8_t data[3 + MOX_LCD_COLS] = {0x04, line, column};
    memcpy(data + 3, text, length);
    return send(data, 3 + length);
}

int mox_display_move_cursor(uint8_t line, uint8_t column)
{
    if (line > 1 || column >= MOX_LCD_COLS)
        return 1;
    const uint8_t data[3] = {0x05, line, column};
    return send(data, sizeof data);
}

void mox_display_screen(const char* upper, const char* lower)
{
    const char* lines[2] = {upper, lower};
    for (uint8_t i = 0; i < 2; ++i) {
        char text[MOX_LCD_COLS];
        memset(text, ' ', sizeof text);
        // strnlen stops at 40, so a longer string is cut and a shorter one keeps the trailing
        // spaces. Each line's send result is ignored.
        size_t n = strnlen(lines[i], MOX_LCD_COLS);
        memcpy(text, lines[i], n);
        mox_display_string(i, 0, text, sizeof text);
    }
}

int mox_display_decode_key(uint32_t state, int* digit)
{
    *digit = 0;
    // Digits are checked before the table, with the bit number as the digit: state 0x8 gives digit
    // 3. State 0 falls through to the table and decodes as release.
    for (int d = 0; d <= 9; ++d) {
        if (state == (1u << d)) {
            *digit = d;
            return em_key_digit;
        }
    }
    for (const KeyRow& r : kKeys)
        if (r.state == state)
            return r.code;
    return -1;
}
