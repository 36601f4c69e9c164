// The terminal backend. ncursesw draws; the keyboard bypasses it: keypad mode stays off
// and the raw bytes of standard input go through the key decoder, fed with the key
// strings of the terminal's own description. One decoder, one set of waits, and
// the same result whether or not terminfo knows a key (TERM=screen-256color under tmux
// has no kLFT5, yet tmux sends CSI 1;5D for Ctrl+Left).
#include "platform/terminal_console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp866.h"
#include "platform/file_io.h"
#include "platform/key_decoder.h"
#include "platform/serial_port.h"
#include "platform/terminal_probe.h"

#include <curses.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* TOO_SMALL_NOTE = L"Увеличьте окно до 80x25";

// What the signal handlers need, prepared beforehand so they only write and tcsetattr.
volatile sig_atomic_t screen_active = 0;
struct {
    char bytes[512];  // what puts the terminal back (sgr0, cnorm, rmcup)
    size_t length = 0;
    struct termios modes;
    bool have_modes = false;
} restore;
int wake_pipe[2] = {-1, -1};
// The screen must be shown whole again: the window changed, or the program goes on after
// a stop (the shell wrote on the terminal meanwhile, and the window may have changed).
volatile sig_atomic_t resize_pending = 0;
// The terminal has left the program's modes (a stop): the full screen is entered again.
volatile sig_atomic_t resume_pending = 0;
// The main flow is writing to the terminal: a suspend waits until the write is whole, so
// the rest of a frame never lands on the shell's screen.
volatile sig_atomic_t output_depth = 0;
volatile sig_atomic_t suspend_deferred = 0;

// Output that other platform modules buffer, written out when a signal or a vanished
// terminal ends the program and on the normal way out (async-signal-safe).
void flush_platform_buffers() {
    com_latency_restore_from_signal();
    com_trace_flush();
}

void restore_terminal_from_signal() {
    file_save_abandon_from_signal();
    if (!screen_active) return;
    ssize_t ignored = write(STDOUT_FILENO, restore.bytes, restore.length);
    (void)ignored;
    if (restore.have_modes) tcsetattr(STDOUT_FILENO, TCSANOW, &restore.modes);
    screen_active = 0;
}

void wake_main_flow() {
    ssize_t ignored = write(wake_pipe[1], "w", 1);
    (void)ignored;
}

// Restores the terminal, then ends the process by `sig` with its default action, so the
// parent sees what ended it (a shell loop stops on Ctrl+C; a core is dumped where due).
// Also called outside a handler.
void end_by_signal(int sig) {
    restore_terminal_from_signal();
    flush_platform_buffers();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the signal is delivered here
    // A fault returns to the faulting instruction, which now ends the process.
}

void on_ending_signal(int sig) { end_by_signal(sig); }

// Gives the terminal back to the shell and stops; after SIGCONT the main flow enters the
// full screen again and repaints it whole.
void suspend_process() {
    const int saved_errno = errno;
    const sig_atomic_t was_active = screen_active;
    restore_terminal_from_signal();
    struct sigaction dfl {}, ours {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &ours);
    raise(SIGTSTP);
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &only, &before);  // stops here until SIGCONT
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    // An orphaned process group is not stopped at all; the screen comes back either way.
    screen_active = was_active;
    resume_pending = 1;
    resize_pending = 1;
    wake_main_flow();
    errno = saved_errno;
}

void on_suspend_signal(int) {
    if (output_depth > 0) {
        suspend_deferred = 1;
        return;
    }
    suspend_process();
}

void on_continue_signal(int) {
    const int saved_errno = errno;
    note_process_continued();
    resume_pending = 1;
    resize_pending = 1;
    wake_main_flow();
    errno = saved_errno;
}

// Brackets the main flow's writes to the terminal.
struct TerminalOutput {
    TerminalOutput() { output_depth = output_depth + 1; }
    ~TerminalOutput() {
        output_depth = output_depth - 1;
        if (output_depth == 0 && suspend_deferred) {
            suspend_deferred = 0;
            suspend_process();
        }
    }
};

void on_resize_signal(int) {
    const int saved_errno = errno;
    resize_pending = 1;
    wake_main_flow();
    errno = saved_errno;
}

// A signal ignored when the program started (nohup, a shell without job control) stays
// ignored.
void catch_signal(int sig, void (*handler)(int), int flags = 0) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// Every signal whose default action ends the process.
void install_ending_handlers() {
    static const int ending[] = {
        SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
        SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
        SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    for (int sig : ending) catch_signal(sig, on_ending_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catch_signal(sig, on_ending_signal);
}

// Installed before the terminal library starts: it then leaves these signals alone
// (its own suspend handler would run its drawing code inside the signal).
void install_signal_handlers() {
    install_ending_handlers();
    catch_signal(SIGTSTP, on_suspend_signal);
    catch_signal(SIGCONT, on_continue_signal);
    catch_signal(SIGWINCH, on_resize_signal, SA_RESTART);
}

// DOS palette order to ANSI order: bits 0 (blue) and 2 (red) trade places.
int ansi_color(int dos) { return (dos & 0x0A) | ((dos & 1) << 2) | ((dos >> 2) & 1); }

struct CellStyle {
    attr_t attrs = A_NORMAL;
    short pair = 0;
    bool blank = false;  // the glyph cannot show (black on black): draw a space
    bool ready = false;
};

class TerminalBackend : public ConsoleBackend {
public:
    explicit TerminalBackend(const TerminalDescription& desc) { decoder.extra = desc.key_strings; }
    ~TerminalBackend() override;

    void present(const ScreenState& screen) override {
        wanted = screen;
        start_full_screen();
        if (resize_pending) {
            handle_resize();  // renders whole
        } else {
            render();
        }
    }

    bool needs_repaint() override { return started && resize_pending; }
    int wake_fd() override { return started ? wake_pipe[0] : -1; }

    int read_code() override {
        if (codes.empty()) {
            start_full_screen();
            while (codes.empty()) pump(true);
        }
        const int c = codes.front();
        codes.pop_front();
        return c;
    }

    bool code_waiting() override {
        while (codes.empty()) {
            if (!pump(false)) break;
        }
        return !codes.empty();
    }

    void discard_typed_ahead() override {
        tcflush(STDIN_FILENO, TCIFLUSH);
        codes.clear();
        KeyDecoder fresh;
        fresh.extra = std::move(decoder.extra);
        decoder = std::move(fresh);
    }

    void bell() override {
        TerminalOutput output;
        if (started) {
            beep();
        } else {
            ssize_t ignored = write(STDOUT_FILENO, "\a", 1);
            (void)ignored;
        }
    }

    void end() {
        if (!started) return;
        TerminalOutput output;
        // Terminals without an alternate screen keep the last screen: show the one the
        // program left (the exit path's cleared screen), not the last one it waited on.
        wanted = console_screen();
        render();
        endwin();
        screen_active = 0;
        delscreen(term_screen);
        term_screen = nullptr;
        started = false;
    }

private:
    void start_full_screen() {
        if (started) return;
        std::fflush(stdout);
        term_screen = newterm(nullptr, stdout, stdin);
        if (term_screen == nullptr) {
            std::fprintf(stderr, "torvek: the terminal cannot be initialised\n");
            std::exit(TERMINAL_UNAVAILABLE_EXIT);
        }
        set_term(term_screen);
        started = true;
        screen_active = 1;
        resize_pending = 0;
        resume_pending = 0;
        drain_wake_pipe();
        cbreak();
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, FALSE);  // the key decoder reads the bytes itself
        leaveok(stdscr, FALSE);
        scrollok(stdscr, FALSE);
        // Ctrl+S must not freeze the screen; Ctrl+C still interrupts (and restores).
        struct termios modes;
        if (tcgetattr(STDOUT_FILENO, &modes) == 0) {
            modes.c_iflag &= ~(IXON | IXOFF);
            tcsetattr(STDOUT_FILENO, TCSANOW, &modes);
            def_prog_mode();
        }
        choose_colors();
        shown_valid = false;
    }

    void choose_colors() {
        color_levels = 0;
        if (!has_colors() || start_color() != OK) return;
        // Pair 0 stays the terminal's own colours: every cell names its pair anyway, and
        // the end of each update then resets to them in fewer bytes.
        use_default_colors();
        if (COLORS >= 16 && COLOR_PAIRS >= 256) {
            color_levels = 16;
        } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
            color_levels = 8;  // bright foregrounds become bold
        }
    }

    const CellStyle& style_for(uint8_t attr) {
        CellStyle& s = styles[attr];
        if (s.ready) return s;
        s.ready = true;
        const int fg = attr & 0x0F, bg = (attr >> 4) & 0x0F;
        if (color_levels == 0) {
            s.attrs = (bg != 0 ? A_REVERSE : A_NORMAL) | ((fg & 8) ? A_BOLD : A_NORMAL);
            return s;
        }
        int f = ansi_color(fg), b = ansi_color(bg);
        if (color_levels == 8) {
            if (f & 8) s.attrs = A_BOLD;
            f &= 7;
            b &= 7;
        }
        // Pair 0 is the terminal's default colours, so black on black has no pair of its
        // own: it is drawn as grey on black (text there is invisible anyway, and dark grey
        // on black on an 8-colour terminal is the nearest it can show).
        if (f == 0 && b == 0) {
            s.blank = s.attrs == A_NORMAL;
            s.attrs = A_NORMAL;
            f = 7;
        }
        s.pair = short(b * color_levels + f);
        init_pair(s.pair, short(f), short(b));
        return s;
    }

    bool too_small() const { return LINES < SCREEN_ROWS || COLS < SCREEN_COLS; }

    void render() {
        TerminalOutput output;
        if (too_small()) {
            show_too_small_note();
            return;
        }
        if (note_shown) {
            werase(stdscr);
            note_shown = false;
            shown_valid = false;
        }
        for (int y = 0; y < SCREEN_ROWS; ++y) {
            for (int x = 0; x < SCREEN_COLS; ++x) {
                const ScreenCell& c = wanted.cells[y][x];
                if (shown_valid && c == shown.cells[y][x]) continue;
                put_cell(y, x, c);
                shown.cells[y][x] = c;
            }
        }
        shown_valid = true;
        const bool cursor_on = wanted.cursor_visible && wanted.cursor_x >= 1 &&
                               wanted.cursor_x <= SCREEN_COLS && wanted.cursor_y >= 1 &&
                               wanted.cursor_y <= SCREEN_ROWS;
        curs_set(cursor_on ? 1 : 0);
        if (cursor_on) wmove(stdscr, wanted.cursor_y - 1, wanted.cursor_x - 1);
        wrefresh(stdscr);
    }

    void put_cell(int y, int x, const ScreenCell& c) {
        const CellStyle& s = style_for(c.attr);
        wchar_t glyph[2] = {s.blank ? L' ' : wchar_t(cp866_to_unicode(c.ch)), L'\0'};
        cchar_t cc;
        setcchar(&cc, glyph, s.attrs, s.pair, nullptr);
        mvwadd_wchnstr(stdscr, y, x, &cc, 1);
    }

    void show_too_small_note() {
        if (!note_shown) {
            werase(stdscr);
            const int len = int(std::wcslen(TOO_SMALL_NOTE));
            const int x = COLS > len ? (COLS - len) / 2 : 0;
            mvwaddnwstr(stdscr, LINES / 2, x, TOO_SMALL_NOTE, COLS);
            note_shown = true;
            shown_valid = false;
        }
        curs_set(0);
        wrefresh(stdscr);
    }

    static void drain_wake_pipe() {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }

    void handle_resize() {
        // The flag is cleared before the pipe is drained: a signal in between leaves it set,
        // so a byte in the pipe always has its flag and no timed wait spins on the pipe.
        resize_pending = 0;
        drain_wake_pipe();
        if (!started) {
            resume_pending = 0;
            return;
        }
        TerminalOutput output;
        if (resume_pending) {
            resume_pending = 0;
            // Back from a stop: leave the full screen formally, so the next refresh sets the
            // program's terminal modes again, enters the full screen and draws it whole.
            endwin();
        }
        struct winsize ws {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
            resizeterm(ws.ws_row, ws.ws_col);
        clearok(curscr, TRUE);  // the terminal may have reflowed what it showed
        note_shown = false;
        shown_valid = false;
        render();
    }

    // One round of waiting for input. Blocks when `block` (and nothing is pending),
    // else returns false when no byte is ready; a partial key sequence is always given
    // its wait to complete (key_decoder_wait_ms). Codes go to `codes`.
    bool pump(bool block) {
        int timeout = block ? -1 : 0;
        bool settle = false;  // a poll that times out ends the pending sequence's wait
        if (key_decoder_pending(decoder)) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - last_byte);
            const int left = int(std::max<long long>(0, key_decoder_wait_ms(decoder) - waited.count()));
            // A tail being swallowed can give no key: a look whether one waits does not
            // wait for it, nor end it early.
            const bool only_look = !block && key_decoder_swallowing(decoder);
            timeout = only_look ? 0 : left;
            settle = !only_look || left == 0;
        }
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        const int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno != EINTR) hang_up();
            if (resize_pending) handle_resize();
            return true;
        }
        if (fds[1].revents || resize_pending) handle_resize();
        if (fds[0].revents) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                std::vector<int> out;
                key_decoder_feed(decoder, buf, size_t(n), out);
                deliver(out);
                last_byte = Clock::now();
                return true;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) hang_up();
            return true;
        }
        if (r == 0 && settle) {
            std::vector<int> out;
            key_decoder_pause(decoder, out);
            last_byte = Clock::now();  // what is still pending (a sequence's tail) waits anew
            deliver(out);
            return true;
        }
        return r != 0 || block;
    }

    // Keys pressed while the note asks for a larger window do nothing: the user cannot see
    // what they would do. They are dropped, not kept for later.
    void deliver(const std::vector<int>& out) {
        if (started && too_small()) return;
        codes.insert(codes.end(), out.begin(), out.end());
    }

    // The terminal is gone (end of file on a tty): leave as a hang-up does.
    [[noreturn]] void hang_up() {
        end_by_signal(SIGHUP);
        _exit(128 + SIGHUP);  // not reached: the signal has ended the process
    }

    SCREEN* term_screen = nullptr;
    bool started = false;
    int color_levels = 0;
    CellStyle styles[256];
    ScreenState wanted;
    ScreenState shown;  // what the terminal shows, so only changed cells are sent
    bool shown_valid = false;
    bool note_shown = false;
    Clock::time_point last_byte{};
    KeyDecoder decoder;
    std::deque<int> codes;
};

TerminalBackend* active_backend = nullptr;

TerminalBackend::~TerminalBackend() {
    end();
    if (active_backend == this) active_backend = nullptr;
}

void end_at_exit() { terminal_console_end(); }

// ncursesw writes the locale's encoding. An unset locale (C/POSIX, as in containers)
// cannot carry the frame glyphs, and such setups are UTF-8 terminals in practice.
void choose_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset && std::strcmp(codeset, "ANSI_X3.4-1968") == 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

bool terminal_console_start(std::string& why) {
    if (!isatty(STDIN_FILENO)) {
        why = "standard input is not a terminal";
        return false;
    }
    if (!isatty(STDOUT_FILENO)) {
        why = "standard output is not a terminal";
        return false;
    }
    TerminalDescription desc;
    if (!terminal_probe(desc, why)) return false;
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        why = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    choose_locale();
    restore.length = std::min(desc.reset.size(), sizeof restore.bytes);
    std::memcpy(restore.bytes, desc.reset.data(), restore.length);
    restore.have_modes = tcgetattr(STDOUT_FILENO, &restore.modes) == 0;
    install_signal_handlers();

    auto backend = std::make_unique<TerminalBackend>(desc);
    active_backend = backend.get();
    console_set_backend(std::move(backend));
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(end_at_exit);
    }
    return true;
}

void terminal_console_end() {
    if (active_backend) active_backend->end();
    flush_platform_buffers();
}
