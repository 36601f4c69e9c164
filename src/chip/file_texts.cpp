/*
 * Translates a file layer message by its beginning: operator_text tries the rows of SCREEN_TEXTS
 * in order, and match measures how much of the message a row covers and collects its numbers. The
 * first row that fits wins, and whatever follows the matched part is carried over unchanged.
 */
#include "chip/file_texts.h"

#include <cstdio>
#include <cstring>

#include "chip/chip_rules.h"
#include "chip/code_image.h"
#include "chip/hex_reader.h"
#include "platform/messages.h"

// A row whose text begins another row's text must stand after it, or the longer one is never
// reached.
const ScreenText SCREEN_TEXTS[] = {
    {BAD_ADDRESS_MESSAGE, tr_mark("address out of range")},
    {NO_ACCESS_MESSAGE, tr_mark("cannot access the file")},
    {"Чтения Файла", tr_mark("file read error")},
    {"Неверный Формат Файла", tr_mark("bad file format")},
    {"Выход за Пределы Памяти", tr_mark("beyond the memory")},
    {"Записи Файла", tr_mark("file write error")},
    {NO_MEMORY_MESSAGE, tr_mark("not enough memory")},
};
const int SCREEN_TEXT_COUNT = int(sizeof SCREEN_TEXTS / sizeof SCREEN_TEXTS[0]);

namespace {

// How many of a message's leading bytes match the screen text `format`, its numbers read
// into `values`; 0 when it does not start with it.
size_t match(const char* message, const char* format, unsigned values[3], int& count) {
    // Neither string is measured first: the message's closing NUL equals no format byte and is no
    // digit, so a short message ends in a mismatch.
    count = 0;
    const char* m = message;
    for (const char* f = format; *f;) {
        if (*f != '%') {
            if (*m++ != *f++) return 0;
            continue;
        }
        // %04X or %02X: that many hexadecimal digits.
        const int digits = f[2] - '0';
        unsigned v = 0;
        for (int i = 0; i < digits; ++i, ++m) {
            const char c = *m;
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return 0;
            // For %04X, "01FF" builds up as 0, 1, 31, 511.
            v = v * 16 + unsigned(d);
        }
        if (count == 3) return 0;
        values[count++] = v;
        // Skips the whole placeholder: percent sign, zero, width, X.
        f += 4;
    }
    return size_t(m - message);
}

}  // namespace

std::string operator_text(const std::string& screen_message) {
    for (const ScreenText& t : SCREEN_TEXTS) {
        unsigned v[3] = {};
        int count = 0;
        const size_t length = match(screen_message.c_str(), t.screen, v, count);
        if (length == 0) continue;
        char text[256];
        // All three values are passed whatever the row uses; printf ignores surplus arguments.
        std::snprintf(text, sizeof text, tr_format(t.english), v[0], v[1], v[2]);
        return text + screen_message.substr(length);
    }
    return screen_message;
}
