// The device engine over the in-process transport: every operation and every failure with
// its numbers, against the emulator itself (no pseudo-terminal), and recorded traces of
// real runs played back through the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chip/chip_rules.h"
#include "engine/device_protocol.h"
#include "engine/otp_engine.h"
#include "device_emulator.h"
#include "platform/serial_port.h"
#include "pty_server.h"
#include "support/temp_dir.h"
#include "support/wire_transport.h"
#include "trace_replay.h"

namespace {

// Collects what the engine reports during its runs. Nothing resets it, so the counts add up over
// several runs that share one Seen.
struct Seen {
    std::vector<DeviceFault> failures;
    std::vector<DeviceMode> modes;
    std::vector<ZoneSum> given_up;
    uint32_t last_progress = 0;
    int begins = 0, ends = 0;
};

// The lambdas capture nothing, as plain function pointers require, and reach the record through
// context. The face holds a pointer to seen, which must therefore outlive the run. With
// stop_requested null, no run here is asked to stop.
DeviceFace face_of(Seen& seen) {
    return {
        .context = &seen,
        .mode_changed = [](void* c, DeviceMode m) { static_cast<Seen*>(c)->modes.push_back(m); },
        .run_begins = [](void* c) { ++static_cast<Seen*>(c)->begins; },
        .sum_given_up = [](void* c, ZoneSum s) { static_cast<Seen*>(c)->given_up.push_back(s); },
        .progress = [](void* c, uint16_t a) { static_cast<Seen*>(c)->last_progress = a; },
        .failure = [](void* c, const DeviceFault& f) { static_cast<Seen*>(c)->failures.push_back(f); },
        .run_ends = [](void* c) { ++static_cast<Seen*>(c)->ends; },
        .stop_requested = nullptr,
    };
}

// Reference sum, both ends included, kept to 16 bits. The counter is 32 bits wide so that the loop
// also ends for an upper of FFFFh, where a 16-bit one would wrap to 0. The upper address must lie
// inside bytes.
uint16_t zone_sum(const std::vector<uint8_t>& bytes, uint16_t lower, uint16_t upper) {
    uint16_t s = 0;
    for (uint32_t a = lower; a <= upper; ++a) s = uint16_t(s + bytes[a]);
    return s;
}

// An emulated chip, the in-process wire to it, the image and the record of reports. The wire is
// built on device, so device has to be declared before it.
struct Bench {
    explicit Bench(int chip) : device(chip), wire(device), top(uint16_t(chip_memory_size(chip) - 1)) {
        // 13 is odd, so any 256 neighbouring addresses get different values and a byte taken from
        // the wrong address nearby shows up. Address 20h, for example, holds 421 modulo 256 = A5h.
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
    }
    // Runs one operation on the zone from lower to upper, both included. Chip, image and record
    // carry over from call to call, so a later run sees what an earlier one wrote.
    OtpOutcome run(OtpRun what, uint16_t lower, uint16_t upper, uint16_t options = 0) {
        OtpJob job{.run = what, .zone_lower = lower, .zone_upper = upper, .memory_top = top, .options = options,
                   .image = image.data(), .image_size = uint32_t(image.size()), .transport = wire.transport()};
        return run_otp(job, face_of(seen));
    }
    sim::DeviceEmulator device;
    WireTransport wire;
    uint16_t top;
    std::vector<uint8_t> image = std::vector<uint8_t>(4096);
    Seen seen;
};

// Every operation on every chip, in the order a production line uses them.
TEST(EngineTransport, EveryOperationOnEveryChip) {
    for (int chip = 0; chip < CHIP_COUNT; ++chip) {
        SCOPED_TRACE(chip_name(chip));
        Bench b(chip);
        // Starting at 10h leaves bytes below the zone that must stay untouched, and ending at the
        // chip's top tests the last address.
        const uint16_t lower = 0x10, upper = b.top;
        const uint16_t sum = zone_sum(b.image, lower, upper);

        OtpOutcome o = b.run(OtpRun::blank, lower, upper);
        EXPECT_EQ(o.result, OTP_PASSED);
        EXPECT_EQ(o.otp_sum.change, SumChange::computed);
        // A blank zone sums to its length times FFh, cut to 16 bits. For a 512-byte chip that is
        // 496 x 255 = 126480, or EE10h.
        EXPECT_EQ(o.otp_sum.value, uint16_t((upper - lower + 1) * 0xFF));
        EXPECT_EQ(o.buffer_sum.change, SumChange::kept);

        // The blank test comes before this because the write leaves the chip no longer blank; the
        // three runs after it need the written bytes.
        o = b.run(OtpRun::write, lower, upper, 0x03);
        EXPECT_EQ(o.result, OTP_PASSED);
        EXPECT_TRUE(o.write_begun);
        EXPECT_EQ(o.otp_sum.value, sum);
        EXPECT_EQ(b.device.option_byte(), 0x03);
        EXPECT_EQ(b.device.memory()[lower - 1], 0xFF) << "below the zone nothing is written";
        EXPECT_EQ(b.device.memory()[upper], b.image[upper]);

        o = b.run(OtpRun::compare, lower, upper);
        EXPECT_EQ(o.result, OTP_PASSED);
        EXPECT_EQ(o.buffer_sum.change, SumChange::computed);
        EXPECT_EQ(o.buffer_sum.value, sum);

        const std::vector<uint8_t> written = b.image;
        // Clears the image so that matching bytes after the read can have come only from the chip.
        // A zero below the zone also differs from the chip's FFh there, which shows up a read that
        // starts too early.
        std::fill(b.image.begin(), b.image.end(), 0);
        o = b.run(OtpRun::read, lower, upper);
        EXPECT_EQ(o.result, OTP_PASSED);
        EXPECT_TRUE(std::equal(b.image.begin() + lower, b.image.begin() + upper + 1, written.begin() + lower));
        EXPECT_EQ(b.image[lower - 1], 0) << "the read stays in the zone";

        o = b.run(OtpRun::checksum, lower, upper);
        EXPECT_EQ(o.result, OTP_PASSED);
        EXPECT_EQ(o.otp_sum.value, sum);
        // The last report is one past the final address, 200h for a 512-byte chip.
        EXPECT_EQ(b.seen.last_progress, uint32_t(b.top) + 1) << "the end shown as progress past the top";
        EXPECT_TRUE(b.seen.failures.empty());
        EXPECT_EQ(b.seen.begins, 5);
        EXPECT_EQ(b.seen.ends, 5);
        EXPECT_FALSE(b.wire.is_open()) << "every run closes its line";
    }
}

// Each failure the engine reports: its result, its code and its numbers.
TEST(EngineTransport, EveryFailureWithItsNumbers) {
    // One failure to provoke: set_up prepares the bench before the run, and the fields from result
    // on are what is expected. The two byte values are compared just for mismatch and not-blank
    // failures, and are placeholders elsewhere. wire_used is false for jobs refused before the
    // line is opened.
    struct Case {
        const char* name;
        OtpRun run;
        void (*set_up)(Bench&);
        uint16_t lower, upper;
        uint32_t image_size;  // 0: the whole image
        OtpResult result;
        DeviceFailure what;
        uint32_t address;
        uint8_t buffer_byte, chip_byte;
        bool wire_used;
    };
    // The expected bytes follow from the bench's pattern: 33h x 13 + 5 = 668, which is 9Ch in a
    // byte. Compare stops at the zone's first address because the chip is still blank. Unconfirmed
    // option bits are reported at 41h, one past the zone's end. An image of 40h bytes ends at
    // address 3Fh and misses the zone's last byte, while 41h bytes just reach it.
    const Case cases[] = {
        {"silent device", OtpRun::blank, [](Bench& b) { b.device.faults().silent = true; }, 0x20, 0x40, 0,
         OTP_NO_CONTACT, FAILURE_NO_CONTACT, 0x20, 0, 0, true},
        {"wrong byte after a write", OtpRun::write,
         [](Bench& b) {
             b.device.faults().stuck_address = 0x33;
             b.device.faults().stuck_value = 0x12;
         },
         0x20, 0x40, 0, OTP_MISMATCH, FAILURE_MISMATCH, 0x33, uint8_t(0x33 * 13 + 5), 0x12, true},
        {"compare finds a byte that differs", OtpRun::compare, [](Bench&) {}, 0x20, 0x40, 0, OTP_MISMATCH,
         FAILURE_MISMATCH, 0x20, uint8_t(0x20 * 13 + 5), 0xFF, true},
        {"blank test finds a written cell", OtpRun::blank, [](Bench& b) { b.device.memory()[0x31] = 0x7E; }, 0x20,
         0x40, 0, OTP_MISMATCH, FAILURE_NOT_BLANK, 0x31, 0xFF, 0x7E, true},
        {"device goes quiet in the zone", OtpRun::read, [](Bench& b) { b.device.faults().stop_at = 0x2A; }, 0x20,
         0x40, 0, OTP_CONTACT_LOST, FAILURE_NO_CONTACT, 0x2A, 0, 0, true},
        {"option bits not confirmed", OtpRun::write,
         [](Bench& b) { b.device.faults().option = sim::OptionFault::no_answer; }, 0x20, 0x40, 0, OTP_OPTIONS_FAILED,
         FAILURE_NO_CONTACT, 0x41, 0, 0, true},
        {"no zone", OtpRun::blank, [](Bench&) {}, 0x40, 0x20, 0, OTP_NO_ZONE, FAILURE_NO_ZONE, 0x40, 0, 0, false},
        {"image short of the zone by one byte", OtpRun::read, [](Bench&) {}, 0x20, 0x40, 0x40, OTP_BAD_ARGUMENT,
         FAILURE_BAD_ARGUMENT, 0x40, 0, 0, false},
        {"image that just reaches the zone", OtpRun::blank, [](Bench&) {}, 0x20, 0x40, 0x41, OTP_PASSED,
         FAILURE_NO_ZONE, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bench, so an injected fault or a written cell cannot leak into
        // the next one.
        Bench b(0);
        c.set_up(b);
        OtpJob job{.run = c.run, .zone_lower = c.lower, .zone_upper = c.upper, .memory_top = b.top,
                   .options = uint16_t(c.run == OtpRun::write ? 0x01 : 0), .image = b.image.data(),
                   .image_size = c.image_size ? c.image_size : uint32_t(b.image.size()),
                   .transport = b.wire.transport()};
        const std::vector<uint8_t> image_before = b.image;
        const OtpOutcome o = run_otp(job, face_of(b.seen));
        EXPECT_EQ(o.result, c.result);
        // A refused job must neither open the line nor send a byte; the other cases must do both.
        EXPECT_EQ(b.wire.opens > 0, c.wire_used);
        EXPECT_EQ(!b.wire.sent.empty(), c.wire_used);
        // The end is reported once in every case, refused jobs included, so a caller can rely on
        // it to close what it opened for the run.
        EXPECT_EQ(b.seen.ends, 1);
        if (c.result == OTP_PASSED) {
            EXPECT_TRUE(b.seen.failures.empty());
            // The passing case has no failure to compare, and the failure code in its row is a
            // filler.
            continue;
        }
        // Exactly one report per failed run. This has to be fatal, since the next line reads the
        // first element.
        ASSERT_EQ(b.seen.failures.size(), 1u);
        const DeviceFault& f = b.seen.failures[0];
        EXPECT_EQ(f.what, c.what);
        EXPECT_EQ(f.address, c.address);
        if (c.what == FAILURE_MISMATCH || c.what == FAILURE_NOT_BLANK) {
            EXPECT_EQ(f.buffer_byte, c.buffer_byte);
            EXPECT_EQ(f.chip_byte, c.chip_byte);
            // The outcome repeats the numbers of the reported failure, so a caller without
            // callbacks learns the same address and bytes.
            EXPECT_EQ(o.reached, c.address);
            EXPECT_EQ(o.chip_byte, c.chip_byte);
            EXPECT_EQ(o.buffer_byte, c.buffer_byte);
        }
        if (c.what == FAILURE_NO_CONTACT) {
            // Losing contact leaves error as the last mode shown, whether the device was silent
            // from the start or stopped halfway.
            EXPECT_EQ(b.seen.modes.back(), DeviceMode::error);
            EXPECT_EQ(o.reached, c.address);
        }
        if (c.result == OTP_BAD_ARGUMENT) {
            EXPECT_EQ(b.image, image_before) << "nothing read into a short image";
        }
        // Which sum the run kept: a failed read gives up the buffer's, a write the chip's.
        if (c.run == OtpRun::read) {
            // The read that loses the device halfway may have changed part of the image, so the
            // old sum no longer holds. The one refused for a short image changed nothing and keeps
            // it.
            EXPECT_EQ(o.buffer_sum.change, c.wire_used ? SumChange::given_up : SumChange::kept);
        }
        if (c.run == OtpRun::write) {
            // This holds even when just the option bits failed, after the whole zone had been
            // written.
            EXPECT_EQ(o.otp_sum.change, SumChange::given_up);
        }
        if (c.run == OtpRun::blank || c.run == OtpRun::compare) {
            // A compare computes the buffer's sum when it passes, as the test above shows; stopped
            // by a difference, it leaves the old one alone.
            EXPECT_EQ(o.buffer_sum.change, SumChange::kept);
        }
    }
}

// The in-process transport puts on the wire exactly what the serial line does.
TEST(EngineTransport, SendsTheBytesTheSerialLineSends) {
    for (const OtpRun run : {OtpRun::blank, OtpRun::write, OtpRun::read, OtpRun::compare, OtpRun::checksum}) {
        SCOPED_TRACE(int(run));
        Bench in_process(0);
        // The chip is blank at the start of each run, so the compare ends at its first difference.
        // Both transports must stop after the same byte there, not just agree on full passes.
        in_process.run(run, 0x100, 0x1FF, 0x02);

        sim::DeviceEmulator device(0);
        sim::PtyServer server(device);
        std::string why;
        ASSERT_TRUE(server.open(why)) << why;
        server.start();
        ComLine line(7, server.slave_path());
        std::vector<uint8_t> image = in_process.image;
        Seen seen;
        OtpJob job{.run = run, .zone_lower = 0x100, .zone_upper = 0x1FF, .memory_top = 0x1FF, .options = 0x02,
                   .image = image.data(), .image_size = uint32_t(image.size()), .transport = serial_line_transport(line)};
        run_otp(job, face_of(seen));
        // The server is stopped before its record is read, so the loop below walks a finished
        // list.
        server.stop();
        std::vector<uint8_t> sent;
        // The record holds both directions, while wire.sent holds just what the engine sent, so
        // the device's answers are left out.
        for (const auto& w : server.wire())
            if (w.to_device) sent.push_back(w.byte);
        EXPECT_EQ(in_process.wire.sent, sent);
    }
}

// A trace recorded from a real run over the serial line, played back through the engine
// in-process, gives the same outcome, the device followed to the trace's end.
TEST(EngineTransport, RecordedTraceReplayedGivesTheSameOutcome) {
    // stuck_address is the address where the emulated chip gives a wrong byte; 155h lies inside
    // the zone 140h to 17Fh.
    struct Case {
        const char* name;
        OtpRun run;
        int stuck_address;  // -1: none
    };
    for (const Case c : {Case{"a write", OtpRun::write, -1}, Case{"a read", OtpRun::read, -1},
                         Case{"a compare that differs", OtpRun::compare, 0x155}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string trace_path = (dir.path / "trace.log").string();
        std::vector<uint8_t> image(4096);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i ^ 0x5A);
        OtpOutcome recorded;
        {
            // The block ends the serial line, the server and the device before the trace is read
            // back, so the replay has nothing but the file to answer from.
            sim::DeviceEmulator device(0);
            // The chip is loaded with the image's first 512 bytes, its full size, so the stuck
            // address is the one place that can differ. A blank chip would stop the compare at
            // 140h instead of 155h.
            if (c.run == OtpRun::compare) device.memory() = std::vector<uint8_t>(image.begin(), image.begin() + 512);
            device.faults().stuck_address = c.stuck_address;
            sim::PtyServer server(device);
            std::string why;
            ASSERT_TRUE(server.open(why)) << why;
            server.start();
            ComLine line(1, server.slave_path());
            // The variable belongs to the whole process, so it is set for this one run and removed
            // right after it, or later serial runs would see it too.
            setenv("TORVEK_TRACE", trace_path.c_str(), 1);
            Seen seen;
            OtpJob job{.run = c.run, .zone_lower = 0x140, .zone_upper = 0x17F, .memory_top = 0x1FF, .options = 0x01,
                       .image = image.data(), .image_size = uint32_t(image.size()),
                       .transport = serial_line_transport(line)};
            recorded = run_otp(job, face_of(seen));
            unsetenv("TORVEK_TRACE");
            server.stop();
        }
        std::ifstream in(trace_path);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<sim::TraceConnection> connections;
        std::string why;
        ASSERT_TRUE(sim::parse_trace(text.str(), connections, why)) << why;
        sim::TraceReplay replay(std::move(connections));
        WireTransport wire(replay);
        // The replay can answer only along the recorded exchange, so a write has to send the same
        // bytes again and needs the same image. The zone, top address and options of the job below
        // repeat the recorded ones for the same reason.
        std::vector<uint8_t> replay_image = image;
        if (c.run == OtpRun::read) std::fill(replay_image.begin(), replay_image.end(), 0);
        Seen seen;
        OtpJob job{.run = c.run, .zone_lower = 0x140, .zone_upper = 0x17F, .memory_top = 0x1FF, .options = 0x01,
                   .image = replay_image.data(), .image_size = uint32_t(replay_image.size()),
                   .transport = wire.transport()};
        const OtpOutcome replayed = run_otp(job, face_of(seen));
        // Empty means that the engine never left the recorded exchange. Together with the next
        // check, this rules out a run that matched the trace but stopped early.
        EXPECT_EQ(replay.off_path(), "");
        EXPECT_TRUE(replay.played_through());
        EXPECT_EQ(replayed.result, recorded.result);
        EXPECT_EQ(replayed.reached, recorded.reached);
        EXPECT_EQ(replayed.chip_byte, recorded.chip_byte);
        EXPECT_EQ(replayed.otp_sum.value, recorded.otp_sum.value);
        // Equal outcomes alone would also pass if both runs had failed in the same way, so the
        // expected result is stated as well: a mismatch for the stuck byte and a pass for the
        // others.
        if (c.stuck_address >= 0) EXPECT_EQ(replayed.result, OTP_MISMATCH);
        else EXPECT_EQ(replayed.result, OTP_PASSED);
    }
}

}  // namespace
