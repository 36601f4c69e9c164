#include "support/started_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/keyboard.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/address_prompts.h"
#include "screen/operations_menu.h"
#include "platform/headless_console.h"
#include "platform/memory.h"
#include "screen/mode_indicator.h"
#include "test_hooks.h"

void reset_program_globals() {
    memory_reset_for_tests();
    clock_reset_for_tests();
    file_save_reset_for_tests();
    keyboard_reset_for_tests();
    mode_indicator_reset_for_tests();
    settings_reset_for_tests();
    checksums_reset_for_tests();
    address_prompts_reset_for_tests();
    operations_menu_reset_for_tests();
    save_load_dialog_reset_for_tests();
    file_chooser_reset_for_tests();
    file_name_input_reset_for_tests();
    dump_page_reset_for_tests();
    options_window_reset_for_tests();
    parameters_dialog_reset_for_tests();
    otp_operations_reset_for_tests();
    shell_reset_for_tests();
}

void StartedProgram::SetUp() {
    char buf[4096];
    old_dir_ = getcwd(buf, sizeof buf) ? buf : ".";
    char pattern[] = "/tmp/torvek_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_dir_ = pattern;
    ASSERT_EQ(chdir(temp_dir_.c_str()), 0);
}

namespace {
void free_buffers() {
    mem_free_block(CodeBuffer);
    mem_free_block(CopyBuffer);
    CodeBuffer = CopyBuffer = nullptr;
}
}  // namespace

void StartedProgram::TearDown() {
    free_buffers();
    if (chdir(old_dir_.c_str()) != 0) std::perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
}

void StartedProgram::start(int chip, int topmark, int zone_lower, int zone_upper, int options) {
    if (FILE* f = std::fopen(SETTINGS_FILE, "wb")) {
        std::fprintf(f, "%d\r\n%d\r\n%d\r\n%d\r\n0\r\n%d\r\n", chip, topmark, zone_lower, zone_upper,
                     options);
        std::fclose(f);
    }
    free_buffers();
    headless_start();
    reset_program_globals();
    ASSERT_TRUE(start_program(0, nullptr));
}

bool StartedProgram::run_dump_keys() {
    try {
        run_dump_window();
    } catch (const HeadlessKeysExhausted&) {
        return false;
    }
    return true;
}
