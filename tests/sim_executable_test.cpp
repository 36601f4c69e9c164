// The torvek-sim executable against the real batch mode: several programmers in one
// emulator, new blank chips on SIGUSR1, and traces of batch runs replayed byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/terminal_controls.h"

namespace {

const std::string BIN = TORVEK_BINARY_DIR;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string bytes_of(int seed, int size = 512) {
    std::string s;
    for (int a = 0; a < size; ++a) s += char((a * seed + seed / 3) & 0xFF);
    return s;
}

// The bytes of a trace's tx and rx lines, without their time stamps.
std::string wire_of(const std::string& trace) {
    std::istringstream in(trace);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t at = line.find(" COM");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + 6);
        if (rest.rfind("tx ", 0) == 0 || rest.rfind("rx ", 0) == 0) out += rest + "\n";
    }
    return out;
}

struct Batch {
    int code;
    std::string err;
};

Batch run_batch(const TempDir& dir, const std::string& name, const std::vector<std::string>& args,
                const std::string& trace = "") {
    std::vector<std::string> argv = {BIN + "/torvek"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    if (!trace.empty()) env.push_back("TORVEK_TRACE=" + trace);
    Process p(dir, name, argv, env);
    const int code = p.wait_exit();
    return {code, read_file(p.err)};
}

TEST(SimExecutable, ServesSeveralIndependentProgrammersAtOnce) {
    TempDir dir;
    dir.write("a.bin", bytes_of(7));
    dir.write("b.bin", bytes_of(13));
    Process sim(dir, "sim",
                {BIN + "/torvek-sim", "--count", "2", "--link", dir.file("com"), "--image", dir.file("chip")});
    ASSERT_TRUE(wait_for_link(dir.file("com1")) && wait_for_link(dir.file("com2")));

    // Both stations at once: each its own chip.
    Process one(dir, "one", {BIN + "/torvek", "--port", dir.file("com1"), "--chip", "Z86E02", "--write", dir.file("a.bin")});
    Process two(dir, "two", {BIN + "/torvek", "--port", dir.file("com2"), "--chip", "Z86E02", "--write", dir.file("b.bin")});
    EXPECT_EQ(one.wait_exit(), 0) << read_file(one.err);
    EXPECT_EQ(two.wait_exit(), 0) << read_file(two.err);
    EXPECT_EQ(run_batch(dir, "v1", {"--port", dir.file("com1"), "--chip", "Z86E02", "--verify", dir.file("a.bin")}).code, 0);
    EXPECT_EQ(run_batch(dir, "v2", {"--port", dir.file("com2"), "--chip", "Z86E02", "--verify", dir.file("b.bin")}).code, 0);
    EXPECT_EQ(sim.stop(), 0) << read_file(sim.err);

    // Each programmer kept its chip in its own image: the memory, then the option byte.
    const std::string image1 = read_file(dir.file("chip1")), image2 = read_file(dir.file("chip2"));
    ASSERT_EQ(image1.size(), 513u);
    ASSERT_EQ(image2.size(), 513u);
    EXPECT_EQ(image1.substr(0, 512), bytes_of(7));
    EXPECT_EQ(image2.substr(0, 512), bytes_of(13));
}

TEST(SimExecutable, Usr1PutsNewBlankChipsIntoEveryProgrammer) {
    TempDir dir;
    dir.write("a.bin", bytes_of(7));
    Process sim(dir, "sim",
                {BIN + "/torvek-sim", "--count", "2", "--link", dir.file("com"), "--image", dir.file("chip")});
    ASSERT_TRUE(wait_for_link(dir.file("com1")) && wait_for_link(dir.file("com2")));
    for (const char* port : {"com1", "com2"}) {
        EXPECT_EQ(run_batch(dir, "w", {"--port", dir.file(port), "--chip", "Z86E02", "--write", dir.file("a.bin")}).code, 0);
        EXPECT_NE(run_batch(dir, "b", {"--port", dir.file(port), "--chip", "Z86E02", "--blank"}).code, 0);
    }

    kill(sim.pid, SIGUSR1);
    // The images are reset at once; wait for that as the sign that the signal was taken.
    const std::string blank(513, '\xFF');
    for (int i = 0; i < 500 && read_file(dir.file("chip2")) != blank; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir.file("chip1")), blank);
    EXPECT_EQ(read_file(dir.file("chip2")), blank);
    for (const char* port : {"com1", "com2"}) {
        const Batch b = run_batch(dir, "b", {"--port", dir.file(port), "--chip", "Z86E02", "--blank"});
        EXPECT_EQ(b.code, 0) << port << ": " << b.err;
    }
    // And the emulator goes on: the same write passes again on the new chip.
    EXPECT_EQ(run_batch(dir, "w", {"--port", dir.file("com1"), "--chip", "Z86E02", "--write", dir.file("a.bin")}).code, 0);
    EXPECT_EQ(sim.stop(), 0) << read_file(sim.err);
}

struct ReplayCase {
    const char* name;
    std::vector<std::string> sim_faults;  // of the emulator the trace is recorded against
    const char* file;                     // written, over a chip that already holds a.bin
    bool prewritten;
    int expected_code;                    // of the batch run, recorded and replayed alike
};

TEST(SimExecutable, ReplaysATraceByteForByte) {
    const ReplayCase cases[] = {
        {"passed write", {}, "a.bin", false, 0},
        {"mismatch", {}, "b.bin", true, 6},
        {"lost contact", {"--stop-at", "0x100"}, "a.bin", false, 5},
        {"device vanished", {"--vanish-at", "0x20"}, "a.bin", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("a.bin", bytes_of(7));
        dir.write("b.bin", bytes_of(13));
        const std::vector<std::string> write = {"--port", dir.file("com"), "--chip", "Z86E02", "--write", dir.file(c.file)};
        Batch recorded, replayed;
        {
            std::vector<std::string> args = {BIN + "/torvek-sim", "--link", dir.file("com")};
            args.insert(args.end(), c.sim_faults.begin(), c.sim_faults.end());
            Process sim(dir, "sim", args);
            ASSERT_TRUE(wait_for_link(dir.file("com")));
            if (c.prewritten) {
                ASSERT_EQ(run_batch(dir, "pre", {"--port", dir.file("com"), "--chip", "Z86E02", "--write", dir.file("a.bin")}).code, 0);
            }
            recorded = run_batch(dir, "rec", write, dir.file("recorded.trace"));
            sim.stop();
        }
        ASSERT_EQ(recorded.code, c.expected_code) << recorded.err;
        {
            Process sim(dir, "replay", {BIN + "/torvek-sim", "--replay", dir.file("recorded.trace"), "--link", dir.file("com")});
            ASSERT_TRUE(wait_for_link(dir.file("com")));
            replayed = run_batch(dir, "play", write, dir.file("replayed.trace"));
            EXPECT_EQ(sim.stop(), 0) << read_file(sim.err);
        }
        EXPECT_EQ(replayed.code, recorded.code) << replayed.err;
        // The same report, but for how long the run took.
        const std::regex seconds("[0-9]+\\.[0-9]+ s\\)");
        EXPECT_EQ(std::regex_replace(replayed.err, seconds, "s)"), std::regex_replace(recorded.err, seconds, "s)"));
        const std::string wire = wire_of(read_file(dir.file("recorded.trace")));
        EXPECT_GT(wire.size(), 20u);
        EXPECT_EQ(wire_of(read_file(dir.file("replayed.trace"))), wire);
    }
}

TEST(SimExecutable, ReplayOffTheRecordedPathSaysWhereAndStops) {
    TempDir dir;
    dir.write("a.bin", bytes_of(7));
    dir.write("b.bin", bytes_of(13));
    {
        Process sim(dir, "sim", {BIN + "/torvek-sim", "--link", dir.file("com")});
        ASSERT_TRUE(wait_for_link(dir.file("com")));
        ASSERT_EQ(run_batch(dir, "rec", {"--port", dir.file("com"), "--chip", "Z86E02", "--write", dir.file("a.bin")},
                            dir.file("recorded.trace"))
                      .code,
                  0);
        sim.stop();
    }
    // The first data byte is the fifth byte sent: after the sync and 58 00 00.
    const std::string trace = read_file(dir.file("recorded.trace"));
    std::istringstream lines(trace);
    std::string line;
    int number = 0, first_data = 0;
    int tx_seen = 0;
    while (std::getline(lines, line) && !first_data) {
        ++number;
        if (line.find(" tx ") != std::string::npos && ++tx_seen == 5) first_data = number;
    }
    ASSERT_GT(first_data, 0);

    Process sim(dir, "replay", {BIN + "/torvek-sim", "--replay", dir.file("recorded.trace"), "--link", dir.file("com")});
    ASSERT_TRUE(wait_for_link(dir.file("com")));
    const Batch b = run_batch(dir, "play", {"--port", dir.file("com"), "--chip", "Z86E02", "--write", dir.file("b.bin")});
    EXPECT_EQ(b.code, 5) << b.err;
    EXPECT_EQ(sim.wait_exit(), 1);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "replay off the recorded path at trace line %d (connection 1, exchange 2): expected tx %02X, "
                  "the program sent %02X",
                  first_data, uint8_t(bytes_of(7)[0]), uint8_t(bytes_of(13)[0]));
    EXPECT_NE(read_file(sim.err).find(expected), std::string::npos) << read_file(sim.err);
}

TEST(SimExecutable, RefusesWhatItCannotServe) {
    TempDir dir;
    dir.write("bad.trace", "not a trace\n");
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--adapter", "rs485"}, 2},
        {{"--count", "0"}, 2},
        {{"--replay", dir.file("bad.trace"), "--count", "2"}, 2},
        {{"--replay", dir.file("bad.trace")}, 1},
        {{"--replay", dir.file("missing.trace")}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {BIN + "/torvek-sim"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process sim(dir, "sim", args);
        EXPECT_EQ(sim.wait_exit(), c.code) << c.args[0] << " " << c.args[1];
    }
}

// A trace line the replay refuses is echoed, and the trace named, with their control bytes
// escaped: a trace is a file anyone may have written.
TEST(SimExecutable, EchoesARefusedTraceLineEscaped) {
    TempDir dir;
    const std::string name = "t\x1b[5m.trace";
    dir.write(name, "\x1b]0;owned\x07 \x9b" "2J\n");
    Process sim(dir, "sim", {BIN + "/torvek-sim", "--replay", dir.file(name)});
    EXPECT_EQ(sim.wait_exit(), 1);
    const std::string err = read_file(sim.err);
    EXPECT_FALSE(drives_the_terminal(err)) << err;
    EXPECT_EQ(err, "torvek-sim: " + dir.file("t\\x1B[5m.trace") + ": line 1 is not a trace line: \\x1B]0;owned\\x07 \\x9B2J\n");
}

}  // namespace
