// The batch mode's words for what the layers below report. The engine's failures are codes
// with numbers, said here from the catalog (failure_text); the file layer's texts are said
// by operator_text (chip/file_texts.h).
#pragma once
#include <string>

#include "chip/file_texts.h"
#include "engine/device_face.h"

// A failure of the engine in the operator's language, its numbers in it.
std::string failure_text(const DeviceFault& fault);
