#include "device/device_face.h"

#include "buffer/checksums_panel.h"
#include "ui/frames.h"
#include "ui/keyboard.h"
#include "ui/mode_indicator.h"

namespace {

// A device operation reads no keys: what was typed meanwhile must not act after it, nor
// close its message box unseen.
void show_failure(DeviceFailure, const char* message) {
    discard_typed_ahead();
    error_box(message);
}

// Keys sent once the end is on the screen are the user's next ones and stay.
void end_run() {
    show_cursor();
    draw_mode_indicator();
    discard_typed_ahead();
}

}  // namespace

const DeviceFace FULL_SCREEN_FACE = {
    draw_mode_indicator, hide_cursor, draw_side_panel, progress_show, show_failure, end_run, nullptr,
};

DeviceFace device_face = FULL_SCREEN_FACE;
