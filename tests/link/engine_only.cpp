// A program that uses only the device engine and the serial line: it must link without the
// console, the CP866 tables or the screen (checked by scripts/engine-link-check.sh).
#include <cstdio>

#include "engine/otp_engine.h"
#include "platform/serial_port.h"

namespace {
void nothing(void*) {}
void no_mode(void*, DeviceMode) {}
void no_sum(void*, ZoneSum) {}
void no_progress(void*, uint16_t) {}
void failed(void*, const DeviceFault& f) { std::printf("failure %d at %04X\n", int(f.what), unsigned(f.address)); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ComLine line(1, argv[1]);
    static uint8_t image[512];
    const OtpJob job{.run = OtpRun::checksum, .zone_lower = 0, .zone_upper = 0x1FF, .memory_top = 0x1FF,
                     .image = image, .image_size = sizeof image, .transport = serial_line_transport(line)};
    const DeviceFace face{.context = nullptr, .mode_changed = no_mode, .run_begins = nothing, .sum_given_up = no_sum,
                          .progress = no_progress, .failure = failed, .run_ends = nothing};
    const OtpOutcome o = run_otp(job, face);
    std::printf("result %d sum %04X\n", int(o.result), unsigned(o.otp_sum.value));
    return o.result == OTP_PASSED ? 0 : 1;
}
