#include "chip/settings.h"

#include <cstdio>
#include <string>

#include "platform/file_io.h"

void set_memory_top(Settings& s) { s.memory_top = chip_memory_top(s.chip, s.memory_base); }

void select_chip(Settings& s, uint16_t chip) {
    s.chip = chip;
    set_memory_top(s);
    s.topmark = 0;
    s.zone_lower = 0;
    s.zone_upper = s.memory_top;
}

void reduce_options(Settings& s) { s.options &= options_offered(s.chip, s.topmark); }

bool option_row_available(const Settings& s, int row) { return option_row_offered(s.chip, s.topmark, row); }

bool zone_bound_valid(const Settings& s, uint16_t bound) { return zone_bound_valid(s.memory_top, bound); }

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Six numbers fit many times over; a huge file must not be read whole.
constexpr size_t SETTINGS_READ_LIMIT = 4096;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

// Each number is an unsigned decimal after any white space. A value above 65535 is taken
// as 65535: saturating, unlike the 16-bit wrap-around, can never turn a huge number into
// a small valid one (70000 would otherwise read as 4464). A sign, or anything else that
// is not a digit, ends the scan there; the fields after it keep their start value.
int scan_settings_text(std::string_view text, uint16_t fields[6]) {
    // Editors on other systems may put a byte-order mark before the first number.
    size_t i = text.substr(0, UTF8_BOM.size()) == UTF8_BOM ? UTF8_BOM.size() : 0;
    int count = 0;
    while (count < 6) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
        uint32_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + uint32_t(text[i] - '0');
            if (value > 0xFFFF) value = 0xFFFF;
            ++i;
        }
        fields[count++] = uint16_t(value);
    }
    return count;
}

void set_persisted_fields(Settings& s, const uint16_t fields[6]) {
    s.chip = fields[0];
    s.topmark = fields[1];
    s.zone_lower = fields[2];
    s.zone_upper = fields[3];
    s.port = fields[4];
    s.options = fields[5];
}

void validate_settings(Settings& s) {
    if (s.chip > 2) {
        s.chip = 0;
        s.topmark = 0;
    }
    if ((s.chip == 0 && s.topmark > 2) || s.topmark > 3) s.topmark = 0;
    if (s.port != 0 && s.port != 1) s.port = 0;
    set_memory_top(s);
    if (!zone_bound_valid(s, s.zone_lower)) s.zone_lower = 0;
    if (!zone_bound_valid(s, s.zone_upper)) s.zone_upper = s.memory_top;
    reduce_options(s);
}

std::string_view format_settings_text(const Settings& s, char* buf, int size) {
    int n = snprintf(buf, size_t(size), "%u\r\n%u\r\n%u\r\n%u\r\n%u\r\n%u\r\n", s.chip, s.topmark,
                     s.zone_lower, s.zone_upper, s.port, s.options);
    return {buf, size_t(n < 0 ? 0 : n)};
}

FileReadResult read_settings_file(Settings& s, std::string* refused) {
    std::string text;
    const FileReadResult read = file_read_head(SETTINGS_FILE, SETTINGS_READ_LIMIT, text, refused);
    if (read == FILE_READ) {
        uint16_t f[6] = {0, 0, 0, 0, 0, 0};
        scan_settings_text(text, f);
        set_persisted_fields(s, f);
    }
    validate_settings(s);
    return read;
}

void write_settings_file(const Settings& s) {
    char buf[64];
    auto text = format_settings_text(s, buf, sizeof buf);
    file_replace(SETTINGS_FILE, text.data(), text.size());
}
