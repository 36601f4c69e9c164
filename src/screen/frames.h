// Frames, shadows, the pop-up save areas, the cursor, the message box and the beep.
#pragma once
#include <cstdint>

#include "platform/console.h"

// A pop-up's static save area: the rectangle it covers (box and shadow), saved when it
// opens and put back when it closes. Nothing is allocated while the program runs.
struct SaveArea {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool saved = false;
    uint8_t cells[SCREEN_COLS * SCREEN_ROWS * 2];
};

// One area per kind of pop-up; pop-ups that can be open together never share one.
extern SaveArea exit_box_save_area;
extern SaveArea message_box_save_area;
extern SaveArea help_save_area;
extern SaveArea menu_save_area;
extern SaveArea save_load_save_area;
extern SaveArea input_dialog_save_area;  // Address/Fill/Copy, the Save/Load address prompts, parameters
extern SaveArea chooser_save_area;
extern SaveArea file_name_save_area;

// Reads the rectangle (screen coordinates) into the area.
void save_screen_rect(SaveArea& area, int left, int top, int right, int bottom);
// Writes the saved rectangle back where it came from.
void restore_screen_rect(SaveArea& area);

void draw_frame(int left, int top, int right, int bottom, int background, int foreground, int clear);
void open_frame(int left, int top, int right, int bottom, int background, int foreground, int shadow);

void save_cursor_shape();
void hide_cursor();
void show_cursor();

// The one message box: a beep, a red box titled "ОШИБКА", any key closes it.
// `message` is UTF-8 program text (its length counts code page 866 characters).
void error_box(const char* message);
void beep(int n);
