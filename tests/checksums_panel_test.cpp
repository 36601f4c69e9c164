#include <gtest/gtest.h>

#include <string>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "chip/file_reader.h"
#include "screen/file_loader.h"
#include "platform/headless_console.h"
#include "support/screen_helpers.h"
#include "support/started_program.h"
#include "screen/mode_indicator.h"

namespace {

constexpr uint8_t BLUE_ON_GREY = 0x71;
constexpr uint8_t DARK_GREY_ON_GREY = 0x78;

// Screen positions of the panel (its text window starts at screen row 2).
constexpr int OPTION_ROW = 9;
constexpr int CRC_BUF_ROW = 18;
constexpr int CRC_OTP_ROW = 19;

// Text and colour of a run of cells; `len` counts screen cells.
void expect_run(int x, int y, int len, const std::string& text, uint8_t attr) {
    EXPECT_EQ(headless_text(x, y, len), text) << "at (" << x << "," << y << ")";
    for (int i = 0; i < len; ++i) EXPECT_EQ(headless_attr(x + i, y), attr) << "at (" << x + i << "," << y << ")";
}

using ChecksumsPanel = StartedProgram;

TEST_F(ChecksumsPanel, AfterStartUpBothSumsAreInvalidAndNoFileIsLoaded) {
    start(1);
    expect_run(4, 16, 17, "Контрольные Суммы", BLUE_ON_GREY);
    expect_run(6, CRC_BUF_ROW, 13, "CRC_BUF: ####", BLUE_ON_GREY);
    expect_run(6, CRC_OTP_ROW, 13, "CRC_OTP: ####", BLUE_ON_GREY);
    expect_run(6, 21, 13, "Файл Загрузки", BLUE_ON_GREY);
    expect_run(6, 23, 14, "############# ", BLUE_ON_GREY);
    // The mode indicator was drawn too.
    EXPECT_EQ(headless_text(2, 1, 20), "╣ TORVEK Mode: RDY ╠");
}

// A file name holding control characters (a command-line name such as $'A\nB\rC.hex')
// shows them as glyphs in the label's own cells; none of them acts, so the options
// window's frame and everything else stay as they were.
TEST_F(ChecksumsPanel, FileLabelShowsControlCharactersAsGlyphs) {
    start(1);
    ScreenState before = screen();
    const int bells = headless_bell_count();
    set_load_file_label("A\nB\rC\a\b.hex");
    draw_side_panel();
    const uint8_t label[] = {'A', 0x0A, 'B', 0x0D, 'C', 0x07, 0x08, '.', 'h', 'e', 'x', ' ', ' ', ' '};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(headless_char(6 + i, 23), label[i]) << i;
        EXPECT_EQ(headless_attr(6 + i, 23), BLUE_ON_GREY) << i;
        before.cells[22][5 + i] = screen().cells[22][5 + i];
    }
    before.cursor_x = screen().cursor_x;
    before.cursor_y = screen().cursor_y;
    EXPECT_EQ(first_difference(before, screen()), "");
    EXPECT_EQ(headless_bell_count(), bells);
}

struct OptionRowsCase {
    const char* name;
    int chip, topmark;
    uint16_t options;  // set after start-up, so not reduced to the chip's mask
    bool available[6];
};

void PrintTo(const OptionRowsCase& c, std::ostream* os) { *os << c.name; }

class OptionRows : public StartedProgram, public ::testing::WithParamInterface<OptionRowsCase> {};

TEST_P(OptionRows, ShowAvailabilityAndMarks) {
    const OptionRowsCase& c = GetParam();
    start(c.chip, c.topmark);
    settings.options = c.options;
    draw_side_panel();
    const char* names[6] = {"EPROM/Test Dsb.", "RC Oscillator", "EPROM Protect",
                            "Auto Latch Dsb.", "Low EMI", "WDT Enable"};
    for (int i = 0; i < 6; ++i) {
        const uint8_t attr = c.available[i] ? BLUE_ON_GREY : DARK_GREY_ON_GREY;
        const std::string name = names[i];
        expect_run(3, OPTION_ROW + i, int(name.size()), name, attr);
        const std::string mark = (c.options & option_bit[i]) ? "[*]" : "[ ]";
        expect_run(19, OPTION_ROW + i, 3, mark, attr);
    }
}

const OptionRowsCase OPTION_ROWS_CASES[] = {
    {"E04Standard", 1, 0, 0x00, {false, false, true, false, true, false}},
    {"E04StandardMarksOnGreyRows", 1, 0, 0x3F, {false, false, true, false, true, false}},
    {"E02SL1925", 0, 1, 0x21, {true, true, true, true, true, true}},
    {"E02Standard", 0, 0, 0x10, {true, false, true, true, true, true}},
    {"E08PecSec", 2, 3, 0x0A, {true, false, true, true, true, true}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OptionRows, ::testing::ValuesIn(OPTION_ROWS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChecksumsPanel, BufferChecksumOfOneByte) {
    start(1, 0, 0, 0);
    CodeBuffer[0] = 0x12;
    CodeBuffer[1] = 0x34;
    buffer_checksum();
    draw_side_panel();
    EXPECT_TRUE(buffer_sum_valid);
    expect_run(6, CRC_BUF_ROW, 13, "CRC_BUF: 0012", BLUE_ON_GREY);
    expect_run(6, CRC_OTP_ROW, 13, "CRC_OTP: ####", BLUE_ON_GREY);
}

TEST_F(ChecksumsPanel, BufferChecksumWrapsAt16Bits) {
    start(2, 0, 0, 0x7FF);
    buffer_checksum();
    draw_side_panel();
    EXPECT_EQ(buffer_sum, 0xF800);
    expect_run(6, CRC_BUF_ROW, 13, "CRC_BUF: F800", BLUE_ON_GREY);
}

TEST_F(ChecksumsPanel, EmptyZoneLeavesTheChecksumInvalid) {
    start(1, 0, 5, 4);
    ASSERT_EQ(settings.zone_lower, 5);
    ASSERT_EQ(settings.zone_upper, 4);
    buffer_sum = 0x1234;
    buffer_checksum();
    draw_side_panel();
    EXPECT_EQ(buffer_sum, 0);
    EXPECT_FALSE(buffer_sum_valid);
    expect_run(6, CRC_BUF_ROW, 13, "CRC_BUF: ####", BLUE_ON_GREY);
}

TEST_F(ChecksumsPanel, OtpSumShowsWhenValid) {
    start(1);
    otp_sum = 0xBEEF;
    otp_sum_valid = true;
    draw_side_panel();
    expect_run(6, CRC_OTP_ROW, 13, "CRC_OTP: BEEF", BLUE_ON_GREY);
}

TEST_F(ChecksumsPanel, BufferChecksumErasesTheProgressBar) {
    start(1, 0, 0, 0x3FF);
    progress_show(0x200);
    ASSERT_TRUE(progress_visible);
    buffer_checksum();
    EXPECT_FALSE(progress_visible);
    std::string frame_line;
    for (int i = 0; i < 52; ++i) frame_line += "═";
    expect_run(26, 1, 52, frame_line, 0x5B);
}

}  // namespace
