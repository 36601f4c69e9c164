// A line transport to a device in the same process (sim::DeviceEmulator, sim::TraceReplay):
// no pseudo-terminal, no thread, no real time. The device answers as its bytes arrive; a
// clock of the transport's own lets time limits and late answers pass at once: a receive
// takes the next answer due within its limit, or moves the clock on by the whole limit.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "device_emulator.h"
#include "platform/line_transport.h"

class WireTransport {
public:
    explicit WireTransport(sim::WireDevice& device) : device_(device) {}

    LineTransport transport() {
        return {this, open, send, receive, flush, pause, close};
    }

    std::vector<uint8_t> sent;  // every byte the program sent, in order
    int opens = 0;
    bool is_open() const { return open_; }

private:
    struct Arrival {
        int64_t at_ms;
        uint8_t byte;
    };

    static WireTransport& of(void* c) { return *static_cast<WireTransport*>(c); }

    void queue(uint8_t byte, int delay_ms) {
        int64_t at = now_ + delay_ms;
        if (!rx_.empty() && rx_.back().at_ms > at) at = rx_.back().at_ms;
        rx_.push_back({at, byte});
    }

    void react(sim::Reaction r) {
        for (; r.kind != sim::Reaction::none; r = device_.next_answer()) {
            if (r.kind == sim::Reaction::answer) queue(r.byte, r.delay_ms);
            if (r.kind == sim::Reaction::vanish) gone_ = true;
            if (r.kind == sim::Reaction::halt) halted_ = true;
            if (r.kind != sim::Reaction::answer) break;
        }
    }

    static int open(void* c, const LineSettings*) {
        WireTransport& t = of(c);
        ++t.opens;
        t.open_ = true;
        t.rx_.clear();
        if (t.gone_) return -1;
        for (const uint8_t b : t.device_.connect()) t.queue(b, 0);
        return 0;
    }
    static int send(void* c, const uint8_t* bytes, int count, int, const WaitIdle*) {
        WireTransport& t = of(c);
        if (!t.open_ || t.gone_) return -1;
        for (int i = 0; i < count; ++i) {
            t.sent.push_back(bytes[i]);
            if (!t.halted_) t.react(t.device_.feed(bytes[i]));
        }
        return 0;
    }
    static int receive(void* c, int timeout_ms, const WaitIdle*) {
        WireTransport& t = of(c);
        if (!t.open_) return -1;
        if (!t.rx_.empty() && t.rx_.front().at_ms <= t.now_ + timeout_ms) {
            if (t.rx_.front().at_ms > t.now_) t.now_ = t.rx_.front().at_ms;
            const uint8_t b = t.rx_.front().byte;
            t.rx_.pop_front();
            return b;
        }
        if (!t.gone_) t.now_ += timeout_ms;
        return -1;
    }
    static void flush(void* c, int which) {
        WireTransport& t = of(c);
        // As the pseudo-terminal tells it: nothing sent before is still to come.
        if (which & TRANSPORT_FLUSH_TX) t.device_.sent_dropped();
        if (!(which & TRANSPORT_FLUSH_RX)) return;
        while (!t.rx_.empty() && t.rx_.front().at_ms <= t.now_) t.rx_.pop_front();
    }
    static void pause(void* c, int ms, const WaitIdle*) { of(c).now_ += ms; }
    static void close(void* c) {
        WireTransport& t = of(c);
        t.open_ = false;
        t.rx_.clear();
    }

    sim::WireDevice& device_;
    std::deque<Arrival> rx_;
    int64_t now_ = 0;
    bool open_ = false;
    bool gone_ = false;
    bool halted_ = false;
};
