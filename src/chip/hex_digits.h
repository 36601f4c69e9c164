// Hexadecimal digits as the code files, the log and the trace write them: either case.
// Header only, so the emulator, which links no library of ours, reads them the same way.
#pragma once
#include <string>

// The digit's value, or -1 for a character that is no hexadecimal digit.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// TEXT is exactly DIGITS hexadecimal digits (at most 8); their value in VALUE.
inline bool hex_digits_exact(const std::string& text, size_t digits, unsigned& value) {
    if (text.size() != digits || digits > 8) return false;
    unsigned v = 0;
    for (char c : text) {
        const int d = hex_digit_value(c);
        if (d < 0) return false;
        v = v << 4 | unsigned(d);
    }
    value = v;
    return true;
}
