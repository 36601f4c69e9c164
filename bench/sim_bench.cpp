// The emulator as a process, against the real batch mode, both from the build directory
// this benchmark sits in.
//
//   build/sim_bench cpu [N...]   N line-timed programmers (default 1 2 4 8 16) in one
//                                torvek-sim --count N, a 2 KB --write with read-back on
//                                each at once: each station's time, and the emulator's
//                                processor time (getrusage of the process) against the
//                                wire time of all its stations
//   build/sim_bench gang [N...]  one torvek with N --port stations (default 1 2 4 8 16)
//                                against torvek-sim --count N --line-timing, each writing 2 KB
//                                with read-back: each station's time from its events, against
//                                the lone station's, and torvek's processor time per exchange
//   build/sim_bench lone [R]     side by side, R rounds (default 3) interleaved: one station
//                                against torvek-sim --count 1, one station against --count 2
//                                (its second programmer idle), and two stations against
//                                --count 2: which of the emulator's count and the station's
//                                being alone makes a lone station's time
//   build/sim_bench adapters     per adapter model, the time of --blank, --read and --write
//                                of a whole Z86E08 with --line-timing --adapter X
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/adapter_model.h"

namespace {

std::string bin_dir;
constexpr double BYTE_S = 10.0 / 9600.0;
constexpr int CHIP_BYTES = 2048;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// OUT: a file for standard output (else /dev/null).
pid_t spawn(const std::vector<std::string>& args, bool quiet, const std::string& out = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        if (quiet) dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool wait_for_links(const std::string& base, int count) {
    for (int tries = 0; tries < 500; ++tries) {
        int there = 0;
        for (int n = 1; n <= count; ++n) {
            struct stat st;
            const std::string link = count == 1 ? base : base + std::to_string(n);
            there += lstat(link.c_str(), &st) == 0;
        }
        if (there == count) return true;
        usleep(10'000);
    }
    return false;
}

// Stops the emulator and returns its processor time (user + system) in seconds.
double stop_sim(pid_t sim) {
    kill(sim, SIGTERM);
    int status;
    rusage ru{};
    wait4(sim, &status, 0, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

std::string make_dir() {
    char dir[] = "/tmp/torvek-sim-bench-XXXXXX";
    if (!mkdtemp(dir)) std::exit(1);
    return dir;
}

void write_image(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int a = 0; a < CHIP_BYTES; ++a) std::fputc((a * 7 + 3) & 0xFF, f);
    std::fclose(f);
}

// Runs torvek batch operations on the links at once; each one's time from fork to exit.
std::vector<double> run_stations(const std::vector<std::vector<std::string>>& commands, bool& all_passed) {
    std::vector<pid_t> pids;
    std::vector<double> start, took(commands.size());
    for (const auto& c : commands) {
        start.push_back(now_s());
        pids.push_back(spawn(c, true));
    }
    all_passed = true;
    for (size_t done = 0; done < pids.size(); ++done) {
        int status;
        const pid_t pid = wait(&status);
        for (size_t i = 0; i < pids.size(); ++i)
            if (pids[i] == pid) took[i] = now_s() - start[i];
        all_passed = all_passed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return took;
}

int cpu(const std::vector<int>& counts) {
    const std::string dir = make_dir();
    const std::string image = dir + "/image.bin";
    write_image(image);
    // A 2 KB write: the sync, the 4-byte opening command and 2047 follow-ons of 2 bytes,
    // each answered by one byte.
    const double wire = (2 + 5 + 2047 * 3) * BYTE_S;
    std::printf("line-timed 2 KB write with read-back, Z86E08; wire time %.3f s a station\n", wire);
    std::printf("%9s %10s %10s %10s %12s %14s\n", "stations", "min s", "max s", "spread", "sim cpu s",
                "cpu/wire/stn");
    for (int n : counts) {
        const std::string link = dir + "/com";
        const pid_t sim = spawn({bin_dir + "/torvek-sim", "--chip", "Z86E08", "--line-timing", "--count",
                                 std::to_string(n), "--link", link},
                                false);
        if (!wait_for_links(link, n)) {
            std::fprintf(stderr, "no links from torvek-sim\n");
            return 1;
        }
        std::vector<std::vector<std::string>> commands;
        for (int i = 1; i <= n; ++i)
            commands.push_back({bin_dir + "/torvek", "--port", n == 1 ? link : link + std::to_string(i), "--chip",
                                "Z86E08", "--write", image});
        bool passed = false;
        const std::vector<double> took = run_stations(commands, passed);
        const double cpu_s = stop_sim(sim);
        double lo = took[0], hi = took[0];
        for (double t : took) lo = std::min(lo, t), hi = std::max(hi, t);
        std::printf("%9d %10.3f %10.3f %9.2f%% %12.3f %13.2f%%%s\n", n, lo, hi, (hi / lo - 1) * 100, cpu_s,
                    cpu_s / (wire * n) * 100, passed ? "" : "  (a station failed)");
        std::fflush(stdout);
    }
    return 0;
}

// The "seconds" of every result event in torvek's --json output.
std::vector<double> result_seconds(const std::string& events) {
    std::vector<double> seconds;
    for (size_t at = events.find("\"event\":\"result\""); at != std::string::npos;
         at = events.find("\"event\":\"result\"", at + 1)) {
        const size_t s = events.find("\"seconds\":", at);
        if (s != std::string::npos) seconds.push_back(std::atof(events.c_str() + s + 10));
    }
    return seconds;
}

int gang(const std::vector<int>& counts) {
    const std::string dir = make_dir();
    const std::string image = dir + "/image.bin", events = dir + "/events";
    write_image(image);
    const double wire = (2 + 5 + 2047 * 3) * BYTE_S;
    std::printf("one torvek, N stations, line-timed 2 KB write with read-back each, Z86E08\n");
    std::printf("%9s %10s %10s %12s %14s %14s\n", "stations", "min s", "max s", "vs lone", "torvek cpu s",
                "cpu/exchange");
    double lone = 0;
    for (int n : counts) {
        const std::string link = dir + "/com";
        const pid_t sim = spawn({bin_dir + "/torvek-sim", "--chip", "Z86E08", "--line-timing", "--count",
                                 std::to_string(n), "--link", link},
                                false);
        if (!wait_for_links(link, n)) return 1;
        std::vector<std::string> args = {bin_dir + "/torvek", "--chip", "Z86E08", "--write", image, "--json"};
        for (int i = 1; i <= n; ++i) args.insert(args.end(), {"--port", n == 1 ? link : link + std::to_string(i)});
        const pid_t pid = spawn(args, true, events);
        int status;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        const double cpu_s =
            double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        stop_sim(sim);
        FILE* f = std::fopen(events.c_str(), "r");
        std::string text;
        for (int c; f && (c = std::fgetc(f)) != EOF;) text += char(c);
        if (f) std::fclose(f);
        const std::vector<double> took = result_seconds(text);
        if (took.empty()) return 1;
        double lo = took[0], hi = took[0];
        for (double t : took) lo = std::min(lo, t), hi = std::max(hi, t);
        if (n == counts.front()) lone = hi;
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::printf("%9d %10.3f %10.3f %+11.2f%% %14.3f %11.1f us%s\n", n, lo, hi, (hi / lone - 1) * 100, cpu_s,
                    cpu_s / (double(n) * CHIP_BYTES) * 1e6, passed ? "" : "  (a station failed)");
        std::fflush(stdout);
    }
    std::printf("wire time %.3f s a station\n", wire);
    return 0;
}

// One torvek with `stations` --port stations against torvek-sim --count `programmers`,
// each a 2 KB write with read-back: each station's seconds from its result event.
std::vector<double> one_run(const std::string& dir, const std::string& image, int programmers, int stations) {
    const std::string link = dir + "/com", events = dir + "/events";
    const pid_t sim = spawn({bin_dir + "/torvek-sim", "--chip", "Z86E08", "--line-timing", "--count",
                             std::to_string(programmers), "--link", link},
                            false);
    if (!wait_for_links(link, programmers)) return {};
    std::vector<std::string> args = {bin_dir + "/torvek", "--chip", "Z86E08", "--write", image, "--json"};
    for (int i = 1; i <= stations; ++i)
        args.insert(args.end(), {"--port", programmers == 1 ? link : link + std::to_string(i)});
    const pid_t pid = spawn(args, true, events);
    int status;
    waitpid(pid, &status, 0);
    stop_sim(sim);
    FILE* f = std::fopen(events.c_str(), "r");
    std::string text;
    for (int c; f && (c = std::fgetc(f)) != EOF;) text += char(c);
    if (f) std::fclose(f);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result_seconds(text) : std::vector<double>{};
}

int lone(int rounds) {
    const std::string dir = make_dir();
    const std::string image = dir + "/image.bin";
    write_image(image);
    struct Setup {
        const char* name;
        int programmers, stations;
        double sum = 0;
        int runs = 0;
    };
    Setup setups[] = {{"1 station, torvek-sim --count 1", 1, 1},
                      {"1 station, torvek-sim --count 2", 2, 1},
                      {"2 stations, torvek-sim --count 2", 2, 2}};
    std::printf("line-timed 2 KB write with read-back, Z86E08, %d rounds side by side; a station's seconds\n", rounds);
    for (int r = 1; r <= rounds; ++r)
        for (Setup& s : setups) {
            const std::vector<double> took = one_run(dir, image, s.programmers, s.stations);
            if (took.empty()) {
                std::printf("%-34s round %d failed\n", s.name, r);
                continue;
            }
            std::printf("%-34s round %d:", s.name, r);
            for (double t : took) {
                std::printf(" %.3f s", t);
                s.sum += t;
                ++s.runs;
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    for (const Setup& s : setups)
        if (s.runs) std::printf("%-34s mean %.3f s\n", s.name, s.sum / s.runs);
    return 0;
}

int adapters() {
    const std::string dir = make_dir();
    const std::string image = dir + "/image.bin", read_back = dir + "/read.bin";
    write_image(image);
    std::printf("Z86E08, whole chip, torvek-sim --line-timing --adapter X; seconds from fork to exit\n");
    std::printf("%-10s %8s %8s %8s   %s\n", "adapter", "blank", "read", "write", "model per read exchange");
    // First the bare line, with no adapter between.
    std::vector<const AdapterModel*> models = {nullptr};
    for (const AdapterModel& m : ADAPTER_MODELS) models.push_back(&m);
    for (const AdapterModel* m : models) {
        const std::string link = dir + "/com";
        std::vector<std::string> args = {bin_dir + "/torvek-sim", "--chip", "Z86E08", "--line-timing", "--link", link};
        if (m) args.insert(args.end(), {"--adapter", m->name});
        const pid_t sim = spawn(args, false);
        if (!wait_for_links(link, 1)) return 1;
        const std::string base[] = {bin_dir + "/torvek", "--port", link, "--chip", "Z86E08"};
        double t[3];
        bool ok = true;
        const std::vector<std::string> ops[3] = {{"--blank"}, {"--read", read_back}, {"--write", image}};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> c(std::begin(base), std::end(base));
            c.insert(c.end(), ops[i].begin(), ops[i].end());
            bool passed = false;
            t[i] = run_stations({c}, passed)[0];
            ok = ok && passed;
        }
        stop_sim(sim);
        const AdapterModel bare{"none", 0, 0, 0};
        std::printf("%-10s %8.2f %8.2f %8.2f   %.2f ms%s\n", m ? m->name : "none", t[0], t[1], t[2],
                    predicted_exchange_ns(m ? *m : bare, 1, int64_t(BYTE_S * 1e9), 100'000) / 1e6,
                    ok ? "" : "  (failed)");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    bin_dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    if (argc > 1 && std::strcmp(argv[1], "adapters") == 0) return adapters();
    if (argc > 1 && std::strcmp(argv[1], "lone") == 0) return lone(argc > 2 ? std::atoi(argv[2]) : 3);
    const bool gang_mode = argc > 1 && std::strcmp(argv[1], "gang") == 0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 2, 4, 8, 16};
    return gang_mode ? gang(counts) : cpu(counts);
}
