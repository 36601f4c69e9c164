#include "app/batch_events.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/process.h"

using nlohmann::json;

namespace {

void emit(const EventStream& events, const json& object) {
    if (!events.on) return;
    // Invalid UTF-8 in a port's path is replaced, never a reason to lose the event.
    std::string why;  // a closed stdout loses the events, never the run
    write_standard_output(object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", why);
}

}  // namespace

std::string hex_word(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(value & 0xFFFF));
    return text;
}

void event_start(const EventStream& events, const std::vector<std::string>& ports, const char* chip,
                 uint16_t zone_lower, uint16_t zone_upper, const std::vector<std::string>& operations) {
    emit(events, {{"event", "start"},
                  {"ports", ports},
                  {"chip", chip},
                  {"zone", hex_word(zone_lower) + "-" + hex_word(zone_upper)},
                  {"operations", operations}});
}

void event_progress(const EventStream& events, const std::string& port, const char* op, uint32_t done,
                    uint32_t total) {
    emit(events, {{"event", "progress"}, {"port", port}, {"op", op}, {"done", done}, {"total", total}});
}

void event_result(const EventStream& events, const std::string& port, const char* op, const char* result,
                  std::optional<uint16_t> address, double seconds, std::optional<uint16_t> checksum) {
    json object = {{"event", "result"}, {"port", port}, {"op", op}, {"result", result}};
    if (address) object["address"] = hex_word(*address);
    object["seconds"] = std::round(seconds * 1000) / 1000;
    if (checksum) object["checksum"] = hex_word(*checksum);
    emit(events, object);
}

void event_chip(const EventStream& events, const std::string& port, int round, bool passed,
                std::optional<uint32_t> serial, bool serial_used, std::optional<uint16_t> crc_otp) {
    json object = {{"event", "chip"}, {"port", port}, {"round", round}, {"passed", passed}};
    object["serial"] = serial ? json(*serial) : json(nullptr);
    object["serial_used"] = serial ? json(serial_used) : json(nullptr);
    object["crc_otp"] = crc_otp ? json(hex_word(*crc_otp)) : json(nullptr);
    emit(events, object);
}

void event_summary(const EventStream& events, int passed, int failed, int exit_code) {
    emit(events, {{"event", "summary"}, {"passed", passed}, {"failed", failed}, {"exit", exit_code}});
}
