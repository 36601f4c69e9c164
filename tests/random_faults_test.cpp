// Every device operation, a thousand times each, against an emulated programmer whose
// answers are hit by seeded random faults: flipped bits, dropped answers, late answers and
// a device that vanishes. No run may crash or hang; a failed run shows exactly one message;
// the buffer and the checksums change only as each outcome allows; the port is closed after
// every run. TORVEK_RANDOM_SEED and TORVEK_FAULT_RUNS override the seed and the count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "test_hooks.h"
#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/otp_operations.h"
#include "screen/otp_operations.h"
#include "device_emulator.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "pty_server.h"
#include "support/message_console.h"
#include "screen/mode_indicator.h"

namespace fs = std::filesystem;

namespace {

// Waits and time limits run at this rate, so that thousands of lost answers stay quick;
// the emulator's late answers still come well after the shortened limit.
constexpr double TIME_SCALE = 0.03;
constexpr int LATE_MS = 60;
constexpr double FAULT_RATE = 0.03;
constexpr int MAX_ZONE = 24;

enum class Op { blank, write, read, compare, checksum };

struct OpInfo {
    Op op;
    const char* name;
    std::function<void()> run;
};

const OpInfo kOps[] = {
    {Op::blank, "blank test", [] { blank_test(); }},
    {Op::write, "write", [] { write_otp(); }},
    {Op::read, "read", [] { read_otp(); }},
    {Op::compare, "compare", [] { scan_otp(true); }},
    {Op::checksum, "OTP checksum", [] { otp_checksum(); }},
};

// The run's bytes as the device saw them, for the failure message: ">A5" sent to the
// device, "<A5" answered, each with its connection and its time in ms from the first.
std::string wire_text(const std::vector<sim::WireByte>& wire) {
    std::ostringstream out;
    char item[48];
    for (const auto& w : wire) {
        std::snprintf(item, sizeof item, " %s%02X@c%d+%.2f", w.to_device ? ">" : "<", w.byte, w.connection,
                      double(w.time_ns - wire.front().time_ns) / 1e6);
        out << item;
    }
    return out.str();
}

uint16_t zone_sum(const uint8_t* bytes, int lo, int hi) {
    uint16_t s = 0;
    for (int a = lo; a <= hi; ++a) s = uint16_t(s + bytes[a]);
    return s;
}

class RandomFaults : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        set_time_scale(TIME_SCALE);
        message_console_start();
        settings = Settings{};
        settings.chip = 2;
        validate_settings(settings);
        CodeBuffer = mem_alloc_block(CODE_BUFFER_SIZE);
        CopyBuffer = mem_alloc_block(CODE_BUFFER_SIZE);
        std::memset(CodeBuffer, 0xFF, CODE_BUFFER_SIZE);
    }
    void TearDown() override {
        set_time_scale(1.0);
        unsetenv("TORVEK_COM1");
        mem_free_block(CodeBuffer);
        mem_free_block(CopyBuffer);
        CodeBuffer = CopyBuffer = nullptr;
        dir_.reset();
    }

    bool port_open_now() const {
        char target[4096];
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            const ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            std::lock_guard<std::mutex> lock(paths_mutex_);
            if (slave_paths_.count(target)) return true;
        }
        return false;
    }

    // The emulator opens a new slave for a moment when it comes back after vanishing, and
    // the system may give it the old one's name: only a port that stays open counts.
    bool port_open() const {
        if (!port_open_now()) return false;
        usleep(20000);
        return port_open_now();
    }

    std::optional<TempDir> dir_;  // the working directory of the test
    mutable std::mutex paths_mutex_;
    std::set<std::string> slave_paths_;
};

TEST_F(RandomFaults, EveryOperationSurvivesRandomFaults) {
    const uint32_t seed = getenv("TORVEK_RANDOM_SEED")
                              ? uint32_t(std::strtoul(getenv("TORVEK_RANDOM_SEED"), nullptr, 10))
                              : uint32_t(std::random_device{}());
    const int runs = getenv("TORVEK_FAULT_RUNS") ? std::atoi(getenv("TORVEK_FAULT_RUNS")) : 1000;
    std::printf("random faults: seed %u, %d runs of each operation (TORVEK_RANDOM_SEED=%u reproduces)\n", seed,
                runs, seed);
    std::mt19937 rng(seed);

    sim::DeviceEmulator device(2);
    sim::DeviceFaults faults;
    faults.random_seed = seed;
    faults.random_rate = FAULT_RATE;
    faults.random_late_ms = LATE_MS;
    device.set_faults(faults);
    sim::PtyServer server(device);
    server.set_wire_log(true);
    const std::string link = (dir_->path / "COM1").string();
    server.set_link(link);
    server.on_pty([this](const std::string& path) {
        std::lock_guard<std::mutex> lock(paths_mutex_);
        slave_paths_.insert(path);
    });
    std::string why;
    ASSERT_TRUE(server.open(why)) << why;
    {
        std::lock_guard<std::mutex> lock(paths_mutex_);
        slave_paths_.insert(server.slave_path());
    }
    server.start();
    setenv("TORVEK_COM1", link.c_str(), 1);

    uint8_t before[CODE_BUFFER_SIZE];
    std::vector<uint8_t> chip(device.size());
    int failed_runs[5] = {0, 0, 0, 0, 0};
    int unexplained = 0;
    for (const auto& op : kOps) {
        for (int run = 0; run < runs; ++run) {
            std::ostringstream where;
            where << op.name << " run " << run << " (seed " << seed << ")";
            SCOPED_TRACE(where.str());

            const int lo = std::uniform_int_distribution<int>(0, settings.memory_top - MAX_ZONE)(rng);
            const int hi = lo + std::uniform_int_distribution<int>(0, MAX_ZONE - 1)(rng);
            settings.zone_lower = uint16_t(lo);
            settings.zone_upper = uint16_t(hi);
            settings.options = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 0x03 : 0;
            for (int a = 0; a < CODE_BUFFER_SIZE; ++a) CodeBuffer[a] = uint8_t(rng());
            {
                // Each operation is set up so that it succeeds unless a fault hits it.
                std::lock_guard<std::mutex> lock(server.mutex());
                auto& mem = server.device().memory();
                if (op.op == Op::blank || op.op == Op::write) {
                    for (int a = lo; a <= hi; ++a) mem[a] = 0xFF;
                    server.device().set_option_byte(0xFF);
                }
                if (op.op == Op::compare)
                    for (int a = lo; a <= hi; ++a) CodeBuffer[a] = mem[a];
            }
            buffer_sum = 0x1111;
            otp_sum = 0x2222;
            buffer_sum_valid = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
            otp_sum_valid = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
            const bool buffer_valid_before = buffer_sum_valid, otp_valid_before = otp_sum_valid;
            std::memcpy(before, CodeBuffer, CODE_BUFFER_SIZE);
            int flips_before, hits_before;
            {
                std::lock_guard<std::mutex> lock(server.mutex());
                flips_before = server.device().random_hits(sim::RANDOM_FLIP);
                hits_before = flips_before + server.device().random_hits(sim::RANDOM_DROP) +
                              server.device().random_hits(sim::RANDOM_LATE) +
                              server.device().random_hits(sim::RANDOM_VANISH);
            }
            const size_t messages_before = message_log().size();
            server.clear_wire();
            otp_outcome = {};

            op.run();

            const size_t messages = message_log().size() - messages_before;
            int flipped, hit;
            {
                std::lock_guard<std::mutex> lock(server.mutex());
                chip = server.device().memory();
                flipped = server.device().random_hits(sim::RANDOM_FLIP) - flips_before;
                hit = server.device().random_hits(sim::RANDOM_FLIP) + server.device().random_hits(sim::RANDOM_DROP) +
                      server.device().random_hits(sim::RANDOM_LATE) +
                      server.device().random_hits(sim::RANDOM_VANISH) - hits_before;
            }
            const std::vector<sim::WireByte> wire = server.wire();
            SCOPED_TRACE("wire:" + wire_text(wire));
            // Whether the connection succeeded, as the program saw it. The wire log cannot
            // tell: under load the emulator may read the run's opening command only after
            // the test has looked, or never (closing the port discards what it has not read).
            const bool connected = otp_outcome.connected;
            ASSERT_LE(messages, 1u);
            ASSERT_FALSE(port_open());
            ASSERT_EQ(mode_state, MODE_RDY);
            // Outside the zone the buffer never changes; only a read changes it inside.
            for (int a = 0; a < CODE_BUFFER_SIZE; ++a)
                if (a < lo || a > hi || op.op != Op::read) {
                    ASSERT_EQ(CodeBuffer[a], before[a]) << "address " << a;
                }
            // A shortened time limit can run out on a loaded machine: counted, not judged.
            if (hit == 0 && messages == 1) ++unexplained;

            if (messages == 1 && !connected) {
                // A failed connection changes nothing at all.
                ++failed_runs[int(op.op)];
                ASSERT_EQ(buffer_sum_valid, buffer_valid_before);
                ASSERT_EQ(otp_sum_valid, otp_valid_before);
                continue;
            }
            if (messages == 1) {
                ++failed_runs[int(op.op)];
                switch (op.op) {
                case Op::blank:
                case Op::compare:
                    ASSERT_EQ(buffer_sum_valid, buffer_valid_before);
                    ASSERT_EQ(otp_sum_valid, otp_valid_before);
                    break;
                case Op::write:
                case Op::checksum:
                    ASSERT_FALSE(otp_sum_valid);
                    ASSERT_EQ(buffer_sum_valid, buffer_valid_before);
                    break;
                case Op::read:
                    ASSERT_FALSE(buffer_sum_valid);
                    ASSERT_EQ(otp_sum_valid, otp_valid_before);
                    break;
                }
                continue;
            }
            // A completed run: its sums are valid and, unless an answer was flipped on the
            // way, they and the bytes agree with the chip.
            ASSERT_TRUE(otp_sum_valid);
            if (op.op == Op::read || op.op == Op::compare) {
                ASSERT_TRUE(buffer_sum_valid);
            }
            if (flipped) continue;
            const uint16_t chip_sum = zone_sum(chip.data(), lo, hi);
            ASSERT_EQ(otp_sum, chip_sum);
            if (op.op == Op::read || op.op == Op::compare) {
                ASSERT_EQ(buffer_sum, chip_sum);
            }
            if (op.op == Op::read || op.op == Op::write || op.op == Op::compare) {
                for (int a = lo; a <= hi; ++a) ASSERT_EQ(CodeBuffer[a], chip[a]) << "address " << a;
            }
        }
    }
    server.stop();
    std::printf("random faults: failed runs: blank %d, write %d, read %d, compare %d, checksum %d (%d with no fault "
                "injected); %d connections\n",
                failed_runs[0], failed_runs[1], failed_runs[2], failed_runs[3], failed_runs[4], unexplained,
                server.connections());
    for (int n : failed_runs) EXPECT_GT(n, runs / 20) << "too few faults to mean anything";
}

}  // namespace
