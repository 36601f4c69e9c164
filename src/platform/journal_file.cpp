#include "platform/journal_file.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool user_state_folder(std::string& folder, std::string& why) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (state && *state == '/') base = state;
    else if (home && *home == '/') base = std::string(home) + "/.local/state";
    else {
        why = "neither XDG_STATE_HOME nor HOME names a folder";
        return false;
    }
    folder = base + "/torvek";
    // Each level made where missing; one that is there already is fine.
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool journal_present(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}
