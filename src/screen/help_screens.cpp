#include "screen/help_screens.h"

#include <cstdio>
#include <iterator>

#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

namespace {

constexpr char ARROW_RIGHT = 0x1A;
constexpr char ARROW_LEFT = 0x1B;
constexpr char ARROW_UP = 0x18;
constexpr char ARROW_DOWN = 0x19;

constexpr int HELP_BACKGROUND = 5;
constexpr int HELP_FRAME_COLOR = 11;
constexpr int TEXT_BACKGROUND = 2;
constexpr int HEADING_COLOR = 10;
constexpr int KEY_COLOR = 14;
constexpr int DESCRIPTION_COLOR = 0;

// One line of a help text: the key text (a heading when it has no description) and
// what the key does, written directly after it.
struct HelpLine {
    int column, row;
    const char* key;
    const char* description;
};

struct HelpScreen {
    int left, top, right, bottom;  // the box; the saved rectangle adds the shadow
    const HelpLine* lines;
    int line_count;
};

const HelpLine DUMP_LINES[] = {
    {15, 1, "КЛАВИШИ ДВИЖЕНИЯ ПО ОКНУ:", nullptr},
    {1, 2, "<%c>,<%c>,<%c>,<%c>", " - вправо, влево, строка вверх, строка вниз."},
    {1, 3, "<^%c>,<^%c>", "       - к следующему, к предыдующему элементу."},
    {1, 4, "<Home>,<End>", "    - в начало, в конец строки."},
    {1, 5, "<^Home>,<^End>", "  - к первой, к последней строке страницы."},
    {1, 6, "<PgDn>,<PgUp>", "   - следующая, предыдущая страница."},
    {1, 7, "<^PgDn>,<^PgUp>", " - в конец, в начало буфера."},
    {17, 9, "ФУНКЦИОНАЛЬНЫЕ КЛАВИШИ:", nullptr},
    {1, 10, "<F2> ", " - Меню Операций."},
    {1, 11, "<F3> ", " - Сохранить Код."},
    {1, 12, "<F4> ", " - Загрузить Код."},
    {1, 13, "<F5> ", " - Тест OTP (FFh)."},
    {24, 11, "<F6> ", " - Запись Буфера в OTP-память."},
    {24, 12, "<F7> ", " - Чтение OTP-памяти в Буфер."},
    {24, 13, "<F8> ", " - Сравнение Буфера с OTP."},
    {1, 14, "<F9>", "  - Вычисление Контрольной Суммы (CRC) Буфера."},
    {1, 15, "<F10>", " - Вычисление Контрольной Суммы (CRC) OTP-памяти."},
    {1, 17, "<0-9> & <A-F>", " - Редактирование Буфера."},
};

const HelpLine OPTIONS_LINES[] = {
    {8, 1, "КЛАВИШИ ДВИЖЕНИЯ ПО ОКНУ:", nullptr},
    {1, 2, "<%c>,<%c>,<%c>,<%c> ", "- выбор опции."},
    {1, 3, "<Enter> ", "- установка/отмена опции."},
    {9, 5, "ФУНКЦИОНАЛЬНЫЕ КЛАВИШИ:", nullptr},
    {1, 6, "<F5>", " - Тест OTP-памяти (FFh)."},
    {1, 7, "<F6>", " - Запись Буфера в OTP-память."},
    {1, 8, "<F7>", " - Чтение OTP-памяти в Буфер."},
    {1, 9, "<F8>", " - Сравнение Буфера с OTP-памятью."},
    {1, 10, "<F9>", " - Вычисление Контрольной Суммы Буфера."},
    {1, 11, "<F10>", "- Вычисление Контрольной Суммы OTP."},
};

const HelpScreen DUMP_HELP = {17, 3, 77, 21, DUMP_LINES, int(std::size(DUMP_LINES))};
const HelpScreen OPTIONS_HELP = {18, 3, 62, 15, OPTIONS_LINES, int(std::size(OPTIONS_LINES))};

void show_help(const HelpScreen& help) {
    hide_cursor();
    save_screen_rect(help_save_area, help.left, help.top, help.right + 1, help.bottom + 1);
    open_frame(help.left, help.top, help.right, help.bottom, HELP_BACKGROUND, HELP_FRAME_COLOR, 1);
    con_window(help.left + 1, help.top + 1, help.right - 1, help.bottom - 1);
    con_text_background(TEXT_BACKGROUND);
    con_clrscr();
    for (int i = 0; i < help.line_count; ++i) {
        const HelpLine& line = help.lines[i];
        // The key texts' %c placeholders take the arrows in the order right, left, up, down.
        char key[64];
        std::snprintf(key, sizeof key, line.key, ARROW_RIGHT, ARROW_LEFT, ARROW_UP, ARROW_DOWN);
        con_gotoxy(line.column, line.row);
        con_text_color(line.description ? KEY_COLOR : HEADING_COLOR);
        con_puts(key);
        if (line.description) {
            con_text_color(DESCRIPTION_COLOR);
            con_puts(line.description);
        }
    }
    read_whole_key();
    // Keys typed ahead must not reach the window below either.
    flush_keyboard();
    restore_screen_rect(help_save_area);
    show_cursor();
}

}  // namespace

void help_dump_window() { show_help(DUMP_HELP); }
void help_options_window() { show_help(OPTIONS_HELP); }
