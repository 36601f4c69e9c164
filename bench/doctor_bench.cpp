// The doctor's prediction against the real operation, per adapter model of the emulator:
// torvek-sim --line-timing --adapter X, then torvek --doctor, then the batch mode's --blank,
// --read and --write of a whole Z86E08; the operation's own time is the one the batch mode
// reports ("passed (..., 32.96 s)").
//   build/doctor_bench [MODEL...]   (default: none, a bare line, and every model)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/adapter_model.h"

namespace {

std::string bin_dir;
constexpr int CHIP_BYTES = 2048;

// Everything the command prints (stdout and stderr) and its exit code.
std::string run(const std::string& command, int& code) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The number before `after` on the line that starts with `start`; -1 when there is none.
double number_before(const std::string& text, const std::string& start, const std::string& after) {
    const size_t line = text.find(start);
    if (line == std::string::npos) return -1;
    const size_t end = text.find(after, line);
    if (end == std::string::npos) return -1;
    size_t begin = end;
    while (begin > line && (std::isdigit(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '.')) --begin;
    return std::atof(text.substr(begin, end - begin).c_str());
}

pid_t start_sim(const char* model, const std::string& link) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> args = {bin_dir + "/torvek-sim", "--chip", "Z86E08", "--line-timing", "--link", link};
        if (model) args.insert(args.end(), {"--adapter", model});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int tries = 0; tries < 500; ++tries) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) break;
        usleep(10'000);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    bin_dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    std::vector<const char*> models;
    for (int i = 1; i < argc; ++i) models.push_back(std::strcmp(argv[i], "none") == 0 ? nullptr : argv[i]);
    if (models.empty()) {
        models.push_back(nullptr);
        for (const AdapterModel& m : ADAPTER_MODELS) models.push_back(m.name);
    }
    char dir[] = "/tmp/torvek-doctor-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string image = std::string(dir) + "/image.bin", read_back = std::string(dir) + "/read.bin";
    FILE* f = std::fopen(image.c_str(), "wb");
    for (int a = 0; a < CHIP_BYTES; ++a) std::fputc((a * 7 + 3) & 0xFF, f);
    std::fclose(f);

    std::printf("Z86E08 0000-07FF, torvek-sim --line-timing --adapter X: doctor's prediction, the operation's time\n");
    std::printf("%-10s %-6s %10s %10s %8s\n", "adapter", "op", "predicted", "measured", "off by");
    struct Op {
        const char* name;  // the doctor's line
        std::string args;
        std::string reported;  // the batch mode's line
    };
    const Op ops[] = {{"blank", "--blank", "blank test: passed"},
                      {"read", "--read " + read_back, "read " + read_back + ": passed"},
                      {"write", "--write " + image, "write " + image + ": passed"}};
    double worst = 0;
    for (const char* model : models) {
        const std::string link = std::string(dir) + "/com";
        const pid_t sim = start_sim(model, link);
        const std::string base = bin_dir + "/torvek --port " + link + " --chip Z86E08 ";
        int code = 0;
        const std::string doctor = run(base + "--doctor", code);
        for (const Op& op : ops) {
            const double predicted = number_before(doctor, std::string(" ") + op.name + ": ", " s predicted");
            int ran = 0;
            const std::string out = run(base + op.args, ran);
            const double measured = number_before(out, op.reported, " s)");
            const double off = predicted > 0 && measured > 0 ? (predicted / measured - 1) * 100 : NAN;
            if (!std::isnan(off)) worst = std::max(worst, std::fabs(off));
            std::printf("%-10s %-6s %9.2fs %9.2fs %7.1f%%%s\n", model ? model : "none", op.name, predicted, measured, off,
                        ran == 0 && code != 5 ? "" : "  (failed)");
            std::fflush(stdout);
        }
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    std::printf("largest difference: %.1f%%\n", worst);
    return 0;
}
