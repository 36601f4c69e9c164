#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/operations_menu.h"
#include "platform/headless_console.h"
#include "support/dump_keys.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/keyboard.h"
#include "screen/mode_indicator.h"

namespace {

const char* const ITEMS[11] = {
    " Адрес           ", " Заплонение      ", " Копия           ", " Сохранение <F3> ",
    " Загрузка   <F4> ", " Тест OTP   <F5> ", " Запись OTP <F6> ", " Чтение OTP <F7> ",
    " Сравнение  <F8> ", " CRC Буфера <F9> ", " CRC OTP   <F10> ",
};

constexpr uint8_t NORMAL = 0x70;
constexpr uint8_t HIGHLIGHTED = 0x0A;

// The open menu shows every item, `highlighted` in the highlight colours.
void expect_menu(int highlighted) {
    EXPECT_EQ(headless_char(3, 2), 0xC9);
    EXPECT_EQ(headless_attr(3, 2), 0x5F);
    EXPECT_EQ(headless_char(21, 14), 0xBC);
    EXPECT_EQ(headless_text(4, 2, 5), " Esc ");
    EXPECT_EQ(headless_attr(4, 2), 0x5F);
    EXPECT_EQ(headless_text(10, 2, 6), " Меню ");
    EXPECT_EQ(headless_attr(15, 2), 0x5F);
    for (int item = 1; item <= 11; ++item) {
        const int y = item + 2;
        EXPECT_EQ(headless_text(4, y, 17), ITEMS[item - 1]) << item;
        for (int x = 4; x <= 20; ++x)
            ASSERT_EQ(headless_attr(x, y), item == highlighted ? HIGHLIGHTED : NORMAL) << item << " " << x;
    }
    EXPECT_LE(headless_attr(22, 8), 0x08);  // shadow
    EXPECT_LE(headless_attr(12, 15), 0x08);
    EXPECT_FALSE(console_screen().cursor_visible);
}

class OperationsMenu : public StartedProgram {
protected:
    void SetUp() override {
        StartedProgram::SetUp();
        start(1, 0, 0, 0x3FF);
        EXPECT_FALSE(run_dump_keys());
        before_ = screen();
    }
    // Opens the menu with the key, runs the scripted keys and returns whether the menu
    // closed by itself before they ran out.
    bool run_menu(int key, const std::vector<Key>& keys) {
        key_code = uint16_t(key);
        push(keys);
        try {
            run_operations_menu();
        } catch (const HeadlessKeysExhausted&) {
            return false;
        }
        return true;
    }
    ScreenState before_;
};

TEST_F(OperationsMenu, F2OpensOnTheFirstItem) {
    EXPECT_FALSE(run_menu(SCAN_F2, {}));
    expect_menu(1);
    EXPECT_EQ(menu_choice, 1);
}

struct MoveCase {
    const char* name;
    std::vector<Key> keys;
    int item;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MenuMoves : public OperationsMenu, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MenuMoves, HighlightTheItem) {
    EXPECT_FALSE(run_menu(SCAN_F2, GetParam().keys));
    expect_menu(GetParam().item);
    EXPECT_EQ(menu_choice, GetParam().item);
}

const MoveCase MOVE_CASES[] = {
    {"UpWrapsToTheLastItem", {ext(SCAN_UP)}, 11},
    {"DownWrapsToTheFirstItem", std::vector<Key>(11, ext(SCAN_DOWN)), 1},
    {"DownTwice", {ext(SCAN_DOWN), ext(SCAN_DOWN)}, 3},
    {"EndAndHome", {ext(SCAN_END), ext(SCAN_END), ext(SCAN_HOME), ext(SCAN_HOME), ext(SCAN_DOWN)}, 2},
    {"End", {ext(SCAN_END)}, 11},
    {"F2InsideDoesNothing", {ext(SCAN_DOWN), ext(SCAN_F2), ext(SCAN_F1)}, 2},
    // Shift/Ctrl/Alt-F5, F11, Insert, Ctrl-Up: no item's key.
    {"OtherPcKeysDoNothing", {ext(SCAN_DOWN), ext(88), ext(98), ext(108), ext(133), ext(82), ext(141)}, 2},
    // Plain characters with the codes of the scan codes, digits and letters do nothing.
    {"PlainCharactersDoNothing",
     {ch('='), ch('>'), ch('?'), ch('@'), ch('A'), ch('B'), ch('C'), ch('D'), ch('G'), ch('H'), ch('O'),
      ch('P'), ch('1'), ch('a'), ch('x'), ch(CHAR_BACKSPACE)},
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MenuMoves, ::testing::ValuesIn(MOVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsMenu, EscClosesWithChoice27AndRestoresTheScreen) {
    EXPECT_TRUE(run_menu(SCAN_F2, {ext(SCAN_DOWN), ch(CHAR_ESC)}));
    EXPECT_EQ(menu_choice, MENU_ESC);
    EXPECT_EQ(first_difference(before_, screen()), "");
    EXPECT_TRUE(console_screen().cursor_visible);
}

struct DirectCase {
    int key;
    uint16_t item;
};

TEST_F(OperationsMenu, DeviceKeysCloseAtOnceWithTheirItem) {
    const DirectCase cases[] = {{SCAN_F5, 6}, {SCAN_F6, 7}, {SCAN_F7, 8},
                                {SCAN_F8, 9}, {SCAN_F9, 10}, {SCAN_F10, 11}};
    for (const DirectCase& c : cases) {
        EXPECT_TRUE(run_menu(c.key, {})) << c.key;
        EXPECT_EQ(menu_choice, c.item);
        EXPECT_EQ(first_difference(before_, screen()), "") << c.key;
        EXPECT_TRUE(console_screen().cursor_visible);
    }
}

TEST_F(OperationsMenu, FunctionKeyInsideTheMenuRunsItsItem) {
    EXPECT_TRUE(run_menu(SCAN_F2, {ext(SCAN_DOWN), ext(SCAN_F9)}));
    EXPECT_EQ(menu_choice, 10);
    EXPECT_EQ(first_difference(before_, screen()), "");
}

TEST_F(OperationsMenu, EnterOnADeviceItemCloses) {
    EXPECT_TRUE(run_menu(SCAN_F2, {ext(SCAN_UP), ext(SCAN_UP), ch(CHAR_ENTER)}));
    EXPECT_EQ(menu_choice, 10);
}

TEST_F(OperationsMenu, OpeningTheMenuErasesTheProgressBar) {
    progress_show(0x100);
    EXPECT_TRUE(run_menu(SCAN_F2, {ch(CHAR_ESC)}));
    EXPECT_FALSE(progress_visible);
    EXPECT_EQ(headless_char(30, 1), 0xCD);
}

TEST_F(OperationsMenu, DrawMenuItemIgnoresNumbersOutsideTheList) {
    EXPECT_FALSE(run_menu(SCAN_F2, {}));
    const ScreenState open = screen();
    draw_menu_item(0, 0, 10);
    draw_menu_item(12, 0, 10);
    EXPECT_EQ(first_difference(open, screen()), "");
}

TEST_F(OperationsMenu, F9InTheDumpWindowShowsTheBufferChecksum) {
    push({ext(SCAN_F9)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(menu_choice, 10);
    EXPECT_TRUE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: FC00");  // 1024 bytes of FFh
    // Everything else is as it was.
    ScreenState after = screen();
    for (int x = 15; x <= 18; ++x) after.cells[17][x - 1] = before_.cells[17][x - 1];
    EXPECT_EQ(first_difference(before_, after), "");
}

TEST_F(OperationsMenu, DigitTypedAfterF9InvalidatesTheChecksumAgain) {
    push({ext(SCAN_F9), ch('0')});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
}

TEST_F(OperationsMenu, F3OpensTheSaveBoxOverTheMenu) {
    EXPECT_FALSE(run_menu(SCAN_F3, {}));
    EXPECT_EQ(menu_choice, 4);
    EXPECT_NE(headless_text(20, 3, 13).find("Intel_hex"), std::string::npos);
    for (int x = 4; x <= 18; ++x) EXPECT_EQ(headless_attr(x, 6), HIGHLIGHTED) << x;
    EXPECT_EQ(headless_attr(4, 3), NORMAL);
}

TEST_F(OperationsMenu, EscInTheSaveLoadBoxLeavesTheMenuOpenOnItsItem) {
    EXPECT_FALSE(run_menu(SCAN_F3, {ch(CHAR_ESC)}));
    EXPECT_EQ(menu_choice, 4);
    expect_menu(4);
}

TEST_F(OperationsMenu, EscInTheSaveLoadBoxThenEscInTheMenuChangesNothing) {
    ASSERT_TRUE(run_menu(SCAN_F3, {ch(CHAR_ESC), ext(SCAN_DOWN), ch(CHAR_ESC)}));
    EXPECT_EQ(menu_choice, MENU_ESC);
    EXPECT_EQ(first_difference(before_, screen()), "");
}

TEST_F(OperationsMenu, F4InsideTheMenuOpensTheLoadBoxAtOnce) {
    EXPECT_FALSE(run_menu(SCAN_F2, {ext(SCAN_F4)}));
    EXPECT_EQ(menu_choice, 5);
    EXPECT_NE(headless_text(20, 3, 13).find("Intel_hex"), std::string::npos);
    for (int x = 4; x <= 18; ++x) EXPECT_EQ(headless_attr(x, 7), HIGHLIGHTED) << x;
    for (int x = 4; x <= 18; ++x) EXPECT_EQ(headless_attr(x, 3), NORMAL) << x;
}

TEST_F(OperationsMenu, LoadThroughTheMenuShowsTheFileOnThePage) {
    if (FILE* f = std::fopen("PROG.HEX", "wb")) {
        std::fputs(":0400100055667788BA\r\n:00000001FF\n", f);
        std::fclose(f);
    }
    buffer_checksum();
    push({ext(SCAN_F4), ch(CHAR_ENTER), ch(CHAR_ENTER), ch(CHAR_ENTER)});  // format, mask, the file
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(menu_choice, 5);
    EXPECT_EQ(CodeBuffer[0x10], 0x55);
    EXPECT_EQ(headless_text(25, 9, 20), " 0010 55 66 77 88 FF");
    EXPECT_EQ(headless_text(6, 23, 14), "PROG.HEX      ");
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
    EXPECT_EQ(console_screen().cursor_x, 31);
    EXPECT_EQ(console_screen().cursor_y, 8);
}

TEST_F(OperationsMenu, EscapedSaveInTheDumpWindowChangesNothing) {
    push({ext(SCAN_F3), ch(CHAR_ESC), ch(CHAR_ESC)});
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(menu_choice, MENU_ESC);
    EXPECT_EQ(first_difference(before_, screen()), "");
}

}  // namespace
