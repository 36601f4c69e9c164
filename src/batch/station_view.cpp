#include "batch/station_view.h"

#include <cstdio>

#include "platform/messages.h"
#include "platform/printable_text.h"

namespace {

constexpr int PORT_WIDTH = 18;
constexpr int BAR_CELLS = 24;
constexpr const char* GREEN = "\033[1;32m";
constexpr const char* RED = "\033[1;31m";
constexpr const char* PLAIN = "\033[0m";

// A long path keeps its end, where ttyUSB3 and the by-id serial are.
std::string port_column(const std::string& port) {
    std::string p = printable_text(port);
    if (int(p.size()) > PORT_WIDTH) p = ".." + p.substr(p.size() - (PORT_WIDTH - 2));
    p.resize(PORT_WIDTH, ' ');
    return p;
}

std::string serial_column(const std::optional<uint32_t>& serial) {
    return serial ? "#" + std::to_string(*serial) : std::string();
}

}  // namespace

std::string station_line(const StationView& v, bool colour) {
    std::string line = port_column(v.port) + " ";
    char text[96];
    switch (v.state) {
    case StationState::waiting:
        line += "-";
        break;
    case StationState::running: {
        const uint32_t total = v.total ? v.total : 1;
        const int cells = int(uint64_t(v.done) * BAR_CELLS / total);
        std::string bar(BAR_CELLS, '.');
        for (int i = 0; i < cells && i < BAR_CELLS; ++i) bar[size_t(i)] = '#';
        std::snprintf(text, sizeof text, "%-8.8s [%s] %3u%% ", v.operation.c_str(), bar.c_str(),
                      unsigned(uint64_t(v.done) * 100 / total));
        line += text + serial_column(v.serial);
        break;
    }
    case StationState::passed:
        line += std::string(colour ? GREEN : "") + "PASS" + (colour ? PLAIN : "");
        if (v.serial) line += " " + serial_column(v.serial);
        break;
    case StationState::failed:
        line += std::string(colour ? RED : "") + "FAIL" + (colour ? PLAIN : "");
        line += " " + v.reason.substr(0, 24);
        if (v.serial) line += " " + serial_column(v.serial) + (v.serial_used ? "" : " unused");
        break;
    }
    if (v.passed || v.failed) {
        std::snprintf(text, sizeof text, "  %d/%d", v.passed, v.passed + v.failed);
        line += text;
    }
    if (v.out) line += std::string(" ") + (colour ? RED : "") + "OUT" + (colour ? PLAIN : "");
    return line;
}

std::string round_line(int round, int passed, int failed) {
    return trf("round %d   passed %d   failed %d", round, passed, failed);
}

void StationBoard::draw(const std::string& heading, const std::vector<StationView>& views) {
    if (!terminal_) return;
    std::string out;
    if (lines_drawn_ > 0) out += "\033[" + std::to_string(lines_drawn_) + "F";  // back to the first line
    auto put = [&](const std::string& line) { out += "\r\033[K" + line + "\n"; };
    put(heading);
    for (const StationView& v : views) put(station_line(v, colour_));
    lines_drawn_ = int(views.size()) + 1;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void StationBoard::leave() { lines_drawn_ = 0; }
