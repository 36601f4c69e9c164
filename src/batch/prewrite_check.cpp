#include "batch/prewrite_check.h"

#include <algorithm>

namespace {

// COUNT cells spread evenly over the N cells CELL(0) .. CELL(N-1): from the first one, or
// (MIDWAY) halfway between those, so that two spreads over the same cells do not meet.
template <typename Cell>
void spread(std::vector<uint16_t>& out, uint32_t n, uint32_t count, bool midway, Cell cell) {
    if (n == 0) return;
    count = std::min(count, n);
    for (uint32_t k = 0; k < count; ++k)
        out.push_back(cell(uint32_t((uint64_t(2 * k) + (midway ? 1 : 0)) * n / (2 * uint64_t(count)))));
}

}  // namespace

std::vector<uint16_t> prewrite_cells(uint16_t lower, uint16_t upper, const uint8_t* image,
                                     std::optional<uint16_t> serial_address) {
    std::vector<uint16_t> cells;
    if (lower > upper) return cells;
    const uint32_t zone = uint32_t(upper) - lower + 1;
    if (serial_address) {
        for (uint32_t a = *serial_address; a <= uint32_t(*serial_address) + 1; ++a)
            if (a >= lower && a <= upper) cells.push_back(uint16_t(a));
    }
    const uint32_t more = std::max(PREWRITE_CELLS_MIN, zone / PREWRITE_BYTES_PER_CELL);
    std::vector<uint16_t> programmed;
    for (uint32_t a = lower; a <= upper; ++a)
        if (image[a] != 0xFF) programmed.push_back(uint16_t(a));
    const uint32_t on_image = programmed.empty() ? 0 : (more + 1) / 2;
    spread(cells, uint32_t(programmed.size()), on_image, false, [&](uint32_t i) { return programmed[i]; });
    spread(cells, zone, more - std::min(on_image, uint32_t(programmed.size())), true,
           [&](uint32_t i) { return uint16_t(lower + i); });
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}
