// The file-system checks the batch mode makes before a run: what can take a log line, what
// a save could create, and when two paths are one file. They create nothing and never block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

namespace {

struct CheckCase {
    const char* path;
    bool appendable, creatable;
    const char* append_why;  // a part of each reason, when refused
    const char* create_why;
};

TEST(PreflightChecks, WhatCanTakeALogLineAndWhatASaveCouldCreate) {
    TempDir dir;
    dir.write("old.log", "a line\n");
    dir.write("locked.hex", "");
    chmod("locked.hex", 0444);
    mkdir("adir", 0755);
    mkfifo("fifo", 0644);
    const CheckCase cases[] = {
        {"old.log", true, true, "", ""},
        {"new.log", true, true, "", ""},
        {"adir", false, false, "is a directory", "is a directory"},
        {"fifo", false, false, "a FIFO that nothing reads", "is a FIFO"},
        {"none/new.log", false, false, "no folder none", "no folder none"},
        {"old.log/x", false, false, "Not a directory", "Not a directory"},
        {"/dev/full", false, false, "refuses every write", "is a device"},
        {"/dev/null", true, false, "", "is a device"},
        {"locked.hex", running_as_root(), false, running_as_root() ? "" : "Permission denied", "read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(file_check_appendable(c.path, why), c.appendable) << why;
        EXPECT_NE(why.find(c.append_why), std::string::npos) << why;
        why.clear();
        EXPECT_EQ(file_check_creatable(c.path, why), c.creatable) << why;
        EXPECT_NE(why.find(c.create_why), std::string::npos) << why;
    }
    EXPECT_NE(access("new.log", F_OK), 0);  // nothing created
}

TEST(PreflightChecks, AFifoWithAReaderTakesTheLogAndIsHeldOpenForIt) {
    TempDir dir;
    mkfifo("fifo", 0644);
    const int reader = open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string why;
    EXPECT_TRUE(file_check_appendable("fifo", why)) << why;
    // The check's writer stays: the reader sees no end of input, only "nothing yet".
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(reader);
}

TEST(PreflightChecks, TwoPathsAreOneFileByInodeOrByResolvedPath) {
    TempDir dir;
    dir.write("fw.hex", "x");
    mkdir("sub", 0755);
    symlink("fw.hex", "link.hex");
    symlink("back.hex", "dangling.hex");
    symlink("/dev/null", "null-link");
    const std::string here = dir.path.filename().string();
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"fw.hex", "./fw.hex", true},
        {"fw.hex", "link.hex", true},
        {"fw.hex", "sub/../fw.hex", true},
        {"back.hex", "../" + here + "/back.hex", true},  // neither exists yet
        {"back.hex", "sub/back.hex", false},
        {"fw.hex", "back.hex", false},
        {"dangling.hex", "back.hex", true},  // a link to a file not made yet
        {"dangling.hex", "sub/back.hex", false},
        {"/dev/null", "null-link", true},    // one device, two names
        {"/dev/null", "/dev/zero", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file_same(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
}

// The checks before a run refuse what the writes themselves would: a link another user
// planted in a folder open to all, a file of theirs there to append to, a chain through
// such a folder to a file not there; with the program's own reason, whatever the kernel's
// protected_symlinks says.
TEST(PreflightChecks, PlantedLinksAndFilesInAFolderOpenToAllAreRefused) {
    if (!running_as_root()) GTEST_SKIP() << "only root can make a link that another user owns";
    TempDir dir;
    ASSERT_EQ(mkdir("pub", 01777), 0);
    ASSERT_EQ(chmod("pub", 01777), 0);
    dir.write("victim.log", "a line\n");
    ASSERT_EQ(symlink("../victim.log", "pub/planted.log"), 0);
    ASSERT_EQ(lchown("pub/planted.log", NOBODY_ID, NOBODY_ID), 0);
    ASSERT_EQ(symlink("../made.log", "pub/mine.log"), 0);  // root's own, to no file
    dir.write("pub/theirs.log", "their line\n");
    ASSERT_EQ(chown("pub/theirs.log", NOBODY_ID, NOBODY_ID), 0);
    const struct {
        const char* path;
        const char* append_why;  // nullptr: allowed
        const char* create_why;
    } cases[] = {
        {"pub/planted.log", "another user's link", "another user's link"},
        {"pub/mine.log", "lead to no file", "lead to no file"},
        {"pub/theirs.log", "another user's file", nullptr},  // a save keeps its owner: allowed
        {"pub/new.log", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_EQ(file_check_appendable(c.path, why), !c.append_why) << why;
        EXPECT_TRUE(!c.append_why || why.find(c.append_why) != std::string::npos) << why;
        why.clear();
        EXPECT_EQ(file_check_not_planted(c.path, why), !c.append_why) << why;
        why.clear();
        EXPECT_EQ(file_check_creatable(c.path, why), !c.create_why) << why;
        EXPECT_TRUE(!c.create_why || why.find(c.create_why) != std::string::npos) << why;
    }
    EXPECT_EQ(dir.read("victim.log"), "a line\n");
    EXPECT_FALSE(dir.exists("made.log"));
    EXPECT_FALSE(dir.exists("pub/new.log"));
}

TEST(PreflightChecks, ALogOnAFullDiskIsRefused) {
    if (!running_as_root()) GTEST_SKIP() << "mounting a small file system needs root";
    TempDir dir;
    ASSERT_EQ(mkdir("disk", 0755), 0);
    if (mount("torvek-test", "disk", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "no small tmpfs can be mounted here: " << std::strerror(errno);
    dir.write("disk/chips.log", std::string(4096, 'l'));  // ends on a block boundary
    std::string why;
    const int fd = open("disk/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    struct statvfs vfs {};
    ASSERT_TRUE(statvfs("disk", &vfs) == 0 && vfs.f_bfree == 0);
    EXPECT_FALSE(file_check_appendable("disk/chips.log", why));
    EXPECT_NE(why.find("No space left"), std::string::npos) << why;
    struct stat st {};
    stat("disk/chips.log", &st);
    EXPECT_EQ(st.st_size, 4096);  // the check changed nothing
    umount2(dir.file("disk").c_str(), MNT_DETACH);
}

}  // namespace
