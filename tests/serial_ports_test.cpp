// The serial port survey against a fake system tree of two FTDI adapters and a CH340
// (besides a real and an absent UART and a virtual console), in process and through the
// real binary: --list-ports as text and JSON, --port usb:SERIAL, and why a port did not open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/port_listing.h"
#include "platform/serial_ports.h"
#include "support/device_fixture.h"
#include "support/fake_sysfs.h"
#include "support/torvek_run.h"

namespace {

const std::string FTDI_A = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
const std::string FTDI_B = "usb-FTDI_FT232R_USB_UART_A10K5678-if00-port0";
const std::string CH340 = "usb-1a86_USB2.0-Serial-if00-port0";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tree: ttyUSB0 and ttyUSB1 FTDI (serials A, B), ttyUSB2 a CH340 with no serial
// number and names to escape (one not even UTF-8); the nodes link to `usb0` (the test's
// device) and to plain files the test may hold open.
class SerialPorts : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        root_ = cwd_->path() + "/root";
        tree_ = std::make_unique<FakeSysfs>(root_);
        setenv("TORVEK_SYSROOT", root_.c_str(), 1);
        node_file(1);
        node_file(2);
    }
    void TearDown() override {
        unsetenv("TORVEK_SYSROOT");
        DeviceTest::TearDown();
    }
    std::string node_file(int index) {
        const std::string path = cwd_->path() + "/node" + std::to_string(index);
        std::ofstream(path) << "";
        return path;
    }
    void build(const std::string& usb0, const std::string& serial_b = "A10K5678") {
        tree_->add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R USB UART", FTDI_A, usb0);
        tree_->add_usb_adapter(1, "ftdi_sio", "0403", "6001", serial_b, "FTDI", "FT232R USB UART", FTDI_B,
                               cwd_->path() + "/node1");
        tree_->add_usb_adapter(2, "ch341", "1a86", "7523", "", "QinHeng \"Electronics\"\\\t", "USB2.0-Serial\xFF", CH340,
                               cwd_->path() + "/node2");
        tree_->add_motherboard_ttys();
    }
    std::string dev(const std::string& name) const { return root_ + "/dev/" + name; }

    std::string root_;
    std::unique_ptr<FakeSysfs> tree_;
};

TEST_F(SerialPorts, ListsTheAdaptersAndRealUartsOnly) {
    build(cwd_->path() + "/node0");
    const auto ports = serial_ports_list();
    struct Expected {
        std::string name, by_id, driver, vendor, product, serial;
    };
    const Expected expected[] = {
        {"ttyS0", "", "serial", "", "", ""},
        {"ttyUSB0", FTDI_A, "ftdi_sio", "0403", "6001", "A10K1234"},
        {"ttyUSB1", FTDI_B, "ftdi_sio", "0403", "6001", "A10K5678"},
        {"ttyUSB2", CH340, "ch341", "1a86", "7523", ""},
    };
    ASSERT_EQ(ports.size(), std::size(expected));  // no ttyS1 (type 0), no tty0
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].path, dev(expected[i].name));
        EXPECT_EQ(ports[i].by_id, expected[i].by_id.empty() ? "" : dev("serial/by-id/" + expected[i].by_id));
        EXPECT_EQ(ports[i].driver, expected[i].driver);
        EXPECT_EQ(ports[i].usb_vendor, expected[i].vendor);
        EXPECT_EQ(ports[i].usb_product, expected[i].product);
        EXPECT_EQ(ports[i].usb_serial, expected[i].serial);
        EXPECT_TRUE(ports[i].holders.empty());
    }
}

// TORVEK_SYSROOT given with trailing slashes names the same tree: /dev/ttyS0 under it,
// never //dev/ttyS0.
TEST_F(SerialPorts, ASysrootWithATrailingSlashNamesThePortsAlike) {
    build(cwd_->path() + "/node0");
    for (const std::string& given : {root_ + "/", root_ + "//"}) {
        SCOPED_TRACE(given);
        setenv("TORVEK_SYSROOT", given.c_str(), 1);
        const auto ports = serial_ports_list(false);
        ASSERT_FALSE(ports.empty());
        EXPECT_EQ(ports.front().path, dev("ttyS0"));
        EXPECT_EQ(ports[1].by_id, dev("serial/by-id/" + FTDI_A));
        const TorvekRun run = run_torvek(cwd_->path(), {"--list-ports"});
        EXPECT_EQ(run.out.rfind(dev("ttyS0") + " ", 0), 0u) << run.out;
        EXPECT_EQ(run.out.find("//"), std::string::npos) << run.out;
    }
    // The root itself given as "/" is the running system's, with no sysroot at all.
    setenv("TORVEK_SYSROOT", "/", 1);
    EXPECT_EQ(serial_sysroot(), "");
}

TEST_F(SerialPorts, AcmDevicesAndNumbersInOrder) {
    for (int i : {10, 2}) tree_->add_usb_adapter(i, "cp210x", "10c4", "ea60", "S" + std::to_string(i), "", "", "", "");
    tree_->add_acm_device(0, "2341", "0043", "ACM0001");
    const auto ports = serial_ports_list();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].name, "ttyACM0");
    EXPECT_EQ(ports[0].driver, "cdc_acm");
    EXPECT_EQ(ports[0].usb_vendor + ":" + ports[0].usb_product, "2341:0043");
    EXPECT_EQ(ports[0].usb_serial, "ACM0001");
    EXPECT_EQ(ports[1].name, "ttyUSB2");  // numbers as numbers
    EXPECT_EQ(ports[2].name, "ttyUSB10");
    EXPECT_EQ(ports[2].driver, "cp210x");
}

TEST_F(SerialPorts, ListPortsTextAndJsonNameTheHolder) {
    build(cwd_->path() + "/node0");
    const int held = open((cwd_->path() + "/node1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string me = std::to_string(getpid());
    const std::string comm = lines_of(read_text_file("/proc/self/comm")).at(0);

    const TorvekRun text = run_torvek(cwd_->path(), {"--list-ports"});
    EXPECT_EQ(text.code, 0) << text.err;
    const auto lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 4u) << text.out;
    EXPECT_EQ(lines[1], dev("ttyUSB0") + " by-id=" + dev("serial/by-id/" + FTDI_A) +
                            " driver=ftdi_sio usb=0403:6001 serial=A10K1234 held-by=-");
    EXPECT_EQ(lines[2], dev("ttyUSB1") + " by-id=" + dev("serial/by-id/" + FTDI_B) +
                            " driver=ftdi_sio usb=0403:6001 serial=A10K5678 held-by=" + me + "(" + comm + ")");
    EXPECT_EQ(lines[3], dev("ttyUSB2") + " by-id=" + dev("serial/by-id/" + CH340) +
                            " driver=ch341 usb=1a86:7523 serial=- held-by=-");

    const TorvekRun json = run_torvek(cwd_->path(), {"--list-ports", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const auto objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 4u) << json.out;
    std::vector<nlohmann::json> parsed;
    for (const auto& line : objects) parsed.push_back(nlohmann::json::parse(line));  // throws on bad JSON
    EXPECT_EQ(parsed[0]["path"], dev("ttyS0"));
    EXPECT_TRUE(parsed[0]["usb_serial"].is_null());
    EXPECT_EQ(parsed[1]["usb_serial"], "A10K1234");
    EXPECT_EQ(parsed[1]["by_id"], dev("serial/by-id/" + FTDI_A));
    ASSERT_EQ(parsed[2]["held_by"].size(), 1u);
    EXPECT_EQ(parsed[2]["held_by"][0]["pid"], getpid());
    EXPECT_EQ(parsed[2]["held_by"][0]["command"], comm);
    EXPECT_EQ(parsed[3]["manufacturer"], "QinHeng \"Electronics\"\\\t");  // quote, backslash, tab
    EXPECT_EQ(parsed[3]["product"], "USB2.0-Serial\uFFFD");  // a byte that is not UTF-8
    EXPECT_EQ(parsed[3]["usb_vendor"], "1a86");
    EXPECT_EQ(parsed[3]["driver"], "ch341");
    close(held);
}

// A current kernel's 16550 hangs below the serial core's "port" and "ctrl" devices; the
// listing names the hardware's driver and says it is the machine's own UART. One look at
// /proc finds a process that holds two ports under each of them.
TEST_F(SerialPorts, ABuiltInUartNamesItsOwnDriverAndEachHolderIsFoundForEveryPort) {
    build(cwd_->path() + "/node0");
    tree_->add_serial_core_uart(4, 8, node_file(4));
    const auto ports = serial_ports_list(false);
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[1].name, "ttyS4");
    EXPECT_EQ(ports[1].driver, "serial");
    EXPECT_TRUE(ports[1].builtin_uart);
    EXPECT_FALSE(ports[2].builtin_uart);

    const int held1 = open((cwd_->path() + "/node1").c_str(), O_RDONLY | O_CLOEXEC);
    const int held2 = open((cwd_->path() + "/node2").c_str(), O_RDONLY | O_CLOEXEC);
    const int again = open((cwd_->path() + "/node2").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string me = std::to_string(getpid()) + "(" + lines_of(read_text_file("/proc/self/comm")).at(0) + ")";
    const TorvekRun text = run_torvek(cwd_->path(), {"--list-ports"});
    close(held1);
    close(held2);
    close(again);
    EXPECT_EQ(text.code, 0) << text.err;
    const auto lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 5u) << text.out;
    EXPECT_EQ(lines[0], dev("ttyS0") + " by-id=- driver=serial (built-in UART) usb=- serial=- held-by=-");
    EXPECT_EQ(lines[1], dev("ttyS4") + " by-id=- driver=serial (built-in UART) usb=- serial=- held-by=-");
    EXPECT_EQ(lines[2], dev("ttyUSB0") + " by-id=" + dev("serial/by-id/" + FTDI_A) +
                            " driver=ftdi_sio usb=0403:6001 serial=A10K1234 held-by=-");
    EXPECT_NE(lines[3].find(" driver=ftdi_sio usb=0403:6001 serial=A10K5678 held-by=" + me), std::string::npos) << lines[3];
    // Held twice by one process: named once.
    EXPECT_NE(lines[4].find(" driver=ch341 usb=1a86:7523 serial=- held-by=" + me), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find(me + ","), std::string::npos) << lines[4];
}

TEST_F(SerialPorts, UsbSerialMustMatchExactlyOneAdapter) {
    struct Case {
        const char* name;
        std::string serial_b;  // the second FTDI's serial number
        std::string port;
        bool ok;
        std::string result;                   // the path, or a part of the message
        std::vector<std::string> candidates;  // named in the message
    };
    const Case cases[] = {
        {"one", "A10K5678", "usb:A10K5678", true, dev("ttyUSB1"), {}},
        {"a path stays", "A10K5678", "/dev/ttyS7", true, "/dev/ttyS7", {}},
        {"none", "A10K5678", "usb:A10K", false, "no USB adapter has this serial number",
         {dev("ttyUSB0") + "  usb:A10K1234", dev("ttyUSB1") + "  usb:A10K5678", dev("ttyUSB2") + "  usb:(no serial"}},
        {"two", "A10K1234", "usb:A10K1234", false, "2 adapters have this serial number",
         {dev("ttyUSB0") + "  usb:A10K1234", dev("ttyUSB1") + "  usb:A10K1234"}},
        {"empty", "A10K5678", "usb:", false, "needs the adapter's serial number", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        build("", c.serial_b);
        std::string port = c.port, message;
        EXPECT_EQ(resolve_port_name(port, message), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.result);
            continue;
        }
        EXPECT_NE(message.find(c.result), std::string::npos) << message;
        for (const auto& name : c.candidates) EXPECT_NE(message.find(name), std::string::npos) << message;
        if (std::string(c.name) == "two") {
            EXPECT_EQ(message.find("ttyUSB2"), std::string::npos) << message;
        }

        const TorvekRun run = run_torvek(cwd_->path(), {"--port", c.port, "--chip", "E02", "--blank"});
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find(c.result), std::string::npos) << run.err;
    }
}

TEST_F(SerialPorts, BlankTestThroughTheUsbSerialNumber) {
    start_device(0);
    build(server_->slave_path());
    server_->clear_wire();
    TorvekRun run = run_torvek(cwd_->path(), {"--port", "usb:A10K1234", "--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("blank test: passed"), std::string::npos) << run.err;
    EXPECT_FALSE(sent().empty());

    // The same through TORVEK_COM1, as the full-screen program takes its port.
    setenv("TORVEK_COM1", "usb:A10K1234", 1);
    server_->clear_wire();
    run = run_torvek(cwd_->path(), {"--port", "COM1", "--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(sent().empty());
    setenv("TORVEK_COM1", "usb:NOSUCH", 1);
    run = run_torvek(cwd_->path(), {"--port", "COM1", "--chip", "E02", "--blank"});
    EXPECT_EQ(run.code, 5);
    EXPECT_NE(run.err.find("usb:NOSUCH: no USB adapter has this serial number"), std::string::npos) << run.err;
}

// Two stations on one adapter would share its chip: every name is followed to the device
// before the check, COMn through TORVEK_COMn (a usb:SERIAL too), usb:SERIAL, the by-id
// link, the node's own links; the run is refused naming both before a byte is sent.
TEST_F(SerialPorts, OnePortUnderTwoNamesIsRefused) {
    start_device(0);
    build(server_->slave_path());
    setenv("TORVEK_COM1", "usb:A10K1234", 1);
    const std::string by_id = dev("serial/by-id/" + FTDI_A);
    const struct {
        std::string a, b;
    } cases[] = {
        {"COM1", "usb:A10K1234"},
        {"COM1", by_id},
        {"com1", server_->slave_path()},
        {"usb:A10K1234", by_id},
        {dev("ttyUSB0"), by_id},
    };
    const std::string device = std::filesystem::canonical(server_->slave_path()).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        server_->clear_wire();
        const TorvekRun run =
            run_torvek(cwd_->path(), {"--port", c.a, "--port", c.b, "--chip", "E02", "--zone", "0-F", "--blank"});
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_NE(run.err.find("torvek: --port " + c.a + " and --port " + c.b + " are the same port (" + device + ")"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(sent().empty());
    }
    // Another adapter is another station.
    const TorvekRun two = run_torvek(cwd_->path(), {"--port", "COM1", "--port", "usb:A10K5678", "--chip", "E02", "--blank"});
    EXPECT_EQ(two.err.find("same port"), std::string::npos) << two.err;
    unsetenv("TORVEK_COM1");
}

TEST_F(SerialPorts, APortHeldElsewhereNamesTheHolder) {
    start_device(0);
    build(server_->slave_path());
    const int held = open(dev("ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const TorvekRun run = run_torvek(cwd_->path(), {"--port", "usb:A10K1234", "--chip", "E02", "--blank"});
    EXPECT_EQ(run.code, 5) << run.err;
    EXPECT_NE(run.err.find("in use by another program); held by pid " + std::to_string(getpid())), std::string::npos)
        << run.err;
    close(held);
}

TEST_F(SerialPorts, PermissionAdviceNamesTheNodesGroup) {
    const std::string node = node_file(3);
    if (geteuid() == 0) {
        // Root may give the node a group it is not in: the usermod line for that group.
        const group* other = nullptr;
        for (const char* name : {"dialout", "uucp", "nogroup"})
            if ((other = getgrnam(name)) && other->gr_gid != getegid()) break;
        if (!other || other->gr_gid == getegid()) GTEST_SKIP() << "no group to give the node";
        ASSERT_EQ(chown(node.c_str(), 1, other->gr_gid), 0);  // owned by another user
        const std::string advice = port_open_advice(node, EACCES);
        const std::string name = other->gr_name;
        EXPECT_NE(advice.find("the port belongs to group " + name + "; add the user to it with: sudo usermod -aG " +
                              name + " $USER"),
                  std::string::npos)
            << advice;
    } else {
        ASSERT_EQ(chmod(node.c_str(), 0640), 0);
        EXPECT_NE(port_open_advice(node, EACCES).find("the user's own, but its mode 0640"), std::string::npos);
    }
    EXPECT_NE(port_open_advice(root_ + "/dev/ttyUSB9", ENOENT).find("--list-ports"), std::string::npos);
    EXPECT_EQ(port_open_advice(node, EIO), "");
}

// The events name each port as given and what it leads to; the log names the adapter by
// its USB serial number wherever it is known, however the port was given.
TEST_F(SerialPorts, TheEventsAndTheLogNameThePortAsGivenAndItsAdapter) {
    start_device(0);
    struct Case {
        const char* name;
        std::string port, com1;  // --port, and TORVEK_COM1 for COM1
        std::string usb_serial;  // "" none
    };
    const std::string by_id = dev("serial/by-id/" + FTDI_A);
    const Case cases[] = {
        {"usb:SERIAL", "usb:A10K1234", "", "A10K1234"},
        {"the adapter's node", dev("ttyUSB0"), "", "A10K1234"},
        {"its by-id link", by_id, "", "A10K1234"},
        {"COM1 set to usb:SERIAL", "COM1", "usb:A10K1234", "A10K1234"},
        {"a port on no USB adapter", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        // ttyUSB0 is the emulator's tty, except where the port must be on no adapter.
        build(c.usb_serial.empty() ? cwd_->path() + "/node0" : server_->slave_path());
        const std::string port = c.port.empty() ? server_->slave_path() : c.port;
        setenv("TORVEK_COM1", c.com1.empty() ? server_->slave_path().c_str() : c.com1.c_str(), 1);
        const std::string log = cwd_->path() + "/usb.log";
        std::remove(log.c_str());
        const TorvekRun run =
            run_torvek(cwd_->path(), {"--port", port, "--chip", "E02", "--zone", "0-F", "--blank", "--json", "--log", log});
        EXPECT_EQ(run.code, 0) << run.err;
        std::vector<nlohmann::json> events;
        for (const auto& line : lines_of(run.out)) events.push_back(nlohmann::json::parse(line));
        ASSERT_FALSE(events.empty());
        const nlohmann::json& start = events.front();
        EXPECT_EQ(start.at("ports"), nlohmann::json({port}));
        // Every name leads to the emulator's tty, through ttyUSB0's node where it is on the adapter.
        EXPECT_EQ(start.at("ports_resolved"), nlohmann::json({server_->slave_path()}));
        EXPECT_EQ(start.at("usb_serials"), nlohmann::json({c.usb_serial.empty() ? nlohmann::json() : nlohmann::json(c.usb_serial)}));
        for (const nlohmann::json& e : events) {
            if (e.contains("port")) {
                EXPECT_EQ(e.at("port"), port) << e;
            }
        }
        const std::string line = read_text_file(log);
        if (c.usb_serial.empty()) {
            EXPECT_EQ(line.find("usb_serial="), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find(" usb_serial=" + c.usb_serial + " time="), std::string::npos) << line;
        }
    }
    unsetenv("TORVEK_COM1");
}

}  // namespace

namespace {

// No port named anywhere: the one USB adapter there is, several refused with their list,
// none leaves COM1; a port that $TORVEK_COM1 or TORVEK.CFG names is taken as named.
TEST_F(SerialPorts, WithNoPortNamedTheOneUsbAdapterIsUsed) {
    struct Case {
        const char* name;
        int ftdi, acm;  // adapters of each kind
        bool ok;
        std::vector<std::string> named;  // the path, or the message's parts
    };
    const Case cases[] = {
        {"motherboard ports only", 0, 0, true, {}},
        {"one FTDI", 1, 0, true, {dev("ttyUSB0")}},
        {"one CDC ACM", 0, 1, true, {dev("ttyACM0")}},
        {"two", 1, 1, false,
         {"no port named and 2 USB serial adapters present: ", dev("ttyACM0") + " (usb:ACM0)",
          dev("ttyUSB0") + " (usb:A10K1234)", "; give --port"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        FakeSysfs tree(root_);
        tree.add_motherboard_ttys();
        if (c.ftdi) tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R", FTDI_A, "");
        if (c.acm) tree.add_acm_device(0, "2341", "0043", "ACM0");
        std::string path, note, message;
        EXPECT_EQ(lone_usb_adapter(path, note, message), c.ok) << message;
        if (!c.ok) {
            for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
        } else if (c.named.empty()) {
            EXPECT_EQ(path, "");
        } else {
            EXPECT_EQ(path, c.named[0]);
            EXPECT_NE(note.find("using the one USB serial adapter, " + c.named[0]), std::string::npos) << note;
        }
    }

    // Through the real binary: the one adapter leads to the programmer and is said.
    start_device(0);
    unsetenv("TORVEK_COM1");
    std::filesystem::remove_all(root_);
    FakeSysfs tree(root_);
    tree.add_motherboard_ttys();
    tree.add_usb_adapter(0, "ftdi_sio", "0403", "6001", "A10K1234", "FTDI", "FT232R", FTDI_A, server_->slave_path());
    server_->clear_wire();
    TorvekRun run = run_torvek(cwd_->path(), {"--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("torvek: no port named (--port, TORVEK.CFG, $TORVEK_COM1): using the one USB serial adapter, " +
                           dev("ttyUSB0") + " (usb:A10K1234)\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(sent().empty());
    run = run_torvek(cwd_->path(), {"--quiet", "--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // A second adapter: the operator's to choose; nothing goes on any wire.
    tree.add_acm_device(0, "2341", "0043", "ACM0");
    server_->clear_wire();
    run = run_torvek(cwd_->path(), {"--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("2 USB serial adapters present"), std::string::npos) << run.err;
    EXPECT_TRUE(server_->wire().empty());

    // A port named by $TORVEK_COM1, or TORVEK.CFG's COM2 through $TORVEK_COM2: as named, said nowhere.
    setenv("TORVEK_COM1", server_->slave_path().c_str(), 1);
    run = run_torvek(cwd_->path(), {"--chip", "E02", "--zone", "0-F", "--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("USB serial adapter"), std::string::npos) << run.err;
    unsetenv("TORVEK_COM1");
    setenv("TORVEK_COM2", server_->slave_path().c_str(), 1);
    std::ofstream(cwd_->path() + "/TORVEK.CFG") << "0\r\n0\r\n0\r\n15\r\n1\r\n0\r\n";  // Z86E02, 0000-000F, COM2
    server_->clear_wire();
    run = run_torvek(cwd_->path(), {"--blank"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("USB serial adapter"), std::string::npos) << run.err;
    EXPECT_FALSE(sent().empty());
    unsetenv("TORVEK_COM2");
}

}  // namespace
