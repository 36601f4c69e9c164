#include "platform/serial_port.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int com_error = COM_OK;

namespace {

constexpr int PORT_COUNT = 2;

struct ComPort {
    int fd = -1;
    int timeout_ms = 1000;
    FILE* trace = nullptr;
    std::string path;  // named by the front end; empty: the environment's
    std::string open_failure;
    int open_errno = 0;
};

ComPort ports[PORT_COUNT];

ComPort* port_of(int port) { return port >= 1 && port <= PORT_COUNT ? &ports[port - 1] : nullptr; }

// --- trace ---------------------------------------------------------------------------

FILE* open_trace() {
    const char* path = std::getenv("TORVEK_TRACE");
    if (!path || !*path) return nullptr;
    FILE* f = std::fopen(path, "a");
    if (f) setvbuf(f, nullptr, _IOLBF, 0);  // a hang still leaves every line on disk
    return f;
}

void trace(const ComPort& p, int port, const char* format, ...) __attribute__((format(printf, 3, 4)));
void trace(const ComPort& p, int port, const char* format, ...) {
    if (!p.trace) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(p.trace, "%s.%06ld COM%d ", stamp, long(ts.tv_nsec / 1000), port);
    va_list args;
    va_start(args, format);
    std::vfprintf(p.trace, format, args);
    va_end(args);
    std::fputc('\n', p.trace);
}

void close_trace(ComPort& p) {
    if (p.trace) std::fclose(p.trace);
    p.trace = nullptr;
}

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
void ask_low_latency(ComPort& p, int port) {
    serial_struct ss;
    if (ioctl(p.fd, TIOCGSERIAL, &ss) != 0) {
        trace(p, port, "low latency not offered (%s)", std::strerror(errno));
        return;
    }
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(p.fd, TIOCSSERIAL, &ss) != 0)
        trace(p, port, "low latency refused (%s)", std::strerror(errno));
}

void set_modem_lines(ComPort& p, int port, bool raise) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(p.fd, raise ? TIOCMBIS : TIOCMBIC, &lines) != 0)
        trace(p, port, "DTR/RTS not settable (%s)", std::strerror(errno));
}

void fail_open(ComPort& p, int port, const char* path, const char* why, int error) {
    p.open_errno = error == COM_OPEN_FAILED || error == COM_BAD_SETTINGS ? errno : 0;
    p.open_failure = why;
    trace(p, port, "open %s failed: %s", path, why);
    close_trace(p);
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    com_error = error;
}

// Waits for the port to be ready for `events`; false with com_error set on a time-out,
// a hang-up or an error. The caller restarts the limit after every byte moved.
bool wait_ready(ComPort& p, int port, short events, WaitLimit& limit) {
    short revents = 0;
    const int r = limit.wait(p.fd, events, revents);
    if (r == 0) {
        // A limit of 0 is a look at what is already there, not a wait that ran out.
        if (p.timeout_ms > 0) trace(p, port, "time-out after %d ms", p.timeout_ms);
        else trace(p, port, "nothing waiting");
        com_error = COM_TIMEOUT;
        return false;
    }
    if (r < 0) {
        trace(p, port, "poll failed: %s", std::strerror(errno));
        com_error = COM_IO_ERROR;
        return false;
    }
    if (revents & POLLNVAL) {
        com_error = COM_NOT_OPEN;
        return false;
    }
    if (revents & events) return true;  // a read then tells data from a hang-up
    if (revents & POLLHUP) {
        trace(p, port, "device gone (hang-up)");
        com_error = COM_DEVICE_GONE;
        return false;
    }
    trace(p, port, "device error");
    com_error = COM_IO_ERROR;
    return false;
}

}  // namespace

const char* com_port_path(int port) {
    if (!port_of(port)) return "";
    if (!port_of(port)->path.empty()) return port_of(port)->path.c_str();
    const char* name = port == 1 ? "TORVEK_COM1" : "TORVEK_COM2";
    const char* path = std::getenv(name);
    if (path && *path) return path;
    return port == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

void com_set_port_path(int port, const char* path) {
    if (ComPort* p = port_of(port)) p->path = path ? path : "";
}

const char* com_open_failure(int port, int* error_number) {
    ComPort* p = port_of(port);
    if (error_number) *error_number = p ? p->open_errno : 0;
    return p ? p->open_failure.c_str() : "";
}

void com_open(int port, int32_t baud, int parity, int data_bits, int stop_bits, int rx_size,
              int tx_size, int base, int irq) {
    (void)rx_size, (void)tx_size, (void)base, (void)irq;  // the kernel's buffers and resources
    ComPort* p = port_of(port);
    if (!p) {
        com_error = COM_NOT_OPEN;
        return;
    }
    if (p->fd >= 0) com_close(port);
    p->open_failure.clear();
    p->open_errno = 0;
    p->trace = open_trace();
    const char* path = com_port_path(port);

    // Non-blocking, so the open never waits for a carrier.
    p->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) return fail_open(*p, port, path, std::strerror(errno), COM_OPEN_FAILED);
    if (!isatty(p->fd)) return fail_open(*p, port, path, "not a terminal device", COM_OPEN_FAILED);
    // An advisory lock, so a second copy of the program fails here instead of
    // interleaving its bytes with ours on the line.
    if (flock(p->fd, LOCK_EX | LOCK_NB) != 0) {
        const char* why = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
        return fail_open(*p, port, path, why, COM_OPEN_FAILED);
    }
    termios t;
    if (tcgetattr(p->fd, &t) != 0) return fail_open(*p, port, path, std::strerror(errno), COM_OPEN_FAILED);
    if (!make_line_settings(t, baud, parity, data_bits, stop_bits))
        return fail_open(*p, port, path, "line settings not supported", COM_BAD_SETTINGS);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0)
        return fail_open(*p, port, path, std::strerror(errno), COM_OPEN_FAILED);
    trace(*p, port, "open %s %d baud %d%c%d", path, int(baud), data_bits, "NOE"[parity], stop_bits);
    set_modem_lines(*p, port, true);
    ask_low_latency(*p, port);
    com_error = COM_OK;
}

void com_set_timeout(int port, double seconds) {
    ComPort* p = port_of(port);
    if (!p) {
        com_error = COM_NOT_OPEN;
        return;
    }
    p->timeout_ms = seconds <= 0 ? 0 : int(seconds * time_scale() * 1000 + 0.5);
    com_error = COM_OK;
}

void com_flush_tx(int port) {
    ComPort* p = port_of(port);
    if (!p || p->fd < 0) {
        com_error = COM_NOT_OPEN;
        return;
    }
    com_error = tcflush(p->fd, TCOFLUSH) == 0 ? COM_OK : COM_IO_ERROR;
    trace(*p, port, "flush tx");
}

void com_flush_rx(int port) {
    ComPort* p = port_of(port);
    if (!p || p->fd < 0) {
        com_error = COM_NOT_OPEN;
        return;
    }
    com_error = tcflush(p->fd, TCIFLUSH) == 0 ? COM_OK : COM_IO_ERROR;
    trace(*p, port, "flush rx");
}

int com_put_block(int port, const uint8_t* block, int count) {
    ComPort* p = port_of(port);
    if (!p || p->fd < 0) {
        com_error = COM_NOT_OPEN;
        return -1;
    }
    int done = 0;
    WaitLimit limit(p->timeout_ms);
    while (done < count) {
        const ssize_t n = write(p->fd, block + done, size_t(count - done));
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) trace(*p, port, "tx %02X", block[done + i]);
            done += int(n);
            limit.restart(p->timeout_ms);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_ready(*p, port, POLLOUT, limit)) return -1;
            continue;
        }
        trace(*p, port, "write failed: %s", n < 0 ? std::strerror(errno) : "nothing written");
        com_error = n < 0 && errno == EIO ? COM_DEVICE_GONE : COM_IO_ERROR;
        return -1;
    }
    com_error = COM_OK;
    return 0;
}

int com_put_byte(int port, uint8_t byte) { return com_put_block(port, &byte, 1); }

int com_get_byte(int port) {
    ComPort* p = port_of(port);
    if (!p || p->fd < 0) {
        com_error = COM_NOT_OPEN;
        return -1;
    }
    WaitLimit limit(p->timeout_ms);
    for (;;) {
        // The answer is rarely there yet: wait first, then read.
        if (!wait_ready(*p, port, POLLIN, limit)) return -1;
        uint8_t b;
        const ssize_t n = read(p->fd, &b, 1);
        if (n == 1) {
            trace(*p, port, "rx %02X", b);
            com_error = COM_OK;
            return b;
        }
        if (n == 0) {
            // Readable yet nothing to deliver: the other end has gone.
            trace(*p, port, "device gone (end of file)");
            com_error = COM_DEVICE_GONE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            trace(*p, port, "read failed: %s", std::strerror(errno));
            com_error = errno == EIO ? COM_DEVICE_GONE : COM_IO_ERROR;
            return -1;
        }
    }
}

void com_close(int port) {
    ComPort* p = port_of(port);
    if (!p || p->fd < 0) {
        com_error = COM_NOT_OPEN;
        return;
    }
    tcflush(p->fd, TCIOFLUSH);  // unsent bytes are dropped, and close never waits on them
    set_modem_lines(*p, port, false);
    close(p->fd);  // also releases the lock
    p->fd = -1;
    trace(*p, port, "close");
    close_trace(*p);
    com_error = COM_OK;
}
