/*
 * Renders an inclusive address range as a complete code file in memory, then hands it to a file or
 * standard output in a single call. format_code_file picks the layout and returns the size, and
 * code_file_write_message turns the write's result into a message. The range is not checked here:
 * start must not exceed end, and end must lie inside the buffer.
 */
#include "chip/file_writer.h"

#include <cstring>
#include <vector>

#include "chip/hex_reader.h"

namespace {

// INTEL_HEX_FILE_MAX counts on 16-byte records; shorter ones would add framing and could outgrow
// it.
constexpr uint32_t RECORD_BYTES = 16;
constexpr const char END_RECORD[] = ":00000001FF\n";  // LF alone, as files have always ended

}  // namespace

// Fills from the right, so higher digits that do not fit are dropped: 1234h with n = 2 gives "34".
void put_hex_digits(char* text, uint16_t value, int n) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = n - 1; i >= 0; --i) {
        text[i] = digits[value & 0x0F];
        value = uint16_t(value >> 4);
    }
}

size_t format_code_file(uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer, char* out) {
    if (format == FORMAT_BINARY) {
        std::memcpy(out, buffer + start, end - start + 1);
        return end - start + 1;
    }
    if (is_srec_format(format)) return srec_format(format, start, end, buffer, out);
    size_t size = 0;
    char line[HEX_LINE_SIZE];
    line[0] = ':';
    // The type field is 00 in every data record, so it is written once and the loop leaves it
    // alone.
    put_hex_digits(line + 7, 0, 2);
    for (uint32_t a = start; a <= end; a += RECORD_BYTES) {
        // The last record may be short: 0000h to 0014h gives records of 16 and 5 bytes.
        const uint32_t n = a + RECORD_BYTES - 1 <= end ? RECORD_BYTES : end - a + 1;
        uint8_t sum = uint8_t(n + (a & 0xFF) + ((a >> 8) & 0xFF));
        put_hex_digits(line + 1, uint16_t(n), 2);
        put_hex_digits(line + 3, uint16_t(a), 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t b = buffer[a + i];
            sum = uint8_t(sum + b);
            put_hex_digits(line + 9 + 2 * i, b, 2);
        }
        char* tail = line + 9 + 2 * n;
        // Makes the record's bytes add up to 0 modulo 256; a sum of 0 gives 256, which the cast
        // turns into 00.
        put_hex_digits(tail, uint8_t(256 - sum), 2);
        tail[2] = '\r';
        tail[3] = '\n';
        // Nine characters before the data, two per byte, then checksum and CR LF: 45 for a full
        // record.
        const size_t length = 2 * n + 13;
        std::memcpy(out + size, line, length);
        size += length;
    }
    std::memcpy(out + size, END_RECORD, sizeof END_RECORD - 1);
    return size + sizeof END_RECORD - 1;
}

const char* code_file_write_message(DosWriteResult result) {
    switch (result) {
    case DOS_WRITE_OK: return nullptr;
    case DOS_CANNOT_CREATE: return NO_ACCESS_MESSAGE;
    case DOS_WRITE_FAILED: return "Записи Файла";
    }
    return nullptr;
}

const char* write_code_file(const char* utf8_path, uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer) {
    std::vector<char> text(CODE_FILE_MAX);
    const size_t size = format_code_file(format, start, end, buffer, text.data());
    if (std::strcmp(utf8_path, "-") == 0) return code_file_write_message(dos_write_standard_output(text.data(), size));
    return code_file_write_message(dos_write_native_file(utf8_path, text.data(), size));
}
