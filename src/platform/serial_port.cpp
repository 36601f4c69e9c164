#include "platform/serial_port.h"

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/serial_ports.h"
#include "platform/serial_trace.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

int com_error = COM_OK;

namespace {

constexpr int PORT_COUNT = 2;

ComLine ports[PORT_COUNT] = {ComLine(1, {}), ComLine(2, {})};

ComLine* port_of(int port) { return port >= 1 && port <= PORT_COUNT ? &ports[port - 1] : nullptr; }

std::atomic<int> lines_open{0};  // of every line, so the trace ends with the last one

bool any_port_open() { return lines_open.load() > 0; }

// --- line settings -------------------------------------------------------------------

bool baud_constant(int32_t baud, speed_t& speed) {
    static const struct { int32_t baud; speed_t speed; } rates[] = {
        {300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800},
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    };
    for (const auto& r : rates) {
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// Raw bytes, receiver on, modem-control lines ignored, no flow control of either kind.
bool make_line_settings(termios& t, int32_t baud, int parity, int data_bits, int stop_bits) {
    speed_t speed;
    if (!baud_constant(baud, speed) || parity < 0 || parity > 2 || data_bits < 5 || data_bits > 8 ||
        stop_bits < 1 || stop_bits > 2)
        return false;
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[data_bits - 5] | CREAD | CLOCAL | HUPCL;
    if (parity) t.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
    if (stop_bits == 2) t.c_cflag |= CSTOPB;
    // With VMIN 0 an empty read returns 0 like a hang-up; with 1 and O_NONBLOCK it is
    // EAGAIN, so 0 means the other end has gone.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

// USB adapters otherwise hold each received byte for up to 16 ms. Pseudo-terminals and
// drivers without the call refuse it; that is fine.
void ask_low_latency(ComLine& p) {
    serial_struct ss;
    if (ioctl(p.fd, TIOCGSERIAL, &ss) != 0) {
        serial_trace(p.number, "low latency not offered (%s)", std::strerror(errno));
        return;
    }
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(p.fd, TIOCSSERIAL, &ss) != 0)
        serial_trace(p.number, "low latency refused (%s)", std::strerror(errno));
}

bool write_attribute(const std::string& path, int value) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d\n", value);
    const bool written = write(fd, text, size_t(n)) == n;
    return close(fd) == 0 && written;
}

// What a signal that ends the program puts back, in fixed storage (a handler may not
// allocate): each lowered timer's attribute and the value it had. A line whose path does
// not fit, or one past the table, is put back only by its close.
struct TimerToRestore {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    char path[512];
    char value[16];
    size_t value_length = 0;
};
TimerToRestore timers_to_restore[32];

int arm_signal_restore(const std::string& path, int value) {
    if (path.size() >= sizeof timers_to_restore[0].path) return -1;
    for (int i = 0; i < int(std::size(timers_to_restore)); ++i) {
        TimerToRestore& t = timers_to_restore[i];
        bool free = false;
        if (!t.taken.compare_exchange_strong(free, true)) continue;
        std::memcpy(t.path, path.c_str(), path.size() + 1);
        t.value_length = size_t(std::snprintf(t.value, sizeof t.value, "%d\n", value));
        t.armed = true;
        return i;
    }
    return -1;
}

void disarm_signal_restore(ComLine& p) {
    if (p.latency_slot < 0) return;
    timers_to_restore[p.latency_slot].armed = false;
    timers_to_restore[p.latency_slot].taken = false;
    p.latency_slot = -1;
}

// An FTDI adapter at its default timer holds every answer 16 ms, three times the whole
// exchange's wire time; low-latency mode (asked above) does not always set it. Done once
// per descriptor: a held line keeps what its first open set.
void lower_latency_timer(ComLine& p, const char* path) {
    p.latency_found_ms = -1;
    p.latency_lowered = false;
    const std::string tty = tty_name_of_node(path);
    p.latency_path = tty.empty() ? std::string() : latency_timer_path(tty);
    const std::string value = p.latency_path.empty() ? std::string() : sysfs_attribute(p.latency_path);
    if (value.empty()) return;
    p.latency_found_ms = std::atoi(value.c_str());
    if (p.latency_found_ms <= LATENCY_TIMER_WANTED_MS) return;
    if (!write_attribute(p.latency_path, LATENCY_TIMER_WANTED_MS)) {
        serial_trace(p.number, "latency timer %d ms, not settable (%s)", p.latency_found_ms, std::strerror(errno));
        return;
    }
    // The driver may take the write and keep a value of its own: only what reads back counts,
    // and a timer that did not take is left as it was found.
    if (std::atoi(sysfs_attribute(p.latency_path).c_str()) != LATENCY_TIMER_WANTED_MS) {
        write_attribute(p.latency_path, p.latency_found_ms);
        serial_trace(p.number, "latency timer %d ms, not settable (it did not take %d ms)", p.latency_found_ms,
                     LATENCY_TIMER_WANTED_MS);
        return;
    }
    p.latency_lowered = true;
    p.latency_slot = arm_signal_restore(p.latency_path, p.latency_found_ms);
    serial_trace(p.number, "latency timer %d ms set to %d ms", p.latency_found_ms, LATENCY_TIMER_WANTED_MS);
}

void restore_latency_timer(ComLine& p) {
    if (!p.latency_lowered) return;
    p.latency_lowered = false;
    disarm_signal_restore(p);
    if (!write_attribute(p.latency_path, p.latency_found_ms))
        serial_trace(p.number, "latency timer not put back to %d ms (%s)", p.latency_found_ms, std::strerror(errno));
}

// A pseudo-terminal has no modem lines; that is said once, not at every open and close.
void set_modem_lines(ComLine& p, bool raise) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(p.fd, raise ? TIOCMBIS : TIOCMBIC, &lines) == 0) return;
    if (p.modem_noted_trace != serial_trace_name()) serial_trace(p.number, "DTR/RTS not settable (%s)", std::strerror(errno));
    p.modem_noted_trace = serial_trace_name();
}

void release_port(ComLine& p) {
    if (p.held_fd >= 0 && p.fd == p.held_fd) {
        if (p.found) tcsetattr(p.fd, TCSANOW, p.found.get());  // as it was found
        p.held_fd = -1;
        p.held_path.clear();
    }
    if (p.exclusive) ioctl(p.fd, TIOCNXCL);
    p.exclusive = false;
    restore_latency_timer(p);
    close(p.fd);  // also releases the lock
    p.fd = -1;
    --lines_open;
}

// The held descriptor for `path`, if it still is that port and still works: a USB adapter
// unplugged meanwhile is hung up, and its path may name a new device by now.
bool take_up_held(ComLine& p, const char* path) {
    if (p.held_fd < 0) return false;
    p.fd = p.held_fd;
    ++lines_open;
    struct stat now {}, held {};
    termios t;
    if (p.held_path == path && stat(path, &now) == 0 && fstat(p.held_fd, &held) == 0 &&
        now.st_rdev == held.st_rdev && now.st_ino == held.st_ino && tcgetattr(p.held_fd, &t) == 0)
        return true;
    release_port(p);
    return false;
}

// Lets go of a held descriptor that no open operation uses (an open one goes at its close).
void let_go_held(ComLine& p) {
    if (p.held_fd < 0 || p.fd >= 0) return;
    p.fd = p.held_fd;
    ++lines_open;
    release_port(p);
}

void fail_open(ComLine& p, const char* path, const char* why, int error) {
    p.open_errno = error == COM_OPEN_FAILED || error == COM_BAD_SETTINGS ? errno : 0;
    p.open_failure = why;
    serial_trace(p.number, "open %s failed: %s", path, why);
    if (p.fd >= 0) release_port(p);
    serial_trace_end(any_port_open());
    p.error = error;
}

// The terminal the program runs in, reached as /dev/tty or by its own name, must never
// become the line: the handshake bytes would land on the user's screen and the terminal
// would be left raw at 9600 baud. TIOCGSID answers only for our own controlling terminal
// (or a pseudo-terminal master, hence the session check); standard input, output and
// error are compared by device number, since they may be a terminal that is not the
// controlling one.
bool is_own_terminal(int fd) {
    pid_t session = -1;
    if (ioctl(fd, TIOCGSID, &session) == 0 && session == getsid(0)) return true;
    struct stat port;
    if (fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) return false;
    for (int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s;
        if (fstat(std_fd, &s) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == port.st_rdev && isatty(std_fd))
            return true;
    }
    return false;
}

// Waits for the port to be ready for `events`; false with the line's error set on a time-out,
// a hang-up or an error. The caller restarts the limit after every byte moved.
bool wait_ready(ComLine& p, short events, WaitLimit& limit) {
    short revents = 0;
    const int r = limit.wait(p.fd, events, revents);
    if (r == 0) {
        // A limit of 0 is a look at what is already there, not a wait that ran out.
        if (p.timeout_ms > 0) serial_trace(p.number, "time-out after %d ms", p.timeout_ms);
        else serial_trace(p.number, "nothing waiting");
        p.error = COM_TIMEOUT;
        return false;
    }
    if (r < 0) {
        serial_trace(p.number, "poll failed: %s", std::strerror(errno));
        p.error = COM_IO_ERROR;
        return false;
    }
    if (revents & POLLNVAL) {
        p.error = COM_NOT_OPEN;
        return false;
    }
    if (revents & events) return true;  // a read then tells data from a hang-up
    if (revents & POLLHUP) {
        serial_trace(p.number, "device gone (hang-up)");
        p.error = COM_DEVICE_GONE;
        return false;
    }
    serial_trace(p.number, "device error");
    p.error = COM_IO_ERROR;
    return false;
}

// The line settings of every open, on a new descriptor or a held one alike.
void set_line(ComLine& p, const char* path, int32_t baud, int parity, int data_bits, int stop_bits) {
    termios t;
    if (tcgetattr(p.fd, &t) != 0) return fail_open(p, path, std::strerror(errno), COM_OPEN_FAILED);
    if (!make_line_settings(t, baud, parity, data_bits, stop_bits))
        return fail_open(p, path, tr("line settings not supported"), COM_BAD_SETTINGS);
    if (tcsetattr(p.fd, TCSANOW, &t) != 0) return fail_open(p, path, std::strerror(errno), COM_OPEN_FAILED);
    serial_trace(p.number, "open %s %d baud %d%c%d", path, int(baud), data_bits, "NOE"[parity], stop_bits);
    set_modem_lines(p, true);
    ask_low_latency(p);
    p.error = COM_OK;
}

}  // namespace

ComLine::ComLine(int number, std::string path) : number(number), path(std::move(path)) {}

ComLine::~ComLine() {
    if (fd >= 0) release_port(*this);
    let_go_held(*this);
}

ComLine* com_line(int port) { return port_of(port); }

const char* line_path(const ComLine& p) {
    if (!p.path.empty()) return p.path.c_str();
    if (p.number != 1 && p.number != 2) return "";
    const char* path = std::getenv(p.number == 1 ? "TORVEK_COM1" : "TORVEK_COM2");
    if (path && *path) return path;
    return p.number == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

const char* line_open_failure(const ComLine& p, int* error_number) {
    if (error_number) *error_number = p.open_errno;
    return p.open_failure.c_str();
}

void line_open(ComLine& p, int32_t baud, int parity, int data_bits, int stop_bits) {
    if (p.fd >= 0) line_close(p);
    p.open_failure.clear();
    p.open_errno = 0;
    serial_trace_begin(any_port_open());
    const char* path = line_path(p);
    // TORVEK_COMn=usb:SERIAL: the adapter with that serial number, wherever it is plugged in.
    std::string adapter, why_not;
    if (std::strncmp(path, USB_PORT_PREFIX, std::strlen(USB_PORT_PREFIX)) == 0) {
        if (!serial_port_by_usb_serial(path + std::strlen(USB_PORT_PREFIX), adapter, why_not)) {
            // A reason is said within one line: the list of adapters, a line each, becomes
            // one of "; "-separated entries.
            const char* between = " ";
            for (size_t at; (at = why_not.find("\n  ")) != std::string::npos; between = "; ")
                why_not.replace(at, 3, between);
            errno = 0;
            return fail_open(p, path, why_not.c_str(), COM_OPEN_FAILED);
        }
        serial_trace(p.number, "%s is %s", path, adapter.c_str());
        path = adapter.c_str();
    }
    if (take_up_held(p, path)) return set_line(p, path, baud, parity, data_bits, stop_bits);

    // Only a character device is opened: opening a FIFO would join another program's
    // pipe, and a file is no line.
    struct stat st {};
    if (stat(path, &st) != 0) return fail_open(p, path, std::strerror(errno), COM_OPEN_FAILED);
    if (!S_ISCHR(st.st_mode)) {
        errno = ENOTTY;
        return fail_open(p, path, tr("not a terminal device"), COM_OPEN_FAILED);
    }
    // Non-blocking, so the open never waits for a carrier.
    p.fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.fd < 0) {
        const char* why = errno == EBUSY ? tr("in use by another program") : std::strerror(errno);
        return fail_open(p, path, why, COM_OPEN_FAILED);
    }
    ++lines_open;
    if (!isatty(p.fd)) return fail_open(p, path, tr("not a terminal device"), COM_OPEN_FAILED);
    if (is_own_terminal(p.fd))
        return fail_open(p, path, tr("it is the terminal the program runs in"), COM_OPEN_FAILED);
    // An advisory lock, so a second copy of the program fails here instead of
    // interleaving its bytes with ours on the line.
    if (flock(p.fd, LOCK_EX | LOCK_NB) != 0) {
        const char* why = errno == EWOULDBLOCK ? tr("in use by another program") : std::strerror(errno);
        return fail_open(p, path, why, COM_OPEN_FAILED);
    }
    // Programs that take no lock (ModemManager, terminal programs) are kept out too:
    // further opens fail with EBUSY (except for root) until close clears it.
    if (ioctl(p.fd, TIOCEXCL) == 0)
        p.exclusive = true;
    else
        serial_trace(p.number, "exclusive use not offered (%s)", std::strerror(errno));
    if (p.holding) {
        if (!p.found) p.found = std::make_unique<termios>();
        if (tcgetattr(p.fd, p.found.get()) != 0) return fail_open(p, path, std::strerror(errno), COM_OPEN_FAILED);
        p.held_fd = p.fd;
        p.held_path = path;
    }
    set_line(p, path, baud, parity, data_bits, stop_bits);
    if (p.error == COM_OK) lower_latency_timer(p, path);
}

void line_set_timeout(ComLine& p, double seconds) {
    p.timeout_ms = seconds <= 0 ? 0 : int(seconds * time_scale() * 1000 + 0.5);
    p.error = COM_OK;
}

void line_flush_tx(ComLine& p) {
    if (p.fd < 0) {
        p.error = COM_NOT_OPEN;
        return;
    }
    p.error = tcflush(p.fd, TCOFLUSH) == 0 ? COM_OK : COM_IO_ERROR;
    serial_trace(p.number, "flush tx");
}

void line_flush_rx(ComLine& p) {
    if (p.fd < 0) {
        p.error = COM_NOT_OPEN;
        return;
    }
    p.error = tcflush(p.fd, TCIFLUSH) == 0 ? COM_OK : COM_IO_ERROR;
    serial_trace(p.number, "flush rx");
}

int line_put_block(ComLine& p, const uint8_t* block, int count, const WaitIdle* idle) {
    if (p.fd < 0) {
        p.error = COM_NOT_OPEN;
        return -1;
    }
    int done = 0;
    WaitLimit limit(p.timeout_ms, idle);
    while (done < count) {
        const ssize_t n = write(p.fd, block + done, size_t(count - done));
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) serial_trace_byte(p.number, "tx", block[done + i]);
            done += int(n);
            limit.restart(p.timeout_ms);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_ready(p, POLLOUT, limit)) return -1;
            continue;
        }
        serial_trace(p.number, "write failed: %s", n < 0 ? std::strerror(errno) : "nothing written");
        p.error = n < 0 && errno == EIO ? COM_DEVICE_GONE : COM_IO_ERROR;
        return -1;
    }
    p.error = COM_OK;
    return 0;
}

int line_put_byte(ComLine& p, uint8_t byte, const WaitIdle* idle) { return line_put_block(p, &byte, 1, idle); }

int line_get_byte(ComLine& p, const WaitIdle* idle) {
    if (p.fd < 0) {
        p.error = COM_NOT_OPEN;
        return -1;
    }
    WaitLimit limit(p.timeout_ms, idle);
    for (;;) {
        // The answer is rarely there yet: wait first, then read.
        if (!wait_ready(p, POLLIN, limit)) return -1;
        uint8_t b;
        const ssize_t n = read(p.fd, &b, 1);
        if (n == 1) {
            serial_trace_byte(p.number, "rx", b);
            p.error = COM_OK;
            return b;
        }
        if (n == 0) {
            // Readable yet nothing to deliver: the other end has gone.
            serial_trace(p.number, "device gone (end of file)");
            p.error = COM_DEVICE_GONE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            serial_trace(p.number, "read failed: %s", std::strerror(errno));
            p.error = errno == EIO ? COM_DEVICE_GONE : COM_IO_ERROR;
            return -1;
        }
    }
}

void line_close(ComLine& p) {
    if (p.fd < 0) {
        p.error = COM_NOT_OPEN;
        return;
    }
    tcflush(p.fd, TCIOFLUSH);  // unsent bytes are dropped, and close never waits on them
    set_modem_lines(p, false);
    if (p.holding && p.fd == p.held_fd) {
        p.fd = -1;  // kept open and locked for the next operation
        --lines_open;
    } else {
        release_port(p);
    }
    serial_trace(p.number, "close");
    serial_trace_end(any_port_open());
    p.error = COM_OK;
}

void line_hold(ComLine& p, bool hold) {
    p.holding = hold;
    if (!hold) let_go_held(p);
}

// --- COM1 and COM2 -------------------------------------------------------------------

const char* com_port_path(int port) {
    const ComLine* p = port_of(port);
    return p ? line_path(*p) : "";
}

bool com_port_set_by_environment(int port) {
    const char* path = port == 1 ? std::getenv("TORVEK_COM1") : port == 2 ? std::getenv("TORVEK_COM2") : nullptr;
    return path && *path;
}

void com_set_port_path(int port, const char* path) {
    if (ComLine* p = port_of(port)) p->path = path ? path : "";
}

const char* com_open_failure(int port, int* error_number) {
    const ComLine* p = port_of(port);
    if (!p) {
        if (error_number) *error_number = 0;
        return "";
    }
    return line_open_failure(*p, error_number);
}

namespace {

// Runs a line call on COM1 or COM2 and copies its error into com_error; a port number
// that names neither fails with COM_NOT_OPEN.
template <typename Result, typename Call>
Result on_port(int port, Result failed, Call call) {
    ComLine* p = port_of(port);
    if (!p) {
        com_error = COM_NOT_OPEN;
        return failed;
    }
    const Result result = call(*p);
    com_error = p->error;
    return result;
}

}  // namespace

void com_open(int port, int32_t baud, int parity, int data_bits, int stop_bits, int rx_size,
              int tx_size, int base, int irq) {
    (void)rx_size, (void)tx_size, (void)base, (void)irq;  // the kernel's buffers and resources
    on_port(port, 0, [&](ComLine& p) { return line_open(p, baud, parity, data_bits, stop_bits), 0; });
}

void com_set_timeout(int port, double seconds) {
    on_port(port, 0, [&](ComLine& p) { return line_set_timeout(p, seconds), 0; });
}

void com_flush_tx(int port) {
    on_port(port, 0, [](ComLine& p) { return line_flush_tx(p), 0; });
}

void com_flush_rx(int port) {
    on_port(port, 0, [](ComLine& p) { return line_flush_rx(p), 0; });
}

int com_put_block(int port, const uint8_t* block, int count) {
    return on_port(port, -1, [&](ComLine& p) { return line_put_block(p, block, count, default_wait_idle()); });
}

int com_put_byte(int port, uint8_t byte) { return com_put_block(port, &byte, 1); }

int com_get_byte(int port) {
    return on_port(port, -1, [](ComLine& p) { return line_get_byte(p, default_wait_idle()); });
}

namespace {

ComLine& line_of(void* context) { return *static_cast<ComLine*>(context); }

int transport_open(void* context, const LineSettings* s) {
    line_open(line_of(context), s->baud, s->parity, s->data_bits, s->stop_bits);
    return line_of(context).error == COM_OK ? 0 : -1;
}

int transport_send(void* context, const uint8_t* bytes, int count, int timeout_ms, const WaitIdle* idle) {
    ComLine& p = line_of(context);
    p.timeout_ms = timeout_ms;
    return line_put_block(p, bytes, count, idle);
}

int transport_receive(void* context, int timeout_ms, const WaitIdle* idle) {
    ComLine& p = line_of(context);
    p.timeout_ms = timeout_ms;
    const int b = line_get_byte(p, idle);
    return p.error == COM_OK ? b : -1;
}

void transport_flush(void* context, int which) {
    if (which & TRANSPORT_FLUSH_TX) line_flush_tx(line_of(context));
    if (which & TRANSPORT_FLUSH_RX) line_flush_rx(line_of(context));
}

void transport_pause(void*, int ms, const WaitIdle* idle) { sleep_ms(ms, idle); }

void transport_close(void* context) { line_close(line_of(context)); }

}  // namespace

LineTransport serial_line_transport(ComLine& line) {
    return {&line, transport_open, transport_send, transport_receive, transport_flush, transport_pause, transport_close};
}

void com_close(int port) {
    on_port(port, 0, [](ComLine& p) { return line_close(p), 0; });
}

void com_trace_to_standard_error() { serial_trace_to_standard_error(); }

const char* com_trace_file() {
    const char* path = std::getenv("TORVEK_TRACE");
    return path ? path : "";
}

void com_hold_ports(bool hold) {
    for (ComLine& p : ports) line_hold(p, hold);
}

void com_trace_flush() { serial_trace_write_out(); }

void com_latency_restore_from_signal() {
    for (TimerToRestore& t : timers_to_restore) {
        if (!t.armed.exchange(false)) continue;
        const int fd = open(t.path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        ssize_t ignored = write(fd, t.value, t.value_length);
        (void)ignored;
        close(fd);
    }
}
