#include "engine/device_protocol.h"

#include "chip/chip_rules.h"
#include "platform/clock.h"

int line_limit_ms(double seconds) { return seconds <= 0 ? 0 : int(seconds * time_scale() * 1000 + 0.5); }

void report_no_contact(const DeviceFace& face, uint32_t address) {
    face.mode_changed(face.context, DeviceMode::error);
    DeviceFault fault;
    fault.what = FAILURE_NO_CONTACT;
    fault.address = address;
    face.failure(face.context, fault);
}

namespace {

// One answer within the connection's time limit; -1 for none.
int get_answer(const LineTransport& line, const DeviceFace& face, int limit_ms) {
    return line.receive(line.context, limit_ms, face.idle);
}

// A try that timed out may still be answered, even after a later try has succeeded: the
// A5 taken for that try's answer may be the late one, and the rest would then be read as
// the first bytes of the run, every byte shifted by one. Each try still owed an answer
// gets one time limit for it; whatever comes is thrown away. False when one of them does
// not come: the A5 taken may then have been a late one, and the device's answers would
// lag its commands for the whole run.
bool drop_late_answers(const LineTransport& line, const DeviceFace& face, int owed) {
    for (int i = 0; i < owed; ++i) {
        if (get_answer(line, face, line_limit_ms(CONNECT_TIMEOUT)) < 0) return false;
    }
    return true;
}

// A wrong answer means the line is out of step: it may be the late answer to a command
// sent before this connection (a run abandoned on a time-out, answered after the receive
// flush), and this try's own A5 may still follow. Taken for the next try's answer, that
// A5 would leave the next try's own one to be read as the run's first byte. So whatever
// comes is thrown away until the line has been quiet for one time limit; the bound keeps
// a babbling line from holding the handshake.
constexpr int STRAY_BYTES_MAX = 16;

void drain_until_quiet(const LineTransport& line, const DeviceFace& face) {
    for (int i = 0; i < STRAY_BYTES_MAX; ++i) {
        if (get_answer(line, face, line_limit_ms(CONNECT_TIMEOUT)) < 0) return;
    }
}

// A byte already waiting behind the A5 taken means the A5 was not this try's own answer
// (a stray came first): the line is out of step. A look, not a wait.
bool byte_waiting(const LineTransport& line, const DeviceFace& face) { return get_answer(line, face, 0) >= 0; }

bool stop_requested(const DeviceFace& face) { return face.stop_requested && face.stop_requested(face.context); }

}  // namespace

Connection connect_device(const LineTransport& line, const DeviceFace& face, uint16_t zone_lower,
                          uint16_t zone_upper) {
    if (!zone_defined(zone_lower, zone_upper)) {
        DeviceFault fault;
        fault.what = FAILURE_NO_ZONE;
        fault.address = zone_lower;
        face.failure(face.context, fault);
        return Connection::failed;
    }
    face.mode_changed(face.context, DeviceMode::run);

    // The result is not looked at: a port that did not open fails every later call,
    // which reads as a device that does not answer.
    const LineSettings settings = {LINE_BAUD, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS};
    line.open(line.context, &settings);
    line.flush(line.context, TRANSPORT_FLUSH_TX);
    line.pause(line.context, LINE_UP_WAIT_MS, face.idle);
    line.flush(line.context, TRANSPORT_FLUSH_RX);

    const int limit = line_limit_ms(CONNECT_TIMEOUT);
    int answers = 0;  // bytes the handshake has received
    for (int tries = 1; tries <= SYNC_TRIES; ++tries) {
        line.send(line.context, &CMD_SYNC, 1, limit, face.idle);
        const int b = get_answer(line, face, limit);
        if (b >= 0) ++answers;
        if (b == CMD_SYNC) {
            if (!drop_late_answers(line, face, tries - answers)) break;
            if (!byte_waiting(line, face)) return Connection::made;
            drain_until_quiet(line, face);
        } else if (b >= 0) {
            drain_until_quiet(line, face);
        }
        if (stop_requested(face)) {
            line.close(line.context);
            return Connection::stopped;
        }
    }
    report_no_contact(face, zone_lower);
    line.close(line.context);
    return Connection::failed;
}
