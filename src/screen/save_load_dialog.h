// The Save/Load dialog.
#pragma once
#include <cstdint>

constexpr uint16_t FORMAT_CHOICE_ESC = 27;

extern uint16_t format_choice;  // 1 Intel_hex, 2 Bin, 27 after Esc
extern uint32_t io_start;       // first address of a save, load address of a binary file
extern uint32_t io_end;         // last address of a save

// For menu_choice 4 (save) or 5 (load); leaves format_choice 27 after Esc, else 1 or 2.
void run_save_load_dialog();
void draw_format_item(int line, int background, int color);
void ask_load_address();
void ask_save_range();

// The tests made after the prompts.
bool load_address_valid(uint32_t start);
bool save_range_valid(uint32_t start, uint32_t end);
// A file_name with no "." anywhere gets ".hex" or ".bin" by file_format; false when
// file_name cannot hold the longer name.
bool add_default_extension();
