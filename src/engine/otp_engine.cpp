#include "engine/otp_engine.h"

#include "chip/chip_rules.h"
#include "engine/device_protocol.h"

namespace {

struct RunCommands {
    uint8_t opening;    // sent as one block with the zone's lower bound
    uint8_t follow_on;  // one per further address
    bool with_data;     // a write: each command carries the image's byte
};

RunCommands commands_of(OtpRun run) {
    if (run == OtpRun::write) return {CMD_WRITE_AT, CMD_WRITE_NEXT, true};
    return {CMD_READ_AT, CMD_READ_NEXT, false};
}

// One run in progress: its job, its face, and what it has found so far.
struct Run {
    const OtpJob& job;
    const DeviceFace& face;
    const LineTransport& line;
    OtpOutcome outcome;
    uint8_t command_block[4] = {0, 0, 0, 0};  // command, address high, address low, data
    int limit_ms = line_limit_ms(CONNECT_TIMEOUT);

    void send(const uint8_t* bytes, int count) const { line.send(line.context, bytes, count, limit_ms, face.idle); }
    void send(uint8_t byte) const { send(&byte, 1); }
    int receive(int limit) const { return line.receive(line.context, limit, face.idle); }
    int receive() const { return receive(limit_ms); }

    void progress(uint32_t address) const { face.progress(face.context, uint16_t(address)); }
    void progress_done() const { progress(uint32_t(job.memory_top) + 1); }
};

void give_up(Run& r, ZoneSum sum) {
    (sum == ZoneSum::otp ? r.outcome.otp_sum : r.outcome.buffer_sum).change = SumChange::given_up;
    r.face.sum_given_up(r.face.context, sum);
}

void prepare(Run& r) {
    switch (r.job.run) {
    case OtpRun::write:
    case OtpRun::checksum: give_up(r, ZoneSum::otp); break;
    case OtpRun::read: give_up(r, ZoneSum::buffer); break;
    case OtpRun::blank:
    case OtpRun::compare: break;
    }
}

void send_opening(Run& r, uint16_t address) {
    const RunCommands c = commands_of(r.job.run);
    r.command_block[0] = c.opening;
    r.command_block[1] = uint8_t(address >> 8);
    r.command_block[2] = uint8_t(address);
    r.command_block[3] = r.job.image[address];
    r.send(r.command_block, c.with_data ? 4 : 3);
}

void send_follow_on(Run& r, uint16_t address) {
    const RunCommands c = commands_of(r.job.run);
    r.send(c.follow_on);
    if (c.with_data) r.send(r.job.image[address]);
}

void show_mismatch(Run& r, uint16_t address, uint8_t chip_byte, bool with_buffer) {
    DeviceFault fault;
    fault.what = with_buffer ? FAILURE_MISMATCH : FAILURE_NOT_BLANK;
    fault.address = address;
    fault.buffer_byte = with_buffer ? r.job.image[address] : 0xFF;
    fault.chip_byte = chip_byte;
    r.outcome.result = OTP_MISMATCH;
    r.outcome.reached = address;
    r.outcome.chip_byte = chip_byte;
    r.outcome.buffer_byte = fault.buffer_byte;
    r.face.failure(r.face.context, fault);
}

// The per-byte step; false after a mismatch has been shown.
bool take_byte(Run& r, uint16_t address, uint8_t b) {
    switch (r.job.run) {
    case OtpRun::blank:
        if (b == 0xFF) return true;
        show_mismatch(r, address, b, false);
        return false;
    case OtpRun::write:
    case OtpRun::compare:
        if (b == r.job.image[address]) return true;
        show_mismatch(r, address, b, true);
        return false;
    case OtpRun::read: r.job.image[address] = b; return true;
    case OtpRun::checksum: return true;
    }
    return true;
}

// After every code byte has been verified; false when the device did not confirm.
bool program_options(Run& r) {
    if (r.job.options == 0) return true;
    r.send(CMD_WRITE_OPTIONS);
    r.send(uint8_t(r.job.options));
    return r.receive(line_limit_ms(OPTIONS_TIMEOUT)) == CMD_WRITE_OPTIONS;
}

void lose_contact(Run& r, OtpResult result, uint32_t address) {
    r.outcome.result = result;
    r.outcome.reached = address;
    report_no_contact(r.face, address);
}

// After the last byte of the zone; false when the option step lost contact.
bool complete(Run& r, uint16_t sum) {
    const OtpRun run = r.job.run;
    if (run == OtpRun::write && !program_options(r)) {
        lose_contact(r, OTP_OPTIONS_FAILED, uint32_t(r.job.zone_upper) + 1);
        return false;
    }
    r.outcome.otp_sum = {SumChange::computed, sum};
    if (run == OtpRun::read || run == OtpRun::compare) r.outcome.buffer_sum = {SumChange::computed, sum};
    r.progress_done();
    r.outcome.result = OTP_PASSED;
    r.outcome.reached = uint32_t(r.job.zone_upper) + 1;
    return true;
}

void transfer(Run& r) {
    const OtpRun run = r.job.run;
    uint16_t sum = 0;
    uint32_t a = r.job.zone_lower;
    r.outcome.write_begun = run == OtpRun::write;
    send_opening(r, uint16_t(a));
    for (;;) {
        const int b = r.receive();
        if (b < 0) {
            lose_contact(r, OTP_CONTACT_LOST, a);
            if (run == OtpRun::compare || run == OtpRun::checksum) r.progress_done();
            return;
        }
        r.progress(a);
        if (!take_byte(r, uint16_t(a), uint8_t(b))) return;
        sum = uint16_t(sum + b);
        ++a;
        if (a > r.job.zone_upper) {
            complete(r, sum);
            return;
        }
        // A front end's stop (Ctrl+C in the batch mode) ends the run between exchanges.
        if (r.face.stop_requested && r.face.stop_requested(r.face.context)) {
            r.outcome.result = OTP_STOPPED;
            r.outcome.reached = a;
            return;
        }
        send_follow_on(r, uint16_t(a));
    }
}

// A write's look at blank_first before it burns anything; false when it must not go on.
// A cell right after the one read is read with CMD_READ_NEXT, any other with CMD_READ_AT.
bool blank_before_write(Run& r) {
    const OtpJob& job = r.job;
    if (job.run != OtpRun::write) return true;
    uint32_t next = 0x10000;  // the address a CMD_READ_NEXT would read
    for (uint32_t i = 0; i < job.blank_first_count; ++i) {
        const uint16_t a = job.blank_first[i];
        if (a == next) {
            r.send(CMD_READ_NEXT);
        } else {
            const uint8_t block[3] = {CMD_READ_AT, uint8_t(a >> 8), uint8_t(a)};
            r.send(block, 3);
        }
        const int b = r.receive();
        if (b < 0) {
            lose_contact(r, OTP_CONTACT_LOST, a);
            return false;
        }
        if (b != 0xFF) {
            show_mismatch(r, a, uint8_t(b), false);
            r.outcome.not_blank = true;
            return false;
        }
        next = uint32_t(a) + 1;
        if (r.face.stop_requested && r.face.stop_requested(r.face.context)) {
            r.outcome.result = OTP_STOPPED;
            r.outcome.reached = job.zone_lower;
            return false;
        }
    }
    return true;
}

}  // namespace

// The frame every operation runs in.
OtpOutcome run_otp(const OtpJob& job, const DeviceFace& face) {
    Run r{job, face, job.transport, {}};
    r.outcome.result = job.zone_lower > job.zone_upper ? OTP_NO_ZONE : OTP_NO_CONTACT;
    r.outcome.reached = job.zone_lower;
    // An image short of the zone would be read past its end: refused before the wire.
    if (zone_defined(job.zone_lower, job.zone_upper) && (!job.image || job.image_size < uint32_t(job.zone_upper) + 1)) {
        r.outcome.result = OTP_BAD_ARGUMENT;
        DeviceFault fault;
        fault.what = FAILURE_BAD_ARGUMENT;
        fault.address = job.image ? job.image_size : 0;
        face.failure(face.context, fault);
        face.run_begins(face.context);
        face.run_ends(face.context);
        return r.outcome;
    }
    const Connection connection = connect_device(r.line, face, job.zone_lower, job.zone_upper);
    if (connection == Connection::stopped) r.outcome.result = OTP_STOPPED;
    r.outcome.connected = connection == Connection::made;
    face.run_begins(face.context);
    if (r.outcome.connected) {
        if (blank_before_write(r)) {
            prepare(r);
            transfer(r);
        }
        r.line.close(r.line.context);
    }
    face.run_ends(face.context);
    return r.outcome;
}
