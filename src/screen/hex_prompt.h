// The one hexadecimal prompt every small input box uses.
#pragma once
#include <cstdint>

// A typed character's digit value: 0-9 for "0"-"9", the low four bits + 9 for any other.
int hex_digit_value(int character);

// value = value * 16 + hex_digit_value(c) for each character; empty text gives empty_value.
uint32_t parse_hex_input(const char* text, uint32_t empty_value);

// Draws the prompt box open_frame(left, top, right, bottom, 5, 15, shadow), clears the
// box's text row (its second row) to 0 on 7, writes the UTF-8 prompt text from the box's
// column 2, reads at most `chars` characters with the console's line input and returns
// parse_hex_input of them. The caller saves and restores the rectangle.
uint32_t ask_hex_value(int left, int top, int right, int bottom, const char* text, int chars,
                       uint32_t empty_value);
