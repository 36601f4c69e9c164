#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/ordinary_user.h"
#include "support/temp_dir.h"
#include "screen/screen_settings.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh temporary directory, since TORVEK.CFG lives in the cwd.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace();
        settings = Settings{};
    }
    void TearDown() override {
        dir_.reset();
    }
    static std::string read_cfg() {
        std::string s;
        file_read_all(SETTINGS_FILE, s);
        return s;
    }
    std::optional<TempDir> dir_;  // the working directory of the test
};

struct LoadCase {
    const char* name;
    std::string file;  // empty name: no file at all
    bool exists;
    uint16_t chip, topmark, zone_lower, zone_upper, port, options, memory_top;
};

const LoadCase kLoadCases[] = {
    {"missing file", "", false, 0, 0, 0, 0, 0, 0, 0x1FF},
    {"empty file", "", true, 0, 0, 0, 0, 0, 0, 0x1FF},
    {"the documented example", "1\r\n1\r\n0\r\n1023\r\n1\r\n3\r\n", true, 1, 1, 0, 1023, 1, 3, 0x3FF},
    {"LF line ends", "1\n1\n0\n1023\n1\n3\n", true, 1, 1, 0, 1023, 1, 3, 0x3FF},
    {"single blanks, no final newline", "1 1 0 1023 1 3", true, 1, 1, 0, 1023, 1, 3, 0x3FF},
    {"tabs and CR only", "1\t1\r0\r\r1023\t 1\r3", true, 1, 1, 0, 1023, 1, 3, 0x3FF},
    {"chip 3 resets chip and topmark", "3\r\n2\r\n0\r\n0\r\n0\r\n0\r\n", true, 0, 0, 0, 0, 0, 0, 0x1FF},
    {"Z86E02 has no topmark 3", "0\r\n3\r\n0\r\n0\r\n0\r\n0\r\n", true, 0, 0, 0, 0, 0, 0, 0x1FF},
    {"Z86E04 keeps PEC/SEC", "1\r\n3\r\n0\r\n0\r\n0\r\n0\r\n", true, 1, 3, 0, 0, 0, 0, 0x3FF},
    {"topmark 4 on Z86E08", "2\r\n4\r\n0\r\n0\r\n0\r\n0\r\n", true, 2, 0, 0, 0, 0, 0, 0x7FF},
    {"zone beyond the chip", "2\r\n0\r\n3000\r\n4000\r\n0\r\n0\r\n", true, 2, 0, 0, 0x7FF, 0, 0, 0x7FF},
    {"inverted zone is kept", "0\r\n0\r\n300\r\n100\r\n0\r\n0\r\n", true, 0, 0, 300, 100, 0, 0, 0x1FF},
    // The last address is a valid bound, lower or upper; one past it is not.
    {"lower bound at memory_top is kept", "0\r\n0\r\n511\r\n511\r\n0\r\n0\r\n", true, 0, 0, 511, 511, 0, 0, 0x1FF},
    {"Z86E08 lower bound at its top, inverted", "2\r\n0\r\n2047\r\n5\r\n0\r\n0\r\n", true, 2, 0, 2047, 5, 0, 0, 0x7FF},
    {"one past memory_top is out", "1\r\n0\r\n1024\r\n1024\r\n0\r\n0\r\n", true, 1, 0, 0, 1023, 0, 0, 0x3FF},
    {"options reduced to STANDARD Z86E04", "1\r\n0\r\n0\r\n0\r\n0\r\n63\r\n", true, 1, 0, 0, 0, 0, 3, 0x3FF},
    {"SL1925 keeps all six", "0\r\n1\r\n0\r\n0\r\n0\r\n63\r\n", true, 0, 1, 0, 0, 0, 0x3F, 0x1FF},
    {"options high byte cleared", "0\r\n1\r\n0\r\n0\r\n0\r\n288\r\n", true, 0, 1, 0, 0, 0, 0x20, 0x1FF},
    {"port 2 becomes COM1", "0\r\n0\r\n0\r\n0\r\n2\r\n0\r\n", true, 0, 0, 0, 0, 0, 0, 0x1FF},
    {"short file: the rest stay 0", "2\r\n1\r\n", true, 2, 1, 0, 0, 0, 0, 0x7FF},
    {"text stops the scan", "1\r\n1\r\nabc\r\n100\r\n1\r\n3\r\n", true, 1, 1, 0, 0, 0, 0, 0x3FF},
    {"a minus sign stops the scan", "1\r\n-1\r\n5\r\n", true, 1, 0, 0, 0, 0, 0, 0x3FF},
    // Above 65535 a number saturates: it never wraps into a small valid value.
    {"huge numbers saturate", "2\r\n0\r\n70000\r\n99999999999999999999\r\n65537\r\n65539\r\n", true,
     2, 0, 0, 0x7FF, 0, 3, 0x7FF},
    {"leading zeros and binary junk", "0002\r\n\x01\x02", true, 2, 0, 0, 0, 0, 0, 0x7FF},
    {"a UTF-8 byte-order mark first", "\xEF\xBB\xBF" "1\r\n1\r\n0\r\n1023\r\n1\r\n3\r\n", true, 1, 1, 0, 1023, 1, 3,
     0x3FF},
};

// The six fields the file keeps, in its order.
std::array<uint16_t, 6> persisted(const Settings& s) {
    return {s.chip, s.topmark, s.zone_lower, s.zone_upper, s.port, s.options};
}

// A start with the case's TORVEK.CFG (or none).
void start_with(const LoadCase& c) {
    fs::remove(SETTINGS_FILE);
    if (c.exists) std::ofstream(SETTINGS_FILE, std::ios::binary) << c.file;
    settings = Settings{};
    load_settings();
}

TEST_F(SettingsFile, LoadedRecordIsAlwaysValid) {
    for (const auto& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        start_with(c);
        const std::array<uint16_t, 6> expected = {c.chip, c.topmark, c.zone_lower, c.zone_upper, c.port, c.options};
        EXPECT_EQ(persisted(settings), expected);
        EXPECT_EQ(settings.memory_top, c.memory_top);
    }
}

TEST_F(SettingsFile, SaveWritesSixCrLfLines) {
    settings.chip = 1;
    settings.topmark = 1;
    settings.zone_lower = 0;
    settings.zone_upper = 1023;
    settings.port = 1;
    settings.options = 3;
    save_settings();
    EXPECT_EQ(read_cfg(), "1\r\n1\r\n0\r\n1023\r\n1\r\n3\r\n");
}

TEST_F(SettingsFile, FirstExitWritesZeros) {
    load_settings();
    save_settings();
    EXPECT_EQ(read_cfg(), "0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n");
}

TEST_F(SettingsFile, EveryLoadedRecordSavesAndReloadsUnchanged) {
    for (const auto& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        start_with(c);
        const Settings first = settings;
        save_settings();
        settings = Settings{};
        load_settings();
        EXPECT_EQ(persisted(settings), persisted(first));
    }
}

TEST_F(SettingsFile, UnwritableDirectoryIsSilent) {
    if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
    fs::permissions(dir_->path, fs::perms::owner_read | fs::perms::owner_exec);
    save_settings();
    fs::permissions(dir_->path, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(SETTINGS_FILE));
}

TEST_F(SettingsFile, ADirectoryNamedLikeTheFileReadsAsMissing) {
    fs::create_directory(SETTINGS_FILE);
    settings.chip = 2;
    load_settings();
    EXPECT_EQ(settings.chip, 2);  // nothing read: the start value passes validation
    EXPECT_EQ(settings.memory_top, 0x7FF);
}

// --- TORVEK.CFG as a Linux user may have it: start-up never blocks, exit keeps what was there ---

const std::string USERS_CFG = "1\r\n1\r\n0\r\n1023\r\n1\r\n3\r\n";  // chip 1

void make_cfg(const char* path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path, mode);
}

bool file_is(const char* path, const std::string& text) {
    std::string s;
    return file_read_all(path, s) && s == text;
}

bool is_link(const char* path) { return fs::is_symlink(fs::symlink_status(path)); }

struct CfgCase {
    const char* name;
    std::function<void()> setup;   // in a fresh working directory
    uint16_t chip;                 // what start-up reads
    std::function<bool()> after;   // once the exit has saved chip 2
};

const std::string SAVED_CFG = "2\r\n0\r\n0\r\n0\r\n0\r\n0\r\n";

const CfgCase cfg_cases[] = {
    {"read-only: read, and left as it is", [] { make_cfg(SETTINGS_FILE, USERS_CFG, 0444); }, 1,
     [] { return file_is(SETTINGS_FILE, USERS_CFG); }},
    {"a link: its target is read and written, the link stays",
     [] {
         fs::create_directory("shared");
         make_cfg("shared/torvek.cfg", USERS_CFG, 0644);
         fs::create_symlink("shared/torvek.cfg", SETTINGS_FILE);
     },
     1, [] { return is_link(SETTINGS_FILE) && file_is("shared/torvek.cfg", SAVED_CFG); }},
    {"a dangling link: exit creates its target", [] { fs::create_symlink("made.cfg", SETTINGS_FILE); }, 0,
     [] { return is_link(SETTINGS_FILE) && file_is("made.cfg", SAVED_CFG); }},
    {"a loop of links: nothing read, nothing written", [] { fs::create_symlink(SETTINGS_FILE, SETTINGS_FILE); }, 0,
     [] { return is_link(SETTINGS_FILE) && !fs::exists("made.cfg"); }},
    {"a FIFO with no writer: ignored, never opened", [] { mkfifo(SETTINGS_FILE, 0666); }, 0,
     [] { return fs::is_fifo(SETTINGS_FILE); }},
    {"a link to an endless device: ignored", [] { fs::create_symlink("/dev/zero", SETTINGS_FILE); }, 0,
     [] { return is_link(SETTINGS_FILE); }},
    {"a huge sparse file: its start is read",
     [] {
         make_cfg(SETTINGS_FILE, USERS_CFG, 0644);
         if (truncate(SETTINGS_FILE, off_t(1) << 40) != 0) truncate(SETTINGS_FILE, off_t(1) << 33);
     },
     1, [] { return file_is(SETTINGS_FILE, SAVED_CFG); }},
};

// Each case in a child of its own, which reports the chip read times 2, plus 1 when what
// must hold after the exit does not.
void run_cfg_cases(bool as_user) {
    for (const auto& c : cfg_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup();
        if (as_user) {
            for (const auto& e : fs::recursive_directory_iterator(".")) lchown(e.path().c_str(), ordinary_uid(), ordinary_gid());
            lchown(".", ordinary_uid(), ordinary_gid());
        }
        const int report = in_child(
            [&] {
                settings = Settings{};
                load_settings();
                const int chip = settings.chip;
                settings = Settings{};
                settings.chip = 2;
                save_settings();
                return chip * 2 + (c.after() ? 0 : 1);
            },
            as_user);
        ASSERT_GE(report, 0) << "start-up or exit died or blocked";
        EXPECT_EQ(report / 2, c.chip);
        EXPECT_EQ(report & 1, 0) << "the file after the exit is not as it should be";
    }
}

TEST_F(SettingsFile, OddFilesWithTheTestsOwnRights) { run_cfg_cases(false); }

TEST_F(SettingsFile, OddFilesAsAnOrdinaryUser) {
    if (!running_as_root()) GTEST_SKIP() << "the previous test ran as this ordinary user";
    run_cfg_cases(true);
}

// A file the user cannot read starts the run on the start values; writing those at exit
// would throw the user's settings away.
TEST_F(SettingsFile, AFileThatCouldNotBeReadIsNotWrittenAtExit) {
    for (mode_t mode : {0000, 0200}) {
        SCOPED_TRACE(mode);
        make_cfg(SETTINGS_FILE, USERS_CFG, mode);
        lchown(SETTINGS_FILE, ordinary_uid(), ordinary_gid());
        lchown(".", ordinary_uid(), ordinary_gid());
        const int chip = as_ordinary_user([] {
            settings = Settings{};
            load_settings();
            const int read = settings.chip;
            settings.chip = 2;
            save_settings();
            return read;
        });
        EXPECT_EQ(chip, 0);
        chmod(SETTINGS_FILE, 0644);
        EXPECT_EQ(read_cfg(), USERS_CFG);
        fs::remove(SETTINGS_FILE);
    }
}

}  // namespace
