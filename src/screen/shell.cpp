#include "screen/shell.h"
#include "test_hooks.h"

#include <cstring>
#include <string>

#include "screen/screen_settings.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/options_window.h"
#include "screen/file_loader.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "screen/frames.h"
#include "screen/code_buffer.h"
#include "screen/key_hints.h"
#include "screen/keyboard.h"

uint16_t exit_code = 0;

namespace {

constexpr const char* BANNER = "TORVEK 1.01 - программатор Z86E02/E04/E08";
constexpr const char* TITLE_TEXT = " TORVEK v1.01  Программатор Z86E0x OTP ";  // 39 characters

// The command-line file is loaded as named, however long the path; only the label on the
// screen is cut.
void load_command_line_file(const char* arg) {
    if (const char* message = load_code_file_named(command_line_file_name(arg).c_str())) error_box(message);
}

void exit_path() {
    con_text_color(7);
    con_text_background(0);
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_clrscr();
}

}  // namespace

std::string command_line_file_name(const char* arg) {
    std::string name = arg;
    // Any dot counts, those of "../" included: "../CODE" is the file CODE one level up.
    if (name.find('.') == std::string::npos) name += ".HEX";
    return name;
}

void draw_fixed_screen() {
    open_frame(1, 1, 80, 25, 5, 11, 0);
    con_text_background(5);
    con_text_color(10);
    con_gotoxy(32, 25);
    con_puts(TITLE_TEXT);
    draw_key_hints(1, 1);
    open_frame(1, 2, 23, 25, 7, 0, 0);
    con_gotoxy(9, 1);
    con_puts(" Опции ");
    open_frame(24, 6, 79, 24, 7, 0, 0);
    con_gotoxy(8, 2);
    con_puts("0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F");
}

bool start_program(int argc, char** argv) {
    exit_code = 0;
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_clrscr();
    con_banner(BANNER);
    load_settings();
    save_cursor_shape();

    CodeBuffer = mem_alloc_block(CODE_BUFFER_SIZE);
    if (CodeBuffer) CopyBuffer = mem_alloc_block(CODE_BUFFER_SIZE);
    if (!CodeBuffer || !CopyBuffer) {
        error_box(NO_MEMORY_MESSAGE);
        exit_code = 1;
        mem_free_block(CodeBuffer);
        CodeBuffer = nullptr;
        exit_path();
        return false;
    }
    std::memset(CodeBuffer, 0xFF, CODE_BUFFER_SIZE);

    draw_fixed_screen();
    settings.memory_base = 0;
    dump_top = 0;
    paint_dump_page();
    draw_side_panel();
    dump_row = 1;
    dump_col = 0;
    dump_nibble = 0;

    if (argc > 1) {
        load_command_line_file(argv[1]);
        draw_side_panel();
    }
    return true;
}

void run_window_loop() {
    run_dump_window();
    for (;;) {
        if (key_code == SCAN_ALT_O) {
            run_options_window();
        } else if (key_code == SCAN_ALT_D) {
            run_dump_window();
        } else {
            break;
        }
    }
}

void finish_program() {
    save_settings();
    mem_free_block(CodeBuffer);
    mem_free_block(CopyBuffer);
    CodeBuffer = CopyBuffer = nullptr;
    exit_path();
}

int torvek_main(int argc, char** argv) {
    if (start_program(argc, argv)) {
        run_window_loop();
        finish_program();
    }
    return exit_code;
}

void shell_reset_for_tests() { exit_code = 0; }
