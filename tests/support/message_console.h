// A console backend for tests of code that reports through the message box: keys come
// from a script, and every message box shown is recorded and closed by the backend itself,
// so a test can let a whole command run and then look at what it said.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

// Installs the backend and resets the screen to the DOS start state.
void message_console_start();
void message_push_keys(std::initializer_list<int> codes);
void message_push_extended(int scan_code);
void message_push_text(const std::string& utf8_text);  // as CP866 codes
int message_pending_keys();
// The messages shown since the start (UTF-8), oldest first.
const std::vector<std::string>& message_log();
