// The Save/Load dialog.
#pragma once
#include <cstdint>

extern uint16_t format_choice;  // 1 Intel_hex, 2 Bin, 27 after Esc
extern uint32_t io_start;
extern uint32_t io_end;

void run_save_load_dialog();
