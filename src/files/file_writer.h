// Saving a range of the CodeBuffer as Intel HEX or binary.
#pragma once

void save_code_file();
