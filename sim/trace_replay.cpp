#include "trace_replay.h"
#include "chip/hex_digits.h"

#include <cstdio>
#include <sstream>

namespace sim {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string hex2(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

bool hex_byte(const std::string& text, uint8_t& out) {
    unsigned v;
    if (!hex_digits_exact(text, 2, v)) return false;
    out = uint8_t(v);
    return true;
}

}  // namespace

bool parse_trace(const std::string& text, std::vector<TraceConnection>& out, std::string& why) {
    out.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool open = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        int y, mo, d, h, mi, s, us, port, used = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d COM%d %n", &y, &mo, &d, &h, &mi, &s, &us, &port, &used) < 8 ||
            used == 0) {
            why = "line " + std::to_string(number) + " is not a trace line: " + line;
            return false;
        }
        const int64_t time_ns =
            ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1'000'000 + us) * 1000;
        const std::string rest = line.substr(size_t(used));
        if (rest.rfind("open ", 0) == 0) {
            // "open PATH failed: ..." made no connection.
            if (rest.find(" failed: ") != std::string::npos) continue;
            out.push_back({number, number, {}});
            open = true;
            continue;
        }
        if (!open) continue;
        TraceConnection& c = out.back();
        c.end_line = number;
        uint8_t byte;
        if ((rest.rfind("tx ", 0) == 0 || rest.rfind("rx ", 0) == 0) && hex_byte(rest.substr(3), byte)) {
            c.events.push_back({rest[0] == 't' ? TraceEvent::sent : TraceEvent::received, byte, time_ns, number});
        } else if (rest.rfind("device gone", 0) == 0) {
            c.events.push_back({TraceEvent::gone, 0, time_ns, number});
        } else if (rest == "close") {
            open = false;
        }
        // Time-outs, flushes and notes need nothing: a time-out is an answer not given.
    }
    if (out.empty()) {
        why = "the trace holds no connection (no line \"open PATH ... baud ...\")";
        return false;
    }
    return true;
}

TraceReplay::TraceReplay(std::vector<TraceConnection> connections) : connections_(std::move(connections)) {}

std::vector<uint8_t> TraceReplay::connect() {
    // What the last connection sent and the device had not read yet may still come, until
    // the program flushes its output (sent_dropped).
    leftover_.clear();
    if (connection_ >= 0 && connection_ < int(connections_.size())) {
        const auto& events = connections_[size_t(connection_)].events;
        for (size_t i = next_; i < events.size(); ++i)
            if (events[i].kind == TraceEvent::sent) leftover_.push_back(events[i].byte);
    }
    ++connection_;
    next_ = 0;
    answers_given_ = 0;
    owed_.clear();
    return {};
}

Reaction TraceReplay::leave_path(const TraceEvent* expected, uint8_t got) {
    std::string where, wanted;
    if (connection_ >= int(connections_.size())) {
        where = "after the end of the trace";
        wanted = "no connection " + std::to_string(connection_ + 1) + " (the trace has " +
                 std::to_string(connections_.size()) + ")";
    } else {
        const TraceConnection& c = connections_[size_t(connection_)];
        const int line = expected ? expected->line : c.end_line;
        where = "at trace line " + std::to_string(line) + " (connection " + std::to_string(connection_ + 1) +
                ", exchange " + std::to_string(answers_given_ + 1) + ")";
        if (!expected) wanted = "nothing more sent in this connection";
        else if (expected->kind == TraceEvent::gone) wanted = "the device gone";
        else wanted = "tx " + hex2(expected->byte);
    }
    off_path_ = "replay off the recorded path " + where + ": expected " + wanted + ", the program sent " + hex2(got);
    Reaction r;
    r.kind = Reaction::halt;
    return r;
}

Reaction TraceReplay::feed(uint8_t byte) {
    owed_.clear();
    if (!off_path_.empty()) return {};
    if (connection_ < 0) connect();
    if (connection_ >= int(connections_.size())) return leave_path(nullptr, byte);
    const auto& events = connections_[size_t(connection_)].events;
    const TraceEvent* expected = next_ < events.size() ? &events[next_] : nullptr;
    // The last connection's rest comes in its order and before anything of this one, even
    // a byte this one also starts with; the program's flush ends the wait for it.
    if (!leftover_.empty()) {
        if (byte == leftover_.front()) {
            leftover_.erase(leftover_.begin());
            return {};
        }
        leftover_.clear();
    }
    if (expected && expected->kind == TraceEvent::gone) {
        ++next_;
        Reaction r;
        r.kind = Reaction::vanish;
        return r;
    }
    if (!expected || expected->kind != TraceEvent::sent || expected->byte != byte) return leave_path(expected, byte);
    const int64_t sent_at = expected->time_ns;
    ++next_;
    while (next_ < events.size() && events[next_].kind == TraceEvent::received) {
        Reaction r;
        r.kind = Reaction::answer;
        r.byte = events[next_].byte;
        const int64_t gap = events[next_].time_ns - sent_at;
        r.delay_ms = gap > 0 ? int(gap / 1'000'000) : 0;
        owed_.push_back(r);
        ++answers_given_;
        ++next_;
    }
    if (owed_.empty() && next_ < events.size() && events[next_].kind == TraceEvent::gone) {
        ++next_;
        Reaction r;
        r.kind = Reaction::vanish;
        return r;
    }
    return next_answer();
}

Reaction TraceReplay::next_answer() {
    if (owed_.empty()) return {};
    const Reaction r = owed_.front();
    owed_.erase(owed_.begin());
    return r;
}

bool TraceReplay::played_through() const {
    return connection_ == int(connections_.size()) - 1 && next_ >= connections_.back().events.size();
}

}  // namespace sim
