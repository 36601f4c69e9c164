#include "support/screen_helpers.h"

#include <cstdio>

std::string first_difference(const ScreenState& a, const ScreenState& b) {
    for (int y = 0; y < SCREEN_ROWS; ++y)
        for (int x = 0; x < SCREEN_COLS; ++x) {
            const auto& ca = a.cells[y][x];
            const auto& cb = b.cells[y][x];
            if (!(ca == cb)) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "cell (%d,%d): %02X/%02X vs %02X/%02X", x + 1, y + 1,
                              ca.ch, ca.attr, cb.ch, cb.attr);
                return buf;
            }
        }
    return {};
}

void fill_screen_with_pattern() {
    uint8_t cells[SCREEN_COLS * SCREEN_ROWS * 2];
    for (int i = 0; i < SCREEN_COLS * SCREEN_ROWS; ++i) {
        cells[i * 2] = uint8_t('!' + i % 90);
        cells[i * 2 + 1] = uint8_t(i * 7 % 256);
    }
    con_puttext(1, 1, SCREEN_COLS, SCREEN_ROWS, cells);
}
