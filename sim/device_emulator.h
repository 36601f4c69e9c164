// An emulated Z86E0x OTP programmer with a chip in it: the wire protocol as a state
// machine over bytes, the one-time-programmable memory and option byte, and faults on
// request. No I/O here; PtyServer puts it on a pseudo-terminal.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chip/chip_rules.h"

namespace sim {

// The wire protocol: one answer byte per command, addresses high byte first.
constexpr uint8_t CMD_SYNC = 0xA5;
constexpr uint8_t CMD_READ_AT = 0xA0;
constexpr uint8_t CMD_READ_NEXT = 0xA1;
constexpr uint8_t CMD_WRITE_AT = 0x58;
constexpr uint8_t CMD_WRITE_NEXT = 0x59;
constexpr uint8_t CMD_WRITE_OPTIONS = 0x5A;

constexpr uint8_t BLANK = 0xFF;
constexpr uint8_t WRONG_ANSWER = 0x00;
constexpr int CHIP_COUNT = ::CHIP_COUNT;

// Memory size by chip: 0 Z86E02 512 bytes, 1 Z86E04 1 KB, 2 Z86E08 2 KB.
int chip_size(int chip);
// "Z86E02", "z86e04", "2", ... to 0..2; -1 when it names no chip.
int parse_chip(const std::string& name);

enum class OptionFault { none, no_answer, wrong_answer };

// Kinds of the seeded random faults, as a mask.
enum : unsigned {
    RANDOM_FLIP = 1,    // one bit of the answer flipped
    RANDOM_DROP = 2,    // no answer at all
    RANDOM_LATE = 4,    // the answer comes random_late_ms late
    RANDOM_VANISH = 8,  // the device disappears
    RANDOM_ALL = 15,
};

struct DeviceFaults {
    bool silent = false;            // never answers anything
    int wrong_handshakes = 0;       // the first N syncs of each connection are answered 00h
    int noise_on_open = 0;          // bytes of noise sent when the port comes up
    int stop_at = -1;               // from this address on no answer, until the next connection
    int late_ms = 0;                // answers come this late: every answer, or ...
    int late_at = -1;               // ... only the one for this address
    int late_first_sync_ms = 0;     // the first sync of each connection is answered this late
    int stuck_address = -1;         // a cell that always reads back stuck_value
    uint8_t stuck_value = 0x00;
    OptionFault option = OptionFault::none;  // the option command is not programmed then
    int vanish_at = -1;             // the device disappears at this address
    // Seeded random faults: each answer is hit with probability random_rate.
    uint32_t random_seed = 1;
    double random_rate = 0.0;
    unsigned random_kinds = RANDOM_ALL;
    int random_late_ms = 600;
};

// What the device does with one received byte.
struct Reaction {
    enum Kind { none, answer, vanish, halt } kind = none;  // halt: stop serving (halt_reason)
    uint8_t byte = 0;
    int delay_ms = 0;  // extra delay before the answer goes out
};

// What PtyServer serves: something that answers the bytes of the line.
class WireDevice {
public:
    virtual ~WireDevice() = default;
    // The line came up; returns what to send now.
    virtual std::vector<uint8_t> connect() = 0;
    virtual Reaction feed(uint8_t byte) = 0;
    // Further answers owed for the byte just fed, one at a time, until none.
    virtual Reaction next_answer() { return {}; }
    // Why the device asked to stop serving (Reaction::halt).
    virtual std::string halt_reason() const { return ""; }
    // The program flushed its output: whatever it had sent and the device not yet read is
    // gone and never comes.
    virtual void sent_dropped() {}
};

class DeviceEmulator : public WireDevice {
public:
    explicit DeviceEmulator(int chip = 0);

    int chip() const { return chip_; }
    int size() const { return int(memory_.size()); }
    std::vector<uint8_t>& memory() { return memory_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    uint8_t option_byte() const { return options_; }
    void set_option_byte(uint8_t value) { options_ = value; }
    DeviceFaults& faults() { return faults_; }
    void set_faults(const DeviceFaults& f) { faults_ = f; rng_.seed(f.random_seed); }

    // The line came up: parser and per-connection faults start afresh; returns the noise
    // to send now.
    std::vector<uint8_t> connect() override;
    Reaction feed(uint8_t byte) override;
    // A new blank chip in the programmer (memory and option byte all FFh).
    void insert_blank_chip();

    // Counters for tests.
    int syncs_seen() const { return syncs_; }
    int option_commands_seen() const { return option_commands_; }
    // How many answers the seeded random faults have hit, by kind (RANDOM_FLIP ...).
    int random_hits(unsigned kind) const;

    // The chip kept in a file: the memory, then the option byte. A missing file is a blank
    // chip; a file of another size is refused.
    bool load_image(const std::string& path, std::string& why);
    bool save_image(const std::string& path, std::string& why) const;

private:
    enum class State { idle, read_high, read_low, write_high, write_low, write_data, write_next_data, option_data };

    Reaction cell_answer(uint16_t address);
    bool reaches(int address) const;  // a command for this address gets through
    Reaction answer(uint8_t value, int address);
    uint8_t read_cell(uint16_t address) const;
    uint16_t wrap(uint32_t address) const { return uint16_t(address & (memory_.size() - 1)); }

    int chip_;
    std::vector<uint8_t> memory_;
    uint8_t options_ = BLANK;
    DeviceFaults faults_;
    std::mt19937 rng_;

    State state_ = State::idle;
    uint16_t address_ = 0;
    uint8_t pending_high_ = 0;
    int handshakes_this_connection_ = 0;
    bool stopped_ = false;
    bool synced_ = true;  // false from connect() until the first sync
    int syncs_ = 0;
    int option_commands_ = 0;
    int random_hits_[4] = {0, 0, 0, 0};
};

}  // namespace sim
