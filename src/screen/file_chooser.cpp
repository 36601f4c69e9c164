#include "screen/file_chooser.h"
#include "test_hooks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "chip/hex_reader.h"
#include "platform/console.h"
#include "platform/dos_files.h"
#include "screen/frames.h"
#include "screen/keyboard.h"

char file_dir[FILE_DIR_SIZE] = "";
char file_list[FILE_LIST_MAX][FILE_LIST_NAME_SIZE];
int file_count = 0;

namespace {

constexpr int BOX_LEFT = 40;
constexpr int BOX_RIGHT = 74;
constexpr int BOX_WIDTH = BOX_RIGHT - BOX_LEFT + 1;
constexpr int MAX_ROWS = 20;
constexpr int LIST_WIDTH = BOX_WIDTH - 2;
constexpr uint8_t ATTR_NORMAL = 0x70;
constexpr uint8_t ATTR_CURSOR = 0x0A;
constexpr uint8_t MARK_UP = 0x18;
constexpr uint8_t MARK_DOWN = 0x19;
constexpr uint8_t CUT_MARK = '~';  // code page 866 has neither "»" nor "…"
constexpr const char* MSG_NOT_FOUND = "Файл не найден";

// The list box: how many rows it shows, the name in its first row, the cursor's row.
struct {
    int rows = 0;
    int start = 0;
    int cursor = 0;
} list;

// Each listed name's system path, and the last pick: a name shown with "?" for letters
// code page 866 lacks opens by its real name, and so does every pick while file_name
// still holds it.
std::string file_list_path[FILE_LIST_MAX];
struct {
    std::string path;
    char name[FILE_NAME_SIZE] = "";
} picked;

// Length of the directory part of a name: through its last "\", "/" or ":".
size_t directory_length(const char* name) {
    size_t n = 0;
    for (size_t i = 0; name[i]; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') n = i + 1;
    return n;
}

void list_window() {
    con_window(BOX_LEFT + 1, 2, BOX_RIGHT - 1, list.rows + 1);
}

// Writes at most width characters of a name; a longer one shows its first width - 1 and
// the cut mark, so that it cannot pass for a shorter file's name.
void put_name(const char* name, int width) {
    const int n = int(std::strlen(name));
    if (n <= width) {
        con_put_cp866(name);
        return;
    }
    for (int i = 0; i < width - 1; ++i) con_put_glyph(uint8_t(name[i]));
    con_put_glyph(CUT_MARK);
}

// One list row, the rest of it cleared in the same colours. A name never reaches the
// row's last cell, so writing it cannot scroll the list.
void paint_row(int r, uint8_t attr) {
    con_text_attr(attr);
    con_gotoxy(1, r + 1);
    put_name(file_list[list.start + r], LIST_WIDTH - 1);
    con_clreol();
}

void paint_page() {
    for (int r = 0; r < list.rows; ++r) paint_row(r, ATTR_NORMAL);
    paint_row(list.cursor, ATTR_CURSOR);
}

void move_cursor(int r) {
    paint_row(list.cursor, ATTR_NORMAL);
    list.cursor = r;
    paint_row(list.cursor, ATTR_CURSOR);
}

void draw_chooser_box() {
    open_frame(BOX_LEFT, 1, BOX_RIGHT, list.rows + 2, 5, 15, 1);
    con_text_color(15);
    con_gotoxy(4, 1);
    con_putch(' ');
    // The mask stays on the top line, however long its directory part.
    put_name(settings.file_name, BOX_WIDTH - 7);
    con_putch(' ');
    con_gotoxy(BOX_WIDTH, 2);
    con_putch(MARK_UP);
    con_gotoxy(BOX_WIDTH, list.rows + 1);
    con_putch(MARK_DOWN);
    con_gotoxy(2, list.rows + 2);
    con_puts(" Home End ");
    con_gotoxy(15, list.rows + 2);
    con_puts(" Esc ");
    con_gotoxy(24, list.rows + 2);
    con_puts(" PgUp PgDn ");
    list_window();
    con_text_attr(ATTR_NORMAL);
    con_clrscr();
}

// Enter on a name: file_name = the mask's directory part and the name, unless that is
// longer than file_name or file_dir can hold; a path is never cut into another file's name.
bool pick_name(int index) {
    const char* name = file_list[index];
    const size_t dir = directory_length(settings.file_name);
    if (dir >= size_t(FILE_DIR_SIZE) || dir + std::strlen(name) >= size_t(FILE_NAME_SIZE)) {
        error_box(NO_ACCESS_MESSAGE);
        hide_cursor();  // the message box shows it again; the list is still up
        list_window();
        return false;
    }
    keep_directory();
    std::strcat(settings.file_name, name);
    std::memcpy(picked.name, settings.file_name, sizeof picked.name);
    picked.path = file_list_path[index];
    return true;
}

int run_list() {
    const int n = file_count;
    for (;;) {
        const bool at_first = list.start == 0 && list.cursor == 0;
        const bool last_page = list.start + list.rows == n;
        const bool at_last = last_page && list.cursor == list.rows - 1;
        int k = read_key();
        if (k == CHAR_ENTER) {
            if (pick_name(list.start + list.cursor)) return 1;
            continue;
        }
        if (k == CHAR_ESC) return 0;
        if (k != 0) continue;  // plain characters do nothing here
        switch (read_key()) {
        case SCAN_DOWN:
            if (at_last) break;
            if (list.cursor < list.rows - 1) {
                move_cursor(list.cursor + 1);
            } else {
                paint_row(list.cursor, ATTR_NORMAL);
                con_gotoxy(1, 1);
                con_delline();
                ++list.start;
                paint_row(list.cursor, ATTR_CURSOR);
            }
            break;
        case SCAN_UP:
            if (at_first) break;
            if (list.cursor > 0) {
                move_cursor(list.cursor - 1);
            } else {
                paint_row(list.cursor, ATTR_NORMAL);
                con_gotoxy(1, 1);
                con_text_attr(ATTR_NORMAL);
                con_insline();
                --list.start;
                paint_row(list.cursor, ATTR_CURSOR);
            }
            break;
        case SCAN_PGDN:
            if (at_last) break;
            if (last_page) {
                move_cursor(list.rows - 1);
            } else if (list.start + 2 * list.rows <= n) {
                list.start += list.rows;
                paint_page();
            } else {
                list.start = n - list.rows;
                list.cursor = list.rows - 1;
                paint_page();
            }
            break;
        case SCAN_PGUP:
            if (at_first) break;
            if (list.start == 0) {
                move_cursor(0);
            } else {
                if (list.start - list.rows < 0) {
                    list.start = 0;
                    list.cursor = 0;
                } else {
                    list.start -= list.rows;
                }
                paint_page();
            }
            break;
        case SCAN_HOME:
            if (list.start == 0) {
                move_cursor(0);
            } else {
                list.start = 0;
                list.cursor = 0;
                paint_page();
            }
            break;
        case SCAN_END:
            if (at_last) break;
            if (last_page) {
                move_cursor(list.rows - 1);
            } else {
                list.start = n - list.rows;
                list.cursor = list.rows - 1;
                paint_page();
            }
            break;
        default: break;
        }
    }
}

}  // namespace

bool keep_directory() {
    const size_t dir = directory_length(settings.file_name);
    if (dir >= size_t(FILE_DIR_SIZE)) return false;
    settings.file_name[dir] = 0;
    std::memcpy(file_dir, settings.file_name, dir + 1);
    return true;
}

std::string file_name_path() {
    if (!picked.path.empty() && std::strcmp(settings.file_name, picked.name) == 0) return picked.path;
    return dos_resolve_path(settings.file_name);
}

int choose_file() {
    save_screen_rect(chooser_save_area, BOX_LEFT, 1, BOX_RIGHT + 1, 23);
    if (!edit_file_name(32, 1)) {
        restore_screen_rect(chooser_save_area);
        return 0;
    }
    file_count = dos_find_files(settings.file_name, &file_list[0][0], FILE_LIST_NAME_SIZE, FILE_LIST_MAX,
                                file_list_path);
    if (file_count == 0) {
        error_box(MSG_NOT_FOUND);
        restore_screen_rect(chooser_save_area);
        return 0;
    }
    list.rows = std::min(file_count, MAX_ROWS);
    list.start = 0;
    list.cursor = 0;
    hide_cursor();
    draw_chooser_box();
    paint_page();
    const int result = run_list();
    restore_screen_rect(chooser_save_area);
    show_cursor();
    return result;
}

void file_chooser_reset_for_tests() {
    file_dir[0] = 0;
    file_count = 0;
    list.rows = list.start = list.cursor = 0;
    for (std::string& path : file_list_path) path.clear();
    picked.path.clear();
    picked.name[0] = 0;
}
