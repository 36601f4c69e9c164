// The cells a production write reads before it burns: where they fall and how many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "batch/prewrite_check.h"

namespace {

TEST(PrewriteCells, WhereTheLookFallsAndWhatItCosts) {
    struct Case {
        const char* what;
        uint16_t lower, upper;
        uint16_t data_from, data_to;  // the image's non-FFh cells; from > to: none
        std::optional<uint16_t> serial;
        std::vector<uint16_t> must;   // cells that must be among them
    } cases[] = {
        {"a whole Z86E02 with its number", 0, 0x1FF, 0, 0x1FD, uint16_t(0x1FE), {0x000, 0x1FE, 0x1FF}},
        {"a whole Z86E08, number at 000E", 0, 0x7FF, 0, 0x7FF, uint16_t(0x0E), {0x000, 0x00E, 0x00F}},
        {"firmware in the upper half only", 0, 0x7FF, 0x400, 0x7FF, std::nullopt, {0x400}},
        {"a zone of its own", 0x100, 0x1FF, 0x100, 0x17F, std::nullopt, {0x100}},
        {"a zone of four bytes", 0, 3, 0, 1, uint16_t(2), {0, 2, 3}},
        {"an image with nothing to write", 0, 0x1FF, 1, 0, std::nullopt, {}},
        {"a number half outside the zone", 0, 0x1FF, 0, 0x1FD, uint16_t(0x1FF), {0x1FF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image(4096, 0xFF);
        for (uint32_t a = c.data_from; a <= c.data_to; ++a) image[a] = 0x5A;
        if (c.serial) image[*c.serial] = image[*c.serial + 1u] = 0x00;
        const std::vector<uint16_t> cells = prewrite_cells(c.lower, c.upper, image.data(), c.serial);
        ASSERT_FALSE(cells.empty());
        EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
        EXPECT_EQ(std::adjacent_find(cells.begin(), cells.end()), cells.end());  // each once
        EXPECT_GE(cells.front(), c.lower);
        EXPECT_LE(cells.back(), c.upper);
        for (uint16_t m : c.must) EXPECT_TRUE(std::count(cells.begin(), cells.end(), m)) << std::hex << m;
        // The budget: the number's two cells and one per 128 bytes of the zone, at least two.
        const uint32_t zone = uint32_t(c.upper) - c.lower + 1;
        EXPECT_LE(cells.size(), 2 + std::max(PREWRITE_CELLS_MIN, zone / PREWRITE_BYTES_PER_CELL));
        // Some of them where the firmware goes, some spread where it does not.
        const auto on_data = std::count_if(cells.begin(), cells.end(), [&](uint16_t a) { return image[a] != 0xFF; });
        if (c.data_from <= c.data_to) {
            EXPECT_GE(on_data, 1);
        }
        if (c.data_from > c.data_to || (c.data_from > c.lower && zone >= 256)) {
            EXPECT_LT(on_data, long(cells.size()));
        }
    }
}

// On a whole chip the look is a spread, not a cluster: no two cells closer than a sixth of
// the chip but for the number's own two.
TEST(PrewriteCells, AWholeChipIsSampledAllOver) {
    std::vector<uint8_t> image(4096, 0x5A);
    image[0x0E] = image[0x0F] = 0x00;
    const std::vector<uint16_t> cells = prewrite_cells(0, 0x7FF, image.data(), uint16_t(0x0E));
    EXPECT_GE(cells.size(), 16u);
    std::vector<uint16_t> others;
    for (uint16_t a : cells)
        if (a != 0x0E && a != 0x0F) others.push_back(a);
    EXPECT_GE(others.back() - others.front(), 0x700);
    for (size_t i = 1; i < others.size(); ++i) EXPECT_GE(others[i] - others[i - 1], 0x40) << others[i];
}

}  // namespace
