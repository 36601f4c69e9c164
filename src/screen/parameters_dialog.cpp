#include "screen/parameters_dialog.h"
#include "test_hooks.h"

#include "screen/screen_settings.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/hex_prompt.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"
#include "screen/mode_indicator.h"

uint16_t param_field = 1;

namespace {

enum : int { FIELD_PORT = 1, FIELD_CHIP, FIELD_TOPMARK, FIELD_LOWER, FIELD_UPPER };

constexpr int DIALOG_LEFT = 30, DIALOG_TOP = 2, DIALOG_RIGHT = 70, DIALOG_BOTTOM = 8;
constexpr int NORMAL_BACKGROUND = 7, NORMAL_COLOR = 0;
constexpr int SELECTED_BACKGROUND = 0, SELECTED_COLOR = 10;
constexpr int CHANGE_BEEP = 300;
constexpr int BOUND_INPUT_COLUMN = 35;
constexpr int BOUND_DIGITS = 4;


void dialog_window() { con_window(DIALOG_LEFT, DIALOG_TOP, DIALOG_RIGHT, DIALOG_BOTTOM); }


void select_field(int field) { draw_param_field(field, SELECTED_BACKGROUND, SELECTED_COLOR); }
void unselect_field(int field) { draw_param_field(field, NORMAL_BACKGROUND, NORMAL_COLOR); }

void invalidate_checksums() {
    buffer_sum_valid = false;
    otp_sum_valid = false;
}

void next_chip() {
    select_chip(settings, settings.chip >= 2 ? 0 : settings.chip + 1);
    invalidate_checksums();
    beep(CHANGE_BEEP);
    draw_side_panel();
    dialog_window();
    select_field(FIELD_CHIP);
    unselect_field(FIELD_TOPMARK);
    unselect_field(FIELD_LOWER);
    unselect_field(FIELD_UPPER);
    dump_top = 0;
}

void next_topmark() {
    settings.topmark = settings.topmark + 1 >= topmark_count(settings.chip) ? 0 : settings.topmark + 1;
    beep(CHANGE_BEEP);
    draw_side_panel();
    dialog_window();
    select_field(FIELD_TOPMARK);
}

// A bound is typed as up to four hexadecimal characters, judged only against memory_top.
void enter_bound(int field) {
    uint16_t& bound = field == FIELD_LOWER ? settings.zone_lower : settings.zone_upper;
    show_cursor();
    const uint16_t old = bound;
    const int row = field + 1;
    con_gotoxy(BOUND_INPUT_COLUMN, row);
    con_puts("     ");
    con_gotoxy(BOUND_INPUT_COLUMN, row);
    con_puts(">");
    char input[2 + BOUND_DIGITS + 1] = {BOUND_DIGITS + 1};
    // All in 16 bits, as the characters come.
    bound = uint16_t(parse_hex_input(line_input(input), 0));
    if (!zone_bound_valid(settings, bound)) {
        error_box(BAD_ADDRESS_MESSAGE);
        dialog_window();
        bound = old;
    }
    if (bound != old) {
        invalidate_checksums();
        draw_side_panel();
        dialog_window();
    }
    select_field(field);
}

void change_field(int field) {
    switch (field) {
    case FIELD_PORT:
        settings.port = settings.port >= 1 ? 0 : 1;
        select_field(FIELD_PORT);
        break;
    case FIELD_CHIP: next_chip(); break;
    case FIELD_TOPMARK: next_topmark(); break;
    case FIELD_LOWER:
    case FIELD_UPPER: enter_bound(field); break;
    }
}

void move_to(int field) {
    unselect_field(param_field);
    param_field = uint16_t(field);
    select_field(param_field);
}

}  // namespace

void draw_param_field(int field, int background, int foreground) {
    con_text_background(background);
    con_text_color(foreground);
    con_gotoxy(2, field + 1);
    switch (field) {
    case FIELD_PORT:
        con_printf(" Коммуникационный Порт            %s", settings.port ? "COM2 " : "COM1 ");
        break;
    case FIELD_CHIP:
        // "Z86E02" ... with its "Z86E" in the label
        con_printf(" Тип Микроконтроллера Z8        Z86E%s ", chip_name(settings.chip < CHIP_COUNT ? settings.chip : 0) + 4);
        break;
    case FIELD_TOPMARK: {
        const int chip = settings.chip < 3 ? settings.chip : 0;
        const int topmark = settings.topmark < topmark_count(chip) ? settings.topmark : 0;
        con_printf(" Модификация (Topmark)        %s", topmark_name(chip, topmark));
        break;
    }
    case FIELD_LOWER: con_printf(" Нижняя Граница Зоны OTP  МK      %04X ", settings.zone_lower); break;
    case FIELD_UPPER: con_printf(" Верхняя Граница Зоны OTP MK      %04X ", settings.zone_upper); break;
    }
}

void run_parameters_dialog() {
    param_field = FIELD_PORT;
    progress_hide();
    save_screen_rect(input_dialog_save_area, DIALOG_LEFT, DIALOG_TOP, DIALOG_RIGHT + 1, DIALOG_BOTTOM + 1);
    hide_cursor();
    open_frame(DIALOG_LEFT, DIALOG_TOP, DIALOG_RIGHT, DIALOG_BOTTOM, 5, 15, 1);
    con_text_color(15);
    con_gotoxy(12, 1);
    con_puts(" Установка Параметров ");
    con_gotoxy(2, 1);
    con_puts(" Esc ");
    con_window(DIALOG_LEFT + 1, DIALOG_TOP + 1, DIALOG_RIGHT - 1, DIALOG_BOTTOM - 1);
    con_text_background(NORMAL_BACKGROUND);
    con_clrscr();
    dialog_window();
    for (int field = FIELD_PORT; field <= FIELD_UPPER; ++field) unselect_field(field);
    select_field(FIELD_PORT);

    for (;;) {
        hide_cursor();
        const int code = read_key();
        if (code == CHAR_ENTER) {
            change_field(param_field);
        } else if (code == CHAR_ESC) {
            break;
        } else if (code == 0) {
            // Only the keys themselves move the selection, not the letters that share
            // their codes (G, H, O, P).
            switch (read_key()) {
            case SCAN_UP: move_to(param_field == FIELD_PORT ? FIELD_UPPER : param_field - 1); break;
            case SCAN_DOWN: move_to(param_field == FIELD_UPPER ? FIELD_PORT : param_field + 1); break;
            case SCAN_HOME:
                if (param_field != FIELD_PORT) move_to(FIELD_PORT);
                break;
            case SCAN_END:
                if (param_field != FIELD_UPPER) move_to(FIELD_UPPER);
                break;
            default: break;
            }
        }
    }

    set_memory_top(settings);
    restore_screen_rect(input_dialog_save_area);
    show_cursor();
    reduce_options(settings);
    draw_side_panel();
}

void parameters_dialog_reset_for_tests() { param_field = 1; }
