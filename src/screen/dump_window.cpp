// The dump window's key loop: moving the cursor, scrolling and paging, editing with
// hexadecimal digits, and the keys that open the help, the menu and the dialogs.
#include "screen/dump_window.h"

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/exit_box.h"
#include "screen/key_hints.h"
#include "screen/checksums_panel.h"
#include "screen/otp_operations.h"
#include "screen/parameters_dialog.h"
#include "screen/address_prompts.h"
#include "screen/hex_prompt.h"
#include "screen/operations_menu.h"
#include "platform/console.h"
#include "screen/frames.h"
#include "screen/help_screens.h"
#include "screen/keyboard.h"

namespace {

constexpr int FRAME_LEFT = 24, FRAME_TOP = 6, FRAME_RIGHT = 79, FRAME_BOTTOM = 24;
constexpr int TITLE_COLUMN = 22;
constexpr const char* TITLE = " Дамп Буфера ";
constexpr int FIRST_DIGIT_COLUMN = 7;
constexpr int LAST_BYTE = DUMP_ROW_BYTES - 1;


int32_t memory_top() { return settings.memory_top; }
int32_t memory_base() { return settings.memory_base; }
bool on_last_page() { return memory_top() <= dump_top + DUMP_PAGE_BYTES; }
bool on_first_page() { return dump_top == memory_base(); }

void set_dump_text_window() { con_window(25, 8, 78, 23); }

void enter_window() {
    draw_frame(FRAME_LEFT, FRAME_TOP, FRAME_RIGHT, FRAME_BOTTOM, 1, 15, 0);
    con_text_color(15);
    con_gotoxy(TITLE_COLUMN, 1);
    con_puts(TITLE);
    set_dump_text_window();
    paint_dump_rows();
}

// The inactive frame and dimmed hints, shown while the options window has the keyboard.
void leave_to_options_window() {
    draw_frame(FRAME_LEFT, FRAME_TOP, FRAME_RIGHT, FRAME_BOTTOM, 7, 0, 0);
    con_gotoxy(TITLE_COLUMN, 1);
    con_puts(TITLE);
    draw_key_hints(0, 0);
}

// The rows that scrolling opens are blanked in the current colours, which must be the
// page's own, so the scrolled page looks exactly like a fresh one.
void use_page_colours() {
    con_text_background(7);
    con_text_color(0);
}

bool scroll_forward() {
    if (!(memory_top() > dump_top + DUMP_PAGE_BYTES)) return false;
    use_page_colours();
    con_gotoxy(1, 1);
    con_delline();
    write_dump_line(DUMP_PAGE_ROWS, uint32_t(dump_top + DUMP_PAGE_BYTES));
    dump_top += DUMP_ROW_BYTES;
    return true;
}

bool scroll_back() {
    if (!(dump_top > memory_base())) return false;
    use_page_colours();
    con_gotoxy(1, 1);
    con_insline();
    write_dump_line(1, uint32_t(dump_top - DUMP_ROW_BYTES));
    dump_top -= DUMP_ROW_BYTES;
    return true;
}

bool next_row() {
    if (dump_row < DUMP_PAGE_ROWS) {
        ++dump_row;
        return true;
    }
    return scroll_forward();
}

bool previous_row() {
    if (dump_row > 1) {
        --dump_row;
        return true;
    }
    return scroll_back();
}

void move_to(uint16_t col, uint8_t nibble) {
    dump_col = col;
    dump_nibble = nibble;
}

void key_right() {
    if (dump_nibble == 0) {
        dump_nibble = 1;
    } else if (dump_col < LAST_BYTE) {
        move_to(dump_col + 1, 0);
    } else if (next_row()) {
        move_to(0, 0);
    }
}

void key_left() {
    if (dump_nibble == 1) {
        dump_nibble = 0;
    } else if (dump_col > 0) {
        move_to(dump_col - 1, 1);
    } else if (previous_row()) {
        move_to(LAST_BYTE, 1);
    }
}

void key_ctrl_right() {
    if (dump_col < LAST_BYTE) {
        move_to(dump_col + 1, 0);
    } else if (next_row()) {
        move_to(0, 0);
    }
}

void key_ctrl_left() {
    if (dump_col > 0) {
        move_to(dump_col - 1, 0);
    } else if (previous_row()) {
        move_to(LAST_BYTE, 0);
    }
}

void key_page_down() {
    if (on_last_page()) {
        dump_row = DUMP_PAGE_ROWS;
    } else if (memory_top() > dump_top + 2 * DUMP_PAGE_BYTES) {
        dump_top += DUMP_PAGE_BYTES;
        paint_dump_rows();
    } else {
        dump_top = memory_top() - (DUMP_PAGE_BYTES - 1);
        paint_dump_rows();
        dump_row = DUMP_PAGE_ROWS;
    }
}

void key_page_up() {
    if (on_first_page()) {
        dump_row = 1;
        return;
    }
    dump_top = dump_top - DUMP_PAGE_BYTES > memory_base() ? dump_top - DUMP_PAGE_BYTES : memory_base();
    paint_dump_rows();
}

void key_ctrl_page_down() {
    if (!on_last_page()) {
        dump_top = memory_top() - (DUMP_PAGE_BYTES - 1);
        paint_dump_rows();
    }
    dump_row = DUMP_PAGE_ROWS;
    move_to(LAST_BYTE, 1);
}

void key_ctrl_page_up() {
    if (!on_first_page()) {
        dump_top = memory_base();
        paint_dump_rows();
    }
    dump_row = 1;
    move_to(0, 0);
}

uint32_t cursor_address() {
    return uint32_t(dump_top + DUMP_ROW_BYTES * (dump_row - 1) + dump_col);
}

void edit_digit(int digit) {
    const uint32_t a = cursor_address();
    use_page_colours();
    con_putch(uint8_t(digit >= 'a' ? digit - 'a' + 'A' : digit));
    const int v = hex_digit_value(digit);
    if (dump_nibble == 0) {
        CodeBuffer[a] = uint8_t((CodeBuffer[a] & 0x0F) + v * 16);
        dump_nibble = 1;
    } else {
        CodeBuffer[a] = uint8_t((CodeBuffer[a] & 0xF0) + v);
        // Like Right from a low digit; on the buffer's last digit there is nowhere to go.
        key_right();
    }
    buffer_sum_valid = false;
    draw_side_panel();
    set_dump_text_window();
}

void refresh_after_change() {
    draw_side_panel();
    set_dump_text_window();
    paint_dump_rows();
}

void carry_out_menu_choice() {
    switch (menu_choice) {
    case ITEM_ADDRESS:
        if (goto_address < uint32_t(memory_base()) || goto_address > uint32_t(memory_top())) {
            error_box("Неверный адрес");
            set_dump_text_window();
        } else {
            dump_goto(goto_address);
        }
        break;
    case ITEM_FILL:
        if (apply_fill()) refresh_after_change();
        set_dump_text_window();  // a refusal's message box left its own window
        break;
    case ITEM_COPY:
        if (apply_copy()) refresh_after_change();
        set_dump_text_window();
        break;
    case ITEM_SAVE:
        break;
    case ITEM_LOAD:
        refresh_after_change();
        break;
    case ITEM_BLANK_TEST:
    case ITEM_WRITE_OTP:
    case ITEM_READ_OTP:
    case ITEM_COMPARE:
    case ITEM_BUFFER_CRC:
    case ITEM_OTP_CRC:
        run_device_item(menu_choice);
        refresh_after_change();
        break;
    default:  // Esc in the menu
        break;
    }
}

bool is_hex_digit(int code) { return (code >= '0' && code <= '9') || (code >= 'a' && code <= 'f'); }

// Handles one extended key; true when the window is to be left.
bool extended_key(int scan) {
    switch (scan) {
    case SCAN_RIGHT: key_right(); break;
    case SCAN_LEFT: key_left(); break;
    case SCAN_CTRL_RIGHT: key_ctrl_right(); break;
    case SCAN_CTRL_LEFT: key_ctrl_left(); break;
    case SCAN_DOWN: next_row(); break;
    case SCAN_UP: previous_row(); break;
    case SCAN_HOME: move_to(0, 0); break;
    case SCAN_END: move_to(LAST_BYTE, 1); break;
    case SCAN_CTRL_HOME: dump_row = 1; break;
    case SCAN_CTRL_END: dump_row = DUMP_PAGE_ROWS; break;
    case SCAN_PGDN: key_page_down(); break;
    case SCAN_PGUP: key_page_up(); break;
    case SCAN_CTRL_PGDN: key_ctrl_page_down(); break;
    case SCAN_CTRL_PGUP: key_ctrl_page_up(); break;
    case SCAN_F1:
        help_dump_window();
        set_dump_text_window();
        break;
    case SCAN_F2: case SCAN_F3: case SCAN_F4: case SCAN_F5: case SCAN_F6:
    case SCAN_F7: case SCAN_F8: case SCAN_F9: case SCAN_F10:
        run_operations_menu();
        set_dump_text_window();
        carry_out_menu_choice();
        break;
    case SCAN_ALT_S:
        run_parameters_dialog();
        enter_window();
        break;
    case SCAN_ALT_O:
        leave_to_options_window();
        key_code = SCAN_ALT_O;
        return true;
    case SCAN_ALT_X: {
        const int answer = confirm_exit();
        if (answer == CHAR_ENTER) {
            draw_key_hints(0, 0);
            key_code = SCAN_ALT_X;
            return true;
        }
        set_dump_text_window();
        break;
    }
    default:
        break;
    }
    return false;
}

}  // namespace

void run_dump_window() {
    enter_window();
    for (;;) {
        con_gotoxy(FIRST_DIGIT_COLUMN + 3 * dump_col + dump_nibble, dump_row);
        int code = read_key();
        key_code = uint16_t(code);
        if (code != 0) {
            // A plain key only ever edits: characters whose codes equal scan codes ("s",
            // "-", ";", Ctrl-X ...) are not taken for the extended keys.
            if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
            key_code = uint16_t(code);
            if (is_hex_digit(code)) edit_digit(code);
            continue;
        }
        key_code = uint16_t(read_key());
        if (extended_key(key_code)) return;
    }
}
