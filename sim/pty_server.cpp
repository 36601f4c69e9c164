#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

// A closed slave leaves the master hung up (poll reports POLLHUP at once), so while
// nobody has the port open the master is looked at this often.
constexpr int64_t HUP_POLL_NS = 2'000'000;
// Noise goes out just after the program has set the line up.
constexpr int64_t NOISE_DELAY_NS = 1'000'000;

timespec to_timespec(int64_t ns) {
    if (ns < 0) ns = 0;
    return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

}  // namespace

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

PtyServer::PtyServer(DeviceEmulator& device) : device_(device), emulator_(&device) {}
PtyServer::PtyServer(WireDevice& device) : device_(device) {}

bool PtyServer::insert_blank_chip(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!emulator_) return true;
    emulator_->insert_blank_chip();
    return image_.empty() || emulator_->save_image(image_, why);
}

PtyServer::~PtyServer() {
    stop();
    close_pty();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool PtyServer::open(std::string& why) {
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    return create_pty(why);
}

bool PtyServer::create_pty(std::string& why) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        why = std::string("pseudo-terminal: ") + std::strerror(errno);
        close_pty();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        why = std::string("ptsname: ") + std::strerror(errno);
        close_pty();
        return false;
    }
    slave_path_ = name;

    // Raw from the start, so nothing the device sends is echoed back before the program
    // has set the line up; EXTPROC with packet mode reports each later termios change of
    // the slave, which is how a new connection shows even when the program closes and
    // reopens the port between two looks at the master. Closing our slave leaves the
    // master hung up until the program opens it.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        why = std::string(name) + ": " + std::strerror(errno);
        close_pty();
        return false;
    }
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        t.c_lflag |= EXTPROC;
        tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    int on = 1;
    ioctl(master_, TIOCPKT, &on);

    if (!link_.empty()) {
        struct stat st;
        if (lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            why = link_ + " exists and is not a symbolic link";
            close_pty();
            return false;
        }
        ::unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0) {
            why = link_ + ": " + std::strerror(errno);
            close_pty();
            return false;
        }
    }
    hung_up_ = true;
    if (on_pty_) on_pty_(slave_path_);
    return true;
}

void PtyServer::close_pty() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    if (!link_.empty()) {
        char target[256];
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == slave_path_) ::unlink(link_.c_str());
    }
}

void PtyServer::begin_connection(int64_t now) {
    if (connected_) end_connection();
    connected_ = true;
    ++connection_;
    in_free_ns_ = out_free_ns_ = epoch_ns_ = last_due_ns_ = now;
    int64_t due = now + NOISE_DELAY_NS;
    for (uint8_t b : device_.connect()) {
        if (line_timing_) due += BYTE_TIME_NS;
        pending_.push_back({due, b});
    }
}

void PtyServer::end_connection() {
    if (!connected_) return;
    connected_ = false;
    pending_.clear();
    if (emulator_ && !image_.empty() && !emulator_->save_image(image_, error_)) return;
}

void PtyServer::receive(int64_t now) {
    uint8_t buf[513];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && errno == EIO) {  // the slave was closed
            end_connection();
            hung_up_ = true;
        }
        return;
    }
    if (buf[0] != TIOCPKT_DATA) {
        // The program set the line up: a new connection. A flush of its output drops what
        // it sent and the device has not read (one status may tell both: the set-up came
        // first, as every open flushes after it). The rest is not the device's business.
        if (buf[0] & TIOCPKT_IOCTL) begin_connection(now);
        if (buf[0] & TIOCPKT_FLUSHWRITE) device_.sent_dropped();
        return;
    }
    if (!connected_) begin_connection(now);
    if (halted_) return;
    ++chunk_;
    // An adapter hands the bytes it was given to the line only at its next tick.
    const int64_t handed_over = adapter_ ? adapter_sends_at(*adapter_, now, epoch_ns_) : now;
    for (ssize_t i = 1; i < n; ++i) {
        const uint8_t b = buf[i];
        int64_t arrival = handed_over;
        if (line_timing_) arrival = std::max(handed_over, in_free_ns_) + BYTE_TIME_NS;
        in_free_ns_ = arrival;
        if (log_wire_) wire_.push_back({b, true, chunk_, connection_, now});
        for (Reaction r = device_.feed(b); r.kind != Reaction::none; r = device_.next_answer()) {
            if (r.kind == Reaction::vanish) return vanish();
            if (r.kind == Reaction::halt) {
                error_ = device_.halt_reason();
                halted_ = true;
                if (on_halt_) on_halt_();
                return;
            }
            react(r, arrival);
        }
    }
}

// An answer goes on the line once the device has it and the line is free, and reaches
// the program when the adapter passes it on, never before an earlier one.
void PtyServer::react(const Reaction& r, int64_t arrival) {
    int64_t due = arrival + int64_t(r.delay_ms) * 1'000'000;
    if (line_timing_) due = std::max(due, out_free_ns_) + BYTE_TIME_NS;
    out_free_ns_ = due;
    if (adapter_) due = std::max(adapter_delivers_at(*adapter_, due, epoch_ns_, BYTE_TIME_NS), last_due_ns_);
    last_due_ns_ = std::max(last_due_ns_, due);
    const Pending p{due, r.byte};
    pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), p,
                                     [](const Pending& a, const Pending& b) { return a.due_ns < b.due_ns; }),
                    p);
}

// What is due goes out in one write, so the program finds it all there at once, as it
// would after a burst on a serial line.
void PtyServer::send_due(int64_t now) {
    uint8_t out[64];
    size_t count = 0;
    while (count < pending_.size() && count < sizeof out && pending_[count].due_ns <= now) {
        out[count] = pending_[count].byte;
        ++count;
    }
    if (count == 0) return;
    const ssize_t n = ::write(master_, out, count);
    for (ssize_t i = 0; i < n && log_wire_; ++i) wire_.push_back({out[i], false, chunk_, connection_, now});
    pending_.erase(pending_.begin(), pending_.begin() + long(count));
}

// The device disappears: the program's end of the line hangs up. A new line comes up
// for the next connection (at a new path; the link follows it).
void PtyServer::vanish() {
    end_connection();
    close_pty();
    std::string why;
    if (!create_pty(why)) error_ = why;
}

int64_t PtyServer::next_due() const { return pending_.empty() ? -1 : pending_.front().due_ns; }

void PtyServer::run() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    while (!stopping_) {
        int64_t now = monotonic_ns();
        int64_t timeout_ns = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection the program has begun meanwhile is seen before anything falls
            // due: an answer owed to the old connection must not go into the new one. Only
            // then: a look on every turn would cost a system call per wake-up.
            const int64_t first_due = next_due();
            if (!hung_up_ && master_ >= 0 && first_due >= 0 && first_due <= now) {
                pollfd m{master_, POLLIN, 0};
                if (poll(&m, 1, 0) > 0 && (m.revents & POLLIN)) receive(now);
            }
            send_due(now);
            // Sleep to the next answer's deadline: the timer slack of 1 ns set above keeps
            // the wake-up within some tens of microseconds of it.
            const int64_t due = next_due();
            if (due >= 0) timeout_ns = due - now;
        }
        if (hung_up_ && (timeout_ns < 0 || timeout_ns > HUP_POLL_NS)) timeout_ns = HUP_POLL_NS;
        if (master_ < 0) timeout_ns = HUP_POLL_NS;

        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // A hung-up master is readable-at-once; then only the clock wakes us.
        const nfds_t count = hung_up_ || master_ < 0 ? 1 : 2;
        const timespec ts = to_timespec(timeout_ns);
        const int r = ppoll(fds, count, timeout_ns < 0 ? nullptr : &ts, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (master_ < 0) continue;
        if (hung_up_) {
            pollfd m{master_, POLLIN, 0};
            poll(&m, 1, 0);
            if ((m.revents & POLLHUP) && !(m.revents & POLLIN)) continue;
            hung_up_ = false;
            fds[1].revents = m.revents;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        now = monotonic_ns();
        if (fds[1].revents & POLLIN) receive(now);
        else if (fds[1].revents & POLLHUP) {
            end_connection();
            hung_up_ = true;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    end_connection();
}

void PtyServer::start() {
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void PtyServer::stop() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char c = 1;
        if (::write(wake_[1], &c, 1) < 0) {
        }
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<WireByte> PtyServer::wire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wire_;
}

void PtyServer::clear_wire() {
    std::lock_guard<std::mutex> lock(mutex_);
    wire_.clear();
}

int PtyServer::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

std::string PtyServer::last_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace sim
