// What --list-ports costs on a machine with many serial ports: a planted TORVEK_SYSROOT of
// 256 USB adapters (their nodes plain files, a few held open here), the holders found by
// one look at every /proc/*/fd for all ports (as the listing does), against one look per
// port (as it did), and the real binary's whole run.
//   build/port_list_bench [PORTS]   (default 256)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/serial_ports.h"

namespace {

namespace fs = std::filesystem;

// Plants a small sysfs and /dev tree in a temporary directory, points TORVEK_SYSROOT at it, and
// times the listing with holders included, the listing followed by port_holders for each path, and
// the torvek binary run through the shell. The descriptors opened on some of the nodes stay open
// through all three timings, so there are holders to find. The first two ways count what they
// find, and differing counts are reported at the end.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ttyUSB<i> as Linux lays out an FTDI adapter on USB port 1-<i+1>, its node a plain file.
void plant_adapter(const std::string& root, int i) {
    const std::string tty = "ttyUSB" + std::to_string(i);
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i + 1);
    const std::string interface = usb + "/1-" + std::to_string(i + 1) + ":1.0";
    const std::string port = interface + "/" + tty;
    // Creates the parent directories for the files and links below, which would otherwise fail.
    // For i = 0 the port directory ends in usb1/1-1/1-1:1.0/ttyUSB0.
    fs::create_directories(root + "/sys/" + port + "/tty/" + tty);
    std::ofstream(root + "/sys/" + usb + "/idVendor") << "0403\n";
    std::ofstream(root + "/sys/" + usb + "/idProduct") << "6001\n";
    std::ofstream(root + "/sys/" + usb + "/serial") << "B" << i << "\n";
    // Link targets are relative to the directory holding the link. This one lies seven levels
    // below sys, hence seven steps up; a change in the depth of port needs a change here.
    fs::create_symlink("../../../../../../../bus/usb-serial/drivers/ftdi_sio", root + "/sys/" + port + "/driver");
    fs::create_symlink("../../../" + tty, root + "/sys/" + port + "/tty/" + tty + "/device");
    fs::create_symlink("../../" + port + "/tty/" + tty, root + "/sys/class/tty/" + tty);
    std::ofstream(root + "/dev/" + tty) << "";
}

// Keeps the fastest run, the one least disturbed by other work on the machine.
template <typename F>
double best_of(int runs, F f) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 256;
    const std::string self = argv[0];
    const std::string bin_dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    char dir[] = "/tmp/torvek-port-list-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = dir;
    fs::create_directories(root + "/sys/class/tty");
    fs::create_directories(root + "/sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(root + "/dev");
    for (int i = 0; i < count; ++i) plant_adapter(root, i);
    // Set before the first listing; the binary started later through std::system inherits it as
    // well.
    setenv("TORVEK_SYSROOT", root.c_str(), 1);
    std::vector<int> held;
    // Opens every 64th node: with 256 ports these are 0, 64, 128 and 192.
    for (int i = 0; i < count; i += 64) held.push_back(open((root + "/dev/ttyUSB" + std::to_string(i)).c_str(), O_RDONLY));
    int processes = 0;
    for (const auto& e : fs::directory_iterator("/proc"))
        processes += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;

    size_t found_once = 0, found_each = 0;
    const double once = best_of(5, [&] {
        // Reset in each run, so the total is that of one run and not of all five.
        found_once = 0;
        for (const SerialPortInfo& p : serial_ports_list(true)) found_once += p.holders.size();
    });
    const double each = best_of(3, [&] {
        found_each = 0;
        for (const SerialPortInfo& p : serial_ports_list(false)) found_each += port_holders(p.path).size();
    });
    const std::string command = bin_dir + "/torvek --list-ports >/dev/null";
    int code = 0;
    // The time includes starting the shell that std::system uses.
    const double binary = best_of(5, [&] { code = std::system(command.c_str()); });

    std::printf("%d ports, %d processes in /proc, %zu holders found\n", count, processes, found_once);
    std::printf("holders, one look at /proc per port:  %8.3f s\n", each);
    std::printf("holders, one look at /proc for all:   %8.3f s  (%.0f times faster)\n", once, each / once);
    std::printf("torvek --list-ports, whole run:       %8.3f s%s\n", binary, code == 0 ? "" : "  (failed)");
    if (found_each != found_once) std::printf("the two ways found different holders: %zu and %zu\n", found_each, found_once);
    for (int fd : held) close(fd);
    fs::remove_all(root);
    return 0;
}
