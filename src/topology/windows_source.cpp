// The Windows source of the USB tree and of device lookups by HID path, over the
// hub I/O control codes and SetupAPI.
#include "topology/windows_source.h"

#include <vector>

#include "base/text.h"
#include "topology/names.h"

namespace orva::topology {

namespace {

using Handle = WinUsbApi::Handle;

Error windowsError(WinUsbApi& api, uint32_t code) { return Error::make(api.errorText(code)); }

// An open host controller or hub; closing its handle is its end.
struct WinNode final : Node {
    WinNode(WinUsbApi& a, Handle h) : api(a), handle(h) {}
    ~WinNode() override { api.closeHandle(handle); }
    WinNode(const WinNode&) = delete;
    WinNode& operator=(const WinNode&) = delete;
    WinUsbApi& api;
    Handle handle;
};

Handle handleOf(Node& n) { return static_cast<WinNode&>(n).handle; }

// The name requests of a node, each into a zeroed output buffer of its own.
IoControl ioControl(WinUsbApi& api, Node& node) {
    return [&api, h = handleOf(node)](uint32_t code, std::span<const uint8_t> in,
                                      size_t outSize) -> Result<std::vector<uint8_t>> {
        std::vector<uint8_t> out(outSize, 0);
        uint32_t returned = 0;
        if (uint32_t e = api.deviceIoControl(h, code, in, out, returned)) return windowsError(api, e);
        return out;
    };
}

uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct PropertyValue {
    uint32_t type = 0;
    std::vector<uint8_t> value;
};

// One device in a device-information list of its own, which it releases.
class WinDevice final : public Device {
public:
    WinDevice(WindowsSource& src, WinUsbApi& api, Handle list, const DevInfoData& data)
        : src_(src), api_(api), list_(list), data_(data) {}
    ~WinDevice() override { api_.setupDiDestroyDeviceInfoList(list_); }
    WinDevice(const WinDevice&) = delete;
    WinDevice& operator=(const WinDevice&) = delete;

    Result<std::unique_ptr<Device>> Parent() override {
        auto id = stringValue(kDevicePropertyParent);
        if (!id) return id.error();
        return src_.New(*id);
    }

    Result<std::string> DriverKey() override { return stringValue(kDevicePropertyDriver); }

private:
    Result<std::string> stringValue(const PropertyKey& key) {
        auto p = property(key);
        if (!p) return p.error();
        return stringProperty(p->type, p->value);
    }

    // The first request, without a buffer, asks for the type and the size the
    // value needs; the second reads the value into a buffer of that size.
    Result<PropertyValue> property(const PropertyKey& key) {
        PropertyValue p;
        uint32_t required = 0;
        uint32_t e = api_.setupDiGetDeviceProperty(list_, data_, key, p.type, {}, required);
        if (e == kErrorSuccess) return p;  // a value of no bytes
        if (e != kErrorInsufficientBuffer) return windowsError(api_, e);
        if (required > kMaxNameLength) return errorf("property size {} out of range", required);
        p.value.assign(required, 0);
        if ((e = api_.setupDiGetDeviceProperty(list_, data_, key, p.type, p.value, required)))
            return windowsError(api_, e);
        return p;
    }

    WindowsSource& src_;
    WinUsbApi& api_;
    Handle list_;
    DevInfoData data_;
};

}  // namespace

Result<std::unique_ptr<Node>> WindowsSource::Open(const std::string& name) {
    Handle h = 0;
    if (uint32_t e = api_.createFile(toUtf16(name), h)) return windowsError(api_, e);
    return std::unique_ptr<Node>(std::make_unique<WinNode>(api_, h));
}

Result<std::string> WindowsSource::RootHubName(Node& hostController) {
    return readRootHubName(ioControl(api_, hostController));
}

Result<uint8_t> WindowsSource::PortCount(Node& hub) {
    std::vector<uint8_t> info(kNodeInformationSize, 0);
    uint32_t returned = 0;
    if (uint32_t e = api_.deviceIoControl(handleOf(hub), kIoctlGetNodeInformation, {}, info, returned))
        return windowsError(api_, e);
    if (returned <= kNodeInformationPortsAt) return errorf("short answer of {} bytes", returned);
    return info[kNodeInformationPortsAt];
}

Result<ConnectionInfo> WindowsSource::Connection(Node& hub, uint32_t port) {
    // One buffer is the request (the port number) and the answer.
    std::vector<uint8_t> info(kConnectionInformationSize, 0);
    for (int i = 0; i < 4; ++i) info[i] = static_cast<uint8_t>(port >> (8 * i));
    uint32_t returned = 0;
    if (uint32_t e = api_.deviceIoControl(handleOf(hub), kIoctlGetNodeConnectionInformation, info, info, returned))
        return windowsError(api_, e);
    if (returned < kConnectionInformationFixed) return errorf("short answer of {} bytes", returned);
    return ConnectionInfo{le16(info, kConnectionVendorAt), le16(info, kConnectionProductAt),
                          info[kConnectionIsHubAt] != 0, le32(info, kConnectionStatusAt)};
}

Result<std::string> WindowsSource::HubName(Node& hub, uint32_t port) {
    return readHubName(ioControl(api_, hub), port);
}

Result<std::string> WindowsSource::DriverKeyName(Node& hub, uint32_t port) {
    return readDriverKeyName(ioControl(api_, hub), port);
}

Result<std::unique_ptr<Device>> WindowsSource::New(const std::string& instanceId) {
    Handle list = 0;
    if (uint32_t e = api_.setupDiCreateDeviceInfoList(list)) return windowsError(api_, e);
    DevInfoData data;
    if (uint32_t e = api_.setupDiOpenDeviceInfo(list, toUtf16(instanceId), data)) {
        Error err = windowsError(api_, e);
        api_.setupDiDestroyDeviceInfoList(list);
        return err;
    }
    return std::unique_ptr<Device>(std::make_unique<WinDevice>(*this, api_, list, data));
}

}  // namespace orva::topology
