// Whole-file reading and the safe replace every save goes through.
#pragma once
#include <cstddef>
#include <string>

// Reads the whole file; false when it cannot be opened or read.
bool file_read_all(const char* path, std::string& out);
// Writes data to a temporary file beside `path`, then renames it over `path`; the old file
// is untouched unless every byte was written and the file closed without error.
bool file_replace(const char* path, const void* data, size_t size);
// The same, telling a file that cannot be created from one whose writing failed.
enum FileReplaceResult { FILE_REPLACED, FILE_CANNOT_CREATE, FILE_WRITE_FAILED };
FileReplaceResult file_replace_checked(const char* path, const void* data, size_t size);
