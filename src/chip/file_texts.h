// The file layer's texts in the operator's language. The file layer speaks the full
// screen's language; each of its texts has its English here (and its Russian, the screen's
// text itself, in the catalog), for the batch mode and the library.
#pragma once
#include <string>

// The message in the operator's language: a file layer's message, or one that starts with
// one ("Неверный Формат Файла: checksum 01, ..."), with its numbers (%04X, %02X) kept; any
// other text as it is.
std::string operator_text(const std::string& screen_message);

// Every screen message with its English, for the tests.
struct ScreenText {
    const char* screen;   // the full screen's text; %04X and %02X for numbers
    const char* english;  // the same numbers in the same order
};
extern const ScreenText SCREEN_TEXTS[];
extern const int SCREEN_TEXT_COUNT;
