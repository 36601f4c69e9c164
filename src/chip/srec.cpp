#include "chip/srec.h"

#include <cstdio>

#include "chip/hex_digits.h"
#include "chip/hex_reader.h"
#include "platform/messages.h"

namespace {

constexpr int RECORD_BYTES = 16;
constexpr int MAX_RECORD_BYTES = 255;  // the count byte's limit


// Address bytes of each record type; 0 for S4, which has no meaning.
int address_bytes(int type) {
    static const int bytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    return bytes[type];
}

// Ends the read at the current line with the fault (data past the chip is beyond the
// memory, the rest a bad format).
void refuse(CodeLoad& load, SrecError error) {
    load.srec_error = error;
    load.stopped = true;
    load.status = error == SrecError::past_memory ? LOAD_OUT_OF_MEMORY : LOAD_BAD_FORMAT;
    std::snprintf(load.problem, sizeof load.problem, "%s", srec_error_text(error));
}

bool blank(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    return true;
}

char* put_byte(char* out, uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[value >> 4];
    out[1] = digits[value & 0x0F];
    return out + 2;
}

// One record: "S" type, count, address (address_size bytes), data, checksum, newline.
char* put_record(char* out, int type, uint32_t address, int address_size, const uint8_t* data, int n) {
    *out++ = 'S';
    *out++ = char('0' + type);
    const int count = address_size + n + 1;
    uint8_t sum = uint8_t(count);
    out = put_byte(out, uint8_t(count));
    for (int i = address_size - 1; i >= 0; --i) {
        const uint8_t b = uint8_t(address >> (8 * i));
        sum = uint8_t(sum + b);
        out = put_byte(out, b);
    }
    for (int i = 0; i < n; ++i) {
        sum = uint8_t(sum + data[i]);
        out = put_byte(out, data[i]);
    }
    out = put_byte(out, uint8_t(~sum));
    *out++ = '\n';
    return out;
}

}  // namespace

void srec_take_line(CodeLoad& load, int n) {
    ++load.line_number;
    const char* p = load.hex_line;
    const char* eol = p + n;
    if (n > 0 && eol[-1] == '\n') --eol;
    else if (n == STRICT_LINE_SIZE) return refuse(load, SrecError::bad_length);  // longer than any record
    const char* last = eol;
    if (last > p && last[-1] == '\r') --last;  // CR LF as well as LF
    if (blank(p, eol)) {
        if (!load.first_blank) load.first_blank = load.line_number;
        return;
    }
    if (load.end_record_seen) return refuse(load, SrecError::after_end);
    if (load.first_blank) {
        load.line_number = load.first_blank;
        return refuse(load, SrecError::not_a_record);
    }
    if (last - p < 2 || p[0] != 'S' || hex_digit_value(p[1]) < 0 || hex_digit_value(p[1]) > 9) return refuse(load, SrecError::not_a_record);
    const int type = hex_digit_value(p[1]);
    const char* hex = p + 2;
    const long digits = last - hex;
    if (digits < 2 || digits % 2 != 0) return refuse(load, SrecError::bad_digits);
    const int bytes_given = int(digits / 2);
    if (bytes_given > MAX_RECORD_BYTES + 1) return refuse(load, SrecError::bad_length);
    uint8_t bytes[MAX_RECORD_BYTES + 1];
    for (int i = 0; i < bytes_given; ++i) {
        const int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return refuse(load, SrecError::bad_digits);
        bytes[i] = uint8_t(hi * 16 + lo);
    }
    if (bytes[0] != bytes_given - 1) return refuse(load, SrecError::bad_length);
    uint8_t sum = 0;
    for (int i = 0; i < bytes_given - 1; ++i) sum = uint8_t(sum + bytes[i]);
    if (uint8_t(~sum) != bytes[bytes_given - 1]) return refuse(load, SrecError::bad_checksum);
    const int asize = address_bytes(type);
    if (asize == 0 || bytes[0] < asize + 1) return refuse(load, SrecError::bad_type);
    // After the count only the end record may come: a count with more data behind it
    // would make a file cut right after it look whole.
    if (load.counted && type < 7) return refuse(load, SrecError::after_count);
    uint32_t address = 0;
    for (int i = 0; i < asize; ++i) address = address << 8 | bytes[1 + i];
    const int data_size = bytes[0] - asize - 1;
    const uint8_t* data = bytes + 1 + asize;
    switch (type) {
    case 0: break;  // the header: a name, nothing to load
    case 1:
    case 2:
    case 3:
        if (data_size > 0 && uint64_t(address) + uint32_t(data_size) - 1 > load.memory_top)
            return refuse(load, SrecError::past_memory);
        if (!code_load_store(load, address, data, data_size)) {
            load.srec_error = SrecError::overlap;
            return;
        }
        ++load.data_records;
        break;
    case 5:
    case 6:
        if (address != load.data_records) return refuse(load, SrecError::bad_count);
        load.counted = true;
        break;
    default: load.end_record_seen = true; break;  // S7, S8, S9: the end, with a start address we have no use for
    }
}

void srec_load_finish(CodeLoad& load) {
    if (load.line_length > 0) {
        const int n = load.line_length;
        load.line_length = 0;
        srec_take_line(load, n);
    }
    // srec_cat writes no end record when there is no start address; its closing count
    // shows the file whole just as well.
    if (!load.stopped && !load.end_record_seen && !load.counted) refuse(load, SrecError::no_end);
}

SrecResult srec_read(const char* text, size_t size, uint8_t* buffer, uint32_t memory_top, uint8_t* covered) {
    CodeLoad load;
    code_load_begin(load, buffer, uint16_t(memory_top), FORMAT_SREC_S19, 0);
    load.covered = covered;
    for (size_t i = 0; i < size; ++i)
        if (!code_load_byte(load, uint8_t(text[i]))) break;
    code_load_finish(load, false);
    if (load.srec_error == SrecError::none) return {};
    return {load.srec_error, load.line_number};
}

const char* srec_error_text(SrecError error) {
    switch (error) {
    case SrecError::none: return "";
    case SrecError::not_a_record: return tr("not an S-record");
    case SrecError::bad_digits: return tr("not hexadecimal digits in pairs");
    case SrecError::bad_length: return tr("the record's length is not its count");
    case SrecError::bad_checksum: return tr("record checksum wrong");
    case SrecError::bad_type: return tr("record type not readable");
    case SrecError::past_memory: return tr("data past the chip's memory");
    case SrecError::bad_count: return tr("the record count is not the number of data records");
    case SrecError::no_end: return tr("no end record (S7, S8, S9) nor closing count (S5): the file is cut short");
    case SrecError::after_end: return tr("a record after the end record");
    case SrecError::after_count: return tr("a record after the record count (only the end record may follow it)");
    case SrecError::overlap: return tr("two records give one address different bytes");
    }
    return "";
}

size_t srec_format(uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer, char* out) {
    const int data_type = format == FORMAT_SREC_S37 ? 3 : format == FORMAT_SREC_S28 ? 2 : 1;
    const int asize = address_bytes(data_type);
    char* p = put_record(out, 0, 0, 2, nullptr, 0);
    uint32_t records = 0;
    for (uint32_t a = start; a <= end; a += RECORD_BYTES) {
        const int n = a + RECORD_BYTES - 1 <= end ? RECORD_BYTES : int(end - a + 1);
        p = put_record(p, data_type, a, asize, buffer + a, n);
        ++records;
    }
    p = put_record(p, 5, records, 2, nullptr, 0);
    p = put_record(p, 10 - data_type, 0, asize, nullptr, 0);
    return size_t(p - out);
}
