// Cost of the device operations over a 2048-byte zone against the emulated programmer,
// with the progress bar rendered by the terminal backend into a pseudo-terminal.
//
//   build/device_bench                 both passes
//   build/device_bench --fast          without line timing: the program's cost per exchange
//   build/device_bench --line-timing   with 9600-baud pacing: total time against wire time
//
// Each pass runs twice: untraced, then with TORVEK_TRACE naming a file in a temporary
// directory (one line per byte moved), so the trace's own cost shows beside the other.
//
// Each operation runs over a one-byte zone and over the whole 2 KB of a Z86E08; the
// difference, divided by the 2047 extra exchanges, is the cost of one exchange with the
// connection (its 100 ms wait and the handshake) taken out. "cpu" is the program
// thread's own processor time (rendering and system calls included), "wall" the
// elapsed time, which also holds the emulator's turn and the pty hand-overs.
// With line timing, "turnaround" is the mean time from an answer leaving the emulator
// to the next command reaching it (the program's work plus two pty hand-overs and
// wake-ups), and "cpu/wire" the program's own processor time against the wire time.
// "renders/s" is how often the screen went to the terminal during the whole-zone run.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "screen/otp_operations.h"
#include "device_emulator.h"
#include "platform/console.h"
#include "platform/serial_port.h"
#include "platform/terminal_console.h"
#include "pty_server.h"
#include "screen/mode_indicator.h"

namespace {

constexpr int ZONE_BYTES = 2048;
constexpr double BYTE_TIME_MS = 10.0 * 1000.0 / 9600.0;

struct Op {
    const char* name;
    void (*run)();
    int wire_bytes;  // per follow-on exchange: command (and data) plus the answer
};
void compare() { scan_otp(true); }
const Op OPS[] = {
    {"blank test", blank_test, 2}, {"write", write_otp, 3}, {"compare", compare, 2},
    {"read", read_otp, 2},         {"otp checksum", otp_checksum, 2},
};

double now_s(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Timing {
    double wall, cpu;
    long renders;
};

// The same read exchanges as a blank test, sent by a bare loop straight through the serial
// port layer: no operation frame, no progress bar, no screen. What this takes over the
// wire time is the rig's own (pseudo-terminal hand-overs, the emulator's wake-ups); its
// processor time is the serial layer's own, trace included.
Timing bare_read_exchanges(int follow_ons) {
    com_open(1, 9600, 0, 8, 1, 512, 512, 0, 0);
    com_set_timeout(1, 0.4);
    com_flush_rx(1);
    com_put_byte(1, 0xA5);
    com_get_byte(1);
    const uint8_t opening[3] = {0xA0, 0, 0};
    com_put_block(1, opening, 3);
    com_get_byte(1);
    const double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < follow_ons; ++i) {
        com_put_byte(1, 0xA1);
        if (com_get_byte(1) < 0) break;
    }
    com_close(1);  // the trace is written here
    return {now_s(CLOCK_MONOTONIC) - w0, now_s(CLOCK_THREAD_CPUTIME_ID) - c0, 0};
}

// Mean time from an answer sent to the next command received, over the last run.
double mean_turnaround_us(sim::PtyServer& server) {
    int64_t last_sent = -1, total = 0;
    int n = 0;
    for (const auto& w : server.wire()) {
        if (!w.to_device) {
            last_sent = w.time_ns;
        } else if (last_sent >= 0) {
            total += w.time_ns - last_sent;
            ++n;
            last_sent = -1;
        }
    }
    return n ? double(total) / n / 1000.0 : 0.0;
}

Timing run_over(const Op& op, uint16_t upper) {
    settings.zone_lower = 0;
    settings.zone_upper = upper;
    progress_hide();
    const double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_THREAD_CPUTIME_ID);
    const long r0 = con_render_count();
    op.run();
    draw_side_panel();
    return {now_s(CLOCK_MONOTONIC) - w0, now_s(CLOCK_THREAD_CPUTIME_ID) - c0, con_render_count() - r0};
}

// In the child, on the pseudo-terminal: writes its report lines to `out`.
int child(bool fast, bool line_timing, FILE* out) {
    char dir[] = "/tmp/torvek-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    std::string why;
    if (!terminal_console_start(why)) {
        std::fprintf(out, "terminal: %s\n", why.c_str());
        return 1;
    }
    if (!start_program(0, nullptr)) return 1;
    settings.chip = 2;
    settings.memory_top = chip_memory_top(2);
    for (int a = 0; a < ZONE_BYTES; ++a) CodeBuffer[a] = uint8_t(a * 7 + 3);

    const std::string trace_path = std::string(dir) + "/trace.log";
    for (int pass = 0; pass < 4; ++pass) {
        const bool timed = pass >= 2;
        const bool traced = pass % 2 == 1;
        if ((timed && !line_timing) || (!timed && !fast)) continue;
        if (traced)
            setenv("TORVEK_TRACE", trace_path.c_str(), 1);
        else
            unsetenv("TORVEK_TRACE");
        sim::DeviceEmulator device(2);
        sim::PtyServer server(device);
        server.set_line_timing(timed);
        server.set_wire_log(timed);
        if (!server.open(why)) {
            std::fprintf(out, "emulator: %s\n", why.c_str());
            return 1;
        }
        server.start();
        setenv("TORVEK_COM1", server.slave_path().c_str(), 1);
        std::fprintf(out, "\n%s, %s, zone of %d bytes, Z86E08\n", timed ? "with --line-timing" : "without line timing",
                     traced ? "traced" : "untraced", ZONE_BYTES);
        if (timed)
            std::fprintf(out, "%-13s %8s %8s %10s %11s %9s %10s\n", "operation", "run s", "wire s", "over wire",
                         "turnaround", "cpu/wire", "renders/s");
        else
            std::fprintf(out, "%-13s %10s %12s %12s %10s\n", "operation", "run s", "wall us/ex", "cpu us/ex",
                         "renders/s");
        for (const Op& op : OPS) {
            const Timing one = run_over(op, 0);
            server.clear_wire();
            const Timing all = run_over(op, ZONE_BYTES - 1);
            if (!otp_sum_valid) {
                std::fprintf(out, "%s failed\n", op.name);
                return 1;
            }
            const int extra = ZONE_BYTES - 1;
            const double run = all.wall - one.wall;
            if (timed) {
                const double wire = extra * op.wire_bytes * BYTE_TIME_MS / 1000.0;
                std::fprintf(out, "%-13s %8.3f %8.3f %+9.2f%% %8.1f us %8.2f%% %10.1f\n", op.name, run, wire,
                             (run / wire - 1) * 100, mean_turnaround_us(server), (all.cpu - one.cpu) / wire * 100,
                             all.renders / all.wall);
            } else {
                std::fprintf(out, "%-13s %10.3f %12.1f %12.1f %10.1f\n", op.name, run, run / extra * 1e6,
                             (all.cpu - one.cpu) / extra * 1e6, all.renders / all.wall);
            }
            std::fflush(out);
        }
        const int extra = ZONE_BYTES - 1;
        server.clear_wire();
        const Timing bare = bare_read_exchanges(extra);
        if (timed) {
            const double wire = extra * 2 * BYTE_TIME_MS / 1000.0;
            std::fprintf(out, "%-13s %8.3f %8.3f %+9.2f%% %8.1f us %8.2f%%  (the rig's floor)\n", "bare loop",
                         bare.wall, wire, (bare.wall / wire - 1) * 100, mean_turnaround_us(server),
                         bare.cpu / wire * 100);
        } else {
            std::fprintf(out, "%-13s %10.3f %12.1f %12.1f  (the serial layer alone)\n", "bare loop", bare.wall,
                         bare.wall / extra * 1e6, bare.cpu / extra * 1e6);
        }
        std::fflush(out);
        server.stop();
        unlink(trace_path.c_str());
    }
    unsetenv("TORVEK_TRACE");
    rmdir(dir);
    terminal_console_end();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool fast = true, line_timing = true;
    if (argc > 1 && std::strcmp(argv[1], "--fast") == 0) line_timing = false;
    if (argc > 1 && std::strcmp(argv[1], "--line-timing") == 0) fast = false;

    int report[2];
    if (pipe(report) != 0) return 1;
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return 1;
    if (pid == 0) {
        close(report[0]);
        setenv("TERM", getenv("TERM_BENCH") ? getenv("TERM_BENCH") : "xterm-256color", 1);
        FILE* out = fdopen(report[1], "w");
        _exit(child(fast, line_timing, out));
    }
    close(report[1]);
    // Read the terminal's output all along, as a terminal would, and pass the report on.
    size_t rendered = 0;
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) rendered += size_t(n);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(report[0], buf, sizeof buf);
            if (n <= 0) break;
            fwrite(buf, 1, size_t(n), stdout);
            fflush(stdout);
        }
        if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("\nterminal output: %zu bytes\n", rendered);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
