// The five device operations against the emulated programmer over a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/device_protocol.h"
#include "screen/otp_operations.h"
#include "support/device_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string NO_CONTACT = NO_CONTACT_MESSAGE;

// An operation as its callers run it: the panel is redrawn after it.
struct Operation {
    const char* name;
    void (*operation)();
    void run() const {
        operation();
        draw_side_panel();
    }
};
void compare() { scan_otp(true); }
const Operation BLANK{"blank_test", blank_test};
const Operation WRITE{"write_otp", write_otp};
const Operation READ{"read_otp", read_otp};
const Operation COMPARE{"compare", compare};
const Operation CHECKSUM{"otp_checksum", otp_checksum};

class OtpOperations : public DeviceTest {};

// --- the bytes on the wire ------------------------------------------------------------

struct WireCase {
    Operation op;
    uint16_t lower, upper;
    uint16_t options;
    Bytes run;  // after the one sync byte
};

TEST_F(OtpOperations, EachRunSendsOneOpeningBlockThenOneFollowOnPerAddress) {
    const WireCase cases[] = {
        {BLANK, 0x010, 0x012, 0, {0xA0, 0x00, 0x10, 0xA1, 0xA1}},
        {READ, 0x1FF, 0x1FF, 0, {0xA0, 0x01, 0xFF}},
        {COMPARE, 0x000, 0x001, 0, {0xA0, 0x00, 0x00, 0xA1}},
        {CHECKSUM, 0x100, 0x102, 0, {0xA0, 0x01, 0x00, 0xA1, 0xA1}},
        {WRITE, 0x100, 0x102, 0, {0x58, 0x01, 0x00, 0x11, 0x59, 0x22, 0x59, 0x33}},
        {WRITE, 0x100, 0x100, 0x21, {0x58, 0x01, 0x00, 0x11, 0x5A, 0x21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op.name);
        start_device(0);
        use_zone(0, c.lower, c.upper);
        settings.options = c.options;
        CodeBuffer[0x100] = 0x11;
        CodeBuffer[0x101] = 0x22;
        CodeBuffer[0x102] = 0x33;
        c.op.run();

        Bytes expected{CMD_SYNC};
        expected.insert(expected.end(), c.run.begin(), c.run.end());
        EXPECT_EQ(sent(), expected);
        // The opening command reached the device as one block of its own.
        const auto chunks = sent_chunks();
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks[1], Bytes(c.run.begin(), c.run.begin() + (c.run[0] == CMD_WRITE_AT ? 4 : 3)));
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(mode_state, MODE_RDY);
        server_->stop();
        server_.reset();
    }
}

TEST_F(OtpOperations, Com2IsUsedWhenThePortSettingIsOne) {
    start_device(0);
    setenv("TORVEK_COM2", server_->slave_path().c_str(), 1);
    setenv("TORVEK_COM1", "/nonexistent/com1", 1);
    use_zone(0, 0, 3);
    settings.port = 1;
    BLANK.run();
    EXPECT_EQ(port_number, 2);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(otp_sum_valid);
}

// --- completed runs -------------------------------------------------------------------

TEST_F(OtpOperations, BlankChipPassesTheBlankTestWithSumFE00) {
    start_device(0);
    use_zone(0, 0, 0x1FF);
    buffer_sum = 0x1234;
    BLANK.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_EQ(otp_sum, 0xFE00);
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: FE00");
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
    EXPECT_EQ(progress_cells(), 50);
    EXPECT_EQ(headless_text(17, 1, 3), "RDY");
    // RUN showed on the terminal while the device worked, though nothing waited for a key.
    const auto& shown = console_->presented;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const Presented& p) { return p.mode == "RUN"; }));
}

TEST_F(OtpOperations, ReadOfAFull2KChipOfFFhSumsToF800AndReplacesOnlyTheZone) {
    start_device(2);
    use_zone(2, 0, 0x7FF);
    std::memset(CodeBuffer, 0x00, CODE_BUFFER_SIZE);
    READ.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(otp_sum, 0xF800);
    EXPECT_EQ(buffer_sum, 0xF800);
    EXPECT_TRUE(otp_sum_valid && buffer_sum_valid);
    for (int a = 0; a < 0x800; ++a) ASSERT_EQ(CodeBuffer[a], 0xFF) << a;
    EXPECT_EQ(CodeBuffer[0x800], 0x00);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: F800");
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: F800");
}

TEST_F(OtpOperations, ReadBringsTheChipsBytesIntoTheBuffer) {
    start_device(1);
    for (int a = 0x20; a < 0x30; ++a) set_chip_byte(a, uint8_t(a * 3));
    use_zone(1, 0x20, 0x2F);
    READ.run();
    uint16_t sum = 0;
    for (int a = 0x20; a < 0x30; ++a) {
        EXPECT_EQ(CodeBuffer[a], uint8_t(a * 3));
        sum = uint16_t(sum + uint8_t(a * 3));
    }
    EXPECT_EQ(CodeBuffer[0x1F], 0xFF);
    EXPECT_EQ(CodeBuffer[0x30], 0xFF);
    EXPECT_EQ(buffer_sum, sum);
    EXPECT_EQ(otp_sum, sum);
}

TEST_F(OtpOperations, WriteProgramsTheZoneAndVerifiesIt) {
    start_device(0);
    use_zone(0, 0x40, 0x4F);
    for (int a = 0x40; a < 0x50; ++a) CodeBuffer[a] = uint8_t(0xF0 | a);
    buffer_sum_valid = true;
    buffer_sum = 0x0777;
    WRITE.run();
    EXPECT_TRUE(messages().empty());
    const Bytes chip = chip_memory();
    uint16_t sum = 0;
    for (int a = 0x40; a < 0x50; ++a) {
        EXPECT_EQ(chip[a], uint8_t(0xF0 | a));
        sum = uint16_t(sum + chip[a]);
    }
    EXPECT_EQ(chip[0x3F], 0xFF);
    EXPECT_EQ(chip[0x50], 0xFF);
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_EQ(otp_sum, sum);
    EXPECT_TRUE(buffer_sum_valid);  // the write leaves the buffer checksum alone
    EXPECT_EQ(buffer_sum, 0x0777);
    EXPECT_EQ(chip_option_byte(), 0xFF);  // options 0: nothing programmed
    EXPECT_EQ(progress_cells(), 50);
}

TEST_F(OtpOperations, WriteProgramsTheOptionBitsLast) {
    start_device(0);
    use_zone(0, 0, 1);
    CodeBuffer[0] = 0x12;
    CodeBuffer[1] = 0x34;
    settings.options = 0x01;
    WRITE.run();
    EXPECT_TRUE(messages().empty());
    const Bytes wire = sent();
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), (Bytes{CMD_WRITE_OPTIONS, 0x01}));
    EXPECT_EQ(chip_option_byte(), 0x01);
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_EQ(otp_sum, 0x12 + 0x34);
}

TEST_F(OtpOperations, CompareOfEqualContentsMakesBothChecksumsValidAndEqual) {
    start_device(0);
    for (int a = 0; a < 8; ++a) {
        set_chip_byte(a, uint8_t(a + 1));
        CodeBuffer[a] = uint8_t(a + 1);
    }
    use_zone(0, 0, 7);
    COMPARE.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(buffer_sum_valid && otp_sum_valid);
    EXPECT_EQ(buffer_sum, 36);
    EXPECT_EQ(otp_sum, 36);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: 0024");
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: 0024");
}

TEST_F(OtpOperations, OtpChecksumSumsTheChipAndLeavesTheBufferAlone) {
    start_device(0);
    set_chip_byte(5, 0x00);
    CodeBuffer[5] = 0x77;
    use_zone(0, 0, 0x1FF);
    CHECKSUM.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(otp_sum, 0xFE00 - 0xFF);
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_EQ(CodeBuffer[5], 0x77);
}

// --- mismatches -----------------------------------------------------------------------

TEST_F(OtpOperations, BlankTestStopsAtTheFirstProgrammedByte) {
    start_device(0);
    set_chip_byte(0x1A3, 0x3C);
    set_chip_byte(0x1B0, 0x00);
    use_zone(0, 0, 0x1FF);
    otp_sum = 0x1111;
    otp_sum_valid = true;
    BLANK.run();
    ASSERT_EQ(console_->shown.size(), 1u);
    EXPECT_EQ(console_->shown[0].message, "Адрес: 01A3 OTP-память: 3C");
    EXPECT_EQ(console_->shown[0].mode, "RUN");
    EXPECT_EQ(otp_sum, 0x1111);  // unchanged
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_EQ(progress_cells(), 0x1A3 * 50 / 0x1FF);  // left at the failing address
    EXPECT_EQ(mode_state, MODE_RDY);
    EXPECT_EQ(sent().size(), 1 + 3 + 0x1A3u);  // nothing asked after the failing address
}

TEST_F(OtpOperations, CompareStopsAtTheFirstDifferenceWithBothBytes) {
    start_device(0);
    CodeBuffer[0x1A3] = 0x3C;
    CodeBuffer[0x1C0] = 0x00;
    use_zone(0, 0, 0x1FF);
    COMPARE.run();
    EXPECT_EQ(messages(), std::vector<std::string>{"Адрес: 01A3 Буфер: 3C OTP-память: FF"});
    EXPECT_EQ(console_->shown[0].mode, "RUN");
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_FALSE(otp_sum_valid);
    EXPECT_EQ(sent().size(), 1 + 3 + 0x1A3u);
    // A second compare shows only its own values.
    CodeBuffer[0x1A3] = 0xFF;
    console_->shown.clear();
    COMPARE.run();
    EXPECT_EQ(messages(), std::vector<std::string>{"Адрес: 01C0 Буфер: 00 OTP-память: FF"});
}

TEST_F(OtpOperations, WriteStopsAtAStuckCellAndSendsNoOptions) {
    sim::DeviceFaults faults;
    faults.stuck_address = 5;
    faults.stuck_value = 0xFF;
    start_device(0, faults);
    use_zone(0, 0, 15);
    for (int a = 0; a < 16; ++a) CodeBuffer[a] = uint8_t(0x10 + a);
    settings.options = 0x08;
    otp_sum = 0x2222;
    otp_sum_valid = true;
    WRITE.run();
    EXPECT_EQ(messages(), std::vector<std::string>{"Адрес: 0005 Буфер: 15 OTP-память: FF"});
    EXPECT_EQ(console_->shown[0].mode, "RUN");
    const Bytes chip = chip_memory();
    for (int a = 0; a <= 5; ++a) EXPECT_EQ(chip[a], uint8_t(0x10 + a)) << a;  // up to and with it
    for (int a = 6; a < 16; ++a) EXPECT_EQ(chip[a], 0xFF) << a;              // nothing after
    EXPECT_EQ(chip_option_byte(), 0xFF);
    const Bytes wire = sent();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), CMD_WRITE_OPTIONS), 0);
    EXPECT_FALSE(otp_sum_valid);  // invalid since the preparation
    EXPECT_EQ(mode_state, MODE_RDY);
}

// --- loss of contact during a run -----------------------------------------------------

TEST_F(OtpOperations, ReadThatLosesContactKeepsWhatCameAndInvalidatesTheBufferSum) {
    sim::DeviceFaults faults;
    faults.stop_at = 0x10;
    start_device(0, faults);
    for (int a = 0; a < 0x100; ++a) set_chip_byte(a, uint8_t(a));
    std::memset(CodeBuffer, 0xEE, 0x100);
    use_zone(0, 0, 0xFF);
    buffer_sum_valid = true;
    otp_sum = 0x3333;
    otp_sum_valid = true;
    READ.run();
    ASSERT_EQ(console_->shown.size(), 1u);
    EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
    EXPECT_EQ(console_->shown[0].mode, "ERR");
    for (int a = 0; a < 0x10; ++a) EXPECT_EQ(CodeBuffer[a], a);
    for (int a = 0x10; a < 0x100; ++a) ASSERT_EQ(CodeBuffer[a], 0xEE) << a;
    EXPECT_FALSE(buffer_sum_valid);
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: ####");
    EXPECT_TRUE(otp_sum_valid);  // unchanged
    EXPECT_EQ(otp_sum, 0x3333);
    EXPECT_EQ(progress_cells(), 0x0F * 50 / 0x1FF);
    EXPECT_EQ(mode_state, MODE_RDY);
    EXPECT_EQ(headless_text(17, 1, 3), "RDY");
}

TEST_F(OtpOperations, ScanThatLosesContactFillsTheBar) {
    for (const Operation& op : {COMPARE, CHECKSUM, BLANK}) {
        SCOPED_TRACE(op.name);
        sim::DeviceFaults faults;
        faults.stop_at = 0x08;
        start_device(0, faults);
        use_zone(0, 0, 0x1F);
        progress_hide();
        console_->shown.clear();
        op.run();
        EXPECT_EQ(messages(), std::vector<std::string>{NO_CONTACT});
        EXPECT_EQ(progress_cells(), op.name == BLANK.name ? 7 * 50 / 0x1FF : 50);
        EXPECT_FALSE(otp_sum_valid);
        server_->stop();
        server_.reset();
    }
}

TEST_F(OtpOperations, DeviceGoneInTheMiddleOfARunFailsAtOnce) {
    sim::DeviceFaults faults;
    faults.vanish_at = 0x40;
    start_device(0, faults);
    const std::string trace = trace_to_file();
    use_zone(0, 0, 0xFF);
    READ.run();
    EXPECT_EQ(messages(), std::vector<std::string>{NO_CONTACT});
    EXPECT_EQ(console_->shown[0].mode, "ERR");
    for (int a = 0; a < 0x40; ++a) ASSERT_EQ(CodeBuffer[a], 0xFF);
    const std::string log = read_text_file(trace);
    EXPECT_EQ(count_lines_with(log, "device gone"), 1) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(count_lines_with(log, "time-out"), 0);  // not after waiting out the limit
    EXPECT_EQ(count_lines_with(log, "close"), 1);
}

struct OptionFaultCase {
    const char* name;
    sim::OptionFault fault;
};

TEST_F(OtpOperations, MissingOrWrongOptionAnswerKeepsTheCodeButStoresNoChecksum) {
    for (const auto& c : {OptionFaultCase{"no answer", sim::OptionFault::no_answer},
                          OptionFaultCase{"wrong answer", sim::OptionFault::wrong_answer}}) {
        SCOPED_TRACE(c.name);
        sim::DeviceFaults faults;
        faults.option = c.fault;
        start_device(0, faults);
        use_zone(0, 0, 3);
        for (int a = 0; a < 4; ++a) CodeBuffer[a] = uint8_t(0xA0 + a);
        settings.options = 0x11;
        progress_hide();
        console_->shown.clear();
        const std::string trace = trace_to_file();
        std::filesystem::remove(trace);
        WRITE.run();
        // The option command has a time limit of its own.
        EXPECT_EQ(count_lines_with(read_text_file(trace), "time-out after 1000 ms"),
                  c.fault == sim::OptionFault::no_answer ? 1 : 0);
        ASSERT_EQ(console_->shown.size(), 1u);
        EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
        EXPECT_EQ(console_->shown[0].mode, "ERR");
        const Bytes chip = chip_memory();
        for (int a = 0; a < 4; ++a) EXPECT_EQ(chip[a], uint8_t(0xA0 + a));
        EXPECT_FALSE(otp_sum_valid);
        EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: ####");
        EXPECT_EQ(progress_cells(), 3 * 50 / 0x1FF);  // not filled
        EXPECT_EQ(mode_state, MODE_RDY);
        server_->stop();
        server_.reset();
    }
}

// --- the connection -------------------------------------------------------------------

TEST_F(OtpOperations, EmptyZoneIsRefusedWithoutTouchingThePort) {
    start_device(0);
    const std::string trace = trace_to_file();
    use_zone(0, 0x101, 0x100);
    for (const Operation& op : {BLANK, WRITE, READ, COMPARE, CHECKSUM}) {
        SCOPED_TRACE(op.name);
        console_->shown.clear();
        op.run();
        ASSERT_EQ(console_->shown.size(), 1u);
        EXPECT_EQ(console_->shown[0].message, NO_ZONE_MESSAGE);
        EXPECT_EQ(console_->shown[0].mode, "RDY");  // never went to RUN
    }
    EXPECT_EQ(server_->connections(), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_EQ(progress_cells(), -1);
}

TEST_F(OtpOperations, SilentDeviceIsTriedFiveTimesThenReportedWithErr) {
    sim::DeviceFaults faults;
    faults.silent = true;
    start_device(0, faults);
    const std::string trace = trace_to_file();
    use_zone(0, 0, 0x1FF);
    otp_sum_valid = true;
    otp_sum = 0x4444;
    WRITE.run();
    EXPECT_EQ(sent(), Bytes(SYNC_TRIES, CMD_SYNC));
    ASSERT_EQ(console_->shown.size(), 1u);
    EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
    EXPECT_EQ(console_->shown[0].mode, "ERR");
    EXPECT_EQ(mode_state, MODE_RDY);
    EXPECT_EQ(headless_text(17, 1, 3), "RDY");
    EXPECT_TRUE(otp_sum_valid);  // the connection failed before the preparation
    EXPECT_EQ(otp_sum, 0x4444);
    const std::string log = read_text_file(trace);
    EXPECT_EQ(count_lines_with(log, "time-out after 400 ms"), SYNC_TRIES);
    EXPECT_EQ(count_lines_with(log, "close"), 1);
}

TEST_F(OtpOperations, DeviceAnsweringTheThirdHandshakeConnects) {
    sim::DeviceFaults faults;
    faults.wrong_handshakes = 2;
    start_device(0, faults);
    use_zone(0, 0, 1);
    BLANK.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(sent(), (Bytes{CMD_SYNC, CMD_SYNC, CMD_SYNC, 0xA0, 0, 0, 0xA1}));
    EXPECT_TRUE(otp_sum_valid);
}

TEST_F(OtpOperations, LateAnswerToAFailedHandshakeIsNotTakenForData) {
    sim::DeviceFaults faults;
    faults.late_first_sync_ms = 450;  // after the first try's limit: the second try is answered first
    start_device(2, faults);
    for (int a = 0; a < 0x800; ++a) set_chip_byte(a, uint8_t(a * 7 + 1));
    use_zone(2, 0, 0x7FF);
    READ.run();
    EXPECT_TRUE(messages().empty());
    const Bytes chip = chip_memory();
    for (int a = 0; a < 0x800; ++a) ASSERT_EQ(CodeBuffer[a], chip[a]) << "address " << a;
    uint16_t sum = 0;
    for (int a = 0; a < 0x800; ++a) sum = uint16_t(sum + chip[a]);
    EXPECT_EQ(buffer_sum, sum);
    const Bytes wire = sent();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), CMD_SYNC), 2);
}

// Every answer 0.5 s late against the 0.4 s limit: try 2 takes try 1's A5, and try 2's own
// answer is due just as its extra wait ends. Taken for the byte at 0000 it would read as a
// chip that is not blank; whichever way the tie goes, only loss of contact is reported.
TEST_F(OtpOperations, OwedHandshakeAnswerThatDoesNotComeFailsTheConnection) {
    sim::DeviceFaults faults;
    faults.late_ms = 500;
    start_device(0, faults);
    use_zone(0, 0, 3);
    otp_sum_valid = true;
    otp_sum = 0x1234;
    BLANK.run();
    ASSERT_EQ(console_->shown.size(), 1u);
    EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
    EXPECT_EQ(console_->shown[0].mode, "ERR");
    EXPECT_TRUE(otp_sum_valid);
    EXPECT_EQ(otp_sum, 0x1234);
    EXPECT_EQ(mode_state, MODE_RDY);
}

// What a scripted device sends for a sync: after delay_ms, these bytes in one write.
struct ScriptedAnswer {
    int delay_ms;
    Bytes bytes;
};
using SyncScript = std::vector<std::vector<ScriptedAnswer>>;

SyncScript delayed_syncs(const std::vector<int>& delays_ms) {
    SyncScript script;
    for (int d : delays_ms) script.push_back({{d, {CMD_SYNC}}});
    return script;
}

// The byte a scripted device's chip holds at an address.
uint8_t scripted_chip_byte(int address) { return uint8_t(address * 7 + 1); }

// A device on a pseudo-terminal of the test's own: the n-th sync gets script[n] (a sync past
// the script gets nothing), a read (A0 high low, then A1) gets the chip's byte at once; it
// records every byte it receives.
class ScriptedSyncDevice {
public:
    explicit ScriptedSyncDevice(std::vector<int> sync_delays_ms) : ScriptedSyncDevice(delayed_syncs(sync_delays_ms)) {}
    explicit ScriptedSyncDevice(SyncScript script) : script_(std::move(script)) {
        char name[256];
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        path_ = name;
        close(slave);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedSyncDevice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point when;
        Bytes bytes;
    };
    void take(uint8_t b, std::vector<Due>& due) {
        const auto now = Clock::now();
        if (operands_ > 0) {
            address_ = uint16_t(address_ << 8 | b);
            if (--operands_ == 0) due.push_back({now, {scripted_chip_byte(address_)}});
        } else if (b == CMD_SYNC) {
            if (syncs_ < script_.size())
                for (const auto& a : script_[syncs_]) due.push_back({now + std::chrono::milliseconds(a.delay_ms), a.bytes});
            ++syncs_;
        } else if (b == CMD_READ_AT) {
            operands_ = 2;
        } else if (b == CMD_READ_NEXT) {
            due.push_back({now, {scripted_chip_byte(++address_)}});
        }
    }
    void serve() {
        std::vector<Due> due;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, 1);
            uint8_t buf[64];
            const ssize_t n = (p.revents & POLLIN) ? read(master_, buf, sizeof buf) : 0;
            for (ssize_t i = 0; i < n; ++i) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(buf[i]);
                take(buf[i], due);
            }
            if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nobody has the slave open
            for (auto it = due.begin(); it != due.end();) {
                if (Clock::now() < it->when) {
                    ++it;
                    continue;
                }
                if (write(master_, it->bytes.data(), it->bytes.size()) != ssize_t(it->bytes.size())) break;
                it = due.erase(it);
            }
        }
    }
    SyncScript script_;
    size_t syncs_ = 0;
    int operands_ = 0;
    uint16_t address_ = 0;
    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint8_t> received_;
};

// Try 1's A5 comes 450 ms late, inside try 2's wait; try 2's own comes 700 ms after it was
// sent, after its extra wait. Taken for the byte at 0000 it would make a blank chip fail.
TEST_F(OtpOperations, OwedHandshakeAnswerAfterItsExtraWaitIsNeverTakenForData) {
    ScriptedSyncDevice device({450, 700});
    ASSERT_FALSE(device.path().empty());
    setenv("TORVEK_COM1", device.path().c_str(), 1);
    use_zone(0, 0, 3);
    BLANK.run();
    ASSERT_EQ(console_->shown.size(), 1u);
    EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
    EXPECT_EQ(console_->shown[0].mode, "ERR");
    EXPECT_EQ(device.received(), (Bytes{CMD_SYNC, CMD_SYNC}));
    EXPECT_EQ(mode_state, MODE_RDY);
}

// A late answer to a command sent before the connection (the last one of a run given up
// on a time-out) comes after the receive flush, before the first try's own A5. Taken for
// that try's answer, it would leave each A5 to answer the try after its own, and the
// second try's A5 would be read as the chip's byte at the zone's start: every byte of
// the read shifted by one, reported as a good read.
struct StrayCase {
    const char* name;
    std::vector<ScriptedAnswer> first_sync;  // the stray, then the try's own A5
    int second_sync_ms;                      // when the second try's A5 comes
};

TEST_F(OtpOperations, StrayByteBeforeAHandshakeAnswerIsNotTakenForData) {
    const StrayCase cases[] = {
        {"chip byte and A5 together", {{0, {0x9C, CMD_SYNC}}}, 0},
        {"chip byte, A5 a little later", {{0, {0x9C}}, {30, {CMD_SYNC}}}, 30},
        {"A5 and A5 together", {{0, {CMD_SYNC, CMD_SYNC}}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSyncDevice device(SyncScript{c.first_sync, {{c.second_sync_ms, {CMD_SYNC}}}});
        ASSERT_FALSE(device.path().empty());
        setenv("TORVEK_COM1", device.path().c_str(), 1);
        use_zone(0, 0x10, 0x13);
        console_->shown.clear();
        READ.run();
        EXPECT_TRUE(messages().empty());
        uint16_t sum = 0;
        for (int a = 0x10; a <= 0x13; ++a) {
            EXPECT_EQ(CodeBuffer[a], scripted_chip_byte(a)) << "address " << a;
            sum = uint16_t(sum + scripted_chip_byte(a));
        }
        EXPECT_EQ(buffer_sum, sum);
        EXPECT_EQ(device.received(),
                  (Bytes{CMD_SYNC, CMD_SYNC, CMD_READ_AT, 0x00, 0x10, CMD_READ_NEXT, CMD_READ_NEXT, CMD_READ_NEXT}));
        EXPECT_EQ(mode_state, MODE_RDY);
    }
}

TEST_F(OtpOperations, NoiseWhileThePortOpensIsNotTakenForAnAnswer) {
    sim::DeviceFaults faults;
    faults.noise_on_open = 8;
    start_device(0, faults);
    for (int a = 0; a < 4; ++a) set_chip_byte(a, uint8_t(0x30 + a));
    use_zone(0, 0, 3);
    READ.run();
    EXPECT_TRUE(messages().empty());
    const Bytes wire = sent();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), CMD_SYNC), 1);
    for (int a = 0; a < 4; ++a) EXPECT_EQ(CodeBuffer[a], 0x30 + a);
}

struct UnusablePortCase {
    const char* name;
    std::string path;
    std::string trace_says;
};

TEST_F(OtpOperations, APortThatCannotBeOpenedReadsAsNoContact) {
    const std::string file = cwd_->path() + "/plain-file";
    std::ofstream(file) << "not a tty";
    for (const auto& c : {UnusablePortCase{"missing", "/nonexistent/ttyX", "No such file or directory"},
                          UnusablePortCase{"not a terminal", file, "not a terminal"}}) {
        SCOPED_TRACE(c.name);
        const std::string trace = trace_to_file();
        std::filesystem::remove(trace);
        setenv("TORVEK_COM1", c.path.c_str(), 1);
        use_zone(0, 0, 0x1FF);
        console_->shown.clear();
        READ.run();
        ASSERT_EQ(console_->shown.size(), 1u);
        EXPECT_EQ(console_->shown[0].message, NO_CONTACT);
        EXPECT_EQ(console_->shown[0].mode, "ERR");
        EXPECT_EQ(mode_state, MODE_RDY);
        const std::string log = read_text_file(trace);
        EXPECT_EQ(count_lines_with(log, c.trace_says), 1) << log;
        EXPECT_EQ(count_lines_with(log, "time-out"), 0);
    }
}

TEST_F(OtpOperations, APortHeldByAnotherProcessIsNotShared) {
    start_device(0);
    const std::string trace = trace_to_file();
    use_zone(0, 0, 3);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(server_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        if (read(release[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    BLANK.run();
    EXPECT_EQ(messages(), std::vector<std::string>{NO_CONTACT});
    EXPECT_TRUE(sent().empty());  // not one byte interleaved with the other program's
    EXPECT_EQ(count_lines_with(read_text_file(trace), "in use by another program"), 1);

    // Once the other program has let go, the port is ours.
    const char c = 1;
    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    console_->shown.clear();
    BLANK.run();
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(otp_sum_valid);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Descriptors of this process that are open on `path`.
int open_descriptors_on(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

TEST_F(OtpOperations, OperationAfterOperationConnectsAnewAndLeavesNoPortOpen) {
    sim::DeviceFaults faults;
    faults.wrong_handshakes = 1;  // per connection: each run must be seen as a new one
    start_device(0, faults);
    use_zone(0, 0, 7);
    for (int a = 0; a < 8; ++a) CodeBuffer[a] = uint8_t(0x55 + a);
    const Operation ops[] = {BLANK, WRITE, COMPARE, READ, CHECKSUM};
    for (int round = 0; round < 4; ++round) {
        for (const Operation& op : ops) {
            SCOPED_TRACE(op.name);
            op.run();
            EXPECT_EQ(open_descriptors_on(server_->slave_path()), 0);
        }
    }
    // The blank test fails once the chip has been written; every other run succeeds.
    EXPECT_EQ(messages().size(), 3u);
    EXPECT_EQ(server_->connections(), 20);
    EXPECT_TRUE(buffer_sum_valid && otp_sum_valid);
}


// --- what the terminal shows while the device is waited for ---------------------------

// No key wait comes before the message box, yet RUN and the bar's last cell reach the
// terminal while the program waits for the device (before ERR is drawn).
TEST_F(OtpOperations, TerminalIsUpToDateWhileTheDeviceIsWaitedFor) {
    struct Case {
        const char* name;
        sim::DeviceFaults faults;
        Operation op;
        uint16_t options;
        Presented expected;
    };
    sim::DeviceFaults silent, no_option_answer;
    silent.silent = true;
    no_option_answer.option = sim::OptionFault::no_answer;
    const Case cases[] = {
        {"silent device: RUN during the handshake", silent, BLANK, 0, {"RUN", -1}},
        {"no option answer: the full bar during its wait", no_option_answer, WRITE, 0x01, {"RUN", 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_device(0, c.faults);
        use_zone(0, 0, 0x1FF);
        settings.options = c.options;
        progress_hide();
        console_->presented.clear();
        c.op.run();
        EXPECT_EQ(messages(), std::vector<std::string>{NO_CONTACT});
        const auto& shown = console_->presented;
        const auto err = std::find_if(shown.begin(), shown.end(), [](const Presented& p) { return p.mode == "ERR"; });
        EXPECT_TRUE(std::any_of(shown.begin(), err, [&](const Presented& p) {
            return p.mode == c.expected.mode && p.progress == c.expected.progress;
        }));
        server_->stop();
        server_.reset();
        console_->shown.clear();
    }
}

// A wait is woken again and again while a run draws: by the renders its progress asks for
// and by signals (a resize, a child ending). Each wake goes on with the time that is left,
// so one answer 300 ms late against the 400 ms limit is still taken.
std::atomic<int> wake_signals{0};
void count_wake_signal(int) { wake_signals.fetch_add(1); }

TEST_F(OtpOperations, AnAnswerLateWithinItsLimitIsTakenHoweverOftenTheWaitWakes) {
    sim::DeviceFaults faults;
    faults.late_ms = 300;
    faults.late_at = 0x16;  // right after the bar grows a cell: a render is pending
    start_device(0, faults);
    for (int a = 0; a < 0x40; ++a) set_chip_byte(a, uint8_t(a ^ 0x5A));
    use_zone(0, 0, 0x3F);

    struct sigaction wake {}, old {};
    wake.sa_handler = count_wake_signal;  // no SA_RESTART: every signal interrupts the poll
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &old), 0);
    wake_signals = 0;
    std::atomic<bool> running{true};
    const pthread_t program = pthread_self();
    std::thread signaller([&] {
        while (running) {
            pthread_kill(program, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    console_->presents = 0;
    READ.run();
    running = false;
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(otp_outcome.result, OTP_PASSED);
    for (int a = 0; a < 0x40; ++a) ASSERT_EQ(CodeBuffer[a], uint8_t(a ^ 0x5A)) << a;
    EXPECT_GE(wake_signals.load(), 20) << "the late answer's wait was interrupted many times";
    EXPECT_GE(console_->presents, 2) << "and the progress was rendered meanwhile";
}

}  // namespace
