// torvek-sim: an emulated OTP programmer served on a pseudo-terminal.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_emulator.h"
#include "pty_server.h"

namespace {

const char* USAGE =
    "usage: torvek-sim [options]\n"
    "  --chip Z86E02|Z86E04|Z86E08|0|1|2   chip in the programmer (default Z86E02)\n"
    "  --image FILE          keep the chip's content in FILE between runs (blank when new)\n"
    "  --link PATH           also make PATH a symbolic link to the slave tty\n"
    "  --line-timing         pace every byte as a 9600-baud 8N1 line (~1.04 ms)\n"
    "faults:\n"
    "  --silent              never answer\n"
    "  --wrong-handshakes N  answer the first N syncs of each connection with 00h\n"
    "  --noise N             send N bytes of noise when the port opens\n"
    "  --stop-at ADDR        stop answering at ADDR (until the port is opened again)\n"
    "  --late MS             answer MS milliseconds late ...\n"
    "  --late-at ADDR        ... only for the command at ADDR\n"
    "  --late-first-sync MS  answer the first sync of each connection MS milliseconds late\n"
    "  --stuck ADDR=VALUE    a cell that always reads back VALUE\n"
    "  --no-option-answer    no answer to the option command\n"
    "  --wrong-option-answer answer the option command with 00h\n"
    "  --vanish-at ADDR      the device disappears at ADDR (a new tty comes up)\n"
    "  --random-seed S --random-rate P [--random-kinds flip,drop,late,vanish] [--random-late MS]\n"
    "                        hit each answer with probability P by a seeded random fault\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal. The slave path is printed on\n"
    "standard output (again whenever a new tty comes up). SIGINT/SIGTERM stop it.\n";

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "torvek-sim: %s\n%s", what.c_str(), USAGE);
    std::exit(2);
}

long number(const char* option, const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (!*text || *end || errno) usage_error(std::string("bad number for ") + option + ": " + text);
    return v;
}

unsigned random_kinds(const std::string& list) {
    unsigned kinds = 0;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string k = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (k == "flip") kinds |= sim::RANDOM_FLIP;
        else if (k == "drop") kinds |= sim::RANDOM_DROP;
        else if (k == "late") kinds |= sim::RANDOM_LATE;
        else if (k == "vanish") kinds |= sim::RANDOM_VANISH;
        else usage_error("unknown random fault kind: " + k);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return kinds;
}

}  // namespace

int main(int argc, char** argv) {
    int chip = 0;
    std::string image, link;
    bool line_timing = false;
    sim::DeviceFaults faults;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--chip") {
            chip = sim::parse_chip(value());
            if (chip < 0) usage_error(std::string("unknown chip: ") + argv[i]);
        } else if (arg == "--image") image = value();
        else if (arg == "--link") link = value();
        else if (arg == "--line-timing") line_timing = true;
        else if (arg == "--silent") faults.silent = true;
        else if (arg == "--wrong-handshakes") faults.wrong_handshakes = int(number(argv[i], value()));
        else if (arg == "--noise") faults.noise_on_open = int(number(argv[i], value()));
        else if (arg == "--stop-at") faults.stop_at = int(number(argv[i], value()));
        else if (arg == "--late") faults.late_ms = int(number(argv[i], value()));
        else if (arg == "--late-at") faults.late_at = int(number(argv[i], value()));
        else if (arg == "--late-first-sync") faults.late_first_sync_ms = int(number(argv[i], value()));
        else if (arg == "--stuck") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos) usage_error("--stuck needs ADDR=VALUE");
            faults.stuck_address = int(number("--stuck", v.substr(0, eq).c_str()));
            faults.stuck_value = uint8_t(number("--stuck", v.substr(eq + 1).c_str()));
        } else if (arg == "--no-option-answer") faults.option = sim::OptionFault::no_answer;
        else if (arg == "--wrong-option-answer") faults.option = sim::OptionFault::wrong_answer;
        else if (arg == "--vanish-at") faults.vanish_at = int(number(argv[i], value()));
        else if (arg == "--random-seed") faults.random_seed = uint32_t(number(argv[i], value()));
        else if (arg == "--random-rate") faults.random_rate = std::atof(value());
        else if (arg == "--random-kinds") faults.random_kinds = random_kinds(value());
        else if (arg == "--random-late") faults.random_late_ms = int(number(argv[i], value()));
        else usage_error("unknown option: " + arg);
    }

    sim::DeviceEmulator device(chip);
    device.set_faults(faults);
    std::string why;
    if (!image.empty() && !device.load_image(image, why)) {
        std::fprintf(stderr, "torvek-sim: %s\n", why.c_str());
        return 1;
    }

    // The serving thread inherits the blocked signals; this thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sim::PtyServer server(device);
    server.set_line_timing(line_timing);
    server.set_link(link);
    server.set_image(image);
    server.set_wire_log(false);
    server.on_pty([](const std::string& path) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    });
    if (!server.open(why)) {
        std::fprintf(stderr, "torvek-sim: %s\n", why.c_str());
        return 1;
    }
    server.start();
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    const std::string error = server.last_error();
    if (!error.empty()) std::fprintf(stderr, "torvek-sim: %s\n", error.c_str());
    return error.empty() ? 0 : 1;
}
