// A fake system tree for TORVEK_SYSROOT, laid out as Linux lays out USB serial adapters:
// /sys/devices/.../usb1/1-N/1-N:1.0/ttyUSBk/tty/ttyUSBk, /sys/class/tty links into it,
// the USB device's idVendor, idProduct, serial, manufacturer and product, the driver
// links, /dev/serial/by-id and the /dev nodes (links to whatever the test names).
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

class FakeSysfs {
public:
    explicit FakeSysfs(const std::string& root) : root_(root) { std::filesystem::create_directories(root_ + "/dev"); }
    const std::string& root() const { return root_; }

    // ttyUSB<index> on USB port 1-<index + 1>; an empty serial writes no serial file.
    // by_id "" makes no /dev/serial/by-id link; node_target is what /dev/ttyUSB<index> links to.
    void add_usb_adapter(int index, const std::string& driver, const std::string& vendor, const std::string& product_id,
                         const std::string& serial, const std::string& manufacturer, const std::string& product,
                         const std::string& by_id, const std::string& node_target) {
        const std::string tty = "ttyUSB" + std::to_string(index);
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1);
        const std::string interface = usb + "/1-" + std::to_string(index + 1) + ":1.0";
        const std::string port = interface + "/" + tty;
        dir("sys/" + port + "/tty/" + tty);
        file("sys/" + usb + "/idVendor", vendor);
        file("sys/" + usb + "/idProduct", product_id);
        if (!serial.empty()) file("sys/" + usb + "/serial", serial);
        file("sys/" + usb + "/manufacturer", manufacturer);
        file("sys/" + usb + "/product", product);
        dir("sys/bus/usb-serial/drivers/" + driver);
        dir("sys/bus/usb/drivers/" + driver);
        link("../../../../../../../bus/usb-serial/drivers/" + driver, "sys/" + port + "/driver");
        link("../../../../../../bus/usb/drivers/" + driver, "sys/" + interface + "/driver");
        link("../../../" + tty, "sys/" + port + "/tty/" + tty + "/device");
        link("../../" + port + "/tty/" + tty, "sys/class/tty/" + tty);
        if (!by_id.empty()) link("../../" + tty, "dev/serial/by-id/" + by_id);
        if (!node_target.empty()) link(node_target, "dev/" + tty);
    }

    // ftdi_sio's latency_timer of ttyUSB<index>, reached as /sys/bus/usb-serial/devices/ttyUSB<index>.
    void set_latency_timer(int index, int ms) {
        const std::string tty = "ttyUSB" + std::to_string(index);
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1);
        const std::string port = usb + "/1-" + std::to_string(index + 1) + ":1.0/" + tty;
        file("sys/" + port + "/latency_timer", std::to_string(ms));
        const std::string bus_link = "sys/bus/usb-serial/devices/" + tty;
        if (!std::filesystem::is_symlink(root_ + "/" + bus_link)) link("../../../" + port, bus_link);
    }

    // ttyACM<index> (CDC ACM: the tty's device is the USB interface) on USB port 2-<index + 1>.
    void add_acm_device(int index, const std::string& vendor, const std::string& product_id, const std::string& serial) {
        const std::string tty = "ttyACM" + std::to_string(index);
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-" + std::to_string(index + 1);
        const std::string interface = usb + "/2-" + std::to_string(index + 1) + ":1.0";
        dir("sys/" + interface + "/tty/" + tty);
        file("sys/" + usb + "/idVendor", vendor);
        file("sys/" + usb + "/idProduct", product_id);
        file("sys/" + usb + "/serial", serial);
        dir("sys/bus/usb/drivers/cdc_acm");
        link("../../../../../../bus/usb/drivers/cdc_acm", "sys/" + interface + "/driver");
        link("../../../" + usb.substr(usb.rfind('/') + 1) + ":1.0", "sys/" + interface + "/tty/" + tty + "/device");
        link("../../" + interface + "/tty/" + tty, "sys/class/tty/" + tty);
    }

    // A 16550A on ttyS0, ttyS1 with no UART behind it (type 0), and a virtual console.
    void add_motherboard_ttys() {
        dir("sys/devices/pnp0/00:04/tty/ttyS0");
        file("sys/devices/pnp0/00:04/tty/ttyS0/type", "4");
        dir("sys/bus/pnp/drivers/serial");
        link("../../../bus/pnp/drivers/serial", "sys/devices/pnp0/00:04/driver");
        link("../../../00:04", "sys/devices/pnp0/00:04/tty/ttyS0/device");
        link("../../devices/pnp0/00:04/tty/ttyS0", "sys/class/tty/ttyS0");
        dir("sys/devices/platform/serial8250/tty/ttyS1");
        file("sys/devices/platform/serial8250/tty/ttyS1/type", "0");
        dir("sys/bus/platform/drivers/serial8250");
        link("../../../bus/platform/drivers/serial8250", "sys/devices/platform/serial8250/driver");
        link("../../../serial8250", "sys/devices/platform/serial8250/tty/ttyS1/device");
        link("../../devices/platform/serial8250/tty/ttyS1", "sys/class/tty/ttyS1");
        dir("sys/devices/virtual/tty/tty0");
        link("../../devices/virtual/tty/tty0", "sys/class/tty/tty0");
    }

    // A 16550 as a current kernel shows it: the serial core's port and controller devices
    // (bus serial-base) between ttyS<index> and the PnP device of the 8250 driver "serial",
    // its receive trigger at `rx_trigger` bytes; /dev/ttyS<index> links to node_target.
    void add_serial_core_uart(int index, int rx_trigger, const std::string& node_target) {
        const std::string tty = "ttyS" + std::to_string(index);
        const std::string pnp = "devices/pnp0/00:1" + std::to_string(index);
        const std::string ctrl = pnp + "/" + pnp.substr(pnp.rfind('/') + 1) + ":0";
        const std::string port = ctrl + "/" + ctrl.substr(ctrl.rfind('/') + 1) + ".0";
        dir("sys/" + port + "/tty/" + tty);
        file("sys/" + port + "/tty/" + tty + "/type", "4");
        file("sys/" + port + "/tty/" + tty + "/rx_trig_bytes", std::to_string(rx_trigger));
        for (const char* d : {"bus/serial-base/drivers/port", "bus/serial-base/drivers/ctrl", "bus/pnp/drivers/serial"})
            dir(std::string("sys/") + d);
        link("../../../../../bus/serial-base/drivers/port", "sys/" + port + "/driver");
        link("../../../../bus/serial-base/drivers/ctrl", "sys/" + ctrl + "/driver");
        link("../../../bus/pnp/drivers/serial", "sys/" + pnp + "/driver");
        link("../../../" + port.substr(port.rfind('/') + 1), "sys/" + port + "/tty/" + tty + "/device");
        link("../../" + port + "/tty/" + tty, "sys/class/tty/" + tty);
        if (!node_target.empty()) link(node_target, "dev/" + tty);
    }

    void dir(const std::string& path) { std::filesystem::create_directories(root_ + "/" + path); }
    void file(const std::string& path, const std::string& text) {
        dir(std::filesystem::path(path).parent_path().string());
        std::ofstream(root_ + "/" + path) << text << "\n";
    }
    void link(const std::string& target, const std::string& path) {
        dir(std::filesystem::path(path).parent_path().string());
        std::filesystem::create_symlink(target, root_ + "/" + path);
    }

private:
    std::string root_;
};
