#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/address_prompts.h"
#include "screen/hex_prompt.h"
#include "screen/operations_menu.h"
#include "platform/cp866.h"
#include "platform/headless_console.h"
#include "support/dump_keys.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

namespace {

TEST(ParseHexInput, ConvertsEveryCharacterByTheDigitRule) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"", 0x1234},  // the default
        {"0", 0},      {"3f0", 0x3F0}, {"3F0", 0x3F0}, {"ffff", 0xFFFF}, {"a", 10},
        {"G0", 0x100},  // G counts 16 and carries
        {"g", 16},      {"\x1b", 20},  // Esc is a character too: 0Bh + 9
        {"z", 19},      {" ", 9},      {"\x9f", 24},  // code page 866 letters follow the rule
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_input(c.text, 0x1234), c.value) << c.text;
}

constexpr int E02 = 0, E04 = 1, E08 = 2;

int cells(const std::string& utf8) { return int(cp866_from_utf8(utf8).size()); }

// The text row of a prompt box from screen column 21: `text`, then blanks up to `width`.
void expect_prompt_row(int y, const std::string& text, int width) {
    const int n = cells(text);
    EXPECT_EQ(headless_text(21, y, width), text + std::string(size_t(width - n), ' ')) << "row " << y;
    for (int x = 21; x < 21 + width; ++x) EXPECT_EQ(headless_attr(x, y), 0x70) << x << "," << y;
}

const Key Down = ext(SCAN_DOWN);
const Key F2 = ext(SCAN_F2);
const Key Enter = ch(CHAR_ENTER);

class Prompts : public StartedProgram {
protected:
    void open(int chip) {
        start(chip, 0, 0, 0);
        EXPECT_FALSE(run_dump_keys());
        before_ = screen();
        std::memcpy(old_, CodeBuffer, CODE_BUFFER_SIZE);
    }
    // Runs a menu command (item 1..3) with its answers through the dump window.
    bool command(int item, const std::vector<std::string>& answers, const std::vector<Key>& after = {}) {
        push({F2});
        for (int i = 1; i < item; ++i) push({Down});
        push({Enter});
        for (const auto& a : answers) push_answer(a);
        push(after);
        return run_dump_keys();
    }
    void expect_buffer_unchanged() {
        for (int a = 0; a < CODE_BUFFER_SIZE; ++a) ASSERT_EQ(CodeBuffer[a], old_[a]) << a;
    }
    // The message box is up (the keys ran out while it waits) with this message.
    void expect_message(const std::string& message) {
        EXPECT_EQ(headless_text(37, 10, 6), "ОШИБКА");
        const int n = cells(message);
        EXPECT_EQ(headless_text(40 - n / 2, 11, n), message);
    }
    ScreenState before_;
    uint8_t old_[CODE_BUFFER_SIZE];
};

TEST_F(Prompts, AddressPromptShowsItsBox) {
    open(E04);
    push({F2, Enter});
    headless_push_text("3f");
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(headless_char(20, 2), 0xC9);
    EXPECT_EQ(headless_attr(20, 2), 0x5F);
    EXPECT_EQ(headless_char(68, 4), 0xBC);
    expect_prompt_row(3, "введите искомый адрес ( 0000-03FF hex ) >3f", 47);
    EXPECT_LE(headless_attr(69, 4), 0x08);  // shadow
    EXPECT_LE(headless_attr(40, 5), 0x08);
    EXPECT_TRUE(console_screen().cursor_visible);
    EXPECT_EQ(console_screen().cursor_x, 21 + 43);
}

TEST_F(Prompts, AddressPromptAcceptsFourCharacters) {
    open(E08);
    push({F2, Enter});
    headless_push_text("12345");
    EXPECT_FALSE(run_dump_keys());
    expect_prompt_row(3, "введите искомый адрес ( 0000-07FF hex ) >1234", 47);
}

struct AddressCase {
    const char* name;
    int chip;
    std::vector<Key> before;  // cursor moves before the command
    std::string answer;
    int32_t top;
    int row, col;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressCommand : public Prompts, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressCommand, MovesTheCursor) {
    const AddressCase& c = GetParam();
    open(c.chip);
    push(c.before);
    EXPECT_FALSE(command(1, {c.answer}));
    EXPECT_EQ(dump_top, c.top);
    EXPECT_EQ(dump_row, c.row);
    EXPECT_EQ(dump_col, c.col);
    EXPECT_EQ(dump_nibble, 0);
    EXPECT_EQ(console_screen().cursor_x, 31 + 3 * c.col);
    EXPECT_EQ(console_screen().cursor_y, 7 + c.row);
    char first_row[8];
    std::snprintf(first_row, sizeof first_row, "%04X", unsigned(c.top));
    EXPECT_EQ(headless_text(26, 8, 4), first_row);
}

const AddressCase ADDRESS_CASES[] = {
    {"OnTheCurrentPage", E04, {}, "a5", 0, 11, 5},
    {"EmptyGoesToZero", E04, {ext(SCAN_CTRL_PGDN)}, "", 0, 1, 0},
    {"NearTheEndShowsTheLastPage", E04, {}, "3f0", 0x300, 16, 0},
    {"PageEndingAtMemoryTopStartsAtItsRow", E04, {}, "2ff", 0x2F0, 1, 15},
    {"ShowsTheLastPageWithRow6", E04, {}, "0350", 0x300, 6, 0},
    {"FarPageStartsAtItsRow", E08, {}, "123", 0x120, 1, 3},
    {"LastByteOfE02", E02, {}, "1ff", 0x100, 16, 15},
    {"UpperCase", E08, {}, "7FF", 0x700, 16, 15},
    {"OnAScrolledPage", E04, std::vector<Key>(16, Down), "105", 0x10, 16, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, AddressCommand, ::testing::ValuesIn(ADDRESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prompts, AddressOutsideTheMemoryIsRefused) {
    open(E04);
    EXPECT_FALSE(command(1, {"400"}));
    expect_message("Неверный адрес");
    headless_push_code(CHAR_ESC);  // closes the box
    EXPECT_FALSE(run_dump_keys());
    EXPECT_EQ(first_difference(before_, screen()), "");
    EXPECT_EQ(dump_top, 0);
    EXPECT_EQ(dump_row, 1);
    EXPECT_EQ(dump_col, 0);
}

TEST_F(Prompts, AddressCommandRestoresTheScreen) {
    open(E04);
    EXPECT_FALSE(command(1, {"5"}));
    ScreenState after = screen();
    EXPECT_EQ(first_difference(before_, after), "");
}

TEST_F(Prompts, FillBoxesStackOnTopOfEachOther) {
    open(E04);
    push({F2, Down, Enter});
    push_answer("5a");
    push_answer("100");
    headless_push_text("1f");
    EXPECT_FALSE(run_dump_keys());
    const std::string rows[3] = {"введите шаблон заполнения ( 0-ff hex ) >5a",
                                 "введите начальный адрес ( 0000-03FF hex ) >100",
                                 "введите конечный адрес  ( 0000-03FF hex ) >1f"};
    for (int i = 0; i < 3; ++i) {
        const int y = 2 + 2 * i;
        expect_prompt_row(y, rows[i], 50);
        EXPECT_EQ(headless_char(20, y), 0xBA);
        EXPECT_EQ(headless_char(71, y), 0xBA);
    }
    // Each box's top line covers the previous one's bottom line.
    EXPECT_EQ(headless_char(20, 1), 0xC9);
    EXPECT_EQ(headless_char(20, 3), 0xC9);
    EXPECT_EQ(headless_char(20, 5), 0xC9);
    EXPECT_EQ(headless_char(20, 7), 0xC8);
    EXPECT_EQ(headless_char(71, 7), 0xBC);
    EXPECT_LE(headless_attr(72, 8), 0x08);
}

TEST_F(Prompts, CopyAsksForTheRangeThenTheDestination) {
    open(E04);
    push({F2, Down, Down, Enter});
    push_answer("0");
    push_answer("f");
    EXPECT_FALSE(run_dump_keys());
    expect_prompt_row(2, "введите начальный адрес ( 0000-03FF hex ) >0", 50);
    expect_prompt_row(4, "введите конечный адрес  ( 0000-03FF hex ) >f", 50);
    expect_prompt_row(6, "введите адрес размещения ( 0000-03FF hex ) >", 50);
}

struct CommandCase {
    const char* name;
    int chip;
    int item;  // 2 Fill, 3 Copy
    std::vector<std::string> answers;
    // The buffer before: FFh everywhere, then these bytes set to (address XOR 5Ah).
    uint32_t seeded_from, seeded_to;
    const char* message;  // nullptr: carried out
    // Expected bytes: each address in [from, to] holds value or, when value is negative, the
    // old byte at address - source_shift; every other byte keeps its old value.
    struct Range {
        uint32_t from, to;
        int value;
        int source_shift;
    };
    std::vector<Range> expected;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class FillAndCopy : public Prompts, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FillAndCopy, ChangeTheBufferOrReportOneMessage) {
    const CommandCase& c = GetParam();
    auto prepare = [&] {
        start(c.chip, 0, 0, 0);
        for (uint32_t a = c.seeded_from; a <= c.seeded_to && c.seeded_to; ++a)
            CodeBuffer[a] = uint8_t(a ^ 0x5A);
        buffer_checksum();  // so that a carried-out command shows as an invalid checksum
        draw_side_panel();
        EXPECT_FALSE(run_dump_keys());
        before_ = screen();
        std::memcpy(old_, CodeBuffer, CODE_BUFFER_SIZE);
    };
    prepare();
    EXPECT_FALSE(command(c.item, c.answers));
    if (c.message) {
        // The keys ran out while the message box waits.
        expect_message(c.message);
        expect_buffer_unchanged();
        EXPECT_TRUE(buffer_sum_valid);
        // Again, with a key for the box: everything is as before.
        prepare();
        EXPECT_FALSE(command(c.item, c.answers, {ch(' ')}));
        expect_buffer_unchanged();
        EXPECT_EQ(first_difference(before_, screen()), "");
        EXPECT_EQ(console_screen().cursor_x, 31);
        EXPECT_EQ(console_screen().cursor_y, 8);
        return;
    }
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a) {
        int want = old_[a];
        for (const auto& r : c.expected)
            if (uint32_t(a) >= r.from && uint32_t(a) <= r.to)
                want = r.value >= 0 ? r.value : old_[a - r.source_shift];
        ASSERT_EQ(CodeBuffer[a], want) << "address " << a;
    }
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
    // The page shows the new bytes; outside the page and the panel nothing changed.
    for (int row = 0; row < 16; ++row)
        for (int i = 0; i < 16; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02X", CodeBuffer[row * 16 + i]);
            ASSERT_EQ(headless_text(31 + 3 * i, 8 + row, 2), b) << row << " " << i;
        }
    ScreenState after = screen();
    for (int y = 8; y <= 23; ++y)
        for (int x = 25; x <= 78; ++x) after.cells[y - 1][x - 1] = before_.cells[y - 1][x - 1];
    for (int x = 15; x <= 18; ++x) after.cells[17][x - 1] = before_.cells[17][x - 1];
    EXPECT_EQ(first_difference(before_, after), "");
}

constexpr const char* PATTERN = "Некорректный ввод шаблона";
constexpr const char* RANGE = "Неверно введены адреса границ";
constexpr const char* TARGET = "Некорректный ввод адреса";

const CommandCase COMMAND_CASES[] = {
    {"FillEmptyAnswersZeroTheWholeMemory", E04, 2, {"", "", ""}, 0, 0, nullptr, {{0, 0x3FF, 0, 0}}},
    {"FillRange", E04, 2, {"ff", "100", "1ff"}, 0x100, 0x1FF, nullptr, {{0x100, 0x1FF, 0xFF, 0}}},
    {"FillPatternTakesTwoCharacters", E02, 2, {"100", "", ""}, 0, 0, nullptr, {{0, 0x1FF, 0x10, 0}}},
    {"FillTwoBytes", E08, 2, {"0", "7fe", "7ff"}, 0, 0, nullptr, {{0x7FE, 0x7FF, 0, 0}}},
    {"FillPatternG0", E04, 2, {"G0", "0", "10"}, 0, 0, PATTERN, {}},
    {"FillPatternCheckedBeforeRange", E04, 2, {"z0", "5", "5"}, 0, 0, PATTERN, {}},
    {"FillSingleByteRange", E04, 2, {"0", "5", "5"}, 0, 0, RANGE, {}},
    {"FillEndAboveMemory", E04, 2, {"0", "0", "400"}, 0, 0, RANGE, {}},
    {"FillStartAboveMemory", E02, 2, {"0", "200", ""}, 0, 0, RANGE, {}},
    {"FillStartAfterEnd", E04, 2, {"0", "20", "10"}, 0, 0, RANGE, {}},
    {"CopyOverlappingForward", E04, 3, {"0", "f", "8"}, 0, 0x1F, nullptr, {{8, 0x17, -1, 8}}},
    {"CopyOverlappingBackward", E04, 3, {"10", "1f", "0"}, 0, 0x1F, nullptr, {{0, 0xF, -1, -0x10}}},
    {"CopyClippedAtMemoryTop", E04, 3, {"0", "ff", "3f0"}, 0, 0xFF, nullptr, {{0x3F0, 0x3FF, -1, 0x3F0}}},
    {"CopyWholeMemoryOntoItself", E02, 3, {"", "", ""}, 0, 0x1FF, nullptr, {}},
    {"CopyTargetAboveMemory", E04, 3, {"0", "f", "400"}, 0, 0x1F, TARGET, {}},
    {"CopyTargetAtMemoryTop", E04, 3, {"0", "f", "3ff"}, 0, 0x1F, nullptr, {{0x3FF, 0x3FF, -1, 0x3FF}}},
    {"CopyTargetCheckedBeforeRange", E04, 3, {"5", "5", "400"}, 0, 0x1F, TARGET, {}},
    {"CopySingleByteRange", E04, 3, {"5", "5", "10"}, 0, 0x1F, RANGE, {}},
    {"CopyEndAboveMemory", E08, 3, {"0", "800", "10"}, 0, 0x1F, RANGE, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FillAndCopy, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prompts, ApplyCopyLeavesBytesAboveMemoryTopAlone) {
    open(E02);
    for (int a = 0; a < 0x20; ++a) CodeBuffer[a] = uint8_t(a);
    range_start = 0;
    range_end = 0x1F;
    copy_target = 0x1F8;
    EXPECT_TRUE(apply_copy());
    for (int a = 0x1F8; a <= 0x1FF; ++a) EXPECT_EQ(CodeBuffer[a], a - 0x1F8);
    for (int a = 0x200; a < CODE_BUFFER_SIZE; ++a) ASSERT_EQ(CodeBuffer[a], 0xFF) << a;
}

TEST_F(Prompts, PromptsStartEmptyEachTime) {
    open(E04);
    EXPECT_FALSE(command(1, {"123"}));
    ASSERT_EQ(goto_address, 0x123u);
    EXPECT_FALSE(command(1, {""}));
    EXPECT_EQ(goto_address, 0u);
    EXPECT_EQ(dump_top, 0);
}

TEST_F(Prompts, ExtendedKeyClosingTheMessageBoxIsNotTyped) {
    open(E04);
    EXPECT_FALSE(command(1, {"400"}, {ext(SCAN_F10)}));  // 0, 68: 68 is the code of "D"
    expect_buffer_unchanged();
    EXPECT_EQ(dump_nibble, 0);
    EXPECT_EQ(headless_pending_codes(), 0);
    EXPECT_EQ(first_difference(before_, screen()), "");
}

}  // namespace
