// The file layer: DOS names on a Linux file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cp866.h"
#include "platform/dos_files.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> find(const std::string& utf8_mask, int max = 100) {
    static char names[200][64];
    const int n = dos_find_files(cp866_from_utf8(utf8_mask).c_str(), &names[0][0], 64, max);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(utf8_from_cp866(names[i]));
    return out;
}

TEST(DosMask, MatchesTheDosWay) {
    struct { const char* mask; const char* name; bool match; } cases[] = {
        {"*.hex", "PROG.HEX", true},   {"*.HEX", "prog.hex", true},  {"*.hex", "PROG.BIN", false},
        {"*.*", "PROG.HEX", true},     {"*.*", "README", true},      {"*", "README", true},
        {"*", "PROG.HEX", false},      {"P?OG.HEX", "PROG.HEX", true}, {"P?OG.HEX", "POG.HEX", false},
        {"PROG????.HEX", "PROG.HEX", true}, {"PROG.H?X", "prog.hex", true}, {"*.hex", "a.b.hex", true},
        {"*.hex", "hex", false},       {"PR*.*", "PROG.HEX", true},  {"PR*.*", "XPROG.HEX", false},
        {"*.hex", "ПРОГ.HEX", true},   {"прог.hex", "ПРОГ.HEX", false},  // only ASCII letters fold
        {"*AB*.hex", "AAB.hex", true}, {"*A?.*", "AB", true},    {"A*?B", "AB", false},
        {"*A*B", "ABAA", false},       {"PROG.*?", "PROG", true}, {"*?*?X", "AX", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_mask_matches(cp866_from_utf8(c.mask).c_str(), cp866_from_utf8(c.name).c_str()), c.match)
            << c.mask << " vs " << c.name;
}

// Each "*" used to try every split of the rest, so a few stars against a long name took
// seconds per name and a long name hung the chooser; these finish at once.
TEST(DosMask, LongNamesMatchWithoutBacktrackingBlowUp) {
    const std::string mask = "*A*A*A*A*A*A*A*B";
    for (size_t n : {60u, 255u, 4000u}) {
        const std::string as(n, 'a');
        EXPECT_FALSE(dos_mask_matches((mask + ".*").c_str(), (as + ".HEX").c_str())) << n;
        EXPECT_TRUE(dos_mask_matches((mask + ".*").c_str(), (as + "b.HEX").c_str())) << n;
        EXPECT_FALSE(dos_mask_matches(("*.*" + mask).c_str(), ("X." + as).c_str())) << n;
    }
}

TEST(DosFind, RegularVisibleFilesInNameOrder) {
    TempDir dir;
    for (const char* f : {"b.hex", "A.HEX", "C.hex", ".hidden.hex", "notes.txt", "Код.hex"}) dir.write(f, "x");
    std::filesystem::create_directory(dir.path / "DIR.HEX");
    std::filesystem::create_symlink("A.HEX", dir.path / "LINK.HEX");
    std::filesystem::create_symlink("nowhere", dir.path / "BROKEN.HEX");
    dir.write("日本.hex", "x");  // code page 866 cannot spell it: listed with "?"
    dir.write("back\\slash.hex", "x");  // typed back, these would name a directory or a drive
    dir.write("a:colon.hex", "x");
    dir.write("line\nfeed.hex", "x");  // no DOS name holds a control character
    dir.write("bell\a.hex", "x");
    EXPECT_EQ(find("*.hex"), (std::vector<std::string>{"A.HEX", "b.hex", "C.hex", "LINK.HEX", "Код.hex", "??.hex"}));
    EXPECT_EQ(find("*.*").size(), 7u);
    EXPECT_EQ(find("*.hex", 2), (std::vector<std::string>{"A.HEX", "b.hex"}));
    EXPECT_TRUE(find("*.bin").empty());
}

TEST(DosFind, MaskWithADirectoryPartOfAnyCase) {
    TempDir dir;
    dir.write("Work/Sub/prog.HEX", "x");
    dir.write("Work/other.hex", "x");
    EXPECT_EQ(find("WORK\\SUB\\*.HEX"), std::vector<std::string>{"prog.HEX"});
    EXPECT_EQ(find("work/*.hex"), std::vector<std::string>{"other.hex"});
    EXPECT_EQ(find("C:WORK\\*.HEX"), std::vector<std::string>{"other.hex"});
    EXPECT_EQ(find(dir.path.string() + "\\WORK\\*.hex"), std::vector<std::string>{"other.hex"});
    EXPECT_TRUE(find("NOWHERE\\*.HEX").empty());
}

// Names code page 866 cannot spell (a letter it lacks, bytes that are no UTF-8) show with
// "?" and still open: by the path the search gives for each entry, never by the spelling.
TEST(DosFind, UnspellableNamesShowQuestionMarksAndOpenByTheirPath) {
    TempDir dir;
    dir.write("café.hex", "utf-8");
    dir.write("caf\xE9.hex", "latin-1");
    dir.write("Sub/naïve.bin", "sub");
    static char names[4][64];
    std::string paths[4];
    ASSERT_EQ(dos_find_files("*.HEX", &names[0][0], 64, 4, paths), 2);
    EXPECT_STREQ(names[0], "caf?.hex");
    EXPECT_STREQ(names[1], "caf?.hex");
    std::vector<std::string> contents;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        static DosReadFile f;
        ASSERT_TRUE(dos_open_read(f, path)) << path;
        std::string got;
        for (int b; (b = dos_read_byte(f)) >= 0;) got += char(b);
        dos_close_read(f);
        contents.push_back(got);
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"latin-1", "utf-8"}));
    ASSERT_EQ(dos_find_files("SUB\\*.BIN", &names[0][0], 64, 4, paths), 1);
    EXPECT_STREQ(names[0], "na?ve.bin");
    EXPECT_EQ(paths[0], "Sub/naïve.bin");
}

TEST(DosFind, LongNamesComeCut) {
    TempDir dir;
    const std::string long_name = std::string(80, 'L') + ".HEX";
    dir.write(long_name, "x");
    const auto names = find("*.HEX");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], long_name.substr(0, 63));
}

TEST(DosResolve, ExactNamesFirstThenAnyCase) {
    TempDir dir;
    dir.write("Work/prog.hex", "lower");
    dir.write("Work/PROG.HEX", "upper");
    dir.write("Work/Data.Bin", "x");
    struct { const char* dos; std::string linux_path; } cases[] = {
        {"WORK\\PROG.HEX", "Work/PROG.HEX"},
        {"work\\prog.hex", "Work/prog.hex"},
        {"WORK\\DATA.BIN", "Work/Data.Bin"},
        {"work/data.bin", "Work/Data.Bin"},
        {"C:WORK\\NEW.HEX", "Work/NEW.HEX"},  // a new file keeps the name as typed
        {"MISSING\\WORK\\X.HEX", "MISSING/WORK/X.HEX"},
        {".\\WORK\\..\\WORK\\data.bin", "./Work/../Work/Data.Bin"},
        {"C:\\", "/"},
        {"WORK\\PROG.HEX.", "Work/PROG.HEX"},  // DOS drops a name's trailing dots
        {"WORK.\\NEW.", "Work/NEW"},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_resolve_path(c.dos), c.linux_path) << c.dos;
    EXPECT_EQ(dos_resolve_native_path("work/DATA.BIN"), "Work/Data.Bin");
    EXPECT_EQ(dos_resolve_native_path("Work\\Data.Bin"), "Work\\Data.Bin") << "a system path keeps its backslash";
}

TEST(DosRead, BytesThenEndOfFile) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += char(i * 13);
    dir.write("DATA.BIN", bytes);
    static DosReadFile f;
    ASSERT_TRUE(dos_open_read(f, "DATA.BIN"));
    std::string got;
    int b;
    while ((b = dos_read_byte(f)) >= 0) got += char(b);
    EXPECT_EQ(b, DOS_EOF);
    EXPECT_EQ(got, bytes);
    dos_close_read(f);
    EXPECT_FALSE(dos_open_read(f, "."));
    EXPECT_FALSE(dos_open_read(f, "/dev/null")) << "devices are not code files";
    ASSERT_TRUE(dos_open_read(f, "/proc/self/mem"));
    EXPECT_EQ(dos_read_byte(f), DOS_READ_ERROR);
    dos_close_read(f);
}

// Opening a device acts (a USB serial adapter raises DTR and resets the board, /dev/ptmx
// makes a new terminal, a FIFO waits for its writer), so what is not a regular file is
// refused without ever being opened: the kernel reports no open of it.
TEST(DosRead, DevicesFifosAndDirectoriesAreNeverOpened) {
    TempDir dir;
    ASSERT_EQ(mkfifo("CODE.HEX", 0600), 0);
    std::filesystem::create_directory("DIR.HEX");
    std::filesystem::create_symlink("/dev/null", "NULL.HEX");
    for (const char* path : {"CODE.HEX", "DIR.HEX", "NULL.HEX", "/dev/null"}) {
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path, IN_OPEN), 0) << path;
        static DosReadFile f;
        EXPECT_FALSE(dos_open_read(f, path)) << path;
        char event[sizeof(inotify_event) + 256];
        EXPECT_EQ(read(watch, event, sizeof event), -1) << path << " was opened";
        close(watch);
    }
}

// A terminal named as a code file never becomes the program's controlling terminal, even
// in a session that has none (where opening one without O_NOCTTY takes it).
TEST(DosRead, ATerminalNeverBecomesTheControllingTerminal) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int master = -1, slave = -1;
        char name[128];
        if (setsid() < 0 || openpty(&master, &slave, name, nullptr, nullptr) != 0) _exit(2);
        close(slave);
        static DosReadFile f;
        if (dos_open_read(f, name)) _exit(3);
        _exit(open("/dev/tty", O_RDONLY | O_NOCTTY) < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the controlling terminal";
}

}  // namespace
