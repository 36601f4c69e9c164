#include "platform/journal_file.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool journal_open(const char* path, JournalFile& file, std::string& why) {
    file.fd = -1;
    // Only a regular file, never blocking, and by the rule of every file the program writes:
    // no link or journal another user planted in a shared folder.
    const int fd = file_open_output(path, true, true, why);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? "another run is using it" : std::strerror(errno);
        close(fd);
        return false;
    }
    file.fd = fd;
    return true;
}

bool journal_read(const JournalFile& file, std::string& text) {
    text.clear();
    char block[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(file.fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(block, size_t(n));
        at += n;
    }
}

bool journal_cut(const JournalFile& file, size_t length) {
    return ftruncate(file.fd, off_t(length)) == 0 && fdatasync(file.fd) == 0;
}

bool journal_append(const JournalFile& file, const std::string& line) {
    const std::string text = line + "\n";
    return fd_write_all(file.fd, text.data(), text.size()) && fdatasync(file.fd) == 0;
}

void journal_close(JournalFile& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
}
