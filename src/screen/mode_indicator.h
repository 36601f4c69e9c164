// The mode indicator and the progress bar on the top line of the main frame.
#pragma once
#include <cstdint>

enum : uint8_t { MODE_RDY = 0, MODE_RUN = 1, MODE_ERR = 2 };

extern uint8_t mode_state;
extern bool progress_visible;

void draw_mode_indicator();
void progress_show(uint16_t address);
void progress_hide();
