#include "app/batch_preflight.h"

#include <algorithm>
#include <cstdio>

#include "app/batch_events.h"
#include "app/batch_mode.h"
#include "app/batch_texts.h"
#include "state/settings.h"
#include "state/code_buffer.h"
#include "files/file_reader.h"
#include "files/hex_reader.h"
#include "platform/messages.h"
#include "platform/file_io.h"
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

// The tty a --port stands for: COM1 and COM2 are the environment's.
std::string port_tty(const std::string& port) {
    const int com = batch_com_number(port);
    return com ? com_port_path(com) : port;
}

// Each station its own programmer: two stations on one port would share its chip.
bool ports_apart(const BatchJob& job, Preflight& p) {
    for (size_t i = 0; i < job.ports.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
            const std::string a = port_tty(job.ports[k]), b = port_tty(job.ports[i]);
            if (a == b || file_same(a.c_str(), b.c_str()))
                return fail(p, EXIT_BAD_ARGUMENTS,
                            trf("--port %s and --port %s are the same port", job.ports[k].c_str(), job.ports[i].c_str()));
        }
    return true;
}

// The log is only appended to: never one of the files the run reads or writes.
bool log_apart(const BatchJob& job, Preflight& p) {
    for (const auto& [name, file] : {std::pair{"--log", job.log}, std::pair{"--serial-file", job.serial_file}}) {
        if (file.empty()) continue;
        for (const auto& op : job.operations)
            if (!op.file.empty() && !is_standard_stream(op.file) && file_same(file.c_str(), op.file.c_str()))
                return fail(p, EXIT_BAD_ARGUMENTS,
                            trf("%s %s is also the file of %s %s", name, file.c_str(), option_of(op.step), op.file.c_str()));
    }
    if (!job.log.empty() && !job.serial_file.empty() && file_same(job.log.c_str(), job.serial_file.c_str()))
        return fail(p, EXIT_BAD_ARGUMENTS, trf("--log and --serial-file name one file: %s", job.log.c_str()));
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

bool outputs_writable(const BatchJob& job, Preflight& p) {
    std::string why;
    if (!job.log.empty() && !file_check_appendable(job.log.c_str(), why))
        return fail(p, EXIT_FILE_FAILED, trf("%s: the log cannot be appended to (%s)", job.log.c_str(), why.c_str()));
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
    if (!ports_apart(job, p) || !log_apart(job, p)) return p;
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
        if (!load_image(job, op, p.images[i], p) || !serial_free(job, op, p.images[i], p)) return p;
        if (!firmware || (op.step == BatchStep::write && firmware->step != BatchStep::write)) {
            firmware = &op;
            p.firmware_file = op.file;
            p.firmware_sum = image_sum(p.images[i], job.settings.zone_lower, job.settings.zone_upper);
            p.firmware_fields = " fw=" + batch_log_text(op.file) + " fw_sum=" + hex_word(*p.firmware_sum);
        }
    }
    outputs_writable(job, p);
    return p;
}
