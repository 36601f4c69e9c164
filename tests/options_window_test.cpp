// The options window's key loop on the headless console.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/otp_operations.h"
#include "screen/options_window.h"
#include "platform/headless_console.h"
#include "support/device_fixture.h"
#include "support/started_program.h"
#include "screen/keyboard.h"

namespace {

constexpr uint8_t ACTIVE_FRAME = 0x1F;    // 15 on 1
constexpr uint8_t INACTIVE_FRAME = 0x70;  // 0 on 7

// Screen row of option row i, and the column of its mark.
int option_line(int row) { return 9 + row; }
constexpr int MARK_X = 20;

class OptionsWindow : public StartedProgram {
protected:
    // Runs the window on the keys queued so far followed by Alt-D.
    void run_then_leave() {
        headless_push_extended(SCAN_ALT_D);
        run_options_window();
        EXPECT_EQ(headless_pending_codes(), 0);
    }
};

struct CursorCase {
    const char* name;
    int chip, topmark;
    std::vector<int> scans;  // extended keys pressed
    int row;                 // where the cursor rests then
};

TEST_F(OptionsWindow, CursorStepsThroughTheAvailableRowsAndWraps) {
    const CursorCase cases[] = {
        {"E04 STANDARD starts on EPROM Protect", 1, 0, {}, 2},
        {"E04 STANDARD Down to Low EMI", 1, 0, {SCAN_DOWN}, 4},
        {"E04 STANDARD Down twice wraps back", 1, 0, {SCAN_DOWN, SCAN_DOWN}, 2},
        {"E04 STANDARD Up wraps to Low EMI", 1, 0, {SCAN_UP}, 4},
        {"E04 STANDARD Right and Left", 1, 0, {SCAN_RIGHT, SCAN_RIGHT, SCAN_LEFT}, 4},
        {"E02 SL1925 starts on the first row", 0, 1, {}, 0},
        {"E02 SL1925 Up from the first wraps to WDT", 0, 1, {SCAN_UP}, 5},
        {"E02 SL1925 Down from WDT wraps to the first", 0, 1, {SCAN_UP, SCAN_DOWN}, 0},
        {"E02 STANDARD skips RC Oscillator", 0, 0, {SCAN_DOWN}, 2},
        {"E02 STANDARD skips it going up", 0, 0, {SCAN_DOWN, SCAN_UP}, 0},
        {"E08 PEC/SEC Up from the first wraps to WDT", 2, 3, {SCAN_UP}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.chip, c.topmark);
        for (int scan : c.scans) headless_push_extended(scan);
        headless_push_text("x");  // read with the cursor where it rests
        try {
            run_options_window();
            FAIL() << "returned without Alt-D";
        } catch (const HeadlessKeysExhausted&) {
        }
        EXPECT_EQ(option_row, c.row);
        EXPECT_EQ(console_screen().cursor_x, MARK_X);
        EXPECT_EQ(console_screen().cursor_y, option_line(c.row));
    }
}

TEST_F(OptionsWindow, EntryTakesTheActiveColoursAndAltDGivesThemBack) {
    start(1);
    headless_push_text("x");
    try {
        run_options_window();
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_EQ(headless_attr(1, 2), ACTIVE_FRAME);
    EXPECT_EQ(headless_attr(23, 25), ACTIVE_FRAME);
    EXPECT_EQ(headless_text(9, 2, 7), " Опции ");
    EXPECT_EQ(headless_attr(10, 2), ACTIVE_FRAME);
    // The panel inside keeps its colours.
    EXPECT_EQ(headless_attr(3, option_line(2)), 0x71);

    run_then_leave();
    EXPECT_EQ(key_code, SCAN_ALT_D);
    EXPECT_EQ(headless_attr(1, 2), INACTIVE_FRAME);
    EXPECT_EQ(headless_attr(23, 25), INACTIVE_FRAME);
    EXPECT_EQ(headless_text(9, 2, 7), " Опции ");
    EXPECT_EQ(headless_attr(10, 2), INACTIVE_FRAME);
    // Key hints in full: Alt-S in its normal colour.
    EXPECT_EQ(headless_text(25, 4, 5), "Alt-S");
    EXPECT_EQ(headless_attr(25, 4) & 0x0F, 10);
}

TEST_F(OptionsWindow, EnterTogglesTheBitOfTheRowAndShowsItsMark) {
    start(1);  // E04 STANDARD: the cursor starts on EPROM Protect
    headless_push_code(CHAR_ENTER);
    run_then_leave();
    EXPECT_EQ(settings.options, 0x01);
    EXPECT_EQ(headless_char(MARK_X, option_line(2)), '*');

    headless_push_extended(SCAN_DOWN);
    headless_push_code(CHAR_ENTER);
    headless_push_code(CHAR_ENTER);
    run_then_leave();
    EXPECT_EQ(settings.options, 0x01);  // twice on the same row: as it was
    EXPECT_EQ(headless_char(MARK_X, option_line(4)), ' ');
}

TEST_F(OptionsWindow, PlainCharactersAndOtherKeysDoNothing) {
    start(0, 1, 0, 0x1FF, 0x08);
    headless_push_text("aZ09 *Hh");
    // Shift/Ctrl/Alt-F5, F11, Insert and Ctrl-Up start nothing and move nothing.
    const int scans[] = {SCAN_F2, SCAN_F3, SCAN_F4, SCAN_ALT_S, SCAN_PGDN, 88, 98, 108, 133, 82, 141};
    for (int scan : scans) headless_push_extended(scan);
    const ScreenState before = console_screen();
    run_then_leave();
    EXPECT_EQ(settings.options, 0x08);
    EXPECT_EQ(option_row, 0);
    // Only the frame and the hints changed colour; the panel and the dump window did not.
    for (int y = 3; y <= 24; ++y)
        for (int x = 2; x <= 22; ++x)
            ASSERT_EQ(console_screen().cells[y - 1][x - 1], before.cells[y - 1][x - 1]) << x << "," << y;
}

TEST_F(OptionsWindow, AltXAnsweredWithEscStaysWithTheCursorWhereItWas) {
    start(0, 1);
    headless_push_extended(SCAN_DOWN);
    headless_push_extended(SCAN_ALT_X);
    headless_push_code(CHAR_ESC);
    headless_push_text("x");
    try {
        run_options_window();
        FAIL() << "left the window";
    } catch (const HeadlessKeysExhausted&) {
    }
    EXPECT_EQ(option_row, 1);
    EXPECT_EQ(console_screen().cursor_x, MARK_X);
    EXPECT_EQ(console_screen().cursor_y, option_line(1));
    EXPECT_EQ(headless_attr(1, 2), ACTIVE_FRAME);
}

TEST_F(OptionsWindow, AltXConfirmedLeavesWithKeyCode45) {
    start(0);
    headless_push_extended(SCAN_ALT_X);
    headless_push_code(CHAR_ENTER);
    run_options_window();
    EXPECT_EQ(key_code, SCAN_ALT_X);
}

TEST_F(OptionsWindow, F1ShowsTheHelpAndComesBack) {
    start(0);
    const ScreenState before = console_screen();
    headless_push_extended(SCAN_F1);
    headless_push_code(CHAR_ESC);  // closes the help
    headless_push_text("x");
    try {
        run_options_window();
    } catch (const HeadlessKeysExhausted&) {
    }
    // The help has gone and the screen under it is back; the cursor is on its row.
    for (int y = 3; y <= 25; ++y)
        for (int x = 24; x <= 80; ++x)
            ASSERT_EQ(console_screen().cells[y - 1][x - 1], before.cells[y - 1][x - 1]) << x << "," << y;
    EXPECT_EQ(console_screen().cursor_y, option_line(0));
}

TEST_F(OptionsWindow, F9SumsTheBufferAndShowsIt) {
    start(2, 0, 0, 0x7FF);
    headless_push_extended(SCAN_F9);
    run_then_leave();
    EXPECT_TRUE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: F800");
}

TEST_F(OptionsWindow, OperationKeysEraseTheProgressBarFirst) {
    std::string frame_line;  // the main frame's top line under the bar
    for (int i = 0; i < 52; ++i) frame_line += "═";
    for (int scan : {SCAN_F5, SCAN_F6, SCAN_F7, SCAN_F8, SCAN_F9, SCAN_F10}) {
        SCOPED_TRACE(scan);
        start(0, 0, 0x101, 0x100);  // an empty zone: no operation draws a bar of its own
        progress_show(uint16_t(settings.memory_top + 1));
        headless_push_extended(scan);
        if (scan != SCAN_F9) headless_push_code(CHAR_ESC);  // closes "Не Определена Зона OTP"
        run_then_leave();
        EXPECT_FALSE(progress_visible);
        EXPECT_EQ(headless_text(26, 1, 52), frame_line);
    }
}

// With a programmer: F7 reads the chip and the dump page shows its bytes at once.
class OptionsWindowWithDevice : public DeviceTest {};

TEST_F(OptionsWindowWithDevice, F7ReadsTheChipAndRepaintsTheDumpPage) {
    start_device(0);
    for (int a = 0; a < 16; ++a) set_chip_byte(a, uint8_t(0xC0 + a));
    use_zone(0, 0, 0x1FF);
    console_->keys = {0, SCAN_F7, 0, SCAN_ALT_D};
    run_options_window();
    EXPECT_EQ(key_code, SCAN_ALT_D);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(CodeBuffer[0], 0xC0);
    EXPECT_EQ(headless_text(26, 8, 4), "0000");
    EXPECT_EQ(headless_text(30, 8, 48), " C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF");
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: FA88");
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: FA88");
}

// An operation started here hides the last one's bar first; the terminal loses it while
// the new one waits for the device, not only once a message box waits for a key.
TEST_F(OptionsWindowWithDevice, TheOldBarLeavesTheTerminalDuringTheNextHandshake) {
    sim::DeviceFaults silent;
    silent.silent = true;
    start_device(0, silent);
    use_zone(0, 0, 0x1FF);
    progress_show(uint16_t(settings.memory_top + 1));
    console_->keys = {0, SCAN_F5, 27, 0, SCAN_ALT_D};
    console_->presented.clear();
    run_options_window();
    EXPECT_EQ(messages(), std::vector<std::string>{NO_CONTACT_MESSAGE});
    const auto& shown = console_->presented;
    const auto err = std::find_if(shown.begin(), shown.end(), [](const Presented& p) { return p.mode == "ERR"; });
    EXPECT_TRUE(std::any_of(shown.begin(), err, [](const Presented& p) { return p.mode == "RUN" && p.progress == -1; }));
}

TEST_F(OptionsWindowWithDevice, OptionToggledHereIsProgrammedByTheNextWrite) {
    start_device(0);
    use_zone(0, 0, 0);
    CodeBuffer[0] = 0x42;
    settings.topmark = 1;  // E02 SL1925: every row; EPROM Protect is row 2
    console_->keys = {0, SCAN_DOWN, 0, SCAN_DOWN, CHAR_ENTER, 0, SCAN_F6, 0, SCAN_ALT_D};
    run_options_window();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(settings.options, 0x01);
    EXPECT_EQ(sent(), (std::vector<uint8_t>{0xA5, 0x58, 0x00, 0x00, 0x42, 0x5A, 0x01}));
    EXPECT_EQ(chip_option_byte(), 0x01);
}

struct OperationKeyCase {
    const char* name;
    int scan;
    std::vector<uint8_t> sent;  // the whole exchange: sync, then the run
    std::string message;
    bool buffer_valid, otp_valid;
};

// Chip byte 00h against buffer byte 11h at the one address of the zone: each key's
// operation has an outcome of its own.
TEST_F(OptionsWindowWithDevice, EachOperationKeyRunsItsOperation) {
    const OperationKeyCase cases[] = {
        {"F5 blank test", SCAN_F5, {0xA5, 0xA0, 0x00, 0x00}, "Адрес: 0000 OTP-память: 00", false, false},
        {"F6 write", SCAN_F6, {0xA5, 0x58, 0x00, 0x00, 0x11}, "Адрес: 0000 Буфер: 11 OTP-память: 00", false, false},
        {"F7 read", SCAN_F7, {0xA5, 0xA0, 0x00, 0x00}, "", true, true},
        {"F8 compare", SCAN_F8, {0xA5, 0xA0, 0x00, 0x00}, "Адрес: 0000 Буфер: 11 OTP-память: 00", false, false},
        {"F9 buffer checksum", SCAN_F9, {}, "", true, false},
        {"F10 OTP checksum", SCAN_F10, {0xA5, 0xA0, 0x00, 0x00}, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_device(0);
        set_chip_byte(0, 0x00);
        use_zone(0, 0, 0);
        CodeBuffer[0] = 0x11;
        buffer_sum_valid = otp_sum_valid = false;
        console_->shown.clear();
        console_->keys = {0, c.scan};
        if (!c.message.empty()) console_->keys.push_back(CHAR_ESC);  // closes the message box
        console_->keys.insert(console_->keys.end(), {0, SCAN_ALT_D});
        run_options_window();
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(messages(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
        EXPECT_EQ(buffer_sum_valid, c.buffer_valid);
        EXPECT_EQ(otp_sum_valid, c.otp_valid);
        EXPECT_EQ(CodeBuffer[0], c.scan == SCAN_F7 ? 0x00 : 0x11);
        server_->stop();
        server_.reset();
    }
}

}  // namespace
