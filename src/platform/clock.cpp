#include "platform/clock.h"
#include "test_hooks.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <csignal>

namespace {
double scale = 1.0;
volatile sig_atomic_t continued_count = 0;
const WaitIdle* default_idle = nullptr;

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void set_time_scale(double factor) { scale = factor > 0 ? factor : 1.0; }
double time_scale() { return scale; }

int64_t monotonic_ms() { return monotonic_us() / 1000; }
double monotonic_seconds() { return double(monotonic_us()) * 1e-6; }

void note_process_continued() { continued_count = continued_count + 1; }

const WaitIdle* default_wait_idle() { return default_idle; }
void set_default_wait_idle(const WaitIdle* idle) { default_idle = idle; }

void sleep_ms(int ms) { sleep_ms(ms, default_idle); }

void sleep_ms(int ms, const WaitIdle* idle) {
    WaitLimit limit(int64_t(ms * scale + 0.5), idle);
    short revents;
    while (limit.wait(-1, 0, revents) < 0) {
    }
}

WaitLimit::WaitLimit(int64_t ms) : WaitLimit(ms, default_idle) {}
WaitLimit::WaitLimit(int64_t ms, const WaitIdle* idle) : idle_(idle) { restart(ms); }

void WaitLimit::restart(int64_t ms) {
    limit_ = ms;
    left_ = ms * 1000;
    mark_ = monotonic_us();
    continued_ = continued_count;
}

int WaitLimit::wait(int fd, short events, short& revents) {
    revents = 0;
    for (;;) {
        const int64_t now = monotonic_us();
        if (continued_ != continued_count) {
            // Stopped since the last look: how long is unknown (SIGSTOP cannot be
            // caught), so the time since then is not counted at all.
            continued_ = continued_count;
        } else {
            left_ -= now - mark_;
        }
        mark_ = now;
        int wake_fd = -1;
        const int due = idle_ && idle_->run ? idle_->run(idle_->context, &wake_fd) : -1;

        int timeout = left_ > 0 ? int((left_ + 999) / 1000) : 0;
        if (due >= 0 && due < timeout) timeout = due;
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fd >= 0 && fds[0].revents) {
            revents = fds[0].revents;
            return 1;
        }
        // A poll that started with no time left was the last look.
        if (left_ <= 0) return 0;
    }
}

void clock_reset_for_tests() { scale = 1.0; }
