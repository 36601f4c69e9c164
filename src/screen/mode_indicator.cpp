#include "screen/mode_indicator.h"
#include "test_hooks.h"

#include "screen/screen_settings.h"
#include "platform/console.h"

uint8_t mode_state = MODE_RDY;
bool progress_visible = false;

namespace {
const char mode_words[3][4] = {"RDY", "RUN", "ERR"};
constexpr int PROGRESS_COLUMN = 26;
constexpr int PROGRESS_CELLS = 50;
}  // namespace

void draw_mode_indicator() {
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_gotoxy(2, 1);
    con_text_color(15);
    con_text_background(1);
    con_puts("╣ TORVEK Mode: ");
    con_puts(mode_words[mode_state < 3 ? mode_state : 0]);
    con_puts(" ╠");
}

void progress_show(uint16_t address) {
    const uint32_t cells = uint32_t(address) * PROGRESS_CELLS / settings.memory_top;
    progress_visible = true;
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_gotoxy(PROGRESS_COLUMN, 1);
    con_text_color(15);
    con_text_background(1);
    con_putch(0xB9);  // ╣
    for (uint32_t i = 1; i <= PROGRESS_CELLS; ++i) con_putch(i <= cells ? 0xB1 : '.');
    con_putch(0xCC);  // ╠
}

void progress_hide() {
    if (!progress_visible) return;
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_gotoxy(PROGRESS_COLUMN, 1);
    con_text_color(11);
    con_text_background(5);
    for (int i = 0; i < PROGRESS_CELLS + 2; ++i) con_putch(0xCD);
    progress_visible = false;
}

void mode_indicator_reset_for_tests() {
    mode_state = MODE_RDY;
    progress_visible = false;
}
