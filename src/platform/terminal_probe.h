// What the terminal description says, read without touching the terminal.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct TerminalDescription {
    // Escape sequences of the keys the program uses, with their scan codes.
    std::vector<std::pair<std::string, int>> key_strings;
    // Leaves the full screen from a signal handler: attributes off, cursor visible,
    // normal screen; written as it stands (padding removed).
    std::string reset;
};

// Looks up TERM in the terminfo database. False with a one-line reason when there is
// no usable description (unset, unknown, or unable to position the cursor).
bool terminal_probe(TerminalDescription& out, std::string& why);
