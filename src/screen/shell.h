// The shell: start-up, the fixed screen, the window loop and the exit path.
#pragma once
#include <cstdint>
#include <string>

extern uint16_t exit_code;

// The program's main routine on an installed console backend; returns the exit code.
int torvek_main(int argc, char** argv);
// Its three stages, also for tests: start-up up to the first window (false after the
// allocation failure, which has taken the exit path), the window loop, and the exit.
bool start_program(int argc, char** argv);
void run_window_loop();
void finish_program();

// The file name a command-line argument gives: ".HEX" added only when the argument has no
// dot anywhere ("CODE" is CODE.HEX, "../CODE" stays ../CODE, "CODE." stays CODE.).
std::string command_line_file_name(const char* arg);

// The fixed screen: main frame and title, key hints, both window frames (inactive).
void draw_fixed_screen();
