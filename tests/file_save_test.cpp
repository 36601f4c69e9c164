// The one save routine on real files, as root and as an ordinary user: what it replaces,
// what it leaves alone, and what of the old file it keeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/file_io.h"
#include "platform/terminal_console.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string OLD = "what the user had\r\n";
const std::string NEW = "1\r\n2\r\n3\r\n";

FileReplaceResult save(const char* path, const std::string& text = NEW) {
    return file_replace_checked(path, text.data(), text.size());
}

std::string contents(const char* path) {
    std::string s;
    return file_read_all(path, s) ? s : "<unreadable>";
}

struct stat lstat_of(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) st.st_mode = 0;
    return st;
}

struct stat stat_of(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) st.st_mode = 0;
    return st;
}

bool is_link(const char* path) { return S_ISLNK(lstat_of(path).st_mode); }

// No temporary file anywhere below the working directory.
bool no_temp_left() {
    for (const auto& e : fs::recursive_directory_iterator(".", fs::directory_options::skip_permission_denied))
        if (e.path().filename().string().rfind(".torvek-", 0) == 0) return false;
    return true;
}

void write_file(const char* path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path, mode);
}

// Hands everything below the working directory, and the directory, to the ordinary user.
void give_to_ordinary_user() {
    if (!running_as_root()) return;
    lchown(".", ordinary_uid(), ordinary_gid());
    for (const auto& e : fs::recursive_directory_iterator("."))
        lchown(e.path().c_str(), ordinary_uid(), ordinary_gid());
}

struct SaveCase {
    const char* name;
    std::function<void()> setup;  // in a fresh working directory
    const char* path;
    FileReplaceResult result;
    std::function<bool()> after;  // what must hold once the save is done
};

const SaveCase save_cases[] = {
    {"a new file is created with the usual mode", [] {}, "NEW.HEX", FILE_REPLACED,
     [] { return contents("NEW.HEX") == NEW && (stat_of("NEW.HEX").st_mode & 07777) == 0644; }},
    {"an existing file keeps its mode", [] { write_file("OLD.HEX", OLD, 0640); }, "OLD.HEX", FILE_REPLACED,
     [] { return contents("OLD.HEX") == NEW && (stat_of("OLD.HEX").st_mode & 07777) == 0640; }},
    {"a read-only file is left as it is", [] { write_file("RO.HEX", OLD, 0444); }, "RO.HEX", FILE_CANNOT_CREATE,
     [] { return contents("RO.HEX") == OLD && (stat_of("RO.HEX").st_mode & 07777) == 0444; }},
    {"a link: its target is written, the link stays",
     [] {
         write_file("real.cfg", OLD, 0600);
         symlink("real.cfg", "LINK");
     },
     "LINK", FILE_REPLACED,
     [] { return is_link("LINK") && contents("real.cfg") == NEW && (stat_of("real.cfg").st_mode & 07777) == 0600; }},
    {"a chain of relative links into a directory",
     [] {
         fs::create_directory("sub");
         write_file("sub/real.cfg", OLD);
         symlink("real.cfg", "sub/LINK2");
         symlink("sub/LINK2", "LINK1");
     },
     "LINK1", FILE_REPLACED,
     [] { return is_link("LINK1") && is_link("sub/LINK2") && contents("sub/real.cfg") == NEW; }},
    {"a dangling link creates its target", [] { symlink("made.cfg", "LINK"); }, "LINK", FILE_REPLACED,
     [] { return is_link("LINK") && contents("made.cfg") == NEW; }},
    {"a link to a read-only file leaves both",
     [] {
         write_file("real.cfg", OLD, 0444);
         symlink("real.cfg", "LINK");
     },
     "LINK", FILE_CANNOT_CREATE, [] { return is_link("LINK") && contents("real.cfg") == OLD; }},
    {"a loop of links",
     [] {
         symlink("B", "A");
         symlink("A", "B");
     },
     "A", FILE_CANNOT_CREATE, [] { return is_link("A") && is_link("B"); }},
    {"hard links: every name sees the save",
     [] {
         write_file("a.hex", OLD);
         link("a.hex", "b.hex");
     },
     "a.hex", FILE_REPLACED,
     [] {
         return contents("a.hex") == NEW && contents("b.hex") == NEW &&
                stat_of("a.hex").st_ino == stat_of("b.hex").st_ino;
     }},
    {"a FIFO is never opened", [] { mkfifo("FIFO", 0666); }, "FIFO", FILE_CANNOT_CREATE,
     [] { return S_ISFIFO(lstat_of("FIFO").st_mode); }},
    {"a directory", [] { fs::create_directory("DIR"); }, "DIR", FILE_CANNOT_CREATE,
     [] { return fs::is_directory("DIR") && fs::is_empty("DIR"); }},
    {"a device behind a link", [] { symlink("/dev/null", "DEV"); }, "DEV", FILE_CANNOT_CREATE,
     [] { return is_link("DEV"); }},
    {"a missing directory", [] {}, "NODIR/X.HEX", FILE_CANNOT_CREATE, [] { return !fs::exists("NODIR"); }},
    {"a file taken for a directory", [] { write_file("F", OLD); }, "F/X.HEX", FILE_CANNOT_CREATE,
     [] { return contents("F") == OLD; }},
};

// Each case in a child of its own, as the given user, in a fresh directory; the child
// reports the save's result times 4, plus 1 when `after` fails, plus 2 when a temporary
// file is left.
void run_save_cases(bool drop_root) {
    for (const auto& c : save_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup();
        if (drop_root) give_to_ordinary_user();
        const int report = in_child(
            [&] {
                umask(022);
                const FileReplaceResult r = save(c.path);
                return int(r) * 4 + (c.after() ? 0 : 1) + (no_temp_left() ? 0 : 2);
            },
            drop_root);
        ASSERT_GE(report, 0) << "the save died or blocked";
        EXPECT_EQ(report / 4, int(c.result));
        EXPECT_EQ(report & 1, 0) << "what must hold afterwards does not";
        EXPECT_EQ(report & 2, 0) << "a temporary file was left";
    }
}

TEST(FileSave, EachKindOfFileWithTheTestsOwnRights) { run_save_cases(false); }

TEST(FileSave, EachKindOfFileAsAnOrdinaryUser) {
    if (!running_as_root()) GTEST_SKIP() << "the previous test ran as this ordinary user";
    run_save_cases(true);
}

// Root rewrites another user's file as that user's, set-id bits included.
TEST(FileSave, RootKeepsTheOwnerAndModeOfAUsersFile) {
    if (!running_as_root()) GTEST_SKIP() << "only root can give a file away";
    TempDir dir;
    write_file("USER.HEX", OLD);
    ASSERT_EQ(chown("USER.HEX", 12345, 23456), 0);
    ASSERT_EQ(chmod("USER.HEX", 04751), 0);
    EXPECT_EQ(save("USER.HEX"), FILE_REPLACED);
    const struct stat st = stat_of("USER.HEX");
    EXPECT_EQ(contents("USER.HEX"), NEW);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    EXPECT_TRUE(no_temp_left());
}

TEST(FileSave, RootsFileInTheUsersDirectoryStaysRoots) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make the file";
    TempDir dir;
    give_to_ordinary_user();
    write_file("TORVEK.CFG", OLD, 0644);  // root's, in the user's own directory
    EXPECT_EQ(as_ordinary_user([] { return int(save("TORVEK.CFG")); }), int(FILE_CANNOT_CREATE));
    EXPECT_EQ(contents("TORVEK.CFG"), OLD);
    EXPECT_EQ(stat_of("TORVEK.CFG").st_uid, 0u);
    EXPECT_TRUE(no_temp_left());
}

// Where no temporary file can take the file's place, a file the user may write is
// rewritten where it is, and keeps its inode, owner and mode.
TEST(FileSave, ReadOnlyDirectoryRewritesTheFileInPlace) {
    TempDir dir;
    fs::create_directory("ro");
    write_file("ro/PROG.HEX", OLD + OLD + OLD, 0640);  // longer than the save: cut to length
    give_to_ordinary_user();
    chmod("ro", 0555);
    const ino_t inode = stat_of("ro/PROG.HEX").st_ino;
    EXPECT_EQ(as_ordinary_user([] { return int(save("ro/PROG.HEX")); }), int(FILE_REPLACED));
    EXPECT_EQ(as_ordinary_user([] { return int(save("ro/NEW.HEX")); }), int(FILE_CANNOT_CREATE));
    chmod("ro", 0755);
    EXPECT_EQ(contents("ro/PROG.HEX"), NEW);
    const struct stat st = stat_of("ro/PROG.HEX");
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists("ro/NEW.HEX"));
}

// Another user's file that the user may write (group-writable, or in a shared sticky
// directory such as /tmp): replacing it would make it the user's, so it is rewritten.
TEST(FileSave, AnotherUsersWritableFileKeepsItsOwner) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to make a file of another user";
    struct { const char* name; mode_t dir_mode; } cases[] = {
        {"the user's own directory", 0755},
        {"a sticky directory open to all", 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        give_to_ordinary_user();
        chmod(".", c.dir_mode);
        write_file("SHARED.HEX", OLD, 0664);
        ASSERT_EQ(chown("SHARED.HEX", 12345, ordinary_gid()), 0);
        const ino_t inode = stat_of("SHARED.HEX").st_ino;
        EXPECT_EQ(as_ordinary_user([] { return int(save("SHARED.HEX")); }), int(FILE_REPLACED));
        const struct stat st = stat_of("SHARED.HEX");
        EXPECT_EQ(contents("SHARED.HEX"), NEW);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_TRUE(no_temp_left());
    }
}

// --- a signal that ends the program in the middle of a save ---

int sync_reached_fd = -1;
void stop_before_sync() {
    ssize_t ignored = write(sync_reached_fd, "s", 1);
    (void)ignored;
    for (;;) pause();  // a disk that never finishes syncing
}

class SignalDuringSave : public testing::TestWithParam<int> {};

TEST_P(SignalDuringSave, LeavesNoTemporaryFile) {
    TempDir dir;
    write_file("PROG.HEX", OLD);
    int reached[2];
    ASSERT_EQ(pipe(reached), 0);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The program's own terminal handling, whose signal path has to clean up.
        close(reached[0]);
        setenv("TERM", "xterm-256color", 1);
        std::string why;
        if (!terminal_console_start(why)) _exit(2);
        sync_reached_fd = reached[1];
        file_save_set_sync_hook(stop_before_sync);
        save("PROG.HEX");
        _exit(3);
    }
    close(reached[1]);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char c = 0;
    const bool reached_sync = read(reached[0], &c, 1) == 1;  // end of file if the child failed
    close(reached[0]);
    EXPECT_TRUE(reached_sync);
    bool temp_while_saving = false;
    for (const auto& e : fs::directory_iterator("."))
        temp_while_saving |= e.path().filename().string().rfind(".torvek-", 0) == 0;
    EXPECT_TRUE(temp_while_saving) << "the save had no temporary file to lose";
    kill(child, GetParam());
    int status = 0;
    char buf[4096];
    while (waitpid(child, &status, WNOHANG) == 0) {
        while (read(master, buf, sizeof buf) > 0) {
        }
        usleep(10000);
    }
    close(master);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the signal did not end the save";
    EXPECT_TRUE(no_temp_left());
    EXPECT_EQ(contents("PROG.HEX"), OLD);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringSave, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
