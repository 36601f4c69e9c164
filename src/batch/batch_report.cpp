/*
 * Sums up the chip records of one source in a single pass and renders the resulting figures as
 * text, JSON or an HTML page. Control starts in report_main, which checks the arguments, picks a
 * source, reads its chips, its series or both, and hands the figures to the renderers. The
 * renderers work only from the figures, the report's meta data and the optional series state, and
 * never go back to the source. Text output escapes what came from the records, while JSON keeps it
 * and replaces only invalid UTF-8.
 */
#include "batch/batch_report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "batch/batch_mode.h"
#include "batch/report_page.h"
#include "batch/serial_db.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/printable_text.h"
#include "platform/process.h"

namespace {

// Only the low 16 bits are shown, padded to four upper-case digits: 0xA3 gives 00A3. Four digits
// and the terminator fit the buffer for any input.
std::string hex4_text(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(v & 0xFFFF));
    return text;
}

// Keeps the first 13 characters, the length of a date and hour such as 2024-05-01T07, and closes
// them as a full hour: 2024-05-01T07:00Z.
std::string hour_text(int64_t hour) { return utc_iso_text(hour).substr(0, 13) + ":00Z"; }

// A host of "-" stands for no host to name, so the port is shown alone.
std::string station_name(const std::string& port, const std::string& host) {
    return host == "-" ? port : port + " @ " + host;
}

}  // namespace

// One pass fills every tally. The maps and sets are scratch: their key order becomes the order of
// the vectors in the result, so changing a key changes the order of the report.
ReportFigures report_figures(const ChipRecords& records) {
    ReportFigures f;
    f.problems = records.problems;
    std::map<std::pair<std::string, std::string>, StationFigures> stations;
    // The sum is part of the key: two images under one name but with different sums are counted
    // apart.
    std::map<std::pair<std::string, std::string>, FirmwareFigures> firmware;
    std::map<int64_t, HourFigures> hours;
    // Sets, so a number found in several records counts once and the lists copied from them come
    // out ascending.
    std::set<uint32_t> used, passed_serials, unknown;
    for (const ChipRecord& c : records.chips) {
        (c.passed ? f.passed : f.failed) += 1;
        // Host comes first in the key, which sorts the stations by host and then port. A new entry
        // starts with empty names and zero counts, hence the names are set on each chip.
        StationFigures& st = stations[{c.host, c.port}];
        st.port = c.port;
        st.host = c.host;
        (c.passed ? st.passed : st.failed) += 1;
        FirmwareFigures& fw = firmware[{c.fw, c.fw_sum}];
        fw.fw = c.fw;
        fw.fw_sum = c.fw_sum;
        (c.passed ? fw.passed : fw.failed) += 1;
        // Rounds down to the start of the hour, also before 1970. Plain division truncates towards
        // zero and would put -1 into hour 0; (-1 - 3599) / 3600 is -1, which gives -3600. A time
        // of 7300 gives 7200.
        const int64_t hour = (c.time >= 0 ? c.time / 3600 : (c.time - 3599) / 3600) * 3600;
        HourFigures& h = hours[hour];
        h.hour = hour;
        (c.passed ? h.passed : h.failed) += 1;
        // Minimum and maximum rather than the first and last record, so the records need not
        // arrive in time order.
        if (!f.first || c.time < *f.first) f.first = c.time;
        if (!f.last || c.time > *f.last) f.last = c.time;
        // The zones merge into the span that covers them all: 0000-0FFF and 0800-1FFF give
        // 0000-1FFF. A chip without a zone changes nothing.
        if (c.zone_lower && (!f.zone_lower || *c.zone_lower < *f.zone_lower)) f.zone_lower = c.zone_lower;
        if (c.zone_upper && (!f.zone_upper || *c.zone_upper > *f.zone_upper)) f.zone_upper = c.zone_upper;
        if (c.serial && c.serial_used) used.insert(*c.serial);
        if (c.serial && c.passed) passed_serials.insert(*c.serial);
        if (!c.passed) {
            ++f.failures[c.result];
            if (c.address) ++f.addresses[*c.address];
            // These two count chips, not distinct numbers: one number that is given back and fails
            // again on the next chip adds two to each. The second is always a part of the first.
            if (c.serial) ++f.serials_failed;
            if (c.serial && !c.serial_used) ++f.serials_given_back;
            f.failed_chips.push_back(c);
        }
    }
    for (const UnknownSerialRecord& u : records.unknown) unknown.insert(u.number);
    for (auto& [key, st] : stations) f.stations.push_back(st);
    for (auto& [key, fw] : firmware) f.firmware.push_back(fw);
    // Every hour from the first to the last, the quiet ones too: a line over time.
    if (!hours.empty())
        for (int64_t h = hours.begin()->first; h <= hours.rbegin()->first; h += 3600) {
            // The keys are multiples of 3600, so the steps meet each of them. Chips at 7200 and
            // 14400 give three entries, the one for 10800 with zeros.
            const auto found = hours.find(h);
            f.per_hour.push_back(found != hours.end() ? found->second : HourFigures{h, 0, 0});
        }
    f.serials_used = long(used.size());
    f.passed_serials.assign(passed_serials.begin(), passed_serials.end());
    f.unknown_serials.assign(unknown.begin(), unknown.end());
    return f;
}

std::vector<AddressBin> address_histogram(const ReportFigures& f, int bins) {
    std::vector<AddressBin> out;
    // Without a whole zone there is nothing to divide, and fewer than one bin would divide by zero
    // below.
    if (!f.zone_lower || !f.zone_upper || bins < 1) return out;
    const uint32_t lo = *f.zone_lower, hi = *f.zone_upper;
    // Both ends belong to the zone. 32 bits are needed: 0000-FFFF holds 65536 addresses, which
    // would wrap to 0 in 16.
    const uint32_t size = hi - lo + 1;
    // Divides rounding up, so that the bins asked for always cover the zone. For 0000-2FFF and 16
    // bins, 12288 bytes give a width of 768, which the next step widens to 1024, leaving 12 bins.
    uint32_t width = (size + uint32_t(bins) - 1) / uint32_t(bins);
    // Round bins read better: a power of two wide.
    uint32_t round = 1;
    while (round < width) round <<= 1;
    width = round;
    // The bins start at the zone's lower end, not at a multiple of the width, and the last is cut
    // at the upper end when the width does not fit evenly.
    for (uint32_t a = lo; a <= hi; a += width) out.push_back({a, std::min(hi, a + width - 1), 0});
    for (const auto& [address, count] : f.addresses) {
        // A failure can lie outside the merged zone; it is left out, since its index would fall
        // outside the bins.
        if (address < lo || address > hi) continue;
        out[(address - lo) / width].count += count;
    }
    return out;
}

namespace {

std::string span_text(const ReportFigures& f) {
    // The first and last times are set by the same chip at the latest, so testing one covers both.
    if (!f.first) return "-";
    return utc_iso_text(*f.first) + " - " + utc_iso_text(*f.last);
}

std::string percent(long part, long whole) {
    // No chips means no yield, not 0%. Otherwise 3 of 8 gives 37.5%.
    if (whole == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", double(part) * 100 / double(whole));
    return text;
}

std::string number_list(const std::vector<uint32_t>& numbers) {
    std::string text;
    for (uint32_t n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
}

// A missing time becomes null, so the key stays in the JSON and readers need not test for it.
nlohmann::json range_json(const std::optional<int64_t>& t) {
    return t ? nlohmann::json(utc_iso_text(*t)) : nlohmann::json(nullptr);
}

}  // namespace

std::string report_text(const ReportFigures& f, const ReportMeta& meta) {
    std::string out = trf("torvek production report: %s\n", meta.source.c_str());
    if (meta.range.since || meta.range.until)
        out += trf("covering: %s to %s\n",
                   meta.range.since ? utc_iso_text(*meta.range.since).c_str() : tr("the first record"),
                   meta.range.until ? utc_iso_text(*meta.range.until).c_str() : tr("the last record"));
    // Every name below comes from the records (a log's field may hold any byte, a line end
    // among them): escaped, so each stays on its line.
    for (const std::string& p : f.problems) out += trf("skipped: %s\n", printable_text(p).c_str());
    const long chips = f.passed + f.failed;
    // Unknown numbers come from records of their own and can exist without any chip, so they are
    // still listed before the early return.
    if (chips == 0) {
        out += tr("no chips were recorded\n");
        if (!f.unknown_serials.empty())
            out += trf("serial numbers unknown: %ld (%s)\n", long(f.unknown_serials.size()),
                       number_list(f.unknown_serials).c_str());
        return out;
    }
    out += trf("time span: %s\n", span_text(f).c_str());
    out += trf("chips: %ld, passed: %ld, failed: %ld, yield %s\n", chips, f.passed, f.failed,
               percent(f.passed, chips).c_str());
    out += tr("per station:\n");
    for (const StationFigures& s : f.stations)
        out += trf("  %s: passed %ld, failed %ld, yield %s\n", printable_text(station_name(s.port, s.host)).c_str(), s.passed,
                   s.failed,
                   percent(s.passed, s.passed + s.failed).c_str());
    out += tr("per firmware:\n");
    for (const FirmwareFigures& w : f.firmware)
        out += trf("  %s %s: passed %ld, failed %ld\n", w.fw.empty() ? "-" : printable_text(w.fw).c_str(),
                   w.fw_sum.empty() ? "-" : printable_text(w.fw_sum).c_str(), w.passed, w.failed);
    if (!f.failures.empty()) {
        out += tr("failures:\n");
        for (const auto& [word, n] : f.failures) out += trf("  %s: %ld\n", printable_text(word).c_str(), n);
    }
    if (!f.addresses.empty()) {
        out += tr("failed at addresses:\n");
        for (const auto& [a, n] : f.addresses) out += trf("  %s: %ld\n", hex4_text(a).c_str(), n);
    }
    out += tr("chips per hour (UTC):\n");
    for (const HourFigures& h : f.per_hour)
        out += trf("  %s: passed %ld, failed %ld\n", hour_text(h.hour).c_str(), h.passed, h.failed);
    out += trf("serial numbers: used %ld, on failed chips %ld (given back %ld), unknown %ld\n", f.serials_used,
               f.serials_failed, f.serials_given_back, long(f.unknown_serials.size()));
    if (!f.unknown_serials.empty())
        out += trf("serial numbers unknown: %s\n", number_list(f.unknown_serials).c_str());
    return out;
}

std::string report_json(const ReportFigures& f, const ReportMeta& meta, const SeriesState* series) {
    using nlohmann::json;
    json j;
    // A source with both chips and a series (a production record): the series' own
    // figures beside the chips', under the series report's names where the chips' have none.
    if (series) {
        // Parsing the series' own JSON brings over any key added there later. The five erased keys
        // are set again below from the chips' figures; others such as next, burnt and in_flight
        // stay.
        j = json::parse(series_json(*series));
        j.erase("passed");
        j.erase("failed");
        j.erase("stations");
        j.erase("passed_serials");
        j.erase("unknown");
    }
    j["source"] = meta.source;
    j["made"] = meta.made;
    j["since"] = range_json(meta.range.since);
    j["until"] = range_json(meta.range.until);
    j["first"] = range_json(f.first);
    j["last"] = range_json(f.last);
    j["chips"] = f.passed + f.failed;
    j["passed"] = f.passed;
    j["failed"] = f.failed;
    // Set to an empty array first: a fresh value is null, and a report without stations would
    // otherwise show null instead of []. The other lists and objects below do the same.
    j["stations"] = json::array();
    for (const StationFigures& s : f.stations)
        j["stations"].push_back({{"port", s.port}, {"host", s.host}, {"passed", s.passed}, {"failed", s.failed}});
    j["firmware"] = json::array();
    for (const FirmwareFigures& w : f.firmware)
        j["firmware"].push_back({{"fw", w.fw}, {"fw_sum", w.fw_sum}, {"passed", w.passed}, {"failed", w.failed}});
    j["failures"] = json::object();
    for (const auto& [word, n] : f.failures) j["failures"][word] = n;
    j["addresses"] = json::object();
    // Object keys must be strings, so the address goes in as four hex digits.
    for (const auto& [a, n] : f.addresses) j["addresses"][hex4_text(a)] = n;
    j["zone"] = f.zone_lower ? json(hex4_text(*f.zone_lower) + "-" + hex4_text(*f.zone_upper)) : json(nullptr);
    j["per_hour"] = json::array();
    for (const HourFigures& h : f.per_hour)
        j["per_hour"].push_back({{"hour", hour_text(h.hour)}, {"passed", h.passed}, {"failed", h.failed}});
    j["serials"] = {{"used", f.serials_used},
                    {"failed", f.serials_failed},
                    {"given_back", f.serials_given_back},
                    {"unknown", long(f.unknown_serials.size())}};
    j["unknown"] = long(f.unknown_serials.size());
    j["passed_serials"] = f.passed_serials;
    j["unknown_serials"] = f.unknown_serials;
    j["failed_chips"] = json::array();
    for (const ChipRecord& c : f.failed_chips)
        j["failed_chips"].push_back({{"time", utc_iso_text(c.time)},
                                     {"port", c.port},
                                     {"host", c.host},
                                     {"serial", c.serial ? json(*c.serial) : json(nullptr)},
                                     {"result", c.result},
                                     {"address", c.address ? json(hex4_text(*c.address)) : json(nullptr)}});
    j["problems"] = f.problems;
    // A log line may hold any byte: never let one make the report unprintable.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The source is printed as given, so the caller must escape it, as report_main does; the series
// and station names are escaped here.
std::string series_text(const SeriesState& s, const std::string& source) {
    std::string out = trf("torvek series report: %s\n", source.c_str());
    out += trf("series %s: start %u, step %u\n", printable_text(s.series).c_str(), unsigned(s.start), unsigned(s.step));
    out += trf("passed %ld, failed %ld (burnt %ld), unknown %ld, in flight %ld\n", s.passed, s.failed, s.burnt, s.unknown,
               s.in_flight);
    // An empty next number means the series has run out.
    out += s.next ? trf("next number: %u\n", unsigned(*s.next)) : std::string(tr("next number: none (past 65535)\n"));
    for (const SeriesStation& st : s.stations)
        out += trf("  %s: passed %ld, failed %ld\n", printable_text(station_name(st.port, st.host)).c_str(), st.passed,
                   st.failed);
    return out;
}

// The result is also parsed by report_json, so it must stay valid JSON. Replacing invalid bytes in
// the dump matters there too: by default the library throws on them.
std::string series_json(const SeriesState& s) {
    using nlohmann::json;
    json j;
    j["series"] = s.series;
    j["start"] = s.start;
    j["step"] = s.step;
    j["passed"] = s.passed;
    j["failed"] = s.failed;
    j["burnt"] = s.burnt;
    j["unknown"] = s.unknown;
    j["in_flight"] = s.in_flight;
    j["next"] = s.next ? json(*s.next) : json(nullptr);
    j["stations"] = json::array();
    for (const SeriesStation& st : s.stations)
        j["stations"].push_back({{"host", st.host}, {"port", st.port}, {"passed", st.passed}, {"failed", st.failed}});
    j["passed_serials"] = s.passed_serials;
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The first one given wins: logs, then the serial database, then the journal. An unnamed series in
// the database is read as "default".
std::unique_ptr<ReportSource> report_source_of(const BatchJob& job) {
    if (!job.report_logs.empty()) return log_report_source(job.report_logs);
    if (!job.serial_db.empty()) return serial_db_report_source(job.serial_db, job.series.empty() ? "default" : job.series);
    return journal_report_source(job.serial_file);
}

int report_main(const BatchJob& job) {
    // The messages name files and quote their lines: escaped, as every text from outside.
    auto fail = [](const std::string& text, int code) {
        std::fprintf(stderr, "torvek: %s\n", printable_text(text).c_str());
        return code;
    };
    TimeRange range;
    int64_t t = 0;
    if (!job.report_since.empty()) {
        if (!parse_iso_time(job.report_since, t))
            return fail(trf("--since %s: not an ISO 8601 time", job.report_since.c_str()), EXIT_BAD_ARGUMENTS);
        range.since = t;
    }
    if (!job.report_until.empty()) {
        if (!parse_iso_time(job.report_until, t, true))
            return fail(trf("--until %s: not an ISO 8601 time", job.report_until.c_str()), EXIT_BAD_ARGUMENTS);
        range.until = t;
    }
    // Equal times pass. This and the checks around it run before the source is made, so wrong
    // arguments end the run before anything is read or written.
    if (range.since && range.until && *range.since > *range.until)
        return fail(trf("--since %s comes after --until %s", job.report_since.c_str(), job.report_until.c_str()),
                    EXIT_BAD_ARGUMENTS);
    // One log given twice (under two names, say) would count each of its chips twice.
    for (size_t i = 0; i < job.report_logs.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (file_same(job.report_logs[k].c_str(), job.report_logs[i].c_str()))
                return fail(trf("--log %s and --log %s are one file: each chip would count twice",
                                job.report_logs[k].c_str(), job.report_logs[i].c_str()),
                            EXIT_BAD_ARGUMENTS);
    const std::unique_ptr<ReportSource> source = report_source_of(job);
    std::string why;
    int code = 0;
    ReportFigures figures;
    std::optional<SeriesState> state;
    if (source->gives_chips()) {
        ChipRecords records;
        if (!source->chips(range, records, why)) return fail(why, source->failure_code());
        for (const std::string& p : records.problems) std::fprintf(stderr, "torvek: %s\n", printable_text(p).c_str());
        // Skipped records do not stop the report: it is made from the rest, and the exit code
        // still tells a script that it is incomplete.
        if (!records.problems.empty()) code = EXIT_FILE_FAILED;
        figures = report_figures(records);
    }
    if (source->gives_series()) {
        // Filled in place through the reference. That it holds a value is also what makes the
        // series pointer below non-null.
        state.emplace();
        if (!source->series(*state, why)) return fail(why, source->failure_code());
    }
    const SeriesState* series = state ? &*state : nullptr;
    const ReportMeta meta{source->describe(), utc_iso_time_ms(), range};
    // The page comes before standard output, so when it cannot be written nothing is printed
    // there.
    if (!job.report_html.empty()) {
        const std::string page = report_page_html(figures, meta, series);
        if (file_replace_checked(job.report_html.c_str(), page.data(), page.size()) != FILE_REPLACED)
            return fail(trf("--html %s: the page could not be written", job.report_html.c_str()), EXIT_FILE_FAILED);
    }
    // A page alone leaves standard output empty; asking for JSON as well gives both.
    if (job.report_html.empty() || job.json) {
        // What the logs and the journal hold, and their names, are anyone's text: the text
        // report shows them escaped (the JSON keeps them as they are).
        ReportMeta shown = meta;
        if (!job.json) shown.source = printable_text(meta.source);
        std::string text;
        // A source without chips must give a series, since the state is read here without a test.
        if (!source->gives_chips()) text = job.json ? series_json(*state) : series_text(*state, shown.source);
        else if (job.json) text = report_json(figures, meta, series);
        else text = report_text(figures, shown) + (series ? series_text(*series, shown.source) : "");
        if (!job.json) text = printable_lines(text);
        // The write is checked, so a failed one ends in an error code rather than a cut report
        // that looks complete.
        if (!write_standard_output(text, why)) return fail(trf("standard output: %s", why.c_str()), EXIT_FILE_FAILED);
    }
    return code;
}
