#include "platform/serial_trace.h"

#include "platform/file_io.h"
#include "platform/printable_text.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

// One trace for every line, its lines added under trace.mutex (lines may be served from
// several threads); the signal path writes out without it. Lines collect in a fixed area and go out in one write at the
// end of each operation (com_close), when the area is full, at exit, and from the
// terminal's signal restore (com_trace_flush), so a traced run costs little more than an
// untraced one. A trace that cannot be opened at once (a FIFO nobody reads) or whose write
// fails (a reader that has gone) is dropped; the port goes on as without it.

namespace {

constexpr size_t TRACE_AREA = 64 * 1024;
constexpr size_t TRACE_LINE_MAX = 1024;  // longer lines (a long path) are cut

// The one trace. Lines fill [0, used) of the area; [0, sent) of them are written already.
struct {
    char area[TRACE_AREA];
    volatile sig_atomic_t fd = -1;
    volatile sig_atomic_t used = 0;
    volatile sig_atomic_t sent = 0;
    std::mutex mutex;
    char name[4096];  // the TORVEK_TRACE the trace was last opened from
    bool to_stderr = false;  // the batch mode's -vv: standard error stands for TORVEK_TRACE
} trace;

// Wall-clock text of the current second, built once per second.
struct {
    time_t second = -1;
    char text[24];
    size_t length = 0;
} stamp;

void stop_trace() {
    const int fd = trace.fd;
    trace.fd = -1;
    trace.used = 0;
    trace.sent = 0;
    if (fd >= 0) close(fd);
}

}  // namespace

// Writes out the complete lines not written yet. Only async-signal-safe calls, so the
// signal restore path may call it, even while a line is being added (that line is not
// counted yet). SIGPIPE is held back while writing: a reader that has gone ends the trace,
// not the program. A SIGPIPE that our write raised is discarded (setting SIG_IGN drops a
// pending signal); one that was already waiting still acts.
void serial_trace_write_out() {
    const int fd = trace.fd;
    if (fd < 0 || trace.sent >= trace.used) return;
    const int saved_errno = errno;
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    // trace.sent follows each write, so a flush from a handler meanwhile sends only the rest.
    if (!fd_write_all(fd, trace.area + trace.sent, size_t(trace.used - trace.sent), &trace.sent)) {
        stop_trace();
        sigpending(&pending);
        if (!pending_before && sigismember(&pending, SIGPIPE) == 1) {
            struct sigaction ignore {}, old_action;
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old_action);
            sigaction(SIGPIPE, &old_action, nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
}

namespace {

// Writes out the area and starts it afresh (never from a signal handler).
void flush_trace() {
    serial_trace_write_out();
    trace.used = 0;  // first, so a flush from a handler in between sees nothing to write
    trace.sent = 0;
}

void flush_trace_at_exit() { serial_trace_write_out(); }

}  // namespace

// Opens TORVEK_TRACE for appending, unless a port already has it open. Never waits: a FIFO
// without a reader fails the non-blocking open (ENXIO) and the trace is skipped.
void serial_trace_begin(bool lines_open) {
    std::lock_guard<std::mutex> lock(trace.mutex);
    const char* path = trace.to_stderr ? "/dev/stderr" : std::getenv("TORVEK_TRACE");
    if (!path || !*path) {
        if (!lines_open) stop_trace();
        return;
    }
    if (trace.fd >= 0) return;
    if (std::strncmp(path, trace.name, sizeof trace.name) != 0) {
        std::snprintf(trace.name, sizeof trace.name, "%s", path);
    }
    std::string why;
    const int fd = trace.to_stderr ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : file_open_output(path, false, false, why);
    if (fd < 0) return;
    // Once open, writes may wait for a slow reader rather than lose lines.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(flush_trace_at_exit);
    }
    trace.used = 0;
    trace.sent = 0;
    trace.fd = fd;
}

// Ends the trace once no port is open any more: everything goes out and the file is closed.
void serial_trace_end(bool lines_open) {
    std::lock_guard<std::mutex> lock(trace.mutex);
    if (lines_open) return;
    flush_trace();
    stop_trace();
}

namespace {

// Room for one more line, writing out the area when it is full.
char* trace_room() {
    if (TRACE_AREA - size_t(trace.used) < TRACE_LINE_MAX) flush_trace();
    return trace.fd >= 0 ? trace.area + trace.used : nullptr;
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu COMn " at `out`; its length.
size_t put_stamp(char* out, int port) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != stamp.second) {
        stamp.second = ts.tv_sec;
        tm local;
        localtime_r(&ts.tv_sec, &local);
        stamp.length = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::memcpy(out, stamp.text, stamp.length);
    char* q = out + stamp.length;
    *q++ = '.';
    long us = long(ts.tv_nsec / 1000);
    for (int i = 5; i >= 0; --i, us /= 10) q[i] = char('0' + us % 10);
    q += 6;
    std::memcpy(q, " COM", 4);
    q += 4;
    // COM1 … COM64: a station's line may have a two-digit number.
    if (port >= 10) *q++ = char('0' + port / 10 % 10);
    *q++ = char('0' + port % 10);
    *q++ = ' ';
    return size_t(q - out);
}

}  // namespace

void serial_trace(int port, const char* format, ...) {
    if (trace.fd < 0) return;
    std::lock_guard<std::mutex> lock(trace.mutex);
    char* line = trace_room();
    if (!line) return;
    size_t n = put_stamp(line, port);
    // A path or a reason may hold any byte; a trace line is one line, shown by -vv.
    char text[TRACE_LINE_MAX];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0)
        n += printable_text_into(line + n, TRACE_LINE_MAX - n - 2,
                                 std::string_view(text, std::min(size_t(length), sizeof text - 1)));
    line[n++] = '\n';
    trace.used = trace.used + sig_atomic_t(n);
}

// The line of every byte moved, without the cost of formatting.
void serial_trace_byte(int port, const char* direction, uint8_t byte) {
    if (trace.fd < 0) return;
    std::lock_guard<std::mutex> lock(trace.mutex);
    char* line = trace_room();
    if (!line) return;
    size_t n = put_stamp(line, port);
    static const char hex[] = "0123456789ABCDEF";
    line[n++] = direction[0];
    line[n++] = direction[1];
    line[n++] = ' ';
    line[n++] = hex[byte >> 4];
    line[n++] = hex[byte & 15];
    line[n++] = '\n';
    trace.used = trace.used + sig_atomic_t(n);
}

const char* serial_trace_name() { return trace.name; }

void serial_trace_to_standard_error() { trace.to_stderr = true; }
