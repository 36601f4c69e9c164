// The code-file reader's core: Intel HEX, S-record and binary bytes into a code buffer, one
// byte at a time, with no screen and no file. load_code_file feeds it from the file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "chip/srec.h"

// The message of a code file that cannot be opened, read or created, in every dialog.
constexpr const char* NO_ACCESS_MESSAGE = "Невозможен Доступ к Файлу";

constexpr int HEX_LINE_SIZE = 256;
// The longest record a strict load takes: 255 data bytes and a CR LF.
constexpr int STRICT_LINE_SIZE = 1 + 2 * (1 + 2 + 1 + 255 + 1) + 2;
constexpr int LOAD_PROBLEM_SIZE = 256;  // room for a translated text (Cyrillic: two bytes a letter)
constexpr uint16_t FORMAT_INTEL_HEX = 0;
constexpr uint16_t FORMAT_BINARY = 1;

// The addresses a load that checks its records (strict Intel HEX, S-records) keeps the
// line of: every chip's memory lies below it.
constexpr int CODE_LOAD_ADDRESSES = 4096;

// The most the batch mode reads of one code file, so that no input (a pipe that never ends
// included) grows or runs on: 64 characters for each byte the chip holds (each byte in a
// record of its own, given a few times over) and 64 KB for headers and blank lines. A
// binary file never gets near it: it stops one byte past the chip.
constexpr uint32_t code_file_limit(uint16_t memory_top) { return 64u * (memory_top + 1u) + 65536u; }

enum LoadStatus { LOAD_OK, LOAD_READ_ERROR, LOAD_BAD_FORMAT, LOAD_OUT_OF_MEMORY };

struct CodeLoad {
    uint8_t* buffer = nullptr;  // addresses 0..memory_top
    uint16_t memory_top = 0;
    uint16_t format = FORMAT_INTEL_HEX;
    uint32_t address = 0;      // binary: where the next byte goes
    uint32_t base = 0;         // Intel HEX: the extended address of the following data records
    bool stopped = false;      // an error has ended the load
    LoadStatus status = LOAD_OK;
    int line_length = 0;
    char hex_line[STRICT_LINE_SIZE];
    // A strict load (the batch mode's) takes nothing but well-formed records: every checksum
    // right, types 00-05 only (03 and 05, a start address, checked and not used), no two
    // records giving one address different bytes, and an end-of-file record followed by
    // blank lines at most. The lenient one reads as the full screen always has (a later
    // record overwrites an earlier). S-records are always read strictly (srec.h).
    bool strict = false;
    bool end_record_seen = false;  // S-records: the end record (S7-S9)
    int line_number = 0;       // Intel HEX, S-records: the line being taken, from 1
    char problem[LOAD_PROBLEM_SIZE] = "";  // strict: what is wrong with that line
    uint8_t* covered = nullptr;  // when given: set to 1 for every address a byte was stored at
    uint32_t byte_limit = 0;   // when not 0: a file longer than this is refused
    uint32_t bytes_taken = 0;
    // A load that checks its records: the line that first set each address (0: none yet).
    uint32_t set_at_line[CODE_LOAD_ADDRESSES];
    // S-records: the data records so far, whether the count record has come, the first
    // blank line (allowed only at the end), and the fault that ended the read.
    uint32_t data_records = 0;
    bool counted = false;
    int first_blank = 0;
    SrecError srec_error = SrecError::none;
};

// Starts a load; `start` is the binary load address (its low 16 bits). Lenient, without
// coverage or limit: set `strict`, `covered` and `byte_limit` after it.
void code_load_begin(CodeLoad& load, uint8_t* buffer, uint16_t memory_top, uint16_t format, uint32_t start);
// Takes the file's next byte; false once an error has ended the load.
bool code_load_byte(CodeLoad& load, uint8_t byte);
// The end of the file, or a failed read; returns how the load ended.
LoadStatus code_load_finish(CodeLoad& load, bool read_failed);
// A whole file's bytes at once (and whether reading stopped on an error after them).
LoadStatus load_code_bytes(const uint8_t* data, size_t size, bool read_failed, uint8_t* buffer,
                           uint16_t memory_top, uint16_t format, uint32_t start);

// Stores data[0..n) at first.. (inside the memory, as the caller has checked); a load that
// checks its records refuses a byte that differs from one an earlier line set there (false,
// with the problem naming both lines).
bool code_load_store(CodeLoad& load, uint32_t first, const uint8_t* data, int n);

// The strict load of a whole file's bytes; `load` keeps the line and the problem.
LoadStatus load_code_bytes_strict(CodeLoad& load, const uint8_t* data, size_t size, uint8_t* buffer,
                                  uint8_t* covered, uint16_t memory_top, uint16_t format, uint32_t start);

// The message a failed load shows (UTF-8), or nullptr for LOAD_OK.
const char* load_status_message(LoadStatus status);

// The number written by n characters: value = value * 16 OR d, d the low four bits of the
// character, and for characters with bit 6 set (letters) (low four bits + 1) OR 8.
uint16_t hex_field_value(const char* text, int n);
