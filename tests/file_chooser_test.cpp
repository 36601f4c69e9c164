// The name box and the file chooser, driven by keys on the headless screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/file_chooser.h"
#include "screen/operations_menu.h"
#include "platform/console.h"
#include "platform/cp866.h"
#include "platform/headless_console.h"
#include "support/message_console.h"
#include "support/temp_dir.h"
#include "screen/keyboard.h"

namespace {

constexpr int MENU_SAVE = 4, MENU_LOAD = 5;
constexpr int TEXT_X = 34, TEXT_Y = 2;  // screen cell of the name box's first text character
constexpr int LIST_X = 41;

ScreenState snapshot() { return console_screen(); }
bool same_screen(const ScreenState& a, const ScreenState& b) {
    for (int y = 0; y < SCREEN_ROWS; ++y)
        for (int x = 0; x < SCREEN_COLS; ++x)
            if (!(a.cells[y][x] == b.cells[y][x])) return false;
    return true;
}

class FileDialogs : public testing::Test {
protected:
    void SetUp() override {
        message_console_start();
        // Something under the pop-ups, so that restoring it shows.
        con_text_background(1);
        con_text_color(14);
        con_clrscr();
        for (int y = 1; y <= 25; ++y) {
            con_gotoxy(1, y);
            for (int x = 0; x < 79; ++x) con_putch(uint8_t('a' + (x + y) % 26));
        }
        settings = Settings{};
        file_dir[0] = 0;
        menu_choice = MENU_LOAD;
        before = snapshot();
    }
    void keys(std::initializer_list<int> codes) { message_push_keys(codes); }
    void ext(int scan, int times = 1) {
        for (int i = 0; i < times; ++i) message_push_extended(scan);
    }
    void text(const std::string& s) { message_push_text(s); }
    std::string name_box_text() { return headless_text(TEXT_X, TEXT_Y, 30); }
    std::string list_row(int r) {
        std::string s = headless_text(LIST_X, 2 + r, 33);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    // The list row the highlight is on (0-based), or -1.
    int cursor_row(int rows) {
        for (int r = 0; r < rows; ++r)
            if (headless_attr(LIST_X, 2 + r) == 0x0A && headless_attr(LIST_X + 32, 2 + r) == 0x0A) return r;
        return -1;
    }
    void make_files(int n) {
        char name[16];
        for (int i = 1; i <= n; ++i) {
            std::snprintf(name, sizeof name, "F%03d.HEX", i);
            dir.write(name, "x");
        }
    }
    static std::string numbered(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.HEX", i);
        return name;
    }
    // Runs choose_file until it waits for a key the script does not have.
    void run_chooser_until_idle() {
        try {
            choose_file();
            FAIL() << "the chooser returned";
        } catch (const HeadlessKeysExhausted&) {
        }
    }
    ScreenState before;
    TempDir dir;
};

TEST_F(FileDialogs, NameBoxStartsWithThePreselectedMask) {
    try {
        edit_file_name(32, 1);
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_EQ(headless_text(43, 1, 12), " Имя файла: ");
    EXPECT_EQ(headless_text(33, 1, 5), " Esc ");
    EXPECT_EQ(name_box_text().substr(0, 5), "*.hex");
    EXPECT_EQ(headless_attr(TEXT_X, TEXT_Y), 0x0A);
    EXPECT_EQ(console_screen().cursor_x, TEXT_X + 5);

    SetUp();
    settings.file_format = 1;
    std::strcpy(file_dir, "C:\\WORK\\");
    keys({CHAR_ENTER});
    EXPECT_EQ(edit_file_name(32, 1), 1);
    EXPECT_STREQ(settings.file_name, "C:\\WORK\\*.BIN");
    EXPECT_TRUE(same_screen(snapshot(), before));
}

TEST_F(FileDialogs, NameBoxEditing) {
    struct Case {
        const char* name;
        int menu;
        const char* dir;
        std::vector<int> script;  // codes; 0 then a scan code for extended keys
        const char* result;
        int returned;
    };
    const Case cases[] = {
        {"typing replaces the preselection", MENU_SAVE, "", {'p', 'r', 'o', 'g', CHAR_ENTER}, "PROG", 1},
        {"save starts with the directory", MENU_SAVE, "SUB\\", {CHAR_ENTER}, "SUB\\", 1},
        {"backspace keeps the text", MENU_LOAD, "", {CHAR_BACKSPACE, 'x', CHAR_ENTER}, "*.HEX", 1},
        {"left keeps the text", MENU_LOAD, "", {0, SCAN_LEFT, 'a', CHAR_ENTER}, "*.HEAX", 1},
        {"home then insert at the start", MENU_LOAD, "", {0, SCAN_HOME, 'd', '\\', CHAR_ENTER}, "D\\*.HEX", 1},
        {"del keeps the preselection", MENU_LOAD, "", {0, SCAN_HOME, 0, SCAN_DEL, 0, SCAN_DEL, CHAR_ENTER}, "HEX", 1},
        {"right and end", MENU_LOAD, "", {0, SCAN_HOME, 0, SCAN_RIGHT, 'q', 0, SCAN_END, 'z', CHAR_ENTER}, "*Q.HEXZ", 1},
        {"right stops at the end", MENU_SAVE, "", {'a', 0, SCAN_RIGHT, 'b', CHAR_ENTER}, "AB", 1},
        {"backspace at the start", MENU_SAVE, "", {'a', 0, SCAN_HOME, CHAR_BACKSPACE, CHAR_ENTER}, "A", 1},
        {"del at the end does nothing", MENU_SAVE, "", {'a', 0, SCAN_DEL, CHAR_ENTER}, "A", 1},
        {"letters that share scan codes are typed", MENU_SAVE, "", {'G', 'K', 'M', 'O', 'S', 'H', 'P', CHAR_ENTER}, "GKMOSHP", 1},
        {"unused extended keys are dropped", MENU_SAVE, "", {'a', 0, SCAN_F1, 0, 82, 0, SCAN_UP, CHAR_ENTER}, "A", 1},
        {"esc keeps what was typed", MENU_SAVE, "", {'a', 'b', CHAR_ESC}, "ab", 0},
        {"cyrillic passes through", MENU_SAVE, "", {0xAF, 0xE0, 'a', CHAR_ENTER}, "\xAF\xE0" "A", 1},
    };
    for (const Case& c : cases) {
        SetUp();
        menu_choice = uint16_t(c.menu);
        std::strcpy(file_dir, c.dir);
        for (int k : c.script) message_push_keys({k});
        EXPECT_EQ(edit_file_name(32, 1), c.returned) << c.name;
        EXPECT_STREQ(settings.file_name, c.result) << c.name;
        EXPECT_EQ(message_pending_keys(), 0) << c.name;
        EXPECT_TRUE(same_screen(snapshot(), before)) << c.name;
    }
}

TEST_F(FileDialogs, NameBoxTakesThirtyCharacters) {
    menu_choice = MENU_SAVE;
    text(std::string(31, 'n'));
    try {
        edit_file_name(32, 1);
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_EQ(std::string(settings.file_name), std::string(30, 'n'));
    EXPECT_EQ(name_box_text(), std::string(30, 'n'));
    EXPECT_EQ(headless_char(TEXT_X + 30, TEXT_Y), ' ');  // the box's inside, not the text
}

// Tab and Ctrl+G typed into the box are characters of the text: they show as glyphs and
// take their cells, where a BEL written as a character would ring and take none.
TEST_F(FileDialogs, ControlCharactersTypedShowAsGlyphs) {
    menu_choice = MENU_SAVE;
    keys({'a', '\t', '\a', 'b'});
    try {
        edit_file_name(32, 1);
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_STREQ(settings.file_name, "a\t\ab");
    EXPECT_EQ(headless_char(TEXT_X + 1, TEXT_Y), 0x09);
    EXPECT_EQ(headless_char(TEXT_X + 2, TEXT_Y), 0x07);
    EXPECT_EQ(headless_char(TEXT_X + 3, TEXT_Y), 'b');
    EXPECT_EQ(console_screen().cursor_x, TEXT_X + 4);
}

// A name code page 866 cannot spell shows "?" for the letters it lacks, a name longer than
// the row ends in the cut mark, and the pick opens the very file listed.
TEST_F(FileDialogs, NamesAsTheListCanShowThem) {
    const std::string long_name = std::string(40, 'L') + ".HEX";
    dir.write("café.hex", "x");
    dir.write(long_name, "x");
    dir.write(std::string(28, 'M') + ".HEX", "x");  // exactly the row's 32 visible characters
    keys({CHAR_ENTER});
    run_chooser_until_idle();
    EXPECT_EQ(list_row(0), "caf?.hex");
    EXPECT_EQ(list_row(1), std::string(31, 'L') + "~");
    EXPECT_EQ(list_row(2), std::string(28, 'M') + ".HEX");
    EXPECT_EQ(headless_attr(LIST_X + 32, 2), 0x0A) << "the highlight still spans the row";

    SetUp();
    keys({CHAR_ENTER, CHAR_ENTER});
    EXPECT_EQ(choose_file(), 1);
    EXPECT_STREQ(settings.file_name, "caf?.hex");
    EXPECT_EQ(file_name_path(), "café.hex");
    std::strcpy(settings.file_name, "CAFE.HEX");
    EXPECT_EQ(file_name_path(), "CAFE.HEX") << "a name typed later is looked up as typed";
}

TEST_F(FileDialogs, NoMatchingFile) {
    keys({CHAR_ENTER});
    EXPECT_EQ(choose_file(), 0);
    EXPECT_EQ(message_log(), std::vector<std::string>{"Файл не найден"});
    EXPECT_TRUE(same_screen(snapshot(), before));
}

TEST_F(FileDialogs, ThreeFiles) {
    make_files(3);
    keys({CHAR_ENTER});
    ext(SCAN_DOWN, 3);
    run_chooser_until_idle();
    EXPECT_EQ(headless_char(40, 5), 0xC8) << "the box spans rows 1-5";
    EXPECT_EQ(headless_text(43, 1, 7), " *.HEX ");
    EXPECT_EQ(headless_char(74, 2), 0x18);
    EXPECT_EQ(headless_char(74, 4), 0x19);
    EXPECT_EQ(headless_text(41, 5, 10), " Home End ");
    EXPECT_EQ(headless_text(54, 5, 5), " Esc ");
    EXPECT_EQ(headless_text(63, 5, 11), " PgUp PgDn ");
    for (int r = 0; r < 3; ++r) EXPECT_EQ(list_row(r), numbered(r + 1));
    EXPECT_EQ(cursor_row(3), 2) << "Down from the third does nothing";
    EXPECT_EQ(headless_attr(LIST_X, 2), 0x70);

    SetUp();
    keys({CHAR_ENTER});
    ext(SCAN_DOWN);
    keys({CHAR_ENTER});
    EXPECT_EQ(choose_file(), 1);
    EXPECT_STREQ(settings.file_name, "F002.HEX");
    EXPECT_STREQ(file_dir, "");
    EXPECT_TRUE(same_screen(snapshot(), before));
}

struct PagingCase {
    const char* name;
    int files;
    std::vector<int> scans;
    int first_shown;  // 1-based number of the name on the first list row
    int cursor;       // list row of the highlight
};

TEST_F(FileDialogs, Paging) {
    const PagingCase cases[] = {
        {"pgdn", 45, {SCAN_PGDN}, 21, 0},
        {"pgdn keeps the row", 45, {SCAN_DOWN, SCAN_DOWN, SCAN_PGDN}, 21, 2},
        {"pgdn twice", 45, {SCAN_DOWN, SCAN_PGDN, SCAN_PGDN}, 26, 19},
        {"pgdn on the last page", 45, {SCAN_END, SCAN_UP, SCAN_UP, SCAN_PGDN}, 26, 19},
        {"end", 45, {SCAN_END}, 26, 19},
        {"end at the last name", 45, {SCAN_END, SCAN_END}, 26, 19},
        {"home from the last page", 45, {SCAN_END, SCAN_HOME}, 1, 0},
        {"home on the first page", 45, {SCAN_DOWN, SCAN_DOWN, SCAN_HOME}, 1, 0},
        {"pgup from the last page", 45, {SCAN_END, SCAN_PGUP}, 6, 19},
        {"pgup to the first page", 45, {SCAN_PGDN, SCAN_DOWN, SCAN_PGUP}, 1, 1},
        {"pgup past the start", 45, [] { std::vector<int> v(20, SCAN_DOWN); v.push_back(SCAN_PGUP); return v; }(), 1, 0},
        {"pgup on the first page", 45, {SCAN_DOWN, SCAN_PGUP}, 1, 0},
        {"down scrolls", 45, std::vector<int>(20, SCAN_DOWN), 2, 19},
        {"up scrolls back", 45, [] { std::vector<int> v(21, SCAN_DOWN); v.insert(v.end(), 20, SCAN_UP); return v; }(), 2, 0},
        {"up at the first name", 45, {SCAN_UP}, 1, 0},
        {"pgdn with exactly two pages keeps the row", 40, {SCAN_DOWN, SCAN_PGDN}, 21, 1},
        {"twenty files fill one page", 20, {SCAN_PGDN}, 1, 19},
        {"twenty files end", 20, {SCAN_END, SCAN_PGUP}, 1, 0},
        {"only 100 of 150 files", 150, {SCAN_END, SCAN_DOWN}, 81, 19},
    };
    for (const PagingCase& c : cases) {
        SetUp();
        TempDir files;
        char name[16];
        for (int i = 1; i <= c.files; ++i) {
            std::snprintf(name, sizeof name, "F%03d.HEX", i);
            files.write(name, "x");
        }
        keys({CHAR_ENTER});
        for (int s : c.scans) ext(s);
        run_chooser_until_idle();
        const int rows = std::min(c.files, 20);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cursor_row(rows), c.cursor);
        for (int r = 0; r < rows; ++r) ASSERT_EQ(list_row(r), numbered(c.first_shown + r)) << "row " << r;
        EXPECT_EQ(headless_char(40, rows + 2), 0xC8);
    }
}

TEST_F(FileDialogs, MaskWithADirectoryPart) {
    dir.write("work/Prog.hex", "x");
    dir.write("work/other.HEX", "x");
    // C:WORK\*.HEX typed over the preselection, then the second name picked.
    text("C:WORK\\*.HEX");
    keys({CHAR_ENTER});
    ext(SCAN_DOWN);
    keys({CHAR_ENTER});
    EXPECT_EQ(choose_file(), 1);
    EXPECT_STREQ(settings.file_name, "C:WORK\\Prog.hex") << "names keep their case on disk";
    EXPECT_STREQ(file_dir, "C:WORK\\");

    // The next load starts from that directory.
    try {
        edit_file_name(32, 1);
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_EQ(name_box_text().substr(0, 12), "C:WORK\\*.hex");
}

TEST_F(FileDialogs, NameTooLongForTheDirectoryIsRefused) {
    const std::string deep = std::string(20, 'D') + "/";
    dir.write(deep + std::string(40, 'N') + ".HEX", "x");
    dir.write(deep + "SHORT.HEX", "x");
    text(std::string(20, 'D') + "\\*.HEX");
    keys({CHAR_ENTER, CHAR_ENTER});  // the long name comes first: refused, the list stays
    run_chooser_until_idle();
    EXPECT_EQ(message_log(), std::vector<std::string>{"Невозможен Доступ к Файлу"});
    EXPECT_EQ(list_row(1), "SHORT.HEX");
    EXPECT_FALSE(console_screen().cursor_visible) << "the list keeps the cursor hidden";

    SetUp();
    text(std::string(20, 'D') + "\\*.HEX");
    keys({CHAR_ENTER, CHAR_ENTER});
    ext(SCAN_DOWN);
    keys({CHAR_ENTER});
    EXPECT_EQ(choose_file(), 1);
    EXPECT_EQ(message_log(), std::vector<std::string>{"Невозможен Доступ к Файлу"});
    EXPECT_EQ(std::string(settings.file_name), std::string(20, 'D') + "\\SHORT.HEX");
}

TEST_F(FileDialogs, EscapeInEitherBox) {
    make_files(3);
    keys({CHAR_ESC});
    EXPECT_EQ(choose_file(), 0);
    keys({CHAR_ENTER, CHAR_ESC});
    EXPECT_EQ(choose_file(), 0);
    EXPECT_STREQ(file_dir, "");
    EXPECT_TRUE(same_screen(snapshot(), before));
    EXPECT_TRUE(message_log().empty());
}

TEST(KeepDirectory, CutsAfterTheLastSeparator) {
    struct { const char* name; const char* dir; } cases[] = {
        {"C:\\WORK\\PROG.HEX", "C:\\WORK\\"}, {"C:PROG.HEX", "C:"}, {"\\PROG.HEX", "\\"},
        {"PROG.HEX", ""}, {"work/sub/p.hex", "work/sub/"}, {"..\\PROG", "..\\"},
    };
    for (const auto& c : cases) {
        std::strcpy(settings.file_name, c.name);
        EXPECT_TRUE(keep_directory());
        EXPECT_STREQ(settings.file_name, c.dir);
        EXPECT_STREQ(file_dir, c.dir);
    }
    // A directory part longer than file_dir holds changes nothing.
    std::strcpy(file_dir, "KEPT\\");
    std::strcpy(settings.file_name, (std::string(55, 'd') + "\\P.HEX").c_str());
    EXPECT_FALSE(keep_directory());
    EXPECT_STREQ(file_dir, "KEPT\\");
}

TEST(UpcaseFileName, OnlyLatinLetters) {
    std::strcpy(settings.file_name, "c:\\work\\prog-1.hex\xAF");
    upcase_file_name();
    EXPECT_STREQ(settings.file_name, "C:\\WORK\\PROG-1.HEX\xAF");
}

}  // namespace
