#include "batch/serial_book.h"

#include <cstdio>
#include <map>

#include "batch/batch_mode.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace {

std::string grid_line(const SerialCounter& c) {
    return "grid start=" + std::to_string(c.start) + " step=" + std::to_string(c.step);
}

bool number_of(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + uint32_t(ch - '0');
    }
    if (v > SERIAL_LIMIT) return false;
    value = v;
    return true;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= line.size()) {
        const size_t space = line.find(' ', at);
        words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    return words;
}

// "port=/dev/ttyUSB0 host=line3" after an issued or unknown line's number.
std::string where_fields(const std::string& port, const std::string& host) {
    return " port=" + batch_log_text(port) + " host=" + batch_log_text(host);
}

// A journal's first line must be its header. A file that is no more than the start of one
// (a new journal torn in its first write) counts as empty.
bool starts_as_journal(const std::string& text, bool& torn_header) {
    const std::string header = std::string(SERIAL_JOURNAL_HEADER) + "\n";
    torn_header = text.size() < header.size() && header.compare(0, text.size(), text) == 0;
    return torn_header || text.compare(0, header.size(), header) == 0;
}

}  // namespace

uint32_t serial_next(const SerialCounter& c) {
    for (uint32_t n = c.start; n <= SERIAL_LIMIT; n += c.step) {
        if (!c.used.count(n) && !c.unknown.count(n) && !c.in_flight.count(n)) return n;
        if (c.step == 0) break;
    }
    return SERIAL_NONE;
}

bool serial_journal_scan(const std::string& text, SerialCounter& counter, std::vector<SerialLost>& found,
                         std::string& why) {
    // Each number's state only moves on to one from which it is never given again:
    // issued may still end as failed (free), but nothing after passed, burnt or unknown
    // frees it (a line torn by an old run, "failed 1" cut from "failed 12", cannot).
    enum State { FREE, ISSUED, UNKNOWN, USED };
    struct Entry {
        State state = FREE;
        std::string port = "-", host = "-";
    };
    std::map<uint32_t, Entry> entries;
    size_t at = 0;
    int line_number = 0;
    bool header = false;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // cut by a crash before its newline
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        auto bad = [&](const std::string& what) {
            why = trf("line %d: %s", line_number, what.c_str());
            return false;
        };
        if (!header) {
            if (line != SERIAL_JOURNAL_HEADER) return bad(tr("not a torvek serial journal"));
            header = true;
            continue;
        }
        const std::string shown = "'" + batch_log_text(line) + "'";
        if (line.rfind("grid ", 0) == 0) {
            // START only seeds a new journal; a journal goes on from its own start.
            unsigned start = 0, step = 0;
            char rest = 0;
            if (std::sscanf(line.c_str(), "grid start=%u step=%u%c", &start, &step, &rest) != 2 ||
                start > SERIAL_LIMIT || step < 1 || step > SERIAL_LIMIT)
                return bad(shown);
            if (step != counter.step)
                return bad(trf("the journal counts in steps of %u, the command line in %u", unsigned(step),
                               unsigned(counter.step)));
            counter.start = start;
            continue;
        }
        const std::vector<std::string> words = words_of(line);
        uint32_t n = 0;
        if (words.size() < 2 || !number_of(words[1], n)) return bad(shown);
        const std::string& word = words[0];
        Entry& e = entries[n];
        // Only issued and unknown lines say where the number went (older journals do not).
        if (words.size() > 2 && word != "issued" && word != "unknown") return bad(shown);
        std::string port = "-", host = "-";
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i].rfind("port=", 0) == 0) port = words[i].substr(5);
            else if (words[i].rfind("host=", 0) == 0) host = words[i].substr(5);
            else return bad(shown);
        }
        if (word == "issued") {
            if (e.state == FREE) e = {ISSUED, port, host};
        } else if (word == "passed" || word == "burnt") {
            e.state = USED;
        } else if (word == "failed") {
            if (e.state == ISSUED) e.state = FREE;
        } else if (word == "unknown") {
            if (e.state != USED) e.state = UNKNOWN;
        } else {
            return bad(shown);
        }
    }
    for (const auto& [n, e] : entries) {
        if (e.state == USED) counter.used.insert(n);
        if (e.state == UNKNOWN) counter.unknown.insert(n);
        if (e.state == ISSUED) {
            counter.unknown.insert(n);
            found.push_back({n, e.port, e.host});
        }
    }
    return true;
}

SerialBook::SerialBook(uint32_t start, uint32_t step) {
    counter_.start = start;
    counter_.step = step;
}

bool SerialBook::open_journal(const char* path, std::vector<SerialLost>& found, std::string& why) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!journal_open(path, file_, why)) return false;
    host_ = host_name();
    std::string text;
    bool ok = journal_read(file_, text);
    if (!ok) why = tr("cannot be read");
    // Nothing is written to a file that is not a journal, nor to one that cannot be read
    // whole.
    bool torn_header = false;
    if (ok && !text.empty() && !starts_as_journal(text, torn_header)) {
        why = trf("line %d: %s", 1, tr("not a torvek serial journal"));
        ok = false;
    }
    ok = ok && serial_journal_scan(text, counter_, found, why);
    // A tail without its newline was never a synced record: it goes before anything is
    // appended, so it can never become one.
    if (ok && !text.empty() && text.back() != '\n') {
        const size_t whole = torn_header ? 0 : text.rfind('\n') + 1;
        if (!journal_cut(file_, whole)) {
            why = tr("cannot be written");
            ok = false;
        }
        text.resize(whole);
    }
    if (ok && text.empty() &&
        !(journal_append(file_, SERIAL_JOURNAL_HEADER) && journal_append(file_, grid_line(counter_)))) {
        why = tr("cannot be written");
        ok = false;
    }
    for (const SerialLost& lost : found)
        if (ok && !journal_append(file_, "unknown " + std::to_string(lost.number) + where_fields(lost.port, lost.host))) {
            why = tr("cannot be written");
            ok = false;
        }
    if (!ok) journal_close(file_);
    return ok;
}

uint32_t SerialBook::issue(std::string& why, const std::string& port) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (store_) return store_->issue(why, port);
    const uint32_t n = serial_next(counter_);
    if (n == SERIAL_NONE) {
        why = tr("the serial numbers have run past 65535");
        return n;
    }
    if (file_.fd >= 0 && !journal_append(file_, "issued " + std::to_string(n) + where_fields(port, host_))) {
        why = tr("the serial journal cannot be written");
        return SERIAL_NONE;
    }
    counter_.in_flight.insert(n);
    return n;
}

bool SerialBook::settle(uint32_t number, SerialFate fate, const ChipRow* record) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (store_) return store_->settle(number, fate, record);
    counter_.in_flight.erase(number);
    if (fate != SerialFate::unused) counter_.used.insert(number);
    if (file_.fd < 0) return true;
    const char* word = fate == SerialFate::passed ? "passed " : fate == SerialFate::burnt ? "burnt " : "failed ";
    if (journal_append(file_, word + std::to_string(number))) return true;
    // Unrecorded, the number is never given again in this run either.
    counter_.unknown.insert(number);
    return false;
}

bool SerialBook::exhausted() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (store_) return store_->exhausted();
    return serial_next(counter_) == SERIAL_NONE;
}

std::vector<SerialLost> SerialBook::take_found() {
    std::lock_guard<std::mutex> hold(mutex_);
    return store_ ? store_->take_found() : std::vector<SerialLost>{};
}

void SerialBook::close() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (store_) store_->close();
    journal_close(file_);
}
