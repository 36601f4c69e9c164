// How long a serial adapter holds the bytes of a one-byte-answer protocol, as a model:
// a small table of figures and the rules that turn them into times. The emulator delays
// its answers by it; a prediction of an operation's time can use the same rules. Pure:
// no I/O, no clock; times are nanoseconds on any monotonic scale.
#pragma once
#include <cstdint>
#include <cstring>

struct AdapterModel {
    const char* name;
    // A command leaves the host only at the next tick of this period (a full-speed USB
    // bus carries it in the next 1 ms frame); 0: at once.
    int64_t to_device_tick_ns;
    // A received byte is passed to the host only at the next tick of this free-running
    // timer (the FTDI latency timer, or the next USB frame); 0: no such timer.
    int64_t to_host_tick_ns;
    // A received byte below the receive FIFO's trigger level is passed on only after
    // this many character times without a new one (the 16550's character time-out).
    int to_host_idle_chars;
};

constexpr int64_t USB_FRAME_NS = 1'000'000;

constexpr AdapterModel ADAPTER_MODELS[] = {
    {"ftdi16", USB_FRAME_NS, 16'000'000, 0},  // FTDI, latency timer at its 16 ms default
    {"ftdi1", USB_FRAME_NS, 1'000'000, 0},    // FTDI in low-latency mode (timer 1 ms)
    {"cp210x", USB_FRAME_NS, USB_FRAME_NS, 0},
    {"ch340", USB_FRAME_NS, USB_FRAME_NS, 0},
    {"uart16550", 0, 0, 4},
};

inline const AdapterModel* find_adapter_model(const char* name) {
    for (const AdapterModel& m : ADAPTER_MODELS)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

// The first tick of a timer of `period` started at `epoch` at or after `t`.
constexpr int64_t next_tick(int64_t t, int64_t epoch, int64_t period) {
    if (period <= 0 || t <= epoch) return t < epoch ? epoch : t;
    const int64_t since = t - epoch;
    return epoch + (since + period - 1) / period * period;
}

// When a command handed over at `t` may start on the wire.
constexpr int64_t adapter_sends_at(const AdapterModel& m, int64_t t, int64_t epoch) {
    return next_tick(t, epoch, m.to_device_tick_ns);
}

// When a byte whose last bit arrived at `t` reaches the host.
constexpr int64_t adapter_delivers_at(const AdapterModel& m, int64_t t, int64_t epoch, int64_t byte_ns) {
    const int64_t held = t + m.to_host_idle_chars * byte_ns;
    return next_tick(held, epoch, m.to_host_tick_ns);
}

// The mean time of one exchange in a long run of them: `sent` bytes of command, one byte
// of answer, `host_ns` for the program to turn an answer into the next command, lines of
// `byte_ns` a character, a device that answers at once.
inline double predicted_exchange_ns(const AdapterModel& m, int sent, int64_t byte_ns, int64_t host_ns,
                                    int exchanges = 256) {
    int64_t t = 0;
    for (int i = 0; i < exchanges; ++i) {
        const int64_t on_wire = adapter_sends_at(m, t, 0);
        const int64_t answered = on_wire + (sent + 1) * byte_ns;
        t = adapter_delivers_at(m, answered, 0, byte_ns) + host_ns;
    }
    return double(t) / exchanges;
}
