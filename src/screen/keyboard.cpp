#include "screen/keyboard.h"
#include "test_hooks.h"

#include "platform/console.h"

uint16_t key_code = 0;

int read_key() { return con_getch(); }
bool key_waiting() { return con_kbhit(); }

int read_whole_key() {
    const int code = read_key();
    if (code == 0 && key_waiting()) read_key();
    return code;
}

void flush_keyboard() {
    while (con_kbhit()) con_getch();
}

void discard_typed_ahead() { con_discard_typed_ahead(); }

char* line_input(char* buf) { return con_cgets(buf); }

void keyboard_reset_for_tests() { key_code = 0; }
