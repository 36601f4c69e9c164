#include "batch/report_source.h"

#include <map>
#include <set>

#include "batch/batch_report.h"
#include "batch/serial_book.h"
#include "platform/file_io.h"
#include "platform/journal_probe.h"
#include "platform/messages.h"

namespace {

// The batch logs, one line a chip.
class LogSource : public ReportSource {
public:
    explicit LogSource(std::vector<std::string> files) : files_(std::move(files)) {}

    std::string describe() const override {
        std::string list;
        for (const std::string& f : files_) list += (list.empty() ? "" : ", ") + f;
        return trf("logs %s", list.c_str());
    }
    bool gives_chips() const override { return true; }
    bool gives_series() const override { return false; }

    bool chips(const TimeRange& range, ChipRecords& out, std::string& why) override {
        out = ChipRecords{};
        size_t read = 0;
        for (const std::string& file : files_) {
            std::string text;
            if (!file_read_all(file.c_str(), text)) {
                out.problems.push_back(file + ": " + tr("cannot be read"));
                continue;
            }
            ++read;
            size_t at = 0;
            for (int number = 1; at < text.size(); ++number) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(at, end - at);
                at = end + 1;
                if (line.empty()) continue;
                ChipRecord chip;
                UnknownSerialRecord unknown;
                bool lost = false;
                std::string problem;
                const std::string where = file + ":" + std::to_string(number);
                if (!parse_log_line(line, chip, unknown, lost, problem)) {
                    out.problems.push_back(where + ": " + problem);
                    continue;
                }
                if (lost) {
                    unknown.where = where;
                    if (range.holds(unknown.time)) out.unknown.push_back(unknown);
                } else {
                    chip.where = where;
                    if (range.holds(chip.time)) out.chips.push_back(chip);
                }
            }
        }
        if (read == 0 && !files_.empty()) {
            why = out.problems.front();
            return false;
        }
        return true;
    }

    bool series(SeriesState&, std::string& why) override {
        why = tr("a log holds no series; give --serial-file");
        return false;
    }

private:
    std::vector<std::string> files_;
};

// A journal line's words: "issued 5 port=/dev/ttyUSB0 host=bench2".
struct JournalLine {
    std::string word;
    uint32_t number = 0;
    std::string port = "-", host = "-";
};

bool journal_line(const std::string& line, JournalLine& out) {
    size_t at = 0;
    std::vector<std::string> words;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (words.size() < 2 || words[1].empty() || words[1].size() > 5) return false;
    out = JournalLine{};
    out.word = words[0];
    for (char c : words[1])
        if (c < '0' || c > '9') return false;
    out.number = uint32_t(std::stoul(words[1]));
    // The journal writes them as the log does.
    for (size_t i = 2; i < words.size(); ++i) {
        if (words[i].rfind("port=", 0) == 0 && !log_text_unescaped(words[i].substr(5), out.port)) return false;
        if (words[i].rfind("host=", 0) == 0 && !log_text_unescaped(words[i].substr(5), out.host)) return false;
    }
    return true;
}

// A serial journal: the series a file keeps.
class JournalSource : public ReportSource {
public:
    explicit JournalSource(std::string file) : file_(std::move(file)) {}

    std::string describe() const override { return trf("journal %s, series default", file_.c_str()); }
    bool gives_chips() const override { return false; }
    bool gives_series() const override { return true; }

    bool chips(const TimeRange&, ChipRecords&, std::string& why) override {
        why = tr("a serial journal holds no chips; give --log");
        return false;
    }

    bool series(SeriesState& out, std::string& why) override {
        out = SeriesState{};
        std::string text;
        if (!file_read_all(file_.c_str(), text)) {
            why = "--serial-file " + file_ + ": " + tr("cannot be read");
            return false;
        }
        // The grid, the numbers used and lost, by the same reading a run does.
        SerialCounter counter;
        std::vector<SerialLost> found;
        counter.step = journal_step(text);
        if (!serial_journal_scan(text, counter, found, why)) {
            why = "--serial-file " + file_ + ": " + why;
            return false;
        }
        out.start = counter.start;
        out.step = counter.step;
        // Who had each number, and each outcome, line by line.
        std::map<uint32_t, size_t> holder;  // number -> its station's index
        std::map<std::pair<std::string, std::string>, size_t> index;
        std::set<uint32_t> passed;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;  // a torn tail, as the run reads it
            JournalLine line;
            const bool entry = journal_line(text.substr(at, end - at), line);
            at = end + 1;
            if (!entry) continue;
            if (line.word == "issued") {
                auto [it, fresh] = index.emplace(std::make_pair(line.host, line.port), out.stations.size());
                if (fresh) out.stations.push_back({line.host, line.port, 0, 0});
                holder[line.number] = it->second;
            } else if (line.word == "passed" || line.word == "failed" || line.word == "burnt") {
                const auto h = holder.find(line.number);
                SeriesStation* st = h == holder.end() ? nullptr : &out.stations[h->second];
                if (line.word == "passed") {
                    ++out.passed;
                    passed.insert(line.number);
                    if (st) ++st->passed;
                } else {
                    ++out.failed;
                    if (line.word == "burnt") ++out.burnt;
                    if (st) ++st->failed;
                }
            }
        }
        // Issued with no outcome yet: a run that holds the journal is at work on them; with
        // none, that run ended first and they are unknown, as the next run will record.
        if (journal_held_by_run(file_.c_str()))
            for (const SerialLost& lost : found) {
                counter.unknown.erase(lost.number);
                counter.in_flight.insert(lost.number);
            }
        out.unknown = long(counter.unknown.size());
        out.in_flight = long(counter.in_flight.size());
        const uint32_t next = serial_next(counter);
        if (next != SERIAL_NONE) out.next = next;
        out.passed_serials.assign(passed.begin(), passed.end());
        return true;
    }

private:
    // The journal's own step, so the reading checks the file against itself.
    static uint32_t journal_step(const std::string& text) {
        const size_t at = text.find("\ngrid start=");
        const size_t step = at == std::string::npos ? at : text.find(" step=", at);
        if (step == std::string::npos) return 1;
        unsigned long value = 1;
        try {
            value = std::stoul(text.substr(step + 6, 6));
        } catch (...) {
            return 1;
        }
        return value >= 1 && value <= SERIAL_LIMIT ? uint32_t(value) : 1;
    }

    std::string file_;
};

}  // namespace

std::unique_ptr<ReportSource> log_report_source(const std::vector<std::string>& files) {
    return std::make_unique<LogSource>(files);
}

std::unique_ptr<ReportSource> journal_report_source(const std::string& file) {
    return std::make_unique<JournalSource>(file);
}
