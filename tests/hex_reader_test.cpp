// The reader's core on byte strings: what each kind of file stores and how the load ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/hex_reader.h"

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
    {"StartAddressRecordType", ":0400000300001000E9\n" + END, LOAD_BAD_FORMAT, 1, "record type 03", {}},
    {"LinearStartRecordType", ":04000005000010F0F7\n" + END, LOAD_BAD_FORMAT, 1, "record type 05", {}},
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
