#include "screen/key_hints.h"

#include "platform/console.h"

namespace {

constexpr int HINT_KEY_COLOR = 10;
constexpr int HINT_TEXT_COLOR = 0;
constexpr int HINT_DIMMED_COLOR = 8;

void hint(int x, int y, const char* key, const char* text, bool normal) {
    con_gotoxy(x, y);
    con_text_color(normal ? HINT_KEY_COLOR : HINT_DIMMED_COLOR);
    con_puts(key);
    con_text_color(normal ? HINT_TEXT_COLOR : HINT_DIMMED_COLOR);
    con_puts(text);
}

}  // namespace

void draw_key_hints(int clear, int full) {
    con_window(2, 2, 79, 24);
    con_text_background(7);
    if (clear) con_clrscr();
    hint(24, 1, "Alt-O", " Окно \"Опции\"", true);
    hint(24, 2, "Alt-D", " Окно \"Дамп Буфера\"", true);
    hint(24, 3, "Alt-S", " Установка Параметров", full != 0);
    hint(24, 4, "Alt-X", " Выход в MS DOS", true);
    hint(52, 2, "F1", " Помощь", true);
    hint(52, 3, "F2", " Меню Операций", full != 0);
}
