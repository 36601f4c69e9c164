// One station of a batch run: a port with a programmer on it, its own line, buffer, face
// and outcome. A run has one station per --port; all of them run the same operations on
// their own chip at the same time, each from a thread of its own.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_args.h"
#include "batch/batch_events.h"
#include "batch/batch_preflight.h"
#include "batch/station_view.h"

struct ComLine;

// What every station of a run shares.
struct BatchRun {
    const BatchJob* job = nullptr;
    const Preflight* files = nullptr;
    EventStream events;
    bool several = false;    // more than one station: lines name their port
    bool board = false;      // several stations on a terminal: the station board, redrawn
    bool terminal = false;   // stderr is a terminal
    std::mutex output;       // stderr, the views and the log: one station at a time
    std::mutex saving;       // the file writer has one output buffer and one temporary file
};

// How one chip went: every operation in order, until the first failure.
struct ChipResult {
    int code = 0;
    bool stopped = false;
    std::optional<uint32_t> stopped_at;  // an operation stopped there, the cells below it done
    std::string results;     // " write=passed verify=mismatch@0123 ..."
    std::string reason;      // the first failure, "mismatch@0123", for the operator
    std::optional<uint16_t> crc_otp;
    // A write sent the serial number's cells to the chip: the number is in it, so it is
    // used up whatever fails after (a verify, the option bits, a stop, the log).
    bool serial_written = false;
};

// The chip's number is used (its log field serial=, the journal's passed or burnt): the
// chip passed, or its write reached the number's cells.
bool serial_used(const ChipResult& chip);

struct Station {
    // PORT as given, PATH what the line opens (the tty a usb:SERIAL was resolved to).
    Station(BatchRun& run, size_t index, const std::string& port, const std::string& path);
    ~Station();

    BatchRun& run;
    size_t index;
    std::string port;                  // as given: events, the board, the lines of several stations
    std::string tty;                   // what the port leads to at the start ("" if not found)
    std::string usb_serial;            // the adapter's USB serial number, "" where unknown
    std::unique_ptr<ComLine> line;
    std::vector<std::vector<uint8_t>> images;  // this station's copies (a --read feeds a later --verify)
    std::vector<uint8_t> buffer;

    // The operation under way, for the face.
    const char* step_name = "";
    const char* op_name = "";
    double started = 0, last_drawn = -1, last_event = -1;
    bool line_open = false;            // a progress line is on stderr without its newline
    bool failure_shown = false;
    std::string no_contact_text;
    std::vector<std::string> messages; // on the board: said below it after the round
    bool latency_said = false;         // the adapter's latency timer could not be set: said once

    // The chip in the socket.
    std::optional<uint32_t> serial;    // its number, when --serial gives one
    ChipResult chip;
    StationView view;                  // under run.output
    int failed_in_row = 0;             // chips failed since its last pass (--max-failures)
};

// Runs every operation on the station's chip (its number, if any, already in `serial`);
// leaves the result in station.chip.
void run_station_chip(Station& station);
// The station's log line for its chip, without the newline.
std::string station_log_line(const Station& station);
// Says TEXT as the station's line on stderr ("torvek: " before an error), the way the run
// shows its stations.
void station_say(Station& station, const std::string& text, bool error);
// The tty the station's line opens.
const char* station_path(const Station& station);
// Holds the station's port for the run (true) or lets it go (false).
void station_hold(Station& station, bool hold);
