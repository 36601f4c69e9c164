// The program started on a recording console, with an emulated programmer on a
// pseudo-terminal as COM1. Header-only: it needs the emulator's headers, which only the
// test executables see.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "device_emulator.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "pty_server.h"
#include "support/started_program.h"
#include "screen/mode_indicator.h"

// Filled cells of the progress bar, or -1 when it is not on the screen.
inline int progress_cells() {
    if (headless_char(26, 1) != 0xB9) return -1;
    int n = 0;
    for (int x = 27; x < 77; ++x) n += headless_char(x, 1) == 0xB1;
    return n;
}

// What the screen showed each time the program waited for a key.
struct ShownAtKey {
    std::string message;  // the message box's text, or "" when none was up
    std::string mode;     // the mode word on the indicator
};

// What the terminal was given to show: the mode word and the progress bar's filled cells
// (-1: no bar).
struct Presented {
    std::string mode;
    int progress;
};

// Answers every key read (with Esc unless keys were queued) and records the screen.
class RecordingBackend : public ConsoleBackend {
public:
    void present(const ScreenState&) override {
        ++presents;
        presented.push_back({headless_text(17, 1, 3), progress_cells()});
    }
    int read_code() override {
        shown.push_back({message_on_screen(), headless_text(17, 1, 3)});
        if (keys.empty()) return 27;
        const int k = keys.front();
        keys.pop_front();
        return k;
    }
    bool code_waiting() override { return !keys.empty(); }
    void bell() override { ++bells; }

    // The message box's text: the cells of row 11 in its colours (15 on 4).
    static std::string message_on_screen() {
        if (headless_text(37, 10, 6) != "ОШИБКА") return "";
        std::string text;
        for (int x = 1; x <= SCREEN_COLS; ++x) {
            if (headless_attr(x, 11) != 0x4F || headless_char(x, 11) == 0xBA) continue;
            text += headless_text(x, 11, 1);
        }
        const size_t b = text.find_first_not_of(' ');
        const size_t e = text.find_last_not_of(' ');
        return b == std::string::npos ? "" : text.substr(b, e - b + 1);
    }

    std::deque<int> keys;
    std::vector<ShownAtKey> shown;
    std::vector<Presented> presented;
    int presents = 0, bells = 0;
};

// A temporary current directory, so TORVEK.CFG never touches the tree.
class TempCwd {
public:
    TempCwd() {
        char pattern[] = "/tmp/torvek-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~TempCwd() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::filesystem::path old_;
};

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int count_lines_with(const std::string& text, const std::string& word) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) ++n;
    return n;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::make_unique<TempCwd>();
        unsetenv("TORVEK_TRACE");
        unsetenv("TORVEK_COM2");
        auto backend = std::make_unique<RecordingBackend>();
        console_ = backend.get();
        console_set_backend(std::move(backend));
        console_reset();
        reset_program_globals();
        ASSERT_TRUE(start_program(0, nullptr));
        console_->shown.clear();
    }

    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        device_.reset();
        finish_program();
        unsetenv("TORVEK_COM1");
        unsetenv("TORVEK_COM2");
        unsetenv("TORVEK_TRACE");
        cwd_.reset();
    }

    // An emulated programmer with `chip` in it, on a pseudo-terminal that COM1 names.
    void start_device(int chip, const sim::DeviceFaults& faults = {}) {
        device_ = std::make_unique<sim::DeviceEmulator>(chip);
        device_->set_faults(faults);
        server_ = std::make_unique<sim::PtyServer>(*device_);
        std::string why;
        ASSERT_TRUE(server_->open(why)) << why;
        server_->start();
        setenv("TORVEK_COM1", server_->slave_path().c_str(), 1);
    }

    // The program's chip and zone.
    static void use_zone(int chip, uint16_t lower, uint16_t upper) {
        settings.chip = uint16_t(chip);
        settings.topmark = 0;
        settings.memory_top = chip_memory_top(uint16_t(chip));
        settings.zone_lower = lower;
        settings.zone_upper = upper;
    }

    std::string trace_to_file() {
        const std::string path = cwd_->path() + "/trace.log";
        setenv("TORVEK_TRACE", path.c_str(), 1);
        return path;
    }

    // Bytes the program sent to the device, in order (optionally of one connection).
    std::vector<uint8_t> sent(int connection = 0) {
        std::vector<uint8_t> out;
        for (const auto& w : server_->wire())
            if (w.to_device && (connection == 0 || w.connection == connection)) out.push_back(w.byte);
        return out;
    }

    // The same grouped as the device read them.
    std::vector<std::vector<uint8_t>> sent_chunks() {
        std::vector<std::vector<uint8_t>> out;
        int chunk = -1;
        for (const auto& w : server_->wire()) {
            if (!w.to_device) continue;
            if (w.chunk != chunk) out.emplace_back();
            chunk = w.chunk;
            out.back().push_back(w.byte);
        }
        return out;
    }

    std::vector<uint8_t> chip_memory() {
        std::lock_guard<std::mutex> lock(server_->mutex());
        return device_->memory();
    }
    void set_chip_byte(int address, uint8_t value) {
        std::lock_guard<std::mutex> lock(server_->mutex());
        device_->memory()[size_t(address)] = value;
    }
    uint8_t chip_option_byte() {
        std::lock_guard<std::mutex> lock(server_->mutex());
        return device_->option_byte();
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& s : console_->shown)
            if (!s.message.empty()) out.push_back(s.message);
        return out;
    }

    std::unique_ptr<TempCwd> cwd_;
    RecordingBackend* console_ = nullptr;
    std::unique_ptr<sim::DeviceEmulator> device_;
    std::unique_ptr<sim::PtyServer> server_;
};
