#include "files/hex_reader.h"

namespace {

constexpr int MIN_RECORD_LINE = 12;  // ":00000001FF" and its line feed
constexpr int DATA_START = 9;        // 0-based position of the first data character
constexpr uint16_t TYPE_DATA = 0x00;
constexpr uint16_t TYPE_SEGMENT_BASE = 0x02;
constexpr uint16_t TYPE_LINEAR_BASE = 0x04;
constexpr int BASE_DIGITS = 4;

void stop(CodeLoad& load, LoadStatus status) {
    load.stopped = true;
    load.status = status;
}

// One line of n characters, its line end counted (also when the file ended without one).
void take_line(CodeLoad& load, int n) {
    const char* line = load.hex_line;
    if (n < MIN_RECORD_LINE || n >= HEX_LINE_SIZE) return stop(load, LOAD_BAD_FORMAT);
    if (line[0] != ':') return;
    const uint16_t count = hex_field_value(line + 1, 2);
    const uint16_t address = hex_field_value(line + 3, 4);
    const uint16_t type = hex_field_value(line + 7, 2);
    // The characters the line holds before its line end (LF, CR LF or CR).
    int content = n - 1;
    if (content > 0 && line[content - 1] == '\r') --content;
    const int data_chars = content - DATA_START;

    if (type == TYPE_SEGMENT_BASE || type == TYPE_LINEAR_BASE) {
        if (data_chars < BASE_DIGITS) return stop(load, LOAD_BAD_FORMAT);
        const uint32_t value = hex_field_value(line + DATA_START, BASE_DIGITS);
        load.base = type == TYPE_SEGMENT_BASE ? value << 4 : value << 16;
        return;
    }
    if (type != TYPE_DATA) return;
    // Never read past the line: a record shorter than its count is not a record.
    if (data_chars < 2 * int(count)) return stop(load, LOAD_BAD_FORMAT);
    if (count == 0) return;
    const uint64_t first = uint64_t(load.base) + address;
    if (first + count - 1 > load.memory_top) return stop(load, LOAD_OUT_OF_MEMORY);
    for (int i = 0; i < count; ++i)
        load.buffer[first + i] = uint8_t(hex_field_value(line + DATA_START + 2 * i, 2));
}

}  // namespace

uint16_t hex_field_value(const char* text, int n) {
    uint16_t value = 0;
    for (int i = 0; i < n; ++i) {
        const auto c = uint8_t(text[i]);
        uint16_t d = c & 0x0F;
        if (c & 0x40) d = uint16_t((d + 1) | 8);
        value = uint16_t((value << 4) | d);
    }
    return value;
}

void code_load_begin(CodeLoad& load, uint8_t* buffer, uint16_t memory_top, uint16_t format, uint32_t start) {
    load.buffer = buffer;
    load.memory_top = memory_top;
    load.format = format;
    load.address = start & 0xFFFF;
    load.base = 0;
    load.stopped = false;
    load.status = LOAD_OK;
    load.line_length = 0;
}

bool code_load_byte(CodeLoad& load, uint8_t byte) {
    if (load.stopped) return false;
    if (load.format == FORMAT_BINARY) {
        if (load.address > load.memory_top) {
            stop(load, LOAD_OUT_OF_MEMORY);
            return false;
        }
        load.buffer[load.address++] = byte;
        return true;
    }
    // CR without LF ends a line too (old Macintosh tools write CR alone); whether an LF
    // follows shows only with the next byte. A run of CRs before LF (CR LF written once more
    // through a text-mode stream) stays one line end, as it always was.
    if (load.line_length > 0 && load.hex_line[load.line_length - 1] == '\r' && byte != '\n' && byte != '\r') {
        const int n = load.line_length;
        load.line_length = 0;
        take_line(load, n);
        if (load.stopped) return false;
    }
    load.hex_line[load.line_length++] = char(byte);
    if (byte == '\n' || load.line_length == HEX_LINE_SIZE) {
        const int n = load.line_length;
        load.line_length = 0;
        take_line(load, n);
    }
    return !load.stopped;
}

LoadStatus code_load_finish(CodeLoad& load, bool read_failed) {
    if (load.stopped) return load.status;
    if (read_failed) {
        stop(load, LOAD_READ_ERROR);
        return load.status;
    }
    // A last record without its line end counts like the others; anything else after the
    // last line end (a DOS end-of-file mark, blanks) is not looked at.
    if (load.format == FORMAT_INTEL_HEX && load.line_length > 0 && load.hex_line[0] == ':') {
        const bool ended = load.hex_line[load.line_length - 1] == '\r';
        const int n = load.line_length + (ended ? 0 : 1);
        load.line_length = 0;
        take_line(load, n);
    }
    load.line_length = 0;
    return load.status;
}

LoadStatus load_code_bytes(const uint8_t* data, size_t size, bool read_failed, uint8_t* buffer,
                           uint16_t memory_top, uint16_t format, uint32_t start) {
    static CodeLoad load;
    code_load_begin(load, buffer, memory_top, format, start);
    for (size_t i = 0; i < size; ++i)
        if (!code_load_byte(load, data[i])) break;
    return code_load_finish(load, read_failed);
}

const char* load_status_message(LoadStatus status) {
    switch (status) {
    case LOAD_READ_ERROR: return "Чтения Файла";
    case LOAD_BAD_FORMAT: return "Неверный Формат Файла";
    case LOAD_OUT_OF_MEMORY: return "Выход за Пределы Памяти";
    default: return nullptr;
    }
}
