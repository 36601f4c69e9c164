// What a device operation shows while it runs. The wire work is written once (connection,
// the run over the zone, what each answer means); the full screen and the batch mode
// each install a face of plain functions that decide only how it is shown.
#pragma once
#include <cstdint>

// What a failure concerns, so a face can say more than the message (the port's path).
enum DeviceFailure { FAILURE_NO_ZONE, FAILURE_NO_CONTACT, FAILURE_MISMATCH };

struct DeviceFace {
    void (*mode_changed)();                // mode_state has a new value
    void (*run_begins)();                  // after the connection attempt
    void (*checksums_changed)();           // a checksum's validity was given up
    void (*progress)(uint16_t address);    // an answer for this address came (memory_top + 1: done)
    void (*failure)(DeviceFailure what, const char* message);
    void (*run_ends)();                    // the port is closed and mode_state is RDY again
    bool (*stop_requested)();              // checked after every exchange; nullptr: never
};

// The face in force; the full screen's until a front end installs another.
extern DeviceFace device_face;
extern const DeviceFace FULL_SCREEN_FACE;
