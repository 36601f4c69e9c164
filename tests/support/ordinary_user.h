// Running part of a test as an ordinary user: the user itself when the tests do not run as
// root, otherwise a child that has given up root for the unprivileged `nobody` ids. Either
// way the part runs in a child process, so what it changes (its ids, the signal handlers)
// stays there; it reports back through its exit code.
#pragma once
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

constexpr uid_t NOBODY_ID = 65534;

inline bool running_as_root() { return geteuid() == 0; }

// The ids the ordinary user has: for files the test wants to be the user's own.
inline uid_t ordinary_uid() { return running_as_root() ? NOBODY_ID : getuid(); }
inline gid_t ordinary_gid() { return running_as_root() ? NOBODY_ID : getgid(); }

constexpr unsigned CHILD_TIME_LIMIT = 60;  // seconds: a body that blocks ends as a failure

// Runs body in a child with the test's own rights; its result (0 to 254), or -1 when the
// child died (or blocked) or could not take the ids it was to have.
inline int in_child(const std::function<int()>& body, bool drop_root = false) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (drop_root && running_as_root() &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY_ID) != 0 || setuid(NOBODY_ID) != 0))
            _exit(255);
        alarm(CHILD_TIME_LIMIT);
        _exit(body() & 0xFF);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// The same as the ordinary user.
inline int as_ordinary_user(const std::function<int()>& body) { return in_child(body, true); }
