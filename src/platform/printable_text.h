// Text the program did not write itself (file and port names, what sysfs and /proc say,
// journal and trace lines, the command line's values) made safe to print: no byte of it
// can move the cursor, clear the screen, set a title or start a new line. Header-only, as
// the emulator prints such text too and links nothing of the program's.
//
// A control byte (C0, DEL), a C1 control (U+0080..U+009F, two bytes in UTF-8) and every
// byte of something that is not UTF-8 become \xHH, upper-case hex, one per byte. Valid
// UTF-8 (Cyrillic names) is kept as it is.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace printable_detail {

// The length of the valid UTF-8 sequence at text[i] that is no control, or 0.
inline size_t printable_sequence(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c >= 0x20 && c < 0x7F) return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;  // C0, DEL, a lone continuation byte, an overlong lead, past U+10FFFF
    }
    if (i + n > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    if (c == 0xC2 && at(i + 1) <= 0x9F) return 0;  // C1: CSI (U+009B) starts a sequence as ESC [ does
    return n;
}

// Hands `put` the text piece by piece (put(const char*, size_t)), each byte to escape as \xHH.
template <class Put>
void escape_into(std::string_view text, bool one_word, Put&& put) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = printable_sequence(text, i);
        if (n > 0 && !(one_word && (c == ' ' || c == '\\'))) {
            put(text.data() + i, n);
            i += n;
            continue;
        }
        const char hex[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
        put(hex, sizeof hex);
        ++i;
    }
}

inline std::string escaped(std::string_view text, bool one_word) {
    std::string out;
    out.reserve(text.size());
    escape_into(text, one_word, [&](const char* piece, size_t n) { out.append(piece, n); });
    return out;
}

}  // namespace printable_detail

// For a message: the text as it reads, backslashes included. Escaping it again changes
// nothing, so a message may be escaped whole where it is printed.
inline std::string printable_text(std::string_view text) { return printable_detail::escaped(text, false); }

// For one field of a line of fields (the log, the port listing): space and backslash too
// become \x20 and \x5C, so the field stays one word and reads back exactly.
inline std::string printable_word(std::string_view text) { return printable_detail::escaped(text, true); }

// printable_text into a fixed buffer of `room` bytes (no allocation: the wire trace); the
// text is cut before a piece that does not fit. Returns the bytes written, no NUL added.
inline size_t printable_text_into(char* out, size_t room, std::string_view text) {
    size_t used = 0;
    bool full = false;
    printable_detail::escape_into(text, false, [&](const char* piece, size_t n) {
        if (full || used + n > room) {
            full = true;
            return;
        }
        for (size_t k = 0; k < n; ++k) out[used + k] = piece[k];
        used += n;
    });
    return used;
}

// A message of several lines whose outside parts were made printable where it was put
// together: each line made printable, the line ends kept.
inline std::string printable_lines(std::string_view text) {
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        out += printable_text(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}
