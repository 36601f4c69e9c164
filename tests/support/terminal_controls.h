// What a terminal would act on in a text meant to be read: a C0 control other than the line
// end, DEL, a C1 control (as UTF-8, or a lone 8-bit byte such as CSI 9Bh), or anything that
// is not UTF-8. Written apart from the program's escaping so it can judge it.
#pragma once
#include <string>

// The offset of the first such byte, or std::string::npos.
inline size_t first_terminal_control(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
            ++i;
            continue;
        }
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return i;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;
        i += n;
    }
    return std::string::npos;
}

inline bool drives_the_terminal(const std::string& text) { return first_terminal_control(text) != std::string::npos; }
