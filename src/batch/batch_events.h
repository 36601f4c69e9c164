// Machine-readable events of a batch run (--json): one JSON object a line on standard
// output, each line written whole, so stations running at once never interleave. Every
// event has its "time" (UTC, ISO 8601 with milliseconds); every "port" is the port as the
// command line gave it.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct EventStream {
    bool on = false;
    // Standard output, one line at a time (the events, or the --checksum lines): a line
    // longer than a pipe takes at once goes out in several writes.
    mutable std::mutex writing;
};

// What the run is about to do, as the start event says it.
struct RunFacts {
    std::string version;                      // the program's
    std::vector<std::string> ports;           // as given (usb:SERIAL, COM1, a path)
    std::vector<std::string> ports_resolved;  // the device node each opens, links followed; "" if not found
    std::vector<std::string> usb_serials;     // the adapter's USB serial number; "" where unknown
    const char* chip = "";
    std::string topmark;                      // "SL1903"
    uint16_t options = 0;                     // the option byte each --write programs
    uint16_t zone_lower = 0, zone_upper = 0;
    std::vector<std::string> operations;
    std::string fw;                           // as the log's fw= (empty: no file)
    std::optional<uint16_t> fw_sum;
    bool serial = false;                      // --serial ADDR:START:STEP, --serial-file
    uint16_t serial_address = 0, serial_start = 0, serial_step = 1;
    std::string serial_file;
    std::string serial_db;      // --serial-db's connection string, its password masked ("" without)
    std::string serial_series;  // and the series its numbers come from
    std::string project;                      // --project as given (empty: none)
    uint32_t project_sum = 0;                 // the CRC-32 of its bytes
    std::string series;
};

void event_start(const EventStream& events, const RunFacts& facts);
void event_progress(const EventStream& events, const std::string& port, const char* op, uint32_t done,
                    uint32_t total);
// RESULT is passed, not-blank, mismatch, no-contact, option-failed, stopped or file-error;
// ADDRESS where it stopped (none for passed); CHECKSUM for a passed checksum operation.
void event_result(const EventStream& events, const std::string& port, const char* op, const char* result,
                  std::optional<uint16_t> address, double seconds, std::optional<uint16_t> checksum);
// SERIAL_USED: the chip holds its number (passed, or burnt before it failed), which is
// never given again; false: the number never reached it.
void event_chip(const EventStream& events, const std::string& port, int round, bool passed,
                std::optional<uint32_t> serial, bool serial_used, std::optional<uint16_t> crc_otp);
// A number the journal shows issued by an earlier run that never recorded its outcome;
// STATION and HOST where the journal names them (else left out).
void event_serial_unknown(const EventStream& events, uint32_t serial, const std::string& station = "",
                          const std::string& host = "");
void event_summary(const EventStream& events, int passed, int failed, int exit_code);

// "07FF": addresses and checksums as four upper-case hexadecimal digits.
std::string hex_word(uint32_t value);
// "1F": the option byte as two upper-case hexadecimal digits.
std::string hex_byte(uint32_t value);
