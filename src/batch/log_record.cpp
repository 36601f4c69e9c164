/*
 * Turns the text of a batch log back into records and converts ISO 8601 times to and from seconds
 * since 1970. A line is first cut at its spaces and each value unescaped; then each field fills
 * the chip record, with operation results going through one shared path that keeps the first
 * failure. The same path serves the results-only text, so both inputs judge a chip alike. Nothing
 * is kept between calls. The parsers report damage by returning false, and may by then have
 * written part of their outputs, so a caller must test the result before using them.
 */
#include "batch/log_record.h"
#include "chip/hex_digits.h"

#include <cstdio>
#include <ctime>

#include "platform/messages.h"

namespace {

// Takes exactly n characters and accepts only 0 to 9, so a sign or a space fails where a library
// conversion might let it through. The length test comes first and keeps the loop inside the
// string.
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
    // The year is counted from March, which puts the leap day at its end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 in this count. Traced for that date: y becomes 1969,
    // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The month indexes the table, so it must be 1 to 12; parse_iso_time tests that before it calls
// here.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool hex4(const std::string& s, uint16_t& value) {
    unsigned v;
    if (!hex_digits_exact(s, 4, v)) return false;
    value = uint16_t(v);
    return true;
}

bool decimal(const std::string& s, uint32_t& value) {
    // Five digits are enough for 65535 and cannot overflow the 32-bit sum. Leading zeros count
    // towards the five: "00042" is 42, "000042" is refused.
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


}  // namespace

bool log_text_unescaped(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        int high = 0, low = 0;
        // The length test must stay first, since it guards the three reads after it. An escape cut
        // short at the end of the text, such as "\x4", fails here.
        if (i + 3 >= text.size() || text[i + 1] != 'x' || (high = hex_digit_value(text[i + 2])) < 0 ||
            (low = hex_digit_value(text[i + 3])) < 0)
            return false;
        const int v = high * 16 + low;
        out += char(v);
        // Skips x and the two digits; the loop's own step passes the backslash. The decoded byte
        // is not looked at again, so "\x5Cx41" gives the four characters \x41 and not A.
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
    // A missing comma and a comma with nothing after it both leave this empty; the later test on
    // the comma's position tells them apart, so "passed," is refused.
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
    // Tested after the word may have been replaced: "passed,file-error" ends as a failure named
    // file-error without an address, while "mismatch@0123,file-error" keeps mismatch and 0123.
    passed = word == "passed";
    return true;
}

// One operation's result into CHIP: the first failure says why the chip failed; the
// operations after it did not run.
bool operation_into(const std::string& value, ChipRecord& chip, bool& failed) {
    bool passed = false;
    std::string word;
    std::optional<uint16_t> address;
    if (!operation_result(value, passed, word, address)) return false;
    // A later result is still parsed above, so a malformed one makes the whole line damaged even
    // when the failure is already known.
    if (!passed && !failed) {
        failed = true;
        chip.passed = false;
        chip.result = word;
        chip.address = address;
    }
    return true;
}

// A text from a file as it may be shown on a terminal: control bytes as \\xHH.
std::string shown(const std::string& text) {
    // Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable. The cast to unsigned
    // char matters: where char is signed, those bytes would be negative and count as control
    // bytes.
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

bool parse_iso_time(const std::string& text, int64_t& epoch, bool end_of) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The order of these tests is what makes them safe to evaluate: the length is known before
    // single characters are indexed, and the month is in range before days_in_month uses it.
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return false;
    size_t at = 10;
    // Holds the seconds from the time as given to the end of its unit, and shrinks as the text
    // gets more precise: 86399 for a day, 59 for a minute, 0 once seconds are given.
    int last = 86399;  // a date alone: its last second
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!digits(text, at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, mi) ||
            h > 23 || mi > 59)
            return false;
        at += 6;
        last = 59;
        if (at < text.size() && text[at] == ':') {
            // 60 is let through for a leap second; the arithmetic carries it into the next minute.
            if (!digits(text, at + 1, 2, s) || s > 60) return false;
            at += 3;
            last = 0;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                ++at;
                const size_t from = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                // A fraction needs at least one digit, and is then dropped: the result is in whole
                // seconds.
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
        // A negative value has mktime work out whether daylight saving time applies on that date.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        // mktime reports failure as -1, so the local time that is truly one second before 1970 is
        // refused too.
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
    // The empty branches are deliberate: the conditions themselves read the minutes. Two digits
    // alone leave the minutes at 0, and any other length or shape ends in the refusal.
    if (off.size() == 4 && digits(off, 2, 2, om)) {
    } else if (off.size() == 5 && off[2] == ':' && digits(off, 3, 2, om)) {
    } else if (off.size() != 2) {
        return false;
    }
    if (oh > 23 || om > 59) return false;
    // An offset says how far local time is ahead of UTC, so it is subtracted: 15:00+01:00 becomes
    // 14:00 UTC.
    epoch = local - sign * (oh * 3600 + om * 60);
    return true;
}

std::string utc_iso_text(int64_t epoch) {
    // Rounds down for times before 1970, where plain division would round towards zero. For -1 it
    // gives day -1, leaving 86399 seconds, which prints as 1969-12-31T23:59:59Z.
    int64_t days = epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400;
    const int64_t secs = epoch - days * 86400;
    // civil_from_days
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 of an era is the leap
    // day closing year 3: (1460 - 1) / 365 = 3, where 1460 / 365 would give 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February, and the year goes up by
    // one for them below. Day 306 gives month 10, day 1: January 1st.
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
    // The bound includes the line's length, so a space at the end yields one more, empty token and
    // the line counts as damaged, as it does for two spaces in a row.
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string token = line.substr(at, end - at);
        at = end + 1;
        const size_t eq = token.find('=');
        std::string value;
        if (eq == std::string::npos || eq == 0 || !log_text_unescaped(token.substr(eq + 1), value)) {
            why = trf("damaged field '%s'", shown(token).c_str());
            return false;
        }
        // Unescaping comes after the cut at spaces, so a space written as \x20 stays inside its
        // value.
        fields.emplace_back(token.substr(0, eq), value);
    }
    bool timed = false, any_operation = false, failed = false, unknown_line = false;
    chip.passed = true;
    for (const auto& field : fields) {
        const std::string& key = field.first;
        const std::string& value = field.second;
        auto bad = [&] {
            why = trf("damaged field '%s'", shown(key + "=" + value).c_str());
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
            // Set for all three keys, which is why the lost-number branch below can read it
            // without a test. Should a line repeat these keys, the last one decides.
            chip.serial = n;
            chip.serial_used = key == "serial";
            unknown_line = key == "serial_unknown";
        } else if (is_operation(key)) {
            if (!operation_into(value, chip, failed)) return bad();
            any_operation = true;
        }
        // Any other field (chip, topmark, usb_serial, project, crc_otp ...) says nothing the
        // report counts.
    }
    if (!timed) {
        why = tr("damaged line: no time= field");
        return false;
    }
    // Must come before the check for operations: a line with a lost number is complete without any
    // result.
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


// Resets only the three members it fills and leaves the rest of the record as the caller had it.
bool parse_log_results(const std::string& results, ChipRecord& chip) {
    bool failed = false, any_operation = false;
    chip.passed = true;
    chip.result.clear();
    chip.address.reset();
    size_t at = 0;
    while (at < results.size()) {
        size_t end = results.find(' ', at);
        if (end == std::string::npos) end = results.size();
        const std::string token = results.substr(at, end - at);
        at = end + 1;
        // Unlike in a whole log line, empty tokens are skipped, because this text starts with a
        // space.
        if (token.empty()) continue;
        const size_t eq = token.find('=');
        std::string value;
        if (eq == std::string::npos || eq == 0 || !log_text_unescaped(token.substr(eq + 1), value)) return false;
        // crc_otp and the like say nothing the report counts, as in a log line.
        if (!is_operation(token.substr(0, eq))) continue;
        if (!operation_into(value, chip, failed)) return false;
        any_operation = true;
    }
    if (chip.passed) chip.result = "passed";
    // Text without an operation, the empty string included, returns false although the record then
    // reads as passed.
    return any_operation;
}
