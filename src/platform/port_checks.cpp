#include "platform/port_checks.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Listed in /etc/group (or as its primary group): a member, in force after the next login.
bool listed_in_group(gid_t gid) {
    const passwd* pw = getpwuid(geteuid());
    if (!pw) return false;
    if (pw->pw_gid == gid) return true;
    const group* g = getgrgid(gid);
    if (!g) return false;
    for (char** m = g->gr_mem; *m; ++m)
        if (std::strcmp(*m, pw->pw_name) == 0) return true;
    return false;
}

void note_node(PortFacts& f) {
    struct stat st;
    if (stat(f.path.c_str(), &st) != 0) return;
    f.exists = true;
    f.char_device = S_ISCHR(st.st_mode);
    f.mode = unsigned(st.st_mode & 07777);
    const group* g = getgrgid(st.st_gid);
    f.group = g ? g->gr_name : std::to_string(st.st_gid);
    f.own_node = st.st_uid == geteuid();
    f.in_group = in_own_groups(st.st_gid);
    f.group_listed = !f.in_group && listed_in_group(st.st_gid);
}

// The survey's entry for the node: by its path, its by-id name, or the device it leads to.
void note_survey(PortFacts& f) {
    const std::string target = resolved_path(f.path);
    for (SerialPortInfo& p : serial_ports_list(false)) {
        const bool same = p.path == f.path || (!p.by_id.empty() && p.by_id == f.path) ||
                          (!target.empty() && resolved_path(p.path) == target);
        if (!same) continue;
        f.surveyed = true;
        f.info = std::move(p);
        break;
    }
    if (!f.surveyed) return;
    const std::string trigger = rx_trigger_path(f.info.name);
    const std::string bytes = sysfs_attribute(trigger);
    if (!bytes.empty()) {
        f.rx_trigger_path = trigger;
        f.rx_trigger_bytes = std::atoi(bytes.c_str());
    }
    const std::string latency = latency_timer_path(f.info.name);
    const std::string value = sysfs_attribute(latency);
    if (value.empty()) return;
    f.latency_timer_path = latency;
    f.latency_timer_ms = std::atoi(value.c_str());
    f.latency_timer_settable = access(latency.c_str(), W_OK) == 0;
}

// The same request every device operation makes at open, and whether the driver kept it.
LowLatency ask_low_latency(int fd) {
    serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return LowLatency::not_offered;
    if (!(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &ss) != 0) return LowLatency::refused;
        if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return LowLatency::refused;
    }
    return ss.flags & ASYNC_LOW_LATENCY ? LowLatency::taken : LowLatency::refused;
}

void try_open(PortFacts& f) {
    const int fd = open(f.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        f.open_errno = errno;
        return;
    }
    f.opened = true;
    f.is_tty = isatty(fd) == 1;
    // Another copy of the program keeps the port locked while it runs an operation.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) f.locked = errno == EWOULDBLOCK;
    else flock(fd, LOCK_UN);
    if (f.is_tty) f.low_latency = ask_low_latency(fd);
    // The latency timer as the operation will find it: low-latency mode may have set it.
    if (!f.latency_timer_path.empty()) {
        const std::string value = sysfs_attribute(f.latency_timer_path);
        if (!value.empty()) f.latency_timer_ms = std::atoi(value.c_str());
    }
    close(fd);
}

}  // namespace

PortFacts port_facts(const std::string& path) {
    PortFacts f;
    f.path = path;
    note_node(f);
    if (!f.exists) return f;
    for (const PortHolder& h : port_holders(path))
        if (h.pid != getpid()) f.holders.push_back(h);
    f.grabbers = processes_named({BRLTTY_COMMAND, MODEM_MANAGER_COMMAND});
    note_survey(f);
    try_open(f);
    return f;
}
