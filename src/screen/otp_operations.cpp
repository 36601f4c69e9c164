#include "screen/otp_operations.h"
#include "test_hooks.h"

#include <cstdio>

#include "chip/chip_rules.h"
#include "screen/operations_menu.h"
#include "platform/console.h"
#include "platform/serial_port.h"
#include "screen/checksums_panel.h"
#include "screen/code_buffer.h"
#include "screen/screen_settings.h"
#include "screen/frames.h"
#include "screen/keyboard.h"
#include "screen/mode_indicator.h"

int port_number = 1;
OtpOutcome otp_outcome;

namespace {

void show_mode(void*, DeviceMode mode) {
    mode_state = mode == DeviceMode::run ? MODE_RUN : MODE_ERR;
    draw_mode_indicator();
}

void begin_run(void*) { hide_cursor(); }

void give_up_sum(void*, ZoneSum sum) {
    (sum == ZoneSum::otp ? otp_sum_valid : buffer_sum_valid) = false;
    draw_side_panel();
}

void show_progress(void*, uint16_t address) { progress_show(address); }

// A device operation reads no keys. What was typed meanwhile must not close its message
// box unseen, so a failure drops it first; a run that ends without a box keeps it, and
// those keys act afterwards, as the keyboard buffer kept them.
void show_failure(void*, const DeviceFault& fault) {
    char text[80];
    switch (fault.what) {
    case FAILURE_NO_ZONE: std::snprintf(text, sizeof text, "%s", NO_ZONE_MESSAGE); break;
    case FAILURE_NO_CONTACT: std::snprintf(text, sizeof text, "%s", NO_CONTACT_MESSAGE); break;
    case FAILURE_MISMATCH:
        std::snprintf(text, sizeof text, MISMATCH_MESSAGE, unsigned(fault.address), fault.buffer_byte, fault.chip_byte);
        break;
    case FAILURE_NOT_BLANK: std::snprintf(text, sizeof text, NOT_BLANK_MESSAGE, unsigned(fault.address), fault.chip_byte); break;
    // The screen's buffer always covers the chip; an image shorter than the zone is its bound.
    case FAILURE_BAD_ARGUMENT: std::snprintf(text, sizeof text, "%s", BAD_ADDRESS_MESSAGE); break;
    }
    discard_typed_ahead();
    error_box(text);
}

void end_run(void*) {
    mode_state = MODE_RDY;
    show_cursor();
    draw_mode_indicator();
}

void run_on_screen(OtpRun run) {
    // The port is named afresh by every connection; with no zone there is none.
    const bool zone = zone_defined(settings.zone_lower, settings.zone_upper);
    if (zone) port_number = settings.port + 1;
    ComLine& line = *com_line(port_number);
    const OtpJob job{
        .run = run,
        .zone_lower = settings.zone_lower,
        .zone_upper = settings.zone_upper,
        .memory_top = settings.memory_top,
        .options = settings.options,
        .image = CodeBuffer,
        .image_size = CODE_BUFFER_SIZE,
        .transport = serial_line_transport(line),
    };
    otp_outcome = run_otp(job, FULL_SCREEN_FACE);
    if (zone) com_error = line.error;
    otp_outcome.otp_sum.apply_to(otp_sum, otp_sum_valid);
    otp_outcome.buffer_sum.apply_to(buffer_sum, buffer_sum_valid);
}

}  // namespace

const DeviceFace FULL_SCREEN_FACE = {
    .context = nullptr,
    .mode_changed = show_mode,
    .run_begins = begin_run,
    .sum_given_up = give_up_sum,
    .progress = show_progress,
    .failure = show_failure,
    .run_ends = end_run,
    .stop_requested = nullptr,
    .idle = &CONSOLE_IDLE,
};

void blank_test() { run_on_screen(OtpRun::blank); }
void write_otp() { run_on_screen(OtpRun::write); }
void read_otp() { run_on_screen(OtpRun::read); }
void scan_otp(bool compare) { run_on_screen(compare ? OtpRun::compare : OtpRun::checksum); }
void otp_checksum() { scan_otp(false); }

void run_device_item(int item) {
    switch (item) {
    case ITEM_BLANK_TEST: blank_test(); break;
    case ITEM_WRITE_OTP: write_otp(); break;
    case ITEM_READ_OTP: read_otp(); break;
    case ITEM_COMPARE: scan_otp(true); break;
    case ITEM_BUFFER_CRC: buffer_checksum(); break;
    case ITEM_OTP_CRC: otp_checksum(); break;
    default: break;
    }
}

void otp_operations_reset_for_tests() {
    otp_outcome = OtpOutcome{};
    port_number = 1;
}
