// Motorola S-records: the record reader and writer, pure (bytes in, values out), for the
// batch mode's --write, --verify and --read. The reader takes a line at a time from the
// code-file reader's core (hex_reader.h), which streams every format the same way.
#pragma once
#include <cstddef>
#include <cstdint>

struct CodeLoad;

// The file formats beside FORMAT_INTEL_HEX and FORMAT_BINARY (hex_reader.h): S-records
// with 16-, 24- or 32-bit addresses (data S1/S2/S3, end S9/S8/S7). Any of them reads all three.
constexpr uint16_t FORMAT_SREC_S19 = 2;
constexpr uint16_t FORMAT_SREC_S28 = 3;
constexpr uint16_t FORMAT_SREC_S37 = 4;

constexpr bool is_srec_format(uint16_t format) { return format >= FORMAT_SREC_S19 && format <= FORMAT_SREC_S37; }

enum class SrecError {
    none,
    not_a_record,     // a line that does not start with S and a type digit
    bad_digits,       // not an even number of hexadecimal digits
    bad_length,       // the count byte does not match the line
    bad_checksum,
    bad_type,         // S4, or an address too short for its type
    past_memory,      // data above the chip's top address
    bad_count,        // an S5/S6 count that is not the number of data records before it
    no_end,           // neither an S7/S8/S9 record nor a closing S5/S6 count
    after_end,        // a record after the end record
    after_count,      // a record other than the end record after the S5/S6 count
    overlap,          // a data record giving another byte for an address an earlier one set
};

struct SrecResult {
    SrecError error = SrecError::none;
    int line = 0;  // 1-based, of the record at fault
};

// Reads the records of text[0..size) into buffer (addresses 0..memory_top): S0 (header,
// skipped), S1-S3 data, S5/S6 record count, S7-S9 end (their start address is not used).
// Every record's checksum is checked. The file is whole with its end record, or with a
// count that closes it: the count follows the last data record, matches the number of
// data records, and only the end record may come after it (so a file cut short loses no
// data unseen). Two records may give one address only the same byte. Blank lines may only
// close the file. The first fault ends the read. `covered`, when given (addresses
// 0..memory_top), gets 1 at every address a byte was stored at.
SrecResult srec_read(const char* text, size_t size, uint8_t* buffer, uint32_t memory_top, uint8_t* covered = nullptr);

// The streamed read's steps, for code_load_byte and code_load_finish: one line of the file
// (load.hex_line[0..n), its LF counted if it has one), then the end of the file.
void srec_take_line(CodeLoad& load, int n);
void srec_load_finish(CodeLoad& load);

// What the fault is, in a few English words.
const char* srec_error_text(SrecError error);

// The longest file srec_format makes: a 4 KB buffer as S3 records of 16 bytes, with the
// header, count and end records.
constexpr size_t SREC_FILE_MAX = 4096 / 16 * 47 + 64;

// The S-record file of buffer bytes start..end in `format` (S0 header, data records of 16
// bytes, S5 count, end record with start address 0); returns its length.
size_t srec_format(uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer, char* out);
