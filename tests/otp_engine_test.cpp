// The device engine on its own: jobs with their own lines and faces, two emulated
// programmers served at once from two threads of one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chip/chip_rules.h"
#include "engine/device_protocol.h"
#include "engine/otp_engine.h"
#include "device_emulator.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "platform/serial_port.h"
#include "pty_server.h"
#include "support/temp_dir.h"
#include "test_hooks.h"

namespace {

// What one job's face was told; every call goes to the face's own record, never to
// another job's.
struct FaceRecord {
    int progress_calls = 0;
    uint32_t last_progress = 0;
    int modes = 0;
    int begins = 0, ends = 0;
    std::vector<DeviceFault> failures;
};

DeviceFace recording_face(FaceRecord& record) {
    return {
        .context = &record,
        .mode_changed = [](void* c, DeviceMode) { ++static_cast<FaceRecord*>(c)->modes; },
        .run_begins = [](void* c) { ++static_cast<FaceRecord*>(c)->begins; },
        .sum_given_up = [](void*, ZoneSum) {},
        .progress =
            [](void* c, uint16_t a) {
                auto* r = static_cast<FaceRecord*>(c);
                ++r->progress_calls;
                r->last_progress = a;
            },
        .failure = [](void* c, const DeviceFault& f) { static_cast<FaceRecord*>(c)->failures.push_back(f); },
        .run_ends = [](void* c) { ++static_cast<FaceRecord*>(c)->ends; },
        .stop_requested = nullptr,
    };
}

// An emulated programmer on its own pseudo-terminal, and a line of the program's to it.
struct Station {
    explicit Station(int chip, int number) : device(chip), server(device) {
        std::string why;
        EXPECT_TRUE(server.open(why)) << why;
        server.start();
        line = std::make_unique<ComLine>(number, server.slave_path());
    }
    ~Station() { server.stop(); }

    std::vector<uint8_t> sent() {
        std::vector<uint8_t> out;
        for (const auto& w : server.wire())
            if (w.to_device) out.push_back(w.byte);
        return out;
    }
    std::vector<uint8_t> memory() {
        std::lock_guard<std::mutex> lock(server.mutex());
        return device.memory();
    }

    sim::DeviceEmulator device;
    sim::PtyServer server;
    std::unique_ptr<ComLine> line;
    std::vector<uint8_t> image = std::vector<uint8_t>(4096, 0xFF);
    FaceRecord record;
    OtpOutcome written, compared;
};

// A write of the whole chip, then a compare, on one station's own line and face.
void write_then_compare(Station& s) {
    const uint16_t top = chip_memory_top(uint16_t(s.device.chip()));
    const DeviceFace face = recording_face(s.record);
    OtpJob job{.run = OtpRun::write, .zone_lower = 0, .zone_upper = top, .memory_top = top, .image = s.image.data(),
               .image_size = uint32_t(s.image.size()), .transport = serial_line_transport(*s.line)};
    s.written = run_otp(job, face);
    job.run = OtpRun::compare;
    s.compared = run_otp(job, face);
}

int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
    return n;
}

TEST(OtpEngine, TwoJobsOnTwoLinesRunAtOnceFromTwoThreads) {
    TempDir dir;
    const std::string trace = (dir.path / "trace.log").string();
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    headless_start();
    // A screen change waiting to be shown: a line that renders the console while it
    // waits would show it from its worker thread.
    con_puts("pending");
    const long renders_before = con_render_count();

    Station a(0, 1), b(2, 2);
    for (size_t i = 0; i < a.image.size(); ++i) {
        a.image[i] = uint8_t(i * 7 + 1);
        b.image[i] = uint8_t(0xA0 ^ (i * 3));
    }
    std::thread ta(write_then_compare, std::ref(a));
    std::thread tb(write_then_compare, std::ref(b));
    ta.join();
    tb.join();
    unsetenv("TORVEK_TRACE");

    EXPECT_EQ(con_render_count(), renders_before);
    for (Station* s : {&a, &b}) {
        const uint16_t top = chip_memory_top(uint16_t(s->device.chip()));
        SCOPED_TRACE(top);
        EXPECT_EQ(s->written.result, OTP_PASSED);
        EXPECT_EQ(s->compared.result, OTP_PASSED);
        EXPECT_TRUE(s->written.connected);
        EXPECT_EQ(s->written.reached, uint32_t(top) + 1);
        EXPECT_TRUE(s->record.failures.empty());
        EXPECT_EQ(s->record.begins, 2);
        EXPECT_EQ(s->record.ends, 2);
        // Each address once per run, then the end past the top.
        EXPECT_EQ(s->record.progress_calls, 2 * (top + 2));
        EXPECT_EQ(s->record.last_progress, uint32_t(top) + 1);
        // Each chip holds its own image, and both sums are its image's.
        const std::vector<uint8_t> chip = s->memory();
        ASSERT_EQ(chip.size(), size_t(top) + 1);
        EXPECT_TRUE(std::equal(chip.begin(), chip.end(), s->image.begin()));
        uint16_t sum = 0;
        for (int i = 0; i <= top; ++i) sum = uint16_t(sum + s->image[size_t(i)]);
        EXPECT_EQ(s->written.otp_sum.change, SumChange::computed);
        EXPECT_EQ(s->written.otp_sum.value, sum);
        EXPECT_EQ(s->written.buffer_sum.change, SumChange::kept);
        EXPECT_EQ(s->compared.buffer_sum.change, SumChange::computed);
        EXPECT_EQ(s->compared.buffer_sum.value, sum);
    }
    // One trace for both lines, every byte in it once, on its own line: the two threads'
    // lines never ran into each other.
    std::string text;
    {
        std::ifstream in(trace);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    EXPECT_EQ(count_lines(text, " COM1 tx "), int(a.sent().size()));
    EXPECT_EQ(count_lines(text, " COM2 tx "), int(b.sent().size()));
    EXPECT_EQ(count_lines(text, " COM1 close"), 2);
    EXPECT_EQ(count_lines(text, " COM2 close"), 2);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) ASSERT_TRUE(l.rfind("20", 0) == 0 && l.size() < 200) << l;
}

// A line that is not COM1 or COM2 opens only its own path.
TEST(OtpEngine, LineWithoutPathFailsAsNoContact) {
    headless_start();
    ComLine line(3, "/nonexistent/tty");
    FaceRecord record;
    uint8_t image[16] = {};
    const OtpOutcome outcome = run_otp(
        {.run = OtpRun::blank, .zone_lower = 0, .zone_upper = 3, .memory_top = 0x1FF, .image = image,
         .image_size = sizeof image, .transport = serial_line_transport(line)},
        recording_face(record));
    EXPECT_EQ(outcome.result, OTP_NO_CONTACT);
    EXPECT_FALSE(outcome.connected);
    EXPECT_NE(std::string(line_open_failure(line, nullptr)), "");
    ASSERT_EQ(record.failures.size(), 1u);
    EXPECT_EQ(record.failures[0].what, FAILURE_NO_CONTACT);
}

// A write given cells to look at reads them first, in its own connection, and burns
// nothing when one holds data; only a write that went on to burn says so (write_begun),
// which is what tells the batch mode whether a serial number reached the chip.
TEST(OtpEngine, AWriteLooksAtItsCellsFirstAndBurnsNothingOnAChipWithData) {
    headless_start();
    struct Case {
        const char* name;
        int data_at;           // a cell holding 12h before the write; -1: a blank chip
        int stop_at;           // the device answers nothing from here on; -1: never
        int stuck;             // a cell that reads back 00h; -1: none
        bool look;             // the job has cells to look at
        int stop_after_polls;  // the face asks to stop at this poll; -1: never
        OtpResult result;
        uint32_t reached;
        bool not_blank, write_begun;
    };
    const Case cases[] = {
        {"a blank chip: looked at, then written", -1, -1, -1, true, -1, OTP_PASSED, 0x200, false, true},
        {"data at a cell looked at", 0x100, -1, -1, true, -1, OTP_MISMATCH, 0x100, true, false},
        {"the device goes quiet during the look", -1, 0x80, -1, true, -1, OTP_CONTACT_LOST, 0x100, false, false},
        {"a stop during the look", -1, -1, -1, true, 1, OTP_STOPPED, 0, false, false},
        {"no look: the write burns and finds the data", 0x100, -1, -1, false, -1, OTP_MISMATCH, 0x100, false, true},
        {"a byte of the write itself does not take", -1, -1, 5, true, -1, OTP_MISMATCH, 5, false, true},
    };
    const uint16_t cells[] = {0x000, 0x001, 0x100};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station st(0, 3);
        sim::DeviceFaults faults;
        faults.stop_at = c.stop_at;
        faults.stuck_address = c.stuck;
        {
            std::lock_guard<std::mutex> lock(st.server.mutex());
            st.device.set_faults(faults);
            if (c.data_at >= 0) st.device.memory()[size_t(c.data_at)] = 0x12;
        }
        const std::vector<uint8_t> before = st.memory();
        std::fill(st.image.begin(), st.image.begin() + 0x200, 0x5A);
        struct Polls {
            int count = 0, stop_at = -1;
        } polls{0, c.stop_after_polls};
        DeviceFace face = recording_face(st.record);
        face.context = &polls;
        face.mode_changed = [](void*, DeviceMode) {};
        face.run_begins = face.run_ends = [](void*) {};
        face.progress = [](void*, uint16_t) {};
        face.failure = [](void*, const DeviceFault&) {};
        face.stop_requested = [](void* p) {
            auto& polls = *static_cast<Polls*>(p);
            return ++polls.count == polls.stop_at;
        };
        const OtpOutcome outcome =
            run_otp({.run = OtpRun::write, .zone_lower = 0, .zone_upper = 0x1FF, .memory_top = 0x1FF,
                     .image = st.image.data(), .image_size = uint32_t(st.image.size()),
                     .transport = serial_line_transport(*st.line), .blank_first = c.look ? cells : nullptr,
                     .blank_first_count = c.look ? 3u : 0u},
                    face);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.reached, c.reached);
        EXPECT_EQ(outcome.not_blank, c.not_blank);
        EXPECT_EQ(outcome.write_begun, c.write_begun);
        const std::vector<uint8_t> sent = st.sent();
        const bool wrote = std::find(sent.begin(), sent.end(), 0x58) != sent.end();
        EXPECT_EQ(wrote, c.write_begun);
        if (!c.write_begun) {
            EXPECT_EQ(st.memory(), before);
        }
        if (c.look && c.result == OTP_PASSED) {
            // The cells in one connection: read at 0000, read next, read at 0100, then the write.
            const std::vector<uint8_t> opening = {0xA5, 0xA0, 0x00, 0x00, 0xA1, 0xA0, 0x01, 0x00, 0x58};
            ASSERT_GE(sent.size(), opening.size());
            EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 9), opening);
            const std::vector<uint8_t> after = st.memory();
            EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 0x200), std::vector<uint8_t>(0x200, 0x5A));
        }
        if (c.not_blank) {
            EXPECT_EQ(outcome.chip_byte, 0x12);
        }
    }
}

}  // namespace

namespace {

// The waits of a run run the face's idle routine and nothing else: the console is shown
// from them only when the face hands the console's routine (as the full screen does).
TEST(OtpEngine, TheWaitsRunTheFacesIdleRoutine) {
    struct Counter {
        int runs = 0;
    };
    const auto counting = [](void* c, int* wake_fd) {
        ++static_cast<Counter*>(c)->runs;
        *wake_fd = -1;
        return -1;
    };
    set_time_scale(0.1);
    for (const bool console_idle : {false, true}) {
        SCOPED_TRACE(console_idle ? "the console's idle routine" : "an idle routine of the face's own");
        headless_start();
        Station s(0, 5);
        s.device.faults().silent = true;  // every answer waited for to its limit
        Counter counter;
        const WaitIdle own = {&counter, counting};
        DeviceFace face = recording_face(s.record);
        face.idle = console_idle ? &CONSOLE_IDLE : &own;
        con_puts("pending");
        const long renders_before = con_render_count();
        OtpJob job{.run = OtpRun::blank, .zone_lower = 0, .zone_upper = 3, .memory_top = 0x1FF, .image = s.image.data(),
                   .image_size = uint32_t(s.image.size()), .transport = serial_line_transport(*s.line)};
        EXPECT_EQ(run_otp(job, face).result, OTP_NO_CONTACT);
        if (console_idle) {
            EXPECT_GT(con_render_count(), renders_before) << "the pending change went out during the waits";
        } else {
            EXPECT_EQ(con_render_count(), renders_before) << "the console is left alone";
            EXPECT_GE(counter.runs, SYNC_TRIES) << "each handshake wait ran it";
        }
    }
    set_time_scale(1.0);
}

}  // namespace
