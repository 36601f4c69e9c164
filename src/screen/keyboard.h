// Keyboard conventions on top of the console: key codes, flushing, line input.
#pragma once

// Key codes: plain keys read as their character code (CHAR_*); extended keys as 0, then
// their scan code (SCAN_*). No KEY_ prefix: curses defines KEY_ENTER and KEY_BACKSPACE.
enum : int {
    CHAR_BACKSPACE = 8, CHAR_ENTER = 13, CHAR_ESC = 27,
    SCAN_F1 = 59, SCAN_F2 = 60, SCAN_F3 = 61, SCAN_F4 = 62, SCAN_F5 = 63, SCAN_F6 = 64,
    SCAN_F7 = 65, SCAN_F8 = 66, SCAN_F9 = 67, SCAN_F10 = 68,
    SCAN_HOME = 71, SCAN_UP = 72, SCAN_PGUP = 73, SCAN_LEFT = 75, SCAN_RIGHT = 77,
    SCAN_END = 79, SCAN_DOWN = 80, SCAN_PGDN = 81, SCAN_DEL = 83,
    SCAN_CTRL_LEFT = 115, SCAN_CTRL_RIGHT = 116, SCAN_CTRL_END = 117, SCAN_CTRL_PGDN = 118,
    SCAN_CTRL_HOME = 119, SCAN_CTRL_PGUP = 132,
    SCAN_ALT_O = 24, SCAN_ALT_S = 31, SCAN_ALT_D = 32, SCAN_ALT_X = 45,
};

#include <cstdint>

// The last key code a window loop read; a window left returns with 24, 32 or 45 in it.
extern uint16_t key_code;

// One read of the keyboard (an extended key's leading 0, or its scan code).
int read_key();
bool key_waiting();
// One whole key, for a box that any key closes: an extended key's scan code is read with
// its 0, so it cannot reach the window below (where F7 to F10, 65 to 68, would read as
// the letters A to D). Returns the first code: the character, or 0.
int read_whole_key();
// While a key is waiting, read it and throw it away.
void flush_keyboard();
// Drops the keys typed while the program was not reading (before a device operation's
// message box, which must wait for a fresh key).
void discard_typed_ahead();
// The console's line input (buf[0] holds the capacity); returns the typed text.
char* line_input(char* buf);
