#include "platform/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/cp866.h"

namespace {

using Clock = std::chrono::steady_clock;

// The terminal gets at most one update per interval, and no change waits longer for it.
constexpr auto RENDER_INTERVAL = std::chrono::milliseconds(20);

struct Console {
    ScreenState screen;
    int win_left = 1, win_top = 1, win_right = SCREEN_COLS, win_bottom = SCREEN_ROWS;
    uint8_t attr = 0x07;
    uint16_t cursor_shape = 0x0607;  // the colour adapter's default underline cursor
    std::unique_ptr<ConsoleBackend> backend;
    // The screen differs from what the backend was last given, since dirty_since.
    bool dirty = false;
    Clock::time_point dirty_since{};
    Clock::time_point last_render{};
    bool rendered = false;  // the backend has shown a screen (the banner comes before)
    long renders = 0;
};

Console& con() {
    static Console c;
    return c;
}

void render_now() {
    auto& c = con();
    if (!c.backend) return;
    c.dirty = false;
    c.rendered = true;
    ++c.renders;
    c.last_render = Clock::now();
    c.backend->present(c.screen);
}

// Every change to the screen or the cursor comes through here.
void touched() {
    auto& c = con();
    if (c.dirty) return;
    c.dirty = true;
    c.dirty_since = Clock::now();
}

// While the program computes, a change that has waited a whole interval goes out without
// a wait for it. Looked at where a drawing step begins (the cursor or the window is set),
// so the terminal gets whole steps, not half-written texts.
void render_if_overdue() {
    auto& c = con();
    if (!c.dirty || !c.rendered) return;
    const auto now = Clock::now();
    if (now - c.dirty_since >= RENDER_INTERVAL && now - c.last_render >= RENDER_INTERVAL) render_now();
}

int win_width() { return con().win_right - con().win_left + 1; }
int win_height() { return con().win_bottom - con().win_top + 1; }

ScreenCell& cell(int x, int y) { return con().screen.cells[y - 1][x - 1]; }

void blank_row(int y, int from_x, int to_x) {
    for (int x = from_x; x <= to_x; ++x) cell(x, y) = {' ', con().attr};
    touched();
}

// Moves rows first..last of the window (screen rows) by one: up when `up`, else down;
// the row that opens is blanked in the current attribute.
void shift_rows(int first, int last, bool up) {
    auto& c = con();
    if (up) {
        for (int y = first; y < last; ++y)
            for (int x = c.win_left; x <= c.win_right; ++x) cell(x, y) = cell(x, y + 1);
        blank_row(last, c.win_left, c.win_right);
    } else {
        for (int y = last; y > first; --y)
            for (int x = c.win_left; x <= c.win_right; ++x) cell(x, y) = cell(x, y - 1);
        blank_row(first, c.win_left, c.win_right);
    }
}

void line_feed() {
    auto& s = con().screen;
    if (s.cursor_y < con().win_bottom) {
        ++s.cursor_y;
    } else {
        shift_rows(con().win_top, con().win_bottom, true);
    }
}

bool rect_on_screen(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= SCREEN_COLS && bottom <= SCREEN_ROWS &&
           left <= right && top <= bottom;
}

}  // namespace

void console_set_backend(std::unique_ptr<ConsoleBackend> backend) {
    con().backend = std::move(backend);
    con().dirty = true;  // a new backend has shown nothing yet
    con().rendered = false;
    con().dirty_since = Clock::now();
    set_default_wait_idle(&CONSOLE_IDLE);
}
ConsoleBackend* console_backend() { return con().backend.get(); }
const ScreenState& console_screen() { return con().screen; }

void console_reset() {
    auto& c = con();
    c.screen = ScreenState{};
    c.win_left = c.win_top = 1;
    c.win_right = SCREEN_COLS;
    c.win_bottom = SCREEN_ROWS;
    c.attr = 0x07;
    c.cursor_shape = 0x0607;
    touched();
}

void con_window(int left, int top, int right, int bottom) {
    if (!rect_on_screen(left, top, right, bottom)) return;
    render_if_overdue();
    auto& c = con();
    c.win_left = left;
    c.win_top = top;
    c.win_right = right;
    c.win_bottom = bottom;
    c.screen.cursor_x = left;
    c.screen.cursor_y = top;
    touched();
}

void con_text_color(int color) { con().attr = uint8_t((con().attr & 0xF0) | (color & 0x0F)); }
void con_text_background(int color) {
    con().attr = uint8_t((con().attr & 0x0F) | ((color & 0x0F) << 4));
}
void con_text_attr(uint8_t attr) { con().attr = attr; }
uint8_t con_attr() { return con().attr; }
int con_window_left() { return con().win_left; }
int con_window_top() { return con().win_top; }
int con_window_right() { return con().win_right; }
int con_window_bottom() { return con().win_bottom; }

void con_clrscr() {
    auto& c = con();
    for (int y = c.win_top; y <= c.win_bottom; ++y) blank_row(y, c.win_left, c.win_right);
    c.screen.cursor_x = c.win_left;
    c.screen.cursor_y = c.win_top;
}

void con_clreol() {
    auto& s = con().screen;
    blank_row(s.cursor_y, s.cursor_x, con().win_right);
}

void con_gotoxy(int x, int y) {
    if (x < 1 || y < 1 || x > win_width() || y > win_height()) return;
    render_if_overdue();
    con().screen.cursor_x = con().win_left + x - 1;
    con().screen.cursor_y = con().win_top + y - 1;
    touched();
}

int con_wherex() { return con().screen.cursor_x - con().win_left + 1; }
int con_wherey() { return con().screen.cursor_y - con().win_top + 1; }

void con_putch(uint8_t ch) {
    auto& c = con();
    auto& s = c.screen;
    switch (ch) {
    case 0x07:
        con_bell();
        return;
    case 0x08:
        if (s.cursor_x > c.win_left) --s.cursor_x;
        touched();
        return;
    case 0x0A:
        line_feed();
        touched();
        return;
    case 0x0D:
        s.cursor_x = c.win_left;
        touched();
        return;
    default:
        break;
    }
    con_put_glyph(ch);
}

void con_put_glyph(uint8_t ch) {
    auto& c = con();
    auto& s = c.screen;
    cell(s.cursor_x, s.cursor_y) = {ch, c.attr};
    touched();
    if (s.cursor_x < c.win_right) {
        ++s.cursor_x;
    } else {
        // Writing the window's last column wraps at once, and its last cell scrolls.
        s.cursor_x = c.win_left;
        line_feed();
    }
}

void con_put_cp866(const char* text) {
    for (; *text; ++text) con_put_glyph(uint8_t(*text));
}

// Program texts are short: converted on the stack, so drawing text allocates nothing.
constexpr int TEXT_CAPACITY = 512;

void con_puts(const char* utf8_text) {
    char cp866[TEXT_CAPACITY];
    cp866_from_utf8_into(utf8_text, cp866, TEXT_CAPACITY);
    for (const char* p = cp866; *p; ++p) con_putch(uint8_t(*p));
}

void con_printf(const char* utf8_format, ...) {
    char buf[TEXT_CAPACITY];
    va_list ap;
    va_start(ap, utf8_format);
    vsnprintf(buf, sizeof buf, utf8_format, ap);
    va_end(ap);
    con_puts(buf);
}

void con_insline() { shift_rows(con().screen.cursor_y, con().win_bottom, false); }
void con_delline() { shift_rows(con().screen.cursor_y, con().win_bottom, true); }

bool con_gettext(int left, int top, int right, int bottom, uint8_t* dest) {
    if (!rect_on_screen(left, top, right, bottom)) return false;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            *dest++ = cell(x, y).ch;
            *dest++ = cell(x, y).attr;
        }
    return true;
}

bool con_puttext(int left, int top, int right, int bottom, const uint8_t* src) {
    if (!rect_on_screen(left, top, right, bottom)) return false;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            cell(x, y) = {src[0], src[1]};
            src += 2;
        }
    touched();
    return true;
}

void con_poke(int x, int y, uint8_t ch, uint8_t attr) {
    if (x < 1 || y < 1 || x > SCREEN_COLS || y > SCREEN_ROWS) return;
    cell(x, y) = {ch, attr};
    touched();
}

uint16_t con_get_cursor_shape() { return con().cursor_shape; }
void con_set_cursor_shape(uint16_t shape) {
    con().cursor_shape = shape;
    con().screen.cursor_visible = (shape & 0x2000) == 0;
    touched();
}

void con_bell() {
    if (auto* b = console_backend()) b->bell();
}

int con_getch() {
    auto* b = console_backend();
    if (!b) return 27;
    render_now();  // a key wait shows everything at once
    return b->read_code();
}

bool con_kbhit() {
    auto* b = console_backend();
    return b && b->code_waiting();
}

void con_discard_typed_ahead() {
    if (auto* b = console_backend()) b->discard_typed_ahead();
}

char* con_cgets(char* buf) {
    const int capacity = uint8_t(buf[0]);
    int len = 0;
    for (;;) {
        int code = con_getch();
        if (code == 0) {
            // Extended keys: only Left edits; the rest are ignored.
            if (con_getch() != 75) continue;
            code = 8;
        }
        if (code == 13) break;
        if (code == 8) {
            if (len > 0) {
                --len;
                con_putch(8);
                con_putch(' ');
                con_putch(8);
            }
            continue;
        }
        if (len < capacity - 1) {
            buf[2 + len++] = char(code);
            con_putch(uint8_t(code));
        }
    }
    buf[1] = char(len);
    buf[2 + len] = 0;
    return buf + 2;
}

void con_present(bool force) {
    if (force) {
        render_now();
    } else {
        con_render_if_due();
    }
}

int con_render_due_ms() {
    auto& c = con();
    if (!c.backend) return -1;
    if (c.backend->needs_repaint()) return 0;
    if (!c.dirty) return -1;
    const auto since = Clock::now() - c.last_render;
    if (since >= RENDER_INTERVAL) return 0;
    // Rounded up, so the wait never wakes just before the throttle allows.
    return int(std::chrono::ceil<std::chrono::milliseconds>(RENDER_INTERVAL - since).count());
}

void con_render_if_due() {
    if (con_render_due_ms() == 0) render_now();
}

long con_render_count() { return con().renders; }

int con_wake_fd() {
    auto* b = console_backend();
    return b ? b->wake_fd() : -1;
}

namespace {
int console_idle(void*, int* wake_fd) {
    con_render_if_due();
    *wake_fd = con_wake_fd();
    return con_render_due_ms();
}
}  // namespace

const WaitIdle CONSOLE_IDLE = {nullptr, console_idle};

void con_banner(const char* utf8_line) {
    std::fputs(utf8_line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
