/*
 * Turns the facts of a batch run into JSON lines on standard output. Each event function builds an
 * object with its own "event" name and passes it to emit, which adds the time and writes the line
 * while holding the stream's mutex. Station threads can so share one EventStream, but a caller
 * must not already hold that mutex. With the stream off, the object is still built and then
 * dropped. A missing value becomes null or leaves its key out, depending on the event.
 */
#include "batch/batch_events.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/process.h"

using nlohmann::json;

namespace {

// An empty string stands for a value that is unknown or was not given, so a reader gets null
// instead of "".
json or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

void emit(const EventStream& events, json object) {
    if (!events.on) return;
    // Stamped under the lock, so the lines are in the order of their times.
    std::lock_guard<std::mutex> hold(events.writing);
    // The object is a copy, so the caller's stays unstamped. The library sorts keys by name, so
    // "time" need not come last in the line.
    object["time"] = utc_iso_time_ms();
    // Invalid UTF-8 in a port's path is replaced, never a reason to lose the event.
    std::string why;  // a closed stdout loses the events, never the run
    // Indent -1 keeps the object on one line and newlines inside strings are escaped, so the "\n"
    // added here is the line's only break.
    write_standard_output(object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", why);
}

}  // namespace

std::string hex_word(uint32_t value) {
    char text[8];
    // The mask holds the text to four digits, so it fits the buffer: 0x107FF gives "07FF".
    std::snprintf(text, sizeof text, "%04X", unsigned(value & 0xFFFF));
    return text;
}

std::string hex_byte(uint32_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned(value & 0xFF));
    return text;
}

void event_start(const EventStream& events, const RunFacts& f) {
    json resolved = json::array(), usb = json::array();
    // An unknown entry is kept as null, not skipped, so the lists still match "ports" index by
    // index.
    for (const std::string& p : f.ports_resolved) resolved.push_back(or_null(p));
    for (const std::string& s : f.usb_serials) usb.push_back(or_null(s));
    json serial = nullptr;
    if (f.serial)
        serial = {{"address", hex_word(f.serial_address)},
                  {"start", f.serial_start},
                  {"step", f.serial_step},
                  {"file", or_null(f.serial_file)}};
    // Only with --serial-db, so a journal's start event stays as it was.
    if (f.serial && !f.serial_db.empty()) serial["db"] = f.serial_db, serial["series"] = f.serial_series;
    json project = nullptr;
    if (!f.project.empty()) {
        // Eight digits and the terminating zero.
        char sum[9];
        std::snprintf(sum, sizeof sum, "%08X", unsigned(f.project_sum));
        project = {{"file", f.project}, {"project_sum", sum}, {"series", or_null(f.series)}};
    }
    emit(events, {{"event", "start"},
                  {"version", f.version},
                  {"ports", f.ports},
                  {"ports_resolved", resolved},
                  {"usb_serials", usb},
                  {"chip", f.chip},
                  {"topmark", f.topmark},
                  {"options", hex_byte(f.options)},
                  {"zone", hex_word(f.zone_lower) + "-" + hex_word(f.zone_upper)},
                  {"operations", f.operations},
                  {"fw", or_null(f.fw)},
                  {"fw_sum", f.fw_sum ? json(hex_word(*f.fw_sum)) : json(nullptr)},
                  {"serial", serial},
                  {"project", project}});
}

void event_progress(const EventStream& events, const std::string& port, const char* op, uint32_t done,
                    uint32_t total) {
    emit(events, {{"event", "progress"}, {"port", port}, {"op", op}, {"done", done}, {"total", total}});
}

void event_result(const EventStream& events, const std::string& port, const char* op, const char* result,
                  std::optional<uint16_t> address, double seconds, std::optional<uint16_t> checksum) {
    json object = {{"event", "result"}, {"port", port}, {"op", op}, {"result", result}};
    // Tests that an address is present, not its value: address 0 is written as "0000".
    if (address) object["address"] = hex_word(*address);
    // Rounds to whole milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
    object["seconds"] = std::round(seconds * 1000) / 1000;
    if (checksum) object["checksum"] = hex_word(*checksum);
    emit(events, object);
}

void event_chip(const EventStream& events, const std::string& port, int round, bool passed,
                std::optional<uint32_t> serial, bool serial_used, std::optional<uint16_t> crc_otp) {
    json object = {{"event", "chip"}, {"port", port}, {"round", round}, {"passed", passed}};
    object["serial"] = serial ? json(*serial) : json(nullptr);
    // Null without a number, since false would say that one was issued but never reached the chip.
    object["serial_used"] = serial ? json(serial_used) : json(nullptr);
    object["crc_otp"] = crc_otp ? json(hex_word(*crc_otp)) : json(nullptr);
    emit(events, object);
}

void event_serial_unknown(const EventStream& events, uint32_t serial, const std::string& station,
                          const std::string& host) {
    json object = {{"event", "serial_unknown"}, {"serial", serial}};
    if (!station.empty()) object["station"] = station;
    if (!host.empty()) object["host"] = host;
    emit(events, object);
}

void event_summary(const EventStream& events, int passed, int failed, int exit_code) {
    emit(events, {{"event", "summary"}, {"passed", passed}, {"failed", failed}, {"exit", exit_code}});
}
