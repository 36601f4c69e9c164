// The batch mode's command line: one pure function from the arguments (over the settings
// TORVEK.CFG gave) to a plain record of what to do.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "state/settings.h"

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
};

// Parses argv[1] ... argv[argc - 1] over `defaults` (read from TORVEK.CFG when
// `defaults_from_file`). False with a one-line hint (exit code 2).
bool parse_batch_args(int argc, const char* const* argv, const Settings& defaults, bool defaults_from_file,
                      BatchJob& job, std::string& hint);

// 1 or 2 for a --port that names COM1 or COM2 (in any case), 0 for a tty path.
int batch_com_number(const std::string& port);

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

