// The batch mode: the real torvek binary against the emulated programmer on a
// pseudo-terminal, with no terminal of its own (pipes, no TERM) unless a test gives it one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_project.h"
#include "chip/chip_rules.h"
#include "screen/otp_operations.h"
#include "chip/file_writer.h"
#include "chip/hex_reader.h"
#include "support/child_signals.h"
#include "support/device_fixture.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
const std::string TORVEK = TORVEK_BINARY_DIR "/torvek";

struct ChildRun {
    int status = -1;
    std::string out, err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// The environment of the child: ours without TERM (the batch mode needs none) and in
// English whatever language ours is (a test asks for another).
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "LANG", 4) != 0 && std::strncmp(*e, "LC_", 3) != 0)
            env.push_back(*e);
    env.push_back("LC_ALL=C.UTF-8");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// What a child gets besides its arguments: bytes on a stdin pipe (else /dev/null) and
// environment variables over ours ("LC_ALL=ru_RU.UTF-8").
struct ChildInput {
    const std::string* stdin_bytes = nullptr;
    std::vector<std::string> env;
};

// Runs torvek ARGS with pipes for stdout and stderr; `during` is called every few
// milliseconds with the child's pid while it runs; `in_child` runs in the child just
// before the program starts (to change its streams or signals).
ChildRun run_torvek(std::vector<std::string> args, const std::function<void(pid_t)>& during = {},
                    void (*in_child)() = nullptr, const ChildInput& input = {}) {
    args.insert(args.begin(), TORVEK);
    std::vector<std::string> env = child_environment();
    for (const std::string& e : input.env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(e);
    }
    int out[2], err[2], in[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return {};
    // The input fits the pipe (a chip's file is a few kilobytes): written before the child reads.
    if (input.stdin_bytes && write(in[1], input.stdin_bytes->data(), input.stdin_bytes->size()) !=
                                 ssize_t(input.stdin_bytes->size()))
        return {};
    close(in[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        default_signal_actions();
        const int null = open("/dev/null", O_RDONLY);
        dup2(input.stdin_bytes ? in[0] : null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (in_child) in_child();
        auto argv = pointers(args);
        auto envp = pointers(env);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    ChildRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open_pipes > 0 && std::chrono::steady_clock::now() < limit) {
        if (during) during(pid);
        if (poll(fds, 2, 5) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, size_t(n));
            } else {
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    if (open_pipes > 0) kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
    close(out[0]);
    close(err[0]);
    return run;
}

bool locale_installed(const char* name) {
    const std::string old = std::setlocale(LC_ALL, nullptr);
    const bool there = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, old.c_str());
    return there;
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Intel HEX of buffer bytes start..end, as the program's own writer makes it.
std::string hex_file_of(const uint8_t* buffer, uint16_t start, uint16_t end) {
    static char text[CODE_FILE_MAX];
    return std::string(text, format_code_file(FORMAT_INTEL_HEX, start, end, buffer, text));
}

class BatchMode : public DeviceTest {
protected:
    std::string slave() const { return server_->slave_path(); }
    std::string file(const std::string& name) const { return cwd_->path() + "/" + name; }
    void reset_chip() {
        std::lock_guard<std::mutex> lock(server_->mutex());
        auto& mem = device_->memory();
        std::fill(mem.begin(), mem.end(), 0xFF);
        device_->set_option_byte(0xFF);
    }
    void set_faults(const sim::DeviceFaults& f) {
        std::lock_guard<std::mutex> lock(server_->mutex());
        device_->set_faults(f);
    }
    // An emulated programmer that takes a byte's time on the line for every byte.
    void start_timed_device(int chip) {
        server_.reset();
        device_ = std::make_unique<sim::DeviceEmulator>(chip);
        server_ = std::make_unique<sim::PtyServer>(*device_);
        server_->set_line_timing(true);
        std::string why;
        ASSERT_TRUE(server_->open(why)) << why;
        server_->start();
    }
    // Waits (bounded) until the program has sent more than `count` bytes.
    bool wait_for_sent(size_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sent().size() <= count)
            if (std::chrono::steady_clock::now() > limit) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
};

// A log line without its time stamp and the host beside it: "port=P time=T host=H rest"
// as " port=P rest"; a line that has no time= field keeps all but its first field.
std::string without_time(const std::string& l) {
    const size_t t = l.find(" time=");
    if (l.rfind("port=", 0) == 0 && t != std::string::npos) {
        size_t end = l.find(' ', t + 1);
        if (end != std::string::npos && l.compare(end, 6, " host=") == 0) end = l.find(' ', end + 1);
        return " " + l.substr(0, t) + (end == std::string::npos ? "" : l.substr(end));
    }
    return l.substr(std::min(l.find(' '), l.size()));
}

// The log's lines without their time stamps.
std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(path));
    for (std::string l; std::getline(in, l);) lines.push_back(without_time(l));
    return lines;
}

// --- one engine: the same bytes on the wire -----------------------------------------

struct WireCase {
    const char* name;
    void (*full_screen)();          // the full screen's routine
    std::vector<std::string> args;  // the batch mode's operation
    uint16_t lower, upper;          // from the chip's end when above it (top - ...)
    bool with_options;
    bool chip_holds_image;
};

void compare_otp() { scan_otp(true); }

// Each chip with a topmark that offers option bits, and bits it offers.
struct ChipCase {
    int chip;
    const char* chip_arg;
    const char* topmark;
    uint16_t topmark_index;
    uint16_t options;
};

TEST_F(BatchMode, EachOperationSendsTheBytesOfTheFullScreenRoutineOnEveryChip) {
    const ChipCase chips[] = {
        {0, "E02", "SL1925", 1, 0x21},
        {1, "E04", "SL186X", 1, 0x11},
        {2, "E08", "PEC/SEC", 3, 0x1C},
    };
    const WireCase cases[] = {
        {"blank", blank_test, {"--blank"}, 0x010, 0x012, false, false},
        {"write with options", write_otp, {"--write", "fw.hex"}, 0x100, 0x102, true, false},
        {"write", write_otp, {"--write", "fw.hex"}, 0x100, 0x102, false, false},
        {"verify", compare_otp, {"--verify", "fw.hex"}, 0x0FF, 0x102, false, true},
        {"read of the last byte", read_otp, {"--read", "out.hex"}, 0xFFFF, 0xFFFF, false, true},
        {"checksum", otp_checksum, {"--checksum"}, 0x0FE, 0x103, false, true},
    };
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0xFF, sizeof image);
    image[0x100] = 0x11;
    image[0x101] = 0x22;
    image[0x102] = 0x33;
    for (const auto& k : chips) {
        SCOPED_TRACE(k.chip_arg);
        start_device(k.chip);
        const uint16_t top = chip_memory_top(uint16_t(k.chip));
        image[top] = 0x5C;
        write_file(file("fw.hex"), hex_file_of(image, 0x100, 0x102));
        auto prepare_chip = [&](bool holds_image) {
            reset_chip();
            if (holds_image) {
                for (int a = 0x100; a <= 0x102; ++a) set_chip_byte(a, image[a]);
                set_chip_byte(top, image[top]);
            }
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const uint16_t lower = c.lower == 0xFFFF ? top : c.lower;
            const uint16_t upper = c.upper == 0xFFFF ? top : c.upper;
            const uint16_t options = c.with_options ? k.options : 0;
            prepare_chip(c.chip_holds_image);
            use_zone(k.chip, lower, upper);
            settings.topmark = k.topmark_index;
            settings.options = options;
            std::memcpy(CodeBuffer, image, sizeof image);
            server_->clear_wire();
            console_->shown.clear();
            c.full_screen();
            ASSERT_TRUE(messages().empty()) << messages()[0];
            const Bytes full_screen = sent();

            prepare_chip(c.chip_holds_image);
            server_->clear_wire();
            char zone[16], option_text[8];
            std::snprintf(zone, sizeof zone, "%X-%X", lower, upper);
            std::snprintf(option_text, sizeof option_text, "%X", options);
            std::vector<std::string> args = {"--port", slave(), "--chip", k.chip_arg, "--topmark", k.topmark,
                                             "--zone", zone, "--options", option_text};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ChildRun run = run_torvek(args);
            EXPECT_EQ(run.exit_code(), 0) << run.err;
            EXPECT_EQ(sent(), full_screen);
            EXPECT_GT(full_screen.size(), 1u);
        }
        server_->stop();
        image[top] = 0xFF;
    }
}

// --- exit codes, each from a real cause ----------------------------------------------

struct ExitCase {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;  // after --port SLAVE --chip E02
    int code;
    std::string error;    // a part of stderr in English
    bool chip_touched;    // the handshake went out
    std::string russian;  // that part when the language is Russian: the full screen's own texts
};

// The environment of a run in Russian. The locale must be installed (scripts/locale.sh):
// gettext speaks no language whose locale the system lacks.
const std::vector<std::string> RUSSIAN = {"LC_ALL=ru_RU.UTF-8", "LANGUAGE="};

TEST_F(BatchMode, EachExitCodeComesFromItsCause) {
    ASSERT_TRUE(locale_installed("ru_RU.UTF-8")) << "generate it with scripts/locale.sh";
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x55, sizeof image);
    write_file(file("fives.hex"), hex_file_of(image, 0, 3));
    write_file(file("bad.hex"), ":0300000055555501\r\n:10000400AABB\r\n");  // shorter than its count
    write_file(file("high.hex"), hex_file_of(image, 0x200, 0x203));  // past the Z86E02
    mkdir(file("adir").c_str(), 0755);
    const ExitCase cases[] = {
        {"all passed", nullptr, {"--zone", "0-3", "--blank", "--checksum"}, 0, "checksum: passed", true, "CRC OTP: успешно"},
        {"bad argument", nullptr, {"--zone", "0-3", "--blank", "--bogus"}, 2, "unknown option --bogus (see torvek --help)", false,
         "неизвестный параметр --bogus (см. torvek --help)"},
        {"silent device", [this] { sim::DeviceFaults f; f.silent = true; set_faults(f); },
         {"--zone", "0-3", "--blank"}, 5, ": no contact with the device", true, ": Нет Взаимодействия c Устройством"},
        {"not blank", [this] { set_chip_byte(2, 0x12); }, {"--zone", "0-3", "--blank"}, 6,
         "torvek: address: 0002 OTP memory: 12", true, "torvek: Адрес: 0002 OTP-память: 12"},
        {"write reads back wrong", [this] { sim::DeviceFaults f; f.stuck_address = 3; set_faults(f); },
         {"--zone", "0-3", "--write", "fives.hex"}, 6, "torvek: address: 0003 buffer: 55 OTP memory: 00", true,
         "torvek: Адрес: 0003 Буфер: 55 OTP-память: 00"},
        {"verify differs", [this] { set_chip_byte(1, 0x54); }, {"--zone", "0-3", "--verify", "fives.hex"}, 6,
         "torvek: address: 0000 buffer: 55 OTP memory: FF", true, "torvek: Адрес: 0000 Буфер: 55 OTP-память: FF"},
        {"malformed file", nullptr, {"--zone", "0-3", "--write", "bad.hex"}, 4,
         "torvek: bad.hex:1: bad file format: checksum 01, the record's bytes need FE", false,
         "torvek: bad.hex:1: Неверный Формат Файла: контрольная сумма 01, а байтам записи нужна FE"},
        {"file past the chip", nullptr, {"--write", "high.hex"}, 4, "torvek: high.hex:1: beyond the memory", false,
         "torvek: high.hex:1: Выход за Пределы Памяти: данные в 0200-0203, а память кончается на 01FF"},
        {"missing file", nullptr, {"--verify", "none.hex"}, 4, "torvek: none.hex: cannot access the file", false,
         "torvek: none.hex: Невозможен Доступ к Файлу"},
        {"unwritable output", nullptr, {"--zone", "0-3", "--read", "adir"}, 4,
         "torvek: adir: cannot access the file (is a directory)", false, "torvek: adir: Невозможен Доступ к Файлу (это каталог)"},
        {"port that does not open", nullptr, {"--port", "/nonexistent/tty", "--blank"}, 5,
         "torvek: /nonexistent/tty: no contact with the device (No such file or directory)", false,
         "torvek: /nonexistent/tty: Нет Взаимодействия c Устройством (Нет такого файла или каталога)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        set_faults({});
        if (c.setup) c.setup();
        server_->clear_wire();
        std::vector<std::string> args = {"--chip", "E02"};
        if (std::find(c.args.begin(), c.args.end(), "--port") == c.args.end()) args.insert(args.end(), {"--port", slave()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(!sent().empty(), c.chip_touched);

        // The same failure in Russian: the same exit code, nothing left in English.
        reset_chip();
        set_faults({});
        if (c.setup) c.setup();
        const ChildRun russian = run_torvek(args, {}, nullptr, {nullptr, RUSSIAN});
        EXPECT_EQ(russian.exit_code(), c.code) << russian.err;
        EXPECT_NE(russian.err.find(c.russian), std::string::npos) << russian.err;
        EXPECT_EQ(russian.err.find("no contact"), std::string::npos) << russian.err;
    }
}

// --- before the burn: what needs no chip is checked first, and a failure touches none ---

struct PreflightCase {
    const char* name;
    std::vector<std::string> args;  // after --port SLAVE; no --chip unless given here
    int code;
    std::string error;  // a part of stderr; for a run that passes, empty
};

TEST_F(BatchMode, WhatNeedsNoChipIsCheckedBeforeAnyByteGoesOnTheWire) {
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x3C, sizeof image);
    const std::string good = hex_file_of(image, 0, 3);  // 0000-0003, with its end record
    write_file(file("fw.hex"), good);
    write_file(file("damaged.hex"), ":040000003C3C3C3C0D\n:00000001FF\n");  // checksum off by one
    write_file(file("cut.hex"), good.substr(0, good.find(":00000001")));
    write_file(file("notes.hex"), "firmware v2, see the wiki\n");
    write_file(file("empty.hex"), ":00000001FF\n");
    write_file(file("padded.hex"), ":040000003C3C3C3C0C\n:02000400FFFFFC\n:00000001FF\n");  // FFh at 4-5
    write_file(file("gap.hex"), ":040000003C3C3C3C0C\n:0100040000FB\n:00000001FF\n");      // 00 at 4
    write_file(file("fw.bin"), "\x3C\x3C\x3C\x3C\xFF\xFF\x3C");
    write_file(file("padded.bin"), "\x3C\x3C\xFF\xFF");
    mkdir(file("adir").c_str(), 0755);
    mkfifo(file("fifo").c_str(), 0644);
    ASSERT_EQ(symlink(slave().c_str(), file("same-port").c_str()), 0);
    ASSERT_EQ(symlink("chips.log", file("journal-link").c_str()), 0);  // neither there yet
    const std::string folder_name = cwd_->path().substr(cwd_->path().rfind('/') + 1);
    const PreflightCase cases[] = {
        // The file: strictly Intel HEX, and it must fit the zone.
        {"damaged checksum", {"--chip", "E02", "--zone", "0-3", "--write", "damaged.hex"}, 4,
         "torvek: damaged.hex:1: bad file format: checksum 0D, the record's bytes need 0C"},
        {"damaged checksum, lenient", {"--chip", "E02", "--zone", "0-3", "--lenient", "--write", "damaged.hex"}, 0, ""},
        {"file cut short", {"--chip", "E02", "--zone", "0-3", "--write", "cut.hex"}, 4, "cut.hex:2: bad file format: the file ends without an end-of-file record"},
        {"text, no record", {"--chip", "E02", "--zone", "0-3", "--verify", "notes.hex"}, 4, "notes.hex:1: bad file format: not a record"},
        {"nothing in the zone", {"--chip", "E02", "--zone", "0-3", "--write", "empty.hex"}, 4, "empty.hex: no data in the zone 0000-0003"},
        {"nothing in the zone, lenient", {"--chip", "E02", "--zone", "0-3", "--lenient", "--write", "notes.hex"}, 4, "notes.hex: no data in the zone"},
        {"data past the zone", {"--chip", "E02", "--zone", "0-2", "--write", "fw.hex"}, 2,
         "torvek: fw.hex: data at 0000-0003 reach outside the zone 0000-0002 (0003 holds 3C)"},
        {"data before the zone", {"--chip", "E02", "--zone", "1-3", "--verify", "fw.hex"}, 2, "(0000 holds 3C)"},
        {"FFh past the zone is no data", {"--chip", "E02", "--zone", "0-3", "--write", "padded.hex"}, 0, ""},
        {"00 past the zone is", {"--chip", "E02", "--zone", "0-3", "--write", "gap.hex"}, 2, "data at 0000-0004 reach outside the zone 0000-0003 (0004 holds 00)"},
        {"binary longer than the zone", {"--chip", "E02", "--zone", "10-15", "--write", "fw.bin"}, 2, "data at 0010-0016 reach outside the zone 0010-0015 (0016 holds 3C)"},
        {"binary below the zone by --base", {"--chip", "E02", "--zone", "2-7", "--base", "0", "--write", "fw.bin"}, 2, "(0000 holds 3C); give the zone the file needs (--zone, --base)"},
        {"binary FFh outside the zone", {"--chip", "E02", "--zone", "0-1", "--write", "padded.bin"}, 0, ""},
        {"write without a chip", {"--zone", "0-3", "--write", "fw.hex"}, 2, "say which chip: --chip"},
        // The serial number goes only where the file leaves FFh.
        {"serial over code", {"--chip", "E02", "--zone", "0-7", "--write", "fw.hex", "--serial", "3:1"}, 2,
         "--serial 0003: fw.hex sets 0003 to 3C"},
        {"serial step 0", {"--chip", "E02", "--zone", "0-7", "--write", "fw.hex", "--serial", "4:1:0"}, 2, "STEP of 0"},
        // Both of the number's cells: ADDR free is not enough when ADDR+1 holds code.
        {"serial's second cell over code", {"--chip", "E02", "--zone", "0-7", "--write", "fw.bin", "--serial", "5:1"}, 2,
         "--serial 0005: fw.bin sets 0006 to 3C"},
        {"serial on the two free cells", {"--chip", "E02", "--zone", "0-7", "--write", "fw.bin", "--serial", "4:1"}, 0, ""},
        // The log can take a line, and is none of the run's files.
        {"log FIFO without a reader", {"--chip", "E02", "--zone", "0-3", "--blank", "--log", "fifo"}, 4, "fifo: the log cannot be appended to (a FIFO that nothing reads)"},
        {"log a directory", {"--chip", "E02", "--zone", "0-3", "--blank", "--log", "adir"}, 4, "adir: the log cannot be appended to (is a directory)"},
        {"log in a missing folder", {"--chip", "E02", "--zone", "0-3", "--blank", "--log", "none/chips.log"}, 4, "none/chips.log: the log cannot be appended to (no folder none"},
        {"log on /dev/full", {"--chip", "E02", "--zone", "0-3", "--blank", "--log", "/dev/full"}, 4, "/dev/full: the log cannot be appended to"},
        {"log is the firmware", {"--chip", "E02", "--zone", "0-3", "--write", "fw.hex", "--log", "./fw.hex"}, 2, "--log ./fw.hex is also the file of --write fw.hex"},
        {"log is the read-back", {"--chip", "E02", "--zone", "0-3", "--read", "back.hex", "--log", "../" + folder_name + "/back.hex"}, 2, "is also the file of --read back.hex"},
        // Nor does a read-back replace the run's firmware or its journal.
        {"read-back over the firmware", {"--chip", "E02", "--zone", "0-3", "--write", "fw.hex", "--read", "./fw.hex"}, 2, "--read ./fw.hex is also the file of --write fw.hex"},
        {"read-back over the journal", {"--chip", "E02", "--zone", "0-7", "--write", "fw.hex", "--serial", "4:1", "--serial-file", "serials", "--read", "serials"}, 2, "--serial-file serials is also the file of --read serials"},
        {"journal through a link to the log", {"--chip", "E02", "--zone", "0-7", "--write", "fw.hex", "--serial", "4:1", "--serial-file", "journal-link", "--log", "chips.log"}, 2, "--log and --serial-file name one file"},
        // Every --read target can be created.
        {"read into a directory", {"--chip", "E02", "--zone", "0-3", "--blank", "--read", "adir"}, 4, "adir: cannot access the file (is a directory)"},
        {"read into a FIFO", {"--chip", "E02", "--zone", "0-3", "--read", "fifo"}, 4, "fifo: cannot access the file (is a FIFO)"},
        {"read into a missing folder", {"--chip", "E02", "--zone", "0-3", "--read", "none/back.hex"}, 4, "(no folder none"},
        // Arguments the parser refuses, and two stations on one programmer.
        {"forgotten value", {"--chip", "E02", "--zone", "0-3", "--blank", "--log", "--checksum"}, 2, "--log needs a value"},
        {"setting twice", {"--chip", "E02", "--chip", "E04", "--blank"}, 2, "--chip given twice"},
        {"one port twice", {"--chip", "E02", "--zone", "0-3", "--port", "same-port", "--blank"}, 2, "are the same port"},
        {"serial file without serial", {"--chip", "E02", "--zone", "0-3", "--blank", "--serial-file", "s"}, 2, "--serial-file goes with --serial"},
        {"serial file is the log", {"--chip", "E02", "--zone", "0-3", "--write", "fw.hex", "--serial", "0:1", "--serial-file", "chips.log", "--log", "chips.log"}, 2, "name one file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        server_->clear_wire();
        std::vector<std::string> args = {"--port", slave()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        if (c.code == 0) {
            EXPECT_FALSE(sent().empty());
            continue;
        }
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(server_->wire().empty()) << server_->wire().size() << " bytes on the wire";
    }
    EXPECT_FALSE(access(file("back.hex").c_str(), F_OK) == 0);  // nothing created either
}

// Files another user may have put in a folder open to all, or links of theirs there,
// are neither appended to nor trusted: the log, the journal, the trace and TORVEK.CFG.
// Refused by the program's own rule, with its reason, so the kernel's protected_symlinks
// being on or off makes no difference.
void run_in_pub() {
    if (chdir("pub") != 0) _exit(126);
}

TEST_F(BatchMode, PlantedFilesAndLinksInAFolderOpenToAllAreRefusedBeforeAnyChip) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a link that another user owns";
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x3C, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 3));
    ASSERT_EQ(mkdir(file("pub").c_str(), 0755), 0);
    ASSERT_EQ(chmod(file("pub").c_str(), 01777), 0);
    const std::string victim = "root's own lines\n";
    write_file(file("victim"), victim);
    ASSERT_EQ(symlink("../victim", file("pub/link").c_str()), 0);
    ASSERT_EQ(lchown(file("pub/link").c_str(), 65534, 65534), 0);
    const std::string journal = "torvek serial journal 1\npassed 1\n";
    write_file(file("pub/serials"), journal);
    ASSERT_EQ(chown(file("pub/serials").c_str(), 65534, 65534), 0);
    const std::string cfg = "2\r\n0\r\n0\r\n3\r\n0\r\n1\r\n";
    write_file(file("pub/TORVEK.CFG"), cfg);
    ASSERT_EQ(chown(file("pub/TORVEK.CFG").c_str(), 65534, 65534), 0);
    write_file(file("pub/line.tvp"), "firmware = ../fw.hex\nfw_sum = 00B4\nchip = E02\n");
    ASSERT_EQ(chown(file("pub/line.tvp").c_str(), 65534, 65534), 0);
    const std::vector<std::string> blank = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-7", "--write", "fw.hex"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool in_pub;
        int code;
        std::string error;
    } cases[] = {
        {"the log through their link", with({"--log", "pub/link"}), {}, false, 4,
         "pub/link: the log cannot be appended to (pub/link is another user's link in a folder open to all"},
        {"the journal through their link", with({"--serial", "4:1", "--serial-file", "pub/link"}), {}, false, 2,
         "--serial-file pub/link: pub/link is another user's link in a folder open to all"},
        {"their journal", with({"--serial", "4:1", "--serial-file", "pub/serials"}), {}, false, 2,
         "--serial-file pub/serials: pub/serials is another user's file in a folder open to all"},
        {"the trace through their link", blank, {"TORVEK_TRACE=pub/link"}, false, 4,
         "TORVEK_TRACE pub/link: pub/link is another user's link in a folder open to all"},
        {"their TORVEK.CFG", {"--port", slave(), "--blank"}, {}, true, 2,
         "TORVEK.CFG: TORVEK.CFG is another user's file in a folder open to all"},
        {"their project", {"--port", slave(), "--project", "pub/line.tvp"}, {}, false, 2,
         "pub/line.tvp is another user's file in a folder open to all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_wire();
        const ChildRun run = run_torvek(c.args, {}, c.in_pub ? run_in_pub : nullptr, ChildInput{nullptr, c.env});
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(server_->wire().empty()) << server_->wire().size() << " bytes on the wire";
    }
    EXPECT_EQ(read_text_file(file("victim")), victim);
    EXPECT_EQ(read_text_file(file("pub/serials")), journal);
    EXPECT_EQ(read_text_file(file("pub/TORVEK.CFG")), cfg);
    // The same journal, once it is root's own, is taken.
    ASSERT_EQ(chown(file("pub/serials").c_str(), 0, 0), 0);
    const ChildRun own = run_torvek(with({"--serial", "4:1", "--serial-file", "pub/serials"}));
    EXPECT_EQ(own.exit_code(), 0) << own.err;
}

// A run names what TORVEK.CFG set, with the file's path: one line on stderr and the log's
// settings_cfg field, for the settings no argument gave (--chip brings its own topmark and
// zone); nothing when the arguments gave them all.
TEST_F(BatchMode, TheSettingsTorvekCfgGaveAreNamedOnStderrAndInTheLog) {
    start_device(1);
    write_file(file("TORVEK.CFG"), "1\r\n0\r\n32\r\n35\r\n0\r\n0\r\n");  // Z86E04, zone 0020-0023
    const std::string cfg = cwd_->path() + "/TORVEK.CFG";
    struct Case {
        std::vector<std::string> args;
        std::string said, field;  // "" for none
    } cases[] = {
        {{}, "torvek: settings from " + cfg + ": chip Z86E04, topmark STANDARD, zone 0020-0023, options 00\n",
         " settings_cfg=chip,topmark,zone,options:" + cfg},
        {{"--chip", "E04"}, "torvek: settings from " + cfg + ": options 00\n", " settings_cfg=options:" + cfg},
        {{"--chip", "E04", "--zone", "20-23", "--options", "0"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        unlink(file("chips.log").c_str());
        std::vector<std::string> args = {"--port", slave(), "--blank", "--log", "chips.log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        if (c.said.empty()) {
            EXPECT_EQ(run.err.find("settings from"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        }
        const std::string line = read_text_file(file("chips.log"));
        if (c.field.empty()) {
            EXPECT_EQ(line.find("settings_cfg="), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find(c.field + " "), std::string::npos) << line;
        }
    }
    // --quiet says nothing, but the log still tells.
    const ChildRun quiet = run_torvek({"--port", slave(), "--blank", "--quiet"});
    EXPECT_EQ(quiet.exit_code(), 0);
    EXPECT_EQ(quiet.err, "");
}

// Standard output closed at start (`>&-`) is /dev/null once the program has begun: an
// operation that prints there is refused before the run, one that does not runs.
void close_standard_output() { close(STDOUT_FILENO); }

TEST_F(BatchMode, AClosedStandardOutputIsRefusedWhereTheRunPrintsThere) {
    start_device(0);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {{"--checksum"}, 2, "torvek: standard output is closed: --checksum prints there\n"},
        {{"--read", "-"}, 2, "torvek: standard output is closed: --read - prints there\n"},
        {{"--blank", "--json"}, 2, "torvek: standard output is closed: --json prints there\n"},
        {{"--blank"}, 0, "blank test: passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        server_->clear_wire();
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args, {}, close_standard_output);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(server_->wire().empty(), c.code != 0);
    }
}

TEST_F(BatchMode, PortTheUserMayNotOpenSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(fchmod(slave, 0), 0);
    const ChildRun run = run_torvek({"--port", name, "--chip", "E02", "--blank"});
    close(slave);
    close(master);
    EXPECT_EQ(run.exit_code(), 5);
    EXPECT_NE(run.err.find("(Permission denied); the port is the user's own, but its mode 0000 refuses read and write"),
              std::string::npos)
        << run.err;
}

TEST_F(BatchMode, SettingsComeFromTorvekCfgWhichIsNeverWritten) {
    start_device(1);
    const std::string cfg = "1\r\n0\r\n32\r\n35\r\n0\r\n0\r\n";  // Z86E04, zone 0020-0023
    write_file(file("TORVEK.CFG"), cfg);
    struct stat before {};
    stat(file("TORVEK.CFG").c_str(), &before);
    server_->clear_wire();
    const ChildRun run = run_torvek({"--port", slave(), "--blank"});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(sent(), (Bytes{0xA5, 0xA0, 0x00, 0x20, 0xA1, 0xA1, 0xA1}));
    EXPECT_EQ(read_text_file(file("TORVEK.CFG")), cfg);
    struct stat after {};
    stat(file("TORVEK.CFG").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // An empty zone in the file is a setting the run cannot use.
    write_file(file("TORVEK.CFG"), "1\r\n0\r\n36\r\n35\r\n0\r\n0\r\n");
    const ChildRun empty = run_torvek({"--port", slave(), "--blank"});
    EXPECT_EQ(empty.exit_code(), 2);
    EXPECT_NE(empty.err.find("no OTP zone defined"), std::string::npos) << empty.err;
}

// --- output files and lines ----------------------------------------------------------

TEST_F(BatchMode, ReadWritesTheZoneByteForByte) {
    start_device(1);
    uint8_t chip[CODE_BUFFER_SIZE];
    std::memset(chip, 0xFF, sizeof chip);
    for (int a = 0; a < 0x400; ++a) {
        chip[a] = uint8_t(a * 37 + 5);
        set_chip_byte(a, chip[a]);
    }
    struct Case {
        std::vector<std::string> args;
        std::string name, expected;
    };
    const Case cases[] = {
        {{"--zone", "1F3-21C"}, "back.hex", hex_file_of(chip, 0x1F3, 0x21C)},
        {{"--zone", "0-3FF"}, "whole.hex", hex_file_of(chip, 0, 0x3FF)},
        {{"--zone", "10-1F"}, "part.bin", std::string(reinterpret_cast<char*>(chip + 0x10), 16)},
        {{"--zone", "10-1F", "--format", "bin"}, "raw.img", std::string(reinterpret_cast<char*>(chip + 0x10), 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--port", slave(), "--chip", "E04"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--read", c.name});
        const ChildRun run = run_torvek(args);
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_EQ(read_text_file(file(c.name)), c.expected);
    }
}

TEST_F(BatchMode, ReadThenVerifyOfOneFileComparesTheChipWithWhatWasRead) {
    start_device(0);
    uint8_t chip[CODE_BUFFER_SIZE];
    std::memset(chip, 0xFF, sizeof chip);
    for (int a = 0; a < 0x20; ++a) {
        chip[a] = uint8_t(a ^ 0x5A);
        set_chip_byte(a, chip[a]);
    }
    uint8_t old[CODE_BUFFER_SIZE];
    std::memcpy(old, chip, sizeof old);
    old[5] = 0x00;  // the old file differs from the chip
    write_file(file("old.hex"), hex_file_of(old, 0, 0x1F));
    const std::vector<std::string> base = {"--port", slave(), "--chip", "E02", "--zone", "0-1F"};
    server_->clear_wire();
    auto once = base;
    once.insert(once.end(), {"--read", "single.hex"});
    ASSERT_EQ(run_torvek(once).exit_code(), 0);
    const size_t one_read = sent().size();
    for (const char* name : {"new.hex", "old.hex"}) {
        SCOPED_TRACE(name);
        server_->clear_wire();
        auto args = base;
        args.insert(args.end(), {"--read", name, "--verify", name});
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_EQ(sent().size(), 2 * one_read);  // the chip read twice
        EXPECT_EQ(read_text_file(file(name)), read_text_file(file("single.hex")));
    }
}

TEST_F(BatchMode, ChecksumPrintsFourHexDigitsOnStdout) {
    start_device(0);
    set_chip_byte(0, 0x01);
    set_chip_byte(1, 0x0A);
    const ChildRun run = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "0-2", "--checksum", "--quiet"});
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "010A\n");  // 01h + 0Ah + FFh
    EXPECT_EQ(run.err, "");        // --quiet: nothing but errors
}

TEST_F(BatchMode, RussianRunsSpeakRussianButTheLogStaysEnglish) {
    ASSERT_TRUE(locale_installed("ru_RU.UTF-8")) << "generate it with scripts/locale.sh";
    start_device(0);
    set_chip_byte(1, 0x00);
    const std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--checksum",
                                           "--blank", "--log", file("chips.log")};
    const ChildRun run = run_torvek(args, {}, nullptr, {nullptr, RUSSIAN});
    EXPECT_EQ(run.exit_code(), 6);
    EXPECT_NE(run.err.find("CRC OTP: успешно (0000-0003, 4 байт, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("torvek: Адрес: 0001 OTP-память: 00\nТест OTP: неудача\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "02FD\n");
    const std::string log = read_text_file(file("chips.log"));
    EXPECT_NE(log.find(" chip=Z86E02 topmark=STANDARD options=00 zone=0000-0003 checksum=passed blank=not-blank@0001 crc_otp=02FD"),
              std::string::npos) << log;

    // Which language: LC_ALL over LC_MESSAGES over LANG, as gettext reads them.
    struct Case {
        std::vector<std::string> env;
        bool russian;
    };
    const Case cases[] = {
        {{"LANG=ru_RU.UTF-8"}, true},
        {{"LC_MESSAGES=ru_RU.UTF-8"}, true},
        {{"LANG=ru_RU.UTF-8", "LC_ALL=C.UTF-8"}, false},
        {{"LANG=C.UTF-8", "LC_MESSAGES=ru_RU.UTF-8", "LC_ALL="}, true},
        {{"LC_ALL=ru_RU.UTF-8", "LANGUAGE=en"}, false},  // gettext's own list first
        {{"LANG=xx_YY.UTF-8"}, false},                   // a locale not installed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front());
        std::vector<std::string> env = c.env;
        if (std::find(env.begin(), env.end(), "LC_ALL=C.UTF-8") == env.end() &&
            std::find(env.begin(), env.end(), "LC_ALL=ru_RU.UTF-8") == env.end())
            env.push_back("LC_ALL=");
        const ChildRun help = run_torvek({"-h"}, {}, nullptr, {nullptr, env});
        EXPECT_EQ(help.exit_code(), 0);
        EXPECT_EQ(help.out.rfind(c.russian ? "вызов: torvek" : "usage: torvek", 0), 0u) << help.out;
        // Either language fits an 80-column terminal without scrolling.
        EXPECT_LE(count_lines_with(help.out, ""), 40);
        size_t column = 0, widest = 0;
        for (const char ch : help.out) {
            if (ch == '\n') column = 0;
            else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) widest = std::max(widest, ++column);
        }
        EXPECT_LE(widest, 80u);
        const ChildRun bad = run_torvek({"--zone", "0-3"}, {}, nullptr, {nullptr, env});
        EXPECT_EQ(bad.exit_code(), 2);
        EXPECT_EQ(bad.err, c.russian ? "torvek: не задана операция (--blank, --write, --verify, --read или --checksum) "
                                       "(см. torvek --help)\n"
                                     : "torvek: no operation given (--blank, --write, --verify, --read or --checksum) "
                                       "(see torvek --help)\n");
    }
}

TEST_F(BatchMode, DashReadsTheFileFromStdinAndWritesItToStdout) {
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0xFF, sizeof image);
    for (int a = 0; a < 0x40; ++a) image[a] = uint8_t(a * 7 + 1);
    const std::string fw = hex_file_of(image, 0, 0x3F);
    const std::vector<std::string> base = {"--port", slave(), "--chip", "E02", "--zone", "0-3F"};

    auto args = base;
    args.insert(args.end(), {"--write", "-", "--verify", "fw.hex", "--log", "chips.log"});
    write_file(file("fw.hex"), fw);
    ChildRun run = run_torvek(args, {}, nullptr, {&fw, {}});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const Bytes chip = chip_memory();
    for (int a = 0; a < 0x40; ++a) ASSERT_EQ(chip[size_t(a)], image[a]) << a;
    EXPECT_NE(read_text_file(file("chips.log")).find(" fw=- fw_sum="), std::string::npos);

    // The chip back out, as the file it was written from, and nothing else on stdout.
    args = base;
    args.insert(args.end(), {"--read", "-"});
    run = run_torvek(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.out, fw);
    EXPECT_NE(run.err.find("read -: passed"), std::string::npos) << run.err;

    // A damaged file on stdin is refused before the chip, by its line; a changed one differs.
    const std::string damaged = fw.substr(0, 50) + "\r\n";
    uint8_t other[CODE_BUFFER_SIZE];
    std::memcpy(other, image, sizeof other);
    other[0x21] = 0x00;
    const std::string changed = hex_file_of(other, 0, 0x3F);
    struct Case {
        const std::string* input;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {&damaged, 4, "torvek: -:2: bad file format"},
        {&changed, 6, "torvek: address: 0021 buffer: 00 OTP memory: E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        server_->clear_wire();
        args = base;
        args.insert(args.end(), {"--verify", "-"});
        run = run_torvek(args, {}, nullptr, {c.input, {}});
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(sent().empty(), c.code == 4);
    }
}

// Files as toolchains write them (a start address in Intel HEX 03/05 records or an S-record
// end record) are taken strictly; records that give one address different bytes, and a
// count record with more data after it, are refused before any chip, by both lines.
TEST_F(BatchMode, StartAddressesAreTakenAndRecordsThatDisagreeAreRefused) {
    start_device(0);
    const std::string hello = "hello world, this is data";
    write_file(file("objcopy.hex"), ":1000000068656C6C6F20776F726C642C2074686903\n:09001000732069732064617461BE\n"
                                    ":0400000300000100F8\n:00000001FF\n");
    write_file(file("linear.hex"), ":0400000508000100EE\n:1000000068656C6C6F20776F726C642C2074686903\n"
                                   ":09001000732069732064617461BE\n:00000001FF\n");
    write_file(file("objcopy.s19"), "S00E00002F746D702F742E73726563F3\nS113000068656C6C6F20776F726C642C20746869FF\n"
                                    "S10C0010732069732064617461BA\nS9030100FB\n");
    write_file(file("over.hex"), ":0200000068583E\n:010001006599\n:00000001FF\n");  // 0001: 58, then 65
    write_file(file("over.s19"), "S105000068583A\nS10400016595\nS9030000FC\n");
    write_file(file("twice.hex"), ":02000000686531\n:010001006599\n:00000001FF\n");  // 0001: 65 twice
    write_file(file("blocks.s19"), "S105000068652D\nS5030001FB\nS10500026C6C20\nS5030002FA\nS9030000FC\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {"objcopy's 03 record", {"--zone", "0-18", "--write", "objcopy.hex"}, 0, ""},
        {"a 05 record first", {"--zone", "0-18", "--verify", "linear.hex"}, 0, ""},
        {"objcopy's S9 start", {"--zone", "0-18", "--verify", "objcopy.s19"}, 0, ""},
        {"the same byte twice", {"--zone", "0-1", "--verify", "twice.hex"}, 0, ""},
        {"two bytes for 0001", {"--zone", "0-1", "--verify", "over.hex"}, 4,
         "torvek: over.hex:2: bad file format: 0001 set to 65, first set to 58 at line 1\n"},
        {"lenient: the later wins", {"--zone", "0-1", "--lenient", "--verify", "over.hex"}, 0, ""},
        {"S-records: always strict", {"--zone", "0-1", "--lenient", "--verify", "over.s19"}, 4,
         "torvek: over.s19:2: bad file format: 0001 set to 65, first set to 58 at line 1\n"},
        {"data after a count", {"--zone", "0-3", "--verify", "blocks.s19"}, 4,
         "torvek: blocks.s19:3: bad file format: a record after the record count (only the end record may follow it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_wire();
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        if (c.code) {
            EXPECT_EQ(run.err, c.error);
            EXPECT_TRUE(sent().empty());
        }
    }
    const Bytes chip = chip_memory();
    EXPECT_EQ(std::string(chip.begin(), chip.begin() + long(hello.size())), hello);
}

// The stdin of these runs: a line written again and again by a child of torvek's (at most
// INPUT_BOUND bytes, so nothing runs on if torvek never stops reading).
const char* endless_head = "";
const char* endless_line = "";
constexpr size_t INPUT_BOUND = size_t(512) << 20;

void stdin_from_endless_writer() {
    int p[2];
    if (pipe(p) != 0) _exit(126);
    if (fork() == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(p[0]);
        std::string block = endless_head;
        while (block.size() < 65536) block += endless_line;
        // Whole lines only: the head once, then the same lines again.
        std::string again;
        while (again.size() < 65536) again += endless_line;
        size_t written = 0;
        for (const std::string* b = &block; written < INPUT_BOUND; b = &again) {
            if (write(p[1], b->data(), b->size()) < 0) _exit(0);  // torvek has stopped reading
            written += b->size();
        }
        _exit(0);
    }
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
}

// An input that never ends (a pipe) is refused at the documented limit (status 4), in every
// format; the run's memory stays what it is for any file.
TEST_F(BatchMode, AnInputThatNeverEndsStopsAtTheLimit) {
    start_device(0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* head;
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"yes S5030000FC", {"--format", "srec"}, "", "S5030000FC\n",
         "torvek: -:2: bad file format: a record after the record count"},
        {"empty S1 records", {"--format", "srec"}, "", "S1030000FC\n",
         "beyond the memory: the file runs past 196608 bytes, the most read for a chip of 2048 bytes"},
        {"blank lines after the end", {}, ":0100000011EE\n:00000001FF\n", "\n",
         "beyond the memory: the file runs past 196608 bytes"},
        {"the same record", {}, "", ":0100000011EE\n", "beyond the memory: the file runs past 196608 bytes"},
        {"lenient comments", {"--lenient"}, "", "; a note on the firmware\n", "beyond the memory: the file runs past 196608 bytes"},
        {"binary", {"--format", "bin"}, "", "y\n", "torvek: -: beyond the memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_wire();
        endless_head = c.head;
        endless_line = c.line;
        std::vector<std::string> args = {"--port", slave(), "--chip", "E08", "--write", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args, {}, stdin_from_endless_writer);
        EXPECT_EQ(run.exit_code(), 4) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.error << "\n" << run.err;
        EXPECT_TRUE(sent().empty());
    }
    // A loose bound, far above what any of these runs needs and far below what reading the
    // input whole would take.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss, 64 * 1024) << "KB";
}

TEST_F(BatchMode, DetailOnStderrWithVAndTheWireTraceWithVv) {
    start_device(0);
    struct Case {
        const char* option;
        bool detail, trace;
    };
    const Case cases[] = {{"-v", true, false}, {"-vv", true, true}, {"--blank", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const ChildRun run = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "10-13", "--blank", c.option});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        const std::string detail = "blank test: port " + slave() + ", chip Z86E02 STANDARD, zone 0010-0013 (4 bytes)\n";
        EXPECT_EQ(run.err.find(detail) != std::string::npos, c.detail) << run.err;
        EXPECT_EQ(run.err.find(" ms per byte\n") != std::string::npos, c.detail) << run.err;
        // The trace's own lines: a time stamp, the port, each byte moved.
        EXPECT_EQ(run.err.find(" COM1 tx ") != std::string::npos, c.trace) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(BatchMode, WithoutATerminalEachOperationEndsWithOneLine) {
    start_device(0);
    set_chip_byte(5, 0x00);
    const ChildRun run = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "0-1FF", "--checksum", "--blank"});
    EXPECT_EQ(run.exit_code(), 6);
    EXPECT_EQ(count_lines_with(run.err, ""), 3) << run.err;
    EXPECT_NE(run.err.find("checksum: passed (0000-01FF, 512 bytes, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("torvek: address: 0005 OTP memory: 00\nblank test: failed\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

// --- signals -------------------------------------------------------------------------

TEST_F(BatchMode, StopSignalEndsTheRunAfterTheCurrentExchangeAndClosesThePort) {
    // Every signal whose default ends the program; SIGQUIT's would also dump a core.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal_number));
        start_timed_device(2);  // 2 KB take seconds
        const std::string trace = file("trace.log");
        const std::string log = file("stop.log");
        std::remove(log.c_str());
        setenv("TORVEK_TRACE", trace.c_str(), 1);
        uint8_t image[CODE_BUFFER_SIZE];
        std::memset(image, 0x42, sizeof image);
        write_file(file("fw.hex"), hex_file_of(image, 0, 0x7FF));
        bool sent_signal = false;
        const ChildRun run = run_torvek({"--port", slave(), "--chip", "E08", "--write", "fw.hex", "--log", log},
                                        [&](pid_t pid) {
                                            if (!sent_signal && sent().size() > 300) {
                                                kill(pid, signal_number);
                                                sent_signal = true;
                                            }
                                        });
        unsetenv("TORVEK_TRACE");
        ASSERT_TRUE(sent_signal);
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
        EXPECT_EQ(WTERMSIG(run.status), signal_number);
        EXPECT_FALSE(WCOREDUMP(run.status));
        // The address reached, and the chip programmed exactly up to it.
        const size_t at = run.err.find("torvek: stopped at ");
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::string reached_text = run.err.substr(at + 19, 4);
        const int reached = std::stoi(reached_text, nullptr, 16);
        const Bytes chip = chip_memory();
        EXPECT_GT(reached, 0);
        EXPECT_LT(reached, 0x800);
        for (int a = 0; a < 0x800; ++a) ASSERT_EQ(chip[a], a < reached ? 0x42 : 0xFF) << a;
        const std::string t = read_text_file(trace);
        EXPECT_EQ(t.substr(t.rfind(" COM1 ") + 6), "close\n");
        const std::vector<std::string> lines = log_lines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" write=stopped@" + reached_text + " crc_otp=----"), std::string::npos) << lines[0];
        server_->stop();
        server_.reset();
    }
}

// Started in the background or under nohup the program keeps SIGINT ignored.
TEST_F(BatchMode, ASignalIgnoredAtStartStaysIgnored) {
    start_device(0);
    bool sent_signal = false;
    const ChildRun run = run_torvek(
        {"--port", slave(), "--chip", "E02", "--zone", "0-1FF", "--blank", "--blank"},
        [&](pid_t pid) {
            if (!sent_signal && sent().size() > 10) {
                kill(pid, SIGINT);
                sent_signal = true;
            }
        },
        [] { signal(SIGINT, SIG_IGN); });
    ASSERT_TRUE(sent_signal);
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(count_lines_with(run.err, "blank test: passed"), 2) << run.err;
}

// Output that reaches nobody never stops a chip half-way; what the run was for (the
// checksum's line) failing to go out is a failure of its own.
TEST_F(BatchMode, StreamsThatGoNowhereNeverStopAChip) {
    struct Case {
        const char* name;
        void (*in_child)();
        std::vector<std::string> args;
        int code;
        std::string logged;  // the end of the log line
    };
    static auto closed_pipe_on = [](int fd) {
        int p[2];
        if (pipe(p) != 0) _exit(120);
        close(p[0]);
        dup2(p[1], fd);
        close(p[1]);
    };
    const Case cases[] = {
        {"stderr a pipe nobody reads", [] { closed_pipe_on(2); }, {"--write", "fw.hex", "--checksum"}, 0,
         " write=passed checksum=passed crc_otp=0154"},
        {"stdout a pipe nobody reads", [] { closed_pipe_on(1); }, {"--write", "fw.hex", "--checksum"}, 4,
         " write=passed checksum=passed,output-error crc_otp=0154"},
        {"stdout on a full disk", [] { dup2(open("/dev/full", O_WRONLY), 1); }, {"--write", "fw.hex", "--checksum"}, 4,
         " write=passed checksum=passed,output-error crc_otp=0154"},
        {"all three closed", [] { close(0), close(1), close(2); }, {"--write", "fw.hex", "--blank"}, 6,
         " write=passed blank=not-blank@0000 crc_otp=0154"},
    };
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x55, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        const std::string log = file("out.log");
        std::remove(log.c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--log", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args, {}, c.in_child);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        const std::vector<std::string> lines = log_lines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), c.logged.size())), c.logged);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(chip_memory()[a], 0x55);
    }
    // The message says which output failed.
    const ChildRun full = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--checksum"}, {},
                                     [] { dup2(open("/dev/full", O_WRONLY), 1); });
    EXPECT_NE(full.err.find("torvek: checksum: standard output: No space left on device\n"
                            "checksum: failed: the chip was read, but its line was not written\n"),
              std::string::npos)
        << full.err;
}

// --- the log -------------------------------------------------------------------------

TEST_F(BatchMode, EachResultInTheLogKeepsItsDetail) {
    struct Case {
        const char* name;
        sim::DeviceFaults faults;
        std::vector<std::string> args;
        int code;
        std::string result, error;
        std::string chip = "topmark=STANDARD options=00";  // the settings the log names
    };
    auto faults = [](auto set) {
        sim::DeviceFaults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"option bits not confirmed", faults([](auto& f) { f.option = sim::OptionFault::wrong_answer; }),
         {"--topmark", "SL1925", "--options", "1", "--write", "fw.hex"}, 5, " fw=fw.hex fw_sum=0154 write=option-failed",
         ": no contact with the device (the option bits were not confirmed)", "topmark=SL1925 options=01"},
        {"device quiet at an address", faults([](auto& f) { f.stop_at = 2; }), {"--blank"}, 5,
         " blank=no-contact@0002", ": no contact with the device (at 0002)"},
        {"no connection", faults([](auto& f) { f.silent = true; }), {"--blank"}, 5, " blank=no-contact",
         ": no contact with the device\n"},
    };
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x55, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        set_faults(c.faults);
        const std::string log = file("detail.log");
        std::remove(log.c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--log", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        const std::vector<std::string> lines = log_lines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], " port=" + slave() + " chip=Z86E02 " + c.chip + " zone=0000-0003" + c.result + " crc_otp=----");
    }
}

// No field can forge a line or a field, and a line never continues a cut one.
TEST_F(BatchMode, ALogLineIsOneLineWhateverItsFieldsHold) {
    start_device(0);
    const std::string port = file("com 1\nforged=yes\\x");
    ASSERT_EQ(symlink(slave().c_str(), port.c_str()), 0);
    const std::string log = file("cut.log");
    write_file(log, "2026-12-20T10:00:00+0000 port=/dev/ttyUSB0 chip=Z8");  // cut by a full disk
    const ChildRun run = run_torvek({"--port", port, "--chip", "E02", "--zone", "0-3", "--blank", "--log", log});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const std::string text = read_text_file(log);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    const std::vector<std::string> lines = log_lines(log);
    EXPECT_EQ(lines[0], " port=/dev/ttyUSB0 chip=Z8");
    EXPECT_EQ(lines[1], " port=" + cwd_->path() + "/com\\x201\\x0Aforged=yes\\x5Cx chip=Z86E02 topmark=STANDARD options=00 zone=0000-0003 blank=passed crc_otp=03FC");
}

// --- paths ----------------------------------------------------------------------------

TEST_F(BatchMode, PathsAreLinuxPathsTakenAsGiven) {
    start_device(0);
    set_chip_byte(0, 0x12);
    write_file(file("BACK.HEX"), "old");
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x12, sizeof image);
    write_file(file("FW.HEX"), hex_file_of(image, 0, 0));
    const ChildRun read = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "0-0", "--read", "back.hex"});
    EXPECT_EQ(read.exit_code(), 0) << read.err;
    EXPECT_EQ(read_text_file(file("BACK.HEX")), "old");
    EXPECT_EQ(read_text_file(file("back.hex")), hex_file_of(image, 0, 0));
    const ChildRun verify = run_torvek({"--port", slave(), "--chip", "E02", "--zone", "0-0", "--verify", "fw.hex"});
    EXPECT_EQ(verify.exit_code(), 4) << verify.err;
    EXPECT_NE(verify.err.find("torvek: fw.hex: cannot access the file"), std::string::npos) << verify.err;
}

// --- production: serial numbers, repeat, log ----------------------------------------

class PtyRun {
public:
    explicit PtyRun(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
        args.insert(args.begin(), TORVEK);
        std::vector<std::string> env = child_environment();
        env.push_back("TERM=xterm");
        for (const std::string& e : extra_env) {
            const std::string name = e.substr(0, e.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }),
                      env.end());
            env.push_back(e);
        }
        struct winsize ws {};
        ws.ws_row = 25;
        ws.ws_col = 80;
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            default_signal_actions();
            auto argv = pointers(args);
            auto envp = pointers(env);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~PtyRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    // Reads until `count` occurrences of text have come in all; false after the limit.
    bool wait_for(const std::string& text, int count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (occurrences(text) < count) {
            if (std::chrono::steady_clock::now() > limit || !read_some()) return false;
        }
        return true;
    }
    void type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // Reads to the end of the output and waits for the program; -1 when it ended by a
    // signal or did not end within the limit (then it is killed).
    int finish() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit && read_some()) {
        }
        // The terminal closes a moment before the process has ended.
        bool ended = false;
        while (!(ended = waitpid(pid_, &status_, WNOHANG) == pid_) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            ADD_FAILURE() << "the program did not end";
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    int status() const { return status_; }
    int count(const std::string& text) const { return occurrences(text); }
    const std::string& output() const { return output_; }

private:
    int occurrences(const std::string& text) const {
        int n = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
        return n;
    }
    bool read_some() {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0) return false;
        if (!p.revents) return true;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the child has gone
        output_.append(buf, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string output_;
};

TEST_F(BatchMode, SerialNumbersOverThreeChipsWithTheMiddleOneFailing) {
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x5A, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 0x0D));  // 0E-0F left free for the number
    const std::string log = file("chips.log");
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-F", "--write", "fw.hex", "--verify", "fw.hex",
                "--serial", "E:100", "--repeat", "--log", log});
    std::vector<Bytes> chips;
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    chips.push_back(chip_memory());
    // The second chip has a cell that reads back 00h.
    reset_chip();
    sim::DeviceFaults stuck;
    stuck.stuck_address = 3;
    set_faults(stuck);
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 2)) << run.output();
    reset_chip();
    set_faults({});
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 3)) << run.output();
    chips.push_back(chip_memory());
    run.type("q\r");
    EXPECT_EQ(run.finish(), 6);  // the failed chip's status
    EXPECT_NE(run.output().find("chips passed: 2, failed: 1"), std::string::npos) << run.output();
    // On a terminal the progress line redraws itself to its end.
    EXPECT_NE(run.output().find("\rwrite        [##############################] 100%"), std::string::npos);

    // Serial 100, then 101 on the third chip: the failed one used up no number.
    EXPECT_EQ(chips[0][0x0E], 0x00);
    EXPECT_EQ(chips[0][0x0F], 100);
    EXPECT_EQ(chips[1][0x0E], 0x00);
    EXPECT_EQ(chips[1][0x0F], 101);
    EXPECT_EQ(chips[1][0x0D], 0x5A);
    const std::string lines = read_text_file(log);
    ASSERT_EQ(count_lines_with(lines, ""), 3) << lines;
    std::istringstream in(lines);
    std::string line[3];
    for (auto& l : line) std::getline(in, l);
    // fw_sum: the file's image over the zone, FFh where the number goes: 14 x 5Ah + 2 x FFh.
    const std::string head = " port=" + slave() + " chip=Z86E02 topmark=STANDARD options=00 zone=0000-000F fw=fw.hex fw_sum=06EA ";
    for (auto& l : line) {
        const size_t t = l.find(" time=");
        ASSERT_NE(t, std::string::npos) << l;
        EXPECT_EQ(l[t + 16], 'T') << l;  // time=2026-12-20T11:40:02+0000
        l = without_time(l) + " ";
        l.pop_back();
    }
    EXPECT_EQ(line[0], head + "serial=100 write=passed verify=passed crc_otp=0550");
    EXPECT_EQ(line[1], head + "serial_unused=101 write=mismatch@0003 verify=not-run crc_otp=----");
    EXPECT_EQ(line[2], head + "serial=101 write=passed verify=passed crc_otp=0551");
}

TEST_F(BatchMode, RepeatStopsAtTheEndOfItsInput) {
    start_device(0);
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--repeat"});
    ASSERT_TRUE(run.wait_for("next chip", 1)) << run.output();
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip", 2)) << run.output();
    run.type("\x04");  // end of input at the prompt
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.output().find("chips passed: 2, failed: 0"), std::string::npos) << run.output();
}

TEST_F(BatchMode, RepeatAsksAndSumsUpInRussian) {
    ASSERT_TRUE(locale_installed("ru_RU.UTF-8")) << "generate it with scripts/locale.sh";
    start_device(0);
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--repeat"}, RUSSIAN);
    ASSERT_TRUE(run.wait_for("следующая микросхема: Enter, стоп: q ", 1)) << run.output();
    run.type("q\r");
    EXPECT_EQ(run.finish(), 0);
    // The progress line's name is padded by letters, as the English one is.
    EXPECT_NE(run.output().find("\rТест OTP     [##############################] 100%     4/4 байт  осталось 0:00 "),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("микросхем успешно: 1, с ошибкой: 0"), std::string::npos) << run.output();
}

// The last number a chip can get is 65535, and it is given.
TEST_F(BatchMode, SerialNumbersRunToExactly65535) {
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x5A, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 0x0D));  // FFh where the number goes
    const std::string log = file("chips.log");
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-F", "--write", "fw.hex", "--serial", "E:65534",
                "--repeat", "--log", log});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    EXPECT_EQ(chip_memory()[0x0F], 0xFE);
    reset_chip();
    run.type("\r");
    EXPECT_EQ(run.finish(), 2);  // no third chip is asked for, none is touched
    EXPECT_EQ(run.count("next chip"), 1) << run.output();
    EXPECT_NE(run.output().find("torvek: --serial: the serial numbers have run past 65535"), std::string::npos);
    EXPECT_NE(run.output().find("chips passed: 2, failed: 0"), std::string::npos) << run.output();
    EXPECT_EQ(chip_memory()[0x0E], 0xFF);
    EXPECT_EQ(chip_memory()[0x0F], 0xFF);
    const std::vector<std::string> lines = log_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" serial=65534 write=passed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" serial=65535 write=passed"), std::string::npos) << lines[1];
}

// A file that cannot be written fails every later chip the same way: the loop ends.
TEST_F(BatchMode, AFileErrorEndsTheRepeatLoopAtOnce) {
    start_device(0);
    mkdir(file("out").c_str(), 0755);
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--read", "out/chip.hex", "--repeat"});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    std::remove(file("out/chip.hex").c_str());
    ASSERT_EQ(rmdir(file("out").c_str()), 0);
    write_file(file("out"), "");  // no folder of that name any more, for root too
    run.type("\r");
    EXPECT_EQ(run.finish(), 4);
    EXPECT_EQ(run.count("next chip"), 1) << run.output();
    EXPECT_NE(run.output().find("read out/chip.hex: failed: the chip was read, but the file was not written"),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("chips passed: 1, failed: 1"), std::string::npos) << run.output();
}

// The checksum of each chip's line is that chip's, never one left from the chip before.
TEST_F(BatchMode, EachChipLogsItsOwnChecksum) {
    start_device(0);
    const std::string log = file("chips.log");
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--repeat", "--log", log});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    set_chip_byte(2, 0x00);
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 2)) << run.output();
    sim::DeviceFaults silent;
    silent.silent = true;
    set_faults(silent);
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 3)) << run.output();
    run.type("q\r");
    EXPECT_EQ(run.finish(), 6);
    const std::string head = " port=" + slave() + " chip=Z86E02 topmark=STANDARD options=00 zone=0000-0003 blank=";
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{head + "passed crc_otp=03FC", head + "not-blank@0002 crc_otp=----",
                                                         head + "no-contact crc_otp=----"}));
}

TEST_F(BatchMode, CtrlCWhileWaitingForTheNextChipEndsTheWaitAtOnce) {
    start_device(0);
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--repeat"});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    run.type("\x03");  // the terminal sends SIGINT
    run.finish();
    ASSERT_TRUE(WIFSIGNALED(run.status())) << run.output();
    EXPECT_EQ(WTERMSIG(run.status()), SIGINT);  // 130 in the shell
    EXPECT_NE(run.output().find("chips passed: 1, failed: 0"), std::string::npos) << run.output();
}

// An Enter pressed while a chip burns must not start the next chip on the one in the socket.
TEST_F(BatchMode, WhatWasTypedDuringAChipIsThrownAway) {
    start_timed_device(0);
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-FF", "--blank", "--repeat"});
    ASSERT_TRUE(wait_for_sent(40));
    run.type("\r\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    run.type("q\r");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.output().find("chips passed: 1, failed: 0"), std::string::npos) << run.output();
}

// Between chips the port stays ours; at the end it is as it was found.
TEST_F(BatchMode, ThePortStaysLockedBetweenChipsAndIsLeftAsFound) {
    start_device(0);
    termios before;
    {
        const int fd = open(slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        cfsetispeed(&before, B2400);
        cfsetospeed(&before, B2400);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        close(fd);
    }
    PtyRun run({"--port", slave(), "--chip", "E02", "--zone", "0-3", "--blank", "--checksum", "--repeat"});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    {
        const int fd = open(slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {  // root passes over TIOCEXCL; the lock holds for everybody
            EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
            EXPECT_EQ(errno, EWOULDBLOCK);
            close(fd);
        } else {
            EXPECT_EQ(errno, EBUSY);
        }
    }
    run.type("q\r");
    EXPECT_EQ(run.finish(), 0);
    const int fd = open(slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B2400));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// --- one chip, one pass, one number ---------------------------------------------------

// The firmware of these runs: 5Ah over 0000-01FD of a Z86E02, the serial number at 01FE.
class OneChipOneNumber : public BatchMode {
protected:
    void SetUp() override {
        BatchMode::SetUp();
        start_device(0);
        std::memset(image_, 0x5A, sizeof image_);
        write_file(file("fw.hex"), hex_file_of(image_, 0, 0x1FD));
    }
    // The chip holds the firmware and, unless NUMBER is none, that number.
    void plant_firmware(std::optional<uint16_t> number) {
        for (int a = 0; a <= 0x1FD; ++a) set_chip_byte(a, 0x5A);
        if (number) set_chip_byte(0x1FE, uint8_t(*number >> 8)), set_chip_byte(0x1FF, uint8_t(*number));
    }
    std::vector<nlohmann::json> events(const std::string& out) {
        std::vector<nlohmann::json> all;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{') all.push_back(nlohmann::json::parse(line));
        return all;
    }
    nlohmann::json last_of(const std::vector<nlohmann::json>& all, const std::string& kind) {
        nlohmann::json found;
        for (const auto& e : all)
            if (e.at("event") == kind) found = e;
        return found;
    }
    // The read exchanges sent before the first write command of the last connection, or -1
    // when no write command went out.
    int reads_before_the_write() {
        int last = 0;  // the write's connection is the last one
        for (const auto& w : server_->wire()) last = std::max(last, w.connection);
        const std::vector<uint8_t> bytes = sent(last);
        int reads = 0;
        for (size_t i = 1; i < bytes.size();) {  // after the handshake's A5
            if (bytes[i] == 0x58) return reads;
            if (bytes[i] == 0xA0) i += 3, ++reads;
            else if (bytes[i] == 0xA1) i += 1, ++reads;
            else return -2;  // not a read: something else went first
        }
        return -1;
    }
    uint8_t image_[CODE_BUFFER_SIZE];
};

// In a production loop (here a journal that runs on from run to run) a write first looks
// at the serial number's cells and a spread of others: a chip already written is
// not-blank at the first such cell, counts as failed, keeps its data and uses no number.
TEST_F(OneChipOneNumber, AWriteInALoopNeverPassesAChipThatAlreadyHoldsData) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> args;  // after the port, chip and firmware
        int code;
        std::string logged;             // the end of the log line, before crc_otp
        int reads;                      // read exchanges before the first write command; -1: none went out
    };
    const std::vector<std::string> loop = {"--write", "fw.hex", "--serial", "1FE:7", "--serial-file", "serials"};
    std::vector<std::string> blank_first = {"--blank"};
    blank_first.insert(blank_first.end(), loop.begin(), loop.end());
    const Case cases[] = {
        {"a blank chip is written after a look costing a few exchanges", [] {}, loop, 0,
         " serial=7 write=passed", 2 + 512 / 128},
        {"the same firmware and an earlier number", [&] { plant_firmware(6); }, loop, 6,
         " serial_unused=7 write=not-blank@0000", -1},
        {"only the number's cells hold data", [&] { set_chip_byte(0x1FF, 0x06); }, loop, 6,
         " serial_unused=7 write=not-blank@01FF", -1},
        {"data where neither the firmware nor the number go", [&] { set_chip_byte(0x100, 0x12); }, loop, 6,
         " serial_unused=7 write=not-blank@0100", -1},
        {"a blank test first looks instead", [&] { set_chip_byte(0x1FF, 0x06); }, blank_first, 6,
         " serial_unused=7 blank=not-blank@01FF write=not-run", -1},
        {"a blank test first: the write has no look of its own", [] {}, blank_first, 0,
         " serial=7 blank=passed write=passed", 0},
        // A single write outside a loop is as it always was: over the same bytes it passes.
        {"outside a loop, no look", [&] { plant_firmware({}); }, {"--write", "fw.hex", "--serial", "1FE:7"}, 0,
         " serial=7 write=passed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        c.plant();
        const Bytes before = chip_memory();
        std::remove(file("serials").c_str());
        std::remove(file("chips.log").c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--log", file("chips.log"), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_->clear_wire();
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        const std::vector<std::string> lines = log_lines(file("chips.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged + " crc_otp="), std::string::npos) << lines[0];
        const std::vector<nlohmann::json> all = events(run.out);
        const nlohmann::json chip = last_of(all, "chip");
        EXPECT_EQ(chip.at("passed"), c.code == 0) << chip;
        EXPECT_EQ(chip.at("serial_used"), c.code == 0) << chip;
        const bool journalled = std::find(c.args.begin(), c.args.end(), "--serial-file") != c.args.end();
        if (journalled) {
            EXPECT_NE(read_text_file(file("serials")).find(c.code == 0 ? "passed 7\n" : "failed 7\n"), std::string::npos);
        }
        if (c.code == 0) {
            if (c.reads > 0) {
                EXPECT_GT(reads_before_the_write(), 0);
                EXPECT_LE(reads_before_the_write(), c.reads);
            } else {
                EXPECT_EQ(reads_before_the_write(), c.reads);
            }
            continue;
        }
        // Not a byte written: the chip is as it was, and the write says why.
        EXPECT_EQ(chip_memory(), before);
        const size_t at = c.logged.find("not-blank@");
        const std::string where = c.logged.substr(at, 14);
        const nlohmann::json result = last_of(all, "result");
        EXPECT_EQ(result.at("result"), "not-blank") << result;
        EXPECT_EQ(result.at("address"), where.substr(10)) << result;
        if (c.logged.find("write=not-blank") != std::string::npos) {
            EXPECT_EQ(reads_before_the_write(), -1);
            EXPECT_NE(run.err.find("write fw.hex: failed: the chip already holds data (" + where + "); nothing was written"),
                      std::string::npos)
                << run.err;
        }
    }
}

// --repeat with the chip left in the socket: the second round finds it written and fails
// it, so one chip is one pass and one number; a new chip then gets the number.
TEST_F(OneChipOneNumber, RepeatWithTheChipLeftInTheSocketCountsItOnce) {
    const std::string log = file("chips.log");
    PtyRun run({"--port", slave(), "--chip", "E02", "--write", "fw.hex", "--serial", "1FE:100", "--repeat", "--log", log});
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 1)) << run.output();
    const Bytes first = chip_memory();
    run.type("\r");  // the same chip again
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 2)) << run.output();
    EXPECT_EQ(chip_memory(), first);  // 101 was not burnt over 100
    reset_chip();
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next chip: Enter, stop: q", 3)) << run.output();
    run.type("q\r");
    EXPECT_EQ(run.finish(), 6);
    EXPECT_NE(run.output().find("chips passed: 2, failed: 1"), std::string::npos) << run.output();
    EXPECT_EQ(first[0x1FF], 100);
    EXPECT_EQ(chip_memory()[0x1FF], 101);
    const std::vector<std::string> lines = log_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" serial=100 write=passed "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" serial_unused=101 write=not-blank@0000 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" serial=101 write=passed "), std::string::npos) << lines[2];
}

// A stop that comes while the last answer of an operation is on its way: the operation
// ends, and every output says the same of the chip and its number. After the last
// operation the chip passed; before a further one it failed, but holds its number.
TEST_F(OneChipOneNumber, AStopInTheLastExchangeAndEveryOutputAgrees) {
    struct Case {
        const char* name;
        std::vector<int> signals;  // sent one after the other while the last answer is late
        std::vector<std::string> operations;
        bool passed;
        std::string logged, journalled;
    };
    // The number in the middle, so that the write's look never reads the late cell.
    uint8_t mid[CODE_BUFFER_SIZE];
    std::memset(mid, 0x5A, sizeof mid);
    mid[0x100] = mid[0x101] = 0xFF;
    write_file(file("mid.hex"), hex_file_of(mid, 0, 0x1FF));
    const Case cases[] = {
        {"after the last operation", {SIGTERM}, {"--write", "mid.hex"}, true, " serial=7 write=passed crc_otp=",
         "passed 7\n"},
        {"before the verify", {SIGTERM}, {"--write", "mid.hex", "--verify", "mid.hex"}, false,
         " serial=7 write=passed verify=stopped crc_otp=", "burnt 7\n"},
        // A second stop while the first is under way changes nothing: the first one ends the run.
        {"a second signal meanwhile", {SIGTERM, SIGINT}, {"--write", "mid.hex"}, true, " serial=7 write=passed crc_otp=",
         "passed 7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        sim::DeviceFaults late;
        late.late_at = 0x1FF;  // the write's last answer
        late.late_ms = 300;  // within the answer's time limit
        set_faults(late);
        std::remove(file("serials").c_str());
        std::remove(file("chips.log").c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--serial", "100:7", "--serial-file",
                                         "serials", "--log", file("chips.log"), "--json"};
        args.insert(args.end(), c.operations.begin(), c.operations.end());
        server_->clear_wire();
        size_t sent_before = 0, signals_sent = 0;
        auto quiet_since = std::chrono::steady_clock::now();
        const ChildRun run = run_torvek(args, [&](pid_t pid) {
            // The program has sent the whole write and waits for the last answer.
            const size_t now = sent().size();
            if (now != sent_before) sent_before = now, quiet_since = std::chrono::steady_clock::now();
            if (signals_sent < c.signals.size() && now > 1000 &&
                std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(60 + 30 * signals_sent))
                kill(pid, c.signals[signals_sent++]);
        });
        set_faults({});
        ASSERT_EQ(signals_sent, c.signals.size());
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
        EXPECT_EQ(WTERMSIG(run.status), c.signals[0]);
        EXPECT_EQ(chip_memory()[0x101], 7);
        const std::vector<std::string> lines = log_lines(file("chips.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_NE(read_text_file(file("serials")).find(c.journalled), std::string::npos) << read_text_file(file("serials"));
        const std::vector<nlohmann::json> all = events(run.out);
        const nlohmann::json chip = last_of(all, "chip");
        EXPECT_EQ(chip.at("passed"), c.passed) << chip;
        EXPECT_EQ(chip.at("serial"), 7) << chip;
        EXPECT_EQ(chip.at("serial_used"), true) << chip;
        const nlohmann::json summary = last_of(all, "summary");
        EXPECT_EQ(summary.at("passed"), c.passed ? 1 : 0) << summary;
        EXPECT_EQ(summary.at("failed"), c.passed ? 0 : 1) << summary;
        EXPECT_EQ(summary.at("exit"), 128 + c.signals[0]) << summary;
        // No operation stopped at an address: none is named, least of all one past the chip.
        EXPECT_NE(run.err.find("torvek: stopped\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("stopped at"), std::string::npos) << run.err;
    }
}

// The log fails at its append (the file-size limit), after a preflight that found it fine:
// the chip's own failure is what the exit code and the summary say; a chip that passed
// is failed for its missing line, and its number is used all the same.
TEST_F(OneChipOneNumber, ALogThatFailsAtItsAppendNeverHidesWhatTheChipDid) {
    struct Case {
        const char* name;
        int stuck;  // a cell that reads back 00h; -1: none
        int code;
        bool serial_used;
        std::string journalled;
    };
    const Case cases[] = {
        {"the chip fails too", 0x10, 6, false, "failed 7\n"},
        {"the chip passed", -1, 4, true, "burnt 7\n"},
    };
    static const rlim_t LOG_SIZE = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        sim::DeviceFaults stuck;
        stuck.stuck_address = c.stuck;
        set_faults(stuck);
        std::remove(file("serials").c_str());
        write_file(file("full.log"), std::string(LOG_SIZE - 1, 'x') + "\n");
        const ChildRun run = run_torvek({"--port", slave(), "--chip", "E02", "--write", "fw.hex", "--serial", "1FE:7",
                                         "--serial-file", "serials", "--log", file("full.log"), "--json"},
                                        {}, [] {
                                            signal(SIGXFSZ, SIG_IGN);
                                            const rlimit limit{LOG_SIZE, LOG_SIZE};
                                            setrlimit(RLIMIT_FSIZE, &limit);
                                        });
        set_faults({});
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        EXPECT_NE(run.err.find("full.log: "), std::string::npos) << run.err;
        EXPECT_EQ(read_text_file(file("full.log")).size(), LOG_SIZE);
        const std::vector<nlohmann::json> all = events(run.out);
        const nlohmann::json chip = last_of(all, "chip");
        EXPECT_EQ(chip.at("passed"), false) << chip;
        EXPECT_EQ(chip.at("serial_used"), c.serial_used) << chip;
        const nlohmann::json summary = last_of(all, "summary");
        EXPECT_EQ(summary.at("failed"), 1) << summary;
        EXPECT_EQ(summary.at("exit"), c.code) << summary;
        EXPECT_NE(read_text_file(file("serials")).find(c.journalled), std::string::npos) << read_text_file(file("serials"));
    }
}

}  // namespace

namespace {

// --- a production line's controls: the firmware's sum and the project ---------------

// The firmware must be the one meant: a wrong sum, or a setting or file against the project,
// is refused before the first byte goes to the chip.
TEST_F(BatchMode, ExpectSumAndProjectRefuseTheWrongFirmwareBeforeAnyByte) {
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x3C, sizeof image);
    mkdir(file("line3").c_str(), 0755);
    mkdir(file("line3/fw").c_str(), 0755);
    write_file(file("line3/fw/board.hex"), hex_file_of(image, 0, 3));  // sum 00F0 over 0000-0003
    image[2] = 0x3D;
    write_file(file("other.hex"), hex_file_of(image, 0, 3));           // sum 00F1
    const std::string project = "firmware = fw/board.hex\nfw_sum = 00F0\nchip = Z86E02\nzone = 0-3\n";
    write_file(file("line3/line3.tvp"), project);
    write_file(file("line3/wrong-sum.tvp"), "firmware = fw/board.hex\nfw_sum = 00F1\nchip = Z86E02\nzone = 0-3\n");
    write_file(file("line3/lost.tvp"), "firmware = fw/none.hex\nfw_sum = 00F0\nchip = Z86E02\nzone = 0-3\n");
    const PreflightCase cases[] = {
        {"the sum expected", {"--chip", "E02", "--zone", "0-3", "--write", "line3/fw/board.hex", "--expect-sum", "F0"}, 0, ""},
        {"another sum", {"--chip", "E02", "--zone", "0-3", "--write", "other.hex", "--expect-sum", "00F0"}, 2,
         "torvek: other.hex: fw_sum 00F1 over the zone 0000-0003, but --expect-sum 00F0: not the firmware expected"},
        {"a verify checked too", {"--chip", "E02", "--zone", "0-3", "--verify", "other.hex", "--expect-sum", "00F0"}, 2,
         "other.hex: fw_sum 00F1"},
        // The project: its firmware beside it, relative to its folder.
        {"the project alone", {"--project", "line3/line3.tvp"}, 0, ""},
        {"its own firmware named again", {"--project", "line3/line3.tvp", "--write", "./line3/fw/board.hex"}, 0, ""},
        {"a setting it fixes", {"--project", "line3/line3.tvp", "--zone", "0-7"}, 2,
         "--zone 0-7 contradicts the project line3/line3.tvp (line 4: zone = 0-3)"},
        {"a sum it fixes", {"--project", "line3/line3.tvp", "--expect-sum", "F1"}, 2, "--expect-sum F1 contradicts"},
        {"another firmware", {"--project", "line3/line3.tvp", "--write", "other.hex"}, 2,
         "--write other.hex contradicts the project line3/line3.tvp, whose firmware is line3/fw/board.hex"},
        {"another verify", {"--project", "line3/line3.tvp", "--verify", "other.hex"}, 2, "--verify other.hex contradicts"},
        {"its firmware changed", {"--project", "line3/wrong-sum.tvp"}, 2,
         "line3/fw/board.hex: fw_sum 00F0 over the zone 0000-0003, but the project line3/wrong-sum.tvp gives 00F1"},
        {"its firmware missing", {"--project", "line3/lost.tvp"}, 4, "line3/fw/none.hex"},
        {"no project there", {"--project", "line3/none.tvp"}, 2, "--project line3/none.tvp: no such regular file"},
        {"a project that is a folder", {"--project", "line3"}, 2, "--project line3: no such regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        server_->clear_wire();
        std::vector<std::string> args = {"--port", slave()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        if (c.code == 0) {
            EXPECT_FALSE(sent().empty());
            EXPECT_EQ(chip_memory()[2], 0x3C);
            continue;
        }
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(server_->wire().empty()) << server_->wire().size() << " bytes on the wire";
    }
}

// An operator's run of a project: what it burns and how the log records it, the project
// named with its own checksum and its series.
TEST_F(BatchMode, AProjectRunBurnsItsFirmwareAndSerialAndLogsItself) {
    start_device(2);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0xFF, sizeof image);
    for (int a = 0x100; a < 0x140; ++a) image[a] = uint8_t(a * 7);
    mkdir(file("line3").c_str(), 0755);
    write_file(file("line3/board.hex"), hex_file_of(image, 0x100, 0x13F));
    unsigned sum = 0;
    for (int a = 0x100; a <= 0x1FF; ++a) sum += image[a];
    char fw_sum[8];
    std::snprintf(fw_sum, sizeof fw_sum, "%04X", sum & 0xFFFF);
    const std::string project = std::string("# line 3\r\n") + "firmware = board.hex\r\nfw_sum = " + fw_sum +
                                "\r\nchip = Z86E08\r\ntopmark = SL186X\r\noptions = low-emi\r\nzone = 100-1FF\r\n"
                                "serial = 1F0:500:5\r\nserial_file = serials\r\noperations = blank, write\r\n"
                                "series = B-07\r\n";
    write_file(file("line3/line3.tvp"), project);
    const ChildRun run =
        run_torvek({"--project", "line3/line3.tvp", "--port", slave(), "--log", file("chips.log"), "--json"});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const std::vector<uint8_t> chip = chip_memory();
    for (int a = 0x100; a < 0x140; ++a) EXPECT_EQ(chip[size_t(a)], image[a]) << a;
    EXPECT_EQ(chip[0x1F0] * 256 + chip[0x1F1], 500);
    EXPECT_NE(read_text_file(file("line3/serials")).find("passed 500"), std::string::npos);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", unsigned(project_crc32(project)));
    const std::vector<std::string> lines = log_lines(file("chips.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(" fw=line3/board.hex fw_sum=") + fw_sum + " project=line3/line3.tvp project_sum=" +
                            crc + " series=B-07 serial=500 blank=passed write=passed"),
              std::string::npos)
        << lines[0];
    // The start event says the same.
    const nlohmann::json start = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    EXPECT_EQ(start.at("event"), "start");
    EXPECT_EQ(start.at("project"),
              nlohmann::json({{"file", "line3/line3.tvp"}, {"project_sum", crc}, {"series", "B-07"}}));
    EXPECT_EQ(start.at("fw_sum"), fw_sum);
}

}  // namespace

namespace {

// The JSON events of a run's standard output, one object a line (throws on a bad line).
std::vector<nlohmann::json> events_in(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    return events;
}

// fw= and fw_sum= (and the start event's) name the file that is burnt: the first --write,
// wherever a --verify of another file stands; only a run without a --write names its --verify.
TEST_F(BatchMode, TheFirmwareIsTheWriteFileWhateverComesFirst) {
    struct Case {
        std::vector<std::string> operations;
        std::string fw, fw_sum;
    };
    const Case cases[] = {
        {{"--verify", "a.hex", "--write", "b.hex"}, "b.hex", "0088"},
        {{"--write", "b.hex", "--verify", "a.hex"}, "b.hex", "0088"},
        {{"--verify", "a.hex", "--write", "b.hex", "--write", "c.hex"}, "b.hex", "0088"},
        {{"--verify", "a.hex", "--verify", "c.hex"}, "a.hex", "0044"},
    };
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    for (const auto& [name, byte] : {std::pair{"a.hex", 0x11}, std::pair{"b.hex", 0x22}, std::pair{"c.hex", 0x33}}) {
        std::memset(image, byte, sizeof image);
        write_file(file(name), hex_file_of(image, 0, 3));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operations[0] + " " + c.operations[1] + " " + c.operations[2]);
        reset_chip();
        const std::string log = file("fw.log");
        std::remove(log.c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--log", log, "--json"};
        args.insert(args.end(), c.operations.begin(), c.operations.end());
        const ChildRun run = run_torvek(args);
        EXPECT_NE(read_text_file(log).find(" fw=" + c.fw + " fw_sum=" + c.fw_sum + " "), std::string::npos)
            << read_text_file(log);
        const nlohmann::json start = events_in(run.out).at(0);
        EXPECT_EQ(start.at("fw"), c.fw);
        EXPECT_EQ(start.at("fw_sum"), c.fw_sum);
    }
}

// Each operation's result in the events is the log's word for it, at the same address.
TEST_F(BatchMode, TheEventsSayWhatTheLogSaysOfEachResult) {
    struct Case {
        const char* name;
        sim::DeviceFaults faults;
        int written;  // a cell already programmed (00h), -1 for a blank chip
        std::vector<std::string> args;
        std::string op, word;  // the log's "op=word"
    };
    auto faults = [](auto set) {
        sim::DeviceFaults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"passed", {}, -1, {"--blank"}, "blank", "passed"},
        {"not blank", {}, 2, {"--blank"}, "blank", "not-blank@0002"},
        {"a byte that does not take", faults([](auto& f) { f.stuck_address = 1; }), -1, {"--write", "fw.hex"}, "write",
         "mismatch@0001"},
        {"the chip is not the file", {}, -1, {"--verify", "fw.hex"}, "verify", "mismatch@0000"},
        {"no connection", faults([](auto& f) { f.silent = true; }), -1, {"--checksum"}, "checksum", "no-contact"},
        {"quiet at an address", faults([](auto& f) { f.stop_at = 3; }), -1, {"--read", "back.hex"}, "read",
         "no-contact@0003"},
        {"option bits", faults([](auto& f) { f.option = sim::OptionFault::wrong_answer; }), -1,
         {"--topmark", "SL1925", "--options", "1", "--write", "fw.hex"}, "write", "option-failed"},
    };
    start_device(0);
    uint8_t image[CODE_BUFFER_SIZE];
    std::memset(image, 0x55, sizeof image);
    write_file(file("fw.hex"), hex_file_of(image, 0, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        set_faults(c.faults);
        if (c.written >= 0) set_chip_byte(c.written, 0x00);
        const std::string log = file("words.log");
        std::remove(log.c_str());
        std::vector<std::string> args = {"--port", slave(), "--chip", "E02", "--zone", "0-3", "--log", log, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        EXPECT_NE(read_text_file(log).find(" " + c.op + "=" + c.word + " "), std::string::npos) << read_text_file(log);
        const size_t at = c.word.find('@');
        const std::string word = c.word.substr(0, at);
        int results = 0;
        for (const nlohmann::json& e : events_in(run.out)) {
            if (e.at("event") != "result") continue;
            ++results;
            EXPECT_EQ(e.at("op"), c.op);
            EXPECT_EQ(e.at("result"), word) << e;
            if (at != std::string::npos) {
                EXPECT_EQ(e.at("address"), c.word.substr(at + 1)) << e;
            }
            if (word == "passed") {
                EXPECT_FALSE(e.contains("address")) << e;
            }
        }
        EXPECT_EQ(results, 1) << run.out;
    }
}

// On the board what went wrong is said below it after the round, once: a station's lines
// are not said again after the next round.
TEST_F(BatchMode, AStationsErrorLinesAreSaidOnlyAfterItsOwnRound) {
    start_device(0);
    sim::DeviceEmulator second_device(0);
    sim::PtyServer second(second_device);
    std::string why;
    ASSERT_TRUE(second.open(why)) << why;
    second.start();
    {
        std::lock_guard<std::mutex> lock(second.mutex());
        second_device.memory()[1] = 0x00;  // not blank
    }
    PtyRun run({"--port", slave(), "--port", second.slave_path(), "--chip", "E02", "--zone", "0-3", "--blank", "--repeat"});
    ASSERT_TRUE(run.wait_for("next round: Enter, stop: q", 1)) << run.output();
    EXPECT_EQ(run.count("OTP memory: 00"), 1) << run.output();
    {
        std::lock_guard<std::mutex> lock(second.mutex());
        second_device.memory()[1] = 0xFF;  // a new blank chip
    }
    run.type("\r");
    ASSERT_TRUE(run.wait_for("next round: Enter, stop: q", 2)) << run.output();
    run.type("q\r");
    EXPECT_EQ(run.finish(), 6) << run.output();
    EXPECT_NE(run.output().find("chips passed: 3, failed: 1"), std::string::npos) << run.output();
    EXPECT_EQ(run.count("OTP memory: 00"), 1) << run.output();
    second.stop();
}

// Once the write has sent the number's cells, the number is in the chip: whatever fails
// after it, the log says serial=, the journal burnt, and the next run never gives it again.
// A failure before the cells leaves it free.
TEST_F(OneChipOneNumber, ANumberTheWriteReachedIsUsedWhateverFailsAfter) {
    uint8_t mid[CODE_BUFFER_SIZE];
    std::memset(mid, 0x5A, sizeof mid);
    mid[0x100] = mid[0x101] = 0xFF;  // the number at 0100
    write_file(file("mid.hex"), hex_file_of(mid, 0, 0x1FF));
    mid[0x10] = 0x42;
    write_file(file("other.hex"), hex_file_of(mid, 0, 0x1FF));
    struct Case {
        const char* name;
        std::function<void(sim::DeviceFaults&)> fault;
        std::vector<std::string> args;  // after the port, chip and serial
        int code;
        std::string logged;
        bool used;
    };
    const Case cases[] = {
        {"the option bits not confirmed", [](auto& f) { f.option = sim::OptionFault::wrong_answer; },
         {"--options", "low-emi", "--write", "mid.hex"}, 5, " serial=7 write=option-failed ", true},
        {"a verify that differs", [](auto&) {}, {"--write", "mid.hex", "--verify", "other.hex"}, 6,
         " serial=7 write=passed verify=mismatch@0010 ", true},
        {"a byte after the number does not take", [](auto& f) { f.stuck_address = 0x150; }, {"--write", "mid.hex"}, 6,
         " serial=7 write=mismatch@0150 ", true},
        {"a byte before it does not take", [](auto& f) { f.stuck_address = 0x20; }, {"--write", "mid.hex"}, 6,
         " serial_unused=7 write=mismatch@0020 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_chip();
        sim::DeviceFaults faults;
        c.fault(faults);
        set_faults(faults);
        std::remove(file("serials").c_str());
        std::remove(file("chips.log").c_str());
        const std::vector<std::string> base = {"--port", slave(), "--chip", "E02", "--serial", "100:7", "--serial-file",
                                               "serials", "--json"};
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--log", file("chips.log")});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_torvek(args);
        set_faults({});
        EXPECT_EQ(run.exit_code(), c.code) << run.err;
        const std::vector<std::string> lines = log_lines(file("chips.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_NE(read_text_file(file("serials")).find(c.used ? "burnt 7\n" : "failed 7\n"), std::string::npos)
            << read_text_file(file("serials"));
        const nlohmann::json chip = last_of(events(run.out), "chip");
        EXPECT_EQ(chip.at("passed"), false) << chip;
        EXPECT_EQ(chip.at("serial_used"), c.used) << chip;
        // The next chip: 7 again only if it never reached the last one.
        reset_chip();
        std::vector<std::string> next = base;
        next.insert(next.end(), {"--write", "mid.hex"});
        const ChildRun again = run_torvek(next);
        EXPECT_EQ(again.exit_code(), 0) << again.err;
        EXPECT_EQ(last_of(events(again.out), "chip").at("serial"), c.used ? 8 : 7);
    }
}

}  // namespace
