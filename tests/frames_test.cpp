#include <gtest/gtest.h>

#include <string>

#include "screen/screen_settings.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "support/screen_helpers.h"
#include "screen/frames.h"
#include "screen/mode_indicator.h"

namespace {

class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        headless_start();
        save_cursor_shape();
        settings = Settings{};
        mode_state = MODE_RDY;
        progress_visible = false;
    }
};

// Paints the rectangle with one character in one attribute.
void paint(int left, int top, int right, int bottom, uint8_t ch, uint8_t attr) {
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) con_poke(x, y, ch, attr);
}

TEST_F(Frames, RecolouringFrameKeepsTheContents) {
    paint(24, 6, 79, 24, 'x', 0x70);
    draw_frame(24, 6, 79, 24, 1, 15, 0);
    EXPECT_EQ(headless_char(24, 6), 0xC9);
    EXPECT_EQ(headless_attr(24, 6), 0x1F);
    EXPECT_EQ(headless_char(50, 6), 0xCD);
    EXPECT_EQ(headless_char(79, 6), 0xBB);
    EXPECT_EQ(headless_char(24, 15), 0xBA);
    EXPECT_EQ(headless_char(79, 15), 0xBA);
    EXPECT_EQ(headless_char(24, 24), 0xC8);
    EXPECT_EQ(headless_char(79, 24), 0xBC);
    EXPECT_EQ(headless_attr(79, 24), 0x1F);
    EXPECT_EQ(headless_char(25, 7), 'x');
    EXPECT_EQ(headless_attr(25, 7), 0x70);
    EXPECT_EQ(con_window_left(), 24);
    EXPECT_EQ(con_window_top(), 6);
    EXPECT_EQ(con_window_right(), 79);
    EXPECT_EQ(con_window_bottom(), 24);
    EXPECT_EQ(con_attr(), 0x10);  // background kept, text colour 0
}

TEST_F(Frames, CornerAtTheLastScreenCellDoesNotScroll) {
    con_gotoxy(1, 1);
    con_puts("keep");
    open_frame(1, 1, 80, 25, 5, 11, 0);
    EXPECT_EQ(headless_char(1, 1), 0xC9);
    EXPECT_EQ(headless_char(80, 1), 0xBB);
    EXPECT_EQ(headless_char(80, 25), 0xBC);
    EXPECT_EQ(headless_char(1, 25), 0xC8);
    EXPECT_EQ(headless_char(2, 2), ' ');
    EXPECT_EQ(headless_attr(2, 2) >> 4, 5);
}

TEST_F(Frames, WidthTwoFrameHasOnlyCorners) {
    draw_frame(10, 10, 11, 12, 5, 15, 1);
    EXPECT_EQ(headless_char(10, 10), 0xC9);
    EXPECT_EQ(headless_char(11, 10), 0xBB);
    EXPECT_EQ(headless_char(10, 12), 0xC8);
    EXPECT_EQ(headless_char(11, 12), 0xBC);
    EXPECT_EQ(headless_char(12, 10), ' ');
}

TEST_F(Frames, ShadowDarkensTheCellsRightAndBelow) {
    paint(1, 1, 80, 25, 'g', 0x77);
    con_poke(21, 5, 'k', 0x1E);  // a cell of the shadow column that is not grey on grey
    open_frame(10, 2, 20, 8, 5, 15, 1);
    // Right column and bottom row keep their characters, in the shadow colours.
    for (int y = 3; y <= 9; ++y) EXPECT_EQ(headless_attr(21, y), y == 5 ? 0x08 : 0x00) << y;
    EXPECT_EQ(headless_char(21, 5), 'k');
    for (int x = 11; x <= 21; ++x) {
        EXPECT_EQ(headless_attr(x, 9), 0x00) << x;
        EXPECT_EQ(headless_char(x, 9), 'g');
    }
    // The first column and row outside the shadow are untouched.
    EXPECT_EQ(headless_attr(10, 9), 0x77);
    EXPECT_EQ(headless_attr(21, 2), 0x77);
    EXPECT_EQ(headless_attr(22, 5), 0x77);
    EXPECT_EQ(headless_attr(15, 5) >> 4, 5);
}

TEST_F(Frames, ShadowOffTheScreenIsNotDrawn) {
    paint(1, 1, 80, 25, 'g', 0x77);
    open_frame(70, 20, 80, 25, 5, 15, 1);
    EXPECT_EQ(headless_attr(69, 25), 0x77);
    EXPECT_EQ(headless_char(80, 25), 0xBC);
}

TEST_F(Frames, HideAndShowCursor) {
    hide_cursor();
    EXPECT_FALSE(console_screen().cursor_visible);
    show_cursor();
    EXPECT_TRUE(console_screen().cursor_visible);
    EXPECT_EQ(con_get_cursor_shape(), 0x0607);
}

struct BoxCase {
    int length;
    int left, right;
};

TEST_F(Frames, MessageBoxGeometryAndExactRestore) {
    const BoxCase cases[] = {{6, 32, 48}, {27, 22, 58}, {41, 15, 65}, {1, 35, 45}, {67, 2, 78}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        fill_screen_with_pattern();
        const ScreenState before = console_screen();
        std::string message;
        for (int i = 0; i < c.length; ++i) message += i % 2 ? "ы" : "Z";
        // Looks at the screen while the box waits for its key.
        struct Peek : ConsoleBackend {
            ScreenState seen;
            void present(const ScreenState& s) override { seen = s; }
            int read_code() override { return 0; }
            bool code_waiting() override { return false; }
            void bell() override { ++bells; }
            int bells = 0;
        };
        auto peek_owner = std::make_unique<Peek>();
        Peek* peek = peek_owner.get();
        console_set_backend(std::move(peek_owner));
        error_box(message.c_str());
        const auto& seen = peek->seen;
        const int half = c.length / 2;
        EXPECT_EQ(seen.cells[8][c.left - 1].ch, 0xC9);
        EXPECT_EQ(seen.cells[8][c.right - 1].ch, 0xBB);
        EXPECT_EQ(seen.cells[11][c.right - 1].ch, 0xBC);
        EXPECT_EQ(seen.cells[8][c.left - 1].attr, 0x4F);
        EXPECT_EQ(seen.cells[12][c.right].attr & 0xF0, 0x00);  // shadow corner
        EXPECT_EQ(seen.cells[12][c.left - 1].attr, before.cells[12][c.left - 1].attr);
        // "ОШИБКА" at columns 37-42 of row 10 in yellow on red.
        EXPECT_EQ(seen.cells[9][36].ch, 0x8E);
        EXPECT_EQ(seen.cells[9][41].ch, 0x80);
        EXPECT_EQ(seen.cells[9][36].attr, 0x4E);
        // The message from column 40 - half of row 11, white on red.
        EXPECT_EQ(seen.cells[10][40 - half - 1].ch, 'Z');
        EXPECT_EQ(seen.cells[10][40 - half - 1].attr, 0x4F);
        EXPECT_EQ(seen.cells[10][40 - half - 2].ch, ' ');
        EXPECT_EQ(peek->bells, 1);
        EXPECT_EQ(first_difference(console_screen(), before), "");
        EXPECT_TRUE(console_screen().cursor_visible);
        headless_start();
    }
}

TEST_F(Frames, ModeIndicatorIsTwentyCellsWhiteOnBlue) {
    const struct { uint8_t state; const char* text; } cases[] = {
        {MODE_RDY, "╣ TORVEK Mode: RDY ╠"}, {MODE_RUN, "╣ TORVEK Mode: RUN ╠"}, {MODE_ERR, "╣ TORVEK Mode: ERR ╠"}};
    for (const auto& c : cases) {
        con_poke(22, 1, 0xCD, 0x5B);
        mode_state = c.state;
        draw_mode_indicator();
        EXPECT_EQ(headless_text(2, 1, 20), c.text);
        EXPECT_EQ(headless_attr(2, 1), 0x1F);
        EXPECT_EQ(headless_attr(21, 1), 0x1F);
        EXPECT_EQ(headless_char(22, 1), 0xCD);
        EXPECT_EQ(headless_attr(22, 1), 0x5B);
    }
}

int filled_cells() {
    int n = 0;
    for (int x = 27; x <= 76; ++x) n += headless_char(x, 1) == 0xB1;
    return n;
}

TEST_F(Frames, ProgressBarFillsInProportionToMemoryTop) {
    const struct { uint16_t top, address; int cells; } cases[] = {
        {0x1FF, 0x000, 0}, {0x1FF, 0x0FF, 24}, {0x1FF, 0x1FF, 50}, {0x1FF, 0x200, 50},
        {0x7FF, 0x600, 37}, {0x7FF, 0x7FF, 50}, {0x7FF, 0x800, 50}, {0x3FF, 0x200, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        settings.memory_top = c.top;
        progress_show(c.address);
        EXPECT_EQ(filled_cells(), c.cells);
        EXPECT_EQ(headless_char(26, 1), 0xB9);
        EXPECT_EQ(headless_char(77, 1), 0xCC);
        EXPECT_EQ(headless_char(27 + c.cells, 1), c.cells == 50 ? 0xCC : '.');
        EXPECT_EQ(headless_attr(40, 1), 0x1F);
        EXPECT_TRUE(progress_visible);
    }
}

TEST_F(Frames, ProgressBarNeverShrinksAsTheAddressRises) {
    settings.memory_top = 0x7FF;
    int last = 0;
    for (uint32_t a = 0; a <= 0x800; ++a) {
        progress_show(uint16_t(a));
        ASSERT_GE(filled_cells(), last) << a;
        last = filled_cells();
    }
}

TEST_F(Frames, ProgressHideRestoresTheFrameLineOnce) {
    settings.memory_top = 0x1FF;
    progress_show(0x100);
    progress_hide();
    for (int x = 26; x <= 77; ++x) {
        EXPECT_EQ(headless_char(x, 1), 0xCD);
        EXPECT_EQ(headless_attr(x, 1), 0x5B);
    }
    EXPECT_FALSE(progress_visible);
    con_poke(30, 1, 'q', 0x07);
    progress_hide();  // already hidden: writes nothing
    EXPECT_EQ(headless_char(30, 1), 'q');
}

}  // namespace
