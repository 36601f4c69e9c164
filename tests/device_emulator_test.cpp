// The emulated programmer: its protocol state machine, chip, faults and image file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include "engine/adapter_model.h"
#include "engine/device_protocol.h"
#include "device_emulator.h"
#include "platform/serial_port.h"
#include "pty_server.h"
#include "support/device_fixture.h"
#include "trace_replay.h"

namespace {

using sim::DeviceEmulator;
using sim::DeviceFaults;
using sim::Reaction;
using Bytes = std::vector<uint8_t>;

// The answers a byte sequence gets, in order.
Bytes answers(sim::WireDevice& d, const Bytes& in) {
    Bytes out;
    for (uint8_t b : in)
        for (Reaction r = d.feed(b); r.kind != Reaction::none; r = d.next_answer())
            if (r.kind == Reaction::answer) out.push_back(r.byte);
    return out;
}

struct ProtocolCase {
    const char* name;
    Bytes in;
    Bytes out;
};

TEST(DeviceEmulator, SpeaksTheWireProtocol) {
    const ProtocolCase cases[] = {
        {"sync", {0xA5}, {0xA5}},
        {"read at, high byte first", {0xA0, 0x01, 0x23}, {0x23}},
        {"read next follows the address", {0xA0, 0x00, 0x10, 0xA1, 0xA1}, {0x10, 0x11, 0x12}},
        {"read next wraps at the chip's end", {0xA0, 0x01, 0xFF, 0xA1}, {0xFF, 0x00}},
        {"write at answers the content after programming", {0x58, 0x00, 0x3C, 0x0F}, {0x0C}},
        {"write next programs the next address", {0x58, 0x00, 0x20, 0xFF, 0x59, 0xF0}, {0x20, 0x21 & 0xF0}},
        {"option command", {0x5A, 0x21}, {0x5A}},
        {"bytes that are no command are ignored", {0x00, 0x13, 0xFF, 0x42, 0xA5}, {0xA5}},
        {"operands are not taken for commands", {0xA0, 0xA5, 0xA5}, {0xA5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceEmulator d(0);
        for (int a = 0; a < d.size(); ++a) d.memory()[size_t(a)] = uint8_t(a);
        EXPECT_EQ(answers(d, c.in), c.out);
    }
}

TEST(DeviceEmulator, ProgrammingOnlyClearsBits) {
    DeviceEmulator d(1);
    EXPECT_EQ(answers(d, {0x58, 0x03, 0xFF, 0x5A}), Bytes{0x5A});
    EXPECT_EQ(answers(d, {0x58, 0x03, 0xFF, 0xA5}), Bytes{0x00});  // 5A AND A5
    EXPECT_EQ(d.memory()[0x3FF], 0x00);
    EXPECT_EQ(answers(d, {0x5A, 0x21, 0x5A, 0x03}), (Bytes{0x5A, 0x5A}));
    EXPECT_EQ(d.option_byte(), 0x01);
}

TEST(DeviceEmulator, MemorySizeByChipAndANewChipIsBlank) {
    for (int chip = 0; chip < 3; ++chip) {
        DeviceEmulator d(chip);
        EXPECT_EQ(d.size(), 512 << chip);
        EXPECT_EQ(std::count(d.memory().begin(), d.memory().end(), 0xFF), d.size());
        EXPECT_EQ(d.option_byte(), 0xFF);
    }
    EXPECT_EQ(sim::parse_chip("Z86E02"), 0);
    EXPECT_EQ(sim::parse_chip("z86e04"), 1);
    EXPECT_EQ(sim::parse_chip("2"), 2);
    EXPECT_EQ(sim::parse_chip("Z86E03"), -1);
}

TEST(DeviceEmulatorFaults, WrongHandshakesCountPerConnection) {
    DeviceEmulator d(0);
    DeviceFaults f;
    f.wrong_handshakes = 2;
    d.set_faults(f);
    d.connect();
    EXPECT_EQ(answers(d, {0xA5, 0xA5, 0xA5, 0xA5}), (Bytes{0x00, 0x00, 0xA5, 0xA5}));
    d.connect();
    EXPECT_EQ(answers(d, {0xA5}), Bytes{0x00});
}

TEST(DeviceEmulatorFaults, StopAtAnAddressSilencesTheConnection) {
    DeviceEmulator d(0);
    DeviceFaults f;
    f.stop_at = 2;
    d.set_faults(f);
    d.connect();
    EXPECT_EQ(answers(d, {0xA5, 0xA0, 0x00, 0x00, 0xA1, 0xA1, 0xA1, 0xA5}), (Bytes{0xA5, 0xFF, 0xFF}));
    // Writing there programs nothing either.
    d.connect();
    EXPECT_EQ(answers(d, {0x58, 0x00, 0x03, 0x00}), Bytes{});
    EXPECT_EQ(d.memory()[3], 0xFF);
    d.connect();
    EXPECT_EQ(answers(d, {0xA5}), Bytes{0xA5});
}

TEST(DeviceEmulatorFaults, StuckCellReadsBackItsValue) {
    DeviceEmulator d(0);
    DeviceFaults f;
    f.stuck_address = 0x10;
    f.stuck_value = 0x5C;
    d.set_faults(f);
    EXPECT_EQ(answers(d, {0xA0, 0x00, 0x0F, 0xA1, 0xA1}), (Bytes{0xFF, 0x5C, 0xFF}));
    EXPECT_EQ(answers(d, {0x58, 0x00, 0x10, 0x12}), Bytes{0x5C});
}

TEST(DeviceEmulatorFaults, LateSilentVanishAndOptionFaults) {
    {
        DeviceEmulator d(0);
        DeviceFaults f;
        f.late_ms = 300;
        f.late_at = 5;
        d.set_faults(f);
        EXPECT_EQ(d.feed(0xA5).delay_ms, 0);
        answers(d, {0xA0, 0x00, 0x04});
        const Reaction r = d.feed(0xA1);
        EXPECT_EQ(r.kind, Reaction::answer);
        EXPECT_EQ(r.delay_ms, 300);
    }
    {
        DeviceEmulator d(0);
        DeviceFaults f;
        f.silent = true;
        d.set_faults(f);
        EXPECT_EQ(answers(d, {0xA5, 0xA0, 0x00, 0x00, 0x5A, 0x01}), Bytes{});
    }
    {
        DeviceEmulator d(0);
        DeviceFaults f;
        f.vanish_at = 1;
        d.set_faults(f);
        answers(d, {0xA0, 0x00, 0x00});
        EXPECT_EQ(d.feed(0xA1).kind, Reaction::vanish);
    }
    for (auto fault : {sim::OptionFault::no_answer, sim::OptionFault::wrong_answer}) {
        DeviceEmulator d(0);
        DeviceFaults f;
        f.option = fault;
        d.set_faults(f);
        EXPECT_EQ(answers(d, {0x5A, 0x01}), fault == sim::OptionFault::no_answer ? Bytes{} : Bytes{0x00});
        EXPECT_EQ(d.option_byte(), 0xFF);
    }
}

TEST(DeviceEmulatorFaults, LateFirstSyncOfEachConnection) {
    DeviceEmulator d(0);
    DeviceFaults f;
    f.late_first_sync_ms = 450;
    d.set_faults(f);
    d.connect();
    EXPECT_EQ(d.feed(0xA5).delay_ms, 450);
    EXPECT_EQ(d.feed(0xA5).delay_ms, 0);
    d.connect();
    const Reaction r = d.feed(0xA5);
    EXPECT_EQ(r.kind, Reaction::answer);
    EXPECT_EQ(r.byte, 0xA5);
    EXPECT_EQ(r.delay_ms, 450);
}

TEST(DeviceEmulatorFaults, NoiseWhenTheLineComesUp) {
    DeviceEmulator d(0);
    DeviceFaults f;
    f.noise_on_open = 3;
    d.set_faults(f);
    const Bytes noise = d.connect();
    ASSERT_EQ(noise.size(), 3u);
    EXPECT_EQ(noise[0], 0xA5);  // taken for an answer it would shift every later byte
}

std::vector<Reaction> random_run(uint32_t seed, double rate, unsigned kinds) {
    DeviceEmulator d(2);
    DeviceFaults f;
    f.random_seed = seed;
    f.random_rate = rate;
    f.random_kinds = kinds;
    d.set_faults(f);
    std::vector<Reaction> out;
    answers(d, {0xA0, 0x00, 0x00});
    for (int i = 0; i < 1000; ++i) out.push_back(d.feed(0xA1));
    return out;
}

bool same(const std::vector<Reaction>& a, const std::vector<Reaction>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].byte != b[i].byte || a[i].delay_ms != b[i].delay_ms) return false;
    return true;
}

TEST(DeviceEmulatorFaults, RandomFaultsAreReproducibleFromTheSeed) {
    const auto a = random_run(7, 0.1, sim::RANDOM_ALL);
    EXPECT_TRUE(same(a, random_run(7, 0.1, sim::RANDOM_ALL)));
    EXPECT_FALSE(same(a, random_run(8, 0.1, sim::RANDOM_ALL)));
    int hit = 0;
    for (const auto& r : a) hit += r.kind != Reaction::answer || r.byte != 0xFF || r.delay_ms != 0;
    EXPECT_GT(hit, 50);
    EXPECT_LT(hit, 150);
    // Flips only: every answer comes, one bit off.
    for (const auto& r : random_run(3, 1.0, sim::RANDOM_FLIP)) {
        ASSERT_EQ(r.kind, Reaction::answer);
        ASSERT_EQ(__builtin_popcount(uint8_t(r.byte ^ 0xFF)), 1);
    }
    for (const auto& r : random_run(3, 0.0, sim::RANDOM_ALL)) ASSERT_EQ(r.byte, 0xFF);
}

TEST(DeviceEmulatorImage, KeepsTheChipBetweenRuns) {
    TempCwd dir;
    const std::string image = dir.path() + "/chip.bin";
    std::string why;
    {
        DeviceEmulator d(1);
        ASSERT_TRUE(d.load_image(image, why)) << why;  // new: blank
        EXPECT_EQ(d.memory()[0], 0xFF);
        answers(d, {0x58, 0x00, 0x00, 0x12, 0x5A, 0x08});
        ASSERT_TRUE(d.save_image(image, why)) << why;
    }
    EXPECT_EQ(std::filesystem::file_size(image), 1024u + 1);
    DeviceEmulator again(1);
    ASSERT_TRUE(again.load_image(image, why)) << why;
    EXPECT_EQ(again.memory()[0], 0x12);
    EXPECT_EQ(again.memory()[1], 0xFF);
    EXPECT_EQ(again.option_byte(), 0x08);
    // Another chip's image is refused rather than mixed up.
    DeviceEmulator other(0);
    EXPECT_FALSE(other.load_image(image, why));
    EXPECT_NE(why.find("1025 bytes"), std::string::npos) << why;
}

TEST(PtyServer, LinkFollowsTheSlaveAndGoesWithTheServer) {
    TempCwd dir;
    const std::string link = dir.path() + "/com";
    {
        DeviceEmulator d(0);
        sim::PtyServer server(d);
        server.set_link(link);
        std::string why;
        ASSERT_TRUE(server.open(why)) << why;
        EXPECT_EQ(std::filesystem::read_symlink(link), server.slave_path());
        server.start();
    }
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    // A regular file in the way is not replaced.
    std::ofstream(link) << "mine";
    DeviceEmulator d(0);
    sim::PtyServer server(d);
    server.set_link(link);
    std::string why;
    EXPECT_FALSE(server.open(why));
    EXPECT_EQ(read_text_file(link), "mine");
}

TEST(DeviceEmulatorImage, ANewBlankChipForgetsTheOldOne) {
    DeviceEmulator d(0);
    answers(d, {0x58, 0x00, 0x05, 0x00, 0x5A, 0x01});
    d.insert_blank_chip();
    EXPECT_EQ(std::count(d.memory().begin(), d.memory().end(), 0xFF), d.size());
    EXPECT_EQ(d.option_byte(), 0xFF);
}

// A trace as the serial layer writes it: a handshake, a read of two bytes, a connection
// whose second read timed out, and one where the device went.
const char* const TRACE =
    "2026-12-20 10:00:00.000000 COM1 open /dev/ttyUSB0 9600 baud 8N1\n"
    "2026-12-20 10:00:00.000010 COM1 flush tx\n"
    "2026-12-20 10:00:00.100000 COM1 flush rx\n"
    "2026-12-20 10:00:00.100100 COM1 tx A5\n"               // line 4
    "2026-12-20 10:00:00.102300 COM1 rx A5\n"
    "2026-12-20 10:00:00.102400 COM1 tx A0\n"
    "2026-12-20 10:00:00.102400 COM1 tx 00\n"
    "2026-12-20 10:00:00.102400 COM1 tx 00\n"
    "2026-12-20 10:00:00.105500 COM1 rx 3C\n"
    "2026-12-20 10:00:00.105600 COM1 tx A1\n"               // line 10
    "2026-12-20 10:00:00.415600 COM1 rx 4D\n"               // 310 ms late
    "2026-12-20 10:00:00.415700 COM1 close\n"
    "2026-12-20 10:00:01.000000 COM1 open /dev/ttyUSB0 9600 baud 8N1\n"
    "2026-12-20 10:00:01.100100 COM1 tx A5\n"
    "2026-12-20 10:00:01.500100 COM1 time-out after 400 ms\n"
    "2026-12-20 10:00:01.500200 COM1 tx A5\n"
    "2026-12-20 10:00:01.500300 COM1 rx A5\n"               // the late answer to the first try
    "2026-12-20 10:00:01.500400 COM1 rx A5\n"
    "2026-12-20 10:00:01.500500 COM1 close\n"
    "2026-12-20 10:00:02.000000 COM1 open /dev/ttyUSB0 failed: Permission denied\n"
    "2026-12-20 10:00:03.000000 COM1 open /dev/ttyUSB0 9600 baud 8N1\n"
    "2026-12-20 10:00:03.100100 COM1 tx A5\n"
    "2026-12-20 10:00:03.100300 COM1 device gone (hang-up)\n"
    "2026-12-20 10:00:03.100400 COM1 close\n";

sim::TraceReplay replay_of(const std::string& text) {
    std::vector<sim::TraceConnection> connections;
    std::string why;
    EXPECT_TRUE(sim::parse_trace(text, connections, why)) << why;
    return sim::TraceReplay(std::move(connections));
}

// Every reaction to one byte: the first, then what else is owed.
std::vector<Reaction> reactions(sim::TraceReplay& r, uint8_t byte) {
    std::vector<Reaction> out;
    for (Reaction x = r.feed(byte); x.kind != Reaction::none; x = r.next_answer()) out.push_back(x);
    return out;
}

TEST(TraceReplay, AnswersAsTheRecordedDeviceDid) {
    sim::TraceReplay r = replay_of(TRACE);
    r.connect();
    auto one = reactions(r, 0xA5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].byte, 0xA5);
    EXPECT_EQ(one[0].delay_ms, 2);  // the answer's distance from the byte before it
    EXPECT_TRUE(reactions(r, 0xA0).empty());
    EXPECT_TRUE(reactions(r, 0x00).empty());
    one = reactions(r, 0x00);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].byte, 0x3C);
    one = reactions(r, 0xA1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].byte, 0x4D);
    EXPECT_EQ(one[0].delay_ms, 310);

    // Second connection: no answer to the first sync, two to the second.
    r.connect();
    EXPECT_TRUE(reactions(r, 0xA5).empty());
    const auto two = reactions(r, 0xA5);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].byte, 0xA5);
    EXPECT_EQ(two[1].byte, 0xA5);

    // The failed open made no connection; in the next the device goes.
    r.connect();
    const auto gone = reactions(r, 0xA5);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].kind, Reaction::vanish);
    EXPECT_TRUE(r.played_through());
    EXPECT_EQ(r.off_path(), "");
}

TEST(TraceReplay, LeavingTheRecordedPathSaysWhere) {
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> connections;  // what the program sends, by connection
        std::string report;
    } cases[] = {
        {"another byte", {{0xA5, 0xA0, 0x00, 0x00, 0xA0}},
         "at trace line 10 (connection 1, exchange 3): expected tx A1, the program sent A0"},
        {"more than the connection had", {{0xA5, 0xA0, 0x00, 0x00, 0xA1, 0xA1}},
         "at trace line 12 (connection 1, exchange 4): expected nothing more sent in this connection, the program "
         "sent A1"},
        {"a connection the trace has not", {{0xA5, 0xA0, 0x00, 0x00, 0xA1}, {0xA5, 0xA5}, {0xA5}, {0xA5}},
         "after the end of the trace: expected no connection 4 (the trace has 3), the program sent A5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TraceReplay r = replay_of(TRACE);
        Reaction last;
        for (const auto& bytes : c.connections) {
            r.connect();
            for (uint8_t b : bytes) last = r.feed(b);
        }
        EXPECT_EQ(last.kind, Reaction::halt);
        EXPECT_EQ(r.off_path(), "replay off the recorded path " + c.report);
        EXPECT_EQ(r.halt_reason(), r.off_path());
        EXPECT_EQ(r.feed(0xA5).kind, Reaction::none);  // and it stays stopped
    }
}

TEST(TraceReplay, BytesLeftOverFromTheLastConnectionAreNotTakenForNewOnes) {
    sim::TraceReplay r = replay_of(TRACE);
    r.connect();
    answers(r, {0xA5, 0xA0, 0x00});  // the rest, 00 A1, comes only after the next open
    r.connect();
    EXPECT_EQ(answers(r, {0x00, 0xA1}), Bytes{});
    EXPECT_EQ(r.off_path(), "");
    EXPECT_EQ(answers(r, {0xA5, 0xA5}), (Bytes{0xA5, 0xA5}));
}

// The program's last byte of a connection, a sync, never reached the device it was
// recorded with (the close flushed it), and the next connection starts with a sync too.
const char* const SYNC_LEFT_OVER =
    "2026-12-20 10:00:00.000000 COM1 open /dev/ttyUSB0 9600 baud 8N1\n"
    "2026-12-20 10:00:00.100000 COM1 tx A5\n"
    "2026-12-20 10:00:00.100200 COM1 rx A5\n"
    "2026-12-20 10:00:00.100300 COM1 tx A5\n"
    "2026-12-20 10:00:00.100400 COM1 close\n"
    "2026-12-20 10:00:01.000000 COM1 open /dev/ttyUSB0 9600 baud 8N1\n"
    "2026-12-20 10:00:01.100000 COM1 tx A5\n"
    "2026-12-20 10:00:01.500000 COM1 time-out after 400 ms\n"
    "2026-12-20 10:00:01.500100 COM1 tx A5\n"
    "2026-12-20 10:00:01.500300 COM1 rx A5\n"
    "2026-12-20 10:00:01.500400 COM1 close\n";

TEST(TraceReplay, AnUnsentByteEqualToTheNextConnectionsFirstIsTakenForWhatItIs) {
    // Whether the left-over sync comes at all: before the program's flush it can only be
    // that sync; after it, it never comes, and a sync is the new connection's.
    const struct {
        const char* name;
        bool left_over_comes;
    } cases[] = {{"dropped by the program's flush", false}, {"read before the program's flush", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TraceReplay r = replay_of(SYNC_LEFT_OVER);
        r.connect();
        EXPECT_EQ(answers(r, {0xA5}), Bytes{0xA5});
        r.connect();
        if (c.left_over_comes) {
            EXPECT_EQ(answers(r, {0xA5}), Bytes{});
        }
        r.sent_dropped();
        EXPECT_EQ(answers(r, {0xA5}), Bytes{});  // the first try went unanswered
        EXPECT_EQ(answers(r, {0xA5}), Bytes{0xA5});
        EXPECT_EQ(r.off_path(), "");
        EXPECT_TRUE(r.played_through());
    }
}

// The same through the pseudo-terminal as the program's own line uses it: the server
// passes the program's flush on, so its first sync is not taken for the one left over.
TEST(TraceReplay, TheProgramsFlushReachesTheReplayThroughThePty) {
    std::vector<sim::TraceConnection> connections;
    std::string why;
    ASSERT_TRUE(sim::parse_trace(SYNC_LEFT_OVER, connections, why)) << why;
    sim::TraceReplay replay(std::move(connections));
    sim::PtyServer server(static_cast<sim::WireDevice&>(replay));
    ASSERT_TRUE(server.open(why)) << why;
    server.start();
    ComLine line(1, server.slave_path());
    auto connect = [&] {
        line_open(line, LINE_BAUD, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS);
        line_set_timeout(line, 0.3);
        line_flush_tx(line);
        line_flush_rx(line);
    };
    connect();
    line_put_byte(line, 0xA5);
    EXPECT_EQ(line_get_byte(line), 0xA5);
    line_close(line);  // its second sync is never sent
    connect();
    line_put_byte(line, 0xA5);
    EXPECT_EQ(line_get_byte(line), -1);  // unanswered, as recorded
    line_put_byte(line, 0xA5);
    EXPECT_EQ(line_get_byte(line), 0xA5);
    line_close(line);
    server.stop();
    EXPECT_EQ(replay.off_path(), "");
    EXPECT_TRUE(replay.played_through());
}

TEST(TraceReplay, RefusesWhatIsNoTrace) {
    std::vector<sim::TraceConnection> connections;
    std::string why;
    EXPECT_FALSE(sim::parse_trace("hello\n", connections, why));
    EXPECT_NE(why.find("line 1"), std::string::npos) << why;
    EXPECT_FALSE(sim::parse_trace("2026-12-20 10:00:02.000000 COM1 open /dev/x failed: No such file\n", connections,
                                  why));
    EXPECT_NE(why.find("no connection"), std::string::npos) << why;
}

TEST(AdapterModel, TicksAndHolds) {
    const AdapterModel& ftdi16 = *find_adapter_model("ftdi16");
    const AdapterModel& uart = *find_adapter_model("uart16550");
    EXPECT_EQ(find_adapter_model("rs485"), nullptr);
    const struct {
        int64_t t, epoch, period, tick;
    } ticks[] = {{0, 0, 16, 0}, {1, 0, 16, 16}, {16, 0, 16, 16}, {17, 0, 16, 32}, {5, 10, 16, 10}, {7, 0, 0, 7}};
    for (const auto& c : ticks) EXPECT_EQ(next_tick(c.t, c.epoch, c.period), c.tick) << c.t << " " << c.period;
    // An FTDI answer waits for the latency timer; a 16550's for four idle character times.
    EXPECT_EQ(adapter_delivers_at(ftdi16, 3'000'000, 0, 1'000'000), 16'000'000);
    EXPECT_EQ(adapter_delivers_at(uart, 3'000'000, 0, 1'000'000), 7'000'000);
    EXPECT_EQ(adapter_sends_at(uart, 3'500'000, 0), 3'500'000);
    EXPECT_EQ(adapter_sends_at(ftdi16, 3'500'000, 0), 4'000'000);
    // Exchanges on a 16 ms timer lock to it; the faster models stay near the wire time.
    const int64_t byte = sim::BYTE_TIME_NS;
    EXPECT_NEAR(predicted_exchange_ns(ftdi16, 1, byte, 100'000), 16e6, 0.1e6);
    for (const AdapterModel& m : ADAPTER_MODELS) {
        const double t = predicted_exchange_ns(m, 1, byte, 100'000);
        EXPECT_GT(t, 2 * byte) << m.name;
        EXPECT_LE(t, predicted_exchange_ns(ftdi16, 1, byte, 100'000)) << m.name;
    }
}

// The server's own times of `count` syncs over a line-timed line with `adapter`: for each,
// when the sync was read and when its answer went out.
std::vector<std::pair<int64_t, int64_t>> sync_times(const AdapterModel* adapter, int count) {
    DeviceEmulator d(0);
    sim::PtyServer server(d);
    server.set_line_timing(true);
    server.set_adapter(adapter);
    std::string why;
    EXPECT_TRUE(server.open(why)) << why;
    server.start();
    const int fd = ::open(server.slave_path().c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    usleep(20'000);  // the server sees the line come up
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t sync = 0xA5;
        if (::write(fd, &sync, 1) != 1) break;
        pollfd p{fd, POLLIN, 0};
        uint8_t b = 0;
        if (poll(&p, 1, 2000) == 1 && ::read(fd, &b, 1) == 1 && b == 0xA5) ++answered;
    }
    ::close(fd);
    server.stop();
    EXPECT_EQ(answered, count);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& w : server.wire()) {
        if (w.to_device) out.push_back({w.time_ns, -1});
        else if (!out.empty()) out.back().second = w.time_ns;
    }
    return out;
}

TEST(PtyServer, AnAdapterHoldsEachAnswerAtLeastAsLongAsItsModel) {
    // Lower bounds only: a busy machine makes answers later, never earlier.
    const int64_t byte = sim::BYTE_TIME_NS;
    const struct {
        const char* adapter;
        int64_t least_per_answer;  // from the sync read to its answer sent
    } cases[] = {
        {nullptr, 2 * byte},            // the sync and its answer on the wire
        {"uart16550", 2 * byte + 4 * byte},  // and the FIFO's time-out
        {"ftdi16", 2 * byte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter ? c.adapter : "bare line");
        const auto times = sync_times(c.adapter ? find_adapter_model(c.adapter) : nullptr, 12);
        ASSERT_EQ(times.size(), 12u);
        for (const auto& [read, answered] : times) EXPECT_GE(answered - read, c.least_per_answer);
    }
    // Behind the FTDI timer each answer waits for a tick of its own, 16 ms apart.
    const auto ftdi = sync_times(find_adapter_model("ftdi16"), 12);
    ASSERT_EQ(ftdi.size(), 12u);
    EXPECT_GE(ftdi.back().second - ftdi.front().second, 10 * 16'000'000LL);
}

}  // namespace
