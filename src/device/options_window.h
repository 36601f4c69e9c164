// The options window, where the option bits are chosen.
#pragma once
#include <cstdint>

extern uint16_t option_row;  // the cursor: 0..5, always on an available row

void run_options_window();

struct Settings;
constexpr int OPTION_ROWS = 6;
// Row r is offered when its option bit is in the chip and topmark's mask.
bool option_row_available(const Settings& s, int row);
