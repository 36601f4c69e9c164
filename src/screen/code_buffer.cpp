#include "screen/code_buffer.h"

uint8_t* CodeBuffer = nullptr;
uint8_t* CopyBuffer = nullptr;
