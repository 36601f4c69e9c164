#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp866.h"
#include "platform/headless_console.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/frames.h"
#include "screen/help_screens.h"
#include "screen/keyboard.h"

namespace {

struct Line {
    int column, row;  // in the help's text area
    std::string key, description;  // no description: a heading
};

const std::vector<Line> DUMP_HELP_LINES = {
    {15, 1, "КЛАВИШИ ДВИЖЕНИЯ ПО ОКНУ:", ""},
    {1, 2, "<→>,<←>,<↑>,<↓>", " - вправо, влево, строка вверх, строка вниз."},
    {1, 3, "<^→>,<^←>", "       - к следующему, к предыдующему элементу."},
    {1, 4, "<Home>,<End>", "    - в начало, в конец строки."},
    {1, 5, "<^Home>,<^End>", "  - к первой, к последней строке страницы."},
    {1, 6, "<PgDn>,<PgUp>", "   - следующая, предыдущая страница."},
    {1, 7, "<^PgDn>,<^PgUp>", " - в конец, в начало буфера."},
    {17, 9, "ФУНКЦИОНАЛЬНЫЕ КЛАВИШИ:", ""},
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

const std::vector<Line> OPTIONS_HELP_LINES = {
    {8, 1, "КЛАВИШИ ДВИЖЕНИЯ ПО ОКНУ:", ""},
    {1, 2, "<→>,<←>,<↑>,<↓> ", "- выбор опции."},
    {1, 3, "<Enter> ", "- установка/отмена опции."},
    {9, 5, "ФУНКЦИОНАЛЬНЫЕ КЛАВИШИ:", ""},
    {1, 6, "<F5>", " - Тест OTP-памяти (FFh)."},
    {1, 7, "<F6>", " - Запись Буфера в OTP-память."},
    {1, 8, "<F7>", " - Чтение OTP-памяти в Буфер."},
    {1, 9, "<F8>", " - Сравнение Буфера с OTP-памятью."},
    {1, 10, "<F9>", " - Вычисление Контрольной Суммы Буфера."},
    {1, 11, "<F10>", "- Вычисление Контрольной Суммы OTP."},
};

int cells(const std::string& utf8) { return int(cp866_from_utf8(utf8).size()); }

struct Geometry {
    int left, top, right, bottom;
};

// Checks the open help box: frame, text area, every line with its colours, the shadow.
void expect_help(const Geometry& g, const std::vector<Line>& lines) {
    EXPECT_EQ(headless_char(g.left, g.top), 0xC9);
    EXPECT_EQ(headless_attr(g.left, g.top), 0x5B);
    EXPECT_EQ(headless_char(g.right, g.bottom), 0xBC);
    EXPECT_EQ(headless_attr(g.right, g.bottom), 0x5B);
    // The text area is green wherever no line stands.
    EXPECT_EQ(headless_char(g.right - 1, g.bottom - 1), ' ');
    EXPECT_EQ(headless_attr(g.right - 1, g.bottom - 1), 0x20);
    for (const Line& line : lines) {
        const int x = g.left + line.column, y = g.top + line.row;
        const int key_len = cells(line.key);
        EXPECT_EQ(headless_text(x, y, key_len), line.key) << "row " << line.row;
        for (int i = 0; i < key_len; ++i)
            EXPECT_EQ(headless_attr(x + i, y), line.description.empty() ? 0x2A : 0x2E) << line.key;
        const int desc_len = cells(line.description);
        EXPECT_EQ(headless_text(x + key_len, y, desc_len), line.description) << "row " << line.row;
        for (int i = 0; i < desc_len; ++i) EXPECT_EQ(headless_attr(x + key_len + i, y), 0x20) << line.key;
    }
    // Shadow: right column and bottom row, dark.
    for (int y = g.top + 1; y <= g.bottom + 1; ++y) EXPECT_LE(headless_attr(g.right + 1, y), 0x08) << y;
    for (int x = g.left + 1; x <= g.right + 1; ++x) EXPECT_LE(headless_attr(x, g.bottom + 1), 0x08) << x;
}

using HelpScreens = StartedProgram;

TEST_F(HelpScreens, DumpHelpShowsEveryLine) {
    start(1);
    headless_push_extended(SCAN_F1);
    EXPECT_FALSE(run_dump_keys());  // the keys run out while the help waits
    expect_help({17, 3, 77, 21}, DUMP_HELP_LINES);
    // The arrows are the code page's glyph characters.
    EXPECT_EQ(headless_char(19, 5), 0x1A);
    EXPECT_EQ(headless_char(23, 5), 0x1B);
    EXPECT_EQ(headless_char(27, 5), 0x18);
    EXPECT_EQ(headless_char(31, 5), 0x19);
    // Row 2 fills the area's 59 columns exactly.
    EXPECT_NE(headless_char(76, 5), ' ');
    EXPECT_FALSE(console_screen().cursor_visible);
}

TEST_F(HelpScreens, OptionsHelpShowsEveryLine) {
    start(1);
    EXPECT_THROW(help_options_window(), HeadlessKeysExhausted);
    expect_help({18, 3, 62, 15}, OPTIONS_HELP_LINES);
    EXPECT_NE(headless_char(61, 13), ' ');  // row 10 fills the 43 columns
}

TEST_F(HelpScreens, DumpHelpClosesOnAnyKeyAndRestoresTheScreen) {
    start(1);
    headless_push_extended(SCAN_RIGHT);
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    headless_push_extended(SCAN_F1);
    headless_push_code(CHAR_ESC);
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(first_difference(before, screen()), "");
    EXPECT_EQ(console_screen().cursor_x, before.cursor_x);
    EXPECT_EQ(console_screen().cursor_y, before.cursor_y);
    EXPECT_TRUE(console_screen().cursor_visible);
}

TEST_F(HelpScreens, SecondF1ClosesTheHelpWithoutReopeningIt) {
    start(1);
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    headless_push_extended(SCAN_F1);
    headless_push_extended(SCAN_F1);
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(headless_pending_codes(), 0);
    EXPECT_EQ(first_difference(before, screen()), "");
    EXPECT_TRUE(console_screen().cursor_visible);
}

TEST_F(HelpScreens, BothHelpsRestoreEveryCellTheyCovered) {
    start(1);
    for (auto help : {help_dump_window, help_options_window}) {
        fill_screen_with_pattern();
        const ScreenState before = screen();
        headless_push_codes({'x', 'y', 'z'});  // a key and two typed ahead, all discarded
        help();
        EXPECT_EQ(headless_pending_codes(), 0);
        EXPECT_EQ(first_difference(before, screen()), "");
        EXPECT_TRUE(console_screen().cursor_visible);
    }
}

}  // namespace
