// Machine-readable events of a batch run (--json): one JSON object a line on standard
// output, each line written whole, so stations running at once never interleave.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct EventStream {
    bool on = false;
};

void event_start(const EventStream& events, const std::vector<std::string>& ports, const char* chip,
                 uint16_t zone_lower, uint16_t zone_upper, const std::vector<std::string>& operations);
void event_progress(const EventStream& events, const std::string& port, const char* op, uint32_t done,
                    uint32_t total);
// RESULT is passed, not-blank, mismatch, no-contact, option-failed, stopped or file-error;
// ADDRESS where it stopped (none for passed); CHECKSUM for a passed checksum operation.
void event_result(const EventStream& events, const std::string& port, const char* op, const char* result,
                  std::optional<uint16_t> address, double seconds, std::optional<uint16_t> checksum);
// SERIAL_USED: the chip holds its number (passed, or burnt before it failed), which is
// never given again; false: the number never reached it.
void event_chip(const EventStream& events, const std::string& port, int round, bool passed,
                std::optional<uint32_t> serial, bool serial_used, std::optional<uint16_t> crc_otp);
void event_summary(const EventStream& events, int passed, int failed, int exit_code);

// "07FF": addresses and checksums as four upper-case hexadecimal digits.
std::string hex_word(uint32_t value);
