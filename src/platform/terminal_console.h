// The terminal backend of the console, on ncursesw.
#pragma once
#include <string>

// Exit code of a start that cannot have a terminal at all (no tty, unknown TERM).
constexpr int TERMINAL_UNAVAILABLE_EXIT = 3;

// Checks standard input and output and the terminal description and installs the
// terminal backend; the full screen itself starts with the first rendering, so the
// banner can go to standard output first. False (with the reason) changes nothing.
bool terminal_console_start(std::string& why);
// Restores the terminal: cursor, colours, normal screen, cooked mode.
void terminal_console_end();
