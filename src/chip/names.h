// The names every face reads the same way: the COM ports and the code files' extensions.
#pragma once
#include <cstdint>
#include <string>

// A and B are the same name, ASCII letters in any case (the chip, port and extension names).
bool same_name_any_case(const std::string& a, const std::string& b);
// COM1 and COM2 (any case): 1 and 2; any other name 0.
int com_port_number(const std::string& port);
// The name's extension from its last "." after the last "/"; "" when it has none.
std::string file_extension(const std::string& file);
// .s19, .srec, .mot: S1/S9; .s28: S2/S8; .s37: S3/S7 (any case); -1 for any other extension.
int srec_format_by_extension(const std::string& extension);
// The format a file's name asks for: the S-records as above, .bin binary, anything else Intel HEX.
uint16_t code_file_format_by_name(const std::string& file);
