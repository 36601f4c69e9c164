#include "platform/serial_ports.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/messages.h"
#include "platform/printable_text.h"

namespace {

constexpr const char* const PORT_PREFIXES[] = {"ttyACM", "ttyS", "ttyUSB"};
constexpr int PORT_UNKNOWN = 0;  // /sys/class/tty/ttySn/type of a ttyS with no UART behind it

std::vector<std::string> directory_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The first line of a sysfs attribute, or "" when it cannot be read.
std::string attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    return std::string(target, size_t(n));
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}


// ttyUSB12 → (2, 12): the order of PORT_PREFIXES, then the number as a number.
bool port_kind(const std::string& name, int& prefix, long& number) {
    for (int k = 0; k < int(std::size(PORT_PREFIXES)); ++k) {
        const std::string p = PORT_PREFIXES[k];
        if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) continue;
        const std::string digits = name.substr(p.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        prefix = k;
        number = std::strtol(digits.c_str(), nullptr, 10);
        return true;
    }
    return false;
}

// A ttyS is listed only with a UART behind it: the kernel makes ttyS0..ttyS31 whether or
// not there is one, and an absent one reads type 0 ("unknown" to setserial).
bool real_uart(const std::string& class_dir) {
    const std::string type = attribute(class_dir + "/type");
    if (!type.empty()) return std::atoi(type.c_str()) != PORT_UNKNOWN;
    return exists(class_dir + "/device/driver");
}

// The USB device above the tty's device in the tree (the folder with idVendor), or "".
std::string usb_device_dir(const std::string& sys_devices, const std::string& device_dir) {
    std::string dir = device_dir;
    while (dir.size() > sys_devices.size() && dir.compare(0, sys_devices.size(), sys_devices) == 0) {
        if (exists(dir + "/idVendor")) return dir;
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

// The serial core puts a port and a controller device (bus serial-base, drivers "port" and
// "ctrl") between a UART's tty and its hardware: the driver named is the hardware's.
std::string hardware_driver(const std::string& sys_devices, const std::string& device_dir) {
    std::string dir = device_dir;
    while (!dir.empty() && dir.size() > sys_devices.size()) {
        const std::string target = link_target(dir + "/driver");
        if (target.find("/serial-base/") == std::string::npos) return base_name(target);
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

void fill_usb(SerialPortInfo& port, const std::string& usb) {
    port.usb_vendor = attribute(usb + "/idVendor");
    port.usb_product = attribute(usb + "/idProduct");
    port.usb_serial = attribute(usb + "/serial");
    port.manufacturer = attribute(usb + "/manufacturer");
    port.product = attribute(usb + "/product");
}

// tty name → its /dev/serial/by-id link (the links are "../../ttyUSB0").
std::vector<std::pair<std::string, std::string>> by_id_links(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> links;
    const std::string dir = root + "/dev/serial/by-id";
    for (const std::string& name : directory_names(dir)) {
        const std::string target = link_target(dir + "/" + name);
        if (!target.empty()) links.emplace_back(base_name(target), dir + "/" + name);
    }
    std::sort(links.begin(), links.end());
    return links;
}


std::string holders_text(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& h : holders)
        text += (text.empty() ? "" : ", ") + trf("pid %d (%s)", h.pid, printable_text(h.command).c_str());
    return text;
}

}  // namespace

std::string resolved_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool in_own_groups(unsigned gid) {
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int n = getgroups(count, groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(n, 0), gid_t(gid)) != groups.begin() + std::max(n, 0);
}

std::string serial_sysroot() {
    const char* root = std::getenv("TORVEK_SYSROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::vector<std::vector<PortHolder>> port_holders_of(const std::vector<std::string>& nodes) {
    std::vector<std::vector<PortHolder>> holders(nodes.size());
    // Each node by the device file it leads to; /proc is read once for all of them.
    std::vector<std::pair<std::string, size_t>> targets;
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::string target = resolved_path(nodes[i]);
        if (!target.empty()) targets.emplace_back(std::move(target), i);
    }
    if (targets.empty()) return holders;
    std::sort(targets.begin(), targets.end());
    std::vector<size_t> seen;  // the nodes this process was already found holding
    for (const std::string& pid : directory_names("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        seen.clear();
        std::string command;
        // Another user's processes are not readable unless we are root: they go unseen.
        for (const std::string& fd : directory_names(fd_dir)) {
            const std::string target = link_target(fd_dir + "/" + fd);
            if (target.empty()) continue;
            auto at = std::lower_bound(targets.begin(), targets.end(), std::make_pair(target, size_t(0)));
            for (; at != targets.end() && at->first == target; ++at) {
                if (std::find(seen.begin(), seen.end(), at->second) != seen.end()) continue;
                seen.push_back(at->second);
                if (command.empty()) command = attribute("/proc/" + pid + "/comm");
                holders[at->second].push_back({std::atoi(pid.c_str()), command});
            }
        }
    }
    for (auto& h : holders)
        std::sort(h.begin(), h.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

std::vector<PortHolder> port_holders(const std::string& node) { return port_holders_of({node}).front(); }

std::vector<PortHolder> processes_named(const std::vector<std::string>& commands) {
    std::vector<PortHolder> found;
    for (const std::string& pid : directory_names("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // comm is readable for every user's processes, root's daemons included.
        const std::string command = attribute("/proc/" + pid + "/comm");
        if (std::find(commands.begin(), commands.end(), command) != commands.end())
            found.push_back({std::atoi(pid.c_str()), command});
    }
    std::sort(found.begin(), found.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return found;
}

std::string sysfs_attribute(const std::string& path) { return attribute(path); }

std::string tty_name_of_node(const std::string& node) {
    const std::string class_tty = serial_sysroot() + "/sys/class/tty/";
    std::string path = node;
    // A chain longer than the kernel's own limit of links is a loop.
    for (int hop = 0; hop < 40 && !path.empty(); ++hop) {
        const std::string name = base_name(path);
        if (!name.empty() && exists(class_tty + name)) return name;
        const std::string target = link_target(path);
        if (target.empty()) break;
        path = target[0] == '/' ? target : path.substr(0, path.rfind('/') + 1) + target;
    }
    return "";
}

std::string latency_timer_path(const std::string& tty_name) {
    return serial_sysroot() + "/sys/bus/usb-serial/devices/" + tty_name + "/latency_timer";
}

std::string rx_trigger_path(const std::string& tty_name) {
    return serial_sysroot() + "/sys/class/tty/" + tty_name + "/rx_trig_bytes";
}

std::vector<SerialPortInfo> serial_ports_list(bool with_holders) {
    const std::string root = serial_sysroot();
    const std::string class_tty = root + "/sys/class/tty";
    const std::string sys_devices = resolved_path(root + "/sys/devices");
    const auto links = by_id_links(root);
    struct Found {
        int prefix;
        long number;
        SerialPortInfo info;
    };
    std::vector<Found> found;
    for (const std::string& name : directory_names(class_tty)) {
        int prefix = 0;
        long number = 0;
        if (!port_kind(name, prefix, number)) continue;
        const std::string class_dir = class_tty + "/" + name;
        // Virtual terminals and ptys have no device behind them.
        if (!exists(class_dir + "/device")) continue;
        if (std::string(PORT_PREFIXES[prefix]) == "ttyS" && !real_uart(class_dir)) continue;
        SerialPortInfo info;
        info.name = name;
        info.path = root + "/dev/" + name;
        const std::string device_dir = resolved_path(class_dir + "/device");
        info.driver = sys_devices.empty() ? base_name(link_target(class_dir + "/device/driver"))
                                          : hardware_driver(sys_devices, device_dir);
        const std::string usb = sys_devices.empty() ? "" : usb_device_dir(sys_devices, device_dir);
        if (!usb.empty()) fill_usb(info, usb);
        info.builtin_uart = usb.empty() && std::string(PORT_PREFIXES[prefix]) == "ttyS";
        for (const auto& [tty, link] : links)
            if (tty == name) {
                info.by_id = link;
                break;
            }
        found.push_back({prefix, number, std::move(info)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.number < b.number;
    });
    std::vector<SerialPortInfo> ports;
    for (auto& f : found) ports.push_back(std::move(f.info));
    if (with_holders) {
        std::vector<std::string> nodes;
        for (const SerialPortInfo& p : ports) nodes.push_back(p.path);
        std::vector<std::vector<PortHolder>> holders = port_holders_of(nodes);
        for (size_t i = 0; i < ports.size(); ++i) ports[i].holders = std::move(holders[i]);
    }
    return ports;
}

bool serial_port_by_usb_serial(const std::string& serial, std::string& path, std::string& message) {
    const std::vector<SerialPortInfo> ports = serial_ports_list(false);
    std::vector<const SerialPortInfo*> matches;
    for (const SerialPortInfo& p : ports)
        if (!p.usb_serial.empty() && p.usb_serial == serial) matches.push_back(&p);
    if (matches.size() == 1) {
        path = matches.front()->path;
        return true;
    }
    // What the adapters say of themselves and the serial asked for are shown escaped: the
    // message is a line per adapter, and no name may add one.
    const std::string asked = printable_text(serial);
    std::string list;
    for (const SerialPortInfo& p : ports) {
        if (p.usb_vendor.empty()) continue;
        if (matches.size() > 1 && p.usb_serial != serial) continue;
        list += "\n  " + printable_text(p.path) + "  usb:" +
                (p.usb_serial.empty() ? tr("(no serial number)") : printable_text(p.usb_serial)) + "  " +
                printable_text(p.usb_vendor + ":" + p.usb_product) +
                (p.product.empty() ? "" : "  " + printable_text(p.product));
    }
    if (matches.empty())
        message = list.empty() ? trf("usb:%s: no USB adapter has this serial number; no USB serial adapter is connected",
                                     asked.c_str())
                               : trf("usb:%s: no USB adapter has this serial number; the adapters:", asked.c_str()) + list;
    else
        message = trf("usb:%s: %zu adapters have this serial number; give the port's path:", asked.c_str(),
                      matches.size()) +
                  list;
    return false;
}

std::string port_open_advice(const std::string& node, int error_number) {
    if (error_number == EACCES || error_number == EPERM) {
        struct stat st;
        if (stat(node.c_str(), &st) != 0) return "";
        const group* g = getgrgid(st.st_gid);
        const std::string name = printable_text(g ? g->gr_name : std::to_string(st.st_gid));
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        if (st.st_uid == geteuid())
            return trf("the port is the user's own, but its mode %s refuses read and write", mode);
        if (in_own_groups(st.st_gid))
            return trf("the port belongs to group %s, but its mode %s refuses the group read and write", name.c_str(), mode);
        const passwd* pw = getpwuid(geteuid());
        bool listed = false;
        if (g && pw)
            for (char** m = g->gr_mem; *m; ++m) listed = listed || std::strcmp(*m, pw->pw_name) == 0;
        if (listed)
            return trf("the port belongs to group %s; the user was added to it after logging in: log in again", name.c_str());
        return trf("the port belongs to group %s; add the user to it with: sudo usermod -aG %s $USER (then log in again)",
                   name.c_str(), name.c_str());
    }
    if (error_number == EBUSY || error_number == EWOULDBLOCK) {
        const std::vector<PortHolder> holders = port_holders(node);
        if (holders.empty())
            return trf("held by a process this user cannot see (sudo fuser -v %s names it)", printable_text(node).c_str());
        return trf("held by %s; end it or let it release the port", holders_text(holders).c_str());
    }
    if (error_number == ENOENT) return tr("no such port; torvek --list-ports shows the serial ports there are");
    return "";
}
