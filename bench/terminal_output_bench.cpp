// Bytes the terminal backend writes for typical screen changes, measured on a
// pseudo-terminal (TERM=xterm-256color unless TERM_BENCH is set).
// The screens are the program's own routines at work.
// Usage: build/terminal_output_bench
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "platform/console.h"
#include "platform/terminal_console.h"
#include "screen/screen_settings.h"
#include "screen/checksums_panel.h"
#include "screen/dump_window.h"
#include "screen/frames.h"
#include "screen/mode_indicator.h"

namespace {

const char* const PHASES[] = {
    "first screen (start-up)",
    "cursor move",
    "one byte edited (two digits, CRC_BUF to ####)",
    "PgDn (page repainted with new addresses)",
    "progress run over 2 KB at 9600 baud",
    "page repainted unchanged",
};
constexpr int PHASE_COUNT = sizeof PHASES / sizeof PHASES[0];
constexpr int READ_EXCHANGE_US = 2083;  // two bytes at 9600 baud 8N1

void child_phase(int phase) {
    switch (phase) {
    case 0:
        start_program(0, nullptr);
        con_window(25, 8, 78, 23);
        con_gotoxy(7, 1);
        break;
    case 1:
        con_gotoxy(8, 1);
        break;
    case 2:
        CodeBuffer[0] = 0x12;
        con_text_attr(0x70);
        con_gotoxy(7, 1);
        con_puts("12");
        buffer_sum_valid = false;
        draw_side_panel();
        con_window(25, 8, 78, 23);
        con_gotoxy(10, 1);
        break;
    case 3:
        dump_top = 256;
        paint_dump_page();
        con_window(25, 8, 78, 23);
        con_gotoxy(10, 1);
        break;
    case 4:
        // As a device operation draws it: every address, at the pace of the line.
        settings.memory_top = chip_memory_top(2);
        for (uint32_t a = 0; a <= settings.memory_top; ++a) {
            progress_show(uint16_t(a));
            usleep(READ_EXCHANGE_US);
        }
        progress_show(uint16_t(settings.memory_top + 1));
        break;
    case 5:
        paint_dump_page();
        break;
    }
}

}  // namespace

int main() {
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) return 1;
    int master = -1;
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return 1;
    if (pid == 0) {
        setenv("TERM", getenv("TERM_BENCH") ? getenv("TERM_BENCH") : "xterm-256color", 1);
        // Start-up reads TORVEK.CFG from the working directory: use an empty one.
        char dir[] = "/tmp/torvek-bench-XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0) _exit(1);
        std::string why;
        if (!terminal_console_start(why)) _exit(1);
        for (int phase = 0; phase < PHASE_COUNT; ++phase) {
            char c;
            if (read(go[0], &c, 1) != 1) _exit(1);
            child_phase(phase);
            const auto t0 = std::chrono::steady_clock::now();
            con_present(true);
            const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
            if (write(done[1], &us, sizeof us) != sizeof us) _exit(1);
        }
        terminal_console_end();
        _exit(0);
    }
    auto drain = [&](int quiet_ms) {
        size_t total = 0;
        char buf[8192];
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, quiet_ms) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            total += size_t(n);
        }
        return total;
    };
    std::printf("%-48s %8s %10s\n", "change", "bytes", "render us");
    for (int phase = 0; phase < PHASE_COUNT; ++phase) {
        if (write(go[1], "g", 1) != 1) return 1;
        long us = 0;
        size_t bytes = 0;
        // Keep reading while the child renders, so it never blocks on a full pty.
        for (;;) {
            bytes += drain(5);
            struct pollfd p = {done[0], POLLIN, 0};
            if (poll(&p, 1, 5) > 0) break;
        }
        if (read(done[0], &us, sizeof us) != sizeof us) return 1;
        bytes += drain(50);
        std::printf("%-48s %8zu %10ld\n", PHASES[phase], bytes, us);
    }
    drain(50);
    waitpid(pid, nullptr, 0);
    return 0;
}
