#include "screen/address_prompts.h"
#include "test_hooks.h"

#include <cstdio>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/checksums.h"
#include "screen/hex_prompt.h"
#include "screen/frames.h"

uint32_t goto_address = 0;
uint16_t fill_pattern = 0;
uint32_t range_start = 0;
uint32_t range_end = 0;
uint32_t copy_target = 0;

namespace {

constexpr int ADDRESS_CHARS = 4;
constexpr int PATTERN_CHARS = 2;

// The three stacked boxes of Fill and Copy: each one's top line covers the previous
// one's bottom line.
constexpr int STACK_LEFT = 20, STACK_RIGHT = 71;
constexpr int STACK_TOPS[3] = {1, 3, 5};

// A prompt text with the buffer's limits filled in.
struct PromptText {
    char text[96];
    explicit PromptText(const char* format) {
        std::snprintf(text, sizeof text, format, unsigned(settings.memory_base),
                      unsigned(settings.memory_top));
    }
};

uint32_t ask_in_stack(int box, const char* text, int chars, uint32_t empty_value) {
    return ask_hex_value(STACK_LEFT, STACK_TOPS[box], STACK_RIGHT, STACK_TOPS[box] + 2, text, chars,
                         empty_value);
}

// The start and end boxes, shared by Fill (after its pattern) and Copy (before its destination).
void ask_range(int first_box) {
    range_start = ask_in_stack(first_box, PromptText("введите начальный адрес ( %04X-%04X hex ) >").text,
                               ADDRESS_CHARS, 0);
    range_end = ask_in_stack(first_box + 1, PromptText("введите конечный адрес  ( %04X-%04X hex ) >").text,
                             ADDRESS_CHARS, settings.memory_top);
}

bool range_refused() {
    return range_start > settings.memory_top || range_end > settings.memory_top ||
           range_start >= range_end || range_start < settings.memory_base;
}

}  // namespace

void ask_goto_address() {
    save_screen_rect(input_dialog_save_area, 20, 2, 69, 5);
    goto_address = ask_hex_value(20, 2, 68, 4, PromptText("введите искомый адрес ( %04X-%04X hex ) >").text,
                                 ADDRESS_CHARS, 0);
    restore_screen_rect(input_dialog_save_area);
}

void ask_fill() {
    save_screen_rect(input_dialog_save_area, 20, 1, 72, 9);
    fill_pattern =
        uint16_t(ask_in_stack(0, "введите шаблон заполнения ( 0-ff hex ) >", PATTERN_CHARS, 0));
    ask_range(1);
    restore_screen_rect(input_dialog_save_area);
}

void ask_copy() {
    save_screen_rect(input_dialog_save_area, 20, 1, 72, 9);
    ask_range(0);
    copy_target = ask_in_stack(2, PromptText("введите адрес размещения ( %04X-%04X hex ) >").text,
                               ADDRESS_CHARS, 0);
    restore_screen_rect(input_dialog_save_area);
}

bool apply_fill() {
    if (fill_pattern > 0xFF) {
        error_box("Некорректный ввод шаблона");
        return false;
    }
    if (range_refused()) {
        error_box("Неверно введены адреса границ");
        return false;
    }
    buffer_sum_valid = false;
    for (uint32_t a = range_start; a <= range_end; ++a) CodeBuffer[a] = uint8_t(fill_pattern);
    return true;
}

bool apply_copy() {
    if (copy_target > settings.memory_top) {
        error_box("Некорректный ввод адреса");
        return false;
    }
    if (range_refused()) {
        error_box("Неверно введены адреса границ");
        return false;
    }
    buffer_sum_valid = false;
    // The whole source is staged first, so overlapping ranges copy right either way.
    for (uint32_t a = range_start; a <= range_end; ++a) CopyBuffer[a] = CodeBuffer[a];
    uint32_t t = copy_target;
    for (uint32_t a = range_start; a <= range_end; ++a) {
        if (t > settings.memory_top) break;
        CodeBuffer[t++] = CopyBuffer[a];
    }
    return true;
}

void address_prompts_reset_for_tests() {
    goto_address = 0;
    fill_pattern = 0;
    range_start = range_end = copy_target = 0;
}
