// libFuzzer target: any bytes as a line of a batch log. A line read as a chip names its
// port and time, passed exactly when its result says so, and an address only for a
// failure; a time read back from its UTC text is the same time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "batch/log_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    ChipRecord chip;
    UnknownSerialRecord unknown;
    bool lost = false;
    std::string why;
    if (!parse_log_line(line, chip, unknown, lost, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (line.rfind("port=", 0) != 0) std::abort();
    int64_t again = 0;
    const int64_t time = lost ? unknown.time : chip.time;
    if (!parse_iso_time(utc_iso_text(time), again) || again != time) std::abort();
    if (lost) {
        if (unknown.number > 0xFFFF) std::abort();
        return 0;
    }
    if (chip.passed != (chip.result == "passed") || chip.result.empty()) std::abort();
    if (chip.passed && chip.address) std::abort();
    if (chip.serial && *chip.serial > 0xFFFF) std::abort();
    if (chip.zone_lower.has_value() != chip.zone_upper.has_value()) std::abort();
    if (chip.zone_lower && *chip.zone_lower > *chip.zone_upper) std::abort();
    return 0;
}
