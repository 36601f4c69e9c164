// The text console: a virtual 80 x 25 screen with the DOS console's semantics.
// Coordinates are 1-based; unless a routine says "screen", they are relative to the
// current text window. Cells hold a code page 866 byte and an attribute
// (background * 16 + foreground).
#pragma once
#include <cstdint>
#include <memory>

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

// What a backend does for the console: show the screen and deliver key codes.
class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // Shows the screen. `force` is set before every wait for a key and at the end of a
    // device operation; otherwise the backend may skip calls that come too often.
    virtual void present(const ScreenState& screen, bool force) = 0;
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
void con_put_cp866(const char* cp866_text);  // raw code page 866 bytes (file names)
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

// Rendering during long work (device operations): at most every ~20 ms unless forced.
void con_present(bool force);

// The banner line goes to standard output before the full screen starts.
void con_banner(const char* utf8_line);
