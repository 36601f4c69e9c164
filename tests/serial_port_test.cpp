// The serial port interface over a pseudo-terminal with the emulated programmer on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "support/device_fixture.h"

namespace {

// "YYYY-MM-DD hh:mm:ss.uuuuuu COM1 ..."
bool time_stamped(const std::string& line) {
    const std::string form = "dddd-dd-dd dd:dd:dd.dddddd COM1 ";
    if (line.size() <= form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(uint8_t(line[i])) : line[i] != form[i]) return false;
    return true;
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
    const int fd = open(server_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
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

TEST_F(SerialPort, TraceTellsWhyAPortCouldNotBeOpened) {
    const std::string trace = cwd_.path() + "/trace.log";
    setenv("TORVEK_TRACE", trace.c_str(), 1);
    setenv("TORVEK_COM2", "/nonexistent/tty", 1);
    com_open(2, 9600, 0, 8, 1, 512, 512, 0, 0);
    EXPECT_EQ(com_error, COM_OPEN_FAILED);
    EXPECT_EQ(count_lines_with(read_text_file(trace), "COM2 open /nonexistent/tty failed: No such file or directory"), 1);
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
