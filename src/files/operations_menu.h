// The operations menu of the dump window.
#pragma once
#include <cstdint>

constexpr uint16_t MENU_ESC = 27;

extern uint16_t menu_choice;  // 1..11, or 27 after Esc

void run_operations_menu();
void draw_menu_item(int item, int background, int color);
