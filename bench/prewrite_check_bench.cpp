// What the production write's look at the chip costs: a whole-chip write of each chip with
// and without the cells of prewrite_cells read first (one connection either way), against
// the line-timed emulator behind each adapter model.
//
//   build/prewrite_check_bench [MODEL...]   (default: ftdi1 ftdi16 cp210x uart16550)
//
// Each write starts on a blank chip; the firmware fills the chip but for the serial
// number's two cells, which hold one, as in a production run. The two kinds of write take
// turns, three of each, and the fastest of each counts (the rest is the machine's noise):
// "look" is the extra time, "cost" that time against the plain write's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch/prewrite_check.h"
#include "engine/adapter_model.h"
#include "chip/chip_rules.h"
#include "engine/otp_engine.h"
#include "device_emulator.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "pty_server.h"

namespace {

DeviceFace quiet_face() {
    return {
        .context = nullptr,
        .mode_changed = [](void*, DeviceMode) {},
        .run_begins = [](void*) {},
        .sum_given_up = [](void*, ZoneSum) {},
        .progress = [](void*, uint16_t) {},
        .failure = [](void*, const DeviceFault&) {},
        .run_ends = [](void*) {},
        .stop_requested = nullptr,
    };
}

struct Timed {
    double seconds = 0;
    bool passed = false;
};

Timed write_chip(sim::DeviceEmulator& device, sim::PtyServer& server, ComLine& line, uint16_t top,
                 std::vector<uint8_t>& image, const std::vector<uint16_t>& look) {
    {
        std::lock_guard<std::mutex> hold(server.mutex());
        device.insert_blank_chip();
    }
    const OtpJob job{.run = OtpRun::write,
                     .zone_lower = 0,
                     .zone_upper = top,
                     .memory_top = top,
                     .image = image.data(),
                     .image_size = uint32_t(image.size()),
                     .transport = serial_line_transport(line),
                     .blank_first = look.data(),
                     .blank_first_count = uint32_t(look.size())};
    const double start = monotonic_seconds();
    const OtpOutcome outcome = run_otp(job, quiet_face());
    return {monotonic_seconds() - start, outcome.result == OTP_PASSED};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> models;
    for (int i = 1; i < argc; ++i) models.push_back(argv[i]);
    if (models.empty()) models = {"ftdi1", "ftdi16", "cp210x", "uart16550"};
    std::printf("%-10s %-7s %6s %9s %9s %8s %6s\n", "adapter", "chip", "cells", "write s", "+look s", "look ms",
                "cost");
    for (const char* name : models) {
        const AdapterModel* model = find_adapter_model(name);
        if (!model) {
            std::fprintf(stderr, "prewrite_check_bench: no adapter model %s\n", name);
            return 2;
        }
        for (int chip = 0; chip < CHIP_COUNT; ++chip) {
            sim::DeviceEmulator device(chip);
            sim::PtyServer server(device);
            server.set_line_timing(true);
            server.set_adapter(model);
            server.set_wire_log(false);
            std::string why;
            if (!server.open(why)) {
                std::fprintf(stderr, "prewrite_check_bench: %s\n", why.c_str());
                return 1;
            }
            server.start();
            ComLine line(1, server.slave_path());
            const uint16_t top = chip_memory_top(uint16_t(chip));
            std::vector<uint8_t> image(4096, 0xFF);
            for (uint32_t a = 0; a <= top; ++a) image[a] = uint8_t(a * 7 + 1);
            image[0x0E] = 0x01;  // serial number 300 at 000E
            image[0x0F] = 0x2C;
            const std::vector<uint16_t> cells = prewrite_cells(0, top, image.data(), uint16_t(0x0E));
            constexpr int TURNS = 3;
            Timed plain{1e9, true}, looked{1e9, true};
            for (int turn = 0; turn < TURNS; ++turn) {
                const Timed p = write_chip(device, server, line, top, image, {});
                const Timed l = write_chip(device, server, line, top, image, cells);
                plain = {std::min(plain.seconds, p.seconds), plain.passed && p.passed};
                looked = {std::min(looked.seconds, l.seconds), looked.passed && l.passed};
            }
            server.stop();
            if (!plain.passed || !looked.passed) {
                std::fprintf(stderr, "prewrite_check_bench: %s %s: a write failed\n", name, chip_name(uint16_t(chip)));
                return 1;
            }
            const double extra = looked.seconds - plain.seconds;
            std::printf("%-10s %-7s %6zu %9.3f %9.3f %8.1f %5.2f%%\n", name, chip_name(uint16_t(chip)), cells.size(),
                        plain.seconds, looked.seconds, extra * 1000, 100 * extra / plain.seconds);
            std::fflush(stdout);
        }
    }
    return 0;
}
