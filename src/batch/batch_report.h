// The production report (--report): what a source recorded, summed up as figures, and the
// figures as text, JSON or a page. Everything but report_main is pure.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_args.h"
#include "batch/log_record.h"
#include "batch/report_source.h"

struct StationFigures {
    std::string port, host;
    long passed = 0, failed = 0;
};
struct FirmwareFigures {
    std::string fw, fw_sum;
    long passed = 0, failed = 0;
};
struct HourFigures {
    int64_t hour = 0;  // its first second
    long passed = 0, failed = 0;
};
struct AddressBin {
    uint32_t low = 0, high = 0;  // both included
    long count = 0;
};

struct ReportFigures {
    long passed = 0, failed = 0;
    std::vector<StationFigures> stations;   // by host, then port
    std::vector<FirmwareFigures> firmware;  // by name, then sum
    std::map<std::string, long> failures;   // result word -> chips
    std::map<uint16_t, long> addresses;     // failed address -> chips
    std::vector<HourFigures> per_hour;      // every hour from the first chip's to the last's
    long serials_used = 0;                  // numbers in chips (serial=)
    long serials_failed = 0;                // chips that failed with a number
    long serials_given_back = 0;            // of those, numbers that never reached the chip
    std::vector<uint32_t> passed_serials;   // ascending
    std::vector<uint32_t> unknown_serials;  // ascending
    std::optional<int64_t> first, last;     // the time span of the chips
    std::optional<uint16_t> zone_lower, zone_upper;  // every chip's zone together
    std::vector<ChipRecord> failed_chips;   // in the order recorded
    std::vector<std::string> problems;
};

ReportFigures report_figures(const ChipRecords& records);
// The failed addresses over the zone in at most BINS equal bins (none without a zone).
std::vector<AddressBin> address_histogram(const ReportFigures& figures, int bins = 16);

// What a report says of itself.
struct ReportMeta {
    std::string source;  // the source's describe()
    std::string made;    // when it was made, UTC
    TimeRange range;     // --since, --until
};

std::string report_text(const ReportFigures& figures, const ReportMeta& meta);
// With SERIES (a source that gives both): its keys too, but for those both have (passed,
// failed, stations, unknown, passed_serials), which are the chips'.
std::string report_json(const ReportFigures& figures, const ReportMeta& meta, const SeriesState* series = nullptr);
std::string series_text(const SeriesState& state, const std::string& source);
std::string series_json(const SeriesState& state);

// The source the job's --report reads: its logs, its serial database or its journal.
std::unique_ptr<ReportSource> report_source_of(const BatchJob& job);
// --report: reads the job's source and prints or writes the report; the exit code.
int report_main(const BatchJob& job);
