// Serves a DeviceEmulator on a pseudo-terminal: the program opens the slave as its serial
// port. Any number of connections, one after another; optional 9600-baud line timing.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter_model.h"
#include "device_emulator.h"

namespace sim {

// One 8N1 character at 9600 baud: 10 bits.
constexpr int64_t BYTE_TIME_NS = 10'000'000'000 / 9600;

// A byte on the wire, as the device saw it.
struct WireByte {
    uint8_t byte;
    bool to_device;    // sent by the program (true) or answered by the device
    int chunk;         // bytes the device read in one go share a chunk number
    int connection;    // 1 for the first connection, ...
    int64_t time_ns;   // monotonic
};

class PtyServer {
public:
    explicit PtyServer(DeviceEmulator& device);
    // A device that is not an emulated chip (a replay): no image, no chip to change.
    explicit PtyServer(WireDevice& device);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    void set_line_timing(bool on) { line_timing_ = on; }
    // Hold the bytes each way as this adapter would (nullptr: a bare line).
    void set_adapter(const AdapterModel* model) { adapter_ = model; }
    void set_link(const std::string& path) { link_ = path; }
    void set_image(const std::string& path) { image_ = path; }
    void set_wire_log(bool on) { log_wire_ = on; }
    // Told every new slave path (at the start, and after the device vanished and came back).
    void on_pty(std::function<void(const std::string&)> f) { on_pty_ = std::move(f); }
    // Told, from the serving thread, when the device asked to stop (last_error() says why).
    void on_halt(std::function<void()> f) { on_halt_ = std::move(f); }

    // Creates the pseudo-terminal (and the link).
    bool open(std::string& why);
    const std::string& slave_path() const { return slave_path_; }

    // Serves until stop(): in this thread, or in a thread of its own.
    void run();
    void start();
    void stop();

    // The device and the log are shared with the serving thread: hold the lock.
    std::mutex& mutex() { return mutex_; }
    DeviceEmulator& device() { return *emulator_; }
    // A new blank chip, and the image file to match; false with `why` when the image could
    // not be written.
    bool insert_blank_chip(std::string& why);
    std::vector<WireByte> wire();  // a copy, taken under the lock
    void clear_wire();
    int connections();
    std::string last_error();

private:
    struct Pending {
        int64_t due_ns;
        uint8_t byte;
    };

    bool create_pty(std::string& why);
    void close_pty();
    void begin_connection(int64_t now);
    void end_connection();
    void receive(int64_t now);
    void send_due(int64_t now);
    void vanish();
    void react(const Reaction& r, int64_t arrival);
    int64_t next_due() const;

    WireDevice& device_;
    DeviceEmulator* emulator_ = nullptr;
    const AdapterModel* adapter_ = nullptr;
    bool line_timing_ = false;
    bool log_wire_ = true;
    std::string link_;
    std::string image_;
    std::function<void(const std::string&)> on_pty_;
    std::function<void()> on_halt_;

    int master_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    bool hung_up_ = true;  // nobody has the slave open: the master reports POLLHUP at once
    bool connected_ = false;
    int connection_ = 0;
    int chunk_ = 0;
    int64_t in_free_ns_ = 0;   // when the line towards the device is next free
    int64_t out_free_ns_ = 0;  // when the line towards the program is next free
    int64_t epoch_ns_ = 0;     // the connection's start: the adapter's timers run from it
    int64_t last_due_ns_ = 0;  // the latest answer's delivery: the adapter keeps the order
    bool halted_ = false;
    std::vector<Pending> pending_;
    std::vector<WireByte> wire_;
    std::string error_;
};

int64_t monotonic_ns();

}  // namespace sim
