#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace {
double scale = 1.0;
}

void set_time_scale(double factor) { scale = factor > 0 ? factor : 1.0; }
double time_scale() { return scale; }

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms * 1000.0 * scale)));
}
