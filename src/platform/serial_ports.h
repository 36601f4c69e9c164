// The serial ports the machine really has, as Linux describes them in /sys, /dev/serial
// and /proc: which tty, which driver, which USB adapter, who holds it open. With
// TORVEK_SYSROOT set, /sys, /dev and the device nodes are read under that folder (tests
// build a fake tree there); /proc is always the running system's.
#pragma once
#include <string>
#include <vector>

struct PortHolder {
    int pid = 0;
    std::string command;  // /proc/PID/comm
};

struct SerialPortInfo {
    std::string name;          // ttyUSB0
    std::string path;          // the node to open: /dev/ttyUSB0 (under the sysroot)
    std::string by_id;         // its /dev/serial/by-id link, "" without one
    std::string driver;        // ftdi_sio, cp210x, ch341, cdc_acm, serial8250, serial (8250 on PnP) ...
    bool builtin_uart = false; // a ttyS of the machine's own (not on USB)
    std::string usb_vendor;    // "0403"; "" for a port that is not on USB
    std::string usb_product;   // "6001"
    std::string usb_serial;    // the adapter's serial number, "" when it has none
    std::string manufacturer;  // as the adapter names itself
    std::string product;
    std::vector<PortHolder> holders;
};

// TORVEK_SYSROOT without a trailing "/", or "" for the root.
std::string serial_sysroot();

// Every /dev/ttyUSB*, /dev/ttyACM* and every /dev/ttyS* behind a real UART, in the order
// ttyACM0, ttyACM1 ... ttyS0 ... ttyUSB0 ... (numbers compared as numbers).
// Without `with_holders` /proc is not searched (holders stay empty).
std::vector<SerialPortInfo> serial_ports_list(bool with_holders = true);

// The processes that have the device node open (the node's symbolic links followed).
std::vector<PortHolder> port_holders(const std::string& node);
// The same for every node at once, in their order, from one look at every process.
std::vector<std::vector<PortHolder>> port_holders_of(const std::vector<std::string>& nodes);

// The running processes whose command (/proc/PID/comm) is one of `commands`, by pid.
std::vector<PortHolder> processes_named(const std::vector<std::string>& commands);

// The path with every symbolic link resolved, "" when it leads nowhere.
std::string resolved_path(const std::string& path);
// The group is among this process's own (effective or supplementary).
bool in_own_groups(unsigned gid);

// The first line of a sysfs attribute without its line end, or "" when it cannot be read.
std::string sysfs_attribute(const std::string& path);

// The tty (ttyUSB0) a device node is, its links followed one at a time and each name looked
// up in /sys/class/tty (a by-id link and a planted /dev link alike); "" when none is one.
std::string tty_name_of_node(const std::string& node);
// A usb-serial tty's latency_timer attribute, under the sysroot.
std::string latency_timer_path(const std::string& tty_name);
// A 16550's receive FIFO trigger level attribute (rx_trig_bytes), under the sysroot.
std::string rx_trigger_path(const std::string& tty_name);

constexpr const char* USB_PORT_PREFIX = "usb:";

// "usb:SERIAL": the port of the one adapter whose USB serial number is SERIAL; false, with
// the message that lists the candidates, when none or several match.
bool serial_port_by_usb_serial(const std::string& serial, std::string& path, std::string& message);

// What to tell the operator when opening the node failed with the system's error number:
// for EACCES the node's group and the usermod line, for EBUSY who holds it; "" when there
// is nothing to add.
std::string port_open_advice(const std::string& node, int error_number);
