// Where the USB tree comes from: the few operating-system operations that the tree
// walk and the device lookup need, behind one interface per job, so that the walk is
// plain logic over any source (the Linux sysfs tree, the simulator's virtual hubs, or
// the hub requests of the other platform).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::topology {

// What a hub reports about one of its ports.
struct ConnectionInfo {
    uint16_t idVendor = 0;   // of the attached device's descriptor
    uint16_t idProduct = 0;
    bool DeviceIsHub = false;
    uint32_t ConnectionStatus = 0;  // one of the values below
};

// Connection states of a port, numbered as USB hub drivers report them.
enum ConnectionStatus : uint32_t {
    NoDeviceConnected = 0,
    DeviceConnected = 1,
    DeviceFailedEnumeration = 2,
    DeviceGeneralFailure = 3,
    DeviceCausedOvercurrent = 4,
    DeviceNotEnoughPower = 5,
};

// An open host controller or hub. Closing is destruction.
class Node {
public:
    virtual ~Node() = default;
};

// The six tree operations of the walk. Node names come as the walk forms them:
// "\\.\HCD<n>" for host controller n (from 0), "\\.\" followed by a name that
// RootHubName or HubName gave for a hub.
class TreeSource {
public:
    virtual ~TreeSource() = default;
    // The host controller numbers the walk tries, in ascending order; one that
    // does not open is skipped. The hub requests number at most ten (0 to 9). A
    // source that knows its controllers names them all: Linux has one per USB
    // bus, and every xHCI controller takes two bus numbers.
    virtual std::vector<uint32_t> HostControllers() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }
    // Opens a host controller or hub by name.
    virtual Result<std::unique_ptr<Node>> Open(const std::string& name) = 0;
    // The device name of a host controller's root hub.
    virtual Result<std::string> RootHubName(Node& hostController) = 0;
    // The number of downstream ports of a hub.
    virtual Result<uint8_t> PortCount(Node& hub) = 0;
    // What is attached to port `port` (from 1) of a hub.
    virtual Result<ConnectionInfo> Connection(Node& hub, uint32_t port) = 0;
    // The device name of the external hub on a port.
    virtual Result<std::string> HubName(Node& hub, uint32_t port) = 0;
    // The key of the device on a port: the same text that Device::DriverKey gives
    // for that device.
    virtual Result<std::string> DriverKeyName(Node& hub, uint32_t port) = 0;
};

// One device of the system's device tree. Closing is destruction.
class Device {
public:
    virtual ~Device() = default;
    // The USB device that carries this one (for a HID device: the USB device of
    // its interface).
    virtual Result<std::unique_ptr<Device>> Parent() = 0;
    // The device's key, as the tree walk stores it.
    virtual Result<std::string> DriverKey() = 0;
};

// Device property access: opens a device by its instance id (the device part of
// a HID path).
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual Result<std::unique_ptr<Device>> New(const std::string& instanceId) = 0;
};

// A source that serves both the walk and the device lookup.
class UsbSource : public TreeSource, public DeviceSource {};

// The prefix of the names the walk opens.
inline constexpr std::string_view kDevicePrefix = "\\\\.\\";

}  // namespace orva::topology
