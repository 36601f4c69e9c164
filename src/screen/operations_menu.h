// The operations menu of the dump window.
#pragma once
#include <cstdint>

constexpr uint16_t MENU_ESC = 27;

// The menu's items, in its order; F3 to F10 stand for SAVE to OTP_CRC.
enum MenuItem : uint16_t {
    ITEM_ADDRESS = 1, ITEM_FILL, ITEM_COPY, ITEM_SAVE, ITEM_LOAD, ITEM_BLANK_TEST, ITEM_WRITE_OTP,
    ITEM_READ_OTP, ITEM_COMPARE, ITEM_BUFFER_CRC, ITEM_OTP_CRC,
};

extern uint16_t menu_choice;  // an item, or MENU_ESC after Esc

// The item of F3 ... F10; ITEM_ADDRESS for any other key (F2).
uint16_t menu_item_for_key(int scan);

void run_operations_menu();
void draw_menu_item(int item, int background, int color);
