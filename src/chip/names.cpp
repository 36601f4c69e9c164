#include "chip/names.h"

#include "chip/hex_reader.h"
#include "chip/srec.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool same_name_any_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

int com_port_number(const std::string& port) {
    if (same_name_any_case(port, "COM1")) return 1;
    if (same_name_any_case(port, "COM2")) return 2;
    return 0;
}

std::string file_extension(const std::string& file) {
    const size_t slash = file.rfind('/');
    const size_t dot = file.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? file.substr(dot) : "";
}

int srec_format_by_extension(const std::string& extension) {
    static const struct {
        const char* extension;
        uint16_t format;
    } names[] = {{".s19", FORMAT_SREC_S19}, {".srec", FORMAT_SREC_S19}, {".mot", FORMAT_SREC_S19},
                 {".s28", FORMAT_SREC_S28}, {".s37", FORMAT_SREC_S37}};
    for (const auto& n : names)
        if (same_name_any_case(extension, n.extension)) return n.format;
    return -1;
}

uint16_t code_file_format_by_name(const std::string& file) {
    const std::string extension = file_extension(file);
    const int srec = srec_format_by_extension(extension);
    if (srec >= 0) return uint16_t(srec);
    if (same_name_any_case(extension, ".bin")) return FORMAT_BINARY;
    return FORMAT_INTEL_HEX;
}
