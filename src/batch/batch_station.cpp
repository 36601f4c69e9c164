#include "batch/batch_station.h"

#include <cstdio>
#include <cstring>

#include "batch/batch_mode.h"
#include "batch/batch_texts.h"
#include "batch/prewrite_check.h"
#include "chip/chip_rules.h"
#include "engine/operation_timing.h"
#include "engine/otp_engine.h"
#include "chip/file_writer.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/printable_text.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/serial_ports.h"
#include "platform/serial_port.h"
#include "chip/code_image.h"

namespace {

constexpr double PROGRESS_INTERVAL = 0.05;  // seconds between redraws of the progress line
constexpr double EVENT_INTERVAL = 0.1;      // at most 10 progress events a second a station
constexpr int BAR_CELLS = 30;

const Settings& job_settings(const Station& st) { return st.run.job->settings; }

uint32_t zone_bytes(const Station& st) {
    return uint32_t(job_settings(st).zone_upper) - job_settings(st).zone_lower + 1;
}

// The next line on stderr starts at the left: the one-station progress line is ended.
void end_progress_line(Station& st) {
    if (!st.line_open) return;
    std::fputc('\n', stderr);
    st.line_open = false;
}

void draw_progress(Station& st, uint32_t done, bool final_draw) {
    const double now = monotonic_seconds();
    if (!final_draw && now - st.last_drawn < PROGRESS_INTERVAL) return;
    st.last_drawn = now;
    const uint32_t total = zone_bytes(st);
    const int cells = int(uint64_t(done) * BAR_CELLS / total);
    char bar[BAR_CELLS + 1];
    for (int i = 0; i < BAR_CELLS; ++i) bar[i] = i < cells ? '#' : '.';
    bar[BAR_CELLS] = 0;
    const double elapsed = now - st.started;
    const double left = done > 0 ? elapsed * (total - done) / done : 0;
    // The name is padded by letters, not bytes: a Cyrillic letter takes two.
    std::string name = st.step_name;
    size_t letters = 0;
    for (const char ch : name) letters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (letters < 12) name.append(12 - letters, ' ');
    std::fputc('\r', stderr);
    std::fputs(trf("%s [%s] %3u%% %5u/%u bytes  %d:%02d left ", name.c_str(), bar,
                   unsigned(uint64_t(done) * 100 / total), unsigned(done), unsigned(total), int(left) / 60,
                   int(left) % 60)
                   .c_str(),
               stderr);
    st.line_open = true;
}

// --- the face ----------------------------------------------------------------------

Station& of(void* context) { return *static_cast<Station*>(context); }

void show_nothing(void*) {}
void show_no_mode(void*, DeviceMode) {}
void show_no_sum(void*, ZoneSum) {}

void close_progress_line(void* context) {
    Station& st = of(context);
    std::lock_guard<std::mutex> hold(st.run.output);
    end_progress_line(st);
}

void show_progress(void* context, uint16_t address) {
    Station& st = of(context);
    // After a failure the full screen fills its bar; a line would read as done.
    if (st.failure_shown) return;
    const Settings& s = job_settings(st);
    const bool end = address > s.zone_upper;
    const uint32_t done = end ? zone_bytes(st) : uint32_t(address) - s.zone_lower + 1;
    const double now = monotonic_seconds();
    if (st.run.events.on && (end || now - st.last_event >= EVENT_INTERVAL)) {
        st.last_event = now;
        event_progress(st.run.events, st.port, st.op_name, done, zone_bytes(st));
    }
    std::lock_guard<std::mutex> hold(st.run.output);
    st.view.done = done;
    if (!st.run.several && !st.run.job->quiet && st.run.terminal) draw_progress(st, done, end);
}

void show_failure(void* context, const DeviceFault& fault) {
    Station& st = of(context);
    st.failure_shown = true;
    if (fault.what != FAILURE_NO_CONTACT) {
        station_say(st, failure_text(fault), true);
        return;
    }
    int error_number = 0;
    const std::string why = line_open_failure(*st.line, &error_number);
    // With several stations each line starts with its port already.
    std::string text = (st.run.several ? "" : std::string(station_path(st)) + ": ") + failure_text(fault);
    // The screen cannot say why the port did not open, or where the device went quiet;
    // this can.
    if (!why.empty()) {
        const std::string advice = port_open_advice(station_path(st), error_number);
        text += " (" + why + ")" + (advice.empty() ? "" : "; " + advice);
    }
    // Where the device went quiet is known only when the run is over.
    st.no_contact_text = text;
}

// The no-contact line the run left, with what its outcome adds.
void say_no_contact(Station& st, const OtpOutcome& outcome) {
    if (st.no_contact_text.empty()) return;
    std::string text = st.no_contact_text;
    st.no_contact_text.clear();
    if (outcome.result == OTP_CONTACT_LOST) text += " (" + trf("at %04X", unsigned(outcome.reached)) + ")";
    if (outcome.result == OTP_OPTIONS_FAILED) text += std::string(" (") + tr("the option bits were not confirmed") + ")";
    station_say(st, text, true);
}

bool stop_asked(void*) { return stop_signal() != 0; }

DeviceFace face_of(Station& st) {
    return {
        .context = &st,
        .mode_changed = show_no_mode,
        .run_begins = show_nothing,
        .sum_given_up = show_no_sum,
        .progress = show_progress,
        .failure = show_failure,
        .run_ends = close_progress_line,
        .stop_requested = stop_asked,
    };
}

// --- operations --------------------------------------------------------------------

const char* step_name(BatchStep step) {
    switch (step) {
    case BatchStep::blank: return tr("blank test");
    case BatchStep::write: return tr("write");
    case BatchStep::verify: return tr("verify");
    case BatchStep::read: return tr("read");
    case BatchStep::checksum: return tr("checksum");
    }
    return "";
}

// -v: where an operation goes and what it covers, before it starts ...
void verbose_before(Station& st, const BatchOperation& op) {
    const Settings& s = job_settings(st);
    std::string what = st.step_name;
    if (!op.file.empty()) what += " " + op.file;
    station_say(st,
                trf("%s: port %s, chip %s %s, zone %04X-%04X (%u bytes)", what.c_str(), station_path(st), chip_name(s.chip),
                    batch_topmark_word(s.chip, s.topmark).c_str(), s.zone_lower, s.zone_upper, unsigned(zone_bytes(st))),
                false);
}

// ... and how long it took, per byte of the zone.
void verbose_after(Station& st, const std::string& what, double took) {
    station_say(st, trf("%s: %.3f s, %.2f ms per byte", what.c_str(), took, took * 1000 / zone_bytes(st)), false);
}

OtpRun run_of(BatchStep step) {
    switch (step) {
    case BatchStep::blank: return OtpRun::blank;
    case BatchStep::write: return OtpRun::write;
    case BatchStep::verify: return OtpRun::compare;
    case BatchStep::read: return OtpRun::read;
    case BatchStep::checksum: return OtpRun::checksum;
    }
    return OtpRun::blank;
}

// Data found where the operation needed a blank chip: a blank test's, or a write's look
// before it burns anything.
bool found_not_blank(const OtpOutcome& outcome, BatchStep step) {
    return outcome.result == OTP_MISMATCH && (step == BatchStep::blank || outcome.not_blank);
}

// The result word of the events for an outcome.
const char* event_result_of(const OtpOutcome& outcome, BatchStep step) {
    switch (outcome.result) {
    case OTP_PASSED: return "passed";
    case OTP_MISMATCH: return found_not_blank(outcome, step) ? "not-blank" : "mismatch";
    case OTP_OPTIONS_FAILED: return "option-failed";
    case OTP_STOPPED: return "stopped";
    case OTP_BAD_ARGUMENT: return "bad-argument";
    case OTP_NO_ZONE:
    case OTP_NO_CONTACT:
    case OTP_CONTACT_LOST: return "no-contact";
    }
    return "no-contact";
}

TimedOperation timed_of(BatchStep step) {
    switch (step) {
    case BatchStep::blank: return TimedOperation::blank;
    case BatchStep::write: return TimedOperation::write;
    case BatchStep::verify: return TimedOperation::verify;
    case BatchStep::read: return TimedOperation::read;
    case BatchStep::checksum: return TimedOperation::checksum;
    }
    return TimedOperation::blank;
}

// The seconds a chip's operations take behind an FTDI adapter whose timer is at `ms`.
double chip_seconds(const BatchJob& job, int ms) {
    const Settings& s = job.settings;
    const auto times = predict_operations(modelled_line_times(ftdi_model(ms)), s.zone_lower, s.zone_upper, s.options != 0);
    double total = 0;
    for (const BatchOperation& op : job.operations)
        for (const OperationTime& t : times)
            if (t.operation == timed_of(op.step)) total += t.predicted_s;
    return total;
}

// An adapter whose latency timer the open could not set to 1 ms holds every answer: said
// once a station, with what it costs and the fix (the doctor's).
void say_latency_cost(Station& st) {
    const ComLine& line = *st.line;
    if (st.latency_said || line.latency_found_ms <= LATENCY_TIMER_WANTED_MS || line.latency_lowered) return;
    st.latency_said = true;
    const BatchJob& job = *st.run.job;
    station_say(st,
                trf("%s: latency timer %d ms and not settable by this user: each chip takes about %.1f s instead of "
                    "%.1f s at %d ms; fix: echo %d | sudo tee %s (until unplugged; torvek --doctor gives the udev rule "
                    "that keeps it)",
                    station_path(st), line.latency_found_ms, chip_seconds(job, line.latency_found_ms),
                    chip_seconds(job, LATENCY_TIMER_WANTED_MS), LATENCY_TIMER_WANTED_MS, LATENCY_TIMER_WANTED_MS,
                    line.latency_path.c_str()),
                true);
}

}  // namespace

Station::Station(BatchRun& r, size_t i, const std::string& p, const std::string& path) : run(r), index(i), port(p) {
    // COM1 and COM2 are the environment's ttys; any other name is the tty itself.
    const int com = com_port_number(path);
    line = std::make_unique<ComLine>(com ? com : int(i) + 1, com ? std::string() : path);
    images = run.files->images;
    buffer.assign(CODE_BUFFER_SIZE, 0xFF);
    view.port = p;
    view.total = zone_bytes(*this);
}

Station::~Station() = default;

const char* station_path(const Station& st) { return line_path(*st.line); }

void station_hold(Station& st, bool hold) { line_hold(*st.line, hold); }

void station_say(Station& st, const std::string& text, bool error) {
    std::lock_guard<std::mutex> hold(st.run.output);
    if (st.run.board) {
        // The board shows how each operation went; what went wrong is said below it after
        // the round, since the board would overwrite it now.
        if (error) st.messages.push_back(text);
        return;
    }
    end_progress_line(st);
    if (!error && st.run.job->quiet) return;
    const std::string port = st.run.several ? st.port + ": " : "";
    std::fprintf(stderr, "%s%s\n", error ? "torvek: " : "", printable_text(port + text).c_str());
}

namespace {

// The operation's word in the log ("mismatch@0123"); sets the chip's exit code on a failure.
std::string result_word(const OtpOutcome& outcome, BatchStep step, ChipResult& chip) {
    switch (outcome.result) {
    case OTP_PASSED: return "passed";
    case OTP_NO_ZONE: chip.code = EXIT_BAD_ARGUMENTS; return "no-zone";
    case OTP_BAD_ARGUMENT: chip.code = EXIT_BAD_ARGUMENTS; return "bad-argument";
    case OTP_NO_CONTACT: chip.code = EXIT_NO_CONTACT; return "no-contact";
    case OTP_CONTACT_LOST: chip.code = EXIT_NO_CONTACT; return "no-contact@" + hex_word(outcome.reached);
    case OTP_OPTIONS_FAILED: chip.code = EXIT_NO_CONTACT; return "option-failed";
    case OTP_MISMATCH:
        chip.code = EXIT_CHIP_DIFFERS;
        return (found_not_blank(outcome, step) ? "not-blank@" : "mismatch@") + hex_word(outcome.reached);
    case OTP_STOPPED:
        chip.stopped = true;
        chip.code = 128 + stop_signal();
        return "stopped@" + hex_word(outcome.reached);
    }
    return "";
}

// What a passed read or checksum got must also reach its file or standard output: nullptr,
// or what was not kept.
const char* keep_what_the_chip_gave(Station& st, size_t i, uint16_t otp_sum) {
    const BatchJob& job = *st.run.job;
    const BatchOperation& op = job.operations[i];
    const Settings& s = job.settings;
    if (op.step == BatchStep::read) {
        // A later --verify of this file compares the chip with what was just read.
        for (size_t j = i + 1; j < job.operations.size(); ++j)
            if (st.run.files->read_source[j] == int(i)) std::memcpy(st.images[j].data(), st.buffer.data(), CODE_BUFFER_SIZE);
        // Several stations each read their own chip: each into a file of its own.
        const std::string file = batch_read_file_name(job, op.file, st.index);
        const char* m = nullptr;
        {
            std::lock_guard<std::mutex> hold(st.run.saving);
            m = write_code_file(file.c_str(), batch_file_format(job, op.file), s.zone_lower, s.zone_upper,
                                st.buffer.data());
        }
        if (!m) return nullptr;
        station_say(st, file + ": " + operator_text(m), true);
        st.chip.results += ",file-error";
        return tr("the file was not written");
    }
    if (op.step == BatchStep::checksum && !st.run.events.on) {
        std::string why;
        std::string line = hex_word(otp_sum);
        if (st.run.several) line = printable_word(st.port) + " " + line;
        bool written = false;
        {
            // A port near PATH_MAX makes the line longer than a pipe takes at once.
            std::lock_guard<std::mutex> hold(st.run.events.writing);
            written = write_standard_output(line + "\n", why);
        }
        if (written) return nullptr;
        station_say(st, trf("checksum: standard output: %s", why.c_str()), true);
        st.chip.results += ",output-error";
        return tr("its line was not written");
    }
    return nullptr;
}

// The operation's line on stderr.
void say_how_it_went(Station& st, const std::string& what, const OtpOutcome& outcome, const char* not_kept,
                     double took) {
    const Settings& s = st.run.job->settings;
    if (not_kept)
        station_say(st, trf("%s: failed: the chip was read, but %s", what.c_str(), not_kept), false);
    else if (outcome.result == OTP_PASSED)
        station_say(st,
                    trf("%s: passed (%04X-%04X, %u bytes, %.2f s)", what.c_str(), s.zone_lower, s.zone_upper,
                        unsigned(zone_bytes(st)), took),
                    false);
    else if (outcome.result == OTP_STOPPED)
        station_say(st, trf("%s: stopped at %04X", what.c_str(), unsigned(outcome.reached)), false);
    else if (outcome.not_blank)
        station_say(st,
                    trf("%s: failed: the chip already holds data (not-blank@%04X); nothing was written", what.c_str(),
                        unsigned(outcome.reached)),
                    false);
    else
        station_say(st, trf("%s: failed", what.c_str()), false);
}

// Whether a write's outcome put the cells at ADDRESS and ADDRESS+1 (the serial number's)
// on the chip, even in part: a mismatch or a lost contact at an address had sent its
// byte, a stop had sent the bytes below its address, and the option bits come after
// every code byte.
bool wrote_cells_at(const OtpOutcome& outcome, uint16_t address) {
    switch (outcome.result) {
    case OTP_PASSED:
    case OTP_OPTIONS_FAILED: return true;
    case OTP_MISMATCH:
    case OTP_CONTACT_LOST: return outcome.write_begun && outcome.reached >= address;
    case OTP_STOPPED: return outcome.write_begun && outcome.reached > address;
    case OTP_NO_ZONE:
    case OTP_NO_CONTACT:
    case OTP_BAD_ARGUMENT: return false;
    }
    return true;
}

// In a loop the chip in the socket may be one already written; unless a blank test
// before the write looks at it anyway, the write looks at a sample of its cells first.
bool looks_before_writing(const BatchJob& job, size_t write_index) {
    if (!job.repeat && job.serial_file.empty()) return false;
    for (size_t j = 0; j < write_index; ++j)
        if (job.operations[j].step == BatchStep::blank) return false;
    return true;
}

}  // namespace

bool serial_used(const ChipResult& chip) { return chip.code == 0 || chip.serial_written; }

void run_station_chip(Station& st) {
    const BatchJob& job = *st.run.job;
    const Settings& s = job.settings;
    ChipResult& chip = st.chip;
    chip = ChipResult{};
    uint16_t otp_sum = 0;
    bool otp_sum_valid = false;
    bool failed = false;
    bool stopped_before = false;  // a stop came between the last operation and this one
    for (size_t i = 0; i < job.operations.size(); ++i) {
        const BatchOperation& op = job.operations[i];
        chip.results += std::string(" ") + batch_step_word(op.step) + "=";
        if (failed) {
            chip.results += stopped_before ? "stopped" : "not-run";
            stopped_before = false;
            continue;
        }
        if (op.step == BatchStep::write || op.step == BatchStep::verify) {
            std::memcpy(st.buffer.data(), st.images[i].data(), CODE_BUFFER_SIZE);
            if (st.serial) {
                st.buffer[job.serial_address] = uint8_t(*st.serial >> 8);
                st.buffer[job.serial_address + 1] = uint8_t(*st.serial);
            }
        }
        st.step_name = step_name(op.step);
        st.op_name = batch_step_word(op.step);
        if (job.verbose) verbose_before(st, op);
        st.started = monotonic_seconds();
        st.last_drawn = st.last_event = -1;
        st.failure_shown = false;
        st.no_contact_text.clear();
        {
            std::lock_guard<std::mutex> hold(st.run.output);
            st.view.state = StationState::running;
            st.view.operation = st.op_name;
            st.view.done = 0;
            st.view.serial = st.serial;
        }
        std::vector<uint16_t> look_at;
        if (op.step == BatchStep::write && looks_before_writing(job, i)) {
            std::optional<uint16_t> serial_cells;
            if (st.serial) serial_cells = job.serial_address;
            look_at = prewrite_cells(s.zone_lower, s.zone_upper, st.buffer.data(), serial_cells);
        }
        const OtpJob otp_job{
            .run = run_of(op.step),
            .zone_lower = s.zone_lower,
            .zone_upper = s.zone_upper,
            .memory_top = s.memory_top,
            .options = s.options,
            .image = st.buffer.data(),
            .image_size = uint32_t(st.buffer.size()),
            .transport = serial_line_transport(*st.line),
            .blank_first = look_at.data(),
            .blank_first_count = uint32_t(look_at.size()),
        };
        const OtpOutcome outcome = run_otp(otp_job, face_of(st));
        say_latency_cost(st);
        say_no_contact(st, outcome);
        outcome.otp_sum.apply_to(otp_sum, otp_sum_valid);
        const double took = monotonic_seconds() - st.started;
        const OtpResult result = outcome.result;
        if (result == OTP_STOPPED) chip.stopped_at = outcome.reached;
        if (op.step == BatchStep::write && st.serial && wrote_cells_at(outcome, job.serial_address))
            chip.serial_written = true;
        std::string what = st.step_name;
        if (!op.file.empty()) what += " " + op.file;
        const std::string word = result_word(outcome, op.step, chip);
        chip.results += word;
        const char* event_word = event_result_of(outcome, op.step);
        const char* not_kept = result == OTP_PASSED ? keep_what_the_chip_gave(st, i, otp_sum) : nullptr;
        if (not_kept) {
            chip.code = EXIT_FILE_FAILED;
            event_word = "file-error";
        }
        if (chip.code != 0 && chip.reason.empty()) chip.reason = not_kept ? "file-error" : word;
        std::optional<uint16_t> at;
        if (result != OTP_PASSED || not_kept) at = uint16_t(outcome.reached);
        std::optional<uint16_t> sum;
        if (op.step == BatchStep::checksum && result == OTP_PASSED) sum = otp_sum;
        event_result(st.run.events, st.port, st.op_name, event_word, at, took, sum);
        say_how_it_went(st, what, outcome, not_kept, took);
        if (job.verbose) verbose_after(st, what, took);
        // A stop signal that came during the last exchange or after the run: no further
        // operation starts. After the last one nothing is left undone: the chip is what
        // its operations made it.
        if (stop_signal() && !chip.stopped && chip.code == 0 && i + 1 < job.operations.size()) {
            chip.stopped = true;
            chip.code = 128 + stop_signal();
            stopped_before = true;
        }
        if (chip.code != 0) failed = true;
    }
    if (chip.stopped && chip.reason.empty()) chip.reason = "stopped";
    if (otp_sum_valid) chip.crc_otp = otp_sum;
    chip.results += " crc_otp=" + (otp_sum_valid ? hex_word(otp_sum) : std::string("----"));
}

std::string station_log_line(const Station& st) {
    const BatchJob& job = *st.run.job;
    const Settings& s = job.settings;
    std::string line = "port=" + batch_log_text(station_path(st));
    if (!st.usb_serial.empty()) line += " usb_serial=" + batch_log_text(st.usb_serial);
    // The host too: several benches' logs read together tell their stations apart.
    line += " time=" + local_iso_time() + " host=" + batch_log_text(host_name()) + " chip=" + chip_name(s.chip) +
            " topmark=" + batch_log_text(batch_topmark_word(s.chip, s.topmark)) + " options=" + hex_byte(s.options) +
            " zone=" + hex_word(s.zone_lower) + "-" + hex_word(s.zone_upper);
    line += st.run.files->firmware_fields + st.run.files->project_fields;
    // What no argument set came from TORVEK.CFG: which settings, and which file.
    std::string from_file;
    for (const std::string& name : batch_settings_from_file(job)) from_file += (from_file.empty() ? "" : ",") + name;
    if (!from_file.empty()) line += " settings_cfg=" + from_file + ":" + batch_log_text(job.settings_file);
    // A number that never reached the chip goes to the next one: the line must not claim it.
    if (st.serial) line += (serial_used(st.chip) ? " serial=" : " serial_unused=") + std::to_string(*st.serial);
    return line + st.chip.results;
}
