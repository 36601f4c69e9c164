#include "screen/hex_prompt.h"

#include "platform/console.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

int hex_digit_value(int character) {
    const int low = character & 0x0F;
    return (character >= 0x30 && character <= 0x3F) ? low : low + 9;
}

namespace {

constexpr int PROMPT_BACKGROUND = 7;
constexpr int PROMPT_TEXT_COLOR = 0;
constexpr int MAX_PROMPT_CHARS = 8;

}  // namespace

uint32_t parse_hex_input(const char* text, uint32_t empty_value) {
    if (*text == 0) return empty_value;
    uint32_t value = 0;
    for (; *text; ++text) value = value * 16 + uint32_t(hex_digit_value(uint8_t(*text)));
    return value;
}

uint32_t ask_hex_value(int left, int top, int right, int bottom, const char* text, int chars,
                       uint32_t empty_value) {
    open_frame(left, top, right, bottom, 5, 15, 1);
    con_window(left + 1, top + 1, right - 1, top + 1);
    con_text_background(PROMPT_BACKGROUND);
    con_text_color(PROMPT_TEXT_COLOR);
    con_clrscr();
    con_puts(text);
    if (chars > MAX_PROMPT_CHARS) chars = MAX_PROMPT_CHARS;
    char input[2 + MAX_PROMPT_CHARS + 1];
    input[0] = char(chars + 1);
    return parse_hex_input(line_input(input), empty_value);
}
