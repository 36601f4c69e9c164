#include "platform/cp866.h"

#include <array>
#include <unordered_map>

namespace {

constexpr std::array<char32_t, 256> kTable = [] {
    std::array<char32_t, 256> t{};
    constexpr char32_t low[32] = {
        0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
        0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
        0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
        0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
    for (int i = 0; i < 32; ++i) t[i] = low[i];
    for (int i = 32; i < 127; ++i) t[i] = char32_t(i);
    t[127] = 0x2302;
    for (int i = 0; i < 48; ++i) t[0x80 + i] = 0x0410 + i;  // А..Я а..п
    constexpr char32_t box[48] = {
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
        0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
        0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
        0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580};
    for (int i = 0; i < 48; ++i) t[0xB0 + i] = box[i];
    for (int i = 0; i < 16; ++i) t[0xE0 + i] = 0x0440 + i;  // р..я
    constexpr char32_t high[16] = {
        0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
        0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};
    for (int i = 0; i < 16; ++i) t[0xF0 + i] = high[i];
    return t;
}();

const std::unordered_map<char32_t, uint8_t>& reverse_table() {
    static const std::unordered_map<char32_t, uint8_t> map = [] {
        std::unordered_map<char32_t, uint8_t> m;
        for (int i = 0x20; i < 256; ++i) m.emplace(kTable[i], uint8_t(i));
        return m;
    }();
    return map;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b0 = uint8_t(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    char32_t cp = b0 & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (uint8_t(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (uint8_t(s[i++]) & 0x3F);
    }
    return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

char32_t cp866_to_unicode(uint8_t code) { return kTable[code]; }

int cp866_from_unicode(char32_t cp) {
    if (cp < 0x80) return int(cp);
    auto it = reverse_table().find(cp);
    return it == reverse_table().end() ? -1 : it->second;
}

std::string cp866_from_utf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        int c = cp866_from_unicode(next_code_point(utf8, i));
        out += char(c < 0 ? '?' : c);
    }
    return out;
}

int cp866_from_utf8_into(std::string_view utf8, char* out, int capacity) {
    int n = 0;
    for (size_t i = 0; i < utf8.size() && n < capacity - 1;) {
        const int c = cp866_from_unicode(next_code_point(utf8, i));
        out[n++] = char(c < 0 ? '?' : c);
    }
    if (capacity > 0) out[n] = 0;
    return n;
}

std::string utf8_from_cp866(std::string_view cp866) {
    std::string out;
    for (char ch : cp866) {
        auto b = uint8_t(ch);
        append_utf8(out, b < 0x20 ? char32_t(b) : kTable[b]);
    }
    return out;
}
