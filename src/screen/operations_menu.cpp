#include "screen/operations_menu.h"
#include "test_hooks.h"

#include "screen/address_prompts.h"
#include "screen/save_load_dialog.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"
#include "screen/mode_indicator.h"

uint16_t menu_choice = 0;

namespace {

constexpr int ITEM_COUNT = 11;
const char* const MENU_ITEMS[ITEM_COUNT] = {
    " Адрес           ", " Заплонение      ", " Копия           ", " Сохранение <F3> ",
    " Загрузка   <F4> ", " Тест OTP   <F5> ", " Запись OTP <F6> ", " Чтение OTP <F7> ",
    " Сравнение  <F8> ", " CRC Буфера <F9> ", " CRC OTP   <F10> ",
};

constexpr int BOX_LEFT = 3, BOX_TOP = 2, BOX_RIGHT = 21, BOX_BOTTOM = 14;
constexpr int NORMAL_BACKGROUND = 7, NORMAL_COLOR = 0;
constexpr int HIGHLIGHT_BACKGROUND = 0, HIGHLIGHT_COLOR = 10;
constexpr uint16_t FIRST_DIRECT_ITEM = ITEM_SAVE;  // F3 to F10 open on items that run at once

void set_menu_window() { con_window(BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM); }

void draw_box() {
    open_frame(BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM, 5, 15, 1);
    con_text_color(15);
    con_gotoxy(8, 1);
    con_puts(" Меню ");
    con_gotoxy(2, 1);
    con_puts(" Esc ");
    con_window(BOX_LEFT + 1, BOX_TOP + 1, BOX_RIGHT - 1, BOX_BOTTOM - 1);
    con_text_background(NORMAL_BACKGROUND);
    con_clrscr();
    set_menu_window();
    for (int item = 1; item <= ITEM_COUNT; ++item) draw_menu_item(item, NORMAL_BACKGROUND, NORMAL_COLOR);
}

void highlight(uint16_t item) {
    menu_choice = item;
    draw_menu_item(item, HIGHLIGHT_BACKGROUND, HIGHLIGHT_COLOR);
}

void move_to(uint16_t item) {
    draw_menu_item(menu_choice, NORMAL_BACKGROUND, NORMAL_COLOR);
    highlight(item);
}

// Runs the highlighted item; false when the menu is to stay open (Esc in the Save/Load box).
bool run_item() {
    switch (menu_choice) {
    case ITEM_ADDRESS: case ITEM_FILL: case ITEM_COPY:
        show_cursor();
        if (menu_choice == ITEM_ADDRESS) {
            ask_goto_address();
        } else if (menu_choice == ITEM_FILL) {
            ask_fill();
        } else {
            ask_copy();
        }
        hide_cursor();
        return true;
    case ITEM_SAVE: case ITEM_LOAD:
        run_save_load_dialog();
        if (format_choice == MENU_ESC) {
            set_menu_window();
            return false;
        }
        return true;
    default:  // the dump window runs the device operations and the buffer checksum
        return true;
    }
}

}  // namespace

// F2 starts on the first item; F3 to F10 on their own items, SAVE to OTP_CRC.
uint16_t menu_item_for_key(int scan) {
    return (scan >= SCAN_F3 && scan <= SCAN_F10) ? uint16_t(scan - SCAN_F3 + ITEM_SAVE) : uint16_t(ITEM_ADDRESS);
}

void draw_menu_item(int item, int background, int color) {
    if (item < 1 || item > ITEM_COUNT) return;
    con_text_background(background);
    con_text_color(color);
    con_gotoxy(2, item + 1);
    con_puts(MENU_ITEMS[item - 1]);
}

void run_operations_menu() {
    progress_hide();
    hide_cursor();
    save_screen_rect(menu_save_area, BOX_LEFT, BOX_TOP, BOX_RIGHT + 1, BOX_BOTTOM + 1);
    draw_box();
    highlight(menu_item_for_key(key_code));
    bool run_now = menu_choice >= FIRST_DIRECT_ITEM;
    for (;;) {
        if (run_now) {
            run_now = false;
            if (run_item()) break;
        }
        const int code = read_key();
        if (code != 0) {
            // Plain keys: only Enter and Esc. Characters whose codes equal the scan codes
            // below ("A" to "D", "G", "H", "O", "P", "=" ...) are not taken for those keys.
            if (code == CHAR_ENTER) {
                run_now = true;
            } else if (code == CHAR_ESC) {
                menu_choice = MENU_ESC;
                break;
            }
            continue;
        }
        const int scan = read_key();
        if (scan == SCAN_DOWN) {
            move_to(menu_choice == ITEM_COUNT ? 1 : menu_choice + 1);
        } else if (scan == SCAN_UP) {
            move_to(menu_choice == 1 ? ITEM_COUNT : menu_choice - 1);
        } else if (scan == SCAN_HOME) {
            if (menu_choice != 1) move_to(1);
        } else if (scan == SCAN_END) {
            if (menu_choice != ITEM_COUNT) move_to(ITEM_COUNT);
        } else if (scan >= SCAN_F3 && scan <= SCAN_F10) {
            move_to(menu_item_for_key(scan));
            run_now = true;
        }
    }
    restore_screen_rect(menu_save_area);
    show_cursor();
}

void operations_menu_reset_for_tests() { menu_choice = 0; }
