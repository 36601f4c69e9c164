// The serial port interface over a pseudo-terminal with the emulated programmer on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "support/device_fixture.h"
#include "support/fake_sysfs.h"

namespace {

// "YYYY-MM-DD hh:mm:ss.uuuuuu COM1 ..."
bool time_stamped(const std::string& line) {
    const std::string form = "dddd-dd-dd dd:dd:dd.dddddd COM1 ";
    if (line.size() <= form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(uint8_t(line[i])) : line[i] != form[i]) return false;
    return true;
}

// Opens `path` as another program would, in a child without the right to pass over an
// exclusive tty (CAP_SYS_ADMIN: root has it, an ordinary user has not). 0 when the open
// succeeds, else its errno; -1 when the right could not be given up here.
int open_as_another_user(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(255);
        caps[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        if (syscall(SYS_capset, &header, caps) != 0) _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// The descriptor this process has open on `path`, or -1.
int descriptor_of(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename());
    }
    return -1;
}

// Runs `lines` exchanges of A1 (read next) and their answers; false at the first failure.
// Handshakes: the one command a device answers on a line that has just come up.
bool exchange_many(int port, int lines) {
    for (int i = 0; i < lines; ++i) {
        if (com_put_byte(port, 0xA5) != 0) return false;
        if (com_get_byte(port) != 0xA5) return false;
    }
    return true;
}

bool sigpipe_pending_or_blocked() {
    sigset_t set;
    sigpending(&set);
    if (sigismember(&set, SIGPIPE)) return true;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGPIPE);
}

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TORVEK_TRACE");
        device_.set_faults(faults());
        server_ = std::make_unique<sim::PtyServer>(device_);
        std::string why;
        ASSERT_TRUE(server_->open(why)) << why;
        server_->start();
        setenv("TORVEK_COM1", server_->slave_path().c_str(), 1);
        setenv("TORVEK_COM2", server_->slave_path().c_str(), 1);
    }
    void TearDown() override {
        com_close(1);
        com_close(2);
        server_.reset();
        unsetenv("TORVEK_COM1");
        unsetenv("TORVEK_COM2");
        unsetenv("TORVEK_TRACE");
    }
    virtual sim::DeviceFaults faults() { return {}; }

    static void open_port(int port) {
        com_open(port, 9600, 0, 8, 1, 512, 512, 0, 0);
        ASSERT_EQ(com_error, COM_OK);
        com_set_timeout(port, 0.4);
    }

    TempCwd cwd_;
    sim::DeviceEmulator device_{0};
    std::unique_ptr<sim::PtyServer> server_;
};

TEST_F(SerialPort, OpensTheLineRaw8N1At9600WithoutFlowControl) {
    open_port(1);
    const int fd = descriptor_of(server_->slave_path());  // a second open would be refused
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
}

// The full screen opens COM1 per operation: each open sets an FTDI adapter's timer to 1 ms
// and its close puts it back; a signal that ends the program on the way puts it back too.
TEST_F(SerialPort, ALatencyTimerSetAtOpenIsPutBackAtCloseAndOnTheSignalPath) {
    const std::string root = cwd_.path() + "/root";
    FakeSysfs tree(root);
    tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R USB UART", "", server_->slave_path());
    tree.set_latency_timer(0, 16);
    const std::string timer = root + "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
    auto value = [&] { return read_text_file(timer); };
    setenv("TORVEK_SYSROOT", root.c_str(), 1);
    setenv("TORVEK_COM1", (root + "/dev/ttyUSB0").c_str(), 1);
    open_port(1);
    EXPECT_EQ(value(), "1\n");
    EXPECT_TRUE(exchange_many(1, 3)) << "the line works as before";
    com_close(1);
    EXPECT_EQ(value(), "16\n");

    open_port(1);
    EXPECT_EQ(value(), "1\n");
    com_latency_restore_from_signal();
    EXPECT_EQ(value(), "16\n");
    std::ofstream(timer) << "4\n";  // the operator set it meanwhile
    com_latency_restore_from_signal();
    EXPECT_EQ(value(), "4\n") << "put back once";
    com_close(1);
    unsetenv("TORVEK_SYSROOT");
}

TEST_F(SerialPort, ByteOutAnswerBack) {
    open_port(1);
    EXPECT_EQ(com_put_byte(1, 0xA5), 0);
    EXPECT_EQ(com_get_byte(1), 0xA5);
    EXPECT_EQ(com_error, COM_OK);
    const uint8_t block[3] = {0xA0, 0x00, 0x00};
    EXPECT_EQ(com_put_block(1, block, 3), 0);
    EXPECT_EQ(com_get_byte(1), 0xFF);
    EXPECT_EQ(com_error, COM_OK);
}

TEST_F(SerialPort, NoAnswerWithinTheLimitIsATimeOut) {
    open_port(1);
    com_set_timeout(1, 0.15);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(com_get_byte(1), -1);  // nothing was asked
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(com_error, COM_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(SerialPort, CallsOnAPortThatIsNotOpenFail) {
    for (int port : {1, 2, 0, 3}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(com_get_byte(port), -1);
        EXPECT_NE(com_error, COM_OK);
        EXPECT_NE(com_error, COM_TIMEOUT);
        EXPECT_NE(com_put_byte(port, 0xA5), 0);
        EXPECT_NE(com_error, COM_OK);
    }
    com_open(3, 9600, 0, 8, 1, 512, 512, 0, 0);
    EXPECT_NE(com_error, COM_OK);
}

TEST_F(SerialPort, ATtyOpenElsewhereCannotBeOpenedTwiceUntilClosed) {
    open_port(1);
    com_open(2, 9600, 0, 8, 1, 512, 512, 0, 0);  // the same tty
    EXPECT_EQ(com_error, COM_OPEN_FAILED);
    EXPECT_EQ(com_get_byte(2), -1);
    EXPECT_EQ(com_error, COM_NOT_OPEN);
    com_close(1);
    open_port(2);  // no stale lock
    com_put_byte(2, 0xA5);
    EXPECT_EQ(com_get_byte(2), 0xA5);
}

// Programs that take no lock (ModemManager, minicom) must not open the port behind our back.
TEST_F(SerialPort, NoOtherProgramOpensThePortWhileItIsOpen) {
    const std::string path = server_->slave_path();
    open_port(1);
    const int busy = open_as_another_user(path);
    if (busy < 0) GTEST_SKIP() << "cannot give up CAP_SYS_ADMIN here";
    EXPECT_EQ(busy, EBUSY);
    com_close(1);
    EXPECT_EQ(open_as_another_user(path), 0);

    // An open that fails after taking the port leaves it free as well.
    com_open(1, 1234, 0, 8, 1, 512, 512, 0, 0);
    EXPECT_EQ(com_error, COM_BAD_SETTINGS);
    EXPECT_EQ(open_as_another_user(path), 0);
    open_port(1);  // and for ourselves
    com_put_byte(1, 0xA5);
    EXPECT_EQ(com_get_byte(1), 0xA5);
}

TEST_F(SerialPort, FlushRxThrowsAwayWhatArrivedBefore) {
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush);
        sim::DeviceFaults f;
        f.noise_on_open = 4;
        {
            std::lock_guard<std::mutex> lock(server_->mutex());
            device_.set_faults(f);
        }
        open_port(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (flush) com_flush_rx(1);
        com_set_timeout(1, 0.05);
        const int b = com_get_byte(1);
        EXPECT_EQ(b, flush ? -1 : 0xA5);  // the noise starts with A5
        com_close(1);
    }
}

TEST_F(SerialPort, ADeviceThatGoesAwayFailsAtOnce) {
    open_port(1);
    com_set_timeout(1, 5.0);
    server_.reset();  // the master end of the line closes
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(com_get_byte(1), -1);
    EXPECT_EQ(com_error, COM_DEVICE_GONE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SerialPort, TraceHasOneLinePerEventWhenAskedFor) {
    const std::string trace = cwd_.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    open_port(1);
    com_put_byte(1, 0xA5);
    com_get_byte(1);
    com_set_timeout(1, 0.05);
    com_get_byte(1);
    com_close(1);
    com_open(1, 9600, 0, 8, 1, 512, 512, 0, 0);  // appended, not replaced
    com_close(1);
    const std::string log = read_text_file(trace);
    EXPECT_EQ(count_lines_with(log, "COM1 open " + server_->slave_path() + " 9600 baud 8N1"), 2) << log;
    EXPECT_EQ(count_lines_with(log, "COM1 tx A5"), 1);
    EXPECT_EQ(count_lines_with(log, "COM1 rx A5"), 1);
    EXPECT_EQ(count_lines_with(log, "COM1 time-out"), 1);
    EXPECT_EQ(count_lines_with(log, "COM1 close"), 2);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(time_stamped(line)) << line;

    // Without the variable nothing is written.
    unsetenv("TORVEK_TRACE");
    open_port(1);
    com_put_byte(1, 0xA5);
    com_get_byte(1);
    com_close(1);
    EXPECT_EQ(read_text_file(trace), log);
}

// A station's line of its own may be COM10 or above: the trace names it whole.
TEST_F(SerialPort, TraceNamesATwoDigitLine) {
    const std::string trace = cwd_.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    {
        ComLine line(12, server_->slave_path());
        line_open(line, 9600, 0, 8, 1);
        line_put_byte(line, 0xA5);
        line_close(line);
    }
    unsetenv("TORVEK_TRACE");
    const std::string log = read_text_file(trace);
    EXPECT_EQ(count_lines_with(log, "COM12 tx A5"), 1) << log;
}

// Many more lines than the trace holds before writing, flushed along the way, from the
// signal path mid-run and at close: every line once, in order.
TEST_F(SerialPort, BufferedTraceIsCompleteAndInOrder) {
    const std::string trace = cwd_.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    constexpr int EXCHANGES = 3000;
    open_port(1);
    ASSERT_TRUE(exchange_many(1, 10));
    com_trace_flush();  // what a terminating signal does
    const std::string so_far = read_text_file(trace);
    EXPECT_EQ(count_lines_with(so_far, "COM1 rx A5"), 10) << so_far;
    ASSERT_TRUE(exchange_many(1, EXCHANGES - 10));
    com_close(1);
    open_port(1);  // a second operation on the same port
    ASSERT_TRUE(exchange_many(1, 1));
    com_close(1);

    const std::string log = read_text_file(trace);
    EXPECT_EQ(log.compare(0, so_far.size(), so_far), 0);
    std::istringstream lines(log);
    std::string previous_stamp, expect = "tx A5";
    int tx = 0, rx = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(time_stamped(line)) << line;
        const std::string stamp = line.substr(0, 26);
        EXPECT_LE(previous_stamp, stamp) << line;
        previous_stamp = stamp;
        const std::string event = line.substr(32);
        if (event.rfind("tx ", 0) != 0 && event.rfind("rx ", 0) != 0) continue;
        ASSERT_EQ(event, expect) << "after " << tx << " exchanges";
        (expect == "tx A5" ? tx : rx) += 1;
        expect = expect == "tx A5" ? "rx A5" : "tx A5";
    }
    EXPECT_EQ(tx, EXCHANGES + 1);
    EXPECT_EQ(rx, EXCHANGES + 1);
    EXPECT_EQ(count_lines_with(log, "COM1 close"), 2);
    EXPECT_EQ(count_lines_with(log, "DTR/RTS not settable"), 1);  // a pty has no modem lines
}

// The trace is a pipe: with a reader the lines arrive; with none (a FIFO nobody opened) the
// port opens at once and works without a trace.
TEST_F(SerialPort, TraceFifoWithoutAReaderIsSkipped) {
    const std::string fifo = cwd_.path() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("TORVEK_TRACE", fifo.c_str(), 1);
    for (bool reader : {true, false}) {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        const int in = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::atomic<bool> opened{false};
        std::thread opener([&] {
            com_open(1, 9600, 0, 8, 1, 512, 512, 0, 0);
            opened = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!opened && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool prompt = opened;
        int release = -1;
        if (!prompt) release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open go on
        opener.join();
        if (release >= 0) close(release);
        ASSERT_TRUE(prompt) << "com_open waited for a reader of the trace";
        ASSERT_EQ(com_error, COM_OK);
        com_set_timeout(1, 0.4);
        com_put_byte(1, 0xA5);
        EXPECT_EQ(com_get_byte(1), 0xA5);
        com_close(1);
        if (reader) {
            char buf[4096];
            const ssize_t n = read(in, buf, sizeof buf);
            ASSERT_GT(n, 0);
            const std::string got(buf, size_t(n));
            EXPECT_EQ(count_lines_with(got, "COM1 rx A5"), 1) << got;
            EXPECT_EQ(count_lines_with(got, "COM1 close"), 1) << got;
            close(in);
        }
    }
}

// A trace reader that goes away (`TORVEK_TRACE=>(head -c 300 >/dev/null)`) ends the trace,
// not the program (SIGPIPE kills it by default), nor the run.
TEST_F(SerialPort, TraceReaderThatGoesAwayStopsOnlyTheTrace) {
    const std::string fifo = cwd_.path() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("TORVEK_TRACE", fifo.c_str(), 1);
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    for (int read_first : {0, 300}) {
        SCOPED_TRACE(read_first);
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(in, 0);
        open_port(1);
        std::thread reader([&] {
            char buf[300];
            int got = 0;
            while (got < read_first) {
                pollfd pfd{in, POLLIN, 0};
                if (poll(&pfd, 1, 10000) <= 0) break;
                const ssize_t n = read(in, buf, size_t(read_first - got));
                if (n <= 0) break;
                got += int(n);
            }
            close(in);
        });
        if (read_first == 0) reader.join();
        EXPECT_TRUE(exchange_many(1, 2000));  // more than the trace holds before writing
        if (reader.joinable()) reader.join();
        EXPECT_TRUE(exchange_many(1, 2000));
        com_close(1);
        EXPECT_EQ(com_error, COM_OK);
        EXPECT_FALSE(sigpipe_pending_or_blocked());
    }
}

TEST_F(SerialPort, TraceTellsWhyAPortCouldNotBeOpened) {
    const std::string trace = cwd_.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    setenv("TORVEK_COM2", "/nonexistent/tty", 1);
    com_open(2, 9600, 0, 8, 1, 512, 512, 0, 0);
    EXPECT_EQ(com_error, COM_OPEN_FAILED);
    EXPECT_EQ(count_lines_with(read_text_file(trace), "COM2 open /nonexistent/tty failed: No such file or directory"), 1);
}

struct OwnTerminalCase {
    const char* name;
    bool controlling;  // the pty is the child's controlling terminal
    bool as_stdin;     // the pty is the child's standard input
    bool by_dev_tty;   // COM1 names /dev/tty rather than the pty
};

// The terminal the program runs in, given as COM1, is refused before anything is done to
// it: no bytes, no raw mode, no lock. Each case runs in a child with a pty of its own.
TEST(SerialPortOwnTerminal, IsRefusedLikeAPortThatDoesNotOpen) {
    TempCwd cwd;
    const std::string trace = cwd.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    for (const auto& c : {OwnTerminalCase{"/dev/tty", true, false, true},
                          OwnTerminalCase{"controlling pty by name", true, false, false},
                          OwnTerminalCase{"standard input, not controlling", false, true, false}}) {
        SCOPED_TRACE(c.name);
        unlink(trace.c_str());
        int master = -1, slave = -1;
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        setenv("TORVEK_COM1", c.by_dev_tty ? "/dev/tty" : name, 1);
        const pid_t child = fork();
        if (child == 0) {
            if (setsid() < 0) _exit(10);
            if (c.controlling && ioctl(slave, TIOCSCTTY, 0) != 0) _exit(11);
            if (c.as_stdin && dup2(slave, STDIN_FILENO) < 0) _exit(12);
            com_open(1, 9600, 0, 8, 1, 512, 512, 0, 0);
            if (com_error != COM_OPEN_FAILED) _exit(13);
            com_put_byte(1, 0xA5);
            if (com_error != COM_NOT_OPEN) _exit(14);
            _exit(0);
        }
        close(slave);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const int check = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(check, 0);
        termios after;
        ASSERT_EQ(tcgetattr(check, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        pollfd pfd{master, POLLIN, 0};  // the slave is still open here: no hang-up
        EXPECT_EQ(poll(&pfd, 1, 0), 0) << "bytes went onto the terminal";
        close(check);
        close(master);
        EXPECT_EQ(count_lines_with(read_text_file(trace), "failed: it is the terminal the program runs in"), 1)
            << read_text_file(trace);
    }
    unsetenv("TORVEK_COM1");
    unsetenv("TORVEK_TRACE");
}

// True when another program could take the port now: it opens and gets the lock.
bool another_program_gets_the_lock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return got;
}

// The batch mode's run: between two operations the port stays ours, the line works as
// after a fresh open, and letting go leaves the line settings as they were found.
TEST_F(SerialPort, AHeldPortStaysLockedBetweenOperationsAndIsGivenBackAsFound) {
    const std::string path = server_->slave_path();
    termios before;
    {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        before.c_cc[VMIN] = 7;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        close(fd);
    }
    com_hold_ports(true);
    for (int operation = 0; operation < 2; ++operation) {
        SCOPED_TRACE(operation);
        open_port(1);
        EXPECT_TRUE(exchange_many(1, 3));
        com_close(1);
        EXPECT_FALSE(another_program_gets_the_lock(path));
        const int busy = open_as_another_user(path);
        if (busy >= 0) {
            EXPECT_EQ(busy, EBUSY);
        }
        EXPECT_EQ(com_get_byte(1), -1);  // closed for us all the same
        EXPECT_EQ(com_error, COM_NOT_OPEN);
    }
    com_hold_ports(false);
    EXPECT_TRUE(another_program_gets_the_lock(path));
    EXPECT_EQ(descriptor_of(path), -1);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
    EXPECT_EQ(after.c_cc[VMIN], 7);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A held port whose path has come to name another line (an adapter plugged in again) is
// let go, and the new line is opened.
TEST_F(SerialPort, AHeldPortIsOpenedAfreshWhenItsPathNamesAnotherLine) {
    const std::string link = cwd_.path() + "/com";
    ASSERT_EQ(symlink(server_->slave_path().c_str(), link.c_str()), 0);
    setenv("TORVEK_COM1", link.c_str(), 1);
    com_hold_ports(true);
    open_port(1);
    com_close(1);
    sim::DeviceEmulator other_device{0};
    sim::PtyServer other(other_device);
    std::string why;
    ASSERT_TRUE(other.open(why)) << why;
    other.start();
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(other.slave_path().c_str(), link.c_str()), 0);
    open_port(1);
    EXPECT_TRUE(exchange_many(1, 1));
    EXPECT_TRUE(another_program_gets_the_lock(server_->slave_path()));  // the old one let go
    com_close(1);
    com_hold_ports(false);
    other.stop();
}

// Lines of their own (several stations at once) are held each on its own: holding or
// letting go of one leaves the other as it is, and a held line let go of at its end.
TEST_F(SerialPort, EachLineIsHeldOnItsOwn) {
    sim::DeviceEmulator other_device{0};
    sim::PtyServer other(other_device);
    std::string why;
    ASSERT_TRUE(other.open(why)) << why;
    other.start();
    const std::string first_path = server_->slave_path(), second_path = other.slave_path();
    auto operation = [](ComLine& line) {
        line_open(line, 9600, 0, 8, 1);
        ASSERT_EQ(line.error, COM_OK) << line_open_failure(line, nullptr);
        line_set_timeout(line, 0.4);
        EXPECT_EQ(line_put_byte(line, 0xA5), 0);
        EXPECT_EQ(line_get_byte(line), 0xA5);
        line_close(line);
    };
    {
        ComLine first(3, first_path), second(4, second_path);
        line_hold(first, true);
        operation(first);
        operation(second);
        EXPECT_FALSE(another_program_gets_the_lock(first_path));
        EXPECT_TRUE(another_program_gets_the_lock(second_path));
        line_hold(second, true);
        operation(second);
        operation(first);  // taken up again
        line_hold(first, false);
        EXPECT_TRUE(another_program_gets_the_lock(first_path));
        EXPECT_FALSE(another_program_gets_the_lock(second_path));
    }
    EXPECT_TRUE(another_program_gets_the_lock(second_path));
    EXPECT_EQ(descriptor_of(second_path), -1);
    other.stop();
}

// Only a character device is opened as a port: a FIFO would join another program's pipe.
TEST_F(SerialPort, WhatIsNoTerminalDeviceIsNeverOpened) {
    const std::string dir = cwd_.path();
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    std::ofstream(dir + "/file") << "";
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
    for (const char* name : {"fifo", "file", "dir"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
        setenv("TORVEK_COM1", path.c_str(), 1);
        com_open(1, 9600, 0, 8, 1, 512, 512, 0, 0);
        EXPECT_EQ(com_error, COM_OPEN_FAILED);
        int error_number = -1;
        EXPECT_STREQ(com_open_failure(1, &error_number), "not a terminal device");
        EXPECT_NE(error_number, EACCES);
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << "the port was opened";
        close(watch);
    }
}

TEST_F(SerialPort, DefaultPathsWithoutTheVariables) {
    unsetenv("TORVEK_COM1");
    unsetenv("TORVEK_COM2");
    EXPECT_STREQ(com_port_path(1), "/dev/ttyS0");
    EXPECT_STREQ(com_port_path(2), "/dev/ttyS1");
    setenv("TORVEK_COM1", "/dev/ttyUSB0", 1);
    EXPECT_STREQ(com_port_path(1), "/dev/ttyUSB0");
}

}  // namespace
