#include "screen/options_window.h"
#include "test_hooks.h"

#include "screen/screen_settings.h"
#include "screen/exit_box.h"
#include "screen/key_hints.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/operations_menu.h"
#include "screen/otp_operations.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/help_screens.h"
#include "screen/keyboard.h"
#include "screen/mode_indicator.h"

uint16_t option_row = 0;

namespace {

constexpr int WINDOW_LEFT = 1, WINDOW_TOP = 2, WINDOW_RIGHT = 23, WINDOW_BOTTOM = 25;
constexpr int TITLE_COLUMN = 9;
constexpr const char* TITLE = " Опции ";
constexpr int MARK_COLUMN = 20;  // between the brackets of the row
constexpr int FIRST_OPTION_LINE = 8;

void frame_window() { con_window(WINDOW_LEFT, WINDOW_TOP, WINDOW_RIGHT, WINDOW_BOTTOM); }

bool row_available(int row) { return option_row_available(settings, row); }

// The next available row in direction step (+1 or -1), wrapping at both ends.
uint16_t step_row(uint16_t from, int step) {
    int row = from;
    for (int i = 0; i < OPTION_ROWS; ++i) {
        row = (row + step + OPTION_ROWS) % OPTION_ROWS;
        if (row_available(row)) return uint16_t(row);
    }
    return from;
}

// F5 to F10: the operation, then the panel and the dump page show its outcome at once.
void run_operation(int scan) {
    progress_hide();
    run_device_item(menu_item_for_key(scan));
    draw_side_panel();
    paint_dump_page();
}

}  // namespace

void run_options_window() {
    draw_frame(WINDOW_LEFT, WINDOW_TOP, WINDOW_RIGHT, WINDOW_BOTTOM, 1, 15, 0);
    con_text_color(15);
    con_gotoxy(TITLE_COLUMN, 1);
    con_puts(TITLE);
    option_row = 0;
    while (option_row < OPTION_ROWS - 1 && !row_available(option_row)) ++option_row;

    for (;;) {
        con_gotoxy(MARK_COLUMN, option_row + FIRST_OPTION_LINE);
        key_code = uint16_t(read_key());
        if (key_code == CHAR_ENTER) {
            settings.options ^= option_bit[option_row];
            draw_side_panel();
            frame_window();
            continue;
        }
        if (key_code != 0) continue;  // plain characters do nothing here
        key_code = uint16_t(read_key());
        switch (key_code) {
        case SCAN_F1:
            help_options_window();
            frame_window();
            break;
        case SCAN_F5:
        case SCAN_F6:
        case SCAN_F7:
        case SCAN_F8:
        case SCAN_F9:
        case SCAN_F10:
            run_operation(key_code);
            frame_window();
            break;
        case SCAN_UP:
        case SCAN_LEFT: option_row = step_row(option_row, -1); break;
        case SCAN_DOWN:
        case SCAN_RIGHT: option_row = step_row(option_row, +1); break;
        case SCAN_ALT_D:
            draw_frame(WINDOW_LEFT, WINDOW_TOP, WINDOW_RIGHT, WINDOW_BOTTOM, 7, 0, 0);
            con_gotoxy(TITLE_COLUMN, 1);
            con_puts(TITLE);  // draw_frame leaves text colour 0
            draw_key_hints(0, 1);
            key_code = SCAN_ALT_D;
            return;
        case SCAN_ALT_X:
            if (confirm_exit() == CHAR_ENTER) {
                draw_key_hints(0, 1);
                key_code = SCAN_ALT_X;
                return;
            }
            frame_window();
            break;
        default: break;
        }
    }
}

void options_window_reset_for_tests() { option_row = 0; }
