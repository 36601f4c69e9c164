#include "screen/save_load_dialog.h"
#include "test_hooks.h"

#include <cstdio>
#include <cstring>

#include "screen/screen_settings.h"
#include "screen/file_chooser.h"
#include "screen/file_loader.h"
#include "screen/file_saver.h"
#include "screen/hex_prompt.h"
#include "chip/hex_reader.h"
#include "screen/operations_menu.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

uint16_t format_choice = 1;
uint32_t io_start = 0;
uint32_t io_end = 0;

namespace {

constexpr int BOX_LEFT = 19, BOX_TOP = 2, BOX_RIGHT = 33, BOX_BOTTOM = 5;
constexpr int ADDRESS_CHARS = 4;
constexpr int ITEM_WIDTH = 13;
constexpr const char* ITEM_TEXT[2] = {"Intel_hex", "Bin"};
constexpr const char* EXTENSIONS[2] = {".hex", ".bin"};

void box_window() { con_window(BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM); }

void draw_dialog_box() {
    open_frame(BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM, 5, 15, 1);
    con_text_color(15);
    con_gotoxy(2, 1);
    con_puts(" Esc ");
    con_window(BOX_LEFT + 1, BOX_TOP + 1, BOX_RIGHT - 1, BOX_BOTTOM - 1);
    con_text_background(7);
    con_clrscr();
    box_window();
    draw_format_item(1, 7, 0);
    draw_format_item(2, 7, 0);
    draw_format_item(format_choice, 0, 10);
}

void select_item(int line) {
    if (line == format_choice) return;
    draw_format_item(format_choice, 7, 0);
    format_choice = uint16_t(line);
    draw_format_item(format_choice, 0, 10);
}

}  // namespace

void draw_format_item(int line, int background, int color) {
    con_text_background(background);
    con_text_color(color);
    con_gotoxy(2, line + 1);
    for (int i = 0; i < ITEM_WIDTH; ++i) con_putch(' ');
    con_gotoxy(3, line + 1);
    con_puts(ITEM_TEXT[line - 1]);
}

bool load_address_valid(uint32_t start) {
    return start >= settings.memory_base && start <= settings.memory_top;
}

bool save_range_valid(uint32_t start, uint32_t end) {
    return start >= settings.memory_base && start <= settings.memory_top && start <= end &&
           end <= settings.memory_top;
}

bool add_default_extension() {
    char* name = settings.file_name;
    if (std::strchr(name, '.')) return true;
    const char* ext = EXTENSIONS[settings.file_format ? 1 : 0];
    if (std::strlen(name) + std::strlen(ext) >= size_t(FILE_NAME_SIZE)) return false;
    std::strcat(name, ext);
    return true;
}

void ask_load_address() {
    char text[80];
    std::snprintf(text, sizeof text, "введите начальный адрес (%04X-%04X hex) >", settings.memory_base,
                  settings.memory_top);
    save_screen_rect(input_dialog_save_area, 20, 4, 69, 7);
    io_start = ask_hex_value(20, 4, 68, 6, text, ADDRESS_CHARS, 0);
    restore_screen_rect(input_dialog_save_area);
}

void ask_save_range() {
    char start_text[80], end_text[80];
    std::snprintf(start_text, sizeof start_text, "введите начальный адрес ( %04X-%04X hex ) >",
                  settings.memory_base, settings.memory_top);
    std::snprintf(end_text, sizeof end_text, "введите конечный адрес  ( %04X-%04X hex ) >",
                  settings.memory_base, settings.memory_top);
    save_screen_rect(input_dialog_save_area, 20, 1, 72, 9);
    io_start = ask_hex_value(20, 3, 71, 5, start_text, ADDRESS_CHARS, 0);
    io_end = ask_hex_value(20, 5, 71, 7, end_text, ADDRESS_CHARS, settings.memory_top);
    restore_screen_rect(input_dialog_save_area);
}

void run_save_load_dialog() {
    format_choice = 1;
    save_screen_rect(save_load_save_area, BOX_LEFT, BOX_TOP, BOX_RIGHT + 1, BOX_BOTTOM + 1);
    draw_dialog_box();
    for (;;) {
        hide_cursor();
        int k = read_key();
        if (k == CHAR_ESC) {
            format_choice = FORMAT_CHOICE_ESC;
            break;
        }
        if (k == 0) {
            // Only extended keys move the highlight; a plain "H" or "P" is just a letter.
            switch (read_key()) {
            case SCAN_UP:
            case SCAN_DOWN: select_item(3 - format_choice); break;
            case SCAN_HOME: select_item(1); break;
            case SCAN_END: select_item(2); break;
            default: break;
            }
            continue;
        }
        if (k != CHAR_ENTER) continue;

        show_cursor();
        settings.file_format = uint16_t(format_choice - 1);
        if (menu_choice == ITEM_LOAD) {
            const bool chosen = choose_file();
            box_window();
            if (!chosen) continue;
            if (settings.file_format == FORMAT_BINARY) {
                ask_load_address();
                if (!load_address_valid(io_start)) {
                    error_box("Неверно задан адрес");
                    break;
                }
            }
            if (const char* message = load_code_file()) error_box(message);
        } else {
            if (!edit_file_name(32, 1)) {
                box_window();
                continue;
            }
            if (!add_default_extension()) {
                error_box(NO_ACCESS_MESSAGE);
                break;
            }
            ask_save_range();
            if (!save_range_valid(io_start, io_end)) {
                error_box("Неверно заданы границы адреса");
                break;
            }
            if (const char* message = save_code_file()) error_box(message);
        }
        hide_cursor();
        break;
    }
    restore_screen_rect(save_load_save_area);
}

void save_load_dialog_reset_for_tests() {
    format_choice = 1;
    io_start = io_end = 0;
}
