// A device that answers as the one in a recorded serial trace (TORVEK_TRACE) did: each
// connection of the trace in turn, every byte the program sent there expected in order,
// every byte it received given back as long after the byte before it as it came then.
// A byte the trace does not have stops the replay, with a report of where.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device_emulator.h"

namespace sim {

struct TraceEvent {
    enum Kind { sent, received, gone } kind;  // as the program saw it: tx, rx, the device gone
    uint8_t byte = 0;
    int64_t time_ns = 0;  // from the line's time stamp
    int line = 0;         // 1 for the trace's first line
};

struct TraceConnection {
    int line = 0;      // its "open" line
    int end_line = 0;  // its "close" line, or its last line
    std::vector<TraceEvent> events;
};

// The connections of a trace, each from a line "open PATH ... baud ..." to its "close".
// False with `why` when a line is not a trace line or the trace holds no connection.
bool parse_trace(const std::string& text, std::vector<TraceConnection>& out, std::string& why);

class TraceReplay : public WireDevice {
public:
    explicit TraceReplay(std::vector<TraceConnection> connections);

    std::vector<uint8_t> connect() override;
    Reaction feed(uint8_t byte) override;
    Reaction next_answer() override;
    std::string halt_reason() const override { return off_path_; }
    void sent_dropped() override { leftover_.clear(); }

    // "" while the program keeps to the trace; else where and how it left it.
    const std::string& off_path() const { return off_path_; }
    // Every connection of the trace has been played to its end.
    bool played_through() const;

private:
    Reaction leave_path(const TraceEvent* expected, uint8_t got);

    std::vector<TraceConnection> connections_;
    int connection_ = -1;  // index of the connection being played
    size_t next_ = 0;      // its next event
    int answers_given_ = 0;
    // What the last connection sent that the device had not seen: until the program flushes
    // (every open does before it sends), such bytes may still come, before any new one.
    std::vector<uint8_t> leftover_;
    std::vector<Reaction> owed_;
    std::string off_path_;
};

}  // namespace sim
