// The headless console backend for tests: scripted key codes in, cells inspected out.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "platform/console.h"

// Thrown by a read when the scripted keys have run out, so a test can drive a key loop
// that never returns on its own and stop it there.
struct HeadlessKeysExhausted : std::runtime_error {
    HeadlessKeysExhausted() : std::runtime_error("headless console: no more scripted keys") {}
};

// Installs a fresh headless backend and resets the screen to the DOS start state.
void headless_start();
// Queues key codes: plain characters as themselves, extended keys as 0 then the scan code.
void headless_push_codes(std::initializer_list<int> codes);
void headless_push_code(int code);
void headless_push_extended(int scan_code);
// Queues UTF-8 text as the CP866 character codes it types.
void headless_push_text(const std::string& utf8_text);
int headless_pending_codes();
int headless_bell_count();
int headless_present_count();

// Screen inspection (screen coordinates).
uint8_t headless_char(int x, int y);
uint8_t headless_attr(int x, int y);
// The row's characters from column x on, `len` of them, as UTF-8.
std::string headless_text(int x, int y, int len);
