#include "engine/operation_timing.h"

#include <algorithm>

namespace {

// Bytes sent by each exchange of an operation: the opening command with its address (and
// data) in one write, the follow-on command per further address and the option command
// one write a byte (with their data).
constexpr int HANDSHAKE_BYTES = 2;  // A5 each way
constexpr int READ_OPENING_SENT = 3, READ_NEXT_SENT = 1;
constexpr int WRITE_OPENING_SENT = 4, WRITE_NEXT_SENT = 2, OPTIONS_SENT = 2;

OperationTime timed(TimedOperation op, const LineTimes& line, uint32_t bytes, int opening, int next,
                    int closing) {
    OperationTime t;
    t.operation = op;
    t.exchanges = bytes + (closing ? 1 : 0);
    t.wire_bytes = HANDSHAKE_BYTES + uint32_t(opening + 1) + (bytes - 1) * uint32_t(next + 1) +
                   (closing ? uint32_t(closing + 1) : 0);
    t.predicted_s = line.connect_s + line.block_s(opening) + (bytes - 1) * line.bytewise_s(next) +
                    (closing ? line.bytewise_s(closing) : 0);
    return t;
}

}  // namespace

Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / double(n);
    return s;
}

std::vector<OperationTime> predict_operations(const LineTimes& line, uint16_t lower, uint16_t upper,
                                              bool with_options) {
    const uint32_t bytes = uint32_t(upper) - lower + 1;
    std::vector<OperationTime> times;
    for (TimedOperation op : {TimedOperation::blank, TimedOperation::read, TimedOperation::verify,
                              TimedOperation::checksum})
        times.push_back(timed(op, line, bytes, READ_OPENING_SENT, READ_NEXT_SENT, 0));
    times.push_back(timed(TimedOperation::write, line, bytes, WRITE_OPENING_SENT, WRITE_NEXT_SENT,
                          with_options ? OPTIONS_SENT : 0));
    return times;
}

LineTimes modelled_line_times(const AdapterModel& model) {
    // What the program takes to turn an answer into the next command, as measured on a bare line.
    constexpr int64_t HOST_NS = 50'000;
    const auto byte_ns = int64_t(LINE_BYTE_SECONDS * 1e9);
    LineTimes line;
    line.short_s = predicted_exchange_ns(model, 1, byte_ns, HOST_NS) / 1e9;
    line.long_s = line.split_s = predicted_exchange_ns(model, 3, byte_ns, HOST_NS) / 1e9;
    return line;
}

AdapterModel ftdi_model(int latency_ms) { return {"ftdi", USB_FRAME_NS, int64_t(latency_ms) * 1'000'000, 0}; }
