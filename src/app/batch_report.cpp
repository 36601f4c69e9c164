#include "app/batch_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "app/batch_mode.h"
#include "app/report_page.h"
#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace {

bool digits(const std::string& s, size_t at, size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to Y-M-D in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool hex4(const std::string& s, uint16_t& value) {
    if (s.size() != 4) return false;
    unsigned v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
        else return false;
    }
    value = uint16_t(v);
    return true;
}

bool decimal(const std::string& s, uint32_t& value) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 0xFFFF) return false;
    value = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool log_text_unescaped(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        int high = 0, low = 0;
        if (i + 3 >= text.size() || text[i + 1] != 'x' || (high = hex_digit(text[i + 2])) < 0 ||
            (low = hex_digit(text[i + 3])) < 0)
            return false;
        const int v = high * 16 + low;
        out += char(v);
        i += 3;
    }
    return true;
}

namespace {

bool is_operation(const std::string& key) {
    return key == "blank" || key == "write" || key == "verify" || key == "read" || key == "checksum";
}

// A result word as the log writes them: lower-case letters and dashes.
bool is_word(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

// One operation's result ("mismatch@0123", "passed,file-error"): whether it passed, and
// the failure's word and address.
bool operation_result(const std::string& value, bool& passed, std::string& word, std::optional<uint16_t>& address) {
    const size_t comma = value.find(',');
    const std::string base = value.substr(0, comma);
    const std::string after = comma == std::string::npos ? "" : value.substr(comma + 1);
    const size_t at = base.find('@');
    word = base.substr(0, at);
    address.reset();
    if (!is_word(word)) return false;
    if (at != std::string::npos) {
        uint16_t a = 0;
        if (!hex4(base.substr(at + 1), a)) return false;
        address = a;
    }
    if (comma != std::string::npos) {
        if (!is_word(after)) return false;
        // The chip gave what was asked, but its file or line could not be kept.
        if (word == "passed") word = after, address.reset();
    }
    passed = word == "passed";
    return true;
}

std::string hex4_text(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(v & 0xFFFF));
    return text;
}

std::string hour_text(int64_t hour) { return utc_iso_text(hour).substr(0, 13) + ":00Z"; }

std::string station_name(const std::string& port, const std::string& host) {
    return host == "-" ? port : port + " @ " + host;
}

}  // namespace

bool parse_iso_time(const std::string& text, int64_t& epoch, bool end_of) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return false;
    size_t at = 10;
    int last = 86399;  // a date alone: its last second
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, mi) ||
            h > 23 || mi > 59)
            return false;
        at += 6;
        last = 59;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, s) || s > 60) return false;
            at += 3;
            last = 0;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                ++at;
                const size_t from = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                if (at == from) return false;
            }
        }
    }
    const int64_t local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s + (end_of ? last : 0);
    if (at == text.size()) {
        // No offset: the local time of this machine.
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == std::time_t(-1)) return false;
        epoch = int64_t(t) + (end_of ? last : 0);
        return true;
    }
    if (text[at] == 'Z' && at + 1 == text.size()) {
        epoch = local;
        return true;
    }
    if (text[at] != '+' && text[at] != '-') return false;
    const int sign = text[at] == '+' ? 1 : -1;
    int oh = 0, om = 0;
    const std::string off = text.substr(at + 1);
    if (!digits(off, 0, 2, oh)) return false;
    if (off.size() == 4 && digits(off, 2, 2, om)) {
    } else if (off.size() == 5 && off[2] == ':' && digits(off, 3, 2, om)) {
    } else if (off.size() != 2) {
        return false;
    }
    if (oh > 23 || om > 59) return false;
    epoch = local - sign * (oh * 3600 + om * 60);
    return true;
}

std::string utc_iso_text(int64_t epoch) {
    int64_t days = epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400;
    const int64_t secs = epoch - days * 86400;
    // civil_from_days
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                  int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
    return text;
}

bool parse_log_line(const std::string& line, ChipRecord& chip, UnknownSerialRecord& unknown, bool& lost,
                    std::string& why) {
    chip = ChipRecord{};
    unknown = UnknownSerialRecord{};
    lost = false;
    if (line.rfind("port=", 0) != 0) {
        why = tr("not a torvek log line");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string token = line.substr(at, end - at);
        at = end + 1;
        const size_t eq = token.find('=');
        std::string value;
        if (eq == std::string::npos || eq == 0 || !log_text_unescaped(token.substr(eq + 1), value)) {
            why = trf("damaged field '%s'", token.c_str());
            return false;
        }
        fields.emplace_back(token.substr(0, eq), value);
    }
    bool timed = false, any_operation = false, failed = false, unknown_line = false;
    chip.passed = true;
    for (const auto& [key, value] : fields) {
        auto bad = [&, k = key] {
            why = trf("damaged field '%s'", (k + "=" + batch_log_text(value)).c_str());
            return false;
        };
        if (key == "port") chip.port = value;
        else if (key == "host") chip.host = value.empty() ? "-" : value;
        else if (key == "time") {
            if (!parse_iso_time(value, chip.time)) return bad();
            timed = true;
        } else if (key == "fw") chip.fw = value;
        else if (key == "fw_sum") chip.fw_sum = value;
        else if (key == "zone") {
            uint16_t lo = 0, hi = 0;
            const size_t dash = value.find('-');
            if (dash == std::string::npos || !hex4(value.substr(0, dash), lo) || !hex4(value.substr(dash + 1), hi) || lo > hi)
                return bad();
            chip.zone_lower = lo;
            chip.zone_upper = hi;
        } else if (key == "serial" || key == "serial_unused" || key == "serial_unknown") {
            uint32_t n = 0;
            if (!decimal(value, n)) return bad();
            chip.serial = n;
            chip.serial_used = key == "serial";
            unknown_line = key == "serial_unknown";
        } else if (is_operation(key)) {
            bool passed = false;
            std::string word;
            std::optional<uint16_t> address;
            if (!operation_result(value, passed, word, address)) return bad();
            any_operation = true;
            // The first failure says why the chip failed; the operations after it did not run.
            if (!passed && !failed) {
                failed = true;
                chip.passed = false;
                chip.result = word;
                chip.address = address;
            }
        }
        // Any other field (chip, topmark, usb_serial, project, crc_otp ...) says nothing the
        // report counts.
    }
    if (!timed) {
        why = tr("damaged line: no time= field");
        return false;
    }
    if (unknown_line) {
        lost = true;
        unknown.where = chip.where;
        unknown.time = chip.time;
        unknown.number = *chip.serial;
        unknown.port = chip.port;
        unknown.host = chip.host;
        return true;
    }
    if (!any_operation) {
        why = tr("damaged line: no operation's result");
        return false;
    }
    if (chip.passed) chip.result = "passed";
    return true;
}

ReportFigures report_figures(const ChipRecords& records) {
    ReportFigures f;
    f.problems = records.problems;
    std::map<std::pair<std::string, std::string>, StationFigures> stations;
    std::map<std::pair<std::string, std::string>, FirmwareFigures> firmware;
    std::map<int64_t, HourFigures> hours;
    std::set<uint32_t> used, passed_serials, unknown;
    for (const ChipRecord& c : records.chips) {
        (c.passed ? f.passed : f.failed) += 1;
        StationFigures& st = stations[{c.host, c.port}];
        st.port = c.port;
        st.host = c.host;
        (c.passed ? st.passed : st.failed) += 1;
        FirmwareFigures& fw = firmware[{c.fw, c.fw_sum}];
        fw.fw = c.fw;
        fw.fw_sum = c.fw_sum;
        (c.passed ? fw.passed : fw.failed) += 1;
        const int64_t hour = (c.time >= 0 ? c.time / 3600 : (c.time - 3599) / 3600) * 3600;
        HourFigures& h = hours[hour];
        h.hour = hour;
        (c.passed ? h.passed : h.failed) += 1;
        if (!f.first || c.time < *f.first) f.first = c.time;
        if (!f.last || c.time > *f.last) f.last = c.time;
        if (c.zone_lower && (!f.zone_lower || *c.zone_lower < *f.zone_lower)) f.zone_lower = c.zone_lower;
        if (c.zone_upper && (!f.zone_upper || *c.zone_upper > *f.zone_upper)) f.zone_upper = c.zone_upper;
        if (c.serial && c.serial_used) used.insert(*c.serial);
        if (c.serial && c.passed) passed_serials.insert(*c.serial);
        if (!c.passed) {
            ++f.failures[c.result];
            if (c.address) ++f.addresses[*c.address];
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
    if (!f.zone_lower || !f.zone_upper || bins < 1) return out;
    const uint32_t lo = *f.zone_lower, hi = *f.zone_upper;
    const uint32_t size = hi - lo + 1;
    uint32_t width = (size + uint32_t(bins) - 1) / uint32_t(bins);
    // Round bins read better: a power of two wide.
    uint32_t round = 1;
    while (round < width) round <<= 1;
    width = round;
    for (uint32_t a = lo; a <= hi; a += width) out.push_back({a, std::min(hi, a + width - 1), 0});
    for (const auto& [address, count] : f.addresses) {
        if (address < lo || address > hi) continue;
        out[(address - lo) / width].count += count;
    }
    return out;
}

namespace {

std::string span_text(const ReportFigures& f) {
    if (!f.first) return "-";
    return utc_iso_text(*f.first) + " - " + utc_iso_text(*f.last);
}

std::string percent(long part, long whole) {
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
    for (const std::string& p : f.problems) out += trf("skipped: %s\n", p.c_str());
    const long chips = f.passed + f.failed;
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
        out += trf("  %s: passed %ld, failed %ld, yield %s\n", station_name(s.port, s.host).c_str(), s.passed, s.failed,
                   percent(s.passed, s.passed + s.failed).c_str());
    out += tr("per firmware:\n");
    for (const FirmwareFigures& w : f.firmware)
        out += trf("  %s %s: passed %ld, failed %ld\n", w.fw.empty() ? "-" : w.fw.c_str(),
                   w.fw_sum.empty() ? "-" : w.fw_sum.c_str(), w.passed, w.failed);
    if (!f.failures.empty()) {
        out += tr("failures:\n");
        for (const auto& [word, n] : f.failures) out += trf("  %s: %ld\n", word.c_str(), n);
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
    j["stations"] = json::array();
    for (const StationFigures& s : f.stations)
        j["stations"].push_back({{"port", s.port}, {"host", s.host}, {"passed", s.passed}, {"failed", s.failed}});
    j["firmware"] = json::array();
    for (const FirmwareFigures& w : f.firmware)
        j["firmware"].push_back({{"fw", w.fw}, {"fw_sum", w.fw_sum}, {"passed", w.passed}, {"failed", w.failed}});
    j["failures"] = json::object();
    for (const auto& [word, n] : f.failures) j["failures"][word] = n;
    j["addresses"] = json::object();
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

std::string series_text(const SeriesState& s, const std::string& source) {
    std::string out = trf("torvek series report: %s\n", source.c_str());
    out += trf("series %s: start %u, step %u\n", s.series.c_str(), unsigned(s.start), unsigned(s.step));
    out += trf("passed %ld, failed %ld (burnt %ld), unknown %ld, in flight %ld\n", s.passed, s.failed, s.burnt, s.unknown,
               s.in_flight);
    out += s.next ? trf("next number: %u\n", unsigned(*s.next)) : std::string(tr("next number: none (past 65535)\n"));
    for (const SeriesStation& st : s.stations)
        out += trf("  %s: passed %ld, failed %ld\n", station_name(st.port, st.host).c_str(), st.passed, st.failed);
    return out;
}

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

std::unique_ptr<ReportSource> report_source_of(const BatchJob& job) {
    if (!job.report_logs.empty()) return log_report_source(job.report_logs);
    return journal_report_source(job.serial_file);
}

int report_main(const BatchJob& job) {
    auto fail = [](const std::string& text, int code) {
        std::fprintf(stderr, "torvek: %s\n", text.c_str());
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
    if (range.since && range.until && *range.since > *range.until)
        return fail(trf("--since %s comes after --until %s", job.report_since.c_str(), job.report_until.c_str()),
                    EXIT_BAD_ARGUMENTS);
    const std::unique_ptr<ReportSource> source = report_source_of(job);
    std::string why;
    int code = 0;
    ReportFigures figures;
    std::optional<SeriesState> state;
    if (source->gives_chips()) {
        ChipRecords records;
        if (!source->chips(range, records, why)) return fail(why, EXIT_FILE_FAILED);
        for (const std::string& p : records.problems) std::fprintf(stderr, "torvek: %s\n", p.c_str());
        if (!records.problems.empty()) code = EXIT_FILE_FAILED;
        figures = report_figures(records);
    }
    if (source->gives_series()) {
        state.emplace();
        if (!source->series(*state, why)) return fail(why, EXIT_FILE_FAILED);
    }
    const SeriesState* series = state ? &*state : nullptr;
    const ReportMeta meta{source->describe(), utc_iso_time_ms(), range};
    if (!job.report_html.empty()) {
        const std::string page = report_page_html(figures, meta, series);
        if (file_replace_checked(job.report_html.c_str(), page.data(), page.size()) != FILE_REPLACED)
            return fail(trf("--html %s: the page could not be written", job.report_html.c_str()), EXIT_FILE_FAILED);
    }
    if (job.report_html.empty() || job.json) {
        std::string text;
        if (!source->gives_chips()) text = job.json ? series_json(*state) : series_text(*state, meta.source);
        else if (job.json) text = report_json(figures, meta, series);
        else text = report_text(figures, meta) + (series ? series_text(*series, meta.source) : "");
        if (!write_standard_output(text, why)) return fail(trf("standard output: %s", why.c_str()), EXIT_FILE_FAILED);
    }
    return code;
}
