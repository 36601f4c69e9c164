#include "screen/frames.h"

#include <cstring>
#include <string>

#include "platform/cp866.h"
#include "screen/keyboard.h"

SaveArea exit_box_save_area;
SaveArea message_box_save_area;
SaveArea help_save_area;
SaveArea menu_save_area;
SaveArea save_load_save_area;
SaveArea input_dialog_save_area;
SaveArea chooser_save_area;
SaveArea file_name_save_area;

namespace {

constexpr uint8_t FRAME_TOP_LEFT = 0xC9;
constexpr uint8_t FRAME_HORIZONTAL = 0xCD;
constexpr uint8_t FRAME_TOP_RIGHT = 0xBB;
constexpr uint8_t FRAME_VERTICAL = 0xBA;
constexpr uint8_t FRAME_BOTTOM_LEFT = 0xC8;
constexpr uint8_t FRAME_BOTTOM_RIGHT = 0xBC;

constexpr uint16_t CURSOR_OFF_BIT = 0x2000;
constexpr int ERROR_BEEP = 400;

uint16_t saved_cursor_shape = 0x0607;

uint8_t shadow_scratch[SCREEN_COLS * SCREEN_ROWS * 2];

}  // namespace

void save_screen_rect(SaveArea& area, int left, int top, int right, int bottom) {
    area.left = left;
    area.top = top;
    area.right = right;
    area.bottom = bottom;
    area.saved = con_gettext(left, top, right, bottom, area.cells);
}

void restore_screen_rect(SaveArea& area) {
    if (!area.saved) return;
    con_puttext(area.left, area.top, area.right, area.bottom, area.cells);
    area.saved = false;
}

void draw_frame(int left, int top, int right, int bottom, int background, int foreground, int clear) {
    con_window(left, top, right, bottom);
    con_text_background(background);
    if (clear & 0xFF) con_clrscr();
    con_text_color(foreground);
    const int width = right - left + 1;
    const int height = bottom - top + 1;
    con_gotoxy(1, 1);
    con_putch(FRAME_TOP_LEFT);
    for (int i = 0; i < width - 2; ++i) con_putch(FRAME_HORIZONTAL);
    con_putch(FRAME_TOP_RIGHT);
    for (int r = 2; r <= height - 1; ++r) {
        con_gotoxy(1, r);
        con_putch(FRAME_VERTICAL);
        con_gotoxy(width, r);
        con_putch(FRAME_VERTICAL);
    }
    con_gotoxy(1, height);
    con_putch(FRAME_BOTTOM_LEFT);
    for (int i = 0; i < width - 2; ++i) con_putch(FRAME_HORIZONTAL);
    con_text_color(0);
    // Straight into the cell, so that writing the window's last cell does not scroll it.
    con_poke(right, bottom, FRAME_BOTTOM_RIGHT, uint8_t(background * 16 + foreground));
}

void open_frame(int left, int top, int right, int bottom, int background, int foreground, int shadow) {
    if (shadow && con_gettext(left + 1, top + 1, right + 1, bottom + 1, shadow_scratch)) {
        const int cells = (right - left + 1) * (bottom - top + 1);
        for (int i = 0; i < cells; ++i) {
            uint8_t& attr = shadow_scratch[i * 2 + 1];
            attr = attr == 0x77 ? 0x00 : 0x08;
        }
        con_puttext(left + 1, top + 1, right + 1, bottom + 1, shadow_scratch);
    }
    draw_frame(left, top, right, bottom, background, foreground, 1);
}

void save_cursor_shape() { saved_cursor_shape = con_get_cursor_shape(); }
void hide_cursor() { con_set_cursor_shape(saved_cursor_shape | CURSOR_OFF_BIT); }
void show_cursor() { con_set_cursor_shape(saved_cursor_shape); }

void beep(int n) {
    // The PC speaker's tone becomes the terminal bell; its length is the terminal's.
    (void)n;
    con_bell();
}

void error_box(const char* message) {
    hide_cursor();
    beep(ERROR_BEEP);
    save_screen_rect(message_box_save_area, 1, 9, 79, 15);
    char text[SCREEN_COLS + 1];
    const int half = cp866_from_utf8_into(message, text, sizeof text) / 2;
    open_frame(35 - half, 9, 45 + half, 12, 4, 15, 1);
    con_text_color(14);
    con_gotoxy(3 + half, 2);
    con_puts("ОШИБКА");
    con_text_color(15);
    con_gotoxy(6, 3);
    con_put_cp866(text);
    read_whole_key();
    restore_screen_rect(message_box_save_area);
    show_cursor();
}
