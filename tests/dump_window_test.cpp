#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "support/dump_keys.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/keyboard.h"

namespace {

const Key Right = ext(SCAN_RIGHT), Left = ext(SCAN_LEFT), Up = ext(SCAN_UP), Down = ext(SCAN_DOWN);
const Key Home = ext(SCAN_HOME), End = ext(SCAN_END), PgUp = ext(SCAN_PGUP), PgDn = ext(SCAN_PGDN);
const Key CtrlRight = ext(SCAN_CTRL_RIGHT), CtrlLeft = ext(SCAN_CTRL_LEFT);
const Key CtrlHome = ext(SCAN_CTRL_HOME), CtrlEnd = ext(SCAN_CTRL_END);
const Key CtrlPgUp = ext(SCAN_CTRL_PGUP), CtrlPgDn = ext(SCAN_CTRL_PGDN);

std::vector<Key> times(int n, Key k) { return std::vector<Key>(size_t(n), k); }
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int E02 = 0, E04 = 1, E08 = 2;

// A dump row as the screen shows it from screen column 25: a blank, the address and the
// sixteen bytes, each after a blank.
std::string row_text(uint32_t address) {
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, " %04X", unsigned(address));
    for (int i = 0; i < 16; ++i) n += std::snprintf(buf + n, sizeof buf - n, " %02X", CodeBuffer[address + i]);
    return buf;
}

class DumpWindow : public StartedProgram {
protected:
    void expect_page(int32_t top) {
        for (int row = 1; row <= 16; ++row) {
            const int y = 7 + row;
            EXPECT_EQ(headless_text(25, y, 53), row_text(uint32_t(top + 16 * (row - 1)))) << "row " << row;
            for (int x = 25; x <= 78; ++x) ASSERT_EQ(headless_attr(x, y), 0x70) << x << "," << y;
        }
    }
};

TEST_F(DumpWindow, StartUpShowsTheFirstPageWithTheCursorOnTheFirstDigit) {
    start(E04);
    EXPECT_FALSE(run_dump_keys());
    expect_page(0);
    EXPECT_EQ(headless_text(25, 8, 9), " 0000 FF ");
    EXPECT_EQ(headless_text(25, 23, 5), " 00F0");
    // Active frame and title.
    EXPECT_EQ(headless_attr(24, 6), 0x1F);
    EXPECT_EQ(headless_attr(79, 24), 0x1F);
    EXPECT_EQ(headless_text(45, 6, 13), " Дамп Буфера ");
    EXPECT_EQ(headless_attr(45, 6), 0x1F);
    // The cursor on the "F" under the column header "0".
    EXPECT_EQ(headless_char(31, 7), '0');
    EXPECT_EQ(console_screen().cursor_x, 31);
    EXPECT_EQ(console_screen().cursor_y, 8);
    EXPECT_TRUE(console_screen().cursor_visible);
}

struct KeyCase {
    const char* name;
    int chip;
    std::vector<Key> keys;
    int32_t top;
    int row, col, nibble;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DumpKeys : public DumpWindow, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DumpKeys, MoveTheCursorAsTheTablesSay) {
    const KeyCase& c = GetParam();
    start(c.chip);
    push(c.keys);
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(dump_top, c.top);
    EXPECT_EQ(dump_row, c.row);
    EXPECT_EQ(dump_col, c.col);
    EXPECT_EQ(dump_nibble, c.nibble);
    // The page on the screen is the page at dump_top, and the cursor is on the edit digit.
    expect_page(dump_top);
    EXPECT_EQ(console_screen().cursor_x, 24 + 7 + 3 * c.col + c.nibble);
    EXPECT_EQ(console_screen().cursor_y, 7 + c.row);
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a) ASSERT_EQ(CodeBuffer[a], 0xFF) << a;
}

const KeyCase KEY_CASES[] = {
    {"RightToLowDigit", E04, {Right}, 0, 1, 0, 1},
    {"RightToNextByte", E04, {Right, Right}, 0, 1, 1, 0},
    {"RightFromByte15ToNextRow", E04, {End, Right}, 0, 2, 0, 0},
    {"LeftAtBufferStartDoesNothing", E04, {Left}, 0, 1, 0, 0},
    {"LeftFromByte0ToRowAbove", E04, {Down, Left}, 0, 1, 15, 1},
    {"LeftFromHighDigitToPreviousLow", E04, {Right, Right, Left}, 0, 1, 0, 1},
    {"CtrlLeftFromLowDigitOfByte0", E04, {Down, Right, CtrlLeft}, 0, 1, 15, 0},
    {"CtrlLeftFromLowDigit", E04, {Right, Right, Right, CtrlLeft}, 0, 1, 0, 0},
    {"CtrlRightFromLowDigit", E04, {Right, CtrlRight}, 0, 1, 1, 0},
    {"CtrlRightFromByte15", E04, {End, CtrlRight}, 0, 2, 0, 0},
    {"UpOnFirstRowOfBufferDoesNothing", E04, {Right, Up}, 0, 1, 0, 1},
    {"DownToRow16", E04, times(15, Down), 0, 16, 0, 0},
    {"DownPastRow16Scrolls", E04, times(16, Down), 0x10, 16, 0, 0},
    {"UpOnRow1ScrollsBack", E04, {CtrlEnd, Down, Down, CtrlHome, Up}, 0x10, 1, 0, 0},
    {"RightFromLastByteOfPageScrolls", E04, {CtrlEnd, End, Right}, 0x10, 16, 0, 0},
    {"LeftFromFirstByteOfPageScrollsBack", E04, {PgDn, Left}, 0xF0, 1, 15, 1},
    {"HomeAndEnd", E04, {Right, Right, Right, Home}, 0, 1, 0, 0},
    {"End", E04, {End}, 0, 1, 15, 1},
    {"CtrlEndAndCtrlHomeKeepColumn", E04, {Right, CtrlEnd}, 0, 16, 0, 1},
    {"E04PgDnOnce", E04, {Down, PgDn}, 0x100, 2, 0, 0},
    {"E04PgDnTwice", E04, {Down, PgDn, PgDn}, 0x200, 2, 0, 0},
    {"E04PgDnToLastPageGoesToRow16", E04, {Down, PgDn, PgDn, PgDn}, 0x300, 16, 0, 0},
    {"E04PgDnOnLastPage", E04, times(4, PgDn) + std::vector{CtrlHome, PgDn}, 0x300, 16, 0, 0},
    {"E04PgUpFrom300", E04, {PgDn, PgDn, PgDn, Up, PgUp}, 0x200, 15, 0, 0},
    {"E04PgUpFromF0", E04, times(16, Down) + times(14, Down) + std::vector{PgUp}, 0, 16, 0, 0},
    {"PgUpOnFirstPage", E04, {Down, Down, PgUp}, 0, 1, 0, 0},
    {"E04CtrlPgDn", E04, {Right, CtrlPgDn}, 0x300, 16, 15, 1},
    {"CtrlPgDnOnLastPage", E04, {CtrlPgDn, CtrlHome, Home, CtrlPgDn}, 0x300, 16, 15, 1},
    {"CtrlPgUp", E04, {CtrlPgDn, CtrlPgUp}, 0, 1, 0, 0},
    {"CtrlPgUpOnFirstPage", E04, {Down, End, CtrlPgUp}, 0, 1, 0, 0},
    {"DownOnLastRowOfBuffer", E04, {CtrlPgDn, Down, Right, CtrlRight}, 0x300, 16, 15, 1},
    {"E02PgDnToLastPage", E02, {Down, PgDn}, 0x100, 16, 0, 0},
    {"E02PgDnOnLastPage", E02, {PgDn, Up, PgDn}, 0x100, 16, 0, 0},
    {"E02CtrlPgDn", E02, {CtrlPgDn}, 0x100, 16, 15, 1},
    {"E02ScrollToLastPage", E02, times(31, Down), 0x100, 16, 0, 0},
    {"E02NoScrollPastLastPage", E02, times(32, Down), 0x100, 16, 0, 0},
    {"E08PgDnSixTimes", E08, times(6, PgDn), 0x600, 1, 0, 0},
    {"E08PgDnSevenTimes", E08, times(7, PgDn), 0x700, 16, 0, 0},
    {"E08PgDnFromUnalignedPage", E08, times(16, Down) + times(7, PgDn), 0x700, 16, 0, 0},
    {"E08PgDnFromUnalignedPageSixTimes", E08, times(16, Down) + times(6, PgDn), 0x610, 16, 0, 0},
    {"E08PgUpFromUnalignedPage", E08, times(16, Down) + std::vector{CtrlHome, PgUp}, 0, 1, 0, 0},
    {"E08CtrlPgDn", E08, {CtrlPgDn}, 0x700, 16, 15, 1},
    // Keys with no action, and plain characters that share codes with scan codes.
    {"IgnoredKeys", E04,
     {Right, ch(CHAR_ENTER), ch(CHAR_ESC), ch(CHAR_BACKSPACE), ch('g'), ch('r'), ch('x'), ch('z'), ch('G'),
      ch('R'), ch('X'), ch('Z'), ch('s'), ch('t'), ch('u'), ch('v'), ch('w'), ch('S'), ch('W'), ch('-'),
      ch(';'), ch('<'), ch('@'), ch('M'), ch('K'), ch('P'), ch('H'), ch('Q'), ch('I'), ch(0x84),
      ch(24), ext(SCAN_DEL), ext(30), ext(SCAN_ALT_D), ext(1), ext(200)},
     0, 1, 0, 1},
    // Keys the PC has that the window does not use: Insert, Shift-Tab, Shift/Ctrl/Alt-F5,
    // Alt-1, F11, Ctrl-Up, Alt-Left, Ctrl-Del; their scan codes are never typed.
    {"OtherPcKeysDoNothing", E04,
     {Right, ext(82), ext(15), ext(88), ext(98), ext(108), ext(120), ext(133), ext(141), ext(155),
      ext(147)},
     0, 1, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DumpKeys, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DumpWindow, PlainCharactersDoNotOpenDialogs) {
    start(E04);
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    push({ch('-'), ch(';'), ch('<'), ch('='), ch('>'), ch('?'), ch(24), ch(31), ch(45), ch(59)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(first_difference(before, screen()), "");
    EXPECT_EQ(headless_pending_codes(), 0);
}

struct EditCase {
    const char* name;
    int chip;
    std::vector<Key> keys;
    uint32_t address;
    uint8_t value;
    int32_t top;
    int row, col, nibble;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class DumpEdits : public DumpWindow, public ::testing::WithParamInterface<EditCase> {};

TEST_P(DumpEdits, TypedDigitsChangeTheByteUnderTheCursor) {
    const EditCase& c = GetParam();
    start(c.chip);
    push(c.keys);
    EXPECT_FALSE(run_dump_keys());
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a)
        ASSERT_EQ(CodeBuffer[a], uint32_t(a) == c.address ? c.value : 0xFF) << a;
    EXPECT_EQ(dump_top, c.top);
    EXPECT_EQ(dump_row, c.row);
    EXPECT_EQ(dump_col, c.col);
    EXPECT_EQ(dump_nibble, c.nibble);
    expect_page(dump_top);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
}

const EditCase EDIT_CASES[] = {
    {"TwoDigits", E04, {ch('1'), ch('2')}, 0, 0x12, 0, 1, 1, 0},
    {"LowerAndUpperCaseLetters", E04, {ch('a'), ch('B')}, 0, 0xAB, 0, 1, 1, 0},
    {"HighDigitOnly", E04, {Right, Right, ch('0')}, 1, 0x0F, 0, 1, 1, 1},
    {"LowDigitOfByte15MovesToNextRow", E04, {End, ch('c')}, 15, 0xFC, 0, 2, 0, 0},
    {"LowDigitOfByte15OfRow16Scrolls", E04, {CtrlEnd, End, ch('7')}, 0xFF, 0xF7, 0x10, 16, 0, 0},
    {"LastDigitOfBufferStays", E04, {CtrlPgDn, ch('5')}, 0x3FF, 0xF5, 0x300, 16, 15, 1},
    {"LastDigitOfE02", E02, {CtrlPgDn, ch('0'), ch('1')}, 0x1FF, 0xF1, 0x100, 16, 15, 1},
    {"LastDigitOfE08", E08, {CtrlPgDn, Left, ch('3'), ch('4')}, 0x7FF, 0x34, 0x700, 16, 15, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DumpEdits, ::testing::ValuesIn(EDIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DumpWindow, TypedDigitShowsUpperCaseAndInvalidatesTheChecksum) {
    start(E04, 0, 0, 0);
    buffer_checksum();
    draw_side_panel();
    ASSERT_EQ(headless_text(6, 18, 13), "CRC_BUF: 00FF");
    push({ch('f')});  // the byte keeps its value, the checksum is still stale
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(CodeBuffer[0], 0xFF);
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
    push({ch('a')});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(headless_text(30, 8, 3), " FA");
}

// Fills the buffer so that every row differs from its neighbours.
void fill_buffer_with_pattern() {
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a) CodeBuffer[a] = uint8_t(a * 7 + (a >> 4));
}

TEST_F(DumpWindow, ScrollingForwardMovesTheRowsAndWritesTheNewOne) {
    start(E04);
    fill_buffer_with_pattern();
    push({CtrlEnd});
    EXPECT_FALSE(run_dump_keys());
    expect_page(0);
    const ScreenState before = screen();
    push({Down});
    EXPECT_FALSE(run_dump_keys());
    ASSERT_EQ(dump_top, 0x10);
    // Rows 2..16 moved up one row, the whole width of the window.
    for (int y = 8; y <= 22; ++y)
        for (int x = 25; x <= 78; ++x) ASSERT_EQ(console_screen().cells[y - 1][x - 1], before.cells[y][x - 1]);
    EXPECT_EQ(headless_text(25, 23, 53), row_text(0x100));
    expect_page(0x10);
    // Nothing outside the dump rows changed.
    ScreenState outside = screen();
    for (int y = 8; y <= 23; ++y)
        for (int x = 25; x <= 78; ++x) outside.cells[y - 1][x - 1] = before.cells[y - 1][x - 1];
    EXPECT_EQ(first_difference(before, outside), "");
}

TEST_F(DumpWindow, ScrollingBackMovesTheRowsAndWritesTheNewOne) {
    start(E04);
    fill_buffer_with_pattern();
    push({PgDn});
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    push({Up});
    EXPECT_FALSE(run_dump_keys());
    ASSERT_EQ(dump_top, 0xF0);
    for (int y = 9; y <= 23; ++y)
        for (int x = 25; x <= 78; ++x) ASSERT_EQ(console_screen().cells[y - 1][x - 1], before.cells[y - 2][x - 1]);
    EXPECT_EQ(headless_text(25, 8, 53), row_text(0xF0));
    expect_page(0xF0);
    EXPECT_EQ(headless_char(24, 8), 0xBA);  // the frame is untouched
    EXPECT_EQ(headless_char(79, 23), 0xBA);
}

TEST_F(DumpWindow, AltOLeavesWithTheFrameInactiveAndTheHintsDimmed) {
    start(E04);
    push({Right, ext(SCAN_ALT_O)});
    EXPECT_TRUE(run_dump_keys());
    EXPECT_EQ(key_code, SCAN_ALT_O);
    EXPECT_EQ(headless_attr(24, 6), 0x70);
    EXPECT_EQ(headless_attr(79, 24), 0x70);
    EXPECT_EQ(headless_text(45, 6, 13), " Дамп Буфера ");
    EXPECT_EQ(headless_attr(45, 6), 0x70);
    EXPECT_EQ(headless_attr(25, 4), 0x78);  // Alt-S dimmed
    EXPECT_EQ(headless_attr(53, 4), 0x78);  // F2 dimmed
    EXPECT_EQ(headless_attr(25, 2), 0x7A);
    // Coming back: the state is kept and the frame active again.
    push({Right});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(dump_col, 1);
    EXPECT_EQ(headless_attr(24, 6), 0x1F);
}

TEST_F(DumpWindow, AltXAnsweredWithEnterLeavesAndWithEscStays) {
    start(E04);
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    push({Right, ext(SCAN_ALT_X), ch(CHAR_ESC)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(first_difference(before, screen()), "");  // the cursor moved, the cells did not
    EXPECT_EQ(console_screen().cursor_x, 32);
    EXPECT_EQ(console_screen().cursor_y, 8);
    push({ext(SCAN_ALT_X), ch(CHAR_ENTER)});
    EXPECT_TRUE(run_dump_keys());
    EXPECT_EQ(key_code, SCAN_ALT_X);
    EXPECT_EQ(headless_attr(24, 6), 0x1F);
    EXPECT_EQ(headless_attr(25, 4), 0x78);
}

TEST_F(DumpWindow, ExtendedKeyAnsweringTheExitBoxIsNotTyped) {
    start(E04);
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    // F9 reads as 0, 67: the box takes the 0; 67 is the code of "C".
    push({ext(SCAN_ALT_X), ext(SCAN_F9), ext(SCAN_ALT_X), ext(SCAN_F7)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(CodeBuffer[0], 0xFF);
    EXPECT_EQ(dump_nibble, 0);
    EXPECT_EQ(first_difference(before, screen()), "");
}

TEST_F(DumpWindow, AltSOpensTheParametersAndComesBackToTheSamePage) {
    start(E04);
    fill_buffer_with_pattern();
    push({CtrlPgDn});
    EXPECT_FALSE(run_dump_keys());
    const ScreenState before = screen();
    push({ext(SCAN_ALT_S), ch(CHAR_ESC)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(first_difference(before, screen()), "");
    EXPECT_EQ(dump_top, 0x300);
    EXPECT_EQ(console_screen().cursor_x, 77);
    EXPECT_EQ(console_screen().cursor_y, 23);
}

TEST_F(DumpWindow, ChangingTheChipShowsTheFirstPageWithTheCursorKept) {
    start(E04);
    fill_buffer_with_pattern();
    push({CtrlPgDn, ext(SCAN_ALT_S), Down, ch(CHAR_ENTER), ch(CHAR_ESC)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(settings.memory_top, 0x7FF);
    EXPECT_EQ(dump_top, 0);
    EXPECT_EQ(dump_row, 16);
    EXPECT_EQ(dump_col, 15);
    EXPECT_EQ(dump_nibble, 1);
    expect_page(0);
    EXPECT_EQ(headless_attr(24, 6), 0x1F);
    EXPECT_EQ(headless_text(45, 6, 13), " Дамп Буфера ");
    // The larger chip's pages are reachable now.
    push({CtrlPgDn});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(dump_top, 0x700);
}

}  // namespace
