#include "screen/exit_box.h"

#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

int confirm_exit() {
    save_screen_rect(exit_box_save_area, 26, 10, 66, 16);
    hide_cursor();
    open_frame(26, 10, 65, 15, 4, 15, 1);
    con_text_color(15);
    con_gotoxy(11, 1);
    con_puts("  Выход в MS DOS  ");
    con_gotoxy(5, 3);
    con_puts("Для Подтверждения Нажмите ");
    con_text_color(14);
    con_puts("<Enter>");
    con_gotoxy(10, 4);
    con_puts("<Esc>");
    con_text_color(15);
    con_puts(" Отменить Выход");
    const int key = read_whole_key();
    restore_screen_rect(exit_box_save_area);
    show_cursor();
    return key;
}
