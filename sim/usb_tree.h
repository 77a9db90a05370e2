// The virtual bus's hub tree as the host's USB tree walk reads it: buses with
// their root hubs, hubs with ids, port counts and serial numbers, and the
// devices on their ports.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "sim/virtual_bus.h"
#include "topology/source.h"

namespace orva::sim {

// Host controller n is bus n+1, for every bus the tree has (1 to 255); a root
// hub's name is "usb<bus>" and it has 8 ports, or as many as its highest used
// port. A device's key is its port path ("1-2.2.4"). An external hub's name is
// "USB#VID_xxxx&PID_xxxx#<instance>#{f18a0e88-c30c-11d0-8815-00a0c906bed8}" with
// its serial number as instance, or its port path when it has none. HID devices
// open by their HID path while they are plugged in. The tree is read from the
// bus at every request, so plugging in and out shows at once.
class VirtualUsbTree final : public topology::UsbSource {
public:
    explicit VirtualUsbTree(VirtualBus& bus) : bus_(bus) {}

    std::vector<uint32_t> HostControllers() override;
    Result<std::unique_ptr<topology::Node>> Open(const std::string& name) override;
    Result<std::string> RootHubName(topology::Node& hostController) override;
    Result<uint8_t> PortCount(topology::Node& hub) override;
    Result<topology::ConnectionInfo> Connection(topology::Node& hub, uint32_t port) override;
    Result<std::string> HubName(topology::Node& hub, uint32_t port) override;
    Result<std::string> DriverKeyName(topology::Node& hub, uint32_t port) override;

    Result<std::unique_ptr<topology::Device>> New(const std::string& instanceId) override;

private:
    VirtualBus& bus_;
    std::mutex m_;
    std::map<std::string, std::string> hubNames_;  // names handed out -> port paths
};

}  // namespace orva::sim
