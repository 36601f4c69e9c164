// The device engine: one operation on the chip's OTP memory, from an explicit job to an
// explicit outcome, shown through the face given. It keeps nothing between runs and
// touches no state but the job's image and line, so runs on different lines may go on at
// once from different threads.
#pragma once
#include <cstdint>

#include "engine/device_face.h"
#include "platform/line_transport.h"

// Every operation is one transfer run over the OTP zone; they differ only in their steps.
enum class OtpRun { blank, write, read, compare, checksum };

struct OtpJob {
    OtpRun run = OtpRun::blank;
    uint16_t zone_lower = 0;  // inclusive; no zone when lower > upper
    uint16_t zone_upper = 0;
    uint16_t memory_top = 0;  // progress past it (memory_top + 1) shows the end
    uint16_t options = 0;     // programmed after a write when not 0
    uint8_t* image = nullptr; // indexed by address: written or compared from, read into
    uint32_t image_size = 0;  // its bytes; short of zone_upper + 1 the run fails, nothing sent
    LineTransport transport{};  // opened and closed by the run (serial_line_transport for a ComLine)
    // A write first reads these cells, ascending, in the same connection: a chip with any
    // of them not FFh already holds data and fails as not blank there, nothing written.
    const uint16_t* blank_first = nullptr;
    uint32_t blank_first_count = 0;
};

// OTP_NO_CONTACT: no connection was made; OTP_CONTACT_LOST: the device stopped answering
// at `reached`; OTP_OPTIONS_FAILED: the code passed, the option bits were not confirmed.
// The screen shows all three as no contact. OTP_BAD_ARGUMENT: the image does not reach the
// zone's end; nothing went on the wire.
enum OtpResult {
    OTP_PASSED,
    OTP_NO_ZONE,
    OTP_NO_CONTACT,
    OTP_MISMATCH,
    OTP_STOPPED,
    OTP_CONTACT_LOST,
    OTP_OPTIONS_FAILED,
    OTP_BAD_ARGUMENT,
};

// What a run did to one checksum of the zone.
enum class SumChange { kept, given_up, computed };
struct SumOutcome {
    SumChange change = SumChange::kept;
    uint16_t value = 0;  // computed: the sum
    // Brings a front end's sum and its validity up to date.
    void apply_to(uint16_t& sum, bool& valid) const {
        if (change == SumChange::given_up) valid = false;
        if (change == SumChange::computed) sum = value, valid = true;
    }
};

struct OtpOutcome {
    OtpResult result = OTP_PASSED;
    uint32_t reached = 0;    // the next address the run would have taken (a failure's own)
    uint8_t chip_byte = 0;   // OTP_MISMATCH: the chip's byte there ...
    uint8_t buffer_byte = 0; // ... and the image's (FFh when not_blank or in a blank test)
    bool connected = false;  // the handshake succeeded
    bool not_blank = false;  // OTP_MISMATCH of the write's blank_first cells: nothing written
    bool write_begun = false;  // a write sent its first byte: the cells below `reached` (and,
                               // but after a stop, the one at it) may have been programmed
    SumOutcome otp_sum;      // the chip's zone
    SumOutcome buffer_sum;   // the image's zone (after a read or a compare: the same)
};

OtpOutcome run_otp(const OtpJob& job, const DeviceFace& face);
