// Motorola S-records: the reader on record strings, the writer read back, srecord's
// srec_cat converting both ways to the same bytes, and the batch mode reading and writing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "chip/file_writer.h"
#include "chip/hex_reader.h"
#include "chip/srec.h"
#include "support/device_fixture.h"
#include "support/torvek_run.h"

namespace {

constexpr uint32_t E02_TOP = 0x01FF;
constexpr uint8_t UNTOUCHED = 0xA5;

struct Stored {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

struct ReadCase {
    const char* name;
    std::string file;
    SrecError error;
    int line;                    // of the fault
    std::vector<Stored> stored;  // everything else keeps UNTOUCHED
};

// A whole record: "S" type, count, address of `address_size` bytes, data, checksum.
std::string srec(int type, uint32_t address, int address_size, const std::vector<uint8_t>& data) {
    char text[8];
    std::snprintf(text, sizeof text, "S%d%02X", type, unsigned(address_size + data.size() + 1));
    std::string s = text;
    auto sum = uint8_t(address_size + data.size() + 1);
    std::vector<uint8_t> bytes;
    for (int i = address_size - 1; i >= 0; --i) bytes.push_back(uint8_t(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (const uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        s += text;
        sum = uint8_t(sum + b);
    }
    std::snprintf(text, sizeof text, "%02X\n", uint8_t(~sum));
    return s + text;
}
std::string s1(uint32_t address, const std::vector<uint8_t>& data) { return srec(1, address, 2, data); }

TEST(SrecReader, EachRecordTypeAndEachFault) {
    const std::string header = "S00600004844521B\n";  // "HDR"
    const ReadCase cases[] = {
        {"S1 and S9", header + "S1050010AABB85\nS9030000FC\n", SrecError::none, 0, {{0x10, {0xAA, 0xBB}}}},
        {"S2 and S8, CR LF", "S2060001F01234C2\r\nS804000000FB\r\n", SrecError::none, 0, {{0x1F0, {0x12, 0x34}}}},
        {"S3 and S7", "S307000000010101F5\nS70500000000FA\n", SrecError::none, 0, {{0x01, {0x01, 0x01}}}},
        {"digits in lower case", "S3060000000255a2\nS70500000000FA\n", SrecError::none, 0, {{0x02, {0x55}}}},
        {"a lower-case s", "s3060000000255A2\nS70500000000FA\n", SrecError::not_a_record, 1, {}},
        {"S5 count right", "S104000011EA\nS104000122D8\nS5030002FA\nS9030000FC\n", SrecError::none, 0,
         {{0x00, {0x11, 0x22}}}},
        {"S5 count wrong", "S104000011EA\nS5030002FA\nS9030000FC\n", SrecError::bad_count, 2, {{0x00, {0x11}}}},
        {"no end record", "S104000011EA\n", SrecError::no_end, 1, {{0x00, {0x11}}}},
        {"a closing count ends it too", "S104000011EA\nS5030001FB\n\n", SrecError::none, 0, {{0x00, {0x11}}}},
        // A count closes the data: after it only the end record, so a file cut right after
        // a count has lost nothing but its end record.
        {"a count not last", "S104000011EA\nS5030001FB\nS104000122D8\n", SrecError::after_count, 3,
         {{0x00, {0x11}}}},
        {"a count for each block, cut after the first", s1(0, {1}) + srec(5, 1, 2, {}) + s1(1, {2}) + srec(5, 2, 2, {}),
         SrecError::after_count, 3, {{0x00, {0x01}}}},
        {"a header after the count", s1(0, {1}) + srec(5, 1, 2, {}) + srec(0, 0, 2, {'H'}) + "S9030000FC\n",
         SrecError::after_count, 3, {{0x00, {0x01}}}},
        {"two counts", s1(0, {1}) + srec(5, 1, 2, {}) + srec(5, 1, 2, {}), SrecError::after_count, 3, {{0x00, {0x01}}}},
        {"a count and the end", s1(0, {1}) + srec(5, 1, 2, {}) + "S9030000FC\n\n", SrecError::none, 0, {{0x00, {0x01}}}},
        {"an S6 count", srec(2, 0x10, 3, {7}) + srec(6, 1, 3, {}), SrecError::none, 0, {{0x10, {0x07}}}},
        {"the count of an empty file", srec(5, 0, 2, {}), SrecError::none, 0, {}},
        // Start addresses in the end record, as objcopy, srec_cat and others write them.
        {"objcopy S19 with its start", "S00E00002F746D702F742E73726563F3\nS113000068656C6C6F20776F726C642C20746869FF\n"
                                       "S10C0010732069732064617461BA\nS9030100FB\n",
         SrecError::none, 0, {{0x00, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ',', ' ', 't', 'h', 'i',
                                      's', ' ', 'i', 's', ' ', 'd', 'a', 't', 'a'}}}},
        {"objcopy S37 with its start", "S3150000000068656C6C6F20776F726C642C20746869FD\nS70500000100F9\n", SrecError::none,
         0, {{0x00, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ',', ' ', 't', 'h', 'i'}}}},
        {"srec_cat S28 with its start", srec(2, 0x1F0, 3, {0x12}) + "S5030001FB\nS804000100FA\n", SrecError::none, 0,
         {{0x1F0, {0x12}}}},
        {"a start past the chip", s1(0, {1}) + srec(7, 0x08000100, 4, {}), SrecError::none, 0, {{0x00, {0x01}}}},
        {"a start record's checksum wrong", s1(0, {1}) + "S9030100FC\n", SrecError::bad_checksum, 2, {{0x00, {0x01}}}},
        {"a start too short for S8", s1(0, {1}) + "S8030000FC\n", SrecError::bad_type, 2, {{0x00, {0x01}}}},
        {"a start too short for S7", s1(0, {1}) + srec(7, 0, 2, {}), SrecError::bad_type, 2, {{0x00, {0x01}}}},
        // Two records for one address: the same byte is harmless, another one is refused.
        {"the same byte twice", s1(0x10, {1, 2}) + s1(0x11, {2, 3}) + srec(5, 2, 2, {}), SrecError::none, 0,
         {{0x10, {1, 2, 3}}}},
        {"another byte later", s1(0x10, {1, 2}) + s1(0x20, {9}) + srec(3, 0x11, 4, {5}) + "S9030000FC\n",
         SrecError::overlap, 3, {{0x10, {1, 2}}, {0x20, {9}}}},
        {"a line longer than any record", "S1" + std::string(600, '0') + "\nS9030000FC\n", SrecError::bad_length, 1, {}},
        {"empty file", "", SrecError::no_end, 0, {}},
        {"checksum wrong", "S104000011EA\nS104000122D9\nS9030000FC\n", SrecError::bad_checksum, 2, {{0x00, {0x11}}}},
        {"count longer than the line", "S105000011EA\nS9030000FC\n", SrecError::bad_length, 1, {}},
        {"odd digits", "S104000011E\nS9030000FC\n", SrecError::bad_digits, 1, {}},
        {"not hexadecimal", "S104000011XA\nS9030000FC\n", SrecError::bad_digits, 1, {}},
        {"not a record", ":0100000011EE\nS9030000FC\n", SrecError::not_a_record, 1, {}},
        {"S4", "S4030000FC\nS9030000FC\n", SrecError::bad_type, 1, {}},
        {"address too short for S3", "S104000011EA\nS3030000FC\n", SrecError::bad_type, 2, {{0x00, {0x11}}}},
        {"past the chip", "S1050200AABB93\nS9030000FC\n", SrecError::past_memory, 1, {}},
        {"last byte at the top", "S10401FF11EA\nS9030000FC\n", SrecError::none, 0, {{0x1FF, {0x11}}}},
        {"blank line before the end", "S104000011EA\n\nS9030000FC\n", SrecError::not_a_record, 2, {{0x00, {0x11}}}},
        {"blank lines after the end", "S9030000FC\n\r\n\n", SrecError::none, 0, {}},
        {"record after the end", "S9030000FC\nS104000011EA\n", SrecError::after_end, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(4096, UNTOUCHED), expected(4096, UNTOUCHED);
        std::vector<uint8_t> covered(4096, 0), expected_covered(4096, 0);
        for (const auto& s : c.stored) {
            std::memcpy(&expected[s.address], s.bytes.data(), s.bytes.size());
            std::fill_n(&expected_covered[s.address], s.bytes.size(), 1);
        }
        const SrecResult r = srec_read(c.file.data(), c.file.size(), buffer.data(), E02_TOP, covered.data());
        EXPECT_EQ(int(r.error), int(c.error)) << srec_error_text(r.error);
        if (c.error != SrecError::none) {
            EXPECT_EQ(r.line, c.line);
        }
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(covered, expected_covered);
    }
}

std::vector<uint8_t> pattern(uint32_t size) {
    std::vector<uint8_t> image(size);
    for (uint32_t a = 0; a < size; ++a) image[a] = uint8_t(a * 37 + 11);
    return image;
}

std::string formatted(uint16_t format, uint32_t start, uint32_t end, const uint8_t* image) {
    static char text[CODE_FILE_MAX];
    return std::string(text, format_code_file(format, start, end, image, text));
}

TEST(SrecWriter, WritesTheRecordsOfEachAddressSize) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(formatted(FORMAT_SREC_S19, 0, 2, bytes), "S0030000FC\nS1060000010203F3\nS5030001FB\nS9030000FC\n");
    EXPECT_EQ(formatted(FORMAT_SREC_S28, 1, 2, bytes), "S0030000FC\nS2060000010203F3\nS5030001FB\nS804000000FB\n");
    EXPECT_EQ(formatted(FORMAT_SREC_S37, 2, 2, bytes), "S0030000FC\nS3060000000203F4\nS5030001FB\nS70500000000FA\n");
}

TEST(SrecWriter, AWholeBufferReadsBackInEachFormat) {
    const std::vector<uint8_t> image = pattern(4096);
    for (const uint16_t format : {FORMAT_SREC_S19, FORMAT_SREC_S28, FORMAT_SREC_S37}) {
        SCOPED_TRACE(format);
        for (const auto& [start, end] : {std::pair<uint32_t, uint32_t>{0, 4095}, {0x123, 0x123}, {0x10, 0x2E}}) {
            const std::string text = formatted(format, start, end, image.data());
            std::vector<uint8_t> back(4096, UNTOUCHED);
            ASSERT_EQ(int(srec_read(text.data(), text.size(), back.data(), 4095).error), int(SrecError::none));
            for (uint32_t a = 0; a < 4096; ++a)
                ASSERT_EQ(back[a], a >= start && a <= end ? image[a] : UNTOUCHED) << a;
        }
    }
}

// --- srecord's srec_cat, both ways -------------------------------------------------------

// A folder for a tool of the field to write its files in.
class PeerTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/torvek-srec-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void save(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    int run(const std::string& command) const { return std::system(("cd " + dir_ + " && " + command).c_str()); }
    std::string dir_;
};

class SrecCat : public PeerTool {
protected:
    void SetUp() override {
        if (std::system("srec_cat -VERSion >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (srecord) is not installed";
        PeerTool::SetUp();
    }
};

class Objcopy : public PeerTool {
protected:
    void SetUp() override {
        if (std::system("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy (binutils) is not installed";
        PeerTool::SetUp();
    }
};

TEST_F(SrecCat, OurSRecordsConvertToOurIntelHex) {
    const std::vector<uint8_t> image = pattern(2048);
    const uint32_t start = 0x005, end = 0x7FA;
    save("ours.hex", formatted(FORMAT_INTEL_HEX, start, end, image.data()));
    const std::vector<uint8_t> ours_hex = [&] {
        std::vector<uint8_t> b(4096, UNTOUCHED);
        const std::string t = read_whole_file(path("ours.hex"));
        EXPECT_EQ(load_code_bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size(), false, b.data(), 0x7FF,
                                  FORMAT_INTEL_HEX, 0),
                  LOAD_OK);
        return b;
    }();
    const struct {
        uint16_t format;
        const char* name;
    } formats[] = {{FORMAT_SREC_S19, "ours.s19"}, {FORMAT_SREC_S28, "ours.s28"}, {FORMAT_SREC_S37, "ours.s37"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        save(f.name, formatted(f.format, start, end, image.data()));
        // srec_cmp says whether the two files hold the same bytes at the same addresses.
        EXPECT_EQ(run(std::string("srec_cmp ") + f.name + " -motorola ours.hex -intel"), 0);
        ASSERT_EQ(run(std::string("srec_cat ") + f.name + " -motorola -o theirs.hex -intel"), 0);
        const std::string theirs = read_whole_file(path("theirs.hex"));
        std::vector<uint8_t> b(4096, UNTOUCHED);
        ASSERT_EQ(load_code_bytes(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(), false, b.data(), 0x7FF,
                                  FORMAT_INTEL_HEX, 0),
                  LOAD_OK);
        EXPECT_EQ(b, ours_hex);
    }
}

TEST_F(SrecCat, TheirSRecordsReadAsTheSameImage) {
    const std::vector<uint8_t> image = pattern(2048);
    save("ours.hex", formatted(FORMAT_INTEL_HEX, 0, 0x7FF, image.data()));
    for (int address_length : {2, 3, 4}) {
        SCOPED_TRACE(address_length);
        // srec_cat's own header, 32-byte records and S5 count, with 16-, 24- or 32-bit addresses.
        ASSERT_EQ(run("srec_cat ours.hex -intel -o theirs.srec -motorola -address-length=" +
                      std::to_string(address_length)),
                  0);
        const std::string theirs = read_whole_file(path("theirs.srec"));
        ASSERT_EQ(theirs.substr(0, 2), "S0");
        EXPECT_NE(theirs.find("\nS" + std::to_string(address_length - 1)), std::string::npos) << theirs.substr(0, 200);
        std::vector<uint8_t> back(4096, UNTOUCHED);
        const SrecResult r = srec_read(theirs.data(), theirs.size(), back.data(), 0x7FF);
        ASSERT_EQ(int(r.error), int(SrecError::none)) << srec_error_text(r.error) << " at line " << r.line;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    }
}

// srec_cat with an execution start address: Intel HEX with a type 05 record (or the start in
// the end record, with 16-bit addresses) and S-records with it in S9, S8 or S7.
TEST_F(SrecCat, TheirFilesWithAStartAddressReadStrictly) {
    const std::vector<uint8_t> image = pattern(512);
    save("ours.hex", formatted(FORMAT_INTEL_HEX, 0, 0x1FF, image.data()));
    const struct {
        const char* output;
        uint16_t format;
        const char* start_shape;  // what shows the start address
    } outputs[] = {
        {"-intel", FORMAT_INTEL_HEX, ":0400000500000100F6"},
        {"-intel -address-length=2", FORMAT_INTEL_HEX, ":00010001FE"},
        {"-motorola -address-length=2", FORMAT_SREC_S19, "S9030100FB"},
        {"-motorola -address-length=3", FORMAT_SREC_S28, "S804000100FA"},
        {"-motorola -address-length=4", FORMAT_SREC_S37, "S70500000100F9"},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.output);
        ASSERT_EQ(run(std::string("srec_cat ours.hex -intel -execution-start-address=0x100 -o theirs ") + o.output), 0);
        const std::string theirs = read_whole_file(path("theirs"));
        EXPECT_NE(theirs.find(o.start_shape), std::string::npos) << theirs;
        std::vector<uint8_t> back(4096, UNTOUCHED), covered(4096, 0);
        static CodeLoad load;
        ASSERT_EQ(load_code_bytes_strict(load, reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(),
                                         back.data(), covered.data(), E02_TOP, o.format, 0),
                  LOAD_OK)
            << load.problem << " at line " << load.line_number;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    }
}

// GNU objcopy from a binary image, with a start address: Intel HEX with a 03 record (or a
// 05 one through a 32-bit object) and S-records with it in S9 or S7.
TEST_F(Objcopy, FilesWithAStartAddressReadStrictly) {
    const std::vector<uint8_t> image = pattern(300);
    save("fw.bin", std::string(image.begin(), image.end()));
    ASSERT_EQ(run("objcopy -I binary -O elf32-little fw.bin fw.o"), 0);
    const struct {
        const char* command;
        uint16_t format;
        const char* start_shape;
    } outputs[] = {
        {"objcopy -I binary -O ihex --set-start 0x100 fw.bin theirs", FORMAT_INTEL_HEX, ":0400000300000100F8"},
        {"objcopy -O ihex --set-start 0x08000100 fw.o theirs", FORMAT_INTEL_HEX, ":0400000508000100EE"},
        {"objcopy -I binary -O srec --set-start 0x100 fw.bin theirs", FORMAT_SREC_S19, "S9030100FB"},
        {"objcopy -I binary -O srec --srec-forceS3 --set-start 0x100 fw.bin theirs", FORMAT_SREC_S37, "S70500000100F9"},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.command);
        ASSERT_EQ(run(o.command), 0);
        const std::string theirs = read_whole_file(path("theirs"));
        EXPECT_NE(theirs.find(o.start_shape), std::string::npos) << theirs;
        std::vector<uint8_t> back(4096, UNTOUCHED), covered(4096, 0);
        static CodeLoad load;
        ASSERT_EQ(load_code_bytes_strict(load, reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(),
                                         back.data(), covered.data(), E02_TOP, o.format, 0),
                  LOAD_OK)
            << load.problem << " at line " << load.line_number;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), long(image.size()));
    }
}

// --- the batch mode ----------------------------------------------------------------------

class SrecBatch : public DeviceTest {};

TEST_F(SrecBatch, WritesAndReadsSRecordsByName) {
    start_device(0);
    const std::vector<uint8_t> image = pattern(0x200);
    std::ofstream("fw.s37", std::ios::binary) << formatted(FORMAT_SREC_S37, 0, 0x1FF, image.data());
    const std::string dir = cwd_->path();
    TorvekRun run = run_torvek(dir, {"--port", server_->slave_path(), "--chip", "E02", "--write", "fw.s37",
                                     "--read", "back.s28", "--read", "back.mot"});
    ASSERT_EQ(run.code, 0) << run.err;
    run = run_torvek(dir, {"--port", server_->slave_path(), "--chip", "E02", "--verify", "back.s28"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<uint8_t> chip = chip_memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin()));
    EXPECT_EQ(read_whole_file(dir + "/back.s28"), formatted(FORMAT_SREC_S28, 0, 0x1FF, image.data()));
    EXPECT_EQ(read_whole_file(dir + "/back.mot"), formatted(FORMAT_SREC_S19, 0, 0x1FF, image.data()));

    // --format srec over a name of no known kind: S19.
    run = run_torvek(dir, {"--port", server_->slave_path(), "--chip", "E02", "--zone", "0-F", "--format", "srec",
                           "--read", "back.txt"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_whole_file(dir + "/back.txt"), formatted(FORMAT_SREC_S19, 0, 0xF, image.data()));
}

TEST_F(SrecBatch, ADamagedRecordStopsBeforeAnyChip) {
    start_device(0);
    std::ofstream("bad.s19") << "S0030000FC\nS104000011EA\nS104000122D9\nS9030000FC\n";
    server_->clear_wire();
    const TorvekRun run =
        run_torvek(cwd_->path(), {"--port", server_->slave_path(), "--chip", "E02", "--write", "bad.s19"});
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.err.find("bad.s19:3: bad file format: record checksum wrong"), std::string::npos) << run.err;
    EXPECT_TRUE(sent().empty());
}

}  // namespace
