// Code page 866: the screen's character set. Program texts are UTF-8 in the sources.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The Unicode glyph of a CP866 byte (CP437-style glyphs for 01h-1Fh and 7Fh).
char32_t cp866_to_unicode(uint8_t code);
// The CP866 byte of a code point, or -1 when code page 866 has no such character.
// ASCII control codes map to themselves.
int cp866_from_unicode(char32_t cp);
// UTF-8 text to CP866 bytes; characters CP866 lacks become '?'.
std::string cp866_from_utf8(std::string_view utf8);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// The same into a caller's buffer, without allocating: at most capacity - 1 bytes and a NUL;
// returns the length.
int cp866_from_utf8_into(std::string_view utf8, char* out, int capacity);
// CP866 bytes to UTF-8; control codes stay as they are.
std::string utf8_from_cp866(std::string_view cp866);
