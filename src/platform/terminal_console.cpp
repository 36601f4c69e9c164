// The terminal backend. ncursesw draws; the keyboard bypasses it: keypad mode stays off
// and the raw bytes of standard input go through the key decoder, fed with the key
// strings of the terminal's own description. One decoder, one pause rule (25 ms), and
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

#include "platform/console.h"
#include "platform/cp866.h"
#include "platform/key_decoder.h"
#include "platform/serial_port.h"
#include "platform/terminal_probe.h"

#include <curses.h>

namespace {

using Clock = std::chrono::steady_clock;

// Rendering between key waits (progress steps) happens at most this often.
constexpr auto RENDER_INTERVAL = std::chrono::milliseconds(20);
constexpr const wchar_t* TOO_SMALL_NOTE = L"Увеличьте окно до 80x25";

// What the signal handlers need, prepared beforehand so they only write and tcsetattr.
volatile sig_atomic_t screen_active = 0;
char reset_bytes[512];
size_t reset_len = 0;
struct termios saved_modes;
bool have_saved_modes = false;
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t resize_pending = 0;

void restore_terminal_from_signal() {
    com_trace_flush();
    if (!screen_active) return;
    ssize_t ignored = write(STDOUT_FILENO, reset_bytes, reset_len);
    (void)ignored;
    if (have_saved_modes) tcsetattr(STDOUT_FILENO, TCSANOW, &saved_modes);
    screen_active = 0;
}

void on_terminating_signal(int sig) {
    restore_terminal_from_signal();
    _exit(128 + sig);
}

// The handler is installed with SA_RESETHAND, so the re-raise takes the default action
// (a core dump where one is due) once the terminal is sane again.
void on_fatal_signal(int sig) {
    restore_terminal_from_signal();
    raise(sig);
}

void on_resize_signal(int) {
    const int saved_errno = errno;
    resize_pending = 1;
    ssize_t ignored = write(wake_pipe[1], "w", 1);
    (void)ignored;
    errno = saved_errno;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_terminating_signal;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_resize_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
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

    void present(const ScreenState& screen, bool force) override {
        wanted = screen;
        start_full_screen();
        if (resize_pending) handle_resize();
        if (!force && Clock::now() - last_render < RENDER_INTERVAL) return;
        render();
    }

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

    void bell() override {
        if (started) {
            beep();
        } else {
            ssize_t ignored = write(STDOUT_FILENO, "\a", 1);
            (void)ignored;
        }
    }

    void end() {
        if (!started) return;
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
        last_render = Clock::now();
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

    void handle_resize() {
        resize_pending = 0;
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
        if (!started) return;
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
    // its pause to complete. Codes go to `codes`.
    bool pump(bool block) {
        int timeout = block ? -1 : 0;
        if (key_decoder_pending(decoder)) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - last_byte);
            timeout = int(std::max<long long>(0, KEY_SEQUENCE_PAUSE_MS - waited.count()));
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
                codes.insert(codes.end(), out.begin(), out.end());
                last_byte = Clock::now();
                return true;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) hang_up();
            return true;
        }
        if (r == 0 && key_decoder_pending(decoder)) {
            std::vector<int> out;
            key_decoder_pause(decoder, out);
            codes.insert(codes.end(), out.begin(), out.end());
            return true;
        }
        return r != 0 || block;
    }

    // The terminal is gone (end of file on a tty): leave as a hang-up does.
    [[noreturn]] void hang_up() {
        restore_terminal_from_signal();
        _exit(128 + SIGHUP);
    }

    SCREEN* term_screen = nullptr;
    bool started = false;
    int color_levels = 0;
    CellStyle styles[256];
    ScreenState wanted;
    ScreenState shown;  // what the terminal shows, so only changed cells are sent
    bool shown_valid = false;
    bool note_shown = false;
    Clock::time_point last_render{};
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
    reset_len = std::min(desc.reset.size(), sizeof reset_bytes);
    std::memcpy(reset_bytes, desc.reset.data(), reset_len);
    have_saved_modes = tcgetattr(STDOUT_FILENO, &saved_modes) == 0;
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
}
