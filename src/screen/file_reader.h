// Loading Intel HEX and binary files into the CodeBuffer.
#pragma once
#include <cstdint>
#include <string>

// Every load and save routine returns nullptr when it worked, else the message for the
// user ("Невозможен Доступ к Файлу" ...); the caller shows it. None draws anything.

// Loads settings.file_name in settings.file_format (binary from io_start).
const char* load_code_file();
// The command-line load: the path as the system gives it (UTF-8), however long, as Intel
// HEX; a name's trailing dots are dropped for the lookup only (file name and label keep them).
const char* load_code_file_named(const char* path);
// load_file_label = the part of the name after its last "\" or "/", cut or blank-filled
// to 14 characters (a drive's ":" is not a separator here).
void set_load_file_label(const char* cp866_name);
// The load without the screen, for a Linux path taken as given (UTF-8, no lookup of
// another case): the file's bytes into
// `buffer` (addresses 0..memory_top) by the same rules; nullptr when it loaded, else the
// message that applies.
const char* read_code_file(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start);
// The batch mode's load of a Linux path as given (no lookup of another case): strict
// (well-formed records only) or as above, marking in `covered` (addresses 0..memory_top)
// every byte the file set. False with the message
// ("Неверный Формат Файла: checksum 1C, ...") and, for Intel HEX and S-records (always
// strict), the line it concerns (else 0). A path of "-" reads standard input.
bool read_code_file_noting(const char* utf8_path, uint8_t* buffer, uint16_t memory_top, uint16_t format,
                           uint32_t start, bool strict, uint8_t* covered, std::string& message, int& line);
