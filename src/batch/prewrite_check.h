// The look a write takes at the chip before it burns anything in a production loop, where
// the chip in the socket may be one already written (left in after its round, or put back):
// an OTP write over the same bytes succeeds, so without it one chip would pass again and
// again. A whole blank test costs half a write; these few cells cost about 1 % of one.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

// Zone bytes per sampled cell beyond the serial number's own.
constexpr uint32_t PREWRITE_BYTES_PER_CELL = 128;
// Cells sampled at least, beyond the serial number's, however small the zone.
constexpr uint32_t PREWRITE_CELLS_MIN = 2;

// The cells, ascending and each once, that must read FFh before the write of IMAGE over
// the zone LOWER-UPPER: the serial number's two (where a chip of this run differs from a
// blank one whatever the firmware), then max(PREWRITE_CELLS_MIN, zone / 128) more, half
// spread evenly over the cells the image programs from the first one (a chip holding this
// firmware has data at every one of them), the rest evenly over the zone, halfway between
// (a chip holding other data).
std::vector<uint16_t> prewrite_cells(uint16_t lower, uint16_t upper, const uint8_t* image,
                                     std::optional<uint16_t> serial_address);
