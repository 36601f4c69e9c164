// Formatting an image's range as a code file (Intel HEX, S-records, binary) and writing it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "chip/srec.h"
#include "platform/dos_files.h"

// The largest file the writer produces: a whole buffer as 16-byte Intel HEX records of 45
// characters each, then the 12-character end record; or as S-records.
constexpr size_t INTEL_HEX_FILE_MAX = 4096 / 16 * 45 + 12;
constexpr size_t CODE_FILE_MAX = INTEL_HEX_FILE_MAX > SREC_FILE_MAX ? INTEL_HEX_FILE_MAX : SREC_FILE_MAX;

// nullptr for a file written, else the message ("Записи Файла" ...) each face says in its words.
const char* code_file_write_message(DosWriteResult result);
// Writes the low 4n bits of value as n upper-case hexadecimal digits (no NUL).
void put_hex_digits(char* text, uint16_t value, int n);
// The file's bytes for addresses start..end of buffer; returns their number.
// The save without the screen, to a Linux path taken as given (UTF-8; "back.hex" never
// replaces an existing BACK.HEX): nullptr when the file was replaced, else the message
// that applies. A path of "-" writes standard output.
const char* write_code_file(const char* utf8_path, uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer);
size_t format_code_file(uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer, char* out);
