// Loading files from disk: each message once, the buffer and the label afterwards, the
// command-line load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "chip/file_reader.h"
#include "screen/file_loader.h"
#include "screen/save_load_dialog.h"
#include "platform/cp866.h"
#include "support/message_console.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* OLD_LABEL = "OLD.HEX       ";

class LoadCodeFile : public testing::Test {
protected:
    void SetUp() override {
        message_console_start();
        CodeBuffer = code;
        std::memset(code, 0xFF, sizeof code);
        settings = Settings{};
        settings.memory_top = 0x1FF;
        std::strcpy(load_file_label, OLD_LABEL);
        buffer_sum_valid = true;
        io_start = 0;
        returned.clear();
    }
    void TearDown() override { CodeBuffer = nullptr; }
    void load(const char* name, uint16_t format = 0, uint32_t start = 0) {
        std::strcpy(settings.file_name, name);
        settings.file_format = format;
        io_start = start;
        note(load_code_file());
    }
    void load_named(const char* path) { note(load_code_file_named(path)); }
    void note(const char* message) {
        if (message) returned.push_back(message);
    }
    // The messages the loads returned; a load itself shows none (the caller does).
    std::vector<std::string> messages() const {
        EXPECT_TRUE(message_log().empty());
        return returned;
    }
    std::vector<std::string> returned;
    uint8_t code[4096];
    TempDir dir;
};

struct FileCase {
    const char* name;
    std::string bytes;
    uint16_t format;
    const char* message;  // nullptr: loads without one
    std::vector<std::pair<int, uint8_t>> checks;  // address, value afterwards
};

TEST_F(LoadCodeFile, MalformedAndOddFiles) {
    const std::string record_1f8 = ":1001F800" + std::string(32, '1') + "00\r\n";
    const FileCase cases[] = {
        {"short line", ":0100000042\n:0100\n:0100010043\n", 0, "Неверный Формат Файла", {{0, 0x42}, {1, 0xFF}}},
        {"blank line", ":0100000042\n\r\n:0100010043\n", 0, "Неверный Формат Файла", {{0, 0x42}, {1, 0xFF}}},
        {"256-character line", ":0100000042\n:" + std::string(254, '0') + "\n", 0, "Неверный Формат Файла", {{0, 0x42}}},
        {"no colon", "; a comment line\n:0100000042\n", 0, nullptr, {{0, 0x42}}},
        {"above memory_top", ":0100000042\n" + record_1f8 + ":0100010043\n", 0, "Выход за Пределы Памяти",
         {{0, 0x42}, {0x1F8, 0xFF}, {1, 0xFF}}},
        {"binary longer than the room", std::string(0x210, '\x5A'), 1, "Выход за Пределы Памяти",
         {{0x100, 0x5A}, {0x1FF, 0x5A}, {0x200, 0xFF}}},
        {"empty file", "", 0, nullptr, {{0, 0xFF}}},
    };
    for (const auto& c : cases) {
        SetUp();
        dir.write("CASE.HEX", c.bytes);
        load("CASE.HEX", c.format, c.format ? 0x100 : 0);
        SCOPED_TRACE(c.name);
        if (c.message) {
            EXPECT_EQ(messages(), std::vector<std::string>{c.message});
            EXPECT_STREQ(load_file_label, OLD_LABEL) << "a failed load keeps the label";
        } else {
            EXPECT_TRUE(messages().empty());
            EXPECT_STREQ(load_file_label, "CASE.HEX      ");
        }
        EXPECT_FALSE(buffer_sum_valid);
        for (auto [address, value] : c.checks) EXPECT_EQ(code[address], value) << "address " << address;
    }
}

TEST_F(LoadCodeFile, FilesThatCannotBeOpenedChangeNothing) {
    std::filesystem::create_directory(dir.path / "SUBDIR.HEX");
    for (const char* name : {"MISSING.HEX", "SUBDIR.HEX", "NODIR\\X.HEX", ""}) {
        SetUp();
        load(name);
        EXPECT_EQ(messages(), std::vector<std::string>{"Невозможен Доступ к Файлу"}) << name;
        EXPECT_TRUE(buffer_sum_valid) << name;
        EXPECT_STREQ(load_file_label, OLD_LABEL);
    }
}

TEST_F(LoadCodeFile, UnreadableFileWhenNotRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    dir.write("SECRET.HEX", ":0100000042\n");
    chmod(dir.file("SECRET.HEX").c_str(), 0);
    load("SECRET.HEX");
    EXPECT_EQ(messages(), std::vector<std::string>{"Невозможен Доступ к Файлу"});
    EXPECT_EQ(code[0], 0xFF);
}

TEST_F(LoadCodeFile, ReadErrorEndsTheLoad) {
    // The kernel refuses to read a process's unmapped memory page zero: a read error
    // on a file that opened fine.
    load("\\proc\\self\\mem", 1, 0);
    EXPECT_EQ(messages(), std::vector<std::string>{"Чтения Файла"});
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_STREQ(load_file_label, OLD_LABEL);
}

TEST_F(LoadCodeFile, NamesAreFoundWhateverTheirCaseAndDrive) {
    std::filesystem::create_directory(dir.path / "Work");
    dir.write("Work/prog.hex", ":0100100042\n");
    load("C:WORK\\PROG.HEX");
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(code[0x10], 0x42);
    EXPECT_STREQ(load_file_label, "PROG.HEX      ");
    load((dir.path.string() + "/WORK/PROG.HEX").c_str());
    EXPECT_TRUE(messages().empty());
}

// A dot anywhere in the argument, a directory's included, means no extension.
TEST(CommandLine, HexAddedOnlyWithoutAnyDot) {
    struct { const char* arg; const char* name; } cases[] = {
        {"CODE", "CODE.HEX"},
        {"code", "code.HEX"},
        {"fw/CODE", "fw/CODE.HEX"},
        {"/tmp/fw/CODE", "/tmp/fw/CODE.HEX"},
        {"CODE.BIN", "CODE.BIN"},
        {"CODE.", "CODE."},
        {"CODE...", "CODE..."},
        {"./CODE", "./CODE"},
        {"../CODE", "../CODE"},
        {"../fw.v2/CODE", "../fw.v2/CODE"},
        {"fw.v2/CODE", "fw.v2/CODE"},
        {".", "."},
        {"..", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(command_line_file_name(c.arg), c.name) << c.arg;
}

TEST(LoadFileLabel, LastComponentCutOrPadded) {
    struct { const char* name; const char* label; } cases[] = {
        {"C:\\WORK\\PROG.HEX", "PROG.HEX      "},
        {"C:PROG.HEX", "C:PROG.HEX    "},  // a drive's colon is no separator here
        {"dir/sub/A.BIN", "A.BIN         "},
        {"VERYLONGNAME12345.HEX", "VERYLONGNAME12"},
        {"", "              "},
    };
    for (const auto& c : cases) {
        set_load_file_label(c.name);
        EXPECT_STREQ(load_file_label, c.label) << c.name;
    }
}

TEST_F(LoadCodeFile, CommandLineLoadsThePathAsGivenHoweverLong) {
    const std::string deep = "Прошивки/" + std::string(70, 'd') + "/Код прибора.HEX";
    dir.write(deep, ":0100200042\n");
    settings.file_format = 0;
    load_named(deep.c_str());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(code[0x20], 0x42);
    EXPECT_EQ(utf8_from_cp866(load_file_label), "Код прибора.HE");
    EXPECT_STREQ(settings.file_name, "*.*") << "a path longer than file_name holds is not cut into it";
}

TEST_F(LoadCodeFile, CommandLineFindsTheFileWhateverItsCase) {
    dir.write("code.hex", ":0100300042\n");
    load_named("CODE.HEX");
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(code[0x30], 0x42);
    EXPECT_STREQ(settings.file_name, "CODE.HEX");
    EXPECT_STREQ(load_file_label, "CODE.HEX      ");

    load_named("MISSING.HEX");
    EXPECT_EQ(messages(), std::vector<std::string>{"Невозможен Доступ к Файлу"});
}

// The start-up's own rule: an argument with no dot gets ".HEX", a trailing dot opens the
// name without it while the label shows it as typed, and every file is read as Intel HEX
// whatever its extension; a file that is missing is reported and start-up goes on.
TEST(CommandLine, NameRuleAndAlwaysIntelHex) {
    struct { const char* arg; const char* file; const char* label; } cases[] = {
        {"CODE", "CODE.HEX", "CODE.HEX      "},
        {"CODE.BIN", "CODE.BIN", "CODE.BIN      "},
        {"CODE.", "CODE", "CODE.         "},               // a trailing dot: no extension
        {"sub.d/CODE", "sub.d/CODE", "CODE          "},   // a dot in the directory counts too
        {"./CODE", "CODE", "CODE          "},
        {"sub/CODE", "sub/CODE.HEX", "CODE.HEX      "},
        {"WORK./CODE.", "WORK/CODE", "CODE.         "},
        {"MISSING", nullptr, "############# "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        TempDir dir;
        if (c.file) dir.write(c.file, ":0100200042\n");
        message_console_start();
        settings = Settings{};
        std::strcpy(load_file_label, "############# ");
        char program[] = "torvek";
        std::string arg = c.arg;
        char* argv[] = {program, arg.data(), nullptr};
        ASSERT_TRUE(start_program(2, argv));
        EXPECT_EQ(CodeBuffer[0x20], c.file ? 0x42 : 0xFF);
        EXPECT_EQ(message_log(), c.file ? std::vector<std::string>{} : std::vector<std::string>{"Невозможен Доступ к Файлу"});
        EXPECT_STREQ(load_file_label, c.label);
        finish_program();
    }
}

}  // namespace
