// The batch mode: the device operations from the command line, for scripts, Makefiles and
// production lines. The same engine as the full screen, shown as stderr lines.
#pragma once
#include <string>

// Exit codes besides 0 (every operation passed).
constexpr int EXIT_BAD_ARGUMENTS = 2;
constexpr int EXIT_FILE_FAILED = 4;
constexpr int EXIT_NO_CONTACT = 5;
constexpr int EXIT_CHIP_DIFFERS = 6;  // not blank, or a byte read back or compared differs

// Runs the command line (argv[1] starts with "-"); returns the exit code. A stop signal
// ends the process with that signal after the port is closed.
int batch_main(int argc, char** argv);

// A log field's text as one word of one line (printable_word): control characters, C1
// controls, bytes that are not UTF-8, space and the backslash become \xHH, so no value (a
// path with a line feed) can forge a field or a line.
std::string batch_log_text(const std::string& text);
