// The platform's one open-a-regular-file routine and its one write loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

TEST(FileOpenRegular, OnlyARegularFileIsOpenedAndWhatIsNotThereCountsAsMissing) {
    TempDir dir;
    dir.write("code.hex", ":00000001FF\r\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    const struct {
        std::string path;
        FileOpenResult expected;
    } cases[] = {
        {dir.file("code.hex"), FILE_OPENED},
        {dir.file("absent.hex"), FILE_OPEN_MISSING},
        {dir.file("code.hex/below"), FILE_OPEN_MISSING},  // ENOTDIR
        {dir.path.string(), FILE_OPEN_MISSING},
        {dir.file("fifo"), FILE_OPEN_MISSING},
        {"/dev/null", FILE_OPEN_MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -2;
        EXPECT_EQ(file_open_regular(c.path.c_str(), fd), c.expected);
        if (c.expected != FILE_OPENED) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block as usual";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        char first = 0;
        EXPECT_EQ(read(fd, &first, 1), 1);
        EXPECT_EQ(first, ':');
        close(fd);
    }
}

TEST(FileOpenRegular, AFileThereButNotReadableIsAFailureNotMissing) {
    TempDir dir;
    dir.write("secret.hex", "x");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // the folder open to the ordinary user
    ASSERT_EQ(chmod(dir.file("secret.hex").c_str(), 0), 0);
    const std::string path = dir.file("secret.hex");
    EXPECT_EQ(in_child([&] {
                  int fd;
                  return file_open_regular(path.c_str(), fd) == FILE_OPEN_FAILED ? 0 : 1;
              }, true),
              0);
}

// A pipe takes a few pages at a time, so a large block is written in many partial writes
// while the reader drains it; every byte arrives once and in order, and `sent` counts them.
TEST(FdWriteAll, PartialWritesToAPipeGoOnToTheEndAndAreCounted) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    std::string received;
    std::thread reader([&] {
        char buf[3000];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) received.append(buf, size_t(n));
    });
    volatile sig_atomic_t sent = 5;
    const bool ok = fd_write_all(pipe_fds[1], data.data(), data.size(), &sent);
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sent, sig_atomic_t(5 + data.size()));
    EXPECT_TRUE(received == data);
}

TEST(FdWriteAll, AnErrorIsFalseWithErrno) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(fd_write_all(pipe_fds[1], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    close(pipe_fds[1]);
    errno = 0;
    EXPECT_FALSE(fd_write_all(-1, "abc", 3));
    EXPECT_EQ(errno, EBADF);
}

// --- the rule for every file written or appended to -----------------------------------

namespace {

namespace fs = std::filesystem;

const std::string OLD_LINES = "an old line\n";

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Who made a link or owns a file in the shared folder.
enum Maker { WRITER, FOLDER_OWNER, STRANGER };
constexpr uid_t STRANGER_UID = 12345;

// What pub/ holds: a link named chips.log (to the writer's victim.log beside pub/, or to
// no file), a link named logs to the folder above, or a file chips.log with a line in it.
enum Planted { LINK_TO_FILE, LINK_TO_FOLDER, LINK_TO_NOTHING, PLAIN_FILE };

struct OutputCase {
    const char* name;
    mode_t folder_mode;  // of pub/, root's
    Planted planted;
    Maker maker;
    const char* path;
    const char* refused;  // part of the reason, or nullptr when the line is appended
    const char* lands;    // the file the line must reach (or must not, when refused)
};

const OutputCase output_cases[] = {
    {"another user's link to a file", 01777, LINK_TO_FILE, STRANGER, "pub/chips.log",
     "pub/chips.log is another user's link in a folder open to all", "victim.log"},
    {"another user's link to a folder on the way", 01777, LINK_TO_FOLDER, STRANGER, "pub/logs/victim.log",
     "pub/logs is another user's link in a folder open to all", "victim.log"},
    {"the writer's own link", 01777, LINK_TO_FILE, WRITER, "pub/chips.log", nullptr, "victim.log"},
    {"the folder owner's link", 01777, LINK_TO_FILE, FOLDER_OWNER, "pub/chips.log", nullptr, "victim.log"},
    {"the writer's own link to no file makes none", 01777, LINK_TO_NOTHING, WRITER, "pub/chips.log",
     "lead to no file", "made.log"},
    {"another user's file", 01777, PLAIN_FILE, STRANGER, "pub/chips.log",
     "pub/chips.log is another user's file in a folder open to all", "pub/chips.log"},
    {"the folder owner's file", 01777, PLAIN_FILE, FOLDER_OWNER, "pub/chips.log", nullptr, "pub/chips.log"},
    {"another user's link in a folder open to all but not sticky", 0777, LINK_TO_FILE, STRANGER, "pub/chips.log",
     nullptr, "victim.log"},
    {"another user's file in a sticky folder not open to all", 01755, PLAIN_FILE, STRANGER, "pub/chips.log", nullptr,
     "pub/chips.log"},
};

void plant(Planted what, uid_t owner) {
    const char* name = what == LINK_TO_FOLDER ? "pub/logs" : "pub/chips.log";
    switch (what) {
    case LINK_TO_FILE: ASSERT_EQ(symlink("../victim.log", name), 0); break;
    case LINK_TO_FOLDER: ASSERT_EQ(symlink("..", name), 0); break;
    case LINK_TO_NOTHING: ASSERT_EQ(symlink("../made.log", name), 0); break;
    case PLAIN_FILE:
        std::ofstream(name) << OLD_LINES;
        ASSERT_EQ(chmod(name, 0666), 0);
        break;
    }
    ASSERT_EQ(lchown(name, owner, owner), 0);
}

// Each case as the writer (root, or an ordinary user) appends a line. A refusal must be the
// program's own (its reason), not the kernel's protected_symlinks or protected_regular,
// which may or may not be on.
void run_output_cases(bool drop_root) {
    const uid_t writer = drop_root ? ordinary_uid() : geteuid();
    const gid_t writer_group = drop_root ? ordinary_gid() : getegid();
    for (const auto& c : output_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(lchown(".", writer, writer_group), 0);
        ASSERT_EQ(mkdir("pub", 0755), 0);
        ASSERT_EQ(chmod("pub", c.folder_mode), 0);
        std::ofstream("victim.log") << OLD_LINES;
        ASSERT_EQ(lchown("victim.log", writer, writer_group), 0);
        const uid_t maker = c.maker == WRITER ? writer : c.maker == FOLDER_OWNER ? 0 : STRANGER_UID;
        plant(c.planted, maker);
        const std::string before = text_of(c.lands);
        const int result = in_child(
            [&] {
                std::string why;
                const int fd = file_open_output(c.path, false, false, why);
                if (fd >= 0) {
                    const bool written = fd_write_all(fd, "new\n", 4);
                    close(fd);
                    return c.refused ? 1 : written ? 0 : 4;
                }
                if (!c.refused) return 2;
                std::ofstream("why.txt") << why;
                return why.find(c.refused) != std::string::npos ? 0 : 3;
            },
            drop_root);
        EXPECT_EQ(result, 0) << "1 opened, 2 refused, 3 another reason: " << text_of("why.txt");
        if (c.refused) {
            EXPECT_EQ(text_of(c.lands), before) << "nothing reaches " << c.lands;
        } else {
            EXPECT_EQ(text_of(c.lands), OLD_LINES + "new\n");
        }
        if (c.refused && before.empty()) {
            EXPECT_FALSE(fs::exists(c.lands)) << "no file made";
        }
    }
}

}  // namespace

TEST(FileOpenOutput, LinksAndFilesInAFolderOpenToAll) {
    if (!running_as_root()) GTEST_SKIP() << "only root can make a link that another user owns";
    run_output_cases(false);
}

TEST(FileOpenOutput, LinksAndFilesInAFolderOpenToAllAsAnOrdinaryUser) {
    if (!running_as_root()) GTEST_SKIP() << "only root can make a link that another user owns";
    run_output_cases(true);
}

// A new file is made as the umask says; an existing one is appended to, a journal's open
// (regular only) refuses anything else before opening it; a link of /proc, which names an
// open file and not a path (/dev/stderr), is followed by the kernel.
TEST(FileOpenOutput, NewFilesKindsAndTheLinksOfProc) {
    TempDir dir;
    const mode_t mask = umask(022);
    std::string why;
    int fd = file_open_output("new.log", false, false, why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "no open may wait";
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat("new.log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    umask(mask);

    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    EXPECT_LT(file_open_output("fifo", false, false, why), 0) << "a FIFO nobody reads";
    EXPECT_EQ(errno, ENXIO);
    EXPECT_LT(file_open_output("fifo", true, true, why), 0);
    EXPECT_NE(why.find("is a FIFO"), std::string::npos) << why;
    EXPECT_LT(file_open_output("/dev/null", true, true, why), 0);
    fd = file_open_output("/dev/null", false, false, why);
    EXPECT_GE(fd, 0) << why;
    close(fd);

    std::ofstream("kept.log") << OLD_LINES;
    const int held = open("kept.log", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string proc = "/proc/self/fd/" + std::to_string(held);
    ASSERT_EQ(symlink(proc.c_str(), "stderr-like"), 0);
    fd = file_open_output("stderr-like", false, false, why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(fd_write_all(fd, "new\n", 4));
    close(fd);
    EXPECT_EQ(text_of("kept.log"), OLD_LINES + "new\n");
    EXPECT_TRUE(file_same(proc.c_str(), "kept.log"));
    EXPECT_TRUE(file_same("stderr-like", "kept.log"));
    close(held);
}

// What the batch mode trusts is looked up by the same rule: another user's TORVEK.CFG in
// a shared folder, or their link there, is refused with the reason; one that is missing or
// the user's own is read as before.
TEST(FileOpenTrusted, AnotherUsersFileOrLinkInAFolderOpenToAllIsNotTrusted) {
    if (!running_as_root()) GTEST_SKIP() << "only root can make a file that another user owns";
    struct Case {
        const char* name;
        bool link;
        uid_t owner;
        FileOpenResult expected;
    } cases[] = {
        {"another user's file", false, STRANGER_UID, FILE_OPEN_FAILED},
        {"another user's link to the user's file", true, STRANGER_UID, FILE_OPEN_FAILED},
        {"the user's own file", false, 0, FILE_OPENED},
        {"the user's own link", true, 0, FILE_OPENED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(chmod(".", 01777), 0);
        std::ofstream("real.cfg") << "2\r\n";
        if (c.link) ASSERT_EQ(symlink("real.cfg", "TORVEK.CFG"), 0);
        else std::ofstream("TORVEK.CFG") << "2\r\n";
        ASSERT_EQ(lchown("TORVEK.CFG", c.owner, c.owner), 0);
        int fd = -1;
        std::string why;
        EXPECT_EQ(file_open_trusted("TORVEK.CFG", fd, why), c.expected);
        if (fd >= 0) close(fd);
        if (c.expected == FILE_OPEN_FAILED) {
            EXPECT_NE(why.find("another user's"), std::string::npos) << why;
        }
        std::string text;
        EXPECT_EQ(file_read_head("TORVEK.CFG", 64, text, &why), c.expected == FILE_OPENED ? FILE_READ : FILE_UNREADABLE);
        EXPECT_EQ(file_read_head("TORVEK.CFG", 64, text), FILE_READ) << "the full screen reads it as before";
        unlink("TORVEK.CFG");
        why.clear();
        EXPECT_EQ(file_open_trusted("TORVEK.CFG", fd, why), FILE_OPEN_MISSING);
        EXPECT_EQ(why, "");
    }
}
