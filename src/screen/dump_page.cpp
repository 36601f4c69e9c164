// The dump window's page: the dump state, the rows on the screen, and moving the cursor
// to an address. Kept apart from the key loop so that the options window and the
// start-up code can paint the page without pulling in the window's dialogs.
#include "screen/dump_page.h"
#include "test_hooks.h"

#include <cstdio>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "platform/console.h"

int32_t dump_top = 0;
uint16_t dump_row = 1;
uint16_t dump_col = 0;
uint8_t dump_nibble = 0;

namespace {

constexpr int DUMP_BACKGROUND = 7;
constexpr int DUMP_TEXT_COLOR = 0;
constexpr int ADDRESS_COLUMN = 2;
constexpr int BYTES_COLUMN = 6;

}  // namespace

void paint_dump_row(uint32_t address) {
    for (uint32_t i = 0; i < DUMP_ROW_BYTES; ++i) {
        con_text_background(DUMP_BACKGROUND);
        con_text_color(DUMP_TEXT_COLOR);
        con_printf(" %02X", CodeBuffer[address + i]);
    }
}

void write_dump_line(int row, uint32_t address) {
    con_text_background(DUMP_BACKGROUND);
    con_text_color(DUMP_TEXT_COLOR);
    con_gotoxy(ADDRESS_COLUMN, row);
    con_printf("%04X", unsigned(address & 0xFFFF));
    con_gotoxy(BYTES_COLUMN, row);
    paint_dump_row(address);
}

void paint_dump_rows() {
    for (int row = 1; row <= DUMP_PAGE_ROWS; ++row)
        write_dump_line(row, uint32_t(dump_top) + uint32_t(row - 1) * DUMP_ROW_BYTES);
}

void paint_dump_page() {
    con_window(25, 8, 79, 25);
    paint_dump_rows();
}

void dump_goto(uint32_t address) {
    const int32_t a = int32_t(address);
    const int32_t row_start = a & ~int32_t(DUMP_ROW_BYTES - 1);
    dump_nibble = 0;
    dump_col = uint16_t(a & (DUMP_ROW_BYTES - 1));
    if (a >= dump_top && a < dump_top + DUMP_PAGE_BYTES) {
        dump_row = uint16_t((row_start - dump_top) / DUMP_ROW_BYTES + 1);
        return;
    }
    if (a + DUMP_PAGE_BYTES <= int32_t(settings.memory_top)) {
        dump_top = row_start;
        dump_row = 1;
    } else {
        dump_top = int32_t(settings.memory_top) - (DUMP_PAGE_BYTES - 1);
        dump_row = uint16_t((row_start - dump_top) / DUMP_ROW_BYTES + 1);
    }
    paint_dump_rows();
}

void dump_page_reset_for_tests() {
    dump_top = 0;
    dump_row = 1;
    dump_col = 0;
    dump_nibble = 0;
}
