// An in-memory USB tree for the walk and lookup tests, with failures per node.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "topology/source.h"
#include "topology/usbtreemap.h"

namespace orva::test {

using topology::ConnectionInfo;

// A device or hub on a port (or a root hub under a host controller).
struct Dev {
    // The defaults describe a connected device that is no hub and fails no query; the builders
    // below set only what differs.
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool hub = false;
    uint32_t status = topology::DeviceConnected;
    std::string key;   // a device's driver key
    std::string name;  // a hub's device name
    uint8_t ports = 0;
    std::map<uint32_t, Dev> on;  // what hangs on the hub's ports
    // Failures: the port's connection query, the hub's name, opening it, its port
    // count, the device's driver key.
    bool failConnection = false, failName = false, failOpen = false, failPorts = false, failKey = false;
};

inline Dev device(std::string key, uint16_t vid = 0x0483, uint16_t pid = 0xa364) {
    Dev d;
    d.vid = vid;
    d.pid = pid;
    d.key = std::move(key);
    return d;
}

// The keys of `on` are port numbers, and `ports` is not checked against them. A hub of 4 ports
// with one device on port 2 answers for ports 1, 3 and 4 as empty.
inline Dev hub(std::string name, uint8_t ports, std::map<uint32_t, Dev> on, uint16_t vid = 0x0424,
               uint16_t pid = 0x2514) {
    Dev d;
    d.hub = true;
    d.vid = vid;
    d.pid = pid;
    d.name = std::move(name);
    d.ports = ports;
    d.on = std::move(on);
    return d;
}

// A port entry with a status of its own and zero ids, for states other than a working device.
inline Dev status(uint32_t s) {
    Dev d;
    d.status = s;
    return d;
}

// Host controller number -> its root hub. HID instance ids -> driver keys of
// their USB devices.
class FakeTree final : public topology::UsbSource {
public:
    // Open nodes point into this map, so its entries must not be removed or replaced while a node
    // is open.
    std::map<uint32_t, Dev> controllers;
    std::map<std::string, std::string> hidDevices;
    std::vector<std::string> opened;  // every name opened, in order
    // Counted by FakeNode's constructor and destructor, so a test can check that it is back at 0
    // after a walk.
    int openNodes = 0;                // nodes not yet closed

    // The name is recorded before anything can fail, so refused opens are listed too. After the
    // prefix, HCD3 looks up controller 3, and another name is searched among the hubs. A
    // controller's node carries the Dev of its root hub, which is where RootHubName finds the
    // name. Since failOpen is read only on the hub path, it refuses the root hub but not its
    // controller.
    Result<std::unique_ptr<topology::Node>> Open(const std::string& name) override {
        opened.push_back(name);
        const std::string prefix(topology::kDevicePrefix);
        if (name.rfind(prefix + "HCD", 0) == 0) {
            auto it = controllers.find(static_cast<uint32_t>(std::stoul(name.substr(prefix.size() + 3))));
            if (it == controllers.end()) return Error::make("The system cannot find the file specified.");
            return node(&it->second, true);
        }
        const Dev* d = findHub(name.substr(prefix.size()));
        if (!d || d->failOpen) return Error::make("Access is denied.");
        return node(d, false);
    }
    Result<std::string> RootHubName(topology::Node& hc) override {
        const Dev* root = dev(hc);
        if (root->failName) return Error::make("root hub name failed");
        return root->name;
    }
    Result<uint8_t> PortCount(topology::Node& hub) override {
        const Dev* d = dev(hub);
        if (d->failPorts) return Error::make("node information failed");
        return d->ports;
    }
    Result<ConnectionInfo> Connection(topology::Node& hub, uint32_t port) override {
        const Dev* p = at(hub, port);
        // An empty port is a successful answer with its own status, not an error.
        if (!p) return ConnectionInfo{0, 0, false, topology::NoDeviceConnected};
        if (p->failConnection) return Error::make("connection information failed");
        return ConnectionInfo{p->vid, p->pid, p->hub, p->status};
    }
    Result<std::string> HubName(topology::Node& hub, uint32_t port) override {
        // HubName and DriverKeyName need an occupied port, since at() returns null for an empty
        // one; Connection tells which ports are occupied.
        const Dev* p = at(hub, port);
        if (p->failName) return Error::make("hub name failed");
        return p->name;
    }
    Result<std::string> DriverKeyName(topology::Node& hub, uint32_t port) override {
        const Dev* p = at(hub, port);
        if (p->failKey) return Error::make("driver key failed");
        return p->key;
    }

    Result<std::unique_ptr<topology::Device>> New(const std::string& instanceId) override {
        auto it = hidDevices.find(instanceId);
        if (it == hidDevices.end()) return Error::make("no such device instance");
        // The HID device and its parent share one key, but only the parent gives it out. For an id
        // mapped to "K", DriverKey fails on the device returned here and gives "K" on its
        // Parent().
        return std::unique_ptr<topology::Device>(std::make_unique<FakeDevice>(it->second, false, this));
    }

    // The order in which devices of New were closed ("hid", "parent").
    std::vector<std::string> closed;

private:
    struct FakeNode final : topology::Node {
        FakeNode(const Dev* d, int& count) : dev(d), count_(count) { ++count_; }
        ~FakeNode() override { --count_; }
        const Dev* dev;
        int& count_;
    };

    // Each device writes to the tree when it is destroyed, so the tree must outlive the devices it
    // handed out.
    class FakeDevice final : public topology::Device {
    public:
        FakeDevice(std::string key, bool usb, FakeTree* t) : key_(std::move(key)), usb_(usb), tree_(t) {}
        ~FakeDevice() override { tree_->closed.push_back(usb_ ? "parent" : "hid"); }
        Result<std::unique_ptr<topology::Device>> Parent() override {
            // The chain is two levels long: a HID device has a USB parent, and that parent has
            // none.
            if (usb_) return Error::make("no parent");
            return std::unique_ptr<topology::Device>(std::make_unique<FakeDevice>(key_, true, tree_));
        }
        Result<std::string> DriverKey() override {
            if (!usb_) return Error::make("not a USB device");
            return key_;
        }

    private:
        std::string key_;
        bool usb_;
        FakeTree* tree_;
    };

    std::unique_ptr<topology::Node> node(const Dev* d, bool) {
        return std::make_unique<FakeNode>(d, openNodes);
    }
    // The cast relies on the node having come from this class's Open, which creates nothing but
    // FakeNode.
    static const Dev* dev(topology::Node& n) { return static_cast<FakeNode&>(n).dev; }
    static const Dev* at(topology::Node& hub, uint32_t port) {
        auto it = dev(hub)->on.find(port);
        return it == dev(hub)->on.end() ? nullptr : &it->second;
    }
    // Searches depth first in port order, and the first match wins, so hub names should be unique
    // within a test. The hub check keeps plain devices, whose name is empty, from matching.
    static const Dev* find(const Dev& d, const std::string& name) {
        if (d.hub && d.name == name) return &d;
        for (const auto& [p, c] : d.on)
            if (const Dev* f = find(c, name)) return f;
        return nullptr;
    }
    // The search starts at the root hubs themselves, so they can be opened by name like the hubs
    // below them.
    const Dev* findHub(const std::string& name) const {
        for (const auto& [n, root] : controllers)
            if (const Dev* f = find(root, name)) return f;
        return nullptr;
    }
};

// A logger that keeps every line, "E: " or "I: " in front.
class CaptureLog final : public topology::usbtreemap::Logger {
public:
    // Lines are joined just as they come: an error "a\n" and an info "b\n" give "E: a\nI: b\n".
    std::string text;
    void errorLine(std::string_view t) override { text += "E: " + std::string(t); }
    void infoLine(std::string_view t) override { text += "I: " + std::string(t); }
};

}  // namespace orva::test
