// The Save/Load dialog from its first key to the file on disk or the bytes in the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/file_chooser.h"
#include "chip/file_writer.h"
#include "chip/hex_reader.h"
#include "screen/operations_menu.h"
#include "screen/save_load_dialog.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "support/message_console.h"
#include "support/temp_dir.h"
#include "screen/keyboard.h"

namespace {

constexpr int MENU_SAVE = 4, MENU_LOAD = 5;

bool same_screen(const ScreenState& a, const ScreenState& b) {
    for (int y = 0; y < SCREEN_ROWS; ++y)
        for (int x = 0; x < SCREEN_COLS; ++x)
            if (!(a.cells[y][x] == b.cells[y][x])) return false;
    return true;
}

class SaveLoadDialog : public testing::Test {
protected:
    void SetUp() override {
        message_console_start();
        con_text_background(1);
        con_clrscr();
        CodeBuffer = code;
        for (int i = 0; i < 4096; ++i) code[i] = uint8_t(i * 3 + 1);
        settings = Settings{};
        settings.memory_top = 0x1FF;
        file_dir[0] = 0;
        before = console_screen();
    }
    void TearDown() override { CodeBuffer = nullptr; }
    void keys(std::initializer_list<int> codes) { message_push_keys(codes); }
    void ext(int scan) { message_push_extended(scan); }
    void text(const std::string& s) { message_push_text(s); }
    void run(int menu) {
        menu_choice = uint16_t(menu);
        run_save_load_dialog();
        EXPECT_EQ(message_pending_keys(), 0);
        EXPECT_TRUE(same_screen(console_screen(), before));
    }
    // Runs the dialog until it waits for a key the script does not have.
    void run_until_idle(int menu) {
        menu_choice = uint16_t(menu);
        try {
            run_save_load_dialog();
            FAIL() << "the dialog returned";
        } catch (const HeadlessKeysExhausted&) {
        }
    }
    std::string expected_hex(uint32_t start, uint32_t end) {
        static char out[CODE_FILE_MAX];
        return std::string(out, format_code_file(FORMAT_INTEL_HEX, start, end, code, out));
    }
    uint8_t code[4096];
    ScreenState before;
    TempDir dir;
};

TEST_F(SaveLoadDialog, BoxAndHighlight) {
    struct { std::vector<int> scans; std::vector<int> plain; int line; } cases[] = {
        {{}, {}, 1},
        {{SCAN_DOWN}, {}, 2},
        {{SCAN_DOWN, SCAN_DOWN}, {}, 1},
        {{SCAN_UP}, {}, 2},
        {{SCAN_END}, {}, 2},
        {{SCAN_END, SCAN_HOME}, {}, 1},
        {{SCAN_END, SCAN_END}, {}, 2},
        {{}, {'P', 'O', 'H', 'G', 'x'}, 1},  // plain letters are no cursor keys
    };
    for (const auto& c : cases) {
        SetUp();
        for (int s : c.scans) ext(s);
        for (int k : c.plain) keys({k});
        run_until_idle(MENU_LOAD);
        EXPECT_EQ(format_choice, c.line);
        EXPECT_EQ(headless_text(20, 2, 5), " Esc ");
        EXPECT_EQ(headless_text(21, 3, 9), "Intel_hex");
        EXPECT_EQ(headless_text(21, 4, 3), "Bin");
        const int on = c.line == 1 ? 3 : 4, off = c.line == 1 ? 4 : 3;
        for (int x = 20; x <= 32; ++x) {
            EXPECT_EQ(headless_attr(x, on), 0x0A) << x;
            EXPECT_EQ(headless_attr(x, off), 0x70) << x;
        }
        EXPECT_EQ(headless_char(19, 2), 0xC9);
        EXPECT_EQ(headless_char(33, 5), 0xBC);
    }
}

TEST_F(SaveLoadDialog, EscapeLeavesTheBox) {
    ext(SCAN_DOWN);
    keys({CHAR_ESC});
    run(MENU_SAVE);
    EXPECT_EQ(format_choice, FORMAT_CHOICE_ESC);
    EXPECT_EQ(settings.file_format, 0);
}

TEST_F(SaveLoadDialog, SaveWholeBufferWithDefaults) {
    keys({CHAR_ENTER});
    text("prog");
    keys({CHAR_ENTER, CHAR_ENTER, CHAR_ENTER});
    run(MENU_SAVE);
    EXPECT_EQ(format_choice, 1);
    EXPECT_TRUE(message_log().empty());
    EXPECT_EQ(dir.read("PROG.hex"), expected_hex(0, 0x1FF));
    EXPECT_STREQ(settings.file_name, "");
    if (std::system("command -v srec_info >/dev/null") == 0) {
        EXPECT_EQ(std::system("srec_info PROG.hex -intel >/dev/null 2>&1"), 0);
    }
}

TEST_F(SaveLoadDialog, SavePromptsShowTheLimits) {
    keys({CHAR_ENTER});
    text("prog");
    keys({CHAR_ENTER});
    run_until_idle(MENU_SAVE);
    EXPECT_EQ(headless_text(21, 4, 43), "введите начальный адрес ( 0000-01FF hex ) >");
}

TEST_F(SaveLoadDialog, SaveNamesAndRanges) {
    dir.write("sub.d/keep", "");
    struct {
        const char* name;
        int format_down;  // 1: Bin
        const char* start;
        const char* end;
        const char* file;  // on disk, nullptr: nothing written
        const char* message;
        uint32_t a, b;
    } cases[] = {
        {"prog", 0, "10", "10", "PROG.hex", nullptr, 0x10, 0x10},
        {"prog", 1, "100", "1ff", "PROG.bin", nullptr, 0x100, 0x1FF},
        {"prog.", 0, "", "f", "PROG", nullptr, 0, 0xF},  // a trailing dot: no extension, as on DOS
        {"prog", 0, "1ff", "1ff", "PROG.hex", nullptr, 0x1FF, 0x1FF},
        {"sub.d\\prog", 0, "", "", "sub.d/PROG", nullptr, 0, 0x1FF},
        {"bad", 0, "200", "100", nullptr, "Неверно заданы границы адреса", 0, 0},
        {"bad", 0, "101", "100", nullptr, "Неверно заданы границы адреса", 0, 0},
        {"bad", 0, "0", "200", nullptr, "Неверно заданы границы адреса", 0, 0},
        {"bad", 0, "200", "", nullptr, "Неверно заданы границы адреса", 0, 0},
        {"nodir\\prog", 0, "", "", nullptr, "Невозможен Доступ к Файлу", 0, 0},
        {"a\t\ab", 0, "", "", nullptr, "Невозможен Доступ к Файлу", 0, 0},  // Tab, Ctrl+G: like a wildcard
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.format_down) ext(SCAN_DOWN);
        keys({CHAR_ENTER});
        text(c.name);
        keys({CHAR_ENTER});
        text(c.start);
        keys({CHAR_ENTER});
        text(c.end);
        keys({CHAR_ENTER});
        run(MENU_SAVE);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_choice, 1 + c.format_down);
        if (c.file) {
            EXPECT_TRUE(message_log().empty());
            const std::string want = c.format_down
                                         ? std::string(reinterpret_cast<char*>(code + c.a), c.b - c.a + 1)
                                         : expected_hex(c.a, c.b);
            EXPECT_EQ(dir.read(c.file), want);
            std::filesystem::remove(dir.path / c.file);
        } else {
            EXPECT_EQ(message_log(), std::vector<std::string>{c.message});
            for (const auto& entry : std::filesystem::directory_iterator(dir.path))
                EXPECT_EQ(entry.path().filename(), "sub.d") << "nothing written";
        }
    }
}

TEST_F(SaveLoadDialog, EscapeInTheNameBoxReturnsToTheBox) {
    ext(SCAN_DOWN);
    keys({CHAR_ENTER, CHAR_ESC});
    run_until_idle(MENU_SAVE);
    EXPECT_EQ(format_choice, 2);
    EXPECT_EQ(headless_attr(21, 4), 0x0A);
    EXPECT_EQ(headless_text(40, 2, 5), std::string(5, ' ')) << "the name box is gone";
    SetUp();  // the interrupted run left its save area behind
    ext(SCAN_DOWN);
    keys({CHAR_ENTER, CHAR_ESC, CHAR_ESC});
    run(MENU_LOAD);
    EXPECT_EQ(format_choice, FORMAT_CHOICE_ESC);
    EXPECT_EQ(settings.file_format, 1);
}

TEST_F(SaveLoadDialog, LoadIntelHexPickedFromTheList) {
    std::memset(code, 0xFF, sizeof code);
    dir.write("a.hex", ":0100000011\n");
    dir.write("B.HEX", ":0100010022\n");
    strcpy(load_file_label, "              ");
    buffer_sum_valid = true;
    keys({CHAR_ENTER, CHAR_ENTER});
    ext(SCAN_DOWN);
    keys({CHAR_ENTER});
    run(MENU_LOAD);
    EXPECT_EQ(format_choice, 1);
    EXPECT_TRUE(message_log().empty());
    EXPECT_EQ(code[0], 0xFF);
    EXPECT_EQ(code[1], 0x22);
    EXPECT_STREQ(load_file_label, "B.HEX         ");
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_STREQ(file_dir, "");
}

// The list shows "caf?.hex" for café.hex (code page 866 has no é); picking it loads that
// very file, not whatever the spelling would find.
TEST_F(SaveLoadDialog, LoadPicksANameCodePage866CannotSpell) {
    std::memset(code, 0xFF, sizeof code);
    dir.write("café.hex", ":0100000011\n");
    dir.write("cafe.hex", ":0100000022\n");
    keys({CHAR_ENTER, CHAR_ENTER});
    ext(SCAN_DOWN);  // cafe.hex comes first in name order
    keys({CHAR_ENTER});
    run(MENU_LOAD);
    EXPECT_TRUE(message_log().empty());
    EXPECT_EQ(code[0], 0x11);
    EXPECT_STREQ(load_file_label, "caf?.hex      ");
}

TEST_F(SaveLoadDialog, LoadBinaryAtTheTypedAddress) {
    dir.write("code.bin", std::string(16, '\x42'));
    struct { const char* address; uint32_t at; const char* message; uint16_t top; } cases[] = {
        {"", 0, nullptr, 0x1FF},
        {"100", 0x100, nullptr, 0x3FF},
        {"400", 0, "Неверно задан адрес", 0x3FF},
        {"1f8", 0x1F8, "Выход за Пределы Памяти", 0x1FF},
        {"1ff", 0x1FF, "Выход за Пределы Памяти", 0x1FF},  // the memory top itself is a load address
    };
    for (const auto& c : cases) {
        SetUp();
        std::memset(code, 0xFF, sizeof code);
        settings.memory_top = c.top;
        ext(SCAN_DOWN);
        keys({CHAR_ENTER, CHAR_ENTER, CHAR_ENTER});
        text(c.address);
        keys({CHAR_ENTER});
        run(MENU_LOAD);
        SCOPED_TRACE(c.address);
        EXPECT_EQ(format_choice, 2);
        if (c.message) {
            EXPECT_EQ(message_log(), std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(message_log().empty());
        }
        int changed = 0;
        for (int a = 0; a < 4096; ++a) changed += code[a] != 0xFF;
        if (c.message && std::string(c.message) == "Неверно задан адрес") {
            EXPECT_EQ(changed, 0);
        } else {
            EXPECT_EQ(code[c.at], 0x42);
            EXPECT_EQ(changed, int(std::min<uint32_t>(16, c.top - c.at + 1)));
        }
    }
}

TEST_F(SaveLoadDialog, NoFileMatchingReturnsToTheBox) {
    keys({CHAR_ENTER, CHAR_ENTER, CHAR_ESC});
    run(MENU_LOAD);
    EXPECT_EQ(message_log(), std::vector<std::string>{"Файл не найден"});
    EXPECT_EQ(format_choice, FORMAT_CHOICE_ESC);
}

}  // namespace
