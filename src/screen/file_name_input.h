// The name box of the Save and Load items, where file_name is typed.
#pragma once

constexpr int NAME_INPUT_LIMIT = 30;     // characters the name box takes

// The name box at (left, top): 1 after Enter (file_name upper-cased), 0 after Esc.
int edit_file_name(int left, int top);
void upcase_file_name();
