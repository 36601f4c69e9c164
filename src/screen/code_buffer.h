// The code buffer every window and both faces work on, and the Copy command's staging area.
#pragma once
#include <cstdint>

constexpr int CODE_BUFFER_SIZE = 4096;
// When the buffer cannot be had.
constexpr const char* NO_MEMORY_MESSAGE = "Недостаточно Памяти в Области MS DOS 640K";

extern uint8_t* CodeBuffer;  // chip address a is byte a; taken at start-up
extern uint8_t* CopyBuffer;
