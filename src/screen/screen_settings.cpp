#include "screen/screen_settings.h"
#include "test_hooks.h"

Settings settings;

namespace {

// A TORVEK.CFG is there but could not be read: the run goes on with the start values, and
// writing those at exit would lose what the file holds.
bool settings_file_unread = false;

}  // namespace

bool load_settings() {
    const FileReadResult read = read_settings_file(settings);
    settings_file_unread = read == FILE_UNREADABLE;
    return read == FILE_READ;
}

void save_settings() {
    // Failure is silent: the program leaves as usual.
    if (!settings_file_unread) write_settings_file(settings);
}

void settings_reset_for_tests() {
    settings = Settings{};
    settings_file_unread = false;
}
