// The batch mode's command line: one pure function from the arguments (over the settings
// TORVEK.CFG gave) to a plain record of what to do.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_project.h"
#include "chip/names.h"
#include "chip/settings.h"

enum class BatchStep { blank, write, verify, read, checksum };

struct BatchOperation {
    BatchStep step;
    std::string file;  // --write, --verify, --read
};

constexpr int FORMAT_BY_NAME = -1;
// A FILE of "-": standard input for --write and --verify, standard output for --read.
constexpr const char* STANDARD_STREAM = "-";
bool is_standard_stream(const std::string& file);  // .bin binary, .s19/.s28/.s37/.srec/.mot S-records, else Intel HEX

struct BatchJob {
    bool help = false;
    bool version = false;
    bool list_ports = false;  // --list-ports (with --json: one JSON object per port)
    bool json = false;
    bool doctor = false;      // --doctor: the port and the programmer looked at, no operation
    Settings settings;        // the defaults with the command line applied
    bool chip_given = false;  // --chip; else the chip is TORVEK.CFG's or the default
    bool topmark_given = false, zone_given = false, options_given = false;  // --topmark, --zone, --options
    std::vector<std::string> ports;  // every --port as given (PATH or usb:SERIAL), in order (one station each)
    std::vector<std::string> ports_given;  // the same as the user wrote them, once `ports` are resolved
    std::string port_path;    // the first --port's PATH; empty: COM1/COM2 as settings.port says
    std::vector<BatchOperation> operations;  // in the order given
    int format = FORMAT_BY_NAME;
    bool base_given = false;
    uint16_t base = 0;        // where a binary FILE starts
    bool lenient = false;     // read files as the full screen does
    bool quiet = false;
    int verbose = 0;          // -v: each operation's port, chip, zone and timing; -vv: the wire trace too
    std::string log;
    bool repeat = false;
    bool serial = false;
    uint16_t serial_address = 0;
    uint16_t serial_start = 0;
    uint16_t serial_step = 1;
    std::string serial_file;  // --serial-file: the journal the numbers persist in
    std::string settings_file;  // the TORVEK.CFG the defaults were read from (its full path), "" for none
    bool expect_sum_given = false;
    uint16_t expect_sum = 0;  // --expect-sum (or the project's fw_sum): every FILE's sum over the zone
    int max_failures = 0;     // --max-failures N: a station failing N chips in a row leaves the run; 0: never
    int stop_yield = 0;       // --stop-yield P[:K]: the run stops when under P % of its chips passed ...
    int stop_yield_after = 10;  // ... once K chips have been tried
    std::string project;      // --project FILE as given; "" without one
    uint32_t project_sum = 0; // the CRC-32 of its bytes
    std::string project_firmware;  // its firmware, relative to its folder resolved
    std::string series;       // its series (--series or the project's), recorded in the log
    std::string serial_db;    // --serial-db: the PostgreSQL database the numbers and chips go to
    bool report = false;      // --report: a production report of what runs recorded, no chip
    std::vector<std::string> report_logs;  // each --log a --report reads, in order
    std::string report_since, report_until;  // --since, --until: ISO 8601 times
    std::string report_html;  // --html OUT: the report as a page
};

// Parses argv[1] ... argv[argc - 1] over `defaults` (read from TORVEK.CFG when
// `defaults_from_file`). False with a one-line hint (exit code 2). A --project FILE is read
// with `load_project` (none given: a project cannot be read).
bool parse_batch_args(int argc, const char* const* argv, const Settings& defaults, bool defaults_from_file,
                      BatchJob& job, std::string& hint, const ProjectLoader& load_project = {});

// The settings the job took from TORVEK.CFG (job.settings_file), in the order chip,
// topmark, zone, options, port: those no argument gave (--chip gives the chip's own topmark
// and zone); none without a TORVEK.CFG.
std::vector<std::string> batch_settings_from_file(const BatchJob& job);

// The operation's word in the log and the events: blank, write, verify, read, checksum.
const char* batch_step_word(BatchStep step);
// Where station INDEX of the run saves a --read FILE: FILE itself with one station; with
// several, each its own, the station's number before the extension (back-2.hex).
std::string batch_read_file_name(const BatchJob& job, const std::string& file, size_t index);

// The format a FILE is read or written in.
uint16_t batch_file_format(const BatchJob& job, const std::string& file);
// Where a binary FILE starts: --base, else the zone's lower bound.
uint16_t batch_file_base(const BatchJob& job);

// "SL1925": the topmark's name as the command line and the log give it (no padding).
std::string batch_topmark_word(int chip, int topmark);

// The options' names on the command line, by option row (rc-oscillator ...).
extern const char* const OPTION_NAMES[6];

