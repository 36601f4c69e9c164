// The emulated programmer: its protocol state machine, chip, faults and image file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "device_emulator.h"
#include "pty_server.h"
#include "support/device_fixture.h"

namespace {

using sim::DeviceEmulator;
using sim::DeviceFaults;
using sim::Reaction;
using Bytes = std::vector<uint8_t>;

// The answers a byte sequence gets, in order.
Bytes answers(DeviceEmulator& d, const Bytes& in) {
    Bytes out;
    for (uint8_t b : in) {
        const Reaction r = d.feed(b);
        if (r.kind == Reaction::answer) out.push_back(r.byte);
    }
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

}  // namespace
