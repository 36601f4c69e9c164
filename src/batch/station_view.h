// The operator's view of a production run: one line per station, redrawn in place on a
// terminal, each line fitting 79 columns so eight stations and their heading fit 80 x 25.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class StationState { waiting, running, passed, failed };

struct StationView {
    std::string port;
    StationState state = StationState::waiting;
    std::string operation;  // while running: "write" ...
    uint32_t done = 0, total = 0;
    std::optional<uint32_t> serial;
    std::string reason;     // after a failure: "mismatch@0123", "no-contact@0000" ...
    int passed = 0, failed = 0;  // this station's chips so far
    bool out = false;       // taken out of the run (--max-failures): its last chip's line stays, with OUT
    bool serial_used = false;    // after a failure: the number is in the chip all the same
};

// One station's line; COLOUR adds green PASS, red FAIL.
std::string station_line(const StationView& view, bool colour);
// "round 3   passed 21   failed 2"
std::string round_line(int round, int passed, int failed);

// Draws the lines of every station over the ones drawn before.
class StationBoard {
public:
    StationBoard(bool terminal, bool colour) : terminal_(terminal), colour_(colour) {}
    bool terminal() const { return terminal_; }
    bool colour() const { return colour_; }
    // On a terminal: the heading and one line per station, in place of the last drawing.
    void draw(const std::string& heading, const std::vector<StationView>& views);
    // The drawing stays as it is; what follows goes below it.
    void leave();

private:
    bool terminal_, colour_;
    int lines_drawn_ = 0;
};
