// The settings record, the chip rules applied to it, and the TORVEK.CFG text. No record
// lives here: each face keeps its own.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "chip/chip_rules.h"
#include "platform/file_io.h"

constexpr int FILE_NAME_SIZE = 63;  // a DOS path of at most 62 characters plus its NUL
constexpr const char* SETTINGS_FILE = "TORVEK.CFG";

struct Settings {
    uint16_t chip = 0;        // ChipType: 0 Z86E02, 1 Z86E04, 2 Z86E08
    uint16_t topmark = 0;
    uint16_t zone_lower = 0;  // OtpZone, inclusive
    uint16_t zone_upper = 0;
    uint16_t port = 0;        // 0 COM1, 1 COM2
    uint16_t options = 0;     // OptionBits
    uint16_t memory_top = 0x03FF;
    uint16_t memory_base = 0;
    uint16_t file_format = 0;  // 0 Intel HEX, 1 binary
    char file_name[FILE_NAME_SIZE] = "*.*";  // code page 866
};

// The chip rules applied to a record, for every window and front end that sets them.
// memory_top from chip and memory_base, by the one formula.
void set_memory_top(Settings& s);
// A new chip: its memory_top, topmark STANDARD and the whole chip as the zone.
void select_chip(Settings& s, uint16_t chip);
// The option bits the chip and topmark do not offer are cleared.
void reduce_options(Settings& s);
// Option row r is offered by the chip and topmark.
bool option_row_available(const Settings& s, int row);
// A zone bound inside the chip's memory.
bool zone_bound_valid(const Settings& s, uint16_t bound);

// Reads TORVEK.CFG into `s` (or keeps its values), then corrects it; how the read went.
// With `refused` (the batch mode), a TORVEK.CFG that another user may have planted (their
// file, or their link, in a sticky folder open to all) is not read: not FILE_READ, with the
// reason there.
FileReadResult read_settings_file(Settings& s, std::string* refused = nullptr);
// Replaces TORVEK.CFG with the record's six persisted fields; a failure is silent.
void write_settings_file(const Settings& s);

// The pure halves of loading and saving, for the file and for tests.
// Scans up to six numbers as the configuration format reads them; returns how many.
int scan_settings_text(std::string_view text, uint16_t fields[6]);
// Puts the six scanned fields into the record, in the file's order.
void set_persisted_fields(Settings& s, const uint16_t fields[6]);
// Corrects out-of-range fields and computes memory_top.
void validate_settings(Settings& s);
// The six persisted fields as the file holds them (CR LF lines).
std::string_view format_settings_text(const Settings& s, char* buf, int size);
