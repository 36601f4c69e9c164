// The text console: a virtual 80 x 25 screen with the DOS console's semantics.
// Coordinates are 1-based; unless a routine says "screen", they are relative to the
// current text window. Cells hold a code page 866 byte and an attribute
// (background * 16 + foreground).
#pragma once
#include <cstdint>
#include <memory>

#include "platform/line_transport.h"

constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_ROWS = 25;

struct ScreenCell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
    bool operator==(const ScreenCell&) const = default;
};

struct ScreenState {
    ScreenCell cells[SCREEN_ROWS][SCREEN_COLS];  // [row - 1][column - 1]
    int cursor_x = 1, cursor_y = 1;              // screen coordinates
    bool cursor_visible = true;
};

// What a backend does for the console: show the screen and deliver key codes. The console
// decides when to show it (before every key wait at once, during other waits and work at
// most every ~20 ms); the backend shows what it is given.
class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // Shows the screen now; only what differs from the last call need be sent.
    virtual void present(const ScreenState& screen) = 0;
    // The terminal needs the screen again although it did not change (resized, or back
    // from a stop).
    virtual bool needs_repaint() { return false; }
    // Readable when needs_repaint may have turned true, so timed waits wake up for it
    // (-1: none).
    virtual int wake_fd() { return -1; }
    // Blocks until a key code is available and returns it (0 then the scan code for an
    // extended key, as two calls).
    virtual int read_code() = 0;
    virtual bool code_waiting() = 0;
    virtual void bell() = 0;
    // Drops what the user has typed and the program has not read yet. A scripted backend
    // hands out its keys only when they are read, so it has nothing typed ahead.
    virtual void discard_typed_ahead() {}
};

// Installs the backend all console calls go to (the console owns it).
void console_set_backend(std::unique_ptr<ConsoleBackend> backend);
ConsoleBackend* console_backend();
// The screen as the program drew it (tests inspect it cell by cell).
const ScreenState& console_screen();
// Resets the screen to the DOS start state: grey on black blanks, whole-screen window.
void console_reset();

// Text window and colours.
void con_window(int left, int top, int right, int bottom);  // invalid rectangles are ignored
void con_text_color(int color);
void con_text_background(int color);
void con_text_attr(uint8_t attr);
uint8_t con_attr();
int con_window_left();
int con_window_top();
int con_window_right();
int con_window_bottom();

// Clearing and the cursor.
void con_clrscr();
void con_clreol();
void con_gotoxy(int x, int y);  // outside the window: ignored
int con_wherex();
int con_wherey();

// Output: wraps at the window's right edge and scrolls the window past its bottom row.
// BEL, BS, LF and CR act; every other code is a glyph.
void con_putch(uint8_t cp866_char);
// Text from outside the program (file names) never acts: every byte is its glyph, so a
// name holding a line feed or a BEL cannot move the cursor or ring.
void con_put_glyph(uint8_t cp866_char);
void con_put_cp866(const char* cp866_text);
void con_puts(const char* utf8_text);        // program text, UTF-8 in the sources
void con_printf(const char* utf8_format, ...) __attribute__((format(printf, 1, 2)));

// Rows of the text window.
void con_insline();
void con_delline();

// Screen rectangles (screen coordinates), two bytes per cell, row after row.
bool con_gettext(int left, int top, int right, int bottom, uint8_t* dest);
bool con_puttext(int left, int top, int right, int bottom, const uint8_t* src);
// The direct cell write into video memory: no cursor movement, no scrolling.
void con_poke(int x, int y, uint8_t cp866_char, uint8_t attr);

// Cursor shape, as the BIOS keeps it: start line in the high byte, bit 5 of it hides.
uint16_t con_get_cursor_shape();
void con_set_cursor_shape(uint16_t shape);

void con_bell();

// Keyboard: one code per read; an extended key reads as 0, then its scan code.
int con_getch();
bool con_kbhit();
// Drops every key typed so far and not read, the unread rest of a key sequence included.
void con_discard_typed_ahead();
// The console's line input: buf[0] is the capacity c; at most c - 1 characters; the
// length goes to buf[1] and the NUL-terminated text from buf[2].
char* con_cgets(char* buf);

// Shows pending changes now (force) or when the ~20 ms throttle allows. The program never
// needs it, since every wait keeps the terminal up to date; tests and benchmarks do.
void con_present(bool force);

// For the platform's own timed waits (a serial byte, a sleep): milliseconds until pending
// changes may be rendered (0: now), or -1 when the terminal shows the screen already;
// the rendering itself once due; and a descriptor to watch beside the wait's own (-1: none).
int con_render_due_ms();
void con_render_if_due();
int con_wake_fd();
// The three above as a wait's idle routine: what the full screen's waits run. Installing a
// backend makes it the clock's default (set_default_wait_idle), for the drawing thread.
extern const WaitIdle CONSOLE_IDLE;
// Renderings so far (benchmarks report their rate).
long con_render_count();

// The banner line goes to standard output before the full screen starts.
void con_banner(const char* utf8_line);
