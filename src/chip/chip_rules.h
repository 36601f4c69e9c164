// What the Z86E02, E04 and E08 are: their names, memory, topmarks and option bits. Header
// only and free of any state, so the program, its batch mode and the emulator share it.
#pragma once
#include <cstdint>

constexpr int CHIP_COUNT = 3;  // ChipType 0 Z86E02, 1 Z86E04, 2 Z86E08
constexpr int OPTION_ROWS = 6;

// The option bits in the order of the options window's rows.
inline constexpr uint8_t option_bit[OPTION_ROWS] = {0x10, 0x20, 0x01, 0x04, 0x02, 0x08};

// The bits each chip and topmark offers, at chip * 4 + topmark.
inline constexpr uint8_t option_mask[CHIP_COUNT * 4] = {
    0x1F, 0x3F, 0x1F, 0x00,  // Z86E02: STANDARD, SL1925, SL1903, (none)
    0x03, 0x1F, 0x1F, 0x1F,  // Z86E04: STANDARD, SL186X, SL1903, PEC/SEC
    0x03, 0x1F, 0x1F, 0x1F,  // Z86E08
};

// "Z86E02" ...; "?" for no chip.
inline const char* chip_name(int chip) {
    constexpr const char* names[CHIP_COUNT] = {"Z86E02", "Z86E04", "Z86E08"};
    return chip >= 0 && chip < CHIP_COUNT ? names[chip] : "?";
}

// Bytes of OTP memory: 512 << chip.
constexpr int chip_memory_size(int chip) { return chip >= 0 && chip < CHIP_COUNT ? 512 << chip : 0; }

// The highest address: memory_base + ((511 << chip) OR 0Fh). The one formula; memory_base
// is always 0, so it is the chip's last byte.
constexpr uint16_t chip_memory_top(uint16_t chip, uint16_t memory_base = 0) {
    return uint16_t(memory_base + ((511u << chip) | 0x0Fu));
}

constexpr int topmark_count(int chip) { return chip == 0 ? 3 : 4; }

// The topmark's name as the parameters dialog shows it (9 characters, blank-padded);
// nullptr when the chip has no such topmark.
inline const char* topmark_name(int chip, int topmark) {
    constexpr const char* names[CHIP_COUNT][4] = {
        {"STANDARD ", "  SL1925 ", "  SL1903 ", nullptr},
        {"STANDARD ", "  SL186X ", "  SL1903 ", " PEC/SEC "},
        {"STANDARD ", "  SL186X ", "  SL1903 ", " PEC/SEC "},
    };
    if (chip < 0 || chip >= CHIP_COUNT || topmark < 0 || topmark >= topmark_count(chip)) return nullptr;
    return names[chip][topmark];
}

// The option bits the chip and topmark offer (0 for neither).
constexpr uint8_t options_offered(int chip, int topmark) {
    return chip >= 0 && chip < CHIP_COUNT && topmark >= 0 && topmark < 4 ? option_mask[chip * 4 + topmark] : 0;
}

// Option row r is offered when its bit is.
constexpr bool option_row_offered(int chip, int topmark, int row) {
    return row >= 0 && row < OPTION_ROWS && (option_bit[row] & options_offered(chip, topmark)) != 0;
}

// A zone bound must lie inside the chip's memory; a zone exists when lower <= upper.
constexpr bool zone_bound_valid(uint16_t memory_top, uint16_t bound) { return bound <= memory_top; }
constexpr bool zone_defined(uint16_t lower, uint16_t upper) { return lower <= upper; }
constexpr const char* BAD_ADDRESS_MESSAGE = "Некорректно Указан Адрес";  // a bound outside it
