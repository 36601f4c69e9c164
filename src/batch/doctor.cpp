#include "batch/doctor.h"

#include <cstdio>
#include <string>
#include <vector>

#include "batch/doctor_report.h"
#include "batch/port_listing.h"
#include "chip/chip_rules.h"
#include "engine/device_face.h"
#include "engine/turnaround_scan.h"
#include "platform/port_checks.h"
#include "platform/printable_text.h"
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

// The report on one port as given (COM1, COM2, a path or usb:SERIAL).
int doctor_port(const BatchJob& job, const std::string& given, bool several) {
    const Settings& s = job.settings;
    const int com = com_port_number(given);
    const int port = com ? com : 1;
    std::string path = com ? com_port_path(port) : given;
    std::string message;
    // TORVEK_COM1=usb:SERIAL names its adapter as --port does.
    if (!resolve_port_name(path, message)) {
        std::fprintf(stderr, "torvek: %s\n", printable_lines(message).c_str());
        if (job.json) std::printf("%s\n", doctor_unknown_port_json(given, message).c_str());
        return DOCTOR_BAD_PORT;
    }

    DoctorFacts facts;
    facts.port = port_facts(path);
    facts.chip = chip_name(s.chip);
    facts.zone_lower = s.zone_lower;
    facts.zone_upper = s.zone_upper;
    facts.with_options = s.options != 0;
    if (facts.port.opened && facts.port.is_tty) {
        // The very line an operation would use, so its times are the operation's.
        com_set_port_path(port, path.c_str());
        facts.programmer = scan_programmer(*com_line(port), DOCTOR_FACE, s.zone_lower, s.zone_upper, s.memory_top);
        if (stop_signal()) stop_signal_reraise(stop_signal());
    }
    const DoctorReport report = doctor_report(facts);
    if (job.json) {
        std::printf("%s\n", doctor_report_json(facts, report, given).c_str());
    } else {
        if (several) std::printf("== %s ==\n", printable_text(given).c_str());
        std::fputs(doctor_report_text(report).c_str(), stdout);
    }
    std::fflush(stdout);
    return report.exit_code;
}

}  // namespace

int doctor_main(const BatchJob& job) {
    // Every --port in turn, else the COM port of the settings (TORVEK_COMn).
    std::vector<std::string> ports = job.ports;
    if (ports.empty()) ports.push_back(job.settings.port == 1 ? "COM2" : "COM1");
    stop_signals_install();
    int worst = 0;
    for (const std::string& given : ports) {
        const int code = doctor_port(job, given, ports.size() > 1);
        // Bad arguments, no contact, warnings, all ok: the exit codes in that order of worse.
        const auto rank = [](int c) { return c == DOCTOR_BAD_PORT ? 3 : c == DOCTOR_NO_CONTACT ? 2 : c ? 1 : 0; };
        if (rank(code) > rank(worst)) worst = code;
    }
    return worst;
}
