// Several programmers at once: the real torvek binary with --port given several times
// against torvek-sim programmers, the JSON events read back by a JSON parser, the log and
// the serial journal, faults on one station, signals, kill -9 and a second run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using nlohmann::json;
const std::string BIN = TORVEK_BINARY_DIR;

std::string bytes_of(int seed, int size = 512) {
    std::string s;
    for (int a = 0; a < size; ++a) s += char((a * seed + seed / 3) & 0xFF);
    return s;
}

// 512 bytes with 0E-0F left FFh for the serial number.
std::string firmware(int seed) {
    std::string s = bytes_of(seed);
    s[0x0E] = s[0x0F] = '\xFF';
    return s;
}

std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));  // throws on a bad line
    return events;
}

std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> picked;
    for (const json& e : events)
        if (e.at("event") == kind) picked.push_back(e);
    return picked;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One emulator process per station, so that each can have faults of its own.
struct Bench {
    TempDir dir;
    std::vector<std::unique_ptr<Process>> sims;
    std::vector<std::string> ports;
    std::vector<int> numbers;  // each station's programmer: its link and image
    int made = 0;

    void add_station(std::vector<std::string> faults = {}) {
        numbers.push_back(++made);
        const std::string n = std::to_string(made);
        std::vector<std::string> args = {BIN + "/torvek-sim", "--chip", "Z86E02", "--link", dir.file("com" + n),
                                         "--image", dir.file("chip" + n)};
        args.insert(args.end(), faults.begin(), faults.end());
        sims.push_back(std::make_unique<Process>(dir, "sim" + n, args));
        ASSERT_TRUE(wait_for_link(dir.file("com" + n)));
        ports.push_back(dir.file("com" + n));
    }
    std::vector<std::string> torvek_args(const std::vector<std::string>& rest) const {
        std::vector<std::string> args = {BIN + "/torvek"};
        for (const auto& p : ports) args.insert(args.end(), {"--port", p});
        args.insert(args.end(), {"--chip", "Z86E02"});
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    // The chip in the programmer of station S (1, 2 ...); "" before anything was written.
    // The emulators save their images when a connection ends: stopped, each has.
    void stop_sims() {
        for (auto& sim : sims) sim->stop();
    }
    std::string chip(int station) const {
        return dir.read("chip" + std::to_string(numbers[size_t(station - 1)])).substr(0, 512);
    }
};

TEST(Gang, EveryStationWritesItsChipAndTheEventsSayWhatHappened) {
    Bench bench;
    for (int i = 0; i < 3; ++i) bench.add_station();
    bench.dir.write("fw.bin", firmware(7));
    Process run(bench.dir, "run",
                bench.torvek_args({"--blank", "--write", bench.dir.file("fw.bin"), "--serial", "E:100", "--json",
                                   "--log", bench.dir.file("log")}));
    ASSERT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");

    const std::vector<json> events = events_of(bench.dir.read("run.out"));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().at("event"), "start");
    EXPECT_EQ(events.front().at("ports"), json(bench.ports));
    EXPECT_EQ(events.front().at("chip"), "Z86E02");
    EXPECT_EQ(events.front().at("zone"), "0000-01FF");
    EXPECT_EQ(events.front().at("operations"), json({"blank", "write"}));
    json summary = events.back();
    summary.erase("time");
    EXPECT_EQ(summary, json({{"event", "summary"}, {"passed", 3}, {"failed", 0}, {"exit", 0}}));

    std::map<std::string, int> results_per_port;
    for (const json& r : of_kind(events, "result")) {
        EXPECT_EQ(r.at("result"), "passed") << r;
        EXPECT_FALSE(r.contains("address")) << r;
        EXPECT_GE(r.at("seconds").get<double>(), 0);
        ++results_per_port[r.at("port")];
    }
    for (const auto& p : bench.ports) EXPECT_EQ(results_per_port[p], 2) << p;
    for (const json& p : of_kind(events, "progress")) {
        EXPECT_LE(p.at("done").get<int>(), p.at("total").get<int>());
        EXPECT_EQ(p.at("total"), 512);
    }

    // Stations get their numbers in port order; each chip holds its own.
    bench.stop_sims();
    const std::vector<json> chips = of_kind(events, "chip");
    ASSERT_EQ(chips.size(), 3u);
    std::set<int> serials;
    for (size_t i = 0; i < chips.size(); ++i) {
        const json& c = chips[i];
        EXPECT_TRUE(c.at("passed").get<bool>());
        EXPECT_EQ(c.at("round"), 1);
        const int station = int(std::find(bench.ports.begin(), bench.ports.end(), c.at("port").get<std::string>()) -
                                bench.ports.begin());
        ASSERT_LT(station, 3);
        EXPECT_EQ(c.at("serial"), 100 + station) << c;
        serials.insert(c.at("serial").get<int>());
        const std::string image = bench.chip(station + 1);
        EXPECT_EQ(uint8_t(image[0x0E]) * 256 + uint8_t(image[0x0F]), 100 + station);
        EXPECT_EQ(image.substr(0x10), firmware(7).substr(0x10));
        EXPECT_EQ(c.at("crc_otp").get<std::string>().size(), 4u);
    }
    EXPECT_EQ(serials.size(), 3u);

    // One whole line per chip and station, port first.
    const std::vector<std::string> log = lines_of(bench.dir.read("log"));
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& line : log) {
        EXPECT_EQ(line.rfind("port=", 0), 0u) << line;
        EXPECT_NE(line.find(" blank=passed write=passed"), std::string::npos) << line;
    }
}

// A failing station never stops the others. Its number is given again only when its write
// failed before the number's cells (0E-0F); once they were sent, the number is in the chip
// and is never given again, whatever failed after them.
TEST(Gang, AFailingStationNeverStopsTheOthersAndItsNumberIsGivenAgainOnlyIfNeverWritten) {
    Bench bench;
    bench.add_station();
    bench.add_station({"--vanish-at", "0x08"});   // contact lost before the number's cells
    bench.add_station({"--stuck", "0x05=0x00"});  // a byte before them does not take
    bench.add_station({"--vanish-at", "0x40"});   // ... after them
    bench.add_station({"--stuck", "0x30=0x00"});
    bench.dir.write("fw.bin", firmware(9));
    Process run(bench.dir, "run",
                bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:100", "--serial-file",
                                   bench.dir.file("serials"), "--json", "--log", bench.dir.file("log")}));
    // The first failing station in port order gives the exit code: lost contact.
    EXPECT_EQ(run.wait_exit(), 5) << bench.dir.read("run.err");

    const std::vector<json> events = events_of(bench.dir.read("run.out"));
    std::map<std::string, json> result, chip;
    for (const json& r : of_kind(events, "result")) result[r.at("port")] = r;
    for (const json& c : of_kind(events, "chip")) chip[c.at("port")] = c;
    struct Expected {
        const char* result;
        const char* address;
        int serial;
        bool used;
        std::string journal, logged;
    };
    const Expected expected[] = {
        {"passed", nullptr, 100, true, "passed 100\n", " serial=100 write=passed "},
        {"no-contact", "0008", 101, false, "failed 101\n", " serial_unused=101 write=no-contact@0008 "},
        {"mismatch", "0005", 102, false, "failed 102\n", " serial_unused=102 write=mismatch@0005 "},
        {"no-contact", "0040", 103, true, "burnt 103\n", " serial=103 write=no-contact@0040 "},
        {"mismatch", "0030", 104, true, "burnt 104\n", " serial=104 write=mismatch@0030 "},
    };
    const std::string journal = bench.dir.read("serials");
    const std::string log = bench.dir.read("log");
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        const std::string& port = bench.ports[i];
        SCOPED_TRACE(port);
        EXPECT_EQ(result[port].at("result"), e.result) << result[port];
        if (e.address) {
            EXPECT_EQ(result[port].at("address"), e.address) << result[port];
        }
        EXPECT_EQ(chip[port].at("passed"), i == 0) << chip[port];
        EXPECT_EQ(chip[port].at("serial"), e.serial) << chip[port];
        EXPECT_EQ(chip[port].at("serial_used"), e.used) << chip[port];
        if (i > 0) {
            EXPECT_EQ(chip[port].at("crc_otp"), nullptr) << chip[port];
        }
        EXPECT_NE(journal.find(e.journal), std::string::npos) << journal;
        EXPECT_NE(log.find(e.logged), std::string::npos) << log;
    }
    EXPECT_EQ(events.back().at("passed"), 1);
    EXPECT_EQ(events.back().at("failed"), 4);
    EXPECT_EQ(events.back().at("exit"), 5);
    bench.stop_sims();
    EXPECT_EQ(bench.chip(1).substr(0x10), firmware(9).substr(0x10));
    EXPECT_EQ(uint8_t(bench.chip(4)[0x0F]), 103);  // the number is in the chip that lost contact

    // The next run goes on from the journal: 101 and 102 again, never 103 or 104.
    bench.sims.clear();
    bench.ports.clear();
    bench.numbers.clear();
    for (int i = 0; i < 3; ++i) bench.add_station();
    Process again(bench.dir, "again",
                  bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:1", "--serial-file",
                                     bench.dir.file("serials"), "--json"}));
    EXPECT_EQ(again.wait_exit(), 0) << bench.dir.read("again.err");
    std::set<int> serials;
    for (const json& c : of_kind(events_of(bench.dir.read("again.out")), "chip")) serials.insert(c.at("serial").get<int>());
    EXPECT_EQ(serials, (std::set<int>{101, 102, 105}));
}

TEST(Gang, ASecondRunOnTheSameSerialFileIsRefused) {
    Bench bench;
    bench.add_station({"--line-timing"});
    bench.add_station();
    bench.dir.write("fw.bin", firmware(3));
    Process first(bench.dir, "first",
                  {BIN + "/torvek", "--port", bench.ports[0], "--chip", "Z86E02", "--write", bench.dir.file("fw.bin"),
                   "--serial", "E:1", "--serial-file", bench.dir.file("serials")});
    for (int i = 0; i < 300 && bench.dir.read("serials").find("issued") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Process second(bench.dir, "second",
                   {BIN + "/torvek", "--port", bench.ports[1], "--chip", "Z86E02", "--write", bench.dir.file("fw.bin"),
                    "--serial", "E:1", "--serial-file", bench.dir.file("serials")});
    EXPECT_EQ(second.wait_exit(), 2) << bench.dir.read("second.err");
    EXPECT_EQ(first.wait_exit(), 0) << bench.dir.read("first.err");
    bench.stop_sims();
    const std::string untouched = bench.chip(2);  // the refused run touched no chip
    EXPECT_TRUE(untouched.empty() || untouched == std::string(512, '\xFF'));
}

// kill -9 in the middle of a journalled run of several stations, then a second run: no two
// passed chips ever share a number, and the lost numbers are reported once as unknown.
TEST(Gang, KilledMidRunTheNextRunNeverGivesALostNumberAgain) {
    Bench bench;
    for (int i = 0; i < 2; ++i) bench.add_station({"--line-timing"});
    bench.dir.write("fw.bin", firmware(5));
    {
        Process run(bench.dir, "run",
                    bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:500", "--serial-file",
                                       bench.dir.file("serials"), "--log", bench.dir.file("log")}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both chips under way
        kill(run.pid, SIGKILL);
        EXPECT_EQ(run.wait_exit(), 128 + SIGKILL);
    }
    Process again(bench.dir, "again",
                  bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:500", "--serial-file",
                                     bench.dir.file("serials"), "--json", "--log", bench.dir.file("log")}));
    // The chips were half written: the second run fails them, but gives them fresh numbers.
    again.wait_exit();
    const std::string err = bench.dir.read("again.err");
    EXPECT_NE(err.find("500"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown"), std::string::npos) << err;
    const std::string log = bench.dir.read("log");
    // Each names the station (and host) that had it, so the operator knows which chip to check.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(500 + i), port = bench.ports[size_t(i)];
        const size_t at = log.find("serial_unknown=" + n + " host=" + host + " result=unknown\n");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.rfind("port=" + port + " time=", at), log.rfind("port=", at)) << log;
        EXPECT_NE(err.find("serial number " + n + ": an earlier run gave it to the chip on " + port + " (host " + host + ")"),
                  std::string::npos)
            << err;
    }
    const std::vector<json> again_events = events_of(bench.dir.read("again.out"));
    for (const json& c : of_kind(again_events, "chip")) {
        EXPECT_NE(c.at("serial"), 500) << c;
        EXPECT_NE(c.at("serial"), 501) << c;
    }
    // The events say it too, each number once, after the start.
    std::set<int> unknown;
    for (const json& u : of_kind(again_events, "serial_unknown")) {
        EXPECT_TRUE(unknown.insert(u.at("serial").get<int>()).second) << u;
        EXPECT_EQ(u.at("station"), bench.ports[size_t(u.at("serial").get<int>() - 500)]) << u;
        EXPECT_EQ(u.at("host"), host) << u;
    }
    EXPECT_EQ(unknown, (std::set<int>{500, 501}));
    EXPECT_EQ(again_events.front().at("event"), "start");
    // A third run reports nothing unknown again.
    Process third(bench.dir, "third",
                  bench.torvek_args({"--blank", "--serial", "E:500", "--serial-file", bench.dir.file("serials")}));
    third.wait_exit();
    EXPECT_EQ(bench.dir.read("third.err").find("unknown"), std::string::npos) << bench.dir.read("third.err");
}

TEST(Gang, SigtermStopsEveryStationAfterItsExchangeAndLogsEach) {
    Bench bench;
    for (int i = 0; i < 3; ++i) bench.add_station({"--line-timing"});
    bench.dir.write("fw.bin", firmware(11));
    Process run(bench.dir, "run",
                bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:1", "--serial-file",
                                   bench.dir.file("serials"), "--json", "--log", bench.dir.file("log")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait_exit(), 128 + SIGTERM) << bench.dir.read("run.err");
    // Each stopped chip's number is used when the write had sent its cells (0E-0F), and free
    // again when it had not: the log and the journal say the same of each.
    const std::vector<std::string> log = lines_of(bench.dir.read("log"));
    EXPECT_EQ(log.size(), 3u);
    const std::string journal = bench.dir.read("serials");
    for (const std::string& line : log) {
        const size_t at = line.find("write=stopped@");
        ASSERT_NE(at, std::string::npos) << line;
        const bool written = std::stoi(line.substr(at + 14, 4), nullptr, 16) > 0x0E;
        const size_t field = line.find(written ? " serial=" : " serial_unused=");
        ASSERT_NE(field, std::string::npos) << line;
        const std::string n = line.substr(line.find('=', field) + 1, 1);
        EXPECT_NE(journal.find((written ? "burnt " : "failed ") + n + "\n"), std::string::npos) << journal << line;
    }
    size_t stopped = 0;
    for (const json& r : of_kind(events_of(bench.dir.read("run.out")), "result")) stopped += r.at("result") == "stopped";
    EXPECT_EQ(stopped, 3u);
}

TEST(Gang, RoundsWithRepeatGiveEveryStationANewChipEachRound) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    bench.dir.write("fw.bin", firmware(4));
    Process run(bench.dir, "run",
                bench.torvek_args({"--blank", "--write", bench.dir.file("fw.bin"), "--serial", "E:10", "--repeat",
                                   "--json"}),
                {}, true);
    // Round 1, then new blank chips in both programmers, round 2, then stop.
    for (int i = 0; i < 500 && bench.dir.read("run.err").find("next round: Enter, stop: q") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int s = 1; s <= 2; ++s) {
        kill(bench.sims[size_t(s - 1)]->pid, SIGUSR1);
        for (int i = 0; i < 300 && bench.chip(s) != std::string(512, '\xFF'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.type("\n");
    for (int i = 0; i < 500; ++i) {
        const std::string err = bench.dir.read("run.err");
        if (err.find("next round") != err.rfind("next round")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.type("q\n");
    EXPECT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");
    const std::vector<json> events = events_of(bench.dir.read("run.out"));
    const std::vector<json> chips = of_kind(events, "chip");
    ASSERT_EQ(chips.size(), 4u);
    std::set<int> serials;
    for (const json& c : chips) {
        EXPECT_TRUE(c.at("passed").get<bool>()) << c;
        serials.insert(c.at("serial").get<int>());
    }
    EXPECT_EQ(serials, (std::set<int>{10, 11, 12, 13}));
    EXPECT_EQ(chips[2].at("round"), 2);
    EXPECT_EQ(events.back().at("passed"), 4);
    const std::string err = bench.dir.read("run.err");
    EXPECT_NE(err.find("chips passed: 4, failed: 0"), std::string::npos) << err;
}

// A process that has ended, or is a zombie nobody reaps, is gone for this test.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t state = line.rfind(')');
        if (state != std::string::npos && line.compare(state, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A torvek that ends at its preflight leaves no reader for the answer typed to it: the test
// goes on (no SIGPIPE) and its emulators are stopped with it. A test process that dies
// outright (a crash, a time limit) takes its emulators with it.
TEST(Gang, EmulatorsEndWithTheirTestWhateverEndsIt) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    Process run(bench.dir, "run", bench.torvek_args({"--write", bench.dir.file("no-such.bin"), "--repeat"}), {}, true);
    EXPECT_EQ(run.wait_exit(), 4) << bench.dir.read("run.err");
    EXPECT_FALSE(run.type("\n"));
    EXPECT_FALSE(run.type("q\n"));

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    if (test == 0) {
        close(report[0]);
        Bench doomed;
        doomed.add_station();
        const pid_t sim = doomed.sims[0]->pid;
        const std::string folder = doomed.dir.path.string();
        if (write(report[1], &sim, sizeof sim) != sizeof sim ||
            write(report[1], folder.data(), folder.size()) != ssize_t(folder.size()))
            _exit(1);
        raise(SIGKILL);  // no destructor runs
    }
    close(report[1]);
    pid_t sim = -1;
    const bool told = read(report[0], &sim, sizeof sim) == sizeof sim;
    char folder[4096] = {};
    const ssize_t n = read(report[0], folder, sizeof folder - 1);
    close(report[0]);
    waitpid(test, nullptr, 0);
    // The dead test's folder is this one's to remove.
    if (n > 0 && std::string(folder).find("/torvek-test-") != std::string::npos) std::filesystem::remove_all(folder);
    ASSERT_TRUE(told);
    EXPECT_TRUE(process_gone(sim)) << "torvek-sim " << sim << " outlived its test";
    if (!process_gone(sim)) kill(sim, SIGKILL);
}

}  // namespace

namespace {

TEST(Gang, AProgrammerUnpluggedSilentOrNoisyFailsItsStationAlone) {
    Bench bench;
    bench.add_station({"--line-timing"});
    bench.add_station({"--line-timing"});
    bench.add_station({"--silent"});
    bench.add_station({"--random-seed", "7", "--random-rate", "0.05", "--random-kinds", "flip"});
    bench.dir.write("fw.bin", firmware(6));
    Process run(bench.dir, "run",
                bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:1", "--json", "--log",
                                   bench.dir.file("log")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bench.sims[1]->stop();  // the second programmer is unplugged mid-write
    EXPECT_EQ(run.wait_exit(), 5) << bench.dir.read("run.err");
    std::map<std::string, json> result;
    for (const json& r : of_kind(events_of(bench.dir.read("run.out")), "result")) result[r.at("port")] = r;
    EXPECT_EQ(result[bench.ports[0]].at("result"), "passed");
    EXPECT_EQ(result[bench.ports[1]].at("result"), "no-contact");
    EXPECT_GT(std::stoi(result[bench.ports[1]].at("address").get<std::string>(), nullptr, 16), 0);
    EXPECT_EQ(result[bench.ports[2]].at("result"), "no-contact");
    EXPECT_EQ(result[bench.ports[2]].at("address"), "0000");
    EXPECT_EQ(result[bench.ports[3]].at("result"), "mismatch");  // a bit flipped on the way back
    const std::string log = bench.dir.read("log");
    EXPECT_NE(log.find(" serial=1 write=passed"), std::string::npos) << log;
    // Unplugged after the number's cells (0E-0F) had gone out, the number is in that chip.
    const bool written = std::stoi(result[bench.ports[1]].at("address").get<std::string>(), nullptr, 16) >= 0x0E;
    EXPECT_NE(log.find(written ? " serial=2 write=no-contact@" : " serial_unused=2 write=no-contact@"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" serial_unused=3 write=no-contact "), std::string::npos) << log;
}

TEST(Gang, EachStationReadsIntoItsOwnFileAndNamesItsChecksum) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    bench.dir.write("a.bin", firmware(2));
    bench.dir.write("b.bin", firmware(8));
    for (int s = 0; s < 2; ++s) {
        Process w(bench.dir, "w", {BIN + "/torvek", "--port", bench.ports[size_t(s)], "--chip", "Z86E02", "--write",
                                   bench.dir.file(s == 0 ? "a.bin" : "b.bin")});
        ASSERT_EQ(w.wait_exit(), 0) << bench.dir.read("w.err");
    }
    Process run(bench.dir, "run", bench.torvek_args({"--read", bench.dir.file("back.bin"), "--checksum"}));
    ASSERT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");
    EXPECT_EQ(bench.dir.read("back-1.bin"), firmware(2));
    EXPECT_EQ(bench.dir.read("back-2.bin"), firmware(8));
    const std::vector<std::string> out = lines_of(bench.dir.read("run.out"));
    ASSERT_EQ(out.size(), 2u);
    std::set<std::string> ports;
    for (const std::string& l : out) {
        ports.insert(l.substr(0, l.find(' ')));
        EXPECT_EQ(l.size() - l.find(' '), 5u) << l;  // " XXXX"
    }
    EXPECT_EQ(ports, std::set<std::string>(bench.ports.begin(), bench.ports.end()));
}

// Each station's read-back file is one more output: as the stations name them
// (back-1.hex, back-2.hex) none may be the journal, the log or another read-back, under
// any name; the run is refused before any chip and every file stays as it was.
TEST(Gang, TheStationsReadBackFilesAreComparedWithEveryOtherFile) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    bench.dir.write("fw.bin", firmware(3));
    const std::string journal = "torvek serial journal 1\n", log = "an old log line\n";
    bench.dir.write("back-1.hex", journal);
    bench.dir.write("back-2.hex", log);
    ASSERT_EQ(symlink("back-2.hex", bench.dir.file("other-2.hex").c_str()), 0);
    const std::string write_serial[] = {"--write", bench.dir.file("fw.bin"), "--serial", "E:1"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"the journal and the log",
         {"--serial-file", bench.dir.file("back-1.hex"), "--log", bench.dir.file("back-2.hex"), "--read",
          bench.dir.file("back.hex")},
         "--log " + bench.dir.file("back-2.hex") + " is also the file of --read " + bench.dir.file("back.hex") +
             " (station 2: " + bench.dir.file("back-2.hex") + ")"},
        {"another read-back, through a link",
         {"--read", bench.dir.file("back.hex"), "--read", bench.dir.file("other.hex")},
         "--read " + bench.dir.file("other.hex") + " (station 2: " + bench.dir.file("other-2.hex") +
             ") is also the file of --read " + bench.dir.file("back.hex") + " (station 2: "},
        {"the firmware, by the name of station 1's read-back",
         {"--write", bench.dir.file("fw-1.bin"), "--read", bench.dir.file("fw.bin")},
         "--read " + bench.dir.file("fw.bin") + " (station 1: " + bench.dir.file("fw-1.bin") +
             ") is also the file of --write " + bench.dir.file("fw-1.bin")},
    };
    bench.dir.write("fw-1.bin", firmware(4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args(std::begin(write_serial), std::end(write_serial));
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(bench.dir, "run", bench.torvek_args(args));
        EXPECT_EQ(run.wait_exit(), 2) << bench.dir.read("run.err");
        EXPECT_NE(bench.dir.read("run.err").find(c.error), std::string::npos) << bench.dir.read("run.err");
    }
    EXPECT_EQ(bench.dir.read("back-1.hex"), journal);
    EXPECT_EQ(bench.dir.read("back-2.hex"), log);
    EXPECT_EQ(bench.dir.read("fw-1.bin"), firmware(4));
    bench.stop_sims();
    EXPECT_EQ(bench.chip(1), "") << "no chip was touched";
}

}  // namespace

namespace {

// A chip that passed every operation holds its number even when the run then fails it (its
// checksum line could not be written): the number is never given to another chip.
TEST(Gang, ANumberBurntIntoAGoodChipIsUsedUpWhateverFailsAfter) {
    Bench bench;
    bench.add_station();
    bench.dir.write("fw.bin", firmware(12));
    ASSERT_EQ(symlink("/dev/full", bench.dir.file("full.out").c_str()), 0);
    const std::vector<std::string> args = bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--checksum",
                                                             "--serial", "E:50", "--serial-file",
                                                             bench.dir.file("serials"), "--log", bench.dir.file("log")});
    Process full(bench.dir, "full", args);
    EXPECT_EQ(full.wait_exit(), 4) << bench.dir.read("full.err");
    // Counted failed, the chip holds its number all the same: burnt, never given again.
    EXPECT_NE(bench.dir.read("serials").find("burnt 50\n"), std::string::npos) << bench.dir.read("serials");
    EXPECT_NE(bench.dir.read("log").find(" serial=50 write=passed checksum=passed,output-error"), std::string::npos)
        << bench.dir.read("log");
    Process next(bench.dir, "next",
                 bench.torvek_args({"--write", bench.dir.file("fw.bin"), "--serial", "E:50", "--serial-file",
                                    bench.dir.file("serials")}));
    next.wait_exit();  // the chip of 50 is still in the socket: not blank, which does not matter here
    EXPECT_NE(bench.dir.read("serials").find("issued 51 port="), std::string::npos) << bench.dir.read("serials");
}

}  // namespace

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Answers the run's round prompts: Enter after each of the first ROUNDS, then q; each
// answer only once that round's prompt is there, none once the run has ended (its JSON
// summary is out).
void answer_rounds(const Bench& bench, const Process& run, const std::string& name, int rounds) {
    for (int round = 1; round <= rounds + 1; ++round) {
        auto asked = [&] { return count_of(bench.dir.read(name + ".err"), "next round: Enter") >= size_t(round); };
        auto ended = [&] { return bench.dir.read(name + ".out").find("\"summary\"") != std::string::npos; };
        for (int i = 0; i < 1000 && !asked() && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!asked()) return;
        run.type(round <= rounds ? "\n" : "q\n");
    }
}

std::map<int, std::vector<std::string>> chips_per_round(const std::vector<json>& events) {
    std::map<int, std::vector<std::string>> rounds;
    for (const json& c : of_kind(events, "chip")) rounds[c.at("round").get<int>()].push_back(c.at("port"));
    return rounds;
}

// Blank tests round after round: the chips stay blank, so no chip needs changing. The
// second programmer's chip reads 00 at 0020 and fails every time.
TEST(Gang, AStationThatFailsNChipsInARowLeavesTheRunAndTheOthersGoOn) {
    Bench bench;
    bench.add_station();
    bench.add_station({"--stuck", "0x20=0x00"});
    Process run(bench.dir, "run", bench.torvek_args({"--blank", "--repeat", "--max-failures", "2", "--json"}), {}, true);
    answer_rounds(bench, run, "run", 2);
    // With --repeat, 0 only when every chip passed: the failed chips give their code.
    EXPECT_EQ(run.wait_exit(), 6) << bench.dir.read("run.err");
    const std::string err = bench.dir.read("run.err");
    EXPECT_EQ(count_of(err, bench.ports[1] + ": taken out of the run: failed chips in a row: 2 (--max-failures 2)"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "taken out"), 1u) << err;
    const std::vector<json> events = events_of(bench.dir.read("run.out"));
    const auto rounds = chips_per_round(events);
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds.at(1).size(), 2u);
    EXPECT_EQ(rounds.at(2).size(), 2u);
    EXPECT_EQ(rounds.at(3), std::vector<std::string>{bench.ports[0]});  // the other station goes on alone
    EXPECT_EQ(events.back().at("passed"), 3);
    EXPECT_EQ(events.back().at("failed"), 2);
}

TEST(Gang, WhenEveryStationIsOutTheRunStopsWithoutAskingAgain) {
    Bench bench;
    bench.add_station({"--stuck", "0x20=0x00"});
    bench.add_station({"--stuck", "0x30=0x00"});
    Process run(bench.dir, "run", bench.torvek_args({"--blank", "--repeat", "--max-failures=1", "--json"}), {}, true);
    EXPECT_EQ(run.wait_exit(), 6) << bench.dir.read("run.err");
    const std::string err = bench.dir.read("run.err");
    EXPECT_EQ(count_of(err, "next round"), 0u) << err;
    EXPECT_EQ(count_of(err, "taken out of the run"), 2u) << err;
    EXPECT_NE(err.find("every station is out of the run"), std::string::npos) << err;
    EXPECT_EQ(of_kind(events_of(bench.dir.read("run.out")), "chip").size(), 2u);
}

// Half the chips pass: under 60 % stops the run once 4 chips were tried; 50 % is not under 50 %.
TEST(Gang, StopYieldEndsTheRunOnceEnoughChipsWereTriedAndTooFewPassed) {
    struct Case {
        const char* yield;
        size_t rounds;  // the rounds run (each answered with Enter until then)
        bool stopped;
    };
    const Case cases[] = {{"60:4", 2, true}, {"50:4", 3, false}, {"100:1", 1, true}, {"75", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yield);
        Bench bench;
        bench.add_station();
        bench.add_station({"--stuck", "0x20=0x00"});
        Process run(bench.dir, "run", bench.torvek_args({"--blank", "--repeat", "--stop-yield", c.yield, "--json"}), {},
                    true);
        answer_rounds(bench, run, "run", int(c.rounds) - 1);
        EXPECT_EQ(run.wait_exit(), 6) << bench.dir.read("run.err");
        const std::string err = bench.dir.read("run.err");
        EXPECT_EQ(chips_per_round(events_of(bench.dir.read("run.out"))).size(), c.rounds) << err;
        const std::string percent = std::string(c.yield).substr(0, std::string(c.yield).find(':'));
        const std::string said = "yield 50% (" + std::to_string(c.rounds) + " of " + std::to_string(2 * c.rounds) +
                                 " chips passed) is under --stop-yield " + percent + "%: the run stops";
        EXPECT_EQ(err.find(said) != std::string::npos, c.stopped) << err;
        if (c.stopped) {
            EXPECT_EQ(count_of(err, "next round"), c.rounds - 1) << err;
        }
    }
}

}  // namespace

namespace {

bool is_event_time(const std::string& t) {
    // 2027-01-02T15:04:05.123Z
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
        t[23] != 'Z')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// The start event says what the run burns and where; every event has its time, in order.
TEST(Gang, TheStartEventSaysWhatTheRunBurnsAndEveryEventHasItsTime) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    bench.dir.write("fw.bin", firmware(3));
    // Through a link of its own: the event names the port as given, and what it leads to.
    ASSERT_EQ(symlink(bench.ports[1].c_str(), bench.dir.file("second").c_str()), 0);
    Process run(bench.dir, "run",
                {BIN + "/torvek", "--port", bench.ports[0], "--port", bench.dir.file("second"), "--chip", "Z86E02",
                 "--topmark", "SL1925", "--options", "rc-oscillator,low-emi", "--write", bench.dir.file("fw.bin"),
                 "--serial", "E:300:2", "--serial-file", bench.dir.file("serials"), "--json"});
    ASSERT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");
    const std::vector<json> events = events_of(bench.dir.read("run.out"));
    ASSERT_FALSE(events.empty());
    const json& start = events.front();
    EXPECT_EQ(start.at("event"), "start");
    EXPECT_EQ(start.at("version").get<std::string>().empty(), false);
    EXPECT_EQ(start.at("ports"), json({bench.ports[0], bench.dir.file("second")}));
    // Both links lead to the emulators' ttys.
    EXPECT_EQ(start.at("ports_resolved"), json({std::filesystem::canonical(bench.ports[0]).string(),
                                                std::filesystem::canonical(bench.ports[1]).string()}));
    EXPECT_EQ(start.at("usb_serials"), json({nullptr, nullptr}));
    EXPECT_EQ(start.at("chip"), "Z86E02");
    EXPECT_EQ(start.at("topmark"), "SL1925");
    EXPECT_EQ(start.at("options"), "22");
    EXPECT_EQ(start.at("zone"), "0000-01FF");
    EXPECT_EQ(start.at("fw"), bench.dir.file("fw.bin"));
    uint16_t sum = 0;
    for (char c : firmware(3)) sum = uint16_t(sum + uint8_t(c));
    char sum_text[8];
    std::snprintf(sum_text, sizeof sum_text, "%04X", sum);
    EXPECT_EQ(start.at("fw_sum"), sum_text);
    EXPECT_EQ(start.at("serial"),
              json({{"address", "000E"}, {"start", 300}, {"step", 2}, {"file", bench.dir.file("serials")}}));

    std::string previous;
    for (const json& e : events) {
        const std::string t = e.at("time");
        EXPECT_TRUE(is_event_time(t)) << e;
        EXPECT_LE(previous, t) << e;  // the lines are in the order of their times
        previous = t;
        if (e.contains("port")) {
            EXPECT_TRUE(e.at("port") == bench.ports[0] || e.at("port") == bench.dir.file("second")) << e;
        }
    }
    const std::vector<json> chips = of_kind(events, "chip");
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_EQ(chips[0].at("serial").get<int>() + chips[1].at("serial").get<int>(), 300 + 302);
}

// Without a file of its own, a run has no fw and fw_sum, and no serial scheme.
TEST(Gang, TheStartEventOfARunWithoutAFile) {
    Bench bench;
    bench.add_station();
    Process run(bench.dir, "run", bench.torvek_args({"--blank", "--json"}));
    ASSERT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");
    const json start = events_of(bench.dir.read("run.out")).at(0);
    EXPECT_EQ(start.at("fw"), nullptr);
    EXPECT_EQ(start.at("fw_sum"), nullptr);
    EXPECT_EQ(start.at("serial"), nullptr);
    EXPECT_EQ(start.at("topmark"), "STANDARD");
    EXPECT_EQ(start.at("options"), "00");
}

// Every operation that passes ends with a progress event of the whole zone.
TEST(Gang, EachPassedOperationsLastProgressIsTheWholeZone) {
    Bench bench;
    bench.add_station();
    bench.add_station();
    bench.dir.write("fw.bin", firmware(5));
    Process run(bench.dir, "run",
                bench.torvek_args({"--blank", "--write", bench.dir.file("fw.bin"), "--verify",
                                   bench.dir.file("fw.bin"), "--read", bench.dir.file("back.bin"), "--checksum",
                                   "--json"}));
    ASSERT_EQ(run.wait_exit(), 0) << bench.dir.read("run.err");
    std::map<std::string, json> last;  // port + op: its last progress event
    size_t results = 0;
    for (const json& e : events_of(bench.dir.read("run.out"))) {
        if (e.at("event") == "progress") last[e.at("port").get<std::string>() + " " + e.at("op").get<std::string>()] = e;
        if (e.at("event") != "result") continue;
        ++results;
        const std::string key = e.at("port").get<std::string>() + " " + e.at("op").get<std::string>();
        ASSERT_TRUE(last.count(key)) << e;
        EXPECT_EQ(last[key].at("done"), 512) << key;
        EXPECT_EQ(last[key].at("total"), 512) << key;
        last.erase(key);
    }
    EXPECT_EQ(results, 10u);
}

// A stop signal while the run waits for the next chip: the summary's exit is the process's.
TEST(Gang, AStopAtTheRepeatPromptGivesTheSummaryTheSignalsExit) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Bench bench;
        bench.add_station();
        Process run(bench.dir, "run", bench.torvek_args({"--zone", "0-F", "--blank", "--repeat", "--json"}), {}, true);
        for (int i = 0; i < 500 && bench.dir.read("run.err").find("next chip: Enter, stop: q") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(bench.dir.read("run.err").find("next chip"), std::string::npos) << bench.dir.read("run.err");
        kill(run.pid, sig);
        EXPECT_EQ(run.wait_exit(), 128 + sig) << bench.dir.read("run.err");
        const json summary = events_of(bench.dir.read("run.out")).back();
        EXPECT_EQ(summary.at("event"), "summary");
        EXPECT_EQ(summary.at("passed"), 1);
        EXPECT_EQ(summary.at("exit"), 128 + sig) << summary;
    }
}

// The port's name once in a station's no-contact line.
TEST(Gang, TheNoContactLineNamesThePortOnce) {
    Bench bench;
    bench.add_station();
    bench.add_station({"--silent"});
    Process run(bench.dir, "run", bench.torvek_args({"--zone", "0-F", "--blank"}));
    EXPECT_EQ(run.wait_exit(), 5);
    const std::string err = bench.dir.read("run.err");
    EXPECT_NE(err.find("torvek: " + bench.ports[1] + ": no contact with the device\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(bench.ports[1] + ": " + bench.ports[1]), std::string::npos) << err;
}

// Events longer than a pipe takes at once, from several stations at a time: each line whole.
TEST(Gang, LongEventLinesFromSeveralStationsNeverInterleave) {
    Bench bench;
    for (int i = 0; i < 4; ++i) bench.add_station({"--line-timing"});
    // Each port through a link whose path is near PATH_MAX: every event is over 4 KB.
    std::string folder = bench.dir.path.string();
    while (folder.size() < 3800) folder += "/" + std::string(200, 'd');
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = {"timeout", "60", BIN + "/torvek"};  // never waited for longer
    for (size_t i = 0; i < bench.ports.size(); ++i) {
        std::string link = folder + "/" + std::string(4060 - folder.size(), 'p');
        link.back() = char('1' + i);
        ASSERT_EQ(symlink(bench.ports[i].c_str(), link.c_str()), 0);
        args.insert(args.end(), {"--port", link});
    }
    for (const char* a : {"--chip", "Z86E02", "--zone", "0-7F", "--blank", "--checksum", "--blank", "--json"})
        args.push_back(a);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[0], F_SETPIPE_SZ, 4096);  // the smallest a pipe gets: each line goes in parts
    const std::string err = bench.dir.file("run.err");
    const pid_t pid = fork();
    if (pid == 0) {
        default_signal_actions();
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out[1], 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // A slow reader, so the writers wait in the middle of their lines.
    std::string text;
    char buf[700];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
        text.append(buf, size_t(n));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bench.dir.read("run.err");
    size_t progress = 0;
    for (const std::string& line : lines_of(text)) {
        json e;
        ASSERT_NO_THROW(e = json::parse(line)) << line.substr(0, 200);
        progress += e.at("event") == "progress";
        if (e.contains("port")) {
            EXPECT_GT(e.at("port").get<std::string>().size(), 4000u);
        }
    }
    EXPECT_GT(progress, 12u);
}

}  // namespace
