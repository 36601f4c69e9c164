// The batch mode's cost against the emulated programmer.
//
//   build/batch_bench [ROUNDS]
//
// 1. A 2 KB write with its read-back check on a Z86E08, with 9600-baud line timing: the
//    full-screen routine (write_otp in this process, on the headless console) against the
//    batch mode (the torvek binary beside this one, `--write fw.hex`), each from its call
//    or its fork to its end, start-up, file reading and the 100 ms line-up wait included.
// 2. Without line timing: from fork to the port opened and to the first byte on the wire
//    (the sync byte, which the connection sends after its fixed 100 ms line-up wait).
// Each figure is the median of ROUNDS runs (5 unless given).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "screen/screen_settings.h"
#include "screen/shell.h"
#include "screen/code_buffer.h"
#include "screen/checksums_panel.h"
#include "engine/device_protocol.h"
#include "screen/otp_operations.h"
#include "device_emulator.h"
#include "chip/file_writer.h"
#include "chip/hex_reader.h"
#include "platform/console.h"
#include "platform/headless_console.h"
#include "pty_server.h"

namespace {

constexpr int ZONE_BYTES = 2048;

std::string torvek_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "torvek";
    self[n] = 0;
    std::string path = self;
    return path.substr(0, path.rfind('/') + 1) + "torvek";
}

double seconds(int64_t ns) { return double(ns) * 1e-9; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void blank_chip(sim::PtyServer& server) {
    std::lock_guard<std::mutex> lock(server.mutex());
    auto& mem = server.device().memory();
    std::fill(mem.begin(), mem.end(), 0xFF);
}

// Starts torvek with the arguments, output to /dev/null; returns its pid.
pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int64_t first_sent_ns(sim::PtyServer& server) {
    for (const auto& w : server.wire())
        if (w.to_device) return w.time_ns;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string torvek = torvek_path();
    char dir[] = "/tmp/torvek-batch-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;

    headless_start();
    if (!start_program(0, nullptr)) return 1;
    for (int a = 0; a < ZONE_BYTES; ++a) CodeBuffer[a] = uint8_t(a * 7 + 3);
    static char text[CODE_FILE_MAX];
    const size_t size = format_code_file(FORMAT_INTEL_HEX, 0, ZONE_BYTES - 1, CodeBuffer, text);
    FILE* f = std::fopen("fw.hex", "wb");
    if (!f || std::fwrite(text, 1, size, f) != size || std::fclose(f) != 0) return 1;

    std::string why;
    {
        sim::DeviceEmulator device(2);
        sim::PtyServer server(device);
        server.set_line_timing(true);
        if (!server.open(why)) {
            std::fprintf(stderr, "emulator: %s\n", why.c_str());
            return 1;
        }
        server.start();
        setenv("TORVEK_COM1", server.slave_path().c_str(), 1);
        settings.chip = 2;
        settings.memory_top = chip_memory_top(2);
        settings.zone_lower = 0;
        settings.zone_upper = ZONE_BYTES - 1;
        settings.options = 0;

        std::vector<double> screen, batch;
        for (int r = 0; r < rounds; ++r) {
            blank_chip(server);
            const int64_t t0 = sim::monotonic_ns();
            write_otp();
            screen.push_back(seconds(sim::monotonic_ns() - t0));
            if (!otp_sum_valid) {
                std::fprintf(stderr, "full-screen write failed\n");
                return 1;
            }
            blank_chip(server);
            const int64_t t1 = sim::monotonic_ns();
            const pid_t pid = spawn({torvek, "--port", server.slave_path(), "--chip", "E08", "--write", "fw.hex"});
            int status = 0;
            waitpid(pid, &status, 0);
            batch.push_back(seconds(sim::monotonic_ns() - t1));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "batch write failed (status %d)\n", status);
                return 1;
            }
        }
        const double s = median(screen), b = median(batch);
        std::printf("2 KB write with read-back, --line-timing, Z86E08, median of %d\n", rounds);
        std::printf("  full-screen routine  %8.3f s\n", s);
        std::printf("  batch mode (binary)  %8.3f s   %+.2f %%\n", b, (b / s - 1) * 100);
        server.stop();
    }
    {
        sim::DeviceEmulator device(2);
        sim::PtyServer server(device);
        if (!server.open(why)) return 1;
        server.start();
        std::vector<double> to_open, to_byte;
        for (int r = 0; r < rounds; ++r) {
            server.clear_wire();
            const int before = server.connections();
            const int64_t t0 = sim::monotonic_ns();
            const pid_t pid = spawn({torvek, "--port", server.slave_path(), "--chip", "E08", "--zone", "0-0", "--blank"});
            int64_t opened = -1;
            while (opened < 0 && sim::monotonic_ns() - t0 < 5'000'000'000) {
                if (server.connections() > before) opened = sim::monotonic_ns();
                else std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            int status = 0;
            waitpid(pid, &status, 0);
            const int64_t first = first_sent_ns(server);
            if (opened < 0 || first < 0) {
                std::fprintf(stderr, "start-up run failed\n");
                return 1;
            }
            to_open.push_back(seconds(opened - t0) * 1000);
            to_byte.push_back(seconds(first - t0) * 1000);
        }
        const double wait_ms = LINE_UP_WAIT_MS;
        std::printf("start-up of the batch mode, no line timing, median of %d\n", rounds);
        std::printf("  fork to port opened          %7.2f ms\n", median(to_open));
        std::printf("  fork to first byte (sync)    %7.2f ms  (%.2f ms besides the %d ms line-up wait)\n",
                    median(to_byte), median(to_byte) - wait_ms, LINE_UP_WAIT_MS);
        server.stop();
    }
    finish_program();
    return 0;
}
