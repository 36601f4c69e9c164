// Loading Intel HEX and binary files into the CodeBuffer.
#pragma once

// Loads settings.file_name in settings.file_format (binary from io_start).
void load_code_file();
// The command-line load: the path as the system gives it (UTF-8), however long, as Intel HEX.
void load_code_file_named(const char* path);
void set_load_file_label(const char* cp866_name);
