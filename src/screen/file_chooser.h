// The file chooser of the Save and Load items (its name box: file_name_input.h).
#pragma once
#include <cstdint>
#include <string>

#include "screen/file_name_input.h"
#include "screen/screen_settings.h"

constexpr int FILE_DIR_SIZE = 55;        // a directory part of at most 54 characters plus NUL
constexpr int FILE_LIST_MAX = 100;
constexpr int FILE_LIST_NAME_SIZE = FILE_NAME_SIZE + 1;  // longer names than file_name holds show as cut

extern char file_dir[FILE_DIR_SIZE];     // code page 866, initially empty
extern char file_list[FILE_LIST_MAX][FILE_LIST_NAME_SIZE];
extern int file_count;

// The name box for a mask, then the list of matching files: 1 when one was picked.
int choose_file();
// The system path of the file file_name names: the chooser's last pick itself while
// file_name still holds it (also when the list showed its name with "?"), otherwise
// file_name looked up the DOS way.
std::string file_name_path();
// file_name and file_dir become the directory part of file_name (through its last "\",
// "/" or ":"); false, changing nothing, when that part is longer than file_dir holds.
bool keep_directory();
