// Reading a code file (Intel HEX, S-records, binary) into an image, for every face.
#pragma once
#include <cstdint>
#include <string>

#include "chip/hex_reader.h"
#include "platform/dos_files.h"

// Every load routine returns nullptr (or true) when it worked, else the message
// ("Невозможен Доступ к Файлу" ...) that each face says in its own words. None draws anything.

// One load's file and record reader, on the stack of the routine that loads.
struct CodeFileRead {
    DosReadFile file;
    CodeLoad load;
};

// Reads the open file into `buffer` (addresses 0..memory_top) and closes it; how the load
// ended. A `byte_limit` (code_file_limit) ends a file that goes on longer than any code
// file for the chip.
LoadStatus read_open_code_file(CodeFileRead& r, uint8_t* buffer, uint16_t memory_top, uint16_t format, uint32_t start,
                               bool strict = false, uint8_t* covered = nullptr, uint32_t byte_limit = 0);
// The load without the screen (the batch mode's, the library's) of a Linux path as given
// (UTF-8, no lookup of another case): strict (well-formed records only) or by the full
// screen's rules, marking in `covered` (addresses 0..memory_top)
// every byte the file set. False with the message
// ("Неверный Формат Файла: checksum 1C, ...") and, for Intel HEX and S-records (always
// strict), the line it concerns (else 0). A path of "-" reads standard input.
bool read_code_file_noting(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start, bool strict, uint8_t* covered, std::string& message, int& line);
