// torvek-sim: an emulated OTP programmer served on a pseudo-terminal.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter_model.h"
#include "platform/printable_text.h"
#include "device_emulator.h"
#include "pty_server.h"
#include "trace_replay.h"

namespace {

const char* USAGE =
    "usage: torvek-sim [options]\n"
    "  --chip Z86E02|Z86E04|Z86E08|0|1|2   chip in the programmer (default Z86E02)\n"
    "  --image FILE          keep the chip's content in FILE between runs (blank when new)\n"
    "  --link PATH           also make PATH a symbolic link to the slave tty\n"
    "  --line-timing         pace every byte as a 9600-baud 8N1 line (~1.04 ms)\n"
    "  --adapter ftdi16|ftdi1|cp210x|ch340|uart16550\n"
    "                        hold the bytes as that serial adapter would (a model)\n"
    "  --count N             serve N independent programmers: links PATH1..PATHN,\n"
    "                        images FILE1..FILEN\n"
    "  --replay TRACE        answer as the device in the TORVEK_TRACE file TRACE did;\n"
    "                        stop, saying where, when the program leaves its path\n"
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
    "standard output (again whenever a new tty comes up). SIGINT/SIGTERM stop it;\n"
    "SIGUSR1 puts a new blank chip into every programmer (and resets the images).\n";

// A message names files and echoes trace lines and arguments: none may drive the terminal.
void say(const std::string& text) { std::fprintf(stderr, "torvek-sim: %s\n", printable_text(text).c_str()); }

[[noreturn]] void usage_error(const std::string& what) {
    say(what);
    std::fputs(USAGE, stderr);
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
    std::string image, link, replay;
    bool line_timing = false;
    const AdapterModel* adapter = nullptr;
    int count = 1;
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
        else if (arg == "--adapter") {
            adapter = find_adapter_model(value());
            if (!adapter) usage_error(std::string("unknown adapter: ") + argv[i]);
        } else if (arg == "--count") {
            count = int(number(argv[i], value()));
            if (count < 1 || count > 64) usage_error("--count takes 1 to 64");
        } else if (arg == "--replay") replay = value();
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

    if (!replay.empty() && (count > 1 || !image.empty() || line_timing || adapter))
        usage_error("--replay takes its answers and their timing from the trace: no --count, --image, "
                    "--line-timing or --adapter with it");

    std::string why;
    std::unique_ptr<sim::TraceReplay> replayer;
    if (!replay.empty()) {
        std::ifstream in(replay, std::ios::binary);
        if (!in) {
            say("cannot read " + replay);
            return 1;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<sim::TraceConnection> connections;
        if (!sim::parse_trace(text, connections, why)) {
            say(replay + ": " + why);
            return 1;
        }
        replayer = std::make_unique<sim::TraceReplay>(std::move(connections));
    }

    // With --count each programmer has a number, put after its link and image names.
    auto numbered = [&](const std::string& name, int n) {
        return name.empty() || count == 1 ? name : name + std::to_string(n);
    };
    std::vector<std::unique_ptr<sim::DeviceEmulator>> devices;
    for (int n = 1; n <= count && !replayer; ++n) {
        devices.push_back(std::make_unique<sim::DeviceEmulator>(chip));
        devices.back()->set_faults(faults);
        if (!image.empty() && !devices.back()->load_image(numbered(image, n), why)) {
            say(why);
            return 1;
        }
    }

    // The serving threads inherit the blocked signals; this thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<sim::PtyServer>> servers;
    for (int n = 1; n <= count; ++n) {
        auto server = replayer ? std::make_unique<sim::PtyServer>(*replayer)
                               : std::make_unique<sim::PtyServer>(*devices[size_t(n - 1)]);
        server->set_line_timing(line_timing);
        server->set_adapter(adapter);
        server->set_link(numbered(link, n));
        server->set_image(numbered(image, n));
        server->set_wire_log(false);
        server->on_pty([](const std::string& path) {
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
        });
        // A replay off its path ends the emulator, so the program's line hangs up at once.
        server->on_halt([] { kill(getpid(), SIGTERM); });
        if (!server->open(why)) {
            say(why);
            return 1;
        }
        servers.push_back(std::move(server));
    }
    for (auto& server : servers) server->start();

    int failed = 0;
    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGUSR1) break;
        for (auto& server : servers) {
            if (server->insert_blank_chip(why)) continue;
            say(why);
            failed = 1;
        }
    }
    for (auto& server : servers) server->stop();
    for (auto& server : servers) {
        const std::string error = server->last_error();
        if (error.empty()) continue;
        say(error);
        failed = 1;
    }
    return failed;
}
