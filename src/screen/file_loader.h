// The full screen's load of a code file into the CodeBuffer, and the load file's label.
#pragma once

// nullptr when the file loaded, else the message for the user ("Невозможен Доступ к
// Файлу" ...); the caller shows it. Nothing is drawn here.

// Loads settings.file_name in settings.file_format (binary from io_start).
const char* load_code_file();
// The command-line load: the path as the system gives it (UTF-8), however long, as Intel
// HEX; a name's trailing dots are dropped for the lookup only (file name and label keep them).
const char* load_code_file_named(const char* path);
// load_file_label = the part of the name after its last "\" or "/", cut or blank-filled
// to 14 characters (a drive's ":" is not a separator here).
void set_load_file_label(const char* cp866_name);
