#include "engine/turnaround_scan.h"

#include "engine/device_protocol.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace {

// One exchange: the command out, its one answer back; the time since `mark`, which moves on.
// `bytewise`: one write a byte.
bool exchange(ComLine& line, const uint8_t* command, int count, double& mark, std::vector<double>& times,
              bool bytewise = false) {
    if (bytewise)
        for (int i = 0; i < count; ++i) line_put_byte(line, command[i]);
    else
        line_put_block(line, command, count);
    line_get_byte(line);
    if (line.error != 0) return false;
    const double now = monotonic_seconds();
    times.push_back((now - mark) * 1000);
    mark = now;
    return true;
}

}  // namespace

ProgrammerFacts scan_programmer(ComLine& line, const DeviceFace& face, uint16_t zone_lower, uint16_t zone_upper,
                                uint16_t memory_top) {
    ProgrammerFacts f;
    const double started = monotonic_seconds();
    f.answered = connect_device(serial_line_transport(line), face, zone_lower, zone_upper) == Connection::made;
    f.open_failure = line_open_failure(line, nullptr);
    f.tried = f.answered || f.open_failure.empty();
    if (!f.answered) return f;
    line_set_timeout(line, CONNECT_TIMEOUT);
    double mark = monotonic_seconds();
    f.connect_ms = (mark - started) * 1000;
    f.scan_lower = scan_start(zone_lower, memory_top);
    f.scan_upper = uint16_t(f.scan_lower + SCAN_ADDRESSES - 1);
    for (int block = 0; block < SCAN_BLOCKS && !f.scan_lost; ++block) {
        const uint16_t address = uint16_t(f.scan_lower + block * (1 + SCAN_READS_NEXT));
        const uint8_t read_at[3] = {CMD_READ_AT, uint8_t(address >> 8), uint8_t(address)};
        const bool bytewise = block % 2 == 1;
        f.scan_lost = !exchange(line, read_at, 3, mark, bytewise ? f.split_ms : f.long_ms, bytewise);
        for (int i = 0; i < SCAN_READS_NEXT && !f.scan_lost; ++i)
            f.scan_lost = !exchange(line, &CMD_READ_NEXT, 1, mark, f.short_ms);
    }
    line_close(line);
    return f;
}
