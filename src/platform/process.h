// What the batch mode needs of the process: its streams, appending to a log, the local
// time and the names of what it was built with. The stop signals are in signals.h.
#pragma once
#include <cstddef>
#include <string>

// Opens /dev/null in place of a standard stream the program was started without, so no
// file opened later (the serial port) takes descriptor 0, 1 or 2. First thing in main.
void standard_streams_ensure();
// Standard output was closed when the program started (`>&-`): what is printed there now
// goes to /dev/null, so an operation whose result goes there must not run.
bool standard_output_closed_at_start();

bool stderr_is_terminal();
// NO_COLOR is set (to anything but nothing): no colours on the terminal.
bool environment_says_no_color();

// One line (without its newline) from standard input: false at its end, on an error or
// when a stop signal interrupts the wait.
bool read_input_line(std::string& line);

// Throws away what was typed on a terminal standard input and not read yet.
void discard_typed_input();

// Writes the text to standard output now; false with the reason when it could not.
bool write_standard_output(const std::string& text, std::string& why);

// Appends the text in one write with O_APPEND, creating the file (0666 less the umask); a
// file that does not end in a line feed gets one before it. Never waits for a FIFO
// without a reader. False on failure, also when only part of the text was written.
bool file_append_text(const char* path, const std::string& text);

// Local time as ISO 8601, e.g. 2026-12-20T11:40:02+0100.
std::string local_iso_time();
// UTC as ISO 8601 with milliseconds, e.g. 2027-01-02T15:04:05.123Z: the events' time, which
// a collector compares across machines and time zones.
std::string utc_iso_time_ms();

// This machine's name ("-" when it has none): which host's station a journal line means.
std::string host_name();

// "GCC 13.2.0, ncursesw 6.4.20240113": the compiler and the terminal library.
std::string build_description();
// This process's id (the serial database's run record).
int process_id();
