#include "app/doctor.h"

#include <cstdio>
#include <string>

#include "app/batch_mode.h"
#include "app/doctor_report.h"
#include "app/port_listing.h"
#include "device/chip_rules.h"
#include "device/device_face.h"
#include "device/turnaround_scan.h"
#include "platform/port_checks.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/serial_port.h"

namespace {

// The report says what went wrong; the connection shows nothing of its own.
void quiet(void*) {}
void quiet_mode(void*, DeviceMode) {}
void quiet_sum(void*, ZoneSum) {}
void quiet_progress(void*, uint16_t) {}
void quiet_failure(void*, const DeviceFault&) {}
bool stop_asked(void*) { return stop_signal() != 0; }

const DeviceFace DOCTOR_FACE = {nullptr,        quiet_mode,    quiet, quiet_sum, quiet_progress,
                                quiet_failure, quiet,         stop_asked};

}  // namespace

int doctor_main(const BatchJob& job) {
    const Settings& s = job.settings;
    const int port = s.port + 1;
    std::string path = job.port_path.empty() ? com_port_path(port) : job.port_path;
    std::string message;
    // TORVEK_COM1=usb:SERIAL names its adapter as --port does.
    if (!resolve_port_name(path, message)) {
        std::fprintf(stderr, "torvek: %s\n", message.c_str());
        return EXIT_BAD_ARGUMENTS;
    }

    DoctorFacts facts;
    facts.port = port_facts(path);
    facts.chip = chip_name(s.chip);
    facts.zone_lower = s.zone_lower;
    facts.zone_upper = s.zone_upper;
    facts.with_options = s.options != 0;
    if (facts.port.opened && facts.port.is_tty) {
        stop_signals_install();
        // The very line an operation would use, so its times are the operation's.
        com_set_port_path(port, path.c_str());
        facts.programmer = scan_programmer(*com_line(port), DOCTOR_FACE, s.zone_lower, s.zone_upper, s.memory_top);
        if (stop_signal()) stop_signal_reraise(stop_signal());
    }
    const DoctorReport report = doctor_report(facts);
    std::fputs(doctor_report_text(report).c_str(), stdout);
    return report.exit_code;
}
