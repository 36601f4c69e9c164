#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "test_hooks.h"
#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/exit_box.h"
#include "screen/key_hints.h"
#include "screen/checksums_panel.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/headless_console.h"
#include "platform/memory.h"
#include "support/started_program.h"
#include "screen/mode_indicator.h"

namespace fs = std::filesystem;

namespace {

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        settings = Settings{};
        mode_state = MODE_RDY;
        progress_visible = false;
        headless_start();
    }
    void TearDown() override {
        mem_fail_allocation(0);
        dir_.reset();
    }
    std::optional<TempDir> dir_;  // the working directory of the test
};

void expect_text(int x, int y, const std::string& text, uint8_t attr) {
    const std::string shown = headless_text(x, y, 81 - x);
    EXPECT_EQ(shown.substr(0, text.size()), text) << "at (" << x << "," << y << ")";
    EXPECT_EQ(headless_attr(x, y), attr) << "at (" << x << "," << y << ")";
}

TEST_F(Shell, FixedScreenAfterStartUp) {
    ASSERT_TRUE(start_program(0, nullptr));
    // Main frame, 11 on 5, with the title on row 25 in 10 on 5.
    EXPECT_EQ(headless_char(1, 1), 0xC9);
    EXPECT_EQ(headless_attr(1, 1), 0x5B);
    EXPECT_EQ(headless_char(80, 1), 0xBB);
    EXPECT_EQ(headless_char(80, 25), 0xBC);
    EXPECT_EQ(headless_attr(80, 25), 0x5B);
    EXPECT_EQ(headless_char(80, 12), 0xBA);
    EXPECT_EQ(headless_attr(32, 25), 0x5A);
    EXPECT_EQ(headless_attr(70, 25), 0x5A);
    EXPECT_EQ(headless_char(71, 25), 0xCD);  // the title is 39 characters: 32..70
    EXPECT_NE(headless_text(32, 25, 39).find("TORVEK"), std::string::npos);
    EXPECT_NE(headless_text(32, 25, 39).find("1.01"), std::string::npos);
    // Key hints on grey.
    expect_text(25, 2, "Alt-O", 0x7A);
    expect_text(30, 2, " Окно \"Опции\"", 0x70);
    expect_text(25, 3, "Alt-D", 0x7A);
    expect_text(30, 3, " Окно \"Дамп Буфера\"", 0x70);
    expect_text(25, 4, "Alt-S", 0x7A);
    expect_text(30, 4, " Установка Параметров", 0x70);
    expect_text(25, 5, "Alt-X", 0x7A);
    expect_text(30, 5, " Выход в MS DOS", 0x70);
    expect_text(53, 3, "F1", 0x7A);
    expect_text(55, 3, " Помощь", 0x70);
    expect_text(53, 4, "F2", 0x7A);
    expect_text(55, 4, " Меню Операций", 0x70);
    EXPECT_EQ(headless_attr(79, 24), 0x70);  // the hints cleared the inside to grey
    // Options window frame, inactive, covering the main frame's left and bottom lines.
    EXPECT_EQ(headless_char(1, 2), 0xC9);
    EXPECT_EQ(headless_attr(1, 2), 0x70);
    EXPECT_EQ(headless_char(23, 2), 0xBB);
    EXPECT_EQ(headless_char(1, 25), 0xC8);
    EXPECT_EQ(headless_char(23, 25), 0xBC);
    EXPECT_EQ(headless_attr(23, 25), 0x70);
    expect_text(9, 2, " Опции ", 0x70);
    // Dump window frame, inactive, and its column header.
    EXPECT_EQ(headless_char(24, 6), 0xC9);
    EXPECT_EQ(headless_attr(24, 6), 0x70);
    EXPECT_EQ(headless_char(79, 24), 0xBC);
    expect_text(31, 7, "0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F", 0x70);
    // Mode indicator.
    expect_text(2, 1, "╣ TORVEK Mode: RDY ╠", 0x1F);
    finish_program();
}

TEST_F(Shell, DimmedHintsShowOnlyAltSAndF2InDarkGrey) {
    draw_key_hints(1, 0);
    expect_text(25, 4, "Alt-S", 0x78);
    expect_text(30, 4, " Установка Параметров", 0x78);
    expect_text(53, 4, "F2", 0x78);
    expect_text(55, 4, " Меню Операций", 0x78);
    expect_text(25, 2, "Alt-O", 0x7A);
    expect_text(25, 3, "Alt-D", 0x7A);
    expect_text(25, 5, "Alt-X", 0x7A);
    expect_text(53, 3, "F1", 0x7A);
    draw_key_hints(0, 1);
    expect_text(25, 4, "Alt-S", 0x7A);
    expect_text(55, 4, " Меню Операций", 0x70);
    EXPECT_EQ(con_window_left(), 2);
    EXPECT_EQ(con_window_bottom(), 24);
}

TEST_F(Shell, ExitBoxRestoresTheScreenAndReturnsTheKey) {
    ASSERT_TRUE(start_program(0, nullptr));
    const ScreenState before = console_screen();
    headless_push_code(27);
    EXPECT_EQ(confirm_exit(), 27);
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x)
            ASSERT_EQ(console_screen().cells[y - 1][x - 1], before.cells[y - 1][x - 1]) << x << "," << y;
    EXPECT_TRUE(console_screen().cursor_visible);
    headless_push_code(0);
    EXPECT_EQ(confirm_exit(), 0);  // one read: an extended key's leading 0
    finish_program();
}

TEST_F(Shell, ExitBoxLayout) {
    ASSERT_TRUE(start_program(0, nullptr));
    struct Peek : ConsoleBackend {
        ScreenState seen;
        void present(const ScreenState& s) override { seen = s; }
        int read_code() override { return 13; }
        bool code_waiting() override { return false; }
        void bell() override {}
    };
    auto owner = std::make_unique<Peek>();
    Peek* peek = owner.get();
    console_set_backend(std::move(owner));
    EXPECT_EQ(confirm_exit(), 13);
    const ScreenState s = peek->seen;
    headless_start();
    finish_program();
    auto text_at = [&](int x, int y, int n) {
        std::string cp;
        for (int i = 0; i < n; ++i) cp += char(s.cells[y - 1][x - 1 + i].ch);
        return cp;
    };
    EXPECT_EQ(s.cells[9][25].ch, 0xC9);
    EXPECT_EQ(s.cells[9][25].attr, 0x4F);
    EXPECT_EQ(s.cells[14][64].ch, 0xBC);
    EXPECT_EQ(s.cells[15][65].attr, 0x08);  // shadow corner over grey text on grey -> 08
    EXPECT_EQ(s.cells[9][35].attr, 0x4F);
    EXPECT_EQ(text_at(36, 10, 18), "  \x82\xEB\xE5\xAE\xA4 \xA2 MS DOS  ");
    EXPECT_EQ(s.cells[11][29].ch, 0x84);          // "Для" at column 5 of row 3
    EXPECT_EQ(s.cells[11][29 + 26].ch, '<');      // "<Enter>" after the text
    EXPECT_EQ(s.cells[11][29 + 26].attr, 0x4E);
    EXPECT_EQ(s.cells[12][34].ch, '<');           // "<Esc>" at column 10 of row 4
    EXPECT_EQ(s.cells[12][34].attr, 0x4E);
    EXPECT_EQ(s.cells[12][39].attr, 0x4F);
    EXPECT_FALSE(s.cursor_visible);
}

TEST_F(Shell, AllocationFailureShowsTheMessageAndExitsWithOne) {
    for (int which : {1, 2}) {
        SCOPED_TRACE(which);
        headless_start();
        mem_fail_allocation(which);
        headless_push_code('x');
        struct Peek : ConsoleBackend {
            ScreenState seen;
            int reads = 0;
            void present(const ScreenState& s) override { seen = s; }
            int read_code() override { ++reads; return 'x'; }
            bool code_waiting() override { return false; }
            void bell() override {}
        };
        auto owner = std::make_unique<Peek>();
        Peek* peek = owner.get();
        console_set_backend(std::move(owner));
        EXPECT_EQ(torvek_main(0, nullptr), 1);
        EXPECT_EQ(exit_code, 1);
        EXPECT_EQ(peek->reads, 1);
        std::string row11;
        for (int x = 1; x <= 80; ++x) row11 += char(peek->seen.cells[10][x - 1].ch);
        EXPECT_NE(row11.find("\x8D\xA5\xA4\xAE\xE1\xE2\xA0\xE2\xAE\xE7\xAD\xAE"), std::string::npos);  // "Недостаточно"
        // The exit path: the screen cleared to grey on black; no settings written.
        for (int y = 1; y <= 25; ++y)
            for (int x = 1; x <= 80; ++x) ASSERT_EQ(console_screen().cells[y - 1][x - 1], (ScreenCell{' ', 0x07}));
        EXPECT_FALSE(fs::exists(SETTINGS_FILE));
        EXPECT_EQ(CodeBuffer, nullptr);
    }
}

TEST_F(Shell, StartUpFillsTheCodeBufferWithFF) {
    ASSERT_TRUE(start_program(0, nullptr));
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a) ASSERT_EQ(CodeBuffer[a], 0xFF) << a;
    finish_program();
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) ASSERT_EQ(console_screen().cells[y - 1][x - 1], (ScreenCell{' ', 0x07}));
    std::string cfg;
    ASSERT_TRUE(file_read_all(SETTINGS_FILE, cfg));
    EXPECT_EQ(cfg, "0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n");
}

// The command-line name: ".HEX" only when the argument has no dot anywhere (the dots of
// "../" count), a trailing dot opens the name without it, and whatever it names is read as
// Intel HEX. Each file holds one record for 0010h with a byte of its own.
TEST_F(Shell, CommandLineNameGetsHexOnlyWithoutADot) {
    dir_->write("CODE.HEX", ":0100100011\n");
    dir_->write("CODE", ":0100100022\n");
    dir_->write("CODE.BIN", ":0100100033\n");
    dir_->write("CODE.", ":0100100044\n");
    std::filesystem::create_directory("sub");
    const struct { const char* arg; const char* cwd; const char* file_name; uint8_t byte; } cases[] = {
        {"CODE", ".", "CODE.HEX", 0x11},
        {"CODE.BIN", ".", "CODE.BIN", 0x33},
        {"CODE.", ".", "CODE.", 0x22},     // the file CODE, as on DOS; the name as typed
        {"../CODE", "sub", "../CODE", 0x22},  // the dots of ".." count: no extension
    };
    const fs::path home = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        fs::current_path(home / c.cwd);
        headless_start();  // no keys: a message box would throw
        reset_program_globals();
        char arg[16];
        std::snprintf(arg, sizeof arg, "%s", c.arg);
        char* argv[] = {const_cast<char*>("torvek"), arg, const_cast<char*>("ignored")};
        ASSERT_TRUE(start_program(3, argv));
        EXPECT_STREQ(settings.file_name, c.file_name);
        EXPECT_EQ(CodeBuffer[0x10], c.byte);
        EXPECT_EQ(CodeBuffer[0x11], 0xFF);
        EXPECT_EQ(headless_text(6, 23, 14).rfind(fs::path(c.file_name).filename().string(), 0), 0u)
            << "the side panel shows the loaded name";
        finish_program();
        fs::current_path(home);
    }
}

}  // namespace
