// The writer: exact bytes of the records, round trips through the reader, files checked by
// srecord, and a failed save that leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "screen/screen_settings.h"
#include "screen/code_buffer.h"
#include "screen/file_chooser.h"
#include "chip/file_writer.h"
#include "screen/file_saver.h"
#include "chip/hex_reader.h"
#include "screen/save_load_dialog.h"
#include "support/message_console.h"
#include "support/temp_dir.h"

namespace {

std::string formatted(uint16_t format, uint32_t start, uint32_t end, const uint8_t* buffer) {
    static char out[CODE_FILE_MAX];
    return std::string(out, format_code_file(format, start, end, buffer, out));
}

struct Chip {
    uint8_t bytes[4096];
    explicit Chip(uint8_t fill) { std::memset(bytes, fill, sizeof bytes); }
    void pattern() {
        for (int i = 0; i < 4096; ++i) bytes[i] = uint8_t(i * 37 + (i >> 8) + 5);
    }
};

TEST(IntelHexRecords, ExactTextOfTheWrittenFile) {
    Chip blank(0xFF);
    const std::string f32(32, 'F');
    struct { uint32_t start, end; std::string text; } cases[] = {
        {0x0000, 0x0000, ":01000000FF00\r\n:00000001FF\n"},
        {0x0000, 0x000F, ":10000000" + f32 + "00\r\n:00000001FF\n"},
        {0x01F0, 0x01FF, ":1001F000" + f32 + "0F\r\n:00000001FF\n"},
        {0x0005, 0x0024, ":10000500" + f32 + "FB\r\n:10001500" + f32 + "EB\r\n:00000001FF\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatted(FORMAT_INTEL_HEX, c.start, c.end, blank.bytes), c.text);
    // One record of 16 bytes is 45 characters with its CR LF.
    EXPECT_EQ(formatted(FORMAT_INTEL_HEX, 0, 15, blank.bytes).size(), 45u + 12u);
}

TEST(IntelHexRecords, ChecksumMakesEveryRecordAddUpToZero) {
    Chip chip(0);
    chip.pattern();
    const std::string text = formatted(FORMAT_INTEL_HEX, 0x123, 0x7FF, chip.bytes);
    size_t pos = 0, records = 0;
    while ((pos = text.find(':', pos)) != std::string::npos) {
        const size_t end = text.find('\n', pos);
        std::string line = text.substr(pos + 1, end - pos - 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < line.size(); i += 2) sum += std::stoul(line.substr(i, 2), nullptr, 16);
        EXPECT_EQ(sum & 0xFF, 0u) << line;
        pos = end;
        ++records;
    }
    EXPECT_EQ(records, (0x7FF - 0x123 + 1 + 15) / 16 + 1);
}

TEST(BinaryFile, HoldsExactlyTheRange) {
    Chip chip(0);
    chip.pattern();
    const std::string bytes = formatted(FORMAT_BINARY, 0x100, 0x1FF, chip.bytes);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), chip.bytes + 0x100, 256));
}

struct Range {
    uint32_t start, end;
    uint16_t memory_top;
};
const Range round_trip_ranges[] = {
    {0x000, 0x000, 0x1FF}, {0x1FF, 0x1FF, 0x1FF}, {0x000, 0x00F, 0x1FF}, {0x007, 0x016, 0x1FF},
    {0x000, 0x010, 0x3FF}, {0x3EF, 0x3FF, 0x3FF}, {0x000, 0x1FF, 0x1FF}, {0x000, 0x3FF, 0x3FF},
    {0x000, 0x7FF, 0x7FF}, {0x005, 0x7FE, 0x7FF},
};

TEST(RoundTrip, WriterThenReaderGivesTheSameBytes) {
    Chip source(0);
    source.pattern();
    for (uint16_t format : {FORMAT_INTEL_HEX, FORMAT_BINARY}) {
        for (const Range& r : round_trip_ranges) {
            const std::string file = formatted(format, r.start, r.end, source.bytes);
            Chip target(0xFF);
            const LoadStatus status = load_code_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                                      false, target.bytes, r.memory_top, format, r.start);
            ASSERT_EQ(status, LOAD_OK);
            for (uint32_t a = 0; a < 4096; ++a) {
                const uint8_t want = a >= r.start && a <= r.end ? source.bytes[a] : 0xFF;
                ASSERT_EQ(target.bytes[a], want) << "format " << format << " range " << r.start << "-" << r.end
                                                 << " address " << a;
            }
        }
    }
}

// --- srecord, an independent Intel HEX implementation, as the peer ---

bool have_srecord() { return std::system("command -v srec_cat >/dev/null 2>&1 && command -v srec_info >/dev/null 2>&1") == 0; }

int run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

TEST(SrecordPeer, AcceptsOurFilesAndReadsTheSameBytes) {
    if (!have_srecord()) GTEST_SKIP() << "srecord is not installed";
    TempDir dir;
    Chip source(0);
    source.pattern();
    for (const Range& r : round_trip_ranges) {
        dir.write("ours.hex", formatted(FORMAT_INTEL_HEX, r.start, r.end, source.bytes));
        ASSERT_EQ(run("srec_info ours.hex -intel"), 0) << r.start << "-" << r.end;
        ASSERT_EQ(run("srec_cat ours.hex -intel -offset -" + std::to_string(r.start) + " -o peer.bin -binary"), 0);
        const std::string peer = dir.read("peer.bin");
        ASSERT_EQ(peer.size(), r.end - r.start + 1);
        EXPECT_EQ(0, std::memcmp(peer.data(), source.bytes + r.start, peer.size()));
    }
}

TEST(SrecordPeer, ItsFilesLoadByteForByte) {
    if (!have_srecord()) GTEST_SKIP() << "srecord is not installed";
    TempDir dir;
    Chip source(0);
    source.pattern();
    dir.write("source.bin", std::string(reinterpret_cast<const char*>(source.bytes + 0x40), 0x700));
    struct { const char* name; std::string command; } variants[] = {
        {"extended records, LF", "srec_cat source.bin -binary -offset 0x40 -o peer.hex -intel"},
        {"no extended records", "srec_cat source.bin -binary -offset 0x40 -o peer.hex -intel -address-length=2"},
        {"CR LF", "srec_cat source.bin -binary -offset 0x40 -o peer.hex -intel -CRLF"},
        {"16-byte records", "srec_cat source.bin -binary -offset 0x40 -o peer.hex -intel -obs=16"},
        {"lower case", "srec_cat source.bin -binary -offset 0x40 -o - -intel | tr A-F a-f > peer.hex"},
        {"lower case, CR LF", "srec_cat source.bin -binary -offset 0x40 -o - -intel -CRLF | tr A-F a-f > peer.hex"},
    };
    for (const auto& v : variants) {
        std::filesystem::remove(dir.path / "peer.hex");
        ASSERT_EQ(run(v.command), 0) << v.name;
        const std::string file = dir.read("peer.hex");
        Chip target(0xFF);
        ASSERT_EQ(load_code_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), false, target.bytes,
                                  0x7FF, FORMAT_INTEL_HEX, 0),
                  LOAD_OK)
            << v.name;
        for (uint32_t a = 0; a < 4096; ++a)
            ASSERT_EQ(target.bytes[a], a >= 0x40 && a < 0x740 ? source.bytes[a] : 0xFF) << v.name << " at " << a;
    }
}

TEST(SrecordPeer, RealWorldFilesLoadAsSrecordReadsThem) {
    if (!have_srecord()) GTEST_SKIP() << "srecord is not installed";
    TempDir dir;
    const std::string data = std::string(TORVEK_SOURCE_DIR) + "/tests/data/";
    for (const char* name : {"pub_avr_tinybling.hex", "pub_8051_keil_at89c4051.hex", "pub_8051_hx12c013_crlf.hex"}) {
        ASSERT_EQ(run("srec_cat " + data + name + " -intel -fill 0xFF 0 0x800 -o ref.bin -binary"), 0) << name;
        const std::string ref = dir.read("ref.bin");
        ASSERT_EQ(ref.size(), 0x800u);
        const std::string file = TempDir(false).read(data + name);  // absolute path read
        Chip target(0xFF);
        ASSERT_EQ(load_code_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), false, target.bytes,
                                  0x7FF, FORMAT_INTEL_HEX, 0),
                  LOAD_OK)
            << name;
        EXPECT_EQ(0, std::memcmp(target.bytes, ref.data(), ref.size())) << name;
    }
}

// --- save_code_file: the file on disk and the directory kept ---

class SaveCodeFile : public testing::Test {
protected:
    void SetUp() override {
        message_console_start();
        CodeBuffer = code;
        std::memset(code, 0xFF, sizeof code);
        for (int i = 0; i < 0x200; ++i) code[i] = uint8_t(i);
        settings = Settings{};
        settings.memory_top = 0x1FF;
        file_dir[0] = 0;
    }
    void TearDown() override { CodeBuffer = nullptr; }
    void save(const char* name, uint16_t format, uint32_t start, uint32_t end) {
        std::strcpy(settings.file_name, name);
        settings.file_format = format;
        io_start = start;
        io_end = end;
        if (const char* message = save_code_file()) returned.push_back(message);
    }
    // The messages the saves returned; a save itself shows none (the caller does).
    std::vector<std::string> messages() const {
        EXPECT_TRUE(message_log().empty());
        return returned;
    }
    std::vector<std::string> returned;
    uint8_t code[4096];
    TempDir dir;
};

TEST_F(SaveCodeFile, WritesTheFileAndKeepsItsDirectory) {
    std::filesystem::create_directory(dir.path / "work");
    save("WORK\\PROG.HEX", FORMAT_INTEL_HEX, 0, 0x1FF);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(dir.read("work/PROG.HEX"), formatted(FORMAT_INTEL_HEX, 0, 0x1FF, code));
    EXPECT_STREQ(settings.file_name, "WORK\\");
    EXPECT_STREQ(file_dir, "WORK\\");

    save("TEST.BIN", FORMAT_BINARY, 0x100, 0x1FF);
    EXPECT_EQ(dir.read("TEST.BIN"), std::string(reinterpret_cast<char*>(code + 0x100), 0x100));
    EXPECT_STREQ(settings.file_name, "");
    EXPECT_STREQ(file_dir, "");
}

TEST_F(SaveCodeFile, ReplacesAnExistingFileWhateverItsCase) {
    dir.write("prog.hex", "old contents");
    save("PROG.HEX", FORMAT_INTEL_HEX, 0, 0);
    EXPECT_EQ(dir.read("prog.hex"), ":0100000000FF\r\n:00000001FF\n");
    EXPECT_FALSE(dir.exists("PROG.HEX"));
}

TEST_F(SaveCodeFile, RefusesWhatCannotBeCreated) {
    std::filesystem::create_directory(dir.path / "TAKEN.HEX");
    dir.write("RO.HEX", "read-only\n");
    chmod("RO.HEX", 0444);  // DOS's read-only attribute, which binds root too
    const char* names[] = {"NODIR\\PROG.HEX", "TAKEN.HEX", "SUB\\", "*.HEX", "PROG?.HEX",
                           ".hex", "TAKEN.HEX\\.bin",  // an empty name with its extension
                           "RO.HEX"};
    for (const char* name : names) {
        save(name, FORMAT_INTEL_HEX, 0, 0x1FF);
        EXPECT_STREQ(settings.file_name, name) << "a failed save keeps the name";
    }
    EXPECT_EQ(messages(), std::vector<std::string>(std::size(names), "Невозможен Доступ к Файлу"));
    EXPECT_FALSE(dir.exists("*.HEX"));
    EXPECT_FALSE(dir.exists(".hex"));
    EXPECT_FALSE(dir.exists("TAKEN.HEX/.bin"));
    EXPECT_EQ(dir.read("RO.HEX"), "read-only\n");
}

TEST_F(SaveCodeFile, FailedWriteLeavesTheOldFileIntact) {
    dir.write("PROG.HEX", "the previous program\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit below the file's size makes the writes fail, as a full disk would.
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        save("PROG.HEX", FORMAT_INTEL_HEX, 0, 0x1FF);
        const bool reported = messages() == std::vector<std::string>{"Записи Файла"};
        const bool name_kept = std::strcmp(settings.file_name, "PROG.HEX") == 0;
        _exit(reported && name_kept ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("PROG.HEX"), "the previous program\n");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.exists();
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST_F(SaveCodeFile, ReadOnlyDirectoryWhenNotRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    std::filesystem::create_directory(dir.path / "ro");
    dir.write("ro/PROG.HEX", "old\n");
    std::filesystem::permissions(dir.path / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The file itself may be written: it is, in place, as DOS would.
    save("RO\\PROG.HEX", FORMAT_INTEL_HEX, 0, 0x1FF);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(dir.read("ro/PROG.HEX"), formatted(FORMAT_INTEL_HEX, 0, 0x1FF, code));
    // A new file cannot be made there.
    save("RO\\NEW.HEX", FORMAT_INTEL_HEX, 0, 0x1FF);
    EXPECT_EQ(messages(), std::vector<std::string>{"Невозможен Доступ к Файлу"});
    EXPECT_FALSE(dir.exists("ro/NEW.HEX"));
}

// A test that leaves a folder read-only (as the one above does) leaves nothing behind:
// its temporary folder goes whatever the test left in it.
TEST(TestFolders, AReadOnlyFolderInsideIsRemovedWithTheRest) {
    std::filesystem::path path;
    {
        TempDir dir(false);
        path = dir.path;
        dir.write("ro/deep/PROG.HEX", "old\n");
        std::filesystem::permissions(dir.path / "ro/deep", std::filesystem::perms::owner_read);
        std::filesystem::permissions(dir.path / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
