// A seeded stream of random keys drives the whole program (both windows, every dialog, the
// device operations against an emulated programmer with random faults) on the headless
// console. After every key the program's invariants must hold. TORVEK_RANDOM_SEED and
// TORVEK_RANDOM_KEYS override the seed and the number of keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/key_hints.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "device_emulator.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/headless_console.h"
#include "platform/memory.h"
#include "pty_server.h"
#include "support/screen_helpers.h"
#include "screen/frames.h"
#include "screen/mode_indicator.h"

namespace fs = std::filesystem;

namespace {

// The keys a user can press, with how often the stream presses them.
struct KeyKind {
    int weight;
    bool extended;
    std::vector<int> codes;
};

const std::vector<KeyKind>& key_kinds() {
    static const std::vector<KeyKind> kinds = [] {
        std::vector<KeyKind> k;
        std::vector<int> hex;
        for (int c : std::string("0123456789abcdefABCDEF")) hex.push_back(c);
        k.push_back({300, false, hex});
        // Other plain characters, Cyrillic included; no path separators, so that typed file
        // names stay inside the test's directory.
        std::vector<int> plain;
        for (int c = 0x20; c < 0x7F; ++c)
            if (c != '/' && c != '\\' && c != ':') plain.push_back(c);
        for (int c = 0x80; c <= 0xAF; ++c) plain.push_back(c);
        for (int c = 0xE0; c <= 0xF1; ++c) plain.push_back(c);
        k.push_back({60, false, plain});
        k.push_back({70, false, {13}});
        k.push_back({40, false, {27}});
        k.push_back({25, false, {8}});
        k.push_back({220, true, {72, 80, 75, 77, 71, 79, 73, 81, 83, 115, 116, 117, 118, 119, 132}});
        k.push_back({25, true, {59}});           // F1
        k.push_back({35, true, {60, 61, 62}});   // F2 to F4
        k.push_back({4, true, {63, 64, 65, 66, 68}});  // the device operations
        k.push_back({6, true, {67}});            // F9
        k.push_back({18, true, {24, 32}});       // Alt-O, Alt-D
        k.push_back({10, true, {31}});           // Alt-S
        k.push_back({6, true, {45}});            // Alt-X
        std::vector<int> other;
        for (int s = 1; s <= 165; ++s) other.push_back(s);  // every code a PC key reads as
        k.push_back({8, true, other});
        return k;
    }();
    return kinds;
}

class RandomKeys;

// Feeds the program random keys and checks the invariants each time it waits for one.
class RandomKeyBackend : public ConsoleBackend {
public:
    RandomKeyBackend(RandomKeys& test, uint32_t seed, long keys) : test_(test), rng_(seed), left_(keys) {
        for (const auto& k : key_kinds()) total_weight_ += k.weight;
    }
    void present(const ScreenState&) override {}
    int read_code() override;
    bool code_waiting() override { return !pending_.empty(); }
    void bell() override {}

    long left() const { return left_; }
    std::vector<std::pair<bool, int>> history;  // keys since the program last started

private:
    RandomKeys& test_;
    std::mt19937 rng_;
    long left_;
    int total_weight_ = 0;
    std::deque<int> pending_;
};

struct KeysDone {};

class RandomKeys : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        write_sample_files();
    }
    void TearDown() override {
        unsetenv("TORVEK_COM1");
        dir_.reset();
    }

    static void write_sample_files() {
        std::ofstream("PROG.HEX", std::ios::binary)
            << ":1000000012345678ABCDEF0011223344556677889C\r\n:0400F000DEADBEEFC4\r\n:00000001FF\n";
        std::ofstream("small.hex", std::ios::binary) << ":02010000AA55FE\r\n:00000001FF\n";
        std::ofstream("bad.hex", std::ios::binary) << "this is not a hex file\r\n";
        std::ofstream("high.hex", std::ios::binary) << ":01100000AA45\r\n:00000001FF\n";
        std::string bin(300, '\x5A');
        std::ofstream("CODE.BIN", std::ios::binary) << bin;
        std::ofstream("huge.bin", std::ios::binary) << std::string(5000, '\x01');
    }

public:
    // Whether the program now sits in a window's own key loop with nothing over it: the
    // cursor is visible on that window's edit position and the window's frame is active.
    int top_level_window() const {
        const auto& s = console_screen();
        if (!s.cursor_visible) return 0;
        if (s.cells[5][23].attr == 0x1F &&
            s.cursor_x == 25 + 6 + 3 * dump_col + dump_nibble && s.cursor_y == 7 + dump_row)
            return 1;
        if (s.cells[1][0].attr == 0x1F && s.cursor_x == 20 && s.cursor_y >= 9 && s.cursor_y <= 14) return 2;
        return 0;
    }

    // Draws the screen a window shows with nothing over it, from the program's state, and
    // compares it with what is on the screen; the console is left exactly as it was.
    std::string screen_difference(int window) {
        const ScreenState shown = console_screen();
        const int l = con_window_left(), t = con_window_top(), r = con_window_right(), b = con_window_bottom();
        const int x = con_wherex(), y = con_wherey();
        const uint8_t attr = con_attr();
        const uint16_t shape = con_get_cursor_shape();

        draw_fixed_screen();
        if (window == 1) {
            draw_frame(24, 6, 79, 24, 1, 15, 0);
            con_text_color(15);
        } else {
            draw_frame(1, 2, 23, 25, 1, 15, 0);
            con_text_color(15);
            con_gotoxy(9, 1);
            con_puts(" Опции ");
            draw_frame(24, 6, 79, 24, 7, 0, 0);
            draw_key_hints(0, 0);
            con_window(24, 6, 79, 24);
            con_text_background(7);
            con_text_color(0);
        }
        con_gotoxy(22, 1);
        con_puts(" Дамп Буфера ");
        paint_dump_page();
        draw_side_panel();
        ScreenState expected = console_screen();
        if (progress_visible)
            for (int col = 26; col <= 77; ++col) expected.cells[0][col - 1] = shown.cells[0][col - 1];

        uint8_t cells[SCREEN_COLS * SCREEN_ROWS * 2];
        for (int i = 0; i < SCREEN_COLS * SCREEN_ROWS; ++i) {
            cells[i * 2] = shown.cells[i / SCREEN_COLS][i % SCREEN_COLS].ch;
            cells[i * 2 + 1] = shown.cells[i / SCREEN_COLS][i % SCREEN_COLS].attr;
        }
        con_puttext(1, 1, SCREEN_COLS, SCREEN_ROWS, cells);
        con_window(l, t, r, b);
        con_gotoxy(x, y);
        con_text_attr(attr);
        con_set_cursor_shape(shape);
        return first_difference(shown, expected);
    }

    bool port_open_now() const {
        char target[4096];
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            const ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::strncmp(target, "/dev/pts/", 9) == 0 && slave_paths_.count(target)) return true;
        }
        return false;
    }

    // The emulator opens a new slave for a moment when it comes back after vanishing, and
    // the system may give it the old one's name: only a port that stays open counts.
    bool port_open() const {
        if (!port_open_now()) return false;
        usleep(20000);
        return port_open_now();
    }

    std::string check_invariants() {
        std::ostringstream bad;
        const uint16_t top = settings.memory_top;
        if (dump_top % 16 != 0 || dump_top < 0 || dump_top > int32_t(top) - 255)
            bad << "dump_top " << dump_top << " with memory_top " << top << "; ";
        if (dump_row < 1 || dump_row > 16 || dump_col > 15 || dump_nibble > 1)
            bad << "cursor " << dump_row << "/" << dump_col << "/" << int(dump_nibble) << "; ";
        // A message box may stand inside an operation (a mismatch, a lost answer): the port
        // is still open and the indicator shows RUN or ERR then.
        const bool message_up = headless_text(37, 10, 6) == "ОШИБКА";
        // While a refused zone bound is reported the dialog still holds the typed value.
        if (!message_up) {
            if (settings.chip > 2 || settings.topmark > (settings.chip == 0 ? 2 : 3) || settings.port > 1 ||
                top != chip_memory_top(settings.chip) || settings.zone_lower > top || settings.zone_upper > top ||
                (settings.options & ~0x3F))
                bad << "settings " << settings.chip << "," << settings.topmark << "," << settings.zone_lower << ","
                    << settings.zone_upper << "," << settings.port << "," << settings.options << "; ";
        }
        if (!message_up && port_open()) bad << "the port is open between operations; ";
        if (!message_up && mode_state != MODE_RDY) bad << "mode " << int(mode_state) << " with no message; ";
        if (const int w = top_level_window()) {
            ++top_level_checks_;
            const std::string diff = screen_difference(w);
            if (!diff.empty()) bad << "window " << w << " screen differs from a fresh drawing at " << diff << "; ";
        }
        return bad.str();
    }

    void fail_with(const std::string& what, const RandomKeyBackend& keys) {
        std::ostringstream out;
        out << what << "\nseed " << seed_ << ", after " << (total_keys_ - keys.left()) << " keys; the keys since the "
            << "program last started (x = extended scan code):\n";
        for (auto [ext, code] : keys.history) out << (ext ? "x" : "") << code << ' ';
        failure_ = out.str();
        throw KeysDone{};
    }

    std::optional<TempDir> dir_;  // the working directory of the test
    std::set<std::string> slave_paths_;
    uint32_t seed_ = 0;
    long total_keys_ = 0;
    long top_level_checks_ = 0;
    std::string failure_;
};

int RandomKeyBackend::read_code() {
    if (pending_.empty()) {
        const std::string broken = test_.check_invariants();
        if (!broken.empty()) test_.fail_with(broken, *this);
        if (left_-- <= 0) throw KeysDone{};
        int pick = std::uniform_int_distribution<int>(0, total_weight_ - 1)(rng_);
        for (const auto& k : key_kinds()) {
            if (pick < k.weight) {
                const int code = k.codes[std::uniform_int_distribution<size_t>(0, k.codes.size() - 1)(rng_)];
                history.push_back({k.extended, code});
                if (k.extended) pending_.push_back(0);
                pending_.push_back(code);
                break;
            }
            pick -= k.weight;
        }
    }
    const int c = pending_.front();
    pending_.pop_front();
    return c;
}

TEST_F(RandomKeys, WholeProgramKeepsItsInvariants) {
    seed_ = getenv("TORVEK_RANDOM_SEED") ? uint32_t(std::strtoul(getenv("TORVEK_RANDOM_SEED"), nullptr, 10))
                                         : uint32_t(std::random_device{}());
    total_keys_ = getenv("TORVEK_RANDOM_KEYS") ? std::strtol(getenv("TORVEK_RANDOM_KEYS"), nullptr, 10) : 200000;
    std::printf("random keys: seed %u, %ld keys (TORVEK_RANDOM_SEED=%u reproduces)\n", seed_, total_keys_, seed_);

    sim::DeviceEmulator device(2);
    sim::DeviceFaults faults;
    faults.random_seed = seed_;
    faults.random_rate = 0.0005;
    faults.random_late_ms = 450;
    device.set_faults(faults);
    sim::PtyServer server(device);
    server.set_wire_log(false);
    const std::string link = (dir_->path / "COM1").string();
    server.set_link(link);
    server.on_pty([this](const std::string& path) { slave_paths_.insert(path); });
    std::string why;
    ASSERT_TRUE(server.open(why)) << why;
    slave_paths_.insert(server.slave_path());
    server.start();
    setenv("TORVEK_COM1", link.c_str(), 1);

    auto owner = std::make_unique<RandomKeyBackend>(*this, seed_, total_keys_);
    RandomKeyBackend* keys = owner.get();
    console_set_backend(std::move(owner));
    console_reset();
    int runs = 0;
    try {
        for (;;) {
            keys->history.clear();
            ++runs;
            ASSERT_TRUE(start_program(0, nullptr));
            run_window_loop();
            const Settings left_with = settings;
            finish_program();
            // What was written at exit is what the next start reads.
            settings = Settings{};
            load_settings();
            if (settings.chip != left_with.chip || settings.topmark != left_with.topmark ||
                settings.zone_lower != left_with.zone_lower ||
                settings.zone_upper != left_with.zone_upper || settings.port != left_with.port)
                fail_with("TORVEK.CFG did not keep the settings", *keys);
        }
    } catch (const KeysDone&) {
    }
    mem_free_block(CodeBuffer);
    mem_free_block(CopyBuffer);
    CodeBuffer = CopyBuffer = nullptr;
    server.stop();
    console_set_backend(nullptr);
    std::printf("random keys: %d program runs, %ld top-level screen checks, %d device connections\n", runs,
                top_level_checks_, server.connections());
    EXPECT_TRUE(failure_.empty()) << failure_;
    EXPECT_GT(top_level_checks_, total_keys_ / 10);
}

}  // namespace
