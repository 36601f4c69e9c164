// The doctor's report as a pure function of the facts found, and the prediction of an
// operation's time from two kinds of measured exchange.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "batch/doctor_report.h"
#include "engine/adapter_model.h"
#include "engine/operation_timing.h"

namespace {

// A USB FTDI adapter that opened, nobody else on it, timer at 1 ms, low latency taken,
// and a programmer that answered with 2.2 ms exchanges: everything ok.
DoctorFacts healthy() {
    DoctorFacts f;
    PortFacts& p = f.port;
    p.path = "/dev/ttyUSB0";
    p.exists = p.char_device = p.is_tty = p.opened = true;
    p.group = "dialout";
    p.mode = 0660;
    p.in_group = true;
    p.surveyed = true;
    p.info.name = "ttyUSB0";
    p.info.path = "/dev/ttyUSB0";
    p.info.driver = "ftdi_sio";
    p.info.usb_vendor = "0403";
    p.info.usb_product = "6001";
    p.info.usb_serial = "A10K1234";
    p.latency_timer_ms = 1;
    p.latency_timer_path = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
    p.low_latency = LowLatency::taken;
    ProgrammerFacts& pr = f.programmer;
    pr.tried = pr.answered = true;
    pr.connect_ms = 110;
    pr.scan_upper = 71;
    pr.short_ms.assign(48, 2.2);
    pr.long_ms.assign(12, 4.3);
    pr.split_ms.assign(12, 4.4);
    f.chip = "Z86E08";
    f.zone_upper = 0x7FF;
    return f;
}

const DoctorLine* line_of(const DoctorReport& r, const std::string& check) {
    for (const DoctorLine& l : r.lines)
        if (l.check == check) return &l;
    return nullptr;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(DoctorReport, EachFindingGivesItsLevelFixRuleAndExitCode) {
    struct Case {
        const char* name;
        void (*change)(DoctorFacts&);
        const char* check;       // the line that shows it
        CheckLevel level;
        const char* text;        // a part of that line ("" none)
        int exit_code;
        const char* rule;        // a part of the udev rule ("" no rule at all)
    };
    const Case cases[] = {
        {"all ok", [](DoctorFacts&) {}, "handshake", CheckLevel::ok, "answered", 0, ""},
        {"no such port",
         [](DoctorFacts& f) {
             f.port = PortFacts{};
             f.port.path = "/dev/ttyUSB7";
             f.programmer = ProgrammerFacts{};
         },
         "port", CheckLevel::fail, "/dev/ttyUSB7: no such port; fix: torvek --list-ports", 5, ""},
        {"not a tty", [](DoctorFacts& f) { f.port.is_tty = false; }, "port", CheckLevel::fail, "not a terminal device",
         3, ""},
        {"not in the group",
         [](DoctorFacts& f) {
             f.port.opened = false;
             f.port.open_errno = EACCES;
             f.port.in_group = false;
             f.port.group = "uucp";
             f.programmer = ProgrammerFacts{};
         },
         "access", CheckLevel::fail, "fix: sudo usermod -aG uucp $USER", 5, "GROUP=\"uucp\", MODE=\"0660\", TAG+=\"uaccess\""},
        {"joined after login",
         [](DoctorFacts& f) {
             f.port.opened = false;
             f.port.open_errno = EACCES;
             f.port.in_group = false;
             f.port.group_listed = true;
             f.programmer = ProgrammerFacts{};
         },
         "access", CheckLevel::fail, "fix: log in again", 5, "GROUP=\"dialout\""},
        {"held by ModemManager",
         [](DoctorFacts& f) { f.port.holders = {{812, "ModemManager"}}; }, "holders", CheckLevel::warn,
         "held by pid 812 (ModemManager); fix: sudo systemctl stop ModemManager", 3, "ENV{ID_MM_DEVICE_IGNORE}=\"1\""},
        {"kept from opening by another torvek",
         [](DoctorFacts& f) {
             f.port.opened = false;
             f.port.open_errno = EBUSY;
             f.port.holders = {{900, "torvek"}};
             f.programmer = ProgrammerFacts{};
         },
         "holders", CheckLevel::fail, "held by pid 900 (torvek); fix: another torvek is using the port", 5, ""},
        {"brltty running", [](DoctorFacts& f) { f.port.grabbers = {{77, "brltty"}}; }, "daemons", CheckLevel::warn,
         "brltty is running (pid 77)", 3, ""},
        {"ModemManager running, not an ACM device", [](DoctorFacts& f) { f.port.grabbers = {{78, "ModemManager"}}; },
         "handshake", CheckLevel::ok, "", 0, ""},
        {"latency timer 16 ms",
         [](DoctorFacts& f) {
             f.port.latency_timer_ms = 16;
             f.port.low_latency = LowLatency::not_offered;
             f.programmer.short_ms.assign(48, 16.0);
         },
         "latency", CheckLevel::warn, "16 ms: every answer waits for it; fix: echo 1 | sudo tee /sys/bus/usb-serial", 3,
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTRS{idVendor}==\"0403\", "
         "ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A10K1234\", ATTR{latency_timer}=\"1\""},
        {"latency timer 16 ms that torvek sets for its own runs",
         [](DoctorFacts& f) {
             f.port.latency_timer_ms = 16;
             f.port.latency_timer_settable = true;
         },
         "latency", CheckLevel::warn, "16 ms: torvek sets it to 1 ms while it holds the port", 3,
         "ATTR{latency_timer}=\"1\""},
        {"low latency refused on a CH340", [](DoctorFacts& f) {
             f.port.info.driver = "ch341";
             f.port.latency_timer_ms = -1;
             f.port.low_latency = LowLatency::refused;
         },
         "low-latency", CheckLevel::ok, "no latency timer holds the answers", 0, ""},
        {"a 16550 with its receive trigger at 8 bytes",
         [](DoctorFacts& f) {
             f.port.path = "/dev/ttyS0";
             f.port.info = SerialPortInfo{};
             f.port.info.name = "ttyS0";
             f.port.info.path = "/dev/ttyS0";
             f.port.info.driver = "serial8250";
             f.port.latency_timer_ms = -1;
             f.port.rx_trigger_bytes = 8;
             f.port.rx_trigger_path = "/sys/class/tty/ttyS0/rx_trig_bytes";
         },
         "rx-trigger", CheckLevel::warn,
         "8 bytes: a one-byte answer waits for the FIFO's time-out (4.2 ms); fix: echo 1 | sudo tee "
         "/sys/class/tty/ttyS0/rx_trig_bytes",
         3, "ACTION==\"add\", SUBSYSTEM==\"tty\", KERNEL==\"ttyS0\", ATTR{rx_trig_bytes}=\"1\""},
        {"a 16550 with its receive trigger at 1 byte",
         [](DoctorFacts& f) {
             f.port.info = SerialPortInfo{};
             f.port.info.name = "ttyS0";
             f.port.info.driver = "serial8250";
             f.port.rx_trigger_bytes = 1;
         },
         "rx-trigger", CheckLevel::ok, "receive FIFO trigger 1 byte", 0, ""},
        {"the program's own terminal",
         [](DoctorFacts& f) {
             f.programmer = ProgrammerFacts{};
             f.programmer.open_failure = "it is the terminal the program runs in";
         },
         "handshake", CheckLevel::fail, "did not open as a line (it is the terminal the program runs in)", 5, ""},
        {"silent programmer",
         [](DoctorFacts& f) {
             f.programmer = ProgrammerFacts{};
             f.programmer.tried = true;
         },
         "handshake", CheckLevel::fail, "no answer to the handshake (A5) on /dev/ttyUSB0", 5, ""},
        {"lost in the scan",
         [](DoctorFacts& f) {
             f.programmer.scan_lost = true;
             f.programmer.short_ms.resize(3);
             f.programmer.long_ms.resize(1);
             f.programmer.split_ms.resize(1);
         },
         "turnaround", CheckLevel::fail, "stopped answering after 5 exchanges", 5, ""},
        {"slow exchanges on a bare line",
         [](DoctorFacts& f) {
             f.port.surveyed = false;
             f.programmer.short_ms.assign(48, 12.0);
         },
         "turnaround", CheckLevel::warn, "5.8 times the 2.08 ms", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoctorFacts f = healthy();
        c.change(f);
        const DoctorReport r = doctor_report(f);
        const std::string shown = doctor_report_text(r);
        const DoctorLine* l = line_of(r, c.check);
        ASSERT_NE(l, nullptr) << shown;
        EXPECT_EQ(l->level, c.level) << shown;
        EXPECT_NE(l->text.find(c.text), std::string::npos) << shown;
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        if (*c.rule) {
            EXPECT_NE(joined(r.udev_rule).find(c.rule), std::string::npos) << shown;
        } else {
            EXPECT_TRUE(r.udev_rule.empty()) << shown;
        }
        // Every warn and fail says what to do.
        for (const DoctorLine& d : r.lines) {
            if (d.level != CheckLevel::ok) {
                EXPECT_NE(d.text.find("; fix: "), std::string::npos) << d.text;
            }
        }
    }
}

TEST(DoctorReport, PrintsOneLinePerCheckAndEveryOperationsPrediction) {
    const DoctorReport r = doctor_report(healthy());
    const std::string shown = doctor_report_text(r);
    for (const char* start : {"ok   port: /dev/ttyUSB0 is a tty\n", "ok   driver: ftdi_sio, USB 0403:6001, serial number A10K1234",
                              "ok   turnaround: 72 exchanges reading 0000-0047: min 2.20 ms, median 2.20 ms, max 4.40 ms"})
        EXPECT_NE(shown.find(start), std::string::npos) << shown;
    // 110 ms + 4.3 + 2047 × 2.2 ms; a write's 4-byte opening goes as one write (2.2 + 3 × 1.05 ms),
    // each follow-on's 2 bytes as two, half-way to the 4.4 ms of 3 bytes in three: 110 + 5.35 + 2047 × 3.3 ms.
    EXPECT_NE(shown.find("ok   read: 4.6 s predicted for Z86E08 0000-07FF (2048 bytes), 1.1 times the wire time 4.27 s"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("ok   write: 6.9 s predicted"), std::string::npos) << shown;
    for (const char* op : {"blank", "verify", "checksum"}) EXPECT_NE(line_of(r, op), nullptr) << op;
}

TEST(OperationTiming, BytesOnTheWireAndTheirTime) {
    const LineTimes line{0.1, 0.002, 0.004, 0.006};
    const auto times = predict_operations(line, 0x10, 0x1F, true);
    ASSERT_EQ(times.size(), 5u);
    const OperationTime& read = times[1];
    EXPECT_EQ(read.operation, TimedOperation::read);
    EXPECT_EQ(read.exchanges, 16u);
    EXPECT_EQ(read.wire_bytes, 2u + 4 + 15 * 2);  // handshake, A0 hi lo + answer, A1 + answer
    EXPECT_NEAR(read.predicted_s, 0.1 + 0.004 + 15 * 0.002, 1e-9);
    const OperationTime& write = times[4];
    EXPECT_EQ(write.operation, TimedOperation::write);
    EXPECT_EQ(write.exchanges, 17u);  // and the option bits
    EXPECT_EQ(write.wire_bytes, 2u + 5 + 15 * 3 + 3);
    // The opening in one write, each follow-on and the option command one write a byte.
    EXPECT_NEAR(write.predicted_s, 0.1 + 0.005 + 15 * 0.004 + 0.004, 1e-9);
    EXPECT_NEAR(write.factor(), write.predicted_s / (55 * 10.0 / 9600), 1e-9);
    EXPECT_EQ(predict_operations(line, 0, 0, false)[4].wire_bytes, 2u + 5);
}

// The straight line through the 1-byte and 3-byte exchanges must give each adapter model's
// own 2-byte and 4-byte exchanges (a write's), whatever timers the model has (the models
// have no cost per write, so 3 bytes cost the same in one write or three).
TEST(OperationTiming, TwoByteExchangeFromOneAndThreeOnEveryAdapterModel) {
    const int64_t byte_ns = int64_t(LINE_BYTE_SECONDS * 1e9);
    const int64_t host_ns = 100'000;
    const AdapterModel bare{"none", 0, 0, 0};
    std::vector<AdapterModel> models(std::begin(ADAPTER_MODELS), std::end(ADAPTER_MODELS));
    models.push_back(bare);
    for (const AdapterModel& m : models) {
        SCOPED_TRACE(m.name);
        LineTimes line;
        line.short_s = predicted_exchange_ns(m, 1, byte_ns, host_ns) / 1e9;
        line.long_s = line.split_s = predicted_exchange_ns(m, 3, byte_ns, host_ns) / 1e9;
        const double two = predicted_exchange_ns(m, 2, byte_ns, host_ns) / 1e9;
        EXPECT_NEAR(line.bytewise_s(2), two, two * 0.05);
        const double four = predicted_exchange_ns(m, 4, byte_ns, host_ns) / 1e9;
        EXPECT_NEAR(line.block_s(4), four, four * 0.05);
    }
}

// What the batch mode tells a user whose FTDI timer it could not set: a whole Z86E08's
// write behind the emulator's ftdi16 and ftdi1 models took 32.9 s and 10.3 s.
TEST(OperationTiming, ModelledFtdiLineGivesTheEmulatorsWholeChipWriteTimes) {
    const struct {
        int latency_ms;
        double measured_s;
    } cases[] = {{16, 32.9}, {1, 10.3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency_ms);
        const auto times = predict_operations(modelled_line_times(ftdi_model(c.latency_ms)), 0, 0x7FF, false);
        ASSERT_EQ(times.back().operation, TimedOperation::write);
        EXPECT_NEAR(times.back().predicted_s, c.measured_s, c.measured_s * 0.03);
    }
    EXPECT_EQ(ftdi_model(16).to_host_tick_ns, find_adapter_model("ftdi16")->to_host_tick_ns);
}

TEST(OperationTiming, SpreadOfASample) {
    const Spread s = spread_of({5, 1, 3, 2});
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 5);
    EXPECT_EQ(s.median, 2.5);
    EXPECT_EQ(s.mean, 2.75);
    EXPECT_EQ(spread_of({}).max, 0);
}

}  // namespace
