// The reader's core on byte strings: what each kind of file stores and how the load ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/hex_reader.h"

namespace {

constexpr uint16_t E02_TOP = 0x01FF;
constexpr uint16_t E04_TOP = 0x03FF;
constexpr uint8_t UNTOUCHED = 0xA5;

struct Stored {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

struct ReaderCase {
    const char* name;
    std::string file;
    LoadStatus status;
    std::vector<Stored> stored;  // everything else keeps its value
    uint16_t memory_top = E04_TOP;
    uint16_t format = FORMAT_INTEL_HEX;
    uint32_t start = 0;
    bool read_failed = false;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }
std::string binary(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char(i * 7 + 1);
    return s;
}
std::vector<uint8_t> binary_bytes(size_t from, size_t n) {
    std::vector<uint8_t> v;
    for (size_t i = from; i < from + n; ++i) v.push_back(uint8_t(i * 7 + 1));
    return v;
}
// A data record of n bytes of value b at address a, checksum left as 00.
std::string record(uint16_t a, int n, uint8_t b, const char* end = "\r\n") {
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X00", n, a);
    std::string s = head;
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", b);
    for (int i = 0; i < n; ++i) s += byte;
    return s + "00" + end;
}

const std::vector<ReaderCase> reader_cases = {
    {"DataRecord", ":0300300002337A1E\r\n:00000001FF\n", LOAD_OK, {{0x30, {0x02, 0x33, 0x7A}}}},
    {"WrongChecksumIsNotNoticed", ":0300300002337A00\n", LOAD_OK, {{0x30, {0x02, 0x33, 0x7A}}}},
    {"LowerCaseDigits", ":03003000abCd7a1e\n", LOAD_OK, {{0x30, {0xAB, 0xCD, 0x7A}}}},
    {"LaterRecordsOverwriteEarlier", ":0200100011220000\n:0100110033\n", LOAD_OK, {{0x10, {0x11, 0x33}}}},
    {"EmptyFile", "", LOAD_OK, {}},
    {"EndRecordInTheMiddleIsSkipped", ":00000001FF\n:0100050077\n", LOAD_OK, {{5, {0x77}}}},
    {"LastRecordWithoutLineFeedIsRead", ":0100100055\n:01001100AA", LOAD_OK, {{0x10, {0x55, 0xAA}}}},
    {"LastRecordWithoutLineFeedAfterCR", ":01001100AA56\r", LOAD_OK, {{0x11, {0xAA}}}},
    {"EndOfFileMarkAfterLastLine", ":0100100055\n\x1A", LOAD_OK, {{0x10, {0x55}}}},
    {"TrailingBlanksAfterLastLine", ":0100100055\n   ", LOAD_OK, {{0x10, {0x55}}}},
    {"ShortLastRecordWithoutLineFeed", ":0100100055\n:0000", LOAD_BAD_FORMAT, {{0x10, {0x55}}}},
    {"CROnlyLineEnds", ":0100000011\r:0100010022\r:00000001FF\r", LOAD_OK, {{0, {0x11, 0x22}}}},
    {"CROnlyLastRecordWithoutLineEnd", ":0100000011\r:0100010022", LOAD_OK, {{0, {0x11, 0x22}}}},
    {"CROnlyShortLineStopsTheLoad", ":0100000011\r:0100\r:0100020033\r", LOAD_BAD_FORMAT, {{0, {0x11}}}},
    {"CROnlyDataShorterThanCountStops", ":0200100011\r:0100000042\r", LOAD_BAD_FORMAT, {}},
    {"CROnlyRecordAboveMemoryTop", record(0x1F0, 16, 0x11, "\r") + record(0x1F8, 16, 0x22, "\r"), LOAD_OUT_OF_MEMORY,
     {{0x1F0, std::vector<uint8_t>(16, 0x11)}}, E02_TOP},
    {"CRCRLFIsOneLineEnd", ":0100000011\r\r\n:0100010022\r\r\n", LOAD_OK, {{0, {0x11, 0x22}}}},
    {"LineOf11CharactersStopsTheLoad", ":0100000011\n:010010005\n", LOAD_BAD_FORMAT, {{0, {0x11}}}},
    {"LineWithoutColonIsSkipped", "this is no record\n:0100000042\n", LOAD_OK, {{0, {0x42}}}},
    {"ShortLineStopsTheLoad", ":0100000042\n:0100\n:0100010043\n", LOAD_BAD_FORMAT, {{0, {0x42}}}},
    {"BlankLineStopsTheLoad", ":0100000042\n\n:0100010043\n", LOAD_BAD_FORMAT, {{0, {0x42}}}},
    {"BlankCRLFLineStopsTheLoad", ":0100000042\r\n\r\n", LOAD_BAD_FORMAT, {{0, {0x42}}}},
    {"LineOf256CharactersStopsTheLoad", ":0100000042\n" + repeat('x', 255) + "\n", LOAD_BAD_FORMAT, {{0, {0x42}}}},
    {"LineOf255CharactersIsSkipped", repeat('x', 254) + "\n:0100000042\n", LOAD_OK, {{0, {0x42}}}},
    {"NoLineFeedFor256Characters", repeat('x', 300), LOAD_BAD_FORMAT, {}},
    {"RecordOf121BytesFits", record(0, 121, 0x5A), LOAD_OK, {{0, std::vector<uint8_t>(121, 0x5A)}}},
    {"RecordOf122BytesIsTooLong", record(0, 122, 0x5A), LOAD_BAD_FORMAT, {}},
    {"DataShorterThanCountStops", ":0100000042\n:10001000FFFF\n", LOAD_BAD_FORMAT, {{0, {0x42}}}},
    {"DataShorterThanCountNotFilledFromCR", ":0200100011\r\n", LOAD_BAD_FORMAT, {}},
    {"RecordAboveMemoryTop", record(0x1F0, 16, 0x11) + record(0x1F8, 16, 0x22) + record(0x100, 1, 0x33),
     LOAD_OUT_OF_MEMORY, {{0x1F0, std::vector<uint8_t>(16, 0x11)}}, E02_TOP},
    {"RecordEndingAtMemoryTop", record(0x1F0, 16, 0x11), LOAD_OK, {{0x1F0, std::vector<uint8_t>(16, 0x11)}}, E02_TOP},
    {"EmptyRecordAboveMemoryTopPasses", ":00FFF00011\n", LOAD_OK, {}, E02_TOP},
    {"ZeroLinearBaseChangesNothing", ":020000040000FA\n:0100100055\n", LOAD_OK, {{0x10, {0x55}}}},
    {"ZeroSegmentBaseChangesNothing", ":020000020000FC\n:0100100055\n", LOAD_OK, {{0x10, {0x55}}}},
    {"SegmentBaseMovesLaterRecords", ":0100000011\n:020000020010EC\n:0100000042BD\n", LOAD_OK,
     {{0x000, {0x11}}, {0x100, {0x42}}}},
    {"LinearBaseAboveMemoryTop", ":020000040001F9\n:0100000042BD\n", LOAD_OUT_OF_MEMORY, {}},
    {"SegmentBaseBackToZero", ":020000020010EC\n:0100000042\n:020000020000FC\n:0100000043\n", LOAD_OK,
     {{0x000, {0x43}}, {0x100, {0x42}}}},
    {"ShortBaseRecord", ":0200000400\n", LOAD_BAD_FORMAT, {}},
    {"OtherRecordTypesAreSkipped", ":0400000300001000E9\n:04000005000010F0F7\n:0100000042\n", LOAD_OK, {{0, {0x42}}}},
    {"ReadFailureMidLine", ":0100000011\n:01000100", LOAD_READ_ERROR, {{0, {0x11}}}, E04_TOP, FORMAT_INTEL_HEX, 0, true},
    {"ReadFailureAfterWholeLines", ":0100000011\n", LOAD_READ_ERROR, {{0, {0x11}}}, E04_TOP, FORMAT_INTEL_HEX, 0, true},
    {"BinaryAtStartAddress", binary(16), LOAD_OK, {{0x100, binary_bytes(0, 16)}}, E04_TOP, FORMAT_BINARY, 0x100},
    {"BinaryUsesLow16BitsOfStart", binary(2), LOAD_OK, {{0x20, binary_bytes(0, 2)}}, E04_TOP, FORMAT_BINARY, 0x10020},
    {"BinaryFillingTheRoomExactly", binary(0x200), LOAD_OK, {{0, binary_bytes(0, 0x200)}}, E02_TOP, FORMAT_BINARY},
    {"BinaryLongerThanTheRoom", binary(600), LOAD_OUT_OF_MEMORY, {{0, binary_bytes(0, 0x200)}}, E02_TOP, FORMAT_BINARY},
    {"BinaryReadFailure", binary(5), LOAD_READ_ERROR, {{0x10, binary_bytes(0, 5)}}, E04_TOP, FORMAT_BINARY, 0x10, true},
    {"BinaryEmptyFile", "", LOAD_OK, {}, E04_TOP, FORMAT_BINARY, 0x10},
};

class ReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, StoresWhatTheFileHoldsAndEndsAsExpected) {
    const ReaderCase& c = GetParam();
    uint8_t buffer[4096];
    std::memset(buffer, UNTOUCHED, sizeof buffer);
    uint8_t expected[4096];
    std::memcpy(expected, buffer, sizeof buffer);
    for (const auto& s : c.stored) std::memcpy(expected + s.address, s.bytes.data(), s.bytes.size());

    const LoadStatus status = load_code_bytes(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(),
                                              c.read_failed, buffer, c.memory_top, c.format, c.start);
    EXPECT_EQ(status, c.status);
    for (int a = 0; a < 4096; ++a)
        ASSERT_EQ(buffer[a], expected[a]) << "address " << std::hex << a;
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderTable, testing::ValuesIn(reader_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The batch mode's strict load: well-formed records only, each fault named with its line.
struct StrictCase {
    const char* name;
    std::string file;
    LoadStatus status;
    int line;                 // the line named (for a failure)
    std::string problem;      // a part of what is wrong
    std::vector<Stored> stored;  // where the file set bytes (the coverage), for a good file
};

const std::string END = ":00000001FF\r\n";

// A whole record of `type` at `address` with its checksum.
std::string ihex(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()), address, type);
    std::string s = text;
    auto sum = uint8_t(data.size() + (address >> 8) + address + type);
    for (const uint8_t b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        s += text;
        sum = uint8_t(sum + b);
    }
    std::snprintf(text, sizeof text, "%02X\n", uint8_t(-sum));
    return s + text;
}
std::string data_at(uint16_t address, const std::vector<uint8_t>& data) { return ihex(address, 0x00, data); }

const std::vector<StrictCase> strict_cases = {
    {"GoodFile", ":0300300002337A1E\r\n:020000020010EC\n:0100000042BD\n" + END + "\n\r\n  \n", LOAD_OK, 0, "",
     {{0x30, {0x02, 0x33, 0x7A}}, {0x100, {0x42}}}},
    {"EndRecordWithoutLineEnd", ":01001000559A\n:00000001FF", LOAD_OK, 0, "", {{0x10, {0x55}}}},
    {"LowerCaseAndCROnly", ":03003000abcd7adb\r:00000001ff\r", LOAD_OK, 0, "", {{0x30, {0xAB, 0xCD, 0x7A}}}},
    {"WrongChecksum", ":0300300002337A1E\n:0300330002337A1C\n" + END, LOAD_BAD_FORMAT, 2, "checksum 1C, the record's bytes need 1B", {}},
    {"NoEndRecord", ":0300300002337A1E\n", LOAD_BAD_FORMAT, 2, "without an end-of-file record", {}},
    {"CutInTheMiddleOfARecord", ":0300300002337A1E\n:03003300", LOAD_BAD_FORMAT, 2, "too short for a record", {}},
    {"EmptyFile", "", LOAD_BAD_FORMAT, 1, "without an end-of-file record", {}},
    {"TextWithNoRecord", "just some notes\nabout the firmware\n", LOAD_BAD_FORMAT, 1, "not a record", {}},
    {"TextBetweenRecords", ":0100000042BD\n; comment\n" + END, LOAD_BAD_FORMAT, 2, "not a record", {}},
    {"BlankLineBeforeTheEnd", ":0100000042BD\n\n" + END, LOAD_BAD_FORMAT, 2, "blank line", {}},
    {"RecordAfterTheEnd", END + ":0100000042BD\n", LOAD_BAD_FORMAT, 2, "after the end-of-file record", {}},
    // Start addresses, as toolchains write them: checked, and not used.
    {"ObjcopySegmentStart", ":1000000068656C6C6F20776F726C642C2074686903\n:09001000732069732064617461BE\n"
                            ":0400000300000100F8\n:00000001FF\n",
     LOAD_OK, 0, "", {{0x00, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ',', ' ', 't', 'h', 'i', 's', ' ',
                               'i', 's', ' ', 'd', 'a', 't', 'a'}}}},
    {"ObjcopyLinearStart", ":0400000508000100EE\n" + data_at(0x20, {0x5A}) + END, LOAD_OK, 0, "", {{0x20, {0x5A}}}},
    {"IntelhexStartsFirst", ":0400000300001234B3\n:04000005000010F0F7\n" + data_at(0x1FF, {0x01}) + END, LOAD_OK, 0, "",
     {{0x1FF, {0x01}}}},
    {"SrecCatStartInTheEndRecord", data_at(0, {0x11}) + ":00010001FE\n", LOAD_OK, 0, "", {{0, {0x11}}}},
    {"ShortStartRecord", data_at(0, {0x11}) + ihex(0, 0x03, {0x01, 0x00}) + END, LOAD_BAD_FORMAT, 2, "start address record of 2 bytes",
     {}},
    {"LongLinearStartRecord", ihex(0, 0x05, {0, 0, 1, 0, 0}) + END, LOAD_BAD_FORMAT, 1, "start address record of 5 bytes",
     {}},
    {"StartRecordChecksumWrong", ":0400000508000100EF\n" + END, LOAD_BAD_FORMAT, 1, "checksum EF, the record's bytes need EE",
     {}},
    {"RecordType06", ":0400000600000000F6\n" + END, LOAD_BAD_FORMAT, 1, "record type 06 (only 00 to 05", {}},
    // Records that give one address twice: the same byte is harmless, another one is refused
    // with both lines (the lenient load lets the later win, as the full screen always has).
    {"SameByteTwice", data_at(0x10, {0x11, 0x22}) + data_at(0x11, {0x22, 0x33}) + data_at(0x10, {0x11}) + END, LOAD_OK, 0,
     "", {{0x10, {0x11, 0x22, 0x33}}}},
    {"AnotherByteLater", data_at(0x10, {0x11, 0x22}) + data_at(0x20, {0x01}) + data_at(0x11, {0x33}) + END,
     LOAD_BAD_FORMAT, 3, "0011 set to 33, first set to 22 at line 1", {}},
    {"AnotherByteInsideARecord", data_at(0x10, {1, 2, 3}) + data_at(0x11, {2, 4}) + END, LOAD_BAD_FORMAT, 2,
     "0012 set to 04, first set to 03 at line 1", {}},
    {"AnotherByteThroughASegmentBase", data_at(0x100, {0x42}) + ihex(0, 0x02, {0x00, 0x10}) + data_at(0, {0x43}) + END,
     LOAD_BAD_FORMAT, 3, "0100 set to 43, first set to 42 at line 1", {}},
    {"AnotherByteThroughALinearBase", ihex(0, 0x04, {0x00, 0x00}) + data_at(0x3FF, {0x00}) + data_at(0x3FF, {0xFF}) + END,
     LOAD_BAD_FORMAT, 3, "03FF set to FF, first set to 00 at line 2", {}},
    {"NotAHexDigit", ":01000000G2BD\n" + END, LOAD_BAD_FORMAT, 1, "'G' is not a hexadecimal digit", {}},
    {"TrailingBlankInsideALine", ":0100000042BD \n" + END, LOAD_BAD_FORMAT, 1, "character 20h", {}},
    {"OddDigits", ":0100000042BD0\n" + END, LOAD_BAD_FORMAT, 1, "odd number", {}},
    {"CountLongerThanTheData", ":0200000042BC\n" + END, LOAD_BAD_FORMAT, 1, "the byte count is 02, the record holds 1", {}},
    {"EndRecordWithData", ":0100000142BC\n", LOAD_BAD_FORMAT, 1, "end-of-file record with data", {}},
    {"ShortAddressRecord", ":0100000400FB\n" + END, LOAD_BAD_FORMAT, 1, "address record of 1 bytes", {}},
    {"DataAboveMemoryTop", ":020000040001F9\n:0100000042BD\n" + END, LOAD_OUT_OF_MEMORY, 2, "data at 10000-10000", {}},
    {"AddressesInFourDigits", ":01080000AA4D\n" + END, LOAD_OUT_OF_MEMORY, 1, "data at 0800-0800, the memory ends at 03FF", {}},
    {"LineLongerThanAnyRecord", ":" + repeat('0', 600) + "\n" + END, LOAD_BAD_FORMAT, 1, "longer than any record", {}},
};

class StrictTable : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictTable, TakesOnlyWellFormedRecordsAndNamesTheLine) {
    const StrictCase& c = GetParam();
    uint8_t buffer[4096];
    uint8_t covered[4096] = {};
    std::memset(buffer, UNTOUCHED, sizeof buffer);
    static CodeLoad load;
    const LoadStatus status = load_code_bytes_strict(load, reinterpret_cast<const uint8_t*>(c.file.data()),
                                                     c.file.size(), buffer, covered, E04_TOP, FORMAT_INTEL_HEX, 0);
    EXPECT_EQ(status, c.status) << load.problem;
    if (c.status != LOAD_OK) {
        EXPECT_EQ(load.line_number, c.line);
        EXPECT_NE(std::string(load.problem).find(c.problem), std::string::npos) << load.problem;
        return;
    }
    uint8_t expected[4096] = {};
    for (const auto& st : c.stored)
        for (size_t i = 0; i < st.bytes.size(); ++i) {
            expected[st.address + i] = 1;
            EXPECT_EQ(buffer[st.address + i], st.bytes[i]);
        }
    for (int a = 0; a < 4096; ++a) ASSERT_EQ(covered[a], expected[a]) << "address " << std::hex << a;
}

INSTANTIATE_TEST_SUITE_P(Files, StrictTable, testing::ValuesIn(strict_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that never ends (a pipe) stops at the load's byte limit, in every format, having
// taken no more than the limit: nothing grows, nothing runs on.
TEST(LoadLimit, EveryFormatStopsAtItsLimit) {
    struct Case {
        const char* name;
        uint16_t format;
        bool strict;
        std::string head, line;  // the file: head, then line again and again
        LoadStatus status;
        const char* problem;
    };
    const Case cases[] = {
        {"BlankLinesAfterTheEnd", FORMAT_INTEL_HEX, true, data_at(0, {0x11}) + END, "\r\n", LOAD_OUT_OF_MEMORY,
         "runs past"},
        {"EmptyDataRecords", FORMAT_INTEL_HEX, true, "", ":0000000000\n", LOAD_OUT_OF_MEMORY, "runs past"},
        {"SameByteForEver", FORMAT_INTEL_HEX, true, "", data_at(0x10, {0x5A}), LOAD_OUT_OF_MEMORY, "runs past"},
        {"LenientComments", FORMAT_INTEL_HEX, false, "", "; a comment\n", LOAD_OUT_OF_MEMORY, "runs past"},
        {"EmptySRecords", FORMAT_SREC_S19, true, "", "S1030000FC\n", LOAD_OUT_OF_MEMORY, "runs past"},
        {"SRecordHeaders", FORMAT_SREC_S19, false, "", "S00600004844521B\r\n", LOAD_OUT_OF_MEMORY, "runs past"},
        // A binary file stops one byte past the chip, long before any limit.
        {"Binary", FORMAT_BINARY, true, "", "y\n", LOAD_OUT_OF_MEMORY, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[4096];
        static CodeLoad load;
        code_load_begin(load, buffer, E04_TOP, c.format, 0);
        load.strict = c.strict;
        load.byte_limit = code_file_limit(E04_TOP);
        std::string file = c.head;
        size_t taken = 0;
        for (; taken < 10 * size_t(load.byte_limit); ++taken) {
            if (file.size() <= taken) file += c.line;
            if (!code_load_byte(load, uint8_t(file[taken]))) break;
        }
        EXPECT_EQ(code_load_finish(load, false), c.status);
        EXPECT_LE(taken, size_t(load.byte_limit));
        EXPECT_NE(std::string(load.problem).find(c.problem), std::string::npos) << load.problem;
    }
    EXPECT_EQ(code_file_limit(0x7FF), 64u * 2048 + 65536);
}

// A file just under the limit is read whole: the margin leaves room for any real file.
TEST(LoadLimit, AFileOfOneRecordPerByteFitsWellInside) {
    std::string file = ":020000040000FA\n";
    for (int a = 0; a <= E04_TOP; ++a) file += data_at(uint16_t(a), {uint8_t(a)});
    file += END;
    while (file.size() < code_file_limit(E04_TOP)) file += "\r\n";
    file.resize(code_file_limit(E04_TOP));
    uint8_t buffer[4096];
    static CodeLoad load;
    code_load_begin(load, buffer, E04_TOP, FORMAT_INTEL_HEX, 0);
    load.strict = true;
    load.byte_limit = code_file_limit(E04_TOP);
    EXPECT_LT(file.find(END) * 4, file.size());
    for (const char ch : file) ASSERT_TRUE(code_load_byte(load, uint8_t(ch))) << load.problem;
    EXPECT_EQ(code_load_finish(load, false), LOAD_OK) << load.problem;
    EXPECT_EQ(buffer[0x3FF], 0xFF);
}

TEST(StrictLoad, RecordOf255BytesIsTaken) {
    std::string rec = ":FF010000";
    auto sum = uint8_t(0xFF + 0x01);  // count and address
    for (int i = 0; i < 255; ++i) {
        rec += "5A";
        sum = uint8_t(sum + 0x5A);
    }
    char check[4];
    std::snprintf(check, sizeof check, "%02X", uint8_t(-sum));
    const std::string file = rec + check + "\r\n" + END;
    uint8_t buffer[4096];
    uint8_t covered[4096] = {};
    static CodeLoad load;
    ASSERT_EQ(load_code_bytes_strict(load, reinterpret_cast<const uint8_t*>(file.data()), file.size(), buffer, covered,
                                     E04_TOP, FORMAT_INTEL_HEX, 0),
              LOAD_OK)
        << load.problem;
    EXPECT_EQ(buffer[0x100], 0x5A);
    EXPECT_EQ(buffer[0x1FE], 0x5A);
    EXPECT_EQ(covered[0xFF] + covered[0x1FF], 0);
}

TEST(StrictLoad, BinaryCoversWhereItsBytesLand) {
    const std::string file = binary(16);
    uint8_t buffer[4096];
    uint8_t covered[4096] = {};
    static CodeLoad load;
    ASSERT_EQ(load_code_bytes_strict(load, reinterpret_cast<const uint8_t*>(file.data()), file.size(), buffer, covered,
                                     E04_TOP, FORMAT_BINARY, 0x3F8),
              LOAD_OUT_OF_MEMORY);
    EXPECT_EQ(covered[0x3F7], 0);
    EXPECT_EQ(covered[0x3F8], 1);
    EXPECT_EQ(covered[0x3FF], 1);
}

TEST(HexFieldValue, DigitsOfEitherCaseAndUncheckedCharacters) {
    struct { const char* text; int n; uint16_t value; } cases[] = {
        {"09", 2, 0x09}, {"AF", 2, 0xAF}, {"af", 2, 0xAF}, {"1F0A", 4, 0x1F0A}, {"fFfF", 4, 0xFFFF},
        {"G", 1, 0x8},  // letters past F give what the rule yields, no error
        {":", 1, 0xA}, {"12345", 5, 0x2345},  // only the low 16 bits survive
    };
    for (const auto& c : cases) EXPECT_EQ(hex_field_value(c.text, c.n), c.value) << c.text;
}

TEST(LoadStatusMessage, EachFailureHasItsMessage) {
    EXPECT_EQ(load_status_message(LOAD_OK), nullptr);
    EXPECT_STREQ(load_status_message(LOAD_READ_ERROR), "Чтения Файла");
    EXPECT_STREQ(load_status_message(LOAD_BAD_FORMAT), "Неверный Формат Файла");
    EXPECT_STREQ(load_status_message(LOAD_OUT_OF_MEMORY), "Выход за Пределы Памяти");
}

}  // namespace
