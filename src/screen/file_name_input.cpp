#include "screen/file_name_input.h"
#include "test_hooks.h"

#include <algorithm>
#include <cstring>

#include "screen/screen_settings.h"
#include "screen/file_chooser.h"
#include "screen/operations_menu.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

namespace {

constexpr int MENU_SAVE = 4;
constexpr int BOX_WIDTH = 34;
constexpr int TEXT_COLUMN = 3;  // box column of the text's first character
constexpr int TEXT_ROW = 2;
constexpr const char* FORMAT_MASKS[2] = {"*.hex", "*.bin"};

bool preselected = false;

// Writes the text from its start, as much of it as the 30 columns show. A control
// character typed into it (Tab, Ctrl+G) shows as its glyph instead of acting.
void write_text() {
    con_gotoxy(TEXT_COLUMN, TEXT_ROW);
    const size_t n = std::strlen(settings.file_name);
    for (size_t i = 0; i < n && i < size_t(NAME_INPUT_LIMIT); ++i) con_put_glyph(uint8_t(settings.file_name[i]));
}

void editing_colours() {
    con_text_background(7);
    con_text_color(14);
}

void blank_text() {
    con_gotoxy(TEXT_COLUMN, TEXT_ROW);
    for (int i = 0; i < NAME_INPUT_LIMIT; ++i) con_putch(' ');
}

void end_preselection() {
    if (!preselected) return;
    write_text();
    preselected = false;
}

void remove_char(int at) {
    char* name = settings.file_name;
    std::memmove(name + at, name + at + 1, std::strlen(name + at));
    blank_text();
    write_text();
}

}  // namespace

void upcase_file_name() {
    for (char* p = settings.file_name; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
}

int edit_file_name(int left, int top) {
    const int right = left + BOX_WIDTH - 1;
    const int bottom = top + 2;
    save_screen_rect(file_name_save_area, left, top, right + 1, bottom + 1);
    open_frame(left, top, right, bottom, 7, 15, 1);
    draw_frame(left, top, right, bottom, 5, 15, 0);
    con_text_color(15);
    con_gotoxy(12, 1);
    con_puts(" Имя файла: ");
    con_gotoxy(2, 1);
    con_puts(" Esc ");

    char* name = settings.file_name;
    std::strcpy(name, file_dir);
    if (menu_choice != MENU_SAVE) std::strcat(name, FORMAT_MASKS[settings.file_format ? 1 : 0]);
    con_text_background(0);
    con_text_color(10);
    write_text();
    editing_colours();
    preselected = true;
    int c = TEXT_COLUMN + int(std::strlen(name));

    for (;;) {
        // A text longer than the box shows (a long directory) keeps the cursor on its last column.
        con_gotoxy(std::min(c, TEXT_COLUMN + NAME_INPUT_LIMIT), TEXT_ROW);
        int k = read_key();
        key_code = uint16_t(k);
        const int len = int(std::strlen(name));
        const int at = c - TEXT_COLUMN;  // index of the character under the cursor
        if (k == 0) {
            // Extended keys act by their scan code; one the box does not use is dropped.
            k = read_key();
            key_code = uint16_t(k);
            switch (k) {
            case SCAN_DEL:
                if (at < len) remove_char(at);
                break;
            case SCAN_LEFT:
                end_preselection();
                if (c > TEXT_COLUMN) --c;
                break;
            case SCAN_RIGHT:
                if (at < len) ++c;
                break;
            case SCAN_HOME:
                end_preselection();
                c = TEXT_COLUMN;
                break;
            case SCAN_END: c = TEXT_COLUMN + len; break;
            default: break;
            }
            continue;
        }
        if (k == CHAR_ENTER) {
            restore_screen_rect(file_name_save_area);
            upcase_file_name();
            return 1;
        }
        if (k == CHAR_ESC) {
            restore_screen_rect(file_name_save_area);
            return 0;
        }
        if (k == CHAR_BACKSPACE) {
            end_preselection();
            if (c > TEXT_COLUMN) {
                remove_char(at - 1);
                --c;
            }
            continue;
        }
        if (preselected) {
            c = TEXT_COLUMN;
            blank_text();
            name[0] = 0;
            preselected = false;
        }
        const int n = int(std::strlen(name));
        if (n >= NAME_INPUT_LIMIT) continue;
        const int pos = c - TEXT_COLUMN;
        std::memmove(name + pos + 1, name + pos, size_t(n - pos + 1));
        name[pos] = char(k);
        ++c;
        write_text();
    }
}

void file_name_input_reset_for_tests() { preselected = false; }
