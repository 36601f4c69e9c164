// What the device engine needs of a serial line, as a table of plain functions with a
// context (C-compatible): the real serial line implements it (serial_line_transport), and
// so can a device in the same process. The engine's waits take the face's idle routine,
// which runs while a wait has nothing to do; the line itself knows no screen.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Run while a wait has nothing to do: does its work and returns how many milliseconds
// until it wants to run again (-1: not until something happens), and in *wake_fd a
// descriptor that, readable, means it has work now (-1 none).
struct WaitIdle {
    void* context;
    int (*run)(void* context, int* wake_fd);
};

struct LineSettings {
    int32_t baud;
    int parity;  // 0 none, 1 odd, 2 even
    int data_bits;
    int stop_bits;
};

enum { TRANSPORT_FLUSH_RX = 1, TRANSPORT_FLUSH_TX = 2 };

struct LineTransport {
    void* context;  // handed to every call
    // Opens and sets up the line; 0, or -1 when it did not open (every later call then
    // fails, which the engine reads as a device that does not answer).
    int (*open)(void* context, const struct LineSettings* settings);
    // Sends the bytes, waiting at most timeout_ms for room; 0, or -1 (failed).
    int (*send)(void* context, const uint8_t* bytes, int count, int timeout_ms, const struct WaitIdle* idle);
    // The next byte received within timeout_ms (0: only one already there), or -1 (none
    // came, or the line failed).
    int (*receive)(void* context, int timeout_ms, const struct WaitIdle* idle);
    // Drops what is waiting to go (TRANSPORT_FLUSH_TX) or what has come (TRANSPORT_FLUSH_RX).
    void (*flush)(void* context, int which);
    // Lets ms milliseconds pass on the line (what comes meanwhile stays to be flushed).
    void (*pause)(void* context, int ms, const struct WaitIdle* idle);
    void (*close)(void* context);
};

#ifdef __cplusplus
}
#endif
