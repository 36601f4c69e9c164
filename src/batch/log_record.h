// One line of a batch log read back into a chip record: the inverse of the line a station
// writes (station_log_line, batch_log_text), and the ISO 8601 times in it. Pure.
#pragma once
#include <cstdint>
#include <string>

#include "batch/report_source.h"

// An ISO 8601 time: a date (YYYY-MM-DD), or a date and a time (T or a space, HH:MM[:SS[.f]]),
// with Z or an offset (+01, +0100, +01:00); without one it is local time. With `end_of`,
// a time given to the day or minute means its last second. False for anything else.
bool parse_iso_time(const std::string& text, int64_t& epoch, bool end_of = false);
// "2027-01-02T15:04:05Z".
std::string utc_iso_text(int64_t epoch);

// A log field's value as it was before batch_log_text: each \xHH back to its byte. False
// for a backslash that starts no \xHH.
bool log_text_unescaped(const std::string& text, std::string& out);

// One line of a batch log into a chip record, or into a lost serial number (LOST set).
// False with the reason for a damaged line or one that is no torvek log line.
bool parse_log_line(const std::string& line, ChipRecord& chip, UnknownSerialRecord& unknown, bool& lost,
                    std::string& why);

// The operations' part of a log line (" write=passed verify=mismatch@0123", as the
// production record keeps it) into CHIP's passed, result and address, as parse_log_line
// reads them. False when it is not that.
bool parse_log_results(const std::string& results, ChipRecord& chip);
