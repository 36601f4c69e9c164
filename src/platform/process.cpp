#include "platform/process.h"

#include "platform/file_io.h"
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <curses.h>


namespace {

bool output_closed_at_start = false;  // set once, first thing in main

}  // namespace

void standard_streams_ensure() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) output_closed_at_start = true;
        // The lowest free number is this one, since those below it are open.
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

bool standard_output_closed_at_start() { return output_closed_at_start; }

bool environment_says_no_color() {
    const char* value = std::getenv("NO_COLOR");
    return value && *value;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool read_input_line(std::string& line) {
    line.clear();
    for (;;) {
        if (stop_signal()) return false;
        const int wake = stop_signal_wake_fd();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = poll(fds, wake >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;  // the flag decides
            return false;
        }
        if (fds[1].revents) {
            char drain[16];
            while (read(wake, drain, sizeof drain) > 0) {
            }
            continue;
        }
        if (!fds[0].revents) continue;
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') return true;
            if (c != '\r') line += c;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n == 0 && !line.empty();
    }
}

void discard_typed_input() {
    if (isatty(STDIN_FILENO) == 1) tcflush(STDIN_FILENO, TCIFLUSH);
}

bool write_standard_output(const std::string& text, std::string& why) {
    if (fd_write_all(STDOUT_FILENO, text.data(), text.size())) return true;
    why = std::strerror(errno);
    return false;
}

bool file_append_text(const char* path, const std::string& text) {
    // Non-blocking, so a FIFO nobody reads fails instead of hanging the run; by the rule
    // of every file the program writes (links, shared folders).
    std::string why;
    const int fd = file_open_output(path, false, false, why);
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a slow reader is waited for
    // A file that does not end in a line feed (cut by a full disk, edited by hand) gets one
    // first, so the new line is a line of its own.
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const int reader = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        char last = '\n';
        if (reader >= 0) {
            if (pread(reader, &last, 1, st.st_size - 1) != 1) last = '\n';
            close(reader);
        }
        if (last != '\n') out = "\n";
    }
    out += text;
    // One write: lines appended by several programs at once never mix.
    ssize_t n;
    do n = write(fd, out.data(), out.size());
    while (n < 0 && errno == EINTR);
    const bool ok = n == ssize_t(out.size());
    return close(fd) == 0 && ok;
}

std::string local_iso_time() {
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "-";
    return name;
}

std::string utc_iso_time_ms() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", int(now.tv_nsec / 1000000));
    return text;
}

std::string build_description() {
#if defined(__clang__)
    std::string compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    std::string compiler = "GCC " __VERSION__;
#else
    std::string compiler = "an unknown compiler";
#endif
    while (!compiler.empty() && compiler.back() == ' ') compiler.pop_back();
    char library[64];
    std::snprintf(library, sizeof library, "ncursesw %s.%d", NCURSES_VERSION, NCURSES_VERSION_PATCH);
    return compiler + ", " + library;
}

int process_id() { return int(getpid()); }
