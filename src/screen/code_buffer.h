// The code buffer every window works on, and the Copy command's staging area.
#pragma once
#include <cstdint>

#include "chip/code_image.h"

extern uint8_t* CodeBuffer;  // chip address a is byte a; taken at start-up
extern uint8_t* CopyBuffer;
