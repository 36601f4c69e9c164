#include "device/device_protocol.h"

#include "app/settings.h"
#include "device/device_face.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "ui/mode_indicator.h"

int port_number = 1;
uint8_t command_block[4] = {0, 0, 0, 0};

void report_no_contact() {
    mode_state = MODE_ERR;
    device_face.mode_changed();
    device_face.failure(FAILURE_NO_CONTACT, NO_CONTACT_MESSAGE);
}

bool connection_stopped = false;

namespace {

// A try that timed out may still be answered, even after a later try has succeeded: the
// A5 taken for that try's answer may be the late one, and the rest would then be read as
// the first bytes of the run, every byte shifted by one. Each try still owed an answer
// gets one time limit for it; whatever comes is thrown away. False when one of them does
// not come: the A5 taken may then have been a late one, and the device's answers would
// lag its commands for the whole run.
bool drop_late_answers(int owed) {
    for (int i = 0; i < owed; ++i) {
        com_get_byte(port_number);
        if (com_error != 0) return false;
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

void drain_until_quiet() {
    for (int i = 0; i < STRAY_BYTES_MAX; ++i) {
        com_get_byte(port_number);
        if (com_error != 0) return;
    }
}

// A byte already waiting behind the A5 taken means the A5 was not this try's own answer
// (a stray came first): the line is out of step. A look, not a wait.
bool byte_waiting() {
    com_set_timeout(port_number, 0);
    com_get_byte(port_number);
    const bool waiting = com_error == 0;
    com_set_timeout(port_number, CONNECT_TIMEOUT);
    return waiting;
}

bool stop_requested() { return device_face.stop_requested && device_face.stop_requested(); }

}  // namespace

bool connect_device() {
    if (settings.zone_lower > settings.zone_upper) {
        device_face.failure(FAILURE_NO_ZONE, NO_ZONE_MESSAGE);
        return false;
    }
    connection_stopped = false;
    mode_state = MODE_RUN;
    device_face.mode_changed();
    port_number = settings.port + 1;

    // The result is not looked at: a port that did not open fails every later call,
    // which reads as a device that does not answer.
    com_open(port_number, LINE_BAUD, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS, LINE_RX_SIZE,
             LINE_TX_SIZE, 0, 0);
    com_set_timeout(port_number, CONNECT_TIMEOUT);
    com_flush_tx(port_number);
    sleep_ms(LINE_UP_WAIT_MS);
    com_flush_rx(port_number);

    int answers = 0;  // bytes the handshake has received
    for (int tries = 1; tries <= SYNC_TRIES; ++tries) {
        com_put_byte(port_number, CMD_SYNC);
        const int b = com_get_byte(port_number);
        if (com_error == 0) ++answers;
        if (b == CMD_SYNC && com_error == 0) {
            if (!drop_late_answers(tries - answers)) break;
            if (!byte_waiting()) return true;
            drain_until_quiet();
        } else if (com_error == 0) {
            drain_until_quiet();
        }
        if (stop_requested()) {
            connection_stopped = true;
            com_close(port_number);
            return false;
        }
    }
    report_no_contact();
    com_close(port_number);
    return false;
}
