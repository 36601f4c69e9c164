// The operator's lines of a production run.
#include <gtest/gtest.h>

#include <string>

#include "batch/station_view.h"

namespace {

// Columns a line takes on the terminal: escape sequences take none.
size_t columns(const std::string& line) {
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        ++n;
    }
    return n;
}

TEST(StationView, LinesTable) {
    const std::string long_port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KZP9L-if00-port0";
    struct Case {
        const char* what;
        StationView view;
        bool colour;
        std::string expected_part;
    } cases[] = {
        {"running: operation, bar, percent, serial",
         {"/dev/ttyUSB0", StationState::running, "write", 1024, 2048, 4711, "", 0, 0}, false,
         "/dev/ttyUSB0       write    [############............]  50% #4711"},
        {"passed, green on a terminal", {"/dev/ttyUSB1", StationState::passed, "", 0, 0, 12, "", 3, 0}, true,
         "\033[1;32mPASS\033[0m #12  3/3"},
        {"failed, red, with the reason; its number unused",
         {"/dev/ttyUSB2", StationState::failed, "", 0, 0, 13, "mismatch@0123", 1, 1}, true,
         "\033[1;31mFAIL\033[0m mismatch@0123 #13 unused  1/2"},
        {"failed after its write reached the number: not unused",
         {"/dev/ttyUSB2", StationState::failed, "", 0, 0, 14, "mismatch@0100", 1, 1, false, true}, false,
         "FAIL mismatch@0100 #14  1/2"},
        {"no colour: plain words", {"/dev/ttyUSB2", StationState::failed, "", 0, 0, {}, "no-contact@0000", 0, 1},
         false, "FAIL no-contact@0000  0/1"},
        {"a long path keeps its end", {long_port, StationState::running, "blank", 2048, 2048, 65535, "", 99, 99},
         false, "..KZP9L-if00-port0 blank"},
        {"taken out of the run: its last chip, then OUT",
         {"/dev/ttyUSB3", StationState::failed, "", 0, 0, {}, "not-blank@0020", 0, 3, true}, false,
         "FAIL not-blank@0020  0/3 OUT"},
        {"OUT in red", {"/dev/ttyUSB3", StationState::failed, "", 0, 0, 14, "no-contact", 2, 3, true}, true,
         "#14 unused  2/5 \033[1;31mOUT\033[0m"},
    };
    for (const Case& c : cases) {
        const std::string line = station_line(c.view, c.colour);
        EXPECT_NE(line.find(c.expected_part), std::string::npos) << c.what << "\n" << line;
        EXPECT_LE(columns(line), 79u) << c.what << "\n" << line;
        if (!c.colour) {
            EXPECT_EQ(line.find('\033'), std::string::npos) << c.what;
        }
    }
}

TEST(StationView, TheWidestLineFitsAnEightyColumnTerminal) {
    StationView v{"/dev/serial/by-id/usb-0403_6001-if00", StationState::running, "checksum", 2048, 2048,
                  65535, "", 9999, 9999};
    EXPECT_LE(columns(station_line(v, true)), 79u) << station_line(v, true);
    v.state = StationState::failed;
    v.reason = "option-failed@07FF and a reason longer than the column";
    EXPECT_LE(columns(station_line(v, true)), 79u) << station_line(v, true);
    v.out = true;
    EXPECT_LE(columns(station_line(v, true)), 79u) << station_line(v, true);
}

}  // namespace
