#include "screen/checksums_panel.h"

#include "screen/screen_settings.h"
#include "chip/chip_rules.h"
#include "screen/code_buffer.h"
#include "platform/console.h"
#include "screen/mode_indicator.h"

namespace {

// In the order of option_bit.
const char* const OPTION_NAMES[6] = {
    "EPROM/Test Dsb.", "RC Oscillator", "EPROM Protect", "Auto Latch Dsb.", "Low EMI", "WDT Enable",
};

constexpr int PANEL_BACKGROUND = 7;
constexpr int AVAILABLE_COLOR = 1;
constexpr int UNAVAILABLE_COLOR = 8;
constexpr int FIRST_OPTION_ROW = 8;

void put_sum(const char* label, uint16_t sum, bool valid) {
    con_puts(label);
    if (valid) {
        con_printf("%04X", unsigned(sum));
    } else {
        con_puts("####");
    }
}

}  // namespace

void draw_side_panel() {
    draw_mode_indicator();
    con_window(1, 2, 22, 25);
    con_text_background(PANEL_BACKGROUND);
    const uint8_t mask = options_offered(settings.chip, settings.topmark);
    for (int i = 0; i < 6; ++i) {
        con_text_color((option_bit[i] & mask) ? AVAILABLE_COLOR : UNAVAILABLE_COLOR);
        con_gotoxy(3, FIRST_OPTION_ROW + i);
        con_puts(OPTION_NAMES[i]);
        con_gotoxy(19, FIRST_OPTION_ROW + i);
        con_printf("[%c]", (settings.options & option_bit[i]) ? '*' : ' ');
    }
    con_text_color(AVAILABLE_COLOR);
    con_gotoxy(4, 15);
    con_puts("Контрольные Суммы");
    con_gotoxy(6, 17);
    put_sum("CRC_BUF: ", buffer_sum, buffer_sum_valid);
    con_gotoxy(6, 18);
    put_sum("CRC_OTP: ", otp_sum, otp_sum_valid);
    con_gotoxy(6, 20);
    con_puts("Файл Загрузки");
    con_gotoxy(6, 22);
    con_put_cp866(load_file_label);
}

void buffer_checksum() {
    progress_hide();
    buffer_sum = zone_sum(CodeBuffer, settings.zone_lower, settings.zone_upper);
    if (settings.zone_lower <= settings.zone_upper) buffer_sum_valid = true;
}
