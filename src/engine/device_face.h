// What a device operation shows while it runs. The wire work is written once (connection,
// the run over the zone, what each answer means); each front end hands the engine a face:
// plain functions with the front end's own context, deciding only how it is shown. The
// engine speaks no language: a failure is a code with its numbers, and each face says it
// in its own words.
#pragma once
#include <cstdint>

#include "platform/line_transport.h"

// What went wrong. FAILURE_MISMATCH: the chip's byte differs from the buffer's (a write or
// a compare); FAILURE_NOT_BLANK: a cell that should be FFh is not (a blank test, or the
// cells a write looks at first); FAILURE_BAD_ARGUMENT: the job's image does not reach the
// zone's end, nothing was sent.
enum DeviceFailure { FAILURE_NO_ZONE, FAILURE_NO_CONTACT, FAILURE_MISMATCH, FAILURE_NOT_BLANK, FAILURE_BAD_ARGUMENT };
// The states a run passes through that the full screen shows as its mode word.
enum class DeviceMode { run, error };
// A checksum the run has made stale before it starts (the chip or the buffer will change).
enum class ZoneSum { otp, buffer };

// A failure with its numbers: the address (a byte that differs, or where contact was lost),
// the buffer's byte there (FAILURE_MISMATCH) and the chip's (FAILURE_MISMATCH,
// FAILURE_NOT_BLANK).
struct DeviceFault {
    DeviceFailure what = FAILURE_NO_CONTACT;
    uint32_t address = 0;
    uint8_t buffer_byte = 0;
    uint8_t chip_byte = 0;
};

struct DeviceFace {
    void* context = nullptr;  // handed to every call
    void (*mode_changed)(void* context, DeviceMode mode) = nullptr;  // RUN at the connection, ERR at lost contact
    void (*run_begins)(void* context) = nullptr;                     // after the connection attempt
    void (*sum_given_up)(void* context, ZoneSum sum) = nullptr;
    void (*progress)(void* context, uint16_t address) = nullptr;  // an answer for this address came (memory_top + 1: done)
    void (*failure)(void* context, const DeviceFault& fault) = nullptr;
    void (*run_ends)(void* context) = nullptr;                  // the port is closed
    bool (*stop_requested)(void* context) = nullptr;            // checked after every exchange; nullptr: never
    // Run by every wait of the run (the line's, the settling pause); nullptr: none. The
    // full screen renders there; a face on another thread must leave it nullptr.
    const WaitIdle* idle = nullptr;
};
