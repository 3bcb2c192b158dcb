// Panel board operations (command 0x21 to address 0x5F on the serial link):
// LED and key-enable masks, LCD text, cursor; and the decoding of the board's
// key-state reports. LED/key n is bit n of a 32-bit mask, sent high byte
// first. Each operation checks its arguments and returns 1 without sending
// anything when they are out of range, -1 when the frame was not sent, 0 sent.
#pragma once

#include <cstddef>
#include <cstdint>

#define MOX_PANEL_ADDR 0x5F
#define MOX_PANEL_CMD 0x21
#define MOX_PANEL_CMD_SYS 0x20
#define MOX_LCD_COLS 40
#define MOX_LED_BACKLIGHT 31

enum MOX_DISPLAY_MODE : uint8_t { em_disp_led_on = 1, em_disp_led_blink = 2, em_disp_key_enable = 6 };

int mox_display_set_led(uint8_t mode, uint32_t mask);
// A list of LED numbers as a mask; numbers of 32 and above are skipped.
uint32_t mox_display_mask(const uint8_t* leds, size_t count);
int mox_display_led_mutil_on(const uint8_t* leds, size_t count);
int mox_display_led_sigle_on(uint8_t led);
int mox_display_led_all_on();
int mox_display_led_all_off();
int mox_display_led_blink_mutil_on(const uint8_t* leds, size_t count);
int mox_display_led_blink_all_off();
int mox_display_key_mutil_enbale(const uint8_t* keys, size_t count);
int mox_display_key_all_enable();
int mox_display_key_all_disable();
int mox_display_led_blink_cycle(uint8_t led, uint8_t count);
int mox_display_string(uint8_t line, uint8_t column, const char* text, size_t length);
int mox_display_move_cursor(uint8_t line, uint8_t column);
// Both lines at once, each padded or cut to 40 characters.
void mox_display_screen(const char* upper, const char* lower);

// Key codes.
enum : uint32_t {
    em_key_release = 0, em_key_digit = 1, em_key_menu = 2, em_key_esc = 4, em_key_enter = 8,
    em_key_take = 16, em_key_lock = 32, em_key_exit = 64, em_key_default = 128,
    em_key_esc_enter_lock = 256, em_key_esc_enter_exit = 512,
};
// A key-state value from the board: the key code (digit value in *digit),
// or -1 for a value that is no key (two keys at once, unknown bits).
int mox_display_decode_key(uint32_t state, int* digit);
