#include "platform/journal_probe.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

bool journal_held_by_run(const char* path) {
    int fd = -1;
    if (file_open_regular(path, fd) != FILE_OPENED) return false;
    // A run holds its journal with an exclusive flock for as long as it runs.
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
    else flock(fd, LOCK_UN);
    close(fd);
    return held;
}
