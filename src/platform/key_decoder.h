// The keyboard decoder: terminal input bytes in, DOS key codes out.
// A pure function of the bytes it is fed (no terminal library): a key read as its
// character code, or as 0 followed by the PC scan code of an extended key.
// - Escape sequences (CSI, SS3, the Linux console's ESC [ [) are read to their end and
//   then looked up; one the program has no code for is dropped whole.
// - Modifiers (xterm's parameter m): Shift is ignored on cursor keys (the PC reports
//   Shift+Left as Left), Ctrl gives the Ctrl code where there is one; Alt, Meta, Ctrl on
//   Up/Down/Del and any modifier on F1-F10 give keys without a code here: dropped.
// - ESC followed by a letter is Alt+letter, either case, and with a Russian layout the
//   Cyrillic letter on the same key; ESC then nothing for KEY_SEQUENCE_PAUSE_MS is Esc.
// - Characters: UTF-8 in, code page 866 out; characters CP866 lacks are dropped.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The pause after which a partial sequence counts as finished: a lone ESC then reads as
// Esc, ESC and a letter as Alt+letter, and an unfinished escape sequence is dropped.
constexpr int KEY_SEQUENCE_PAUSE_MS = 25;

struct KeyDecoder {
    int state = 0;             // where the parser is inside a sequence (0: between keys)
    std::string pending;       // the bytes of the unfinished sequence or character
    int utf8_left = 0;         // continuation bytes still expected
    char32_t utf8_value = 0;
    // Escape sequences the terminal description names, with their scan codes; looked up
    // before the built-in xterm, rxvt and Linux console forms.
    std::vector<std::pair<std::string, int>> extra;
};

// Feeds the bytes of one read; the key codes they complete are appended to `out`.
void key_decoder_feed(KeyDecoder& d, const char* bytes, size_t len, std::vector<int>& out);
// True while the decoder holds the start of a sequence that more bytes may complete.
bool key_decoder_pending(const KeyDecoder& d);
// No more bytes came within KEY_SEQUENCE_PAUSE_MS: a lone ESC becomes 27, ESC O becomes
// Alt+O, any other unfinished sequence is dropped whole.
void key_decoder_pause(KeyDecoder& d, std::vector<int>& out);
// The terminfo key capabilities (kf1, kcuu1, the extended kLFT5 ...) and their scan
// codes: the terminal backend puts their strings into KeyDecoder::extra.
const std::vector<std::pair<std::string, int>>& key_terminfo_capabilities();
