#include "batch/port_listing.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "batch/batch_mode.h"
#include "platform/messages.h"
#include "platform/printable_text.h"

namespace {

// A field of the text line: what the adapter, the kernel or another user's process named
// it, escaped (printable_word), so it can neither drive the terminal nor forge a field or
// a line.
std::string or_dash(const std::string& text) { return text.empty() ? "-" : printable_word(text); }

nlohmann::json or_null(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

}  // namespace

std::string port_text_line(const SerialPortInfo& port) {
    std::string held;
    for (const PortHolder& h : port.holders)
        held += (held.empty() ? "" : ",") + std::to_string(h.pid) + "(" + h.command + ")";
    const std::string usb = port.usb_vendor.empty() ? "" : port.usb_vendor + ":" + port.usb_product;
    // A built-in UART's driver name ("serial", "serial8250") does not say what it is; the
    // listing's words are the same in every language, as the log's are.
    const std::string driver = or_dash(port.driver) + (port.builtin_uart ? " (built-in UART)" : "");
    return printable_word(port.path) + " by-id=" + or_dash(port.by_id) + " driver=" + driver + " usb=" + or_dash(usb) +
           " serial=" + or_dash(port.usb_serial) + " held-by=" + or_dash(held);
}

nlohmann::json port_json(const SerialPortInfo& port) {
    nlohmann::json holders = nlohmann::json::array();
    for (const PortHolder& h : port.holders) holders.push_back({{"pid", h.pid}, {"command", h.command}});
    return {
        {"path", port.path},
        {"by_id", or_null(port.by_id)},
        {"driver", or_null(port.driver)},
        {"usb_vendor", or_null(port.usb_vendor)},
        {"usb_product", or_null(port.usb_product)},
        {"usb_serial", or_null(port.usb_serial)},
        {"manufacturer", or_null(port.manufacturer)},
        {"product", or_null(port.product)},
        {"held_by", holders},
    };
}

std::string port_json_line(const SerialPortInfo& port) {
    const nlohmann::json object = port_json(port);
    // sysfs strings are the adapter's bytes: anything that is not UTF-8 becomes U+FFFD.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int list_ports_main(bool json) {
    const auto ports = serial_ports_list();
    for (const SerialPortInfo& port : ports)
        std::printf("%s\n", (json ? port_json_line(port) : port_text_line(port)).c_str());
    if (ports.empty() && !json) std::fprintf(stderr, "torvek: %s\n", tr("no serial ports found"));
    return 0;
}

bool resolve_port_name(std::string& port, std::string& message) {
    if (port.rfind(USB_PORT_PREFIX, 0) != 0) return true;
    const std::string serial = port.substr(std::string(USB_PORT_PREFIX).size());
    if (serial.empty()) {
        message = tr("--port usb: needs the adapter's serial number (torvek --list-ports shows them)");
        return false;
    }
    return serial_port_by_usb_serial(serial, port, message);
}

PortIdentity port_identity(const std::string& name, const std::string& path, const std::vector<SerialPortInfo>& ports) {
    PortIdentity id;
    const size_t prefix = std::string(USB_PORT_PREFIX).size();
    for (const std::string& given : {name, path})
        if (given.rfind(USB_PORT_PREFIX, 0) == 0 && id.usb_serial.empty()) id.usb_serial = given.substr(prefix);
    id.tty = path;
    std::string message;
    if (!resolve_port_name(id.tty, message)) id.tty.clear();
    if (id.tty.empty()) return id;
    // A link (by-id, a name of the user's) stands for the device node it leads to.
    const std::string device = resolved_path(id.tty);
    if (device.empty()) return id;
    id.tty = device;
    if (!id.usb_serial.empty()) return id;
    // A path or a by-id link: the adapter whose node is the same device.
    for (const SerialPortInfo& port : ports)
        if (resolved_path(port.path) == device) {
            id.usb_serial = port.usb_serial;
            break;
        }
    return id;
}

bool lone_usb_adapter(std::string& path, std::string& note, std::string& message) {
    path.clear();
    std::vector<SerialPortInfo> usb;
    for (SerialPortInfo& port : serial_ports_list(false))
        if (!port.usb_vendor.empty()) usb.push_back(port);
    // The adapter's own names are the adapter's bytes: escaped before they reach a terminal.
    auto named = [](const SerialPortInfo& port) {
        return batch_log_text(port.path) + " (" +
               batch_log_text(port.usb_serial.empty() ? port.usb_vendor + ":" + port.usb_product : "usb:" + port.usb_serial) +
               ")";
    };
    if (usb.size() == 1) {
        path = usb[0].path;
        note = trf("no port named (--port, TORVEK.CFG, $TORVEK_COM1): using the one USB serial adapter, %s",
                   named(usb[0]).c_str());
        return true;
    }
    if (usb.size() < 2) return true;
    std::string list;
    for (const SerialPortInfo& port : usb) list += (list.empty() ? "" : ", ") + named(port);
    message = trf("no port named and %u USB serial adapters present: %s; give --port", unsigned(usb.size()), list.c_str());
    return false;
}
