// --list-ports and --port usb:SERIAL: the batch mode's side of the serial port survey.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/serial_ports.h"

// One line per port, or with `json` one JSON object per line; returns the exit code.
int list_ports_main(bool json);
// The text line and the JSON object (without a newline) of one port.
std::string port_text_line(const SerialPortInfo& port);
std::string port_json_line(const SerialPortInfo& port);
// The JSON object of one port (the doctor's report holds it too).
nlohmann::json port_json(const SerialPortInfo& port);

// A port given as "usb:SERIAL" becomes its adapter's path; any other name stays as it is.
// False with the message (exit code 2) when not exactly one adapter matches.
bool resolve_port_name(std::string& port, std::string& message);

// Where a station's port leads: the device node it opens, every link followed ("" when a
// usb: adapter is not found), and
// the USB serial number of the adapter behind it ("" when it is not a USB adapter or has
// none). NAME is the port as given, PATH what it stands for (TORVEK_COMn's value for COMn);
// PORTS the survey the tty is looked up in.
struct PortIdentity {
    std::string tty;
    std::string usb_serial;
};
PortIdentity port_identity(const std::string& name, const std::string& path, const std::vector<SerialPortInfo>& ports);

// For a run that names no port anywhere (no --port, no TORVEK.CFG, no $TORVEK_COM1): the one
// USB serial adapter there is, in `path` with how it was found in `note`; "" when there is
// none (COM1 stays). False with the message listing them when there are several.
bool lone_usb_adapter(std::string& path, std::string& note, std::string& message);
