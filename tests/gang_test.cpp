// Several programmers at once: the real torvek binary with --port given several times
// against torvek-sim programmers, the JSON events read back by a JSON parser, the log and
// the serial journal, faults on one station, signals, kill -9 and a second run.
#include <gtest/gtest.h>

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
    EXPECT_EQ(events.back(), json({{"event", "summary"}, {"passed", 3}, {"failed", 0}, {"exit", 0}}));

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
    for (const json& c : of_kind(events_of(bench.dir.read("again.out")), "chip")) {
        EXPECT_NE(c.at("serial"), 500) << c;
        EXPECT_NE(c.at("serial"), 501) << c;
    }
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
