// Address, Fill and Copy: the prompts and the commands they feed.
#pragma once
#include <cstdint>

extern uint32_t goto_address;
extern uint16_t fill_pattern;
extern uint32_t range_start;
extern uint32_t range_end;
extern uint32_t copy_target;

void ask_goto_address();
void ask_fill();
void ask_copy();
bool apply_fill();
bool apply_copy();
