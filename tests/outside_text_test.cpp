// Text the program did not write itself never drives the terminal: what an adapter says of
// itself, its by-id link, another user's process name, file names and journal lines reach
// stdout and stderr escaped (printable_text), while the JSON outputs keep them as they are.
// The port survey runs on a planted system tree (TORVEK_SYSROOT) whose strings hold escape
// sequences, C1 controls and line feeds, against the emulated programmer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/printable_text.h"
#include "support/device_fixture.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"
#include "support/terminal_controls.h"
#include "support/torvek_run.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PrintableText, EscapesEveryByteATerminalActsOn) {
    struct Case {
        const char* name;
        std::string in, text, word;  // the input, printable_text, printable_word
    };
    const Case cases[] = {
        {"plain", "ttyUSB0", "ttyUSB0", "ttyUSB0"},
        {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1B[2J\\x1B]0;t\\x07", "\\x1B[2J\\x1B]0;t\\x07"},
        {"line ends and tab", "a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d", "a\\x0Ab\\x0Dc\\x09d"},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        {"DEL", "\x7f", "\\x7F", "\\x7F"},
        {"C1 CSI in UTF-8", "\xc2\x9b" "31m", "\\xC2\\x9B31m", "\\xC2\\x9B31m"},
        {"8-bit CSI", "\x9b" "31m", "\\x9B31m", "\\x9B31m"},
        {"no-break space is no control", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"Cyrillic", "Порт", "Порт", "Порт"},
        {"four bytes", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
        {"not UTF-8", "\xff\xfe", "\\xFF\\xFE", "\\xFF\\xFE"},
        {"cut sequence", "\xd0", "\\xD0", "\\xD0"},
        {"cut before ASCII", "\xe2\x82" "A", "\\xE2\\x82A", "\\xE2\\x82A"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF"},
        {"overlong in three", "\xe0\x80\xaf", "\\xE0\\x80\\xAF", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
        // A field of fields stays one word and reads back; a message keeps its spaces.
        {"space and backslash", "a b\\c", "a b\\c", "a\\x20b\\x5Cc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable_text(c.in), c.text);
        EXPECT_EQ(printable_word(c.in), c.word);
        EXPECT_FALSE(drives_the_terminal(printable_text(c.in)));
        EXPECT_EQ(printable_text(c.text), c.text);  // escaping a message again changes nothing
        if (c.in.find('\n') == std::string::npos) {
            EXPECT_EQ(printable_lines("heading\n  " + c.in + "\n"), "heading\n  " + c.text + "\n");
        }
    }
    // Into a fixed buffer: cut before an escape that does not fit whole.
    char buffer[8];
    EXPECT_EQ(printable_text_into(buffer, 5, "ab\x1b" "c"), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(printable_text_into(buffer, sizeof buffer, "ab\x1b" "c"), 7u);
    EXPECT_EQ(std::string(buffer, 7), "ab\\x1Bc");
}

// An adapter that names itself with escape sequences, a by-id link whose name holds them
// and a line feed, and a process of such a name holding the port (sysfs and /proc/PID/comm
// are read to their first line end). Its tty is the emulator's, so the doctor gets through
// to the programmer.
const std::string SERIAL = "A1\x1b]0;pwned\x07\x9b" "2J";
const std::string SERIAL_IN_JSON = "A1\x1b]0;pwned\x07\uFFFD" "2J";  // JSON is UTF-8: the lone byte is replaced
const std::string MANUFACTURER = "\x1b[2J\x1b[HFTDI";
const std::string PRODUCT = "FT232R\xc2\x9b" "31m";
const std::string BY_ID = "usb-FTDI\x1b[31m\nforged-if00-port0";
const char HOLDER_NAME[] = "\x1b[31mevil\x1b[0m";  // /proc/PID/comm holds 15 bytes

class OutsideText : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        start_device(2);
        root_ = cwd_->path() + "/root";
        FakeSysfs tree(root_);
        tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", SERIAL, MANUFACTURER, PRODUCT, BY_ID, server_->slave_path());
        setenv("TORVEK_SYSROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        unsetenv("TORVEK_SYSROOT");
        DeviceTest::TearDown();
    }
    // A child process named HOLDER_NAME with the port open; its pid.
    pid_t hold_port() {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        holder_ = fork();
        if (holder_ == 0) {
            prctl(PR_SET_NAME, HOLDER_NAME);
            const int fd = open(server_->slave_path().c_str(), O_RDWR | O_NOCTTY);
            (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 0;
        (void)!read(ready[0], &answer, 1);
        close(ready[0]);
        return answer == 'y' ? holder_ : -1;
    }
    std::string dev(const std::string& name) const { return root_ + "/dev/" + name; }

    std::string root_;
    pid_t holder_ = -1;
};

TEST_F(OutsideText, ListPortsShowsTheAdaptersNamesEscapedAndTheJsonAsTheyAre) {
    const pid_t holder = hold_port();
    ASSERT_GT(holder, 0);
    const std::string pid = std::to_string(holder);

    const TorvekRun text = run_torvek(cwd_->path(), {"--list-ports"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_FALSE(drives_the_terminal(text.out)) << text.out;
    const auto lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 1u) << text.out;  // no line forged
    EXPECT_EQ(lines[0], dev("ttyUSB0") + " by-id=" + dev("serial/by-id/") +
                            "usb-FTDI\\x1B[31m\\x0Aforged-if00-port0 driver=ftdi_sio usb=0403:6001 "
                            "serial=A1\\x1B]0;pwned\\x07\\x9B2J held-by=" + pid + "(\\x1B[31mevil\\x1B[0m)");

    const TorvekRun json = run_torvek(cwd_->path(), {"--list-ports", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const auto objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    const nlohmann::json port = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(port["usb_serial"], SERIAL_IN_JSON);
    EXPECT_EQ(port["manufacturer"], MANUFACTURER);
    EXPECT_EQ(port["product"], PRODUCT);
    EXPECT_EQ(port["by_id"], dev("serial/by-id/" + BY_ID));
    ASSERT_EQ(port["held_by"].size(), 1u);
    EXPECT_EQ(port["held_by"][0]["command"], HOLDER_NAME);
}

TEST_F(OutsideText, TheDoctorAndTheUsbErrorsShowThemEscaped) {
    ASSERT_GT(hold_port(), 0);
    const TorvekRun run = run_torvek(cwd_->path(), {"--doctor", "--port", dev("ttyUSB0"), "--chip", "E08"});
    EXPECT_EQ(run.code, 3) << run.out << run.err;  // the holder is a warning
    EXPECT_FALSE(drives_the_terminal(run.out + run.err)) << run.out;
    // Every line is a check, the rule's heading or a line of the rule: none forged.
    for (const std::string& line : lines_of(run.out)) {
        const bool check = line.rfind("ok   ", 0) == 0 || line.rfind("warn ", 0) == 0 || line.rfind("fail ", 0) == 0;
        const bool rule = line.rfind("udev rule", 0) == 0 || line.rfind("# ", 0) == 0 || line.rfind("SUBSYSTEM", 0) == 0 ||
                          line.rfind("ACTION", 0) == 0;
        EXPECT_TRUE(check || rule) << line;
    }
    EXPECT_NE(run.out.find("ok   driver: ftdi_sio, USB 0403:6001, serial number A1\\x1B]0;pwned\\x07\\x9B2J, "
                           "\\x1B[2J\\x1B[HFTDI FT232R\\xC2\\x9B31m\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("warn holders: held by pid " + std::to_string(holder_) + " (\\x1B[31mevil\\x1B[0m); fix: "),
              std::string::npos)
        << run.out;

    // The JSON report keeps the names as they are, a valid object all the same.
    const TorvekRun json = run_torvek(cwd_->path(), {"--doctor", "--json", "--port", dev("ttyUSB0"), "--chip", "E08"});
    EXPECT_EQ(json.code, 3) << json.err;
    const auto objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    const nlohmann::json report = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(report["facts"]["survey"]["usb_serial"], SERIAL_IN_JSON);
    EXPECT_EQ(report["facts"]["held_by"][0]["command"], HOLDER_NAME);

    // usb:SERIAL of no adapter lists the adapters, one line each.
    const TorvekRun usb = run_torvek(cwd_->path(), {"--port", "usb:NO\x1b[5mSUCH", "--chip", "E08", "--blank"});
    EXPECT_EQ(usb.code, 2);
    EXPECT_FALSE(drives_the_terminal(usb.err)) << usb.err;
    const auto said = lines_of(usb.err);
    ASSERT_EQ(said.size(), 2u) << usb.err;
    EXPECT_EQ(said[0], "torvek: usb:NO\\x1B[5mSUCH: no USB adapter has this serial number; the adapters:");
    EXPECT_EQ(said[1], "  " + dev("ttyUSB0") + "  usb:A1\\x1B]0;pwned\\x07\\x9B2J  0403:6001  FT232R\\xC2\\x9B31m");

    // Looked up at the open (TORVEK_COM1=usb:...), the reason is said within the one line.
    setenv("TORVEK_COM1", "usb:NOSUCH", 1);
    const TorvekRun open = run_torvek(cwd_->path(), {"--port", "COM1", "--chip", "E08", "--blank"});
    setenv("TORVEK_COM1", server_->slave_path().c_str(), 1);
    EXPECT_EQ(open.code, 5);
    EXPECT_FALSE(drives_the_terminal(open.err)) << open.err;
    const auto open_lines = lines_of(open.err);
    ASSERT_EQ(open_lines.size(), 2u) << open.err;  // the reason, and the operation's end
    EXPECT_EQ(open_lines[1], "blank test: failed");
    EXPECT_NE(open.err.find("no USB adapter has this serial number; the adapters: " + dev("ttyUSB0") +
                            "  usb:A1\\x1B]0;pwned\\x07\\x9B2J  0403:6001  FT232R\\xC2\\x9B31m)"),
              std::string::npos)
        << open.err;
}

TEST(OutsideTextOnStderr, FileNamesAndJournalLinesAreEscaped) {
    TempDir dir;
    const std::string name = "fw\x1b[2J\n\x9b" "1m.hex";
    dir.write("journal", "torvek serial journal 1\nissued 1\x1b]0;owned\x07\n");
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string shown;  // a part of the one line on stderr
    } cases[] = {
        {"a file to write", {"--chip", "E02", "--write", dir.file(name)}, "fw\\x1B[2J\\x0A\\x9B1m.hex"},
        {"a log", {"--chip", "E02", "--log", dir.file("no\x1b[8mdir/x.log"), "--blank"}, "no\\x1B[8mdir/x.log"},
        {"a journal line", {"--chip", "E02", "--write", dir.file("fw.bin"), "--serial", "10:1", "--serial-file",
                            dir.file("journal")},
         "1\\x1B]0;owned\\x07'"},
        {"an argument", {"--chip", "E0\x1b[2J\n2", "--blank"}, "--chip E0\\x1B[2J\\x0A2: not Z86E02"},
    };
    dir.write("fw.bin", std::string(16, '\x3c'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--port");
        args.push_back(dir.file("no-such-tty"));
        const TorvekRun run = run_torvek(dir.path.string(), args);
        EXPECT_NE(run.code, 0);
        EXPECT_FALSE(drives_the_terminal(run.err)) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    }
}

// A port's name on every line that names it: the wire trace of -vv, the stations' lines
// of a gang run, its summary.
TEST(OutsideTextOnStderr, PortNamesInTheTraceAndTheStationLinesAreEscaped) {
    TempDir dir;
    const std::string port = dir.file("tty\x1b[2J\n\xc2\x9b" "5m");
    const std::string shown = dir.file("tty\\x1B[2J\\x0A\\xC2\\x9B5m");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;  // the start of a line on stderr that names the port
    } cases[] = {
        {"the wire trace", {"-vv", "--chip", "E02", "--blank", "--port", port}, ""},
        {"two stations", {"--chip", "E02", "--blank", "--port", port, "--port", dir.file("other")}, shown + ": FAIL "},
        {"the rounds' summary", {"--chip", "E02", "--blank", "--repeat", "--port", port, "--port", dir.file("other")},
         shown + ": passed: 0, failed: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TorvekRun run = run_torvek(dir.path.string(), c.args);
        EXPECT_EQ(run.code, 5) << run.err;
        EXPECT_FALSE(drives_the_terminal(run.err)) << run.err;
        bool named = false;
        for (const std::string& line : lines_of(run.err)) {
            if (!c.line.empty()) named = named || line.rfind(c.line, 0) == 0;
            else named = named || line.find(" COM1 open " + shown + " failed: ") != std::string::npos;
        }
        EXPECT_TRUE(named) << run.err;
    }
}

// A log anyone could have written: its fields, decoded from \xHH as the log writes them,
// come back escaped in the text report, each station on its own line, and as they are in
// the JSON one.
TEST(OutsideTextOnStdout, TheReportOfAPlantedLogShowsItsFieldsEscaped) {
    TempDir dir;
    const std::string fields = " time=2026-12-20T11:40:02+0100 host=bench2 chip=Z86E08 topmark=STANDARD options=00 "
                               "zone=0000-07FF fw=fw\\x1B]0;x\\x07.hex fw_sum=8C16 write=passed crc_otp=8B03\n";
    dir.write("planted\x1b[2J.log", "port=/dev/ttyUSB0\\x0A\\x20\\x20/dev/forged\\x1B[2J" + fields +
                                        "port=/dev/ttyUSB1" + fields);
    const TorvekRun text = run_torvek(dir.path.string(), {"--report", "--log", dir.file("planted\x1b[2J.log")});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_FALSE(drives_the_terminal(text.out + text.err)) << text.out;
    EXPECT_NE(text.out.find(dir.file("planted\\x1B[2J.log")), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("/dev/ttyUSB0\\x0A  /dev/forged\\x1B[2J"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("fw\\x1B]0;x\\x07.hex"), std::string::npos) << text.out;
    int station_lines = 0;
    for (const std::string& line : lines_of(text.out)) station_lines += line.rfind("  /dev/", 0) == 0;
    EXPECT_EQ(station_lines, 2) << text.out;  // no station forged

    const TorvekRun json = run_torvek(dir.path.string(), {"--report", "--json", "--log", dir.file("planted\x1b[2J.log")});
    EXPECT_EQ(json.code, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    bool raw = false;
    for (const auto& station : report["stations"])
        raw = raw || station["port"] == "/dev/ttyUSB0\n  /dev/forged\x1b[2J";
    EXPECT_TRUE(raw) << json.out;
}

}  // namespace
