// How long each device operation will take on a line, predicted from the measured time of
// a few exchanges on it. An operation is a run of one-answer exchanges that differ only in
// how many bytes each sends and in how many writes: an adapter's timers add a fixed cost
// per exchange, the line a character time per byte, the way to the device a cost per
// write. So three kinds measured (1 byte; 3 bytes in one write; 3 bytes in three) give any
// other on a straight line. Pure: figures in, figures out.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/adapter_model.h"

constexpr double LINE_BYTE_SECONDS = 10.0 / 9600.0;  // one byte at 9600 baud 8N1

// min, median, max and mean of a sample (all 0 for an empty one).
struct Spread {
    double min = 0, median = 0, max = 0, mean = 0;
};
Spread spread_of(std::vector<double> values);

// What the line showed: its connection and the mean exchange of each kind measured.
struct LineTimes {
    double connect_s = 0;  // open, the settling wait and the handshake
    double short_s = 0;    // one byte sent, one answered
    double long_s = 0;     // three bytes sent in one write, one answered
    double split_s = 0;    // three bytes sent one write each, one answered
    // An exchange that sends `sent` bytes in one write.
    double block_s(int sent) const { return short_s + (sent - 1) * (long_s - short_s) / 2; }
    // An exchange that sends `sent` bytes one write each.
    double bytewise_s(int sent) const { return short_s + (sent - 1) * (split_s - short_s) / 2; }
};

enum class TimedOperation { blank, read, verify, checksum, write };

struct OperationTime {
    TimedOperation operation;
    uint32_t exchanges = 0;   // the handshake's not counted
    uint32_t wire_bytes = 0;  // every byte each way, the handshake's included
    double predicted_s = 0;
    double wire_s() const { return wire_bytes * LINE_BYTE_SECONDS; }
    double factor() const { return wire_bytes ? predicted_s / wire_s() : 0; }
};

// Every operation over the zone lower..upper (lower <= upper); a write programs the option
// bits after the zone when `with_options`.
std::vector<OperationTime> predict_operations(const LineTimes& line, uint16_t lower, uint16_t upper,
                                              bool with_options);

// The line an adapter model makes, by the model's own rules (a command's writes leave in one
// tick): what predict_operations needs to say what an operation costs behind that adapter.
LineTimes modelled_line_times(const AdapterModel& model);

// An FTDI adapter with its latency timer at `ms`, as the models of the emulator have it.
AdapterModel ftdi_model(int latency_ms);
