#include "batch/batch_args.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "batch/batch_texts.h"
#include "engine/device_protocol.h"
#include "chip/chip_rules.h"
#include "chip/hex_digits.h"
#include "chip/hex_reader.h"
#include "chip/names.h"
#include "chip/srec.h"
#include "platform/messages.h"

const char* const OPTION_NAMES[6] = {
    "eprom-test-dsb", "rc-oscillator", "eprom-protect", "auto-latch-dsb", "low-emi", "wdt-enable",
};

namespace {


// One to four hexadecimal digits, nothing else.
bool parse_hex(const std::string& text, uint16_t& value) {
    unsigned v;
    if (text.empty() || !hex_digits_exact(text, text.size(), v) || text.size() > 4) return false;
    value = uint16_t(v);
    return true;
}

bool parse_decimal(const std::string& text, uint16_t& value) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 0xFFFF) return false;
    value = uint16_t(v);
    return true;
}

std::string trimmed(const char* text) {
    std::string s = text;
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string batch_topmark_word(int chip, int topmark) {
    const char* name = topmark_name(chip, topmark);
    return name ? trimmed(name) : "?";
}

namespace {

std::string topmarks_of(int chip) {
    std::string list;
    for (int t = 0; t < topmark_count(chip); ++t) list += (t ? ", " : "") + trimmed(topmark_name(chip, t));
    return list;
}

// The option byte from HEX or a comma list of names; false with the hint.
bool parse_options(const std::string& text, const Settings& s, uint16_t& options, std::string& hint) {
    uint16_t bits = 0;
    if (text.size() <= 2 && parse_hex(text, bits)) {
        // Every bit must be one of an offered row.
        for (int row = 0; row < OPTION_ROWS; ++row)
            if (option_row_available(s, row)) bits = uint16_t(bits & ~option_bit[row]);
        if (bits != 0) {
            hint = trf("--options %s: bits the %s %s does not offer", text.c_str(), chip_name(s.chip),
                       trimmed(topmark_name(s.chip, s.topmark)).c_str());
            return false;
        }
        parse_hex(text, options);
        return true;
    }
    options = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int row = -1;
        for (int r = 0; r < OPTION_ROWS; ++r)
            if (same_name_any_case(name, OPTION_NAMES[r])) row = r;
        if (row < 0) {
            std::string names;
            for (int r = 0; r < OPTION_ROWS; ++r) names += std::string(r ? ", " : "") + OPTION_NAMES[r];
            hint = trf("--options: unknown option '%s' (%s, or HEX)", name.c_str(), names.c_str());
            return false;
        }
        if (!option_row_available(s, row)) {
            hint = trf("--options: the %s %s does not offer %s", chip_name(s.chip),
                       trimmed(topmark_name(s.chip, s.topmark)).c_str(), OPTION_NAMES[row]);
            return false;
        }
        options = uint16_t(options | option_bit[row]);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

}  // namespace

std::vector<std::string> batch_settings_from_file(const BatchJob& job) {
    std::vector<std::string> names;
    if (job.settings_file.empty()) return names;
    if (!job.chip_given) names.push_back("chip");
    if (!job.chip_given && !job.topmark_given) names.push_back("topmark");
    if (!job.chip_given && !job.zone_given) names.push_back("zone");
    if (!job.options_given) names.push_back("options");
    if (job.ports.empty()) names.push_back("port");
    return names;
}

const char* batch_step_word(BatchStep step) {
    switch (step) {
    case BatchStep::blank: return "blank";
    case BatchStep::write: return "write";
    case BatchStep::verify: return "verify";
    case BatchStep::read: return "read";
    case BatchStep::checksum: return "checksum";
    }
    return "";
}

std::string batch_read_file_name(const BatchJob& job, const std::string& file, size_t index) {
    if (job.ports.size() <= 1) return file;
    const size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = file.size();
    return file.substr(0, dot) + "-" + std::to_string(index + 1) + file.substr(dot);
}

uint16_t batch_file_format(const BatchJob& job, const std::string& file) {
    const int by_name = srec_format_by_extension(file_extension(file));
    // --format srec keeps the address size the name asks for (.s28, .s37).
    if (job.format == FORMAT_SREC_S19) return by_name >= 0 ? uint16_t(by_name) : FORMAT_SREC_S19;
    if (job.format != FORMAT_BY_NAME) return uint16_t(job.format);
    return code_file_format_by_name(file);
}

bool is_standard_stream(const std::string& file) { return file == STANDARD_STREAM; }

uint16_t batch_file_base(const BatchJob& job) { return job.base_given ? job.base : job.settings.zone_lower; }

namespace {

// How an option's argument is taken: none, a value, or a file name (a value that may not be empty).
enum class Takes { nothing, value, file };
// Operations run in the order given and may repeat; each --port is one more station; each
// -v adds detail; every other option is a setting, given once (or again with the same value).
enum class Kind { operation, station, counted, setting };

using Apply = bool (*)(BatchJob& job, const std::string& value, std::string& hint);

struct ArgOption {
    const char* name;
    const char* short_name;  // "-h", or nullptr
    Takes takes;
    Kind kind;
    Apply apply;
};

bool add_operation(BatchJob& job, BatchStep step, const std::string& file) {
    job.operations.push_back({step, file});
    return true;
}

bool apply_chip(BatchJob& job, const std::string& value, std::string& hint) {
    std::string c = value;
    if (c.size() == 3) c = "Z86" + c;
    for (int k = 0; k < 3; ++k)
        if (same_name_any_case(c, chip_name(uint16_t(k)))) {
            select_chip(job.settings, uint16_t(k));
            job.chip_given = true;
            return true;
        }
    hint = trf("--chip %s: not Z86E02, Z86E04 or Z86E08", value.c_str());
    return false;
}

bool apply_topmark(BatchJob& job, const std::string& value, std::string& hint) {
    Settings& s = job.settings;
    for (int t = 0; t < topmark_count(s.chip); ++t)
        if (same_name_any_case(value, trimmed(topmark_name(s.chip, t)))) {
            s.topmark = uint16_t(t);
            job.topmark_given = true;
            return true;
        }
    hint = trf("--topmark %s: the %s has %s", value.c_str(), chip_name(s.chip), topmarks_of(s.chip).c_str());
    return false;
}

bool apply_zone(BatchJob& job, const std::string& z, std::string& hint) {
    Settings& s = job.settings;
    const size_t dash = z.find('-');
    uint16_t lo = 0, hi = 0;
    if (dash == std::string::npos || !parse_hex(z.substr(0, dash), lo) || !parse_hex(z.substr(dash + 1), hi)) {
        hint = trf("--zone %s: give LO-HI in hexadecimal, e.g. 0-7FF", z.c_str());
        return false;
    }
    if (!zone_bound_valid(s, lo) || !zone_bound_valid(s, hi)) {
        hint = "--zone " + z + ": " + operator_text(BAD_ADDRESS_MESSAGE);
        return false;
    }
    if (lo > hi) {
        hint = "--zone " + z + ": " + tr("no OTP zone defined");
        return false;
    }
    s.zone_lower = lo;
    s.zone_upper = hi;
    job.zone_given = true;
    return true;
}

bool apply_options(BatchJob& job, const std::string& value, std::string& hint) {
    return parse_options(value, job.settings, job.settings.options, hint);
}

bool apply_format(BatchJob& job, const std::string& value, std::string& hint) {
    if (same_name_any_case(value, "hex")) job.format = FORMAT_INTEL_HEX;
    else if (same_name_any_case(value, "bin")) job.format = FORMAT_BINARY;
    else if (same_name_any_case(value, "srec")) job.format = FORMAT_SREC_S19;
    else {
        hint = trf("--format %s: hex, bin or srec", value.c_str());
        return false;
    }
    return true;
}

bool apply_base(BatchJob& job, const std::string& value, std::string& hint) {
    if (!parse_hex(value, job.base)) {
        hint = trf("--base %s: give a hexadecimal address", value.c_str());
        return false;
    }
    if (!zone_bound_valid(job.settings, job.base)) {
        hint = "--base " + value + ": " + operator_text(BAD_ADDRESS_MESSAGE);
        return false;
    }
    job.base_given = true;
    return true;
}

// ADDR:START[:STEP]; needs the zone and the operations, so it comes last.
bool apply_serial(BatchJob& job, const std::string& text, std::string& hint) {
    const Settings& s = job.settings;
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    const std::string step = c2 == std::string::npos ? "1" : text.substr(c2 + 1);
    const std::string start =
        c1 == std::string::npos ? "" : text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c1 == std::string::npos || !parse_hex(text.substr(0, c1), job.serial_address) ||
        !parse_decimal(start, job.serial_start) || !parse_decimal(step, job.serial_step)) {
        hint = trf("--serial %s: give ADDR:START[:STEP], ADDR hexadecimal, START 0-65535 and STEP 1-65535 decimal",
                   text.c_str());
        return false;
    }
    if (job.serial_step == 0) {
        hint = trf("--serial %s: a STEP of 0 gives every chip the same number", text.c_str());
        return false;
    }
    if (job.serial_address < s.zone_lower || uint32_t(job.serial_address) + 1 > s.zone_upper) {
        hint = trf("--serial %s: ADDR and ADDR+1 must lie inside the zone %04X-%04X", text.c_str(), s.zone_lower,
                   s.zone_upper);
        return false;
    }
    bool writes = false;
    for (const auto& op : job.operations) writes = writes || op.step == BatchStep::write;
    if (!writes) {
        hint = tr("--serial goes with --write");
        return false;
    }
    job.serial = true;
    return true;
}

bool apply_expect_sum(BatchJob& job, const std::string& value, std::string& hint) {
    if (!parse_hex(value, job.expect_sum)) {
        hint = trf("--expect-sum %s: give the file's sum over the zone, 4 hexadecimal digits (fw_sum in the log)",
                   value.c_str());
        return false;
    }
    job.expect_sum_given = true;
    return true;
}

bool apply_max_failures(BatchJob& job, const std::string& value, std::string& hint) {
    uint16_t n = 0;
    if (!parse_decimal(value, n) || n == 0) {
        hint = trf("--max-failures %s: give how many chips in a row, 1-65535", value.c_str());
        return false;
    }
    job.max_failures = n;
    return true;
}

// P[:K]: P % of the chips so far, K chips at least before the rule applies.
bool apply_stop_yield(BatchJob& job, const std::string& value, std::string& hint) {
    const size_t colon = value.find(':');
    uint16_t percent = 0, after = 10;
    if (!parse_decimal(value.substr(0, colon), percent) || percent < 1 || percent > 100 ||
        (colon != std::string::npos && (!parse_decimal(value.substr(colon + 1), after) || after == 0))) {
        hint = trf("--stop-yield %s: give P[:K], P a percentage 1-100, K the chips tried before it applies (1-65535, "
                   "default 10)",
                   value.c_str());
        return false;
    }
    job.stop_yield = percent;
    job.stop_yield_after = after;
    return true;
}

// The settings come after the scan in this order, each one's rules over those before it.
const ArgOption ARG_OPTIONS[] = {
    {"--help", "-h", Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.help = true; }},
    {"--version", "-V", Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.version = true; }},
    {"--list-ports", nullptr, Takes::nothing, Kind::setting,
     [](BatchJob& j, const std::string&, std::string&) { return j.list_ports = true; }},
    {"--doctor", nullptr, Takes::nothing, Kind::setting,
     [](BatchJob& j, const std::string&, std::string&) { return j.doctor = true; }},
    {"--blank", nullptr, Takes::nothing, Kind::operation,
     [](BatchJob& j, const std::string&, std::string&) { return add_operation(j, BatchStep::blank, ""); }},
    {"--write", nullptr, Takes::file, Kind::operation,
     [](BatchJob& j, const std::string& v, std::string&) { return add_operation(j, BatchStep::write, v); }},
    {"--verify", nullptr, Takes::file, Kind::operation,
     [](BatchJob& j, const std::string& v, std::string&) { return add_operation(j, BatchStep::verify, v); }},
    {"--read", nullptr, Takes::file, Kind::operation,
     [](BatchJob& j, const std::string& v, std::string&) { return add_operation(j, BatchStep::read, v); }},
    {"--checksum", nullptr, Takes::nothing, Kind::operation,
     [](BatchJob& j, const std::string&, std::string&) { return add_operation(j, BatchStep::checksum, ""); }},
    {"--port", nullptr, Takes::value, Kind::station,
     [](BatchJob& j, const std::string& v, std::string& hint) {
         if (v.empty()) hint = tr("--port needs COM1, COM2, a tty path or usb:SERIAL");
         else j.ports.push_back(v);
         return !v.empty();
     }},
    {"--chip", nullptr, Takes::value, Kind::setting, apply_chip},
    {"--topmark", nullptr, Takes::value, Kind::setting, apply_topmark},
    {"--zone", nullptr, Takes::value, Kind::setting, apply_zone},
    {"--options", nullptr, Takes::value, Kind::setting, apply_options},
    {"--format", nullptr, Takes::value, Kind::setting, apply_format},
    {"--base", nullptr, Takes::value, Kind::setting, apply_base},
    {"--lenient", nullptr, Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.lenient = true; }},
    {"--quiet", "-q", Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.quiet = true; }},
    {"--verbose", "-v", Takes::nothing, Kind::counted,
     [](BatchJob& j, const std::string&, std::string&) { return ++j.verbose, true; }},
    {"--log", nullptr, Takes::file, Kind::setting, [](BatchJob& j, const std::string& v, std::string&) { j.log = v; return true; }},
    {"--repeat", nullptr, Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.repeat = true; }},
    {"--serial", nullptr, Takes::value, Kind::setting, apply_serial},
    {"--serial-file", nullptr, Takes::file, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string&) { j.serial_file = v; return true; }},
    {"--json", nullptr, Takes::nothing, Kind::setting, [](BatchJob& j, const std::string&, std::string&) { return j.json = true; }},
    {"--serial-db", nullptr, Takes::value, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string& hint) {
         if (v.empty()) hint = tr("--serial-db needs a connection string (host=... dbname=... or postgresql://...)");
         j.serial_db = v;
         return !v.empty();
     }},
    {"--series", nullptr, Takes::value, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string& hint) {
         if (v.empty()) hint = tr("--series needs a name");
         j.series = v;
         return !v.empty();
     }},
    {"--expect-sum", nullptr, Takes::value, Kind::setting, apply_expect_sum},
    {"--max-failures", nullptr, Takes::value, Kind::setting, apply_max_failures},
    {"--stop-yield", nullptr, Takes::value, Kind::setting, apply_stop_yield},
    {"--project", nullptr, Takes::file, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string&) { j.project = v; return true; }},
    {"--report", nullptr, Takes::nothing, Kind::setting,
     [](BatchJob& j, const std::string&, std::string&) { return j.report = true; }},
    {"--since", nullptr, Takes::value, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string&) { j.report_since = v; return true; }},
    {"--until", nullptr, Takes::value, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string&) { j.report_until = v; return true; }},
    {"--html", nullptr, Takes::file, Kind::setting,
     [](BatchJob& j, const std::string& v, std::string&) { j.report_html = v; return true; }},
};
constexpr size_t ARG_OPTION_COUNT = sizeof ARG_OPTIONS / sizeof ARG_OPTIONS[0];

// The option an argument names ("--log" or "--log=FILE"), or nullptr.
const ArgOption* option_named(const std::string& arg) {
    const std::string name = arg.substr(0, arg.find('='));
    for (const auto& o : ARG_OPTIONS)
        if (name == o.name || (o.short_name && name == o.short_name)) return &o;
    return nullptr;
}

// The options of a cluster of short ones ("-vq", "-vvv": each letter one that takes no
// value, as getopt reads them); empty when `arg` is none.
std::vector<const ArgOption*> short_cluster(const std::string& arg) {
    std::vector<const ArgOption*> cluster;
    if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') return {};
    for (size_t k = 1; k < arg.size(); ++k) {
        const ArgOption* o = option_named(std::string{'-', arg[k]});
        if (!o || !o->short_name || o->takes != Takes::nothing) return {};
        cluster.push_back(o);
    }
    return cluster;
}

bool names_an_option(const std::string& arg) { return option_named(arg) || !short_cluster(arg).empty(); }

// Whether two values of one setting mean the same: they leave the same job.
bool same_job(const BatchJob& a, const BatchJob& b) {
    const Settings &s = a.settings, &t = b.settings;
    return s.chip == t.chip && s.topmark == t.topmark && s.zone_lower == t.zone_lower &&
           s.zone_upper == t.zone_upper && s.options == t.options && s.memory_top == t.memory_top &&
           a.chip_given == b.chip_given && a.format == b.format && a.base_given == b.base_given && a.base == b.base &&
           a.lenient == b.lenient && a.quiet == b.quiet && a.log == b.log && a.repeat == b.repeat &&
           a.serial == b.serial && a.serial_address == b.serial_address && a.serial_start == b.serial_start &&
           a.serial_step == b.serial_step && a.serial_file == b.serial_file && a.help == b.help && a.version == b.version &&
           a.list_ports == b.list_ports && a.json == b.json && a.doctor == b.doctor &&
           a.expect_sum_given == b.expect_sum_given && a.expect_sum == b.expect_sum && a.max_failures == b.max_failures &&
           a.stop_yield == b.stop_yield && a.stop_yield_after == b.stop_yield_after && a.project == b.project &&
           a.serial_db == b.serial_db && a.series == b.series && a.report == b.report;
}

// "-" reads standard input for one --write or --verify, and writes standard output for one
// --read, which must then be the only thing there; --repeat reads its answers from stdin.
bool standard_streams_apart(const BatchJob& job, std::string& hint) {
    int reading = 0, writing = 0;
    for (const auto& op : job.operations)
        if (is_standard_stream(op.file)) (op.step == BatchStep::read ? writing : reading) += 1;
    bool checksum = false;
    for (const auto& op : job.operations) checksum = checksum || op.step == BatchStep::checksum;
    if (reading > 1) hint = tr("standard input (-) holds one file: give it to one --write or --verify");
    else if (reading && job.repeat) hint = tr("--repeat reads its answers from standard input: give the file's name, not -");
    else if (writing > 1) hint = tr("standard output (-) takes one file: give it to one --read");
    else if (writing && checksum) hint = tr("--read - writes the file to standard output, where --checksum prints");
    else if (writing && job.json) hint = tr("--read - writes the file to standard output, where --json prints");
    else if (writing && job.ports.size() > 1) hint = tr("--read - takes one station: several --port would share standard output");
    else return true;
    return false;
}

// COM1, COM2 or a tty path: the first --port is the station's port.
void apply_first_port(BatchJob& job) {
    if (job.ports.empty()) return;
    const std::string& p = job.ports.front();
    if (const int n = com_port_number(p)) {
        job.settings.port = uint16_t(n - 1);
    } else {
        job.settings.port = 0;
        job.port_path = p;
    }
}

// Which option each project key stands for; firmware and operations are taken apart.
const struct {
    const char* key;
    const char* option;
} PROJECT_OPTIONS[] = {
    {"fw_sum", "--expect-sum"}, {"chip", "--chip"}, {"topmark", "--topmark"}, {"options", "--options"},
    {"zone", "--zone"},         {"format", "--format"}, {"base", "--base"},   {"serial", "--serial"},
    {"serial_file", "--serial-file"}, {"series", "--series"},
};

size_t index_of(const char* name) { return size_t(option_named(name) - ARG_OPTIONS); }

bool writes_in(const BatchJob& job) {
    for (const auto& op : job.operations)
        if (op.step == BatchStep::write) return true;
    return false;
}

// The project's operations for a command line that gives none: "write" unless it names others.
bool project_operations(BatchJob& job, const std::vector<ProjectEntry>& entries, std::string& hint) {
    std::string words = "write";
    int line = 0;
    for (const ProjectEntry& e : entries)
        if (e.key == "operations") words = e.value, line = e.line;
    for (char& c : words)
        if (c == ',' || c == '\t') c = ' ';
    size_t start = 0;
    while (start < words.size()) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (word == "blank") add_operation(job, BatchStep::blank, "");
        else if (word == "write") add_operation(job, BatchStep::write, job.project_firmware);
        else if (word == "verify") add_operation(job, BatchStep::verify, job.project_firmware);
        else if (word == "checksum") add_operation(job, BatchStep::checksum, "");
        else {
            hint = trf("--project %s:%d: operations: '%s' is not blank, write, verify or checksum", job.project.c_str(), line,
                       word.c_str());
            return false;
        }
    }
    return true;
}

// A --project: its settings go before the command line's, as the first value of the same
// option, so a command-line value that means anything else is refused as a contradiction.
// FIXED[k] is the project's line behind option k's first value.
bool take_project(BatchJob& job, std::vector<std::string>* values, const ProjectEntry** fixed,
                  std::vector<ProjectEntry>& entries, bool doctor, const ProjectLoader& load, std::string& hint) {
    const std::vector<std::string>& given = values[index_of("--project")];
    if (given.empty()) return true;
    for (const std::string& other : given)
        if (other != given[0]) {
            hint = trf("--project given twice: %s and %s", given[0].c_str(), other.c_str());
            return false;
        }
    const std::string path = given[0];
    std::string text, why;
    if (!load || !load(path, text, why)) {
        hint = trf("--project %s: %s", path.c_str(), (load ? why : std::string(tr("cannot be read"))).c_str());
        return false;
    }
    if (!parse_project_text(text, entries, why)) {
        hint = "--project " + path + (why[0] >= '0' && why[0] <= '9' ? ":" : ": ") + why;
        return false;
    }
    job.project = path;
    job.project_sum = project_crc32(text);
    for (const ProjectEntry& e : entries) {
        // Standard input is whatever the operator pipes in: never what a project fixes.
        if (e.key == "firmware" && is_standard_stream(e.value)) {
            hint = trf("--project %s:%d: firmware = -: name the firmware's file", path.c_str(), e.line);
            return false;
        }
        if (e.key == "firmware") job.project_firmware = project_relative(path, e.value);
        if (e.key == "series") job.series = e.value;
    }
    if (job.operations.empty() && !doctor && !project_operations(job, entries, hint)) return false;
    // A run that writes nothing gives no serial number: the project's scheme stays unused.
    const bool writes = writes_in(job);
    for (const ProjectEntry& e : entries)
        for (const auto& po : PROJECT_OPTIONS) {
            if (e.key != po.key || ((e.key == "serial" || e.key == "serial_file") && !writes)) continue;
            const size_t k = index_of(po.option);
            values[k].insert(values[k].begin(), e.key == "serial_file" ? project_relative(path, e.value) : e.value);
            fixed[k] = &e;
        }
    // The project's chip sets its topmark and zone afresh; TORVEK.CFG's option bits are not
    // the project's either.
    job.settings.options = 0;
    return true;
}

// The options a --report takes; it reads what runs recorded and touches no chip.
constexpr const char* REPORT_OPTIONS[] = {"--report", "--log",   "--serial-file", "--serial-db", "--series",
                                          "--json",   "--since", "--until",       "--html"};

bool parse_report_args(BatchJob& job, const std::vector<std::string>* values, std::string& hint) {
    if (!job.operations.empty() || !job.ports.empty() || job.verbose) {
        hint = tr("--report reads logs or a journal and runs no operation: give no --port, operation or -v with it");
        return false;
    }
    for (size_t k = 0; k < ARG_OPTION_COUNT; ++k) {
        if (values[k].empty()) continue;
        const char* name = ARG_OPTIONS[k].name;
        if (std::find_if(std::begin(REPORT_OPTIONS), std::end(REPORT_OPTIONS),
                         [&](const char* r) { return std::strcmp(r, name) == 0; }) == std::end(REPORT_OPTIONS)) {
            hint = trf("%s does not go with --report", name);
            return false;
        }
        // Several logs together (several benches); every other value is given once.
        if (std::strcmp(name, "--log") == 0) continue;
        for (const std::string& v : values[k])
            if (v != values[k][0]) {
                hint = trf("%s given twice: %s and %s", name, values[k][0].c_str(), v.c_str());
                return false;
            }
        ARG_OPTIONS[k].apply(job, values[k][0], hint);
    }
    job.report_logs = values[index_of("--log")];
    if (int(!job.report_logs.empty()) + int(!job.serial_file.empty()) + int(!job.serial_db.empty()) != 1) {
        hint = tr("--report reads either --log FILE (one or more), --serial-file FILE or --serial-db CONNINFO");
        return false;
    }
    if (!job.series.empty() && job.serial_db.empty()) {
        hint = tr("--series goes with --report --serial-db");
        return false;
    }
    if (!job.serial_file.empty() &&
        (!job.report_since.empty() || !job.report_until.empty() || !job.report_html.empty())) {
        hint = tr("--since, --until and --html go with --report --log or --serial-db");
        return false;
    }
    return true;
}

}  // namespace

bool parse_batch_args(int argc, const char* const* argv, const Settings& defaults, bool defaults_from_file,
                      BatchJob& job, std::string& hint, const ProjectLoader& load_project) {
    job = BatchJob{};
    job.settings = defaults;
    // The scan: operations and ports as they come, the settings' values kept for later.
    std::vector<std::string> values[ARG_OPTION_COUNT];
    const auto take = [&](const ArgOption* option, const std::string& value) {
        if (option->kind == Kind::setting) values[option - ARG_OPTIONS].push_back(value);
        else if (option->kind == Kind::counted) option->apply(job, value, hint);
        else return option->apply(job, value, hint);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const ArgOption* option = option_named(arg);
        if (!option) {
            const std::vector<const ArgOption*> cluster = short_cluster(arg);
            for (const ArgOption* o : cluster)
                if (!take(o, "")) return false;
            if (!cluster.empty()) continue;
            hint = trf(arg.rfind("-", 0) == 0 ? tr_mark("unknown option %s") : tr_mark("unexpected argument %s"), arg.c_str());
            return false;
        }
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);  // as given: "-q" or "--quiet"
        std::string value;
        if (option->takes == Takes::nothing) {
            if (eq != std::string::npos) {
                hint = trf("%s takes no value", name.c_str());
                return false;
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);  // "--log=--x" names a file "--x"
        } else if (i + 1 >= argc) {
            hint = trf("%s needs a value", name.c_str());
            return false;
        } else if (names_an_option(argv[i + 1])) {
            // "--log --checksum": the value was forgotten, not a file named --checksum.
            hint = trf("%s needs a value (%s is an option; %s=%s names a file)", name.c_str(), argv[i + 1], name.c_str(),
                       argv[i + 1]);
            return false;
        } else {
            value = argv[++i];
        }
        if (option->takes == Takes::file && value.empty()) {
            hint = trf("%s needs a file name", name.c_str());
            return false;
        }
        if (!take(option, value)) return false;
    }
    // --help, --version, --list-ports (with or without --json): nothing else matters.
    if (!values[0].empty() || !values[1].empty() || !values[2].empty()) {
        job.help = !values[0].empty();
        job.version = !values[1].empty();
        job.list_ports = !values[2].empty();
        job.json = !values[option_named("--json") - ARG_OPTIONS].empty();
        return true;
    }
    if (!values[index_of("--report")].empty()) return parse_report_args(job, values, hint);
    for (const char* reporting : {"--since", "--until", "--html"})
        if (!values[index_of(reporting)].empty()) {
            hint = trf("%s goes with --report", reporting);
            return false;
        }
    const bool doctor = !values[option_named("--doctor") - ARG_OPTIONS].empty();
    const ProjectEntry* fixed[ARG_OPTION_COUNT] = {};
    std::vector<ProjectEntry> project;
    if (!take_project(job, values, fixed, project, doctor, load_project, hint)) return false;
    if (doctor && !job.operations.empty()) {
        hint = tr("--doctor runs no operation: give it alone, with --port and the chip's settings");
        return false;
    }
    if (job.operations.empty() && !doctor) {
        hint = tr("no operation given (--blank, --write, --verify, --read or --checksum)");
        return false;
    }
    apply_first_port(job);

    // The settings in the table's order; a second value must mean what the first did.
    bool options_given = false;
    for (size_t k = 0; k < ARG_OPTION_COUNT; ++k) {
        if (values[k].empty()) continue;
        const ArgOption& option = ARG_OPTIONS[k];
        if (option.apply == apply_options) options_given = true;
        const BatchJob before = job;
        if (!option.apply(job, values[k][0], hint)) {
            if (fixed[k]) hint = trf("--project %s:%d: %s", job.project.c_str(), fixed[k]->line, hint.c_str());
            return false;
        }
        for (size_t n = 1; n < values[k].size(); ++n) {
            BatchJob other = before;
            if (!option.apply(other, values[k][n], hint)) return false;
            if (same_job(job, other)) continue;
            if (fixed[k])
                hint = trf("%s %s contradicts the project %s (line %d: %s = %s)", option.name, values[k][n].c_str(),
                           job.project.c_str(), fixed[k]->line, fixed[k]->key.c_str(), fixed[k]->value.c_str());
            else
                hint = trf("%s given twice: %s and %s", option.name, values[k][0].c_str(), values[k][n].c_str());
            return false;
        }
    }
    if (!options_given) reduce_options(job.settings);
    job.options_given = options_given;
    job.verbose = job.verbose > 2 ? 2 : job.verbose;
    if (job.quiet && job.verbose) {
        hint = tr("--quiet and -v ask for less and for more on stderr");
        return false;
    }
    if (!standard_streams_apart(job, hint)) return false;
    if (!job.serial_db.empty() && !job.serial_file.empty()) {
        hint = tr("--serial-db and --serial-file both keep the serial numbers: give one");
        return false;
    }
    if (!job.serial_db.empty() && !job.serial) {
        hint = tr("--serial-db goes with --serial");
        return false;
    }
    if (!job.serial_file.empty() && !job.serial) {
        hint = tr("--serial-file goes with --serial");
        return false;
    }

    if (job.expect_sum_given && job.project.empty()) {
        bool has_file = false;
        for (const auto& op : job.operations)
            has_file = has_file || op.step == BatchStep::write || op.step == BatchStep::verify;
        if (!has_file) {
            hint = tr("--expect-sum goes with --write or --verify");
            return false;
        }
    }
    for (const char* production : {"--max-failures", "--stop-yield"})
        if (!values[index_of(production)].empty() && !job.repeat) {
            hint = trf("%s goes with --repeat", production);
            return false;
        }

    // Every operation covers the chip's zone: without the chip, the default's would be read
    // (or written) as if it were the chip in the socket.
    if (!job.operations.empty() && !job.chip_given && !defaults_from_file) {
        hint = trf("--%s: say which chip: --chip Z86E02, Z86E04 or Z86E08 (no TORVEK.CFG here)",
                   batch_step_word(job.operations.front().step));
        return false;
    }
    return true;
}
