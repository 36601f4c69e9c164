// A program the test starts: stdin /dev/null (or a pipe the test writes to), stdout and
// stderr in files of the test's folder, killed when the test is done with it, and by the
// kernel when the test process ends any other way (a crash, a signal, a time limit), so
// no emulator outlives its test.
#pragma once
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_signals.h"
#include "support/temp_dir.h"

struct Process {
    pid_t pid = -1;
    int input = -1;        // with_input: the write end of its stdin
    std::string out, err;  // the files

    Process(const TempDir& dir, const std::string& name, std::vector<std::string> args,
            const std::vector<std::string>& env = {}, bool with_input = false)
        : out(dir.file(name + ".out")), err(dir.file(name + ".err")) {
        int pipe_fds[2] = {-1, -1};
        if (with_input && (pipe(pipe_fds) != 0 || fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC) != 0)) return;
        const pid_t test = getpid();
        pid = fork();
        if (pid == 0) {
            // Dies with the test's thread that started it; a test gone already is no parent.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(127);
            default_signal_actions();
            dup2(with_input ? pipe_fds[0] : open("/dev/null", O_RDONLY), 0);
            if (with_input) close(pipe_fds[1]);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            unsetenv("TORVEK_TRACE");
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (with_input) {
            close(pipe_fds[0]);
            input = pipe_fds[1];
        }
    }
    ~Process() {
        if (input >= 0) close(input);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the program no longer reads (it has ended, at its preflight say): the
    // write then fails with EPIPE instead of a SIGPIPE that would end the test itself and
    // leave its other children running.
    bool type(const std::string& text) const {
        sigset_t pipe_signal, before;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        const bool written = write(input, text.data(), text.size()) == ssize_t(text.size());
        const timespec now{};
        if (!written && errno == EPIPE && !sigismember(&before, SIGPIPE)) sigtimedwait(&pipe_signal, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return written;
    }
    // The exit code once it has ended (within LIMIT_S, else it is killed: -1); 128 + n
    // when a signal ended it.
    int wait_exit(int limit_s = 60) {
        for (int i = 0; i < limit_s * 100; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    int stop() {
        kill(pid, SIGTERM);
        return wait_exit();
    }
};

inline bool wait_for_link(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
