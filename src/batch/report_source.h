// Where a production report gets its chips and its series from: the batch logs, a serial
// journal, or (another source behind the same interface) a production record. The report
// itself only reads these records, so every source gives the same figures for the same chips.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One chip as a run recorded it.
struct ChipRecord {
    std::string where;        // "burn.log:12": where the record was read, for the operator
    int64_t time = 0;         // seconds since the epoch, UTC
    std::string port;         // the station: its port ...
    std::string host = "-";   // ... on this host ("-" where the record does not say)
    std::string fw, fw_sum;   // the firmware file and its sum, "" when the run wrote none
    std::optional<uint16_t> zone_lower, zone_upper;
    bool passed = false;
    std::string result;       // "passed", or the first failure's word: "mismatch", "no-contact" ...
    std::optional<uint16_t> address;  // where that failure happened, when its word names one
    std::optional<uint32_t> serial;   // the number the chip was given
    bool serial_used = false;         // the chip holds it (serial=), else it went back (serial_unused=)
};

// A number a run issued and never settled (it died), as a later run reported it.
struct UnknownSerialRecord {
    std::string where;
    int64_t time = 0;
    uint32_t number = 0;
    std::string port = "-", host = "-";
};

// The chips of a source, with what could not be read.
struct ChipRecords {
    std::vector<ChipRecord> chips;            // in the order recorded
    std::vector<UnknownSerialRecord> unknown;
    std::vector<std::string> problems;        // "burn.log:7: not a torvek log line", in order
};

// The times a report covers, seconds since the epoch, both ends included.
struct TimeRange {
    std::optional<int64_t> since, until;
    bool holds(int64_t t) const { return (!since || t >= *since) && (!until || t <= *until); }
};

// The numbers of one series: who has which, and the next one.
struct SeriesStation {
    std::string host = "-", port = "-";
    long passed = 0, failed = 0;
};

struct SeriesState {
    std::string series = "default";
    uint32_t start = 0, step = 1;
    long passed = 0;      // numbers in chips that passed
    long failed = 0;      // chips that failed with a number (burnt into them or given back)
    long burnt = 0;       // of those, numbers burnt into the failed chip: never given again
    long unknown = 0;     // issued, the run ended before its outcome: never given again
    long in_flight = 0;   // issued to a chip a live run is programming now
    std::optional<uint32_t> next;    // the number the next chip would get; none past 65535
    std::vector<SeriesStation> stations;  // in the order first seen
    std::vector<uint32_t> passed_serials; // ascending
};

// A source of records. A production record (a database) implements both calls; the logs
// give chips only and a serial journal a series only: the other call says so in WHY.
// WHY names what could not be read (the file, the database) itself.
class ReportSource {
public:
    virtual ~ReportSource() = default;
    // What the report is made from, as the page and the text name it ("logs a.log, b.log",
    // "journal line3.serials, series default"); no password.
    virtual std::string describe() const = 0;
    // Which of the two calls it answers: the logs give chips, a journal a series, a
    // production record both.
    virtual bool gives_chips() const = 0;
    virtual bool gives_series() const = 0;
    // Every chip (and lost number) recorded within RANGE. False when nothing could be read
    // at all (then WHY); records that could not be read go to `problems` and the rest is kept.
    virtual bool chips(const TimeRange& range, ChipRecords& out, std::string& why) = 0;
    // The series' state now. False with WHY.
    virtual bool series(SeriesState& out, std::string& why) = 0;
    // The exit code when a call failed: 4 for a file, 5 for a database not reached.
    virtual int failure_code() const { return 4; }
};

// The batch logs FILES, read in order.
std::unique_ptr<ReportSource> log_report_source(const std::vector<std::string>& files);
// The serial journal FILE, read without writing to it or taking its run's lock.
std::unique_ptr<ReportSource> journal_report_source(const std::string& file);
