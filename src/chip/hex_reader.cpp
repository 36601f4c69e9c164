#include "chip/hex_reader.h"
#include "chip/hex_digits.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/messages.h"

namespace {

constexpr int MIN_RECORD_LINE = 12;  // ":00000001FF" and its line feed
constexpr int DATA_START = 9;        // 0-based position of the first data character
constexpr uint16_t TYPE_DATA = 0x00;
constexpr uint16_t TYPE_SEGMENT_BASE = 0x02;
constexpr uint16_t TYPE_LINEAR_BASE = 0x04;
constexpr int BASE_DIGITS = 4;
constexpr uint16_t TYPE_END_OF_FILE = 0x01;
// A start address (CS:IP, or a linear EIP), which toolchains write and a chip has no use for.
constexpr uint16_t TYPE_SEGMENT_START = 0x03;
constexpr uint16_t TYPE_LINEAR_START = 0x05;
constexpr int START_BYTES = 4;
constexpr int RECORD_FRAME_BYTES = 5;  // count, address (2), type, checksum

void stop(CodeLoad& load, LoadStatus status) {
    load.stopped = true;
    load.status = status;
}

// One line of n characters, its line end counted (also when the file ended without one).
void take_line(CodeLoad& load, int n) {
    ++load.line_number;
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
    for (int i = 0; i < count; ++i) {
        load.buffer[first + i] = uint8_t(hex_field_value(line + DATA_START + 2 * i, 2));
        if (load.covered) load.covered[first + i] = 1;
    }
}

// Ends a strict load with what is wrong with the current line (in the operator's language:
// only the batch mode reads strictly).
void refuse(CodeLoad& load, LoadStatus status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(load.problem, sizeof load.problem, tr_format(format), args);
    va_end(args);
    stop(load, status);
}


// One line of a strict load: a whole, well-formed record, or blank after the end record.
void take_strict_line(CodeLoad& load, int n) {
    ++load.line_number;
    const char* line = load.hex_line;
    int content = n;
    while (content > 0 && (line[content - 1] == '\n' || line[content - 1] == '\r')) --content;
    bool blank = true;
    for (int i = 0; i < content; ++i) blank = blank && (line[i] == ' ' || line[i] == '\t');
    if (load.end_record_seen) {
        if (!blank) refuse(load, LOAD_BAD_FORMAT, "a line after the end-of-file record");
        return;
    }
    if (blank) return refuse(load, LOAD_BAD_FORMAT, "a blank line before the end-of-file record");
    if (n == STRICT_LINE_SIZE && line[n - 1] != '\n') return refuse(load, LOAD_BAD_FORMAT, "a line longer than any record");
    if (line[0] != ':') return refuse(load, LOAD_BAD_FORMAT, "not a record (no ':' at its start)");
    uint8_t bytes[STRICT_LINE_SIZE / 2];
    const int digits = content - 1;
    for (int i = 1; i < content; ++i) {
        if (hex_digit_value(line[i]) >= 0) continue;
        const auto c = uint8_t(line[i]);
        if (c > ' ' && c < 0x7F) return refuse(load, LOAD_BAD_FORMAT, "'%c' is not a hexadecimal digit", c);
        return refuse(load, LOAD_BAD_FORMAT, "character %02Xh is not a hexadecimal digit", c);
    }
    if (digits % 2 != 0) return refuse(load, LOAD_BAD_FORMAT, "an odd number of digits");
    if (digits < 2 * RECORD_FRAME_BYTES) return refuse(load, LOAD_BAD_FORMAT, "too short for a record");
    uint8_t sum = 0;
    for (int i = 0; i < digits / 2; ++i) {
        bytes[i] = uint8_t(hex_digit_value(line[1 + 2 * i]) * 16 + hex_digit_value(line[2 + 2 * i]));
        sum = uint8_t(sum + bytes[i]);
    }
    const int count = bytes[0];
    if (digits / 2 != count + RECORD_FRAME_BYTES)
        return refuse(load, LOAD_BAD_FORMAT, "the byte count is %02X, the record holds %d bytes", count,
                      digits / 2 - RECORD_FRAME_BYTES);
    const uint8_t given = bytes[digits / 2 - 1];
    if (sum != 0)
        return refuse(load, LOAD_BAD_FORMAT, "checksum %02X, the record's bytes need %02X", given,
                      uint8_t(given - sum));
    const uint32_t address = uint32_t(bytes[1]) << 8 | bytes[2];
    const uint8_t* data = bytes + 4;
    switch (bytes[3]) {
    case TYPE_DATA: {
        const uint64_t first = uint64_t(load.base) + address;
        if (count > 0 && first + count - 1 > load.memory_top)
            return refuse(load, LOAD_OUT_OF_MEMORY, "data at %04llX-%04llX, the memory ends at %04X",
                          (unsigned long long)first, (unsigned long long)(first + count - 1), load.memory_top);
        code_load_store(load, uint32_t(first), data, count);
        return;
    }
    case TYPE_END_OF_FILE:
        if (count != 0) return refuse(load, LOAD_BAD_FORMAT, "an end-of-file record with data");
        load.end_record_seen = true;
        return;
    case TYPE_SEGMENT_BASE:
    case TYPE_LINEAR_BASE: {
        if (count != 2) return refuse(load, LOAD_BAD_FORMAT, "an address record of %d bytes, not 2", count);
        const uint32_t value = uint32_t(data[0]) << 8 | data[1];
        load.base = bytes[3] == TYPE_SEGMENT_BASE ? value << 4 : value << 16;
        return;
    }
    case TYPE_SEGMENT_START:
    case TYPE_LINEAR_START:
        if (count != START_BYTES)
            return refuse(load, LOAD_BAD_FORMAT, "a start address record of %d bytes, not 4", count);
        return;
    default:
        return refuse(load, LOAD_BAD_FORMAT, "record type %02X (only 00 to 05 are read)", bytes[3]);
    }
}

void take_any_line(CodeLoad& load, int n) {
    if (is_srec_format(load.format)) srec_take_line(load, n);
    else if (load.strict) take_strict_line(load, n);
    else take_line(load, n);
}

bool checks_records(const CodeLoad& load) { return load.strict || is_srec_format(load.format); }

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
    load.strict = false;
    load.end_record_seen = false;
    load.line_number = 0;
    load.problem[0] = 0;
    load.covered = nullptr;
    load.byte_limit = 0;
    load.bytes_taken = 0;
    std::memset(load.set_at_line, 0, sizeof load.set_at_line);
    load.data_records = 0;
    load.counted = false;
    load.first_blank = 0;
    load.srec_error = SrecError::none;
}

bool code_load_store(CodeLoad& load, uint32_t first, const uint8_t* data, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t a = first + uint32_t(i);
        if (checks_records(load) && a < uint32_t(CODE_LOAD_ADDRESSES)) {
            // The same byte given twice is harmless; another one means the file's records
            // disagree, and which of them the chip should get is not ours to guess.
            const uint32_t earlier = load.set_at_line[a];
            if (earlier && load.buffer[a] != data[i]) {
                refuse(load, LOAD_BAD_FORMAT, "%04X set to %02X, first set to %02X at line %u", unsigned(a), data[i],
                       load.buffer[a], unsigned(earlier));
                return false;
            }
            if (!earlier) load.set_at_line[a] = uint32_t(load.line_number);
        }
        load.buffer[a] = data[i];
        if (load.covered) load.covered[a] = 1;
    }
    return true;
}

bool code_load_byte(CodeLoad& load, uint8_t byte) {
    if (load.stopped) return false;
    if (load.byte_limit && load.bytes_taken++ == load.byte_limit) {
        refuse(load, LOAD_OUT_OF_MEMORY, "the file runs past %u bytes, the most read for a chip of %u bytes",
               unsigned(load.byte_limit), unsigned(load.memory_top) + 1);
        return false;
    }
    if (is_srec_format(load.format)) {
        // S-records end their lines with LF (CR LF); a line too long for any record is
        // taken when the buffer is full and refused.
        load.hex_line[load.line_length++] = char(byte);
        if (byte == '\n' || load.line_length == STRICT_LINE_SIZE) {
            const int n = load.line_length;
            load.line_length = 0;
            srec_take_line(load, n);
        }
        return !load.stopped;
    }
    if (load.format == FORMAT_BINARY) {
        if (load.address > load.memory_top) {
            stop(load, LOAD_OUT_OF_MEMORY);
            return false;
        }
        if (load.covered) load.covered[load.address] = 1;
        load.buffer[load.address++] = byte;
        return true;
    }
    // CR without LF ends a line too (old Macintosh tools write CR alone); whether an LF
    // follows shows only with the next byte. A run of CRs before LF (CR LF written once more
    // through a text-mode stream) stays one line end, as it always was.
    if (load.line_length > 0 && load.hex_line[load.line_length - 1] == '\r' && byte != '\n' && byte != '\r') {
        const int n = load.line_length;
        load.line_length = 0;
        take_any_line(load, n);
        if (load.stopped) return false;
    }
    load.hex_line[load.line_length++] = char(byte);
    if (byte == '\n' || load.line_length == (load.strict ? STRICT_LINE_SIZE : HEX_LINE_SIZE)) {
        const int n = load.line_length;
        load.line_length = 0;
        take_any_line(load, n);
    }
    return !load.stopped;
}

LoadStatus code_load_finish(CodeLoad& load, bool read_failed) {
    if (load.stopped) return load.status;
    if (read_failed) {
        stop(load, LOAD_READ_ERROR);
        return load.status;
    }
    if (is_srec_format(load.format)) {
        srec_load_finish(load);
        return load.status;
    }
    if (load.format == FORMAT_INTEL_HEX && load.strict) {
        // The last line counts whether or not it has its line end.
        if (load.line_length > 0) take_strict_line(load, load.line_length);
        load.line_length = 0;
        if (!load.stopped && !load.end_record_seen) {
            ++load.line_number;
            refuse(load, LOAD_BAD_FORMAT, "the file ends without an end-of-file record (:00000001FF)");
        }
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
    CodeLoad load;
    code_load_begin(load, buffer, memory_top, format, start);
    for (size_t i = 0; i < size; ++i)
        if (!code_load_byte(load, data[i])) break;
    return code_load_finish(load, read_failed);
}

LoadStatus load_code_bytes_strict(CodeLoad& load, const uint8_t* data, size_t size, uint8_t* buffer,
                                  uint8_t* covered, uint16_t memory_top, uint16_t format, uint32_t start) {
    code_load_begin(load, buffer, memory_top, format, start);
    load.strict = true;
    load.covered = covered;
    for (size_t i = 0; i < size; ++i)
        if (!code_load_byte(load, data[i])) break;
    return code_load_finish(load, false);
}

const char* load_status_message(LoadStatus status) {
    switch (status) {
    case LOAD_READ_ERROR: return "Чтения Файла";
    case LOAD_BAD_FORMAT: return "Неверный Формат Файла";
    case LOAD_OUT_OF_MEMORY: return "Выход за Пределы Памяти";
    default: return nullptr;
    }
}
