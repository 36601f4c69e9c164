// The side panel: option marks, the two checksums of the OTP zone, the load-file label.
#pragma once
#include <cstdint>

#include "screen/checksums.h"

void draw_side_panel();
void buffer_checksum();
