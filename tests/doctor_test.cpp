// torvek --doctor through the real binary: against the emulated programmer on a
// pseudo-terminal (the wire log shows what it sent), and on a fake system tree of USB
// adapters whose ttyUSB0 leads to the emulator's tty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/device_protocol.h"
#include "engine/turnaround_scan.h"
#include "platform/port_checks.h"
#include "support/device_fixture.h"
#include "support/fake_sysfs.h"
#include "support/torvek_run.h"

namespace {

// Written like a link udev makes under /dev/serial/by-id. Only adapter 0 of the fake tree is given
// one; the other two pass an empty string.
const std::string FTDI_A = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";

// Each test starts the emulated device, builds a fake tree if it needs one, runs the binary and
// checks its exit code and printed lines. The tree reaches the binary through TORVEK_SYSROOT,
// which is set in the test process itself.
class Doctor : public DeviceTest {
protected:
    // The environment belongs to the whole test process, so a variable left set would point the
    // next test at this one's root. Unsetting it is harmless when no tree was built.
    void TearDown() override {
        unsetenv("TORVEK_SYSROOT");
        DeviceTest::TearDown();
    }
    // Two FTDI adapters and a CH340; ttyUSB0 (serial A10K1234) is the emulator's tty.
    std::string fake_tree(int latency_ms) {
        // start_device comes before this in each test, as the tree takes the emulator's tty path
        // from server_.
        const std::string root = cwd_->path() + "/root";
        FakeSysfs tree(root);
        tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R USB UART", FTDI_A,
                             server_->slave_path());
        tree.add_usb_adapter(1, "ftdi_sio", "0403", "6001", "A10K5678", "FTDI", "FT232R USB UART", "", "");
        tree.add_usb_adapter(2, "ch341", "1a86", "7523", "", "QinHeng", "USB2.0-Serial", "", "");
        tree.set_latency_timer(0, latency_ms);
        // The second FTDI adapter stays at 16 ms whatever latency_ms is, so a report of 1 ms for
        // A10K1234 can only come from that adapter's own timer.
        tree.set_latency_timer(1, 16);
        setenv("TORVEK_SYSROOT", root.c_str(), 1);
        return root;
    }
    // Runs the doctor on one port with the chip fixed to E08, which the reports spell Z86E08. The
    // extra arguments go last.
    TorvekRun doctor(const std::string& port, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--doctor", "--port", port, "--chip", "E08"};
        args.insert(args.end(), more.begin(), more.end());
        return run_torvek(cwd_->path(), args);
    }
    // True if some line of the output begins with start: either after a newline or at the very
    // beginning, where rfind from position 0 can match nowhere else. The rest of the line is free,
    // unless start itself ends in a newline and so pins the line's end.
    static bool has_line(const std::string& out, const std::string& start) {
        return out.find("\n" + start) != std::string::npos || out.rfind(start, 0) == 0;
    }
};

TEST_F(Doctor, TheEmulatorPassesWithTheReadCommandsAloneOnTheWire) {
    start_device(2);
    const TorvekRun run = doctor(server_->slave_path(), {"--zone", "100-1FF", "--options", "1"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The numbers agree with the wire check below: 0100-0147 is 0x48 = 72 addresses, one for each
    // exchange, and blocks begin 3 addresses apart, which makes 24 blocks.
    for (const char* line : {"ok   port: ", "ok   access: ", "ok   holders: ", "ok   handshake: ",
                             "ok   turnaround: 72 exchanges reading 0100-0147: "})
        EXPECT_TRUE(has_line(run.out, line)) << line << "\n" << run.out;
    for (const char* op : {"blank", "read", "verify", "checksum", "write"})
        EXPECT_TRUE(has_line(run.out, std::string("ok   ") + op + ": ")) << op << "\n" << run.out;
    EXPECT_NE(run.out.find("predicted for Z86E08 0100-01FF (256 bytes)"), std::string::npos) << run.out;

    // Commands and their operands, as the device parses them: sync, read at, read next.
    const std::vector<uint8_t> wire = sent();
    int reads_at = 0, reads_next = 0;
    // Walks the log command by command. Operand bytes have to be stepped over, or an address byte
    // could be taken for a command.
    for (size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        if (wire[i] == CMD_READ_AT) {
            // Stops the test if the log ends inside a command, since the next line reads both
            // operand bytes.
            ASSERT_LT(i + 2, wire.size());
            // The address comes high byte first. The second block, with reads_at still 1, must
            // carry 01 03: 1 * 256 + 3 = 0x103. Checking against the running count also proves the
            // blocks are in order, without gaps or repeats.
            EXPECT_EQ(wire[i + 1] * 256 + wire[i + 2], 0x100 + reads_at * 3);
            // Two operand bytes here and the loop's own step pass the three bytes of the command.
            i += 2;
            ++reads_at;
        } else if (wire[i] == CMD_READ_NEXT) {
            ++reads_next;
        } else {
            // An assertion, not an expectation: after an unknown byte the position of the next
            // command is no longer known.
            ASSERT_EQ(wire[i], CMD_SYNC) << "a command that is not a read";
        }
    }
    EXPECT_EQ(reads_at, SCAN_BLOCKS);
    EXPECT_EQ(reads_next, SCAN_BLOCKS * SCAN_READS_NEXT);
    // Besides the commands sent, the chip's state is compared: all 2048 bytes and the option byte
    // still read 0xFF after the run.
    EXPECT_EQ(chip_memory(), std::vector<uint8_t>(2048, 0xFF));
    EXPECT_EQ(chip_option_byte(), 0xFF);
}

TEST_F(Doctor, NoContactIsExitFive) {
    sim::DeviceFaults silent;
    silent.silent = true;
    start_device(2, silent);
    TorvekRun run = doctor(server_->slave_path());
    EXPECT_EQ(run.code, 5) << run.out;
    EXPECT_TRUE(has_line(run.out, "fail handshake: no answer to the handshake (A5) on " + server_->slave_path())) << run.out;
    // Predictions are built on measured exchanges, so none may be printed when the handshake got
    // no answer.
    EXPECT_EQ(run.out.find("predicted"), std::string::npos) << run.out;

    // Here the port itself is missing: the handshake is listed as not tried, yet the exit code is
    // the same 5 as for a silent device.
    run = doctor(cwd_->path() + "/no-such-tty");
    EXPECT_EQ(run.code, 5) << run.out;
    EXPECT_TRUE(has_line(run.out, "fail port: " + cwd_->path() + "/no-such-tty: no such port")) << run.out;
    EXPECT_TRUE(has_line(run.out, "fail handshake: not tried")) << run.out;

    // In Russian the texts are, the level words and check names stay for scripts.
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    run = doctor(cwd_->path() + "/no-such-tty");
    // Later runs in this process expect the English texts.
    unsetenv("LC_ALL");
    EXPECT_EQ(run.code, 5) << run.out;
    EXPECT_TRUE(has_line(run.out, "fail port: " + cwd_->path() + "/no-such-tty: такого порта нет; fix: ")) << run.out;
}

TEST_F(Doctor, FtdiLatencyTimerAtSixteenWarnsWithTheUdevRule) {
    start_device(2);
    const std::string root = fake_tree(16);
    // The serial number has to choose the adapter, because two in the tree share the USB id
    // 0403:6001.
    const TorvekRun run = doctor("usb:A10K1234");
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "ok   driver: ftdi_sio, USB 0403:6001, serial number A10K1234")) << run.out;
    // The planted attribute is the test's own file: writable, so the scan ran at 1 ms, as an
    // operation would; the timer is still 16 ms for every other program.
    const std::string timer = root + "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
    // The wording expected next holds only if the timer can be written, so this precondition is
    // checked first.
    ASSERT_EQ(access(timer.c_str(), W_OK), 0);
    EXPECT_TRUE(has_line(run.out, "warn latency: latency timer 16 ms: torvek sets it to 1 ms while it holds the port (the "
                                  "times below were measured so), other programs wait for it; fix: echo 1 | sudo tee " +
                                      timer))
        << run.out;
    EXPECT_EQ(read_text_file(timer), "16\n") << "put back after the scan";
    EXPECT_TRUE(has_line(run.out, "ok   handshake: ")) << run.out;
    // The rule matches on the serial number as well as the ids, which alone would also fit the
    // second FTDI adapter. The closing newline pins the whole line.
    EXPECT_TRUE(has_line(run.out,
                         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTRS{idVendor}==\"0403\", "
                         "ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A10K1234\", ATTR{latency_timer}=\"1\"\n"))
        << run.out;

    // At 1 ms there is nothing to put right (a pseudo-terminal has no low-latency mode to take).
    std::filesystem::remove_all(root);
    fake_tree(1);
    const TorvekRun fixed = doctor("usb:A10K1234");
    EXPECT_TRUE(has_line(fixed.out, "ok   latency: latency timer 1 ms")) << fixed.out;
    EXPECT_EQ(fixed.out.find("udev"), std::string::npos) << fixed.out;
    // brltty running on this machine is rightly a warning beside a USB adapter.
    const bool brltty = !processes_named({BRLTTY_COMMAND}).empty();
    EXPECT_EQ(fixed.code, brltty ? 3 : 0) << fixed.out;
}

// A 16550 whose receive FIFO passes a lone byte on only at its time-out: the doctor says
// how to set the trigger, and the rule that keeps it, by the port's kernel name.
TEST_F(Doctor, A16550sReceiveTriggerAbove1WarnsWithTheUdevRule) {
    start_device(2);
    const std::string root = cwd_->path() + "/root";
    FakeSysfs tree(root);
    tree.add_serial_core_uart(4, 8, server_->slave_path());
    setenv("TORVEK_SYSROOT", root.c_str(), 1);
    const TorvekRun run = doctor(root + "/dev/ttyS4");
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "ok   port: " + root + "/dev/ttyS4 is a tty")) << run.out;
    EXPECT_TRUE(has_line(run.out, "warn rx-trigger: receive FIFO trigger 8 bytes: a one-byte answer waits for the FIFO's "
                                  "time-out (4.2 ms); fix: echo 1 | sudo tee " +
                                      root + "/sys/class/tty/ttyS4/rx_trig_bytes"))
        << run.out;
    EXPECT_TRUE(has_line(run.out, "ACTION==\"add\", SUBSYSTEM==\"tty\", KERNEL==\"ttyS4\", ATTR{rx_trig_bytes}=\"1\"\n"))
        << run.out;
}

TEST_F(Doctor, APortHeldElsewhereIsNamed) {
    start_device(2);
    const std::string root = fake_tree(1);
    const std::string me = std::to_string(getpid());
    // The kernel cuts a process name to 15 characters and the file ends in a newline, so the name
    // is read from there and trimmed rather than written out.
    const std::string comm = read_text_file("/proc/self/comm").substr(0, read_text_file("/proc/self/comm").find('\n'));

    // Open but not exclusive: the doctor still gets through, and warns.
    int held = open((root + "/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    TorvekRun run = doctor("usb:A10K1234");
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_TRUE(has_line(run.out, "warn holders: held by pid " + me + " (" + comm + "); fix: close the port in it, or end it with kill " + me))
        << run.out;

    // Exclusive: the port does not open, so the programmer cannot be reached.
    if (ioctl(held, TIOCEXCL) == 0 && geteuid() != 0) {
        run = doctor("usb:A10K1234");
        EXPECT_EQ(run.code, 5) << run.out;
        EXPECT_TRUE(has_line(run.out, "fail access: in exclusive use by another program")) << run.out;
        EXPECT_TRUE(has_line(run.out, "fail holders: held by pid " + me)) << run.out;
    }
    close(held);
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two
// entries and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(Doctor, SeveralPortsAreEachLookedAtAndTheWorstIsTheExit) {
    start_device(2);
    fake_tree(1);
    const std::string missing = cwd_->path() + "/no-such-tty";
    // The worst code is not the highest number: 2, for an unknown adapter, wins over 5, for no
    // contact. The first two cases swap the ports to show that order does not matter.
    const struct {
        const char* name;
        std::vector<std::string> ports;
        int code;
    } cases[] = {
        {"no contact after a good one", {"usb:A10K1234", missing}, 5},
        {"no contact before a good one", {missing, "usb:A10K1234"}, 5},
        {"a name of no adapter is worst", {"usb:NOSUCH", missing, "usb:A10K1234"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--doctor", "--chip", "E08"};
        for (const auto& p : c.ports) args.insert(args.end(), {"--port", p});
        const TorvekRun run = run_torvek(cwd_->path(), args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        // Each port under its heading as given, its report below it.
        std::vector<std::string> headings;
        for (const auto& line : lines_of(run.out))
            if (line.rfind("== ", 0) == 0) headings.push_back(line);
        // An unknown adapter gets no heading on standard output; its message goes to standard
        // error. Comparing the whole lists checks order and count too.
        std::vector<std::string> reported;
        for (const auto& p : c.ports)
            if (p != "usb:NOSUCH") reported.push_back("== " + p + " ==");
        EXPECT_EQ(headings, reported) << run.out;
        const size_t good = run.out.find("== usb:A10K1234 ==");
        const size_t bad = run.out.find("== " + missing + " ==");
        // If the heading was not found, good is npos and this search fails as well, so a missing
        // section cannot pass.
        EXPECT_NE(run.out.find("ok   handshake: ", good), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("fail port: " + missing + ": no such port", bad), std::string::npos) << run.out;
        if (c.code == 2) {
            EXPECT_NE(run.err.find("usb:NOSUCH: no USB adapter"), std::string::npos) << run.err;
        }
    }
}

// One JSON object per line, in the order the ports were given. Unlike the text report, the unknown
// adapter gets its own entry here.
TEST_F(Doctor, JsonIsAnObjectAPortWithTheFactsAndTheFindings) {
    start_device(2);
    const std::string root = fake_tree(16);
    const std::string missing = cwd_->path() + "/no-such-tty";
    const TorvekRun run = run_torvek(cwd_->path(), {"--doctor", "--json", "--chip", "E08", "--zone", "0-FF", "--port",
                                                    "usb:A10K1234", "--port", missing, "--port", "usb:NOSUCH"});
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    const auto objects = lines_of(run.out);
    ASSERT_EQ(objects.size(), 3u) << run.out;
    const nlohmann::json usb = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(usb["port"], "usb:A10K1234");  // as given, and where it led
    EXPECT_EQ(usb["path"], root + "/dev/ttyUSB0");
    // This is the port's own result, 3 for the latency warning, while the process exits with 2 for
    // the worst port.
    EXPECT_EQ(usb["exit_code"], 3);
    EXPECT_EQ(usb["chip"], "Z86E08");
    EXPECT_EQ(usb["zone"]["upper"], 0xFF);
    EXPECT_EQ(usb["facts"]["latency_timer_ms"], 16);
    EXPECT_EQ(usb["facts"]["survey"]["usb_serial"], "A10K1234");
    EXPECT_TRUE(usb["facts"]["opened"]);
    EXPECT_TRUE(usb["programmer"]["answered"]);
    // Each exchange is counted in one of three groups. How the block-opening reads divide between
    // whole and split is left open; only the total is fixed.
    EXPECT_EQ(usb["programmer"]["read_next_ms"]["count"].get<int>() + usb["programmer"]["read_at_ms"]["count"].get<int>() +
                  usb["programmer"]["read_at_split_ms"]["count"].get<int>(),
              SCAN_BLOCKS * (1 + SCAN_READS_NEXT));
    // Asserted because the next line indexes the fifth entry.
    ASSERT_EQ(usb["programmer"]["predicted"].size(), 5u);
    EXPECT_EQ(usb["programmer"]["predicted"][4]["operation"], "write");
    // Searched by name, so the test does not depend on where the latency check stands in the list.
    bool latency_warned = false;
    for (const auto& check : usb["checks"])
        latency_warned = latency_warned || (check["check"] == "latency" && check["level"] == "warn");
    EXPECT_TRUE(latency_warned) << objects[0];
    ASSERT_FALSE(usb["udev_rule"].empty());
    EXPECT_NE(usb["udev_rule"].back().get<std::string>().find("ATTR{latency_timer}=\"1\""), std::string::npos);

    const nlohmann::json none = nlohmann::json::parse(objects[1]);
    EXPECT_EQ(none["port"], missing);
    EXPECT_FALSE(none["facts"]["exists"]);
    EXPECT_FALSE(none["programmer"]["tried"]);
    EXPECT_EQ(none["exit_code"], 5);
    EXPECT_EQ(none["checks"][0]["level"], "fail");

    const nlohmann::json unknown = nlohmann::json::parse(objects[2]);
    EXPECT_EQ(unknown["port"], "usb:NOSUCH");
    // No adapter matched, so there is no path to give, and the reason stands in the object's error
    // field.
    EXPECT_TRUE(unknown["path"].is_null());
    EXPECT_EQ(unknown["exit_code"], 2);
    EXPECT_NE(unknown["error"].get<std::string>().find("no USB adapter has this serial number"), std::string::npos);
}

}  // namespace
