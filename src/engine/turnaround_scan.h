// The doctor's look at the programmer: the handshake, then a scan of a few dozen addresses
// with the read commands alone, each exchange timed. Never a write command, never the
// option command: the chip is left exactly as it was.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Read at an address (3 bytes sent, in one write or, every other time, one write a byte as
// a write's follow-on commands go), then read next twice (1 byte each), this many times.
constexpr int SCAN_BLOCKS = 24;
constexpr int SCAN_READS_NEXT = 2;
constexpr int SCAN_ADDRESSES = SCAN_BLOCKS * (1 + SCAN_READS_NEXT);

struct ProgrammerFacts {
    bool tried = false;     // the line opened and the handshake was sent
    std::string open_failure;  // why the line did not open
    bool answered = false;  // it answered the handshake
    bool scan_lost = false; // it stopped answering during the scan
    double connect_ms = 0;  // open, settling wait and handshake
    uint16_t scan_lower = 0, scan_upper = 0;  // the addresses read
    std::vector<double> short_ms;  // each exchange sending 1 byte (read next)
    std::vector<double> long_ms;   // each sending 3 in one write (read at an address)
    std::vector<double> split_ms;  // each sending the same 3 one byte at a time
};

// The first address of the scan: the zone's start, moved down so the scan stays in the chip.
constexpr uint16_t scan_start(uint16_t zone_lower, uint16_t memory_top) {
    return uint32_t(zone_lower) + SCAN_ADDRESSES > uint32_t(memory_top) + 1 ? uint16_t(memory_top + 1 - SCAN_ADDRESSES)
                                                                            : zone_lower;
}

struct ComLine;
struct DeviceFace;

// Connects on `line` as every operation does (the face sees the connection's failure),
// scans from scan_start(zone_lower, memory_top) and closes the line.
ProgrammerFacts scan_programmer(ComLine& line, const DeviceFace& face, uint16_t zone_lower, uint16_t zone_upper,
                                uint16_t memory_top);
