// The virtual bus's hub tree behind the tree operations of the host's USB walk.
#include "sim/usb_tree.h"

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

namespace orva::sim {

namespace {

// Answers the host's USB walk from a new snapshot of the bus for each query that needs the tree. A
// walk goes down from HostControllers through Open, RootHubName and PortCount to Connection for
// each port, and HubName gives the name that opens the next hub. Nodes carry a bus number and a
// port path, no bus state, so a hub that has left shows as an error at a later call. New starts at
// the other end, from a HID path, and meets the walk where DriverKey and DriverKeyName give the
// same port path.
constexpr uint8_t kRootPorts = 8;
constexpr uint8_t kPlainHubPorts = 4;

// What the bus looks like at one moment.
struct Tree {
    std::map<std::string, HubInfo> hubs;             // by port path, plain hubs on the way included
    std::map<std::string, link::DeviceInfo> devices;  // plugged devices by port path
    std::map<std::string, uint32_t> failed;           // ports whose device did not come up
    std::map<int, uint32_t> roots;                    // bus -> root hub ports
};

Tree snapshot(const VirtualBus& bus) {
    Tree t;
    std::vector<std::string> positions;
    for (auto& h : bus.hubs()) {
        positions.push_back(h.port);
        t.hubs[h.port] = h;
    }
    // A copy, because t.hubs grows below. It tells hubs added with their own port count, which
    // stays as given, from implied ones, whose count may still rise.
    const std::map<std::string, HubInfo> added = t.hubs;
    for (auto& p : bus.ports()) {
        if (!validPortPath(p.port)) continue;  // a device without a place in the tree
        // Unplugged devices count as positions too, so the hubs on their way and the root hub's
        // port count stay when a device leaves.
        positions.push_back(p.port);
        if (p.plugged) t.devices[p.port] = p.info;
    }
    for (const auto& [port, status] : bus.failedPorts()) {
        positions.push_back(port);
        t.failed[port] = status;
    }
    for (const auto& pos : positions) {
        std::string child = pos;
        // Walks up to the root. For "1-2.2.4" it makes plain hubs at "1-2.2" and "1-2" unless they
        // were added, and leaves child at "1-2".
        for (std::string parent = parentPort(pos); !parent.empty(); child = parent, parent = parentPort(parent)) {
            if (added.count(parent)) continue;
            HubInfo& h = t.hubs[parent];
            h.port = parent;
            // A device at "1-2.7" raises the plain hub at "1-2" to at least 7 ports. Port numbers
            // end at 255 in a valid path, so the cast loses nothing.
            h.ports = static_cast<uint8_t>(std::max<uint32_t>({h.ports, kPlainHubPorts, portNumber(child)}));
        }
        // The child is now the port on the root hub itself; a new map entry starts at 0 and is
        // raised to at least kRootPorts.
        uint32_t& roots = t.roots[busOfPort(child)];
        roots = std::max<uint32_t>({roots, kRootPorts, portNumber(child)});
    }
    return t;
}

struct TreeNode final : topology::Node {
    TreeNode(int b, std::string p, bool h) : bus(b), port(std::move(p)), hostController(h) {}
    int bus;
    std::string port;  // empty for a root hub and its host controller
    bool hostController;
};

// The cast is unchecked: the node must be one that Open made.
TreeNode& treeNode(topology::Node& n) { return static_cast<TreeNode&>(n); }

// Port 2 of bus 1's root hub is "1-2"; port 4 of the hub there is "1-2.4".
std::string childOf(const TreeNode& hub, uint32_t port) {
    return hub.port.empty() ? fmt::format("{}-{}", hub.bus, port) : fmt::format("{}.{}", hub.port, port);
}

// A serial number that can stand as the instance part of a device name.
bool nameable(const std::string& serial) {
    // '#' separates the parts of a device name, so it may not occur inside one. Bytes from 0x80 up
    // fail whether char is signed or not.
    return !serial.empty() &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7F && c != '#' && c != ','; });
}

// Stands for two levels by one flag: New makes the HID function, and its Parent is the USB device,
// which alone has a driver key.
class HidFunction final : public topology::Device {
public:
    HidFunction(std::string port, bool usb) : port_(std::move(port)), usb_(usb) {}
    Result<std::unique_ptr<topology::Device>> Parent() override {
        if (usb_) return errorf("{}: no parent device", port_);
        return std::unique_ptr<topology::Device>(std::make_unique<HidFunction>(port_, true));
    }
    Result<std::string> DriverKey() override {
        if (!usb_) return Error::make("a HID function has no driver key");
        return port_;
    }

private:
    std::string port_;
    bool usb_;
};

}  // namespace

std::vector<uint32_t> VirtualUsbTree::HostControllers() {
    std::vector<uint32_t> out;
    // Bus 1 gives controller 0. A bus is listed as soon as a hub, a placed device or a failed port
    // lies on it.
    for (const auto& [bus, ports] : snapshot(bus_).roots)
        if (bus >= 1) out.push_back(static_cast<uint32_t>(bus - 1));
    return out;
}

Result<std::unique_ptr<topology::Node>> VirtualUsbTree::Open(const std::string& name) {
    auto noDevice = [&] { return errorf("open {}: no such device", name); };
    if (!name.starts_with(topology::kDevicePrefix)) return noDevice();
    std::string rest = name.substr(topology::kDevicePrefix.size());
    Tree t = snapshot(bus_);
    static const std::regex hcd("HCD([0-9]{1,3})"), root("usb([0-9]{1,3})");
    std::smatch m;
    if (std::regex_match(rest, m, hcd) || std::regex_match(rest, m, root)) {
        // "HCD0" and "usb1" both mean bus 1. At most three digits match, so stoi stays in range.
        int bus = std::stoi(m[1].str()) + (rest.starts_with("HCD") ? 1 : 0);
        if (!t.roots.count(bus)) return noDevice();
        return std::unique_ptr<topology::Node>(std::make_unique<TreeNode>(bus, "", rest.starts_with("HCD")));
    }
    {
        // Other names must have been handed out by HubName before; one built by the caller is
        // unknown here even if a hub matches it.
        std::lock_guard lk(m_);
        auto it = hubNames_.find(rest);
        if (it == hubNames_.end()) return noDevice();
        rest = it->second;
    }
    // Names stay in the map after their hub has left, so the present tree decides whether it still
    // opens.
    if (!t.hubs.count(rest)) return noDevice();
    return std::unique_ptr<topology::Node>(std::make_unique<TreeNode>(busOfPort(rest), rest, false));
}

Result<std::string> VirtualUsbTree::RootHubName(topology::Node& hostController) {
    auto& n = treeNode(hostController);
    if (!n.hostController) return Error::make("not a host controller");
    return fmt::format("usb{}", n.bus);
}

Result<uint8_t> VirtualUsbTree::PortCount(topology::Node& hub) {
    auto& n = treeNode(hub);
    Tree t = snapshot(bus_);
    if (n.port.empty()) {
        auto it = t.roots.find(n.bus);
        if (it == t.roots.end()) return Error::make("the root hub has gone");
        return static_cast<uint8_t>(std::min<uint32_t>(it->second, 255));
    }
    auto it = t.hubs.find(n.port);
    if (it == t.hubs.end()) return errorf("the hub at {} has gone", n.port);
    return it->second.ports;
}

// A hub hides a device or a failure at the same position. A port with nothing on it, even beyond
// the hub's count, is a normal answer, not an error.
Result<topology::ConnectionInfo> VirtualUsbTree::Connection(topology::Node& hub, uint32_t port) {
    const std::string c = childOf(treeNode(hub), port);
    Tree t = snapshot(bus_);
    if (auto h = t.hubs.find(c); h != t.hubs.end())
        return topology::ConnectionInfo{h->second.vendorId, h->second.productId, true, topology::DeviceConnected};
    if (auto d = t.devices.find(c); d != t.devices.end())
        return topology::ConnectionInfo{d->second.VendorID, d->second.ProductID, false, topology::DeviceConnected};
    if (auto f = t.failed.find(c); f != t.failed.end()) return topology::ConnectionInfo{0, 0, false, f->second};
    return topology::ConnectionInfo{0, 0, false, topology::NoDeviceConnected};
}

Result<std::string> VirtualUsbTree::HubName(topology::Node& hub, uint32_t port) {
    const std::string c = childOf(treeNode(hub), port);
    Tree t = snapshot(bus_);
    auto h = t.hubs.find(c);
    if (h == t.hubs.end()) return errorf("no hub at {}", c);
    const HubInfo& info = h->second;
    std::string name = fmt::format("USB#VID_{:04X}&PID_{:04X}#{}#{{f18a0e88-c30c-11d0-8815-00a0c906bed8}}",
                                   info.vendorId, info.productId, nameable(info.serial) ? info.serial : c);
    std::lock_guard lk(m_);
    // Open needs this entry. If two hubs yield the same name, it leads to the one asked about
    // last.
    hubNames_[name] = c;
    return name;
}

Result<std::string> VirtualUsbTree::DriverKeyName(topology::Node& hub, uint32_t port) {
    const std::string c = childOf(treeNode(hub), port);
    Tree t = snapshot(bus_);
    // A failed port has no key: its device never came up.
    if (!t.devices.count(c) && !t.hubs.count(c)) return errorf("no device at {}", c);
    return c;
}

Result<std::unique_ptr<topology::Device>> VirtualUsbTree::New(const std::string& instanceId) {
    for (const auto& p : bus_.ports()) {
        if (p.path != instanceId || !p.plugged) continue;
        if (!validPortPath(p.port)) return errorf("{}: the device has no place in the hub tree", instanceId);
        return std::unique_ptr<topology::Device>(std::make_unique<HidFunction>(p.port, false));
    }
    return errorf("{}: no such device", instanceId);
}

}  // namespace orva::sim
