// The programmer's wire protocol and the connection every device operation starts with.
#pragma once
#include <cstdint>

#include "engine/device_face.h"
#include "platform/line_transport.h"

// Commands: the program sends one, then waits for exactly one answer byte.
constexpr uint8_t CMD_SYNC = 0xA5;           // answered A5
constexpr uint8_t CMD_READ_AT = 0xA0;        // + address high, low: the byte there
constexpr uint8_t CMD_READ_NEXT = 0xA1;      // the byte at the next address
constexpr uint8_t CMD_WRITE_AT = 0x58;       // + address high, low, data: the byte after programming
constexpr uint8_t CMD_WRITE_NEXT = 0x59;     // + data: the same at the next address
constexpr uint8_t CMD_WRITE_OPTIONS = 0x5A;  // + option byte: answered 5A

constexpr double CONNECT_TIMEOUT = 0.4;  // seconds, for every answer ...
constexpr double OPTIONS_TIMEOUT = 1.0;  // ... but the one to CMD_WRITE_OPTIONS
constexpr int SYNC_TRIES = 5;

constexpr int32_t LINE_BAUD = 9600;
constexpr int LINE_PARITY = 0;  // none
constexpr int LINE_DATA_BITS = 8;
constexpr int LINE_STOP_BITS = 1;
constexpr int LINE_RX_SIZE = 512;
constexpr int LINE_TX_SIZE = 512;
constexpr int LINE_UP_WAIT_MS = 100;  // what the device sends meanwhile is thrown away

// A time limit in seconds as a transport's milliseconds, at the test time scale.
int line_limit_ms(double seconds);

enum class Connection { made, failed, stopped };

// Checks the OTP zone, sets RUN, opens the line and finds the device by the handshake.
// made: the line is open with empty buffers; the caller closes it. failed: the failure has
// been shown and the line is closed. stopped: the face asked to stop (no failure shown),
// the line is closed.
Connection connect_device(const LineTransport& line, const DeviceFace& face, uint16_t zone_lower,
                          uint16_t zone_upper);

// The one loss-of-contact report: ERR on the mode indicator, then the failure.
void report_no_contact(const DeviceFace& face, uint32_t address);
