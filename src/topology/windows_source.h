// The USB tree as Windows shows it: host controllers "\\.\HCD<n>", hubs asked
// through the USB hub I/O control codes, and devices found by instance id through
// SetupAPI, whose driver key names are the keys of the walk.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "topology/source.h"
#include "topology/windows_api.h"

namespace orva::topology {

// Sizes and offsets of the hub requests' buffers, as Windows lays them out.
inline constexpr size_t kNodeInformationSize = 76;          // USB_NODE_INFORMATION
inline constexpr size_t kNodeInformationPortsAt = 6;        // its hub descriptor's bNumberOfPorts
inline constexpr size_t kConnectionInformationSize = 368;   // USB_NODE_CONNECTION_INFORMATION with room for pipes
inline constexpr size_t kConnectionInformationFixed = 35;   // the part before the pipe list
inline constexpr size_t kConnectionVendorAt = 12;           // DeviceDescriptor.idVendor
inline constexpr size_t kConnectionProductAt = 14;          // DeviceDescriptor.idProduct
inline constexpr size_t kConnectionIsHubAt = 24;            // DeviceIsHub
inline constexpr size_t kConnectionStatusAt = 31;           // ConnectionStatus

class WindowsSource final : public UsbSource {
public:
    explicit WindowsSource(WinUsbApi& api) : api_(api) {}

    Result<std::unique_ptr<Node>> Open(const std::string& name) override;
    Result<std::string> RootHubName(Node& hostController) override;
    Result<uint8_t> PortCount(Node& hub) override;
    Result<ConnectionInfo> Connection(Node& hub, uint32_t port) override;
    Result<std::string> HubName(Node& hub, uint32_t port) override;
    Result<std::string> DriverKeyName(Node& hub, uint32_t port) override;

    // Opens a device by its instance id in a device-information list of its own.
    Result<std::unique_ptr<Device>> New(const std::string& instanceId) override;

private:
    WinUsbApi& api_;
};

// The process-wide source on the system's own calls; on Windows only.
WindowsSource& windowsSystem();

using text::toUtf16;

}  // namespace orva::topology
