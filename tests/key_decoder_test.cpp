#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One case: input segments, each followed by a pause of more than the sequence limit
// (a segment's bytes arrive close together), and the key codes they must give.
struct KeyCase {
    const char* name;
    std::vector<std::string> segments;
    std::vector<int> codes;
};

std::vector<int> decode(KeyDecoder& d, const std::vector<std::string>& segments, bool bytewise) {
    std::vector<int> out;
    for (const auto& seg : segments) {
        if (bytewise) {
            for (char c : seg) key_decoder_feed(d, &c, 1, out);
        } else {
            key_decoder_feed(d, seg.data(), seg.size(), out);
        }
        key_decoder_pause(d, out);
        EXPECT_FALSE(key_decoder_pending(d));
    }
    return out;
}

std::vector<int> decode(const std::vector<std::string>& segments, bool bytewise = false) {
    KeyDecoder d;
    return decode(d, segments, bytewise);
}

const std::vector<KeyCase> KEY_CASES = {
    // Function keys in every form terminals send.
    {"F1toF4Ss3", {"\033OP\033OQ\033OR\033OS"}, {0, 59, 0, 60, 0, 61, 0, 62}},
    {"F1toF5Vt220", {"\033[11~\033[12~\033[13~\033[14~\033[15~"}, {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
    {"F6toF10", {"\033[17~\033[18~\033[19~\033[20~\033[21~"}, {0, 64, 0, 65, 0, 66, 0, 67, 0, 68}},
    {"F1toF5LinuxConsole", {"\033[[A\033[[B\033[[C\033[[D\033[[E"}, {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
    {"ModifiedFunctionKeysDropped", {"\033[1;2P\033[15;5~\033O5Q\033[11^x"}, {'x'}},
    // Cursor keys, normal and application mode.
    {"ArrowsCsi", {"\033[A\033[B\033[D\033[C"}, {0, 72, 0, 80, 0, 75, 0, 77}},
    {"ArrowsSs3", {"\033OA\033OB\033OD\033OC"}, {0, 72, 0, 80, 0, 75, 0, 77}},
    {"HomeEndAllForms", {"\033[H\033OH\033[1~\033[7~\033[F\033OF\033[4~\033[8~"},
     {0, 71, 0, 71, 0, 71, 0, 71, 0, 79, 0, 79, 0, 79, 0, 79}},
    {"PageKeysAndDelete", {"\033[5~\033[6~\033[3~"}, {0, 73, 0, 81, 0, 83}},
    {"InsertDropped", {"\033[2~a"}, {'a'}},
    // Ctrl: xterm parameters, old PuTTY, rxvt.
    {"CtrlXterm", {"\033[1;5D\033[1;5C\033[1;5H\033[1;5F\033[5;5~\033[6;5~"},
     {0, 115, 0, 116, 0, 119, 0, 117, 0, 132, 0, 118}},
    {"CtrlHomeEndTilde", {"\033[1;5~\033[4;5~"}, {0, 119, 0, 117}},
    {"CtrlSs3Modifier", {"\033O5D\033O5C"}, {0, 115, 0, 116}},
    {"CtrlRxvt", {"\033Od\033Oc\033[5^\033[6^\033[7^\033[8^"},
     {0, 115, 0, 116, 0, 132, 0, 118, 0, 119, 0, 117}},
    {"ShiftIgnoredOnCursorKeys", {"\033[1;2D\033[1;6C\033[5;2~\033[a\033[7$"}, {0, 75, 0, 116, 0, 73, 0, 72, 0, 71}},
    {"AltOrCtrlWithoutCodeDropped", {"\033[1;3D\033[1;5A\033[3;5~\033[1;9C\033Oa"}, {}},
    // Alt+letter, Esc and its timing.
    {"AltLettersBothCases", {"\033o\033O", "\033s\033S\033d\033D\033x\033X"},
     {0, 24, 0, 24, 0, 31, 0, 31, 0, 32, 0, 32, 0, 45, 0, 45}},
    {"AltOThenAnotherKeyAtOnce", {"\033O\r\033O\033d"}, {0, 24, 13, 0, 24, 0, 32}},
    {"AltWithRussianLayout", {"\033щ\033Щ\033ч\033ы"}, {0, 24, 0, 24, 0, 45, 0, 31}},
    {"AltWithoutCodeDropped", {"\0331\033\r\033ж\033\x7f" "z"}, {'z'}},
    {"LoneEsc", {"\033"}, {27}},
    {"EscEscTwoKeys", {"\033\033"}, {27, 27}},
    {"EscThenLetterAfterPause", {"\033", "x"}, {27, 'x'}},
    {"EscBeforeSequence", {"\033\033[A"}, {27, 0, 72}},
    // Plain characters.
    {"EnterCrOrLf", {"\r\n"}, {13, 13}},
    {"BackspaceBothCodes", {"\x7f\b"}, {8, 8}},
    {"AsciiAndTab", {"aZ9~ \t"}, {'a', 'Z', '9', '~', ' ', 9}},
    {"CtrlLetterAsControlCode", {"\x01\x1a"}, {1, 26}},
    {"NulDropped", {std::string("\0a", 2)}, {'a'}},
    {"CyrillicToCp866", {"АДЯадпря"}, {0x80, 0x84, 0x9F, 0xA0, 0xA4, 0xAF, 0xE0, 0xEF}},
    {"YoAndNumeroSign", {"Ёё№"}, {0xF0, 0xF1, 0xFC}},
    {"UnicodeCp866LacksDropped", {"a€b😀c"}, {'a', 'b', 'c'}},
    {"MalformedUtf8Dropped", {"\xd0" "a\x80\xc0\x80\xed\xa0\x80" "b"}, {'a', 'b'}},
    {"KeypadApplicationMode", {"\033OM\033Op\033Oy\033Ok"}, {13, '0', '9', '+'}},
    // Sequences the table lacks go whole, however they end.
    {"UnknownSequencesNoStrayChars", {"\033[99~\033[Z\033[E\033OE\033[12;5;6~\033[?1;2c\033[200~q"}, {'q'}},
    {"UnfinishedSequenceDroppedAtPause", {"\033[1;5", "a", "\033[", "b", "\033[[", "c"}, {'a', 'b', 'c'}},
    {"InterruptedSequenceRestarts", {"\033[1;\033OP\033[1\r"}, {0, 59, 13}},
    {"OverlongSequenceDropped", {"\033[" + std::string(40, '1') + "~a"}, {'a'}},
    {"BackToBackKeys", {"\033[A\033[B\033OPx\033[6~"}, {0, 72, 0, 80, 0, 59, 'x', 0, 81}},
};

class KeyDecoderTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoderTable, WholeRead) {
    EXPECT_EQ(decode(GetParam().segments), GetParam().codes);
}

// The same bytes arriving one read at a time must decode the same.
TEST_P(KeyDecoderTable, OneByteReads) {
    EXPECT_EQ(decode(GetParam().segments, true), GetParam().codes);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderTable, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoder, AltScanCodesFollowTheKeyboardRows) {
    const struct { const char* row; int first_scan; } rows[] = {
        {"QWERTYUIOP", 16}, {"ASDFGHJKL", 30}, {"ZXCVBNM", 44}};
    for (const auto& r : rows) {
        for (int i = 0; r.row[i]; ++i) {
            for (char c : {r.row[i], char(r.row[i] - 'A' + 'a')}) {
                const std::vector<int> want = {0, r.first_scan + i};
                EXPECT_EQ(decode({std::string("\033") + c}), want) << "Alt+" << c;
            }
        }
    }
}

TEST(KeyDecoder, PendingUntilSequenceCompletes) {
    KeyDecoder d;
    std::vector<int> out;
    key_decoder_feed(d, "\033[1;5", 5, out);
    EXPECT_TRUE(key_decoder_pending(d));
    EXPECT_TRUE(out.empty());
    key_decoder_feed(d, "D", 1, out);
    EXPECT_FALSE(key_decoder_pending(d));
    EXPECT_EQ(out, (std::vector<int>{0, 115}));
    key_decoder_feed(d, "\xd0", 1, out);  // half of a Cyrillic letter
    EXPECT_TRUE(key_decoder_pending(d));
}

// Strings from the terminal description take precedence over the built-in forms, so a
// terminal with its own key strings (SCO: F1 is ESC [ M) still works.
TEST(KeyDecoder, TerminfoStringsComeFirst) {
    KeyDecoder d;
    d.extra = {{"\033[M", 59}, {"\033[N", 60}, {"\033[1~", 83}};
    EXPECT_EQ(decode(d, {"\033[M\033[N\033[1~\033[A"}, false),
              (std::vector<int>{0, 59, 0, 60, 0, 83, 0, 72}));
    EXPECT_EQ(decode({"\033[M\033[N"}), std::vector<int>{});
}

}  // namespace
