// torvek --doctor's report: one pure function from what was found on the port and the
// programmer to the lines shown, the udev rule that would fix it and the exit code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/operation_timing.h"
#include "engine/turnaround_scan.h"
#include "platform/port_checks.h"

enum class CheckLevel { ok, warn, fail };

struct DoctorFacts {
    PortFacts port;
    ProgrammerFacts programmer;
    const char* chip = "";  // "Z86E08"
    uint16_t zone_lower = 0, zone_upper = 0;
    bool with_options = false;  // a write would program option bits
};

struct DoctorLine {
    CheckLevel level;
    std::string check;  // "port", "access", "latency" ...
    std::string text;   // what was found, and for warn and fail "; fix: ..."
};

struct DoctorReport {
    std::vector<DoctorLine> lines;
    std::vector<std::string> udev_rule;  // its lines, comment first; empty: nothing a rule fixes
    int exit_code = 0;                   // 0 all ok, 3 warnings, 5 no contact
    std::vector<OperationTime> predicted;  // each operation's time over the zone, once measured
};

constexpr int DOCTOR_WARNINGS = 3;
constexpr int DOCTOR_NO_CONTACT = 5;
constexpr int DOCTOR_BAD_PORT = 2;  // the port named no port (as EXIT_BAD_ARGUMENTS)

DoctorReport doctor_report(const DoctorFacts& facts);
// The report as printed: one line per check, then the rule; every text from outside
// (names, holders, the adapter's strings) escaped as printable_text does.
std::string doctor_report_text(const DoctorReport& report);
// --doctor --json: one JSON object (no newline) with the port as `given`, the facts, the
// programmer's times, the checks, the rule and the exit code.
std::string doctor_report_json(const DoctorFacts& facts, const DoctorReport& report, const std::string& given);
// Its object for a port that names no port (usb:SERIAL of no adapter): the port, the
// message and exit code 2.
std::string doctor_unknown_port_json(const std::string& given, const std::string& message);
