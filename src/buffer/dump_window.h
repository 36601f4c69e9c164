// The dump window: the hexadecimal view and editor of the CodeBuffer.
#pragma once
#include <cstdint>

extern int32_t dump_top;     // first address of the page, a multiple of 16
extern uint16_t dump_row;    // 1..16
extern uint16_t dump_col;    // 0..15
extern uint8_t dump_nibble;  // 0 high digit, 1 low digit

void run_dump_window();
void paint_dump_page();
void paint_dump_row(uint32_t address);
int hex_digit_value(int character);
void dump_goto(uint32_t address);
