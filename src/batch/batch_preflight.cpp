#include "batch/batch_preflight.h"

#include <algorithm>
#include <cstdio>

#include "batch/batch_events.h"
#include "batch/batch_mode.h"
#include "batch/batch_texts.h"
#include "batch/port_listing.h"
#include "chip/settings.h"
#include "chip/code_image.h"
#include "chip/file_reader.h"
#include "chip/hex_reader.h"
#include "platform/messages.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace {

constexpr uint8_t ERASED = 0xFF;  // what an unprogrammed OTP byte reads

std::string zone_text(const Settings& s) { return hex_word(s.zone_lower) + "-" + hex_word(s.zone_upper); }

bool fail(Preflight& p, int code, const std::string& message) {
    p.code = code;
    p.message = message;
    return false;
}

bool takes_file_in(BatchStep step) { return step == BatchStep::write || step == BatchStep::verify; }

const char* option_of(BatchStep step) {
    return step == BatchStep::write ? "--write" : step == BatchStep::verify ? "--verify" : "--read";
}

// Standard output closed at start (`>&-`) is /dev/null now: what an operation prints there
// would be lost while the run passes.
bool output_open(const BatchJob& job, Preflight& p) {
    if (!standard_output_closed_at_start()) return true;
    const char* needs = job.json ? "--json" : nullptr;
    for (const auto& op : job.operations) {
        if (op.step == BatchStep::checksum) needs = "--checksum";
        if (op.step == BatchStep::read && is_standard_stream(op.file)) needs = "--read -";
    }
    if (!needs) return true;
    return fail(p, EXIT_BAD_ARGUMENTS, trf("standard output is closed: %s prints there", needs));
}

// The device a --port stands for: COM1 and COM2 are the environment's, which may name an
// adapter by its USB serial number; a name that leads nowhere stays as it is (its station
// says why it did not open).
std::string port_device(const std::string& port) {
    std::string path = port;
    if (const int com = com_port_number(port)) path = com_port_path(com);
    std::string resolved = path, ignored;
    return resolve_port_name(resolved, ignored) ? resolved : path;
}

// Each station its own programmer: two stations on one port would share its chip, under
// whatever names (COMn, usb:SERIAL, a link, a by-id name) the port was given.
bool ports_apart(const BatchJob& job, Preflight& p) {
    std::vector<std::string> devices;
    for (const std::string& port : job.ports) devices.push_back(port_device(port));
    const std::vector<std::string>& names = job.ports_given.size() == job.ports.size() ? job.ports_given : job.ports;
    for (size_t i = 0; i < job.ports.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
            const std::string &a = devices[k], &b = devices[i];
            if (a != b && !file_same(a.c_str(), b.c_str())) continue;
            const std::string device = file_full_path(b.c_str());
            return fail(p, EXIT_BAD_ARGUMENTS,
                        trf("--port %s and --port %s are the same port", names[k].c_str(), names[i].c_str()) +
                            (device == names[k] && device == names[i] ? "" : " (" + device + ")"));
        }
    return true;
}

// A file of the run, read or written: what names it in a message, and its path.
struct RunFile {
    std::string what;  // "--write fw.hex", "--read back.hex (station 2: back-2.hex)", "TORVEK.CFG"
    std::string path;
    bool output = false;
    bool record = false;  // the log, the journal, the trace: only appended to
};

// Every file the run reads (but those an earlier --read of the run stands for) and every
// one it writes, each --read as each station names it.
std::vector<RunFile> run_files(const BatchJob& job) {
    std::vector<RunFile> files;
    if (!job.settings_file.empty()) files.push_back({"TORVEK.CFG", job.settings_file});
    for (size_t i = 0; i < job.operations.size(); ++i) {
        const BatchOperation& op = job.operations[i];
        if (!takes_file_in(op.step) || is_standard_stream(op.file)) continue;
        bool read_here = false;
        for (size_t k = 0; k < i && op.step == BatchStep::verify; ++k)
            read_here = read_here || (job.operations[k].step == BatchStep::read &&
                                      file_same(job.operations[k].file.c_str(), op.file.c_str()));
        if (!read_here) files.push_back({std::string(option_of(op.step)) + " " + op.file, op.file});
    }
    const size_t stations = std::max<size_t>(job.ports.size(), 1);
    for (const auto& op : job.operations)
        for (size_t station = 0; op.step == BatchStep::read && !is_standard_stream(op.file) && station < stations;
             ++station) {
            const std::string file = batch_read_file_name(job, op.file, station);
            const std::string named = file == op.file ? "" : trf(" (station %zu: %s)", station + 1, file.c_str());
            files.push_back({"--read " + op.file + named, file, true});
        }
    // With -vv the trace goes to stderr, not to TORVEK_TRACE.
    const std::string trace = job.verbose >= 2 ? "" : com_trace_file();
    for (const auto& [name, file] : {std::pair<std::string, std::string>{"--log", job.log},
                                     {"--serial-file", job.serial_file},
                                     {"TORVEK_TRACE", trace}})
        if (!file.empty()) files.push_back({name + " " + file, file, true, true});
    return files;
}

// No output is another file of the run, as the stations will name them: a read-back saved
// over the journal or the log, the log appended to the firmware. Devices and FIFOs keep
// nothing, so two outputs may share one (the log and the trace on /dev/stderr).
bool outputs_apart(const BatchJob& job, Preflight& p) {
    const std::vector<RunFile> files = run_files(job);
    for (size_t i = 0; i < files.size(); ++i) {
        const RunFile& out = files[i];
        if (!out.output || file_is_stream(out.path.c_str())) continue;
        for (size_t k = 0; k < i; ++k) {
            const RunFile& other = files[k];
            if (!file_same(out.path.c_str(), other.path.c_str())) continue;
            if (out.record && other.record) {
                const std::string a = other.what.substr(0, other.what.find(' '));
                const std::string b = out.what.substr(0, out.what.find(' '));
                return fail(p, EXIT_BAD_ARGUMENTS,
                            trf("%s and %s name one file: %s", a.c_str(), b.c_str(), out.path.c_str()));
            }
            return fail(p, EXIT_BAD_ARGUMENTS, trf("%s is also the file of %s", out.what.c_str(), other.what.c_str()));
        }
    }
    return true;
}

// A firmware file: read by the rules chosen, then it must fit the zone: some byte inside it,
// and nothing but FFh outside it (which the write would silently leave out).
bool load_image(const BatchJob& job, const BatchOperation& op, std::vector<uint8_t>& image, Preflight& p) {
    const Settings& s = job.settings;
    image.assign(CODE_BUFFER_SIZE, ERASED);  // as the buffer starts
    std::vector<uint8_t> covered(CODE_BUFFER_SIZE, 0);
    std::string message;
    int line = 0;
    if (!read_code_file_noting(op.file.c_str(), image.data(), s.memory_top, batch_file_format(job, op.file),
                               batch_file_base(job),
                               !job.lenient, covered.data(), message, line))
        return fail(p, EXIT_FILE_FAILED, op.file + (line ? ":" + std::to_string(line) : "") + ": " + operator_text(message));
    int first = -1, last = -1, outside = -1;
    bool inside = false;
    for (int a = 0; a < CODE_BUFFER_SIZE; ++a) {
        if (!covered[a]) continue;
        if (first < 0) first = a;
        last = a;
        const bool in_zone = a >= s.zone_lower && a <= s.zone_upper;
        inside = inside || in_zone;
        if (!in_zone && image[a] != ERASED && outside < 0) outside = a;
    }
    if (first < 0)
        return fail(p, EXIT_FILE_FAILED,
                    trf("%s: no data in the zone %s (the file sets no byte)", op.file.c_str(), zone_text(s).c_str()));
    const std::string range = hex_word(uint32_t(first)) + "-" + hex_word(uint32_t(last));
    if (!inside)
        return fail(p, EXIT_FILE_FAILED, trf("%s: no data in the zone %s (the file's data lie at %s)", op.file.c_str(),
                                             zone_text(s).c_str(), range.c_str()));
    if (outside >= 0) {
        const bool binary = batch_file_format(job, op.file) == FORMAT_BINARY;
        return fail(p, EXIT_BAD_ARGUMENTS,
                    trf("%s: data at %s reach outside the zone %s (%04X holds %02X); give the zone the file needs (%s)",
                        op.file.c_str(), range.c_str(), zone_text(s).c_str(), unsigned(outside), image[size_t(outside)],
                        binary ? "--zone, --base" : "--zone"));
    }
    return true;
}

// The serial number replaces two bytes of the image: they must be free (FFh) in a --write file.
bool serial_free(const BatchJob& job, const BatchOperation& op, const std::vector<uint8_t>& image, Preflight& p) {
    if (!job.serial || op.step != BatchStep::write) return true;
    for (uint32_t a = job.serial_address; a <= uint32_t(job.serial_address) + 1; ++a)
        if (image[a] != ERASED) {
            return fail(p, EXIT_BAD_ARGUMENTS,
                        trf("--serial %04X: %s sets %04X to %02X; the serial number would replace code", job.serial_address,
                            op.file.c_str(), unsigned(a), image[a]));
        }
    return true;
}

// A project burns its own firmware: a --write or --verify of another file would change or
// check something else than what it fixes.
bool project_firmware_only(const BatchJob& job, const BatchOperation& op, Preflight& p) {
    if (job.project.empty() || !takes_file_in(op.step) || file_same(op.file.c_str(), job.project_firmware.c_str()))
        return true;
    return fail(p, EXIT_BAD_ARGUMENTS,
                trf("%s %s contradicts the project %s, whose firmware is %s", option_of(op.step), op.file.c_str(),
                    job.project.c_str(), job.project_firmware.c_str()));
}

// --expect-sum (a project's fw_sum): the file is the firmware meant, before any byte is burnt.
bool sum_expected(const BatchJob& job, const BatchOperation& op, const std::vector<uint8_t>& image, Preflight& p) {
    if (!job.expect_sum_given) return true;
    const Settings& s = job.settings;
    const uint16_t sum = image_sum(image, s.zone_lower, s.zone_upper);
    if (sum == job.expect_sum) return true;
    const std::string file = op.file, zone = zone_text(s);
    return fail(p, EXIT_BAD_ARGUMENTS,
                job.project.empty()
                    ? trf("%s: fw_sum %04X over the zone %s, but --expect-sum %04X: not the firmware expected; "
                          "nothing written",
                          file.c_str(), unsigned(sum), zone.c_str(), unsigned(job.expect_sum))
                    : trf("%s: fw_sum %04X over the zone %s, but the project %s gives %04X: not the firmware "
                          "expected; nothing written",
                          file.c_str(), unsigned(sum), zone.c_str(), job.project.c_str(), unsigned(job.expect_sum)));
}

bool outputs_writable(const BatchJob& job, Preflight& p) {
    std::string why;
    if (!job.log.empty() && !file_check_appendable(job.log.c_str(), why))
        return fail(p, EXIT_FILE_FAILED, trf("%s: the log cannot be appended to (%s)", job.log.c_str(), why.c_str()));
    // A trace that cannot be opened is skipped as it always was, but none goes where the
    // rule for written files forbids, and the run says so before it starts.
    const std::string trace = job.verbose >= 2 ? "" : com_trace_file();
    if (!trace.empty() && !file_check_not_planted(trace.c_str(), why))
        return fail(p, EXIT_FILE_FAILED, "TORVEK_TRACE " + trace + ": " + why);
    for (const auto& op : job.operations)
        for (size_t station = 0; op.step == BatchStep::read && station < std::max<size_t>(job.ports.size(), 1); ++station) {
            const std::string file = batch_read_file_name(job, op.file, station);
            if (!is_standard_stream(file) && !file_check_creatable(file.c_str(), why))
                return fail(p, EXIT_FILE_FAILED, file + ": " + operator_text(NO_ACCESS_MESSAGE) + " (" + why + ")");
        }
    return true;
}

}  // namespace

uint16_t image_sum(const std::vector<uint8_t>& image, uint16_t lower, uint16_t upper) {
    uint16_t sum = 0;
    for (uint32_t a = lower; a <= upper; ++a) sum = uint16_t(sum + image[a]);
    return sum;
}

Preflight batch_preflight(const BatchJob& job) {
    Preflight p;
    if (!output_open(job, p) || !ports_apart(job, p) || !outputs_apart(job, p)) return p;
    p.images.assign(job.operations.size(), {});
    p.read_source.assign(job.operations.size(), -1);
    const BatchOperation* firmware = nullptr;
    for (size_t i = 0; i < job.operations.size(); ++i) {
        const BatchOperation& op = job.operations[i];
        if (!takes_file_in(op.step)) continue;
        if (op.step == BatchStep::verify) {
            for (size_t k = 0; k < i; ++k)
                if (job.operations[k].step == BatchStep::read && !is_standard_stream(op.file) &&
                    file_same(job.operations[k].file.c_str(), op.file.c_str()))
                    p.read_source[i] = int(k);
            if (p.read_source[i] >= 0) {
                p.images[i].assign(CODE_BUFFER_SIZE, ERASED);
                continue;
            }
        }
        if (!project_firmware_only(job, op, p) || !load_image(job, op, p.images[i], p) ||
            !serial_free(job, op, p.images[i], p) || !sum_expected(job, op, p.images[i], p))
            return p;
        if (!firmware || (op.step == BatchStep::write && firmware->step != BatchStep::write)) {
            firmware = &op;
            p.firmware_file = op.file;
            p.firmware_sum = image_sum(p.images[i], job.settings.zone_lower, job.settings.zone_upper);
            p.firmware_fields = " fw=" + batch_log_text(op.file) + " fw_sum=" + hex_word(*p.firmware_sum);
        }
    }
    if (!job.project.empty()) {
        char sum[9];
        std::snprintf(sum, sizeof sum, "%08X", unsigned(job.project_sum));
        p.project_fields = " project=" + batch_log_text(job.project) + " project_sum=" + sum;
        if (!job.series.empty()) p.project_fields += " series=" + batch_log_text(job.series);
    }
    outputs_writable(job, p);
    return p;
}
