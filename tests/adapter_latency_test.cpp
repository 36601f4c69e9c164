// The USB adapter's latency timer as the batch mode finds it at open: the real binary on a
// fake system tree whose ttyUSB0 leads to the emulator's tty and whose latency_timer is a
// plain file the test reads while the run waits for the next chip and after it has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/device_fixture.h"
#include "support/fake_sysfs.h"
#include "support/ordinary_user.h"

namespace {

const std::string TORVEK = TORVEK_BINARY_DIR "/torvek";
const std::string LATENCY_TIMER = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";

class AdapterLatency : public DeviceTest {
protected:
    void TearDown() override {
        unsetenv("TORVEK_SYSROOT");
        DeviceTest::TearDown();
    }
    // An FTDI adapter as ttyUSB0 in front of the emulator, its timer at `ms`.
    void plant_adapter(int ms) {
        start_device(2);
        root_ = cwd_->path() + "/root";
        FakeSysfs tree(root_);
        tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R USB UART",
                             "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", server_->slave_path());
        tree.set_latency_timer(0, ms);
        setenv("TORVEK_SYSROOT", root_.c_str(), 1);
    }
    std::string timer() const {
        std::ifstream in(root_ + LATENCY_TIMER);
        std::string value;
        std::getline(in, value);
        return value;
    }
    static std::string text_of(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits (bounded) for `count` prompts on the run's stderr.
    static bool wait_for_prompts(const Process& run, int count) {
        for (int i = 0; i < 3000; ++i) {
            const std::string err = text_of(run.err);
            size_t n = 0;
            for (size_t at = err.find("next chip"); at != std::string::npos; at = err.find("next chip", at + 1)) ++n;
            if (int(n) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string root_;
    TempDir outputs_{false};  // the runs' stdout and stderr
};

TEST_F(AdapterLatency, ATimerAbove1msIsSetTo1ForTheRunAndPutBackWhateverEndsIt) {
    struct Case {
        const char* name;
        int found_ms;
        const char* port;  // "" the by-id link
        bool stop_signal;  // SIGTERM at the prompt, else end of input
        int exit_code;
    };
    const Case cases[] = {
        {"16 ms, the run ends at its input's end", 16, "usb:A10K1234", false, 0},
        {"16 ms, a stop signal at the prompt", 16, "", true, 128 + SIGTERM},
        {"already 1 ms: left alone", 1, "usb:A10K1234", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_adapter(c.found_ms);
        const std::string port =
            *c.port ? std::string(c.port) : root_ + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
        std::filesystem::remove(outputs_.file("torvek.err"));  // not to read the last run's prompt
        auto run = std::make_unique<Process>(outputs_, "torvek",
                                             std::vector<std::string>{TORVEK, "--port", port, "--chip", "E08", "--zone",
                                                                      "0-F", "--blank", "--checksum", "--repeat"},
                                             std::vector<std::string>{"LC_ALL=C.UTF-8"}, true);
        ASSERT_TRUE(wait_for_prompts(*run, 1)) << text_of(run->err);
        EXPECT_EQ(timer(), "1") << "while the run holds the port";
        if (c.stop_signal) {
            kill(run->pid, SIGTERM);
        } else {
            run->type("\n");
            ASSERT_TRUE(wait_for_prompts(*run, 2)) << text_of(run->err);
            EXPECT_EQ(timer(), "1") << "the second chip's open keeps it";
            close(run->input);
            run->input = -1;
        }
        EXPECT_EQ(run->wait_exit(), c.exit_code) << text_of(run->err);
        EXPECT_EQ(timer(), std::to_string(c.found_ms)) << "after the run";
        EXPECT_EQ(text_of(run->err).find("latency timer"), std::string::npos) << text_of(run->err);
        run.reset();
        server_->stop();
        std::filesystem::remove_all(root_);
    }
}

// A user who may not write the attribute (the kernel's is root's, mode 0644) is told once
// what the run costs and how to fix it; the timer is left as it was.
TEST_F(AdapterLatency, ATimerTheUserCannotSetIsSaidOnceWithItsCostAndFix) {
    plant_adapter(16);
    std::filesystem::permissions(root_ + LATENCY_TIMER, std::filesystem::perms(0444));
    std::vector<std::string> args;
    if (running_as_root()) {
        // The ordinary user reaches the tree, the folder and the emulator's tty.
        chmod(cwd_->path().c_str(), 0755);
        chmod(server_->slave_path().c_str(), 0666);
        args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(NOBODY_ID), "--regid=" + std::to_string(NOBODY_ID),
                "--clear-groups"};
    }
    args.insert(args.end(), {TORVEK, "--port", "usb:A10K1234", "--chip", "E08", "--blank", "--checksum", "--repeat"});
    Process run(outputs_, "torvek", args, {"LC_ALL=C.UTF-8"}, true);
    ASSERT_TRUE(wait_for_prompts(run, 1)) << text_of(run.err);
    run.type("\n");
    ASSERT_TRUE(wait_for_prompts(run, 2)) << text_of(run.err);
    close(run.input);
    run.input = -1;
    EXPECT_EQ(run.wait_exit(), 0) << text_of(run.err);
    const std::string err = text_of(run.err);
    const std::string note = "torvek: " + root_ + "/dev/ttyUSB0: latency timer 16 ms and not settable by this user: "
                             "each chip takes about ";
    const size_t at = err.find(note);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(note, at + 1), std::string::npos) << "said once, not per operation or chip:\n" << err;
    EXPECT_NE(err.find(" s at 1 ms; fix: echo 1 | sudo tee " + root_ + LATENCY_TIMER, at), std::string::npos) << err;
    EXPECT_EQ(timer(), "16");
}

}  // namespace
