// The USB tree as Linux shows it in sysfs: buses, hubs and their ports under
// bus/usb/devices, HID nodes under class/hidraw, device nodes' classes under dev/char.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "topology/source.h"

namespace orva::topology {

// Every bus in bus/usb/devices is a host controller of the walk: host
// controller n is USB bus n+1 ("usb<n+1>"); its root hub's name is that sysfs
// name. Ports are the hubs' children ("1-3" on port 3 of bus 1, "1-3.2" on port
// 2 of that hub); a device's key is its sysfs name. An external hub's device
// name carries its ids and, as instance part, its USB serial number when it has
// a usable one (else its sysfs name). Devices open by HID path: "/dev/hidrawN"
// through class/hidraw/hidrawN/device, hidapi's libusb paths ("1-3.2:1.0") as
// the USB interface of that name.
class SysfsSource final : public UsbSource {
public:
    explicit SysfsSource(std::filesystem::path root = "/sys");

    std::vector<uint32_t> HostControllers() override;

    Result<std::unique_ptr<Node>> Open(const std::string& name) override;
    Result<std::string> RootHubName(Node& hostController) override;
    Result<uint8_t> PortCount(Node& hub) override;
    Result<ConnectionInfo> Connection(Node& hub, uint32_t port) override;
    Result<std::string> HubName(Node& hub, uint32_t port) override;
    Result<std::string> DriverKeyName(Node& hub, uint32_t port) override;

    Result<std::unique_ptr<Device>> New(const std::string& instanceId) override;

    // Whether `path` names a hidraw node: a character device whose class
    // (dev/char/MAJOR:MINOR/subsystem) is hidraw. "<path>: not a hidraw device"
    // when it is anything else; a path that names nothing is left to the open,
    // which fails on it as it does.
    Error CheckHidrawNode(const std::string& path) const;

private:
    std::filesystem::path devices() const { return root_ / "bus" / "usb" / "devices"; }
    // The sysfs name of the device on `port` of `hub`, and whether it is there.
    std::string child(Node& hub, uint32_t port) const;
    bool present(const std::string& name) const;

    std::filesystem::path root_;
    std::mutex m_;
    // External hubs' device names as HubName gave them -> sysfs names.
    std::map<std::string, std::string> hubNames_;
};

// The device name of an external hub in the form the hub-name pattern reads:
// "USB#VID_0424&PID_2514#<instance>#{f18a0e88-c30c-11d0-8815-00a0c906bed8}".
// `instance` is the hub's USB serial number when it has a usable one.
std::string hubDeviceName(uint16_t vid, uint16_t pid, std::string_view instance);

// Whether a USB serial number can stand as the instance part of a device name:
// not empty, printable ASCII without blanks, "#" or ",".
bool usableInstance(std::string_view serial);

// The process-wide source on /sys.
SysfsSource& sysfs();

}  // namespace orva::topology
