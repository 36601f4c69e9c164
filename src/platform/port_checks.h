// What can be learnt about a serial port before a byte goes to the programmer: the node,
// whether this user may open it, who else has it or is known to grab such ports, and for a
// USB adapter its driver, latency timer and low-latency mode. /sys and the nodes are read
// under TORVEK_SYSROOT as the port survey reads them; /proc is the running system's.
#pragma once
#include <string>
#include <vector>

#include "platform/serial_ports.h"

// What asking for low-latency mode at open (as every device operation does) came to.
enum class LowLatency { not_asked, taken, refused, not_offered };

struct PortFacts {
    std::string path;             // the node as named (a usb: name already resolved)
    bool exists = false;          // the node is there (its links followed)
    bool char_device = false;     // a character device, as a tty is
    bool is_tty = false;          // opened, and it answers as a terminal
    bool opened = false;          // opened for reading and writing here
    int open_errno = 0;           // why not
    bool locked = false;          // another torvek has its lock on it
    std::string group;            // the node's group, by name when it has one
    unsigned mode = 0;            // the node's permission bits
    bool own_node = false;        // the user owns the node
    bool in_group = false;        // the group is in force in this login
    bool group_listed = false;    // the user is a member, but only since logging in
    std::vector<PortHolder> holders;   // other processes that have the node open
    std::vector<PortHolder> grabbers;  // brltty and ModemManager, running
    bool surveyed = false;        // found among the machine's serial ports
    SerialPortInfo info;          // its entry there (name, driver, USB ids, serial number)
    int latency_timer_ms = -1;    // the usb-serial latency_timer; -1 where there is none
    std::string latency_timer_path;
    bool latency_timer_settable = false;  // this user may write it: every open sets it to 1 ms
    int rx_trigger_bytes = -1;    // a 16550's receive FIFO trigger level; -1 where there is none
    std::string rx_trigger_path;
    LowLatency low_latency = LowLatency::not_asked;
};

// The processes known to take serial ports for their own devices.
constexpr const char* BRLTTY_COMMAND = "brltty";
constexpr const char* MODEM_MANAGER_COMMAND = "ModemManager";

// Looks at the port named by `path` (a tty path); opens it briefly, never sends a byte.
PortFacts port_facts(const std::string& path);
