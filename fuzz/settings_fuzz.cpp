// libFuzzer target: any bytes as TORVEK.CFG give a valid record that saves and reloads unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chip/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings s;
    uint16_t f[6] = {0, 0, 0, 0, 0, 0};
    const int n = scan_settings_text(std::string_view(reinterpret_cast<const char*>(data), size), f);
    if (n < 0 || n > 6) std::abort();
    set_persisted_fields(s, f);
    validate_settings(s);
    if (s.chip > 2 || s.topmark > (s.chip == 0 ? 2 : 3) || s.port > 1) std::abort();
    if (s.memory_top != chip_memory_top(s.chip) || s.zone_lower > s.memory_top || s.zone_upper > s.memory_top)
        std::abort();
    if (s.options & ~option_mask[s.chip * 4 + s.topmark]) std::abort();

    char buf[64];
    const auto text = format_settings_text(s, buf, sizeof buf);
    uint16_t g[6] = {0, 0, 0, 0, 0, 0};
    if (scan_settings_text(text, g) != 6) std::abort();
    Settings t;
    set_persisted_fields(t, g);
    validate_settings(t);
    if (t.chip != s.chip || t.topmark != s.topmark || t.zone_lower != s.zone_lower ||
        t.zone_upper != s.zone_upper || t.port != s.port || t.options != s.options)
        std::abort();
    return 0;
}
