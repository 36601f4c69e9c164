// Waiting, and the rate at which waits and time limits run.
#pragma once
#include <cstdint>

#include "platform/line_transport.h"

// The factor every wait and serial time limit runs at: 1 (real time) but in the tests that
// run thousands of faulty device operations (set_time_scale in test_hooks.h).
double time_scale();
// The idle routine a wait runs when none is given: the one the console installs for the
// thread that draws it (nullptr: none). The clock itself knows no screen.
const WaitIdle* default_wait_idle();
void set_default_wait_idle(const WaitIdle* idle);

// Sleeps for ms milliseconds, scaled, running the idle routine meanwhile (the default one,
// or the one given; nullptr: none).
void sleep_ms(int ms);
void sleep_ms(int ms, const WaitIdle* idle);

// Milliseconds, and seconds, on the one clock that only goes forward.
int64_t monotonic_ms();
double monotonic_seconds();

// Called from the SIGCONT handler (async-signal-safe): the process has been stopped and
// goes on, so a wait in progress must not count the time it stood still.
void note_process_continued();

// The time limit of one wait. Time spent stopped (Ctrl+Z, SIGSTOP) does not use it up.
class WaitLimit {
public:
    // The idle routine runs while waiting: the default one (the console's rendering, for
    // the thread that draws it), or the one given (nullptr: none; a line served from
    // another thread waits without).
    explicit WaitLimit(int64_t ms);
    WaitLimit(int64_t ms, const WaitIdle* idle);
    void restart(int64_t ms);
    int64_t limit_ms() const { return limit_; }

    // Waits until `fd` is ready for `events` (fd < 0: only the time) or the limit is used
    // up, running the idle routine meanwhile. A signal does not end the wait, and
    // before it reports the time up it looks once more at `fd`.
    // Returns 1 when ready (revents set), 0 when the time is up, -1 when poll failed
    // (errno set).
    int wait(int fd, short events, short& revents);

private:
    int64_t limit_;
    int64_t left_;
    int64_t mark_;     // when left_ was last brought up to date
    int continued_;    // the continuation count seen at mark_
    const WaitIdle* idle_;
};
