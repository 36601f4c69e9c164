/*
 * Turns the facts gathered about a port and its programmer into findings, suggested fixes, a udev
 * rule and an exit code, then prints them as text or JSON. The checks run in a fixed order over
 * one shared Builder: each appends lines to the report, and some raise flags that later steps
 * read. The programmer check picks its advice by the latency flag, and the rule is written last,
 * from all the flags. Nothing here touches the port; both printers work from the finished facts
 * and report.
 */
#include "batch/doctor_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "batch/port_listing.h"
#include "engine/operation_timing.h"
#include "platform/messages.h"
#include "platform/printable_text.h"

namespace {

// Every text of the report, in one place; each is a printf format, in the operator's
// language where shown. The level words, the check names, "; fix: " and the udev rule are
// the same in every language: scripts read them.
namespace text {
// Texts holding a conversion are filled through format(), the other marked ones go through tr()
// where they are used. A translation has to keep the number and types of the conversions, because
// vsnprintf reads its arguments by them.
constexpr const char* NO_SUCH_PORT = tr_mark("%s: no such port");
constexpr const char* FIX_LIST_PORTS = tr_mark("torvek --list-ports shows the serial ports there are");
constexpr const char* NOT_A_TTY = tr_mark("%s is not a terminal device");
constexpr const char* FIX_NAME_A_TTY = tr_mark("give a tty with --port (torvek --list-ports shows them)");
constexpr const char* IS_A_TTY = tr_mark("%s is a tty");
constexpr const char* SURVEYED = tr_mark(" (%s, driver %s)");
constexpr const char* CAN_OPEN = tr_mark("this user can open it (group %s, mode %04o)");
constexpr const char* OWN_MODE_REFUSES = tr_mark("the port is the user's own, but its mode %04o refuses read and write");
constexpr const char* FIX_CHMOD = tr_mark("sudo chmod 0660 %s (the udev rule below keeps it so)");
constexpr const char* GROUP_MODE_REFUSES = tr_mark("the port belongs to group %s, but its mode %04o refuses the group");
constexpr const char* FIX_CHMOD_GROUP = tr_mark("sudo chmod g+rw %s (the udev rule below keeps it so)");
constexpr const char* JOINED_AFTER_LOGIN = tr_mark("the port belongs to group %s; the user joined it after logging in");
constexpr const char* FIX_LOG_IN = tr_mark("log in again (or start a shell in the group: newgrp %s)");
constexpr const char* NOT_IN_GROUP = tr_mark("the port belongs to group %s (mode %04o) and the user is not in it");
constexpr const char* FIX_USERMOD = tr_mark("sudo usermod -aG %s $USER, then log in again");
constexpr const char* IN_EXCLUSIVE_USE = tr_mark("in exclusive use by another program");
constexpr const char* FIX_SEE_HOLDERS = tr_mark("see who holds it below");
constexpr const char* OPEN_FAILED = tr_mark("it does not open: %s");
constexpr const char* FIX_OPEN_FAILED = tr_mark("a /dev/ttyS* with no UART behind it fails so, as does an adapter going away: torvek --list-ports shows the "
    "ports there are, the end of sudo dmesg what the kernel saw");
constexpr const char* NOBODY_HOLDS = tr_mark("no other process has it open");
constexpr const char* HELD_BY = tr_mark("held by %s");
constexpr const char* LOCKED_UNSEEN = tr_mark("locked by another torvek this user cannot see");
constexpr const char* FIX_FUSER = tr_mark("sudo fuser -v %s names it; let it finish or end it");
constexpr const char* FIX_BRLTTY = tr_mark("without a braille display: sudo systemctl mask --now brltty-udev.service brltty.service, or sudo apt remove brltty");
constexpr const char* FIX_MODEM_MANAGER = tr_mark("sudo systemctl stop ModemManager (disable it to keep it off), or the udev rule below makes it leave the port alone");
constexpr const char* FIX_TORVEK = tr_mark("another torvek is using the port: let it finish, or end it with kill %d");
constexpr const char* FIX_OTHER = tr_mark("close the port in it, or end it with kill %d");
constexpr const char* BRLTTY_RUNNING = tr_mark("brltty is running (pid %d): it takes some USB serial adapters for braille displays");
constexpr const char* MODEM_MANAGER_RUNNING = tr_mark("ModemManager is running (pid %d): it sends modem commands to new ACM devices");
constexpr const char* DRIVER = tr_mark("%s, USB %s:%s, serial number %s%s");
constexpr const char* NO_SERIAL_NUMBER = tr_mark("none (tell it apart by its /dev/serial/by-path name)");
constexpr const char* NO_DRIVER = tr_mark("no driver is bound to the adapter");
constexpr const char* FIX_NO_DRIVER = tr_mark("unplug and plug it in; sudo dmesg names what the kernel made of it");
constexpr const char* LATENCY_OK = tr_mark("latency timer %d ms");
constexpr const char* LATENCY_HIGH = tr_mark("latency timer %d ms: every answer waits for it");
// Chosen over LATENCY_HIGH when the timer can be set on opening. It is still a warning with a fix,
// since other programs meet the long timer.
constexpr const char* LATENCY_HIGH_SET_AT_OPEN = tr_mark("latency timer %d ms: torvek sets it to 1 ms while it holds the port (the times below were measured so), other programs wait for it");
constexpr const char* FIX_LATENCY = tr_mark("echo 1 | sudo tee %s (until unplugged; the udev rule below keeps it)");
constexpr const char* RX_TRIGGER_OK = tr_mark("receive FIFO trigger %d byte");
constexpr const char* RX_TRIGGER_HIGH = tr_mark("receive FIFO trigger %d bytes: a one-byte answer waits for the FIFO's time-out (%.1f ms)");
constexpr const char* FIX_RX_TRIGGER = tr_mark("echo 1 | sudo tee %s (until the next boot; the udev rule below keeps it)");
constexpr const char* LOW_LATENCY_TAKEN = tr_mark("low-latency mode on");
constexpr const char* LOW_LATENCY_REFUSED = tr_mark("the driver refused low-latency mode");
constexpr const char* LOW_LATENCY_NOT_OFFERED = tr_mark("the driver offers no low-latency mode");
constexpr const char* FIX_LOW_LATENCY = tr_mark("set the latency timer instead (see above)");
constexpr const char* LOW_LATENCY_NOT_NEEDED = tr_mark("%s (no latency timer holds the answers)");
constexpr const char* NOT_TRIED = tr_mark("not tried (see above)");
constexpr const char* FIX_PORT_FIRST = tr_mark("put right what is above first");
constexpr const char* LINE_NOT_OPENED = tr_mark("not tried: the port did not open as a line (%s)");
constexpr const char* FIX_LINE_NOT_OPENED = tr_mark("put right what is above; torvek --list-ports shows the ports there are");
constexpr const char* NO_ANSWER = tr_mark("no answer to the handshake (A5) on %s");
constexpr const char* FIX_NO_ANSWER = tr_mark("check the programmer's power and cable, and that this is its port (torvek --list-ports)");
constexpr const char* ANSWERED = tr_mark("the programmer answered (%.0f ms with the port's opening)");
constexpr const char* TURNAROUND = tr_mark("%d exchanges reading %04X-%04X: min %.2f ms, median %.2f ms, max %.2f ms per exchange");
constexpr const char* SLOW_TURNAROUND = tr_mark("; %.1f times the %.2f ms the bytes take on the wire");
constexpr const char* FIX_SLOW_ADAPTER = tr_mark("an adapter that holds answers: see the latency lines above");
constexpr const char* FIX_SLOW_MACHINE = tr_mark("the machine is busy, or the adapter holds answers of its own accord");
constexpr const char* SCAN_LOST = tr_mark("the programmer stopped answering after %d exchanges");
constexpr const char* FIX_SCAN_LOST = tr_mark("check the cable and the programmer's power; run torvek --doctor again");
constexpr const char* PREDICTED = tr_mark("%.1f s predicted for %s %04X-%04X (%u bytes), %.1f times the wire time %.2f s");
// Not marked for translation: it goes into the rule itself as its first line. The file's number
// matters for the uaccess tag, which udev's 73-seat-late.rules acts on; a rule file sorted after
// that one would add the tag too late.
constexpr const char* RULE_COMMENT =
    "# /etc/udev/rules.d/50-torvek.rules, then: sudo udevadm control --reload && sudo udevadm trigger";
constexpr const char* RULE_HEADING = tr_mark("udev rule for this adapter:");
constexpr const char* FIX_FOLLOWS = "; fix: ";
constexpr const char* HOLDER = "pid %d (%s)";
}  // namespace text

// The names of the checks, as the report's second column.
constexpr const char* CHECK_PORT = "port";
constexpr const char* CHECK_ACCESS = "access";
constexpr const char* CHECK_HOLDERS = "holders";
constexpr const char* CHECK_DAEMONS = "daemons";
constexpr const char* CHECK_DRIVER = "driver";
constexpr const char* CHECK_LATENCY = "latency";
constexpr const char* CHECK_LOW_LATENCY = "low-latency";
constexpr const char* CHECK_RX_TRIGGER = "rx-trigger";
constexpr const char* CHECK_HANDSHAKE = "handshake";
constexpr const char* CHECK_TURNAROUND = "turnaround";

constexpr const char* FTDI_DRIVER = "ftdi_sio";
constexpr const char* ACM_DRIVER = "cdc_acm";
// The same 1 is written out in FIX_LATENCY and in the latency_timer line of add_rule, so the three
// have to change together.
constexpr int LATENCY_WANTED_MS = 1;
// Also written out in FIX_RX_TRIGGER and in the rx_trig_bytes line of add_rule.
constexpr int RX_TRIGGER_WANTED = 1;
// A 16550 passes on bytes below its trigger level after four idle character times.
constexpr int UART_IDLE_CHARS = 4;
// An exchange slower than this many times its bytes' wire time is held up somewhere.
constexpr double SLOW_EXCHANGE_FACTOR = 4.0;

// tr(f), then printf-formatted.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // Longer results are cut at 1023 bytes and stay terminated. The holders' names and the
    // system's strings pass through here, so their length is not known beforehand.
    char buffer[1024];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, tr_format(f), args);
    va_end(args);
    return buffer;
}

// These words are the check name of a prediction line and the "operation" value in the JSON, so
// they stay untranslated.
const char* operation_name(TimedOperation op) {
    switch (op) {
    case TimedOperation::blank: return "blank";
    case TimedOperation::read: return "read";
    case TimedOperation::verify: return "verify";
    case TimedOperation::checksum: return "checksum";
    case TimedOperation::write: return "write";
    }
    return "";
}

// What the rule is to set, found on the way.
struct RuleNeeds {
    // Raised when opening failed with EACCES or EPERM; gives the rule its GROUP and MODE.
    bool access = false;
    bool uaccess = false;  // the user is not in the node's group
    // Raised by two checks: ModemManager holding the port, or merely running beside a cdc_acm
    // adapter.
    bool modem_manager = false;
    bool latency = false;
    // Acted on only for a port that is not a USB adapter.
    bool rx_trigger = false;
};

// Passed by reference through every check, so that a later one can see what an earlier one found.
struct Builder {
    DoctorReport report;
    RuleNeeds rule;
    // Joins finding and fix into one text: "no answer" with the fix "check the cable" becomes "no
    // answer; fix: check the cable". At level ok the fix is dropped, so an ok line never carries
    // advice.
    void add(CheckLevel level, const char* check, std::string what, const std::string& fix = "") {
        if (level != CheckLevel::ok && !fix.empty()) what += text::FIX_FOLLOWS + fix;
        report.lines.push_back({level, check, std::move(what)});
    }
};

// The survey must have found the port and given it a vendor id; a port that was not surveyed is
// treated as not USB.
bool usb_adapter(const PortFacts& p) { return p.surveyed && !p.info.usb_vendor.empty(); }

// Says what the path is, not whether it can be used. A character device that did not open still
// gets an ok line here, because is_tty is consulted only after a successful open; check_access
// then reports why the open failed.
void check_port(Builder& b, const PortFacts& p) {
    if (!p.exists) return b.add(CheckLevel::fail, CHECK_PORT, format(text::NO_SUCH_PORT, p.path.c_str()), tr(text::FIX_LIST_PORTS));
    if (!p.char_device || (p.opened && !p.is_tty))
        return b.add(CheckLevel::fail, CHECK_PORT, format(text::NOT_A_TTY, p.path.c_str()), tr(text::FIX_NAME_A_TTY));
    std::string what = format(text::IS_A_TTY, p.path.c_str());
    // The surveyed name and driver are added only when the path differs from the one the survey
    // lists, where the reader could not otherwise tell which device is meant. An empty driver
    // prints as "-".
    if (p.surveyed && p.info.path != p.path)
        what += format(text::SURVEYED, p.info.name.c_str(), p.info.driver.empty() ? "-" : p.info.driver.c_str());
    b.add(CheckLevel::ok, CHECK_PORT, what);
}

// Explains a failed open from its errno. The permission cases are tried in the kernel's own order,
// owner before group: an owner refused by the owner bits is not helped by being in the group, so
// that case has to be settled first.
void check_access(Builder& b, const PortFacts& p) {
    if (p.opened) return b.add(CheckLevel::ok, CHECK_ACCESS, format(text::CAN_OPEN, p.group.c_str(), p.mode));
    const char* path = p.path.c_str();
    const char* group = p.group.c_str();
    if (p.open_errno == EACCES || p.open_errno == EPERM) {
        // Set before the cause is known, so all four permission cases below ask for GROUP and MODE
        // in the rule.
        b.rule.access = true;
        if (p.own_node)
            return b.add(CheckLevel::fail, CHECK_ACCESS, format(text::OWN_MODE_REFUSES, p.mode), format(text::FIX_CHMOD, path));
        if (p.in_group)
            return b.add(CheckLevel::fail, CHECK_ACCESS, format(text::GROUP_MODE_REFUSES, group, p.mode),
                         format(text::FIX_CHMOD_GROUP, path));
        // The group database lists the user but this process lacks the group: a session gets its
        // groups at login and keeps them, so changing the mode would not help here.
        if (p.group_listed)
            return b.add(CheckLevel::fail, CHECK_ACCESS, format(text::JOINED_AFTER_LOGIN, group), format(text::FIX_LOG_IN, group));
        // Only a user outside the group needs this. It is set after access, which lets add_rule
        // test access alone.
        b.rule.uaccess = true;
        return b.add(CheckLevel::fail, CHECK_ACCESS, format(text::NOT_IN_GROUP, group, p.mode), format(text::FIX_USERMOD, group));
    }
    // A tty put in exclusive mode refuses further opens with EBUSY. The permissions are not at
    // fault, so no rule flag is raised.
    if (p.open_errno == EBUSY) return b.add(CheckLevel::fail, CHECK_ACCESS, tr(text::IN_EXCLUSIVE_USE), tr(text::FIX_SEE_HOLDERS));
    // Any other errno is shown in the system's own words.
    b.add(CheckLevel::fail, CHECK_ACCESS, format(text::OPEN_FAILED, std::strerror(p.open_errno)), tr(text::FIX_OPEN_FAILED));
}

// Chooses the advice by the exact command name and, for ModemManager, also raises the rule flag.
// It therefore has to run before add_rule, and calling it only for its text would still change the
// rule.
std::string holder_fix(Builder& b, const PortHolder& h) {
    if (h.command == BRLTTY_COMMAND) return tr(text::FIX_BRLTTY);
    if (h.command == MODEM_MANAGER_COMMAND) {
        b.rule.modem_manager = true;
        return tr(text::FIX_MODEM_MANAGER);
    }
    if (h.command == "torvek") return format(text::FIX_TORVEK, h.pid);
    return format(text::FIX_OTHER, h.pid);
}

void check_holders(Builder& b, const PortFacts& p) {
    // A holder the port still opened for is a warning (it may take the answers); one
    // that keeps it from opening is the failure.
    const CheckLevel level = p.opened ? CheckLevel::warn : CheckLevel::fail;
    if (p.holders.empty()) {
        // The lock is taken but no process could be listed for it, so the advice is a command run
        // as root that can name the holder.
        if (p.locked) return b.add(level, CHECK_HOLDERS, tr(text::LOCKED_UNSEEN), format(text::FIX_FUSER, p.path.c_str()));
        return b.add(CheckLevel::ok, CHECK_HOLDERS, tr(text::NOBODY_HOLDS));
    }
    // Both lists grow in the same order, so the first fix belongs to the first name. Two holders
    // give "held by pid 12 (a), pid 34 (b)" followed by their fixes joined with "; ".
    std::string names, fixes;
    for (const PortHolder& h : p.holders) {
        names += (names.empty() ? "" : ", ") + format(text::HOLDER, h.pid, h.command.c_str());
        fixes += (fixes.empty() ? "" : "; ") + holder_fix(b, h);
    }
    b.add(level, CHECK_HOLDERS, format(text::HELD_BY, names.c_str()), fixes);
}

// Daemons that take ports without holding this one now: brltty claims USB adapters it
// takes for braille displays, ModemManager probes new ACM devices.
void check_daemons(Builder& b, const PortFacts& p) {
    for (const PortHolder& g : p.grabbers) {
        bool holding = false;
        // Compared by pid, so a daemon that check_holders has already reported is not reported
        // again, while a second process of the same name still is.
        for (const PortHolder& h : p.holders) holding = holding || h.pid == g.pid;
        if (holding) continue;
        // A warning only for USB adapters, the kind brltty claims; beside a built-in UART a
        // running brltty adds no line.
        if (g.command == BRLTTY_COMMAND && usb_adapter(p))
            b.add(CheckLevel::warn, CHECK_DAEMONS, format(text::BRLTTY_RUNNING, g.pid), tr(text::FIX_BRLTTY));
        // Limited to ports driven by cdc_acm. Another driver gets neither the warning nor the rule
        // entry from here, though holder_fix can still raise the flag if ModemManager has the port
        // open.
        if (g.command == MODEM_MANAGER_COMMAND && p.info.driver == ACM_DRIVER) {
            b.rule.modem_manager = true;
            b.add(CheckLevel::warn, CHECK_DAEMONS, format(text::MODEM_MANAGER_RUNNING, g.pid), tr(text::FIX_MODEM_MANAGER));
        }
    }
}

// Up to three findings for a USB adapter: its driver, its latency timer and low-latency mode. A
// port that is not USB gets none of them. The timer is judged even if the port did not open, the
// mode only if it did.
void check_adapter(Builder& b, const PortFacts& p) {
    if (!usb_adapter(p)) return;
    const SerialPortInfo& i = p.info;
    if (i.driver.empty()) b.add(CheckLevel::warn, CHECK_DRIVER, tr(text::NO_DRIVER), tr(text::FIX_NO_DRIVER));
    else {
        // Maker and product follow the serial number after a comma; when both are unknown the
        // comma goes too.
        const std::string names = i.manufacturer.empty() && i.product.empty() ? "" : ", " + i.manufacturer + " " + i.product;
        b.add(CheckLevel::ok, CHECK_DRIVER,
              format(text::DRIVER, i.driver.c_str(), i.usb_vendor.c_str(), i.usb_product.c_str(),
                     i.usb_serial.empty() ? tr(text::NO_SERIAL_NUMBER) : i.usb_serial.c_str(), names.c_str()));
    }
    // A negative value means the timer is unknown. It then counts as not high and yields no
    // latency line, but the low-latency test below looks for it separately. With 1 wanted, 16 is
    // high and 1 is not.
    const bool high = p.latency_timer_ms > LATENCY_WANTED_MS;
    if (p.latency_timer_ms >= 0) {
        if (high) {
            // Read twice later: check_programmer blames the adapter for slow exchanges when it is
            // set, and add_rule writes the latency_timer line.
            b.rule.latency = true;
            b.add(CheckLevel::warn, CHECK_LATENCY,
                  format(p.latency_timer_settable ? text::LATENCY_HIGH_SET_AT_OPEN : text::LATENCY_HIGH,
                         p.latency_timer_ms),
                  format(text::FIX_LATENCY, p.latency_timer_path.c_str()));
        } else {
            b.add(CheckLevel::ok, CHECK_LATENCY, format(text::LATENCY_OK, p.latency_timer_ms));
        }
    }
    if (!p.opened || !p.is_tty) return;
    if (p.low_latency == LowLatency::taken) return b.add(CheckLevel::ok, CHECK_LOW_LATENCY, tr(text::LOW_LATENCY_TAKEN));
    // Already translated, because it is used both as a whole finding and as the argument of
    // LOW_LATENCY_NOT_NEEDED.
    const char* why = p.low_latency == LowLatency::refused ? tr(text::LOW_LATENCY_REFUSED) : tr(text::LOW_LATENCY_NOT_OFFERED);
    // Only an FTDI chip's timer makes the mode matter, and only while the timer is long.
    if (i.driver == FTDI_DRIVER && (high || p.latency_timer_ms < 0))
        return b.add(CheckLevel::warn, CHECK_LOW_LATENCY, why, tr(text::FIX_LOW_LATENCY));
    b.add(CheckLevel::ok, CHECK_LOW_LATENCY, format(text::LOW_LATENCY_NOT_NEEDED, why));
}

// A motherboard UART: its receive FIFO passes a lone byte on at once only with the trigger at 1.
void check_uart(Builder& b, const PortFacts& p) {
    // Negative means there is no trigger level to judge, so the report has no line about it.
    if (p.rx_trigger_bytes < 0) return;
    if (p.rx_trigger_bytes <= RX_TRIGGER_WANTED)
        return b.add(CheckLevel::ok, CHECK_RX_TRIGGER, format(text::RX_TRIGGER_OK, p.rx_trigger_bytes));
    b.rule.rx_trigger = true;
    b.add(CheckLevel::warn, CHECK_RX_TRIGGER,
          format(text::RX_TRIGGER_HIGH, p.rx_trigger_bytes, UART_IDLE_CHARS * LINE_BYTE_SECONDS * 1000),
          format(text::FIX_RX_TRIGGER, p.rx_trigger_path.c_str()));
}

// Goes through the stages of a contact and stops at the first that failed: line opened, handshake
// answered, scan completed. Each failure sets the no-contact exit code itself, which doctor_report
// then leaves alone. Only a complete scan leads to timings and predictions. Run it after
// check_adapter, whose latency flag decides the advice on slow exchanges.
void check_programmer(Builder& b, const DoctorFacts& f) {
    const ProgrammerFacts& pr = f.programmer;
    if (!pr.tried) {
        b.report.exit_code = DOCTOR_NO_CONTACT;
        // With a failure text, opening the line was attempted and went wrong. Without one the scan
        // was never started, as when the port did not open as a tty, and the earlier lines already
        // give the cause.
        if (!pr.open_failure.empty())
            return b.add(CheckLevel::fail, CHECK_HANDSHAKE, format(text::LINE_NOT_OPENED, pr.open_failure.c_str()),
                         tr(text::FIX_LINE_NOT_OPENED));
        return b.add(CheckLevel::fail, CHECK_HANDSHAKE, tr(text::NOT_TRIED), tr(text::FIX_PORT_FIRST));
    }
    if (!pr.answered) {
        b.report.exit_code = DOCTOR_NO_CONTACT;
        return b.add(CheckLevel::fail, CHECK_HANDSHAKE, format(text::NO_ANSWER, f.port.path.c_str()), tr(text::FIX_NO_ANSWER));
    }
    b.add(CheckLevel::ok, CHECK_HANDSHAKE, format(text::ANSWERED, pr.connect_ms));
    // Counted before the scan_lost test, so that a broken-off scan can say how many exchanges it
    // managed.
    const int exchanges = int(pr.short_ms.size() + pr.long_ms.size() + pr.split_ms.size());
    if (pr.scan_lost) {
        b.report.exit_code = DOCTOR_NO_CONTACT;
        return b.add(CheckLevel::fail, CHECK_TURNAROUND, format(text::SCAN_LOST, exchanges), tr(text::FIX_SCAN_LOST));
    }
    // All three kinds of exchange are needed for the predictions. If one has no samples the report
    // ends at the handshake line, and spread_of is not given an empty list.
    if (pr.short_ms.empty() || pr.long_ms.empty() || pr.split_ms.empty()) return;
    // The three kinds are pooled for the printed minimum, median and maximum only; the slowness
    // test and the predictions take them separately.
    std::vector<double> all = pr.short_ms;
    all.insert(all.end(), pr.long_ms.begin(), pr.long_ms.end());
    all.insert(all.end(), pr.split_ms.begin(), pr.split_ms.end());
    const Spread s = spread_of(all);
    std::string what = format(text::TURNAROUND, exchanges, pr.scan_lower, pr.scan_upper, s.min, s.median, s.max);
    // The common exchange: one byte sent, one answered.
    const double wire_ms = 2 * LINE_BYTE_SECONDS * 1000;
    // The median keeps a single delayed answer from raising the warning. If a byte took 1 ms, the
    // wire time would be 2 ms: a median of 9 ms gives 4.5 and warns, while 8 ms gives exactly 4.0
    // and stays ok.
    const double factor = spread_of(pr.short_ms).median / wire_ms;
    if (factor > SLOW_EXCHANGE_FACTOR)
        b.add(CheckLevel::warn, CHECK_TURNAROUND, what + format(text::SLOW_TURNAROUND, factor, wire_ms),
              b.rule.latency ? tr(text::FIX_SLOW_ADAPTER) : tr(text::FIX_SLOW_MACHINE));
    else
        b.add(CheckLevel::ok, CHECK_TURNAROUND, what);

    // Means rather than medians, since the total of many exchanges follows their mean and the rare
    // slow ones count. The samples are in milliseconds, LineTimes is in seconds.
    LineTimes line;
    line.connect_s = pr.connect_ms / 1000;
    line.short_s = spread_of(pr.short_ms).mean / 1000;
    line.long_s = spread_of(pr.long_ms).mean / 1000;
    line.split_s = spread_of(pr.split_ms).mean / 1000;
    // Both ends belong to the zone, hence the 1. The sum is done in 32 bits because a zone of
    // 0000-FFFF has 65536 bytes, one more than 16 bits hold.
    const uint32_t bytes = uint32_t(f.zone_upper) - f.zone_lower + 1;
    // Kept in the report as well as printed, because the JSON lists the predictions with their
    // exchange counts.
    b.report.predicted = predict_operations(line, f.zone_lower, f.zone_upper, f.with_options);
    for (const OperationTime& t : b.report.predicted)
        b.add(CheckLevel::ok, operation_name(t.operation),
              format(text::PREDICTED, t.predicted_s, f.chip, f.zone_lower, f.zone_upper, unsigned(bytes), t.factor(),
                     t.wire_s()));
}

// A value udev takes between quotes as it is: printable ASCII, no quote, no backslash.
bool plain_rule_value(const std::string& value) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
    // below 0x20, or above 0x7E. An empty value passes, so a caller that needs one present has to
    // test for that itself.
    for (const char c : value)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// udev matches the adapter by its USB ids and by its serial number where that can be
// written in a rule (an odd one, a quote or a control byte, is left out).
std::string rule_match(const SerialPortInfo& i) {
    // ATTRS, unlike ATTR, also searches the parent devices. The ids and the serial number belong
    // to the USB device above the tty, so ATTR would not find them there.
    std::string m = "ATTRS{idVendor}==\"" + i.usb_vendor + "\", ATTRS{idProduct}==\"" + i.usb_product + "\"";
    // Without the serial number the rule matches every adapter with the same two ids.
    if (!i.usb_serial.empty() && plain_rule_value(i.usb_serial)) m += ", ATTRS{serial}==\"" + i.usb_serial + "\"";
    return m;
}

// Writes the rule from the flags of the checks, so it has to run after them. It leaves the list
// empty when nothing is to be set or a value cannot be quoted, and the text report then prints no
// heading.
void add_rule(Builder& b, const PortFacts& p) {
    const RuleNeeds& n = b.rule;
    std::vector<std::string>& rule = b.report.udev_rule;
    // A built-in UART is matched by its kernel name, which stays with the hardware.
    if (n.rx_trigger && !usb_adapter(p)) {
        rule.push_back(text::RULE_COMMENT);
        rule.push_back("ACTION==\"add\", SUBSYSTEM==\"tty\", KERNEL==\"" + p.info.name + "\", ATTR{rx_trig_bytes}=\"1\"");
        return;
    }
    // uaccess needs no test of its own, being set only together with access. A USB adapter that
    // raised only rx_trigger gets no rule.
    if (!usb_adapter(p) || !(n.access || n.modem_manager || n.latency)) return;
    // The ids, the group and the driver name come from the system: a rule holds them only
    // as plain words.
    for (const std::string* v : {&p.info.usb_vendor, &p.info.usb_product, &p.group, &p.info.driver})
        if (!plain_rule_value(*v)) return;
    // Added only after the values have passed, so a refusal above cannot leave a lone comment line
    // as the rule.
    rule.push_back(text::RULE_COMMENT);
    const std::string match = rule_match(p.info);
    if (n.access || n.modem_manager) {
        // Permissions and the ModemManager mark share one line, as both apply to the tty. The
        // latency timer is an attribute of the usb-serial device, so it needs the separate line
        // below with its own SUBSYSTEM.
        std::string tty = "SUBSYSTEM==\"tty\", " + match;
        if (n.access) tty += ", GROUP=\"" + p.group + "\", MODE=\"0660\"";
        // Has udev give the user at the active seat access to the node, without membership of the
        // group.
        if (n.uaccess) tty += ", TAG+=\"uaccess\"";
        if (n.modem_manager) tty += ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
        rule.push_back(tty);
    }
    if (n.latency)
        rule.push_back("ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" + p.info.driver + "\", " + match +
                       ", ATTR{latency_timer}=\"1\"");
}

// Used by both the text and the JSON report, so a changed word reaches scripts reading either.
const char* level_word(CheckLevel level) {
    switch (level) {
    case CheckLevel::ok: return "ok";
    case CheckLevel::warn: return "warn";
    case CheckLevel::fail: return "fail";
    }
    return "";
}

}  // namespace

DoctorReport doctor_report(const DoctorFacts& facts) {
    Builder b;
    const PortFacts& p = facts.port;
    check_port(b, p);
    // For a path that is missing or is no character device, the remaining port checks would only
    // repeat the first failure. The report then goes straight on to the programmer.
    if (p.exists && p.char_device) {
        check_access(b, p);
        check_holders(b, p);
        check_daemons(b, p);
        check_adapter(b, p);
        check_uart(b, p);
    }
    // Runs whatever was found above, so every report has a handshake line and an unusable port
    // ends with the no-contact code.
    check_programmer(b, facts);
    add_rule(b, p);
    // Only a code still at 0 is raised, so no contact outranks warnings. One line that is not ok
    // is enough: a running ModemManager beside a programmer that answers gives DOCTOR_WARNINGS.
    if (b.report.exit_code == 0)
        for (const DoctorLine& l : b.report.lines)
            if (l.level != CheckLevel::ok) b.report.exit_code = DOCTOR_WARNINGS;
    return b.report;
}

std::string doctor_report_text(const DoctorReport& report) {
    // The lines name the port, its group, its holders and what the adapter calls itself:
    // each is escaped where it is printed, so none can drive the terminal or add a line.
    std::string out;
    // The level is padded to four characters, so that "ok" lines up with "warn" and "fail".
    for (const DoctorLine& l : report.lines)
        out += format("%-4s %s: %s\n", level_word(l.level), l.check.c_str(), printable_text(l.text).c_str());
    if (!report.udev_rule.empty()) {
        out += std::string(tr(text::RULE_HEADING)) + "\n";
        // Printed without level or check name, so the lines can be copied into a rules file as
        // they stand.
        for (const std::string& r : report.udev_rule) out += printable_text(r) + "\n";
    }
    return out;
}

namespace {

const char* low_latency_word(LowLatency l) {
    switch (l) {
    case LowLatency::not_asked: return "not-asked";
    case LowLatency::taken: return "taken";
    case LowLatency::refused: return "refused";
    case LowLatency::not_offered: return "not-offered";
    }
    return "";
}

nlohmann::json processes_json(const std::vector<PortHolder>& processes) {
    // Made an array explicitly: a default json value is null, and an empty list has to come out as
    // [].
    nlohmann::json list = nlohmann::json::array();
    for (const PortHolder& h : processes) list.push_back({{"pid", h.pid}, {"command", h.command}});
    return list;
}

// Lets a reader of the JSON tell an unknown value from text by its type.
nlohmann::json text_or_null(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

nlohmann::json spread_json(const std::vector<double>& ms) {
    // No samples give null instead of zeros, which would read as measured times.
    if (ms.empty()) return nullptr;
    const Spread s = spread_of(ms);
    return {{"count", ms.size()}, {"min", s.min}, {"median", s.median}, {"max", s.max}, {"mean", s.mean}};
}

}  // namespace

// Writes the facts as well as the findings, so a script need not take numbers out of the texts.
// What is unknown is mostly null: a negative latency timer, a missing survey, an empty group. The
// object is dumped without indentation and so takes one line per port.
std::string doctor_report_json(const DoctorFacts& facts, const DoctorReport& report, const std::string& given) {
    const PortFacts& p = facts.port;
    char mode[8];
    // The mask keeps the permission bits and drops any file type: 020660, a character device,
    // becomes "0660". Four digits and the terminator fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", p.mode & 07777);
    nlohmann::json port = {
        {"exists", p.exists},
        {"char_device", p.char_device},
        {"opened", p.opened},
        {"is_tty", p.is_tty},
        {"open_error", p.opened || !p.open_errno ? nlohmann::json() : nlohmann::json(std::strerror(p.open_errno))},
        {"locked", p.locked},
        {"group", text_or_null(p.group)},
        {"mode", mode},
        {"own_node", p.own_node},
        {"in_group", p.in_group},
        {"group_listed", p.group_listed},
        {"held_by", processes_json(p.holders)},
        {"daemons", processes_json(p.grabbers)},
        {"survey", p.surveyed ? port_json(p.info) : nlohmann::json()},
        {"latency_timer_ms", p.latency_timer_ms < 0 ? nlohmann::json() : nlohmann::json(p.latency_timer_ms)},
        {"latency_timer_path", text_or_null(p.latency_timer_path)},
        {"low_latency", low_latency_word(p.low_latency)},
    };
    const ProgrammerFacts& pr = facts.programmer;
    // Stays an empty array when the scan was not complete enough to predict from.
    nlohmann::json predicted = nlohmann::json::array();
    for (const OperationTime& t : report.predicted)
        predicted.push_back({{"operation", operation_name(t.operation)},
                             {"seconds", t.predicted_s},
                             {"wire_seconds", t.wire_s()},
                             {"exchanges", t.exchanges}});
    const nlohmann::json programmer = {
        {"tried", pr.tried},
        {"open_failure", text_or_null(pr.open_failure)},
        {"answered", pr.answered},
        {"connect_ms", pr.tried ? nlohmann::json(pr.connect_ms) : nlohmann::json()},
        {"scan_lost", pr.scan_lost},
        {"scan_lower", pr.scan_lower},
        {"scan_upper", pr.scan_upper},
        {"read_next_ms", spread_json(pr.short_ms)},
        {"read_at_ms", spread_json(pr.long_ms)},
        {"read_at_split_ms", spread_json(pr.split_ms)},
        {"predicted", predicted},
    };
    nlohmann::json checks = nlohmann::json::array();
    // The texts go in without printable_text, unlike in the text report: the JSON writer escapes
    // quotes and control characters itself.
    for (const DoctorLine& l : report.lines) checks.push_back({{"level", level_word(l.level)}, {"check", l.check}, {"text", l.text}});
    const nlohmann::json object = {
        {"port", given},
        {"path", p.path},
        {"chip", facts.chip},
        {"zone", {{"lower", facts.zone_lower}, {"upper", facts.zone_upper}}},
        {"facts", port},
        {"programmer", programmer},
        {"checks", checks},
        {"udev_rule", report.udev_rule},
        {"exit_code", report.exit_code},
    };
    // The system's names are its bytes: anything that is not UTF-8 becomes U+FFFD.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Covers a name that could not be resolved, when there are no facts to report. It keeps the keys
// port, path and exit_code of the full object, with path null, and adds error.
std::string doctor_unknown_port_json(const std::string& given, const std::string& message) {
    const nlohmann::json object = {{"port", given}, {"path", nullptr}, {"error", message}, {"exit_code", DOCTOR_BAD_PORT}};
    // The name comes from the command line and may hold any bytes; without the replace handler
    // dump throws on text that is not valid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
