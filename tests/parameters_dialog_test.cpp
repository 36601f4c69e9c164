// The parameters dialog's key loop on the headless console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/parameters_dialog.h"
#include "platform/headless_console.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/keyboard.h"

namespace {

constexpr uint8_t NORMAL = 0x70;    // 0 on 7
constexpr uint8_t SELECTED = 0x0A;  // 10 on 0
constexpr int FIELD_X = 31;         // column 2 of the dialog
int field_y(int field) { return 2 + field; }

class ParametersDialog : public StartedProgram {
protected:
    // Runs the dialog on the queued keys; true when Esc closed it, false when the keys
    // ran out with the dialog still up.
    bool run_keys() {
        try {
            run_parameters_dialog();
        } catch (const HeadlessKeysExhausted&) {
            return false;
        }
        return true;
    }
    // Moves from field 1 to `field`.
    static void go_to_field(int field) {
        for (int i = 1; i < field; ++i) headless_push_extended(SCAN_DOWN);
    }
    static void expect_field(int field, const std::string& text, uint8_t attr) {
        EXPECT_EQ(headless_text(FIELD_X, field_y(field), 39), text) << "field " << field;
        for (int i = 0; i < 39; ++i)
            ASSERT_EQ(headless_attr(FIELD_X + i, field_y(field)), attr) << "field " << field << " cell " << i;
    }
    static void make_sums_valid() {
        buffer_sum_valid = true;
        otp_sum_valid = true;
    }
};

TEST_F(ParametersDialog, OpensWithEveryFieldAndTheFirstSelected) {
    start(1, 1, 0x010, 0x3FF);
    settings.port = 1;
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(headless_text(41, 2, 22), " Установка Параметров ");
    EXPECT_EQ(headless_text(31, 2, 5), " Esc ");
    expect_field(1, " Коммуникационный Порт            COM2 ", SELECTED);
    expect_field(2, " Тип Микроконтроллера Z8        Z86E04 ", NORMAL);
    expect_field(3, " Модификация (Topmark)          SL186X ", NORMAL);
    expect_field(4, " Нижняя Граница Зоны OTP  МK      0010 ", NORMAL);
    expect_field(5, " Верхняя Граница Зоны OTP MK      03FF ", NORMAL);
    EXPECT_EQ(param_field, 1);
    EXPECT_FALSE(console_screen().cursor_visible);
}

TEST_F(ParametersDialog, EscPutsTheScreenBack) {
    start(0);
    const ScreenState before = console_screen();
    headless_push_code(CHAR_ESC);
    ASSERT_TRUE(run_keys());
    EXPECT_EQ(first_difference(before, console_screen()), "");
}

struct MoveCase {
    const char* name;
    std::vector<int> scans;
    int field;
};

TEST_F(ParametersDialog, SelectionMovesAndWraps) {
    const MoveCase cases[] = {
        {"Down", {SCAN_DOWN}, 2},
        {"Up from the first wraps", {SCAN_UP}, 5},
        {"Down from the last wraps", {SCAN_END, SCAN_DOWN}, 1},
        {"End", {SCAN_END}, 5},
        {"Home", {SCAN_DOWN, SCAN_DOWN, SCAN_HOME}, 1},
        {"other extended keys", {SCAN_LEFT, SCAN_PGDN, SCAN_F1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(0);
        for (int scan : c.scans) headless_push_extended(scan);
        EXPECT_FALSE(run_keys());
        EXPECT_EQ(param_field, c.field);
        for (int f = 1; f <= 5; ++f)
            EXPECT_EQ(headless_attr(FIELD_X, field_y(f)), f == c.field ? SELECTED : NORMAL) << f;
    }
}

TEST_F(ParametersDialog, PlainCharactersDoNothing) {
    start(0);
    headless_push_text("HPGO7a");
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(param_field, 1);
    EXPECT_EQ(settings.port, 0);
}

TEST_F(ParametersDialog, EnterOnThePortAlternatesCom1AndCom2) {
    start(0);
    headless_push_code(CHAR_ENTER);
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(settings.port, 1);
    expect_field(1, " Коммуникационный Порт            COM2 ", SELECTED);
    headless_push_code(CHAR_ENTER);
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(settings.port, 0);
}

struct ChipCase {
    int chip_before, chip_after;
    uint16_t memory_top;
    const char* suffix;
};

TEST_F(ParametersDialog, EnterOnTheChipResetsTopmarkZoneAndChecksums) {
    for (const auto& c : {ChipCase{1, 2, 0x7FF, "08"}, ChipCase{2, 0, 0x1FF, "02"}, ChipCase{0, 1, 0x3FF, "04"}}) {
        SCOPED_TRACE(c.chip_before);
        start(c.chip_before, 2, 0x005, 0x100);
        dump_top = 0x100;
        make_sums_valid();
        const int bells = headless_bell_count();
        go_to_field(2);
        headless_push_code(CHAR_ENTER);
        EXPECT_FALSE(run_keys());
        EXPECT_EQ(settings.chip, c.chip_after);
        EXPECT_EQ(settings.memory_top, c.memory_top);
        EXPECT_EQ(settings.topmark, 0);
        EXPECT_EQ(settings.zone_lower, 0);
        EXPECT_EQ(settings.zone_upper, c.memory_top);
        EXPECT_FALSE(buffer_sum_valid);
        EXPECT_FALSE(otp_sum_valid);
        EXPECT_EQ(dump_top, 0);
        EXPECT_EQ(headless_bell_count(), bells + 1);
        EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
        expect_field(2, std::string(" Тип Микроконтроллера Z8        Z86E") + c.suffix + " ", SELECTED);
        expect_field(3, " Модификация (Topmark)        STANDARD ", NORMAL);
        char upper[8];
        std::snprintf(upper, sizeof upper, "%04X", c.memory_top);
        expect_field(4, " Нижняя Граница Зоны OTP  МK      0000 ", NORMAL);
        expect_field(5, std::string(" Верхняя Граница Зоны OTP MK      ") + upper + " ", NORMAL);
    }
}

struct TopmarkCase {
    int chip, before, after;
    const char* name;
};

TEST_F(ParametersDialog, EnterOnTheTopmarkCyclesThroughTheChipsVariants) {
    const TopmarkCase cases[] = {
        {0, 0, 1, "  SL1925 "}, {0, 1, 2, "  SL1903 "}, {0, 2, 0, "STANDARD "},
        {1, 1, 2, "  SL1903 "}, {2, 2, 3, " PEC/SEC "}, {2, 3, 0, "STANDARD "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.chip, c.before, 0, 0x10);
        make_sums_valid();
        const int bells = headless_bell_count();
        go_to_field(3);
        headless_push_code(CHAR_ENTER);
        EXPECT_FALSE(run_keys());
        EXPECT_EQ(settings.topmark, c.after);
        expect_field(3, std::string(" Модификация (Topmark)        ") + c.name, SELECTED);
        EXPECT_EQ(headless_bell_count(), bells + 1);
        EXPECT_TRUE(buffer_sum_valid && otp_sum_valid);  // the zone did not change
        EXPECT_EQ(settings.zone_upper, 0x10);
    }
}

TEST_F(ParametersDialog, TopmarkChangeShowsTheOptionRowsAvailableNow) {
    start(0, 1);  // SL1925: RC Oscillator available (blue)
    EXPECT_EQ(headless_attr(3, 10), 0x71);
    go_to_field(3);
    headless_push_code(CHAR_ENTER);  // SL1903: not any more
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(headless_attr(3, 10), 0x78);
}

struct BoundCase {
    const char* name;
    int chip;
    int field;          // 4 lower, 5 upper
    std::string typed;  // then Enter
    uint16_t value;
    bool refused;
};

TEST_F(ParametersDialog, BoundsAreTypedInHexAndJudgedAgainstTheMemoryTop) {
    const BoundCase cases[] = {
        {"three digits", 1, 4, "1a0", 0x01A0, false},
        {"upper case", 2, 5, "7FF", 0x07FF, false},
        {"above the memory top", 2, 5, "800", 0x0100, true},
        {"empty line", 1, 5, "", 0x0000, false},
        {"a letter beyond f", 0, 4, "g", 0x0010, false},
        {"only four characters taken", 2, 4, "00123", 0x0012, false},
        {"all in 16 bits: g000 wraps to 0", 0, 4, "g000", 0x0000, false},
        {"lower above upper accepted", 0, 4, "180", 0x0180, false},
        {"the same value again keeps the checksums", 1, 5, "100", 0x0100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.chip, 0, 0x100, 0x100);
        make_sums_valid();
        go_to_field(c.field);
        headless_push_code(CHAR_ENTER);
        headless_push_text(c.typed);
        headless_push_code(CHAR_ENTER);
        if (c.refused) headless_push_code(CHAR_ESC);  // closes the message box
        EXPECT_FALSE(run_keys());
        const uint16_t bound = c.field == 4 ? settings.zone_lower : settings.zone_upper;
        EXPECT_EQ(bound, c.value);
        char text[8];
        std::snprintf(text, sizeof text, "%04X", c.value);
        EXPECT_EQ(headless_text(FIELD_X + 34, field_y(c.field), 5), std::string(text) + " ");
        EXPECT_EQ(headless_attr(FIELD_X, field_y(c.field)), SELECTED);
        const bool changed = c.value != 0x100;
        EXPECT_EQ(buffer_sum_valid, !changed);
        EXPECT_EQ(otp_sum_valid, !changed);
        EXPECT_EQ(headless_bell_count() > 0, c.refused);
    }
}

TEST_F(ParametersDialog, RefusedBoundShowsItsMessage) {
    start(2, 0, 0, 0x7FF);
    go_to_field(5);
    headless_push_code(CHAR_ENTER);
    headless_push_text("800");
    headless_push_code(CHAR_ENTER);
    // The message box is up, waiting for its key.
    EXPECT_FALSE(run_keys());
    EXPECT_EQ(headless_text(37, 10, 6), "ОШИБКА");
    EXPECT_EQ(headless_text(28, 11, 24), "Некорректно Указан Адрес");
}

TEST_F(ParametersDialog, TheBoundPromptStandsInTheField) {
    start(1, 0, 0x123, 0x3FF);
    go_to_field(4);
    headless_push_code(CHAR_ENTER);
    headless_push_text("4");
    EXPECT_FALSE(run_keys());  // still typing
    EXPECT_EQ(headless_text(FIELD_X + 33, field_y(4), 6), ">4    ");
    EXPECT_TRUE(console_screen().cursor_visible);
}

TEST_F(ParametersDialog, EscReducesTheOptionsToTheChipsMask) {
    start(0, 1, 0, 0x1FF, 0x21);  // E02 SL1925, RC Oscillator and EPROM Protect set
    ASSERT_EQ(settings.options, 0x21);
    EXPECT_EQ(headless_char(20, 10), '*');
    go_to_field(3);
    headless_push_code(CHAR_ENTER);  // SL1903 offers no RC Oscillator
    headless_push_code(CHAR_ESC);
    ASSERT_TRUE(run_keys());
    EXPECT_EQ(settings.options, 0x01);
    EXPECT_EQ(headless_char(20, 10), ' ');  // the mark has gone from the panel
    EXPECT_EQ(headless_char(20, 11), '*');
    EXPECT_TRUE(console_screen().cursor_visible);
}

}  // namespace
