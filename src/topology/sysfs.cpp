// The sysfs source of the USB tree, of device lookups by HID path and of the class of a device node.
#include "topology/sysfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <regex>

#include <fmt/format.h>

namespace orva::topology {

namespace fs = std::filesystem;

namespace {

// Holds only a name, not an open file: the operations read sysfs anew, so a hub unplugged during
// the walk shows up as a read error or as empty ports. A host controller and its root hub carry
// the same name and differ only in the flag, which RootHubName checks.
struct SysNode final : Node {
    SysNode(std::string n, bool hc) : name(std::move(n)), hostController(hc) {}
    std::string name;     // sysfs name of the hub ("usb1", "1-3"); of its root hub for a host controller
    bool hostController;
};

// The cast is unchecked, so the node must come from this source's own Open.
SysNode& sysNode(Node& n) { return static_cast<SysNode&>(n); }

// Sysfs names of USB devices: root hubs and devices below them.
bool usbDeviceName(const std::string& s) {
    // The whole name has to match: "usb1", "1-3" and "1-3.2" pass, while the interface "1-3:1.0"
    // fails on its colon. Parent relies on that to climb past interfaces.
    static const std::regex re("usb[0-9]+|[0-9]+-[0-9]+(\\.[0-9]+)*");
    return std::regex_match(s, re);
}

// A one-line attribute without its line end.
Result<std::string> attribute(const fs::path& dir, const char* name) {
    const fs::path file = dir / name;
    std::ifstream in(file);
    if (!in) return errorf("{}: {}", file.string(), std::strerror(errno));
    std::string s;
    // An empty file and a failed read both leave an empty string rather than an error; number
    // rejects it later.
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The whole text must be digits of the base, without sign or "0x": in base 16 "1d6b" gives 7531,
// while "0x1d6b" stops at the "x" and is an error. `max` keeps the callers' narrowing casts
// lossless.
Result<unsigned> number(const fs::path& dir, const char* name, int base, unsigned max) {
    auto text = attribute(dir, name);
    if (!text) return text.error();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, base);
    if (ec != std::errc() || end != text->data() + text->size() || text->empty() || v > max)
        return errorf("{}: not a valid value: \"{}\"", (dir / name).string(), *text);
    return v;
}

class SysDevice final : public Device {
public:
    SysDevice(fs::path root, fs::path dir) : root_(std::move(root)), dir_(std::move(dir)) {}

    // Climbs the path text, so dir_ must already be free of symlinks, which New ensures. From
    // ".../1-3.2/1-3.2:1.0/<hid device>" it passes the interface and returns "1-3.2". It starts
    // one level up, so a USB device yields the hub above it, not itself.
    Result<std::unique_ptr<Device>> Parent() override {
        // The nearest USB device above: for a HID device, the device of its interface.
        for (fs::path p = dir_.parent_path(); p != root_ && p.has_relative_path() && p != p.parent_path();
             p = p.parent_path()) {
            if (isUsbDevice(p)) return std::unique_ptr<Device>(std::make_unique<SysDevice>(root_, p));
        }
        return errorf("{}: no USB device above it", dir_.string());
    }

    // Gives the text that DriverKeyName gives for the same device, such as "1-3.2", so it can be
    // looked up in the treemap. A HID device or interface has no key of its own; go through Parent
    // first.
    Result<std::string> DriverKey() override {
        if (!isUsbDevice(dir_)) return errorf("{}: not a USB device", dir_.string());
        return dir_.filename().string();
    }

private:
    static bool isUsbDevice(const fs::path& p) {
        std::error_code ec;
        return usbDeviceName(p.filename().string()) && fs::exists(p / "busnum", ec);
    }

    fs::path root_;
    fs::path dir_;
};

}  // namespace

// The ids are padded to four digits because the walk's hub-name pattern demands exactly four:
// 0x0424 becomes "0424". The doubled braces are fmt's escape for single ones.
std::string hubDeviceName(uint16_t vid, uint16_t pid, std::string_view instance) {
    return fmt::format("USB#VID_{:04X}&PID_{:04X}#{}#{{f18a0e88-c30c-11d0-8815-00a0c906bed8}}", vid, pid, instance);
}

bool usableInstance(std::string_view serial) {
    if (serial.empty()) return false;
    // A "#" would end the instance part early for the hub-name pattern. Bytes above 127 fail on
    // either kind of char: negative when it is signed, above '~' when it is not.
    for (char c : serial)
        if (c <= ' ' || c > '~' || c == '#' || c == ',') return false;
    return true;
}

SysfsSource::SysfsSource(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    // Parent stops climbing where a canonical device path equals root_, so root_ has to be
    // canonical too. The weak form also accepts a root that does not exist; on an error the given
    // path stays.
    fs::path canon = fs::weakly_canonical(root_, ec);
    if (!ec) root_ = canon;
}

bool SysfsSource::present(const std::string& name) const {
    std::error_code ec;
    return fs::is_directory(devices() / name, ec);
}

// A root hub's children start from the bus number, deeper ones extend the hub's name: port 3 of
// "usb1" is "1-3", port 2 of "1-3" is "1-3.2".
std::string SysfsSource::child(Node& hub, uint32_t port) const {
    const std::string& h = sysNode(hub).name;
    if (h.starts_with("usb")) return fmt::format("{}-{}", h.substr(3), port);
    return fmt::format("{}.{}", h, port);
}

// Directory order is unspecified, hence the sort. "usb2" and "usb1" give {0, 1}; a missing devices
// directory gives an empty list.
std::vector<uint32_t> SysfsSource::HostControllers() {
    std::vector<uint32_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(devices(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("usb")) continue;
        unsigned bus = 0;
        auto [p, e] = std::from_chars(name.data() + 3, name.data() + name.size(), bus);
        // Bus 0 is left out because bus - 1 would wrap around.
        if (e == std::errc() && p == name.data() + name.size() && bus >= 1) out.push_back(bus - 1);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::unique_ptr<Node>> SysfsSource::Open(const std::string& name) {
    auto noDevice = [&] { return errorf("open {}: no such device", name); };
    if (!name.starts_with(kDevicePrefix)) return noDevice();
    std::string rest = name.substr(kDevicePrefix.size());
    static const std::regex hcd("HCD([0-9]{1,4})");
    std::smatch m;
    if (std::regex_match(rest, m, hcd)) {
        // The inverse of HostControllers: "HCD0" opens "usb1". At most four digits get past the
        // pattern, so stoul cannot overflow.
        std::string root = fmt::format("usb{}", std::stoul(m[1].str()) + 1);
        if (!present(root)) return noDevice();
        return std::unique_ptr<Node>(std::make_unique<SysNode>(root, true));
    }
    {
        std::lock_guard lk(m_);
        // A name that HubName gave is turned back into its sysfs name. Any other name is taken as
        // a sysfs name itself, which is how the walk opens root hubs ("usb1").
        if (auto it = hubNames_.find(rest); it != hubNames_.end()) rest = it->second;
    }
    if (!usbDeviceName(rest) || !present(rest)) return noDevice();
    return std::unique_ptr<Node>(std::make_unique<SysNode>(rest, false));
}

Result<std::string> SysfsSource::RootHubName(Node& hostController) {
    auto& n = sysNode(hostController);
    if (!n.hostController) return errorf("{}: not a host controller", n.name);
    return n.name;
}

Result<uint8_t> SysfsSource::PortCount(Node& hub) {
    auto n = number(devices() / sysNode(hub).name, "maxchild", 10, 255);
    if (!n) return n.error();
    return static_cast<uint8_t>(*n);
}

Result<ConnectionInfo> SysfsSource::Connection(Node& hub, uint32_t port) {
    const std::string c = child(hub, port);
    if (present(c)) {
        const fs::path dir = devices() / c;
        auto vid = number(dir, "idVendor", 16, 0xFFFF);
        if (!vid) return vid.error();
        auto pid = number(dir, "idProduct", 16, 0xFFFF);
        if (!pid) return pid.error();
        // Class 09 is the USB hub class; it decides whether the walk descends or stores an entry.
        // If one of the three attributes is unreadable, the whole port is reported as an error.
        auto cls = number(dir, "bDeviceClass", 16, 0xFF);
        if (!cls) return cls.error();
        return ConnectionInfo{static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid), *cls == 0x09, DeviceConnected};
    }
    // Nothing enumerated on the port. Its state tells an empty port from one
    // whose device did not get through enumeration: the port lives under the
    // hub's interface ("1-3:1.0/1-3-port2"; a root hub's interface is named
    // after its bus and port 0: "1-0:1.0/usb1-port2").
    const std::string& h = sysNode(hub).name;
    const fs::path hubDir = devices() / h;
    const std::string portDir = fmt::format("{}-port{}", h, port);
    // The colon limits the match to the hub's own interfaces: for "1-3" the prefix "1-3:" accepts
    // "1-3:1.0" but not the child device "1-3.2".
    const std::string interfaces = h.starts_with("usb") ? h.substr(3) + "-0:" : h + ":";
    std::error_code ec;
    for (fs::directory_iterator it(hubDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(interfaces)) continue;
        auto state = attribute(it->path() / portDir, "state");
        // An interface without this port's directory or state file is passed over; if none has
        // one, the port counts as empty.
        if (!state) continue;
        if (*state != "not attached") return ConnectionInfo{0, 0, false, DeviceFailedEnumeration};
    }
    return ConnectionInfo{0, 0, false, NoDeviceConnected};
}

Result<std::string> SysfsSource::HubName(Node& hub, uint32_t port) {
    const std::string c = child(hub, port);
    if (!present(c)) return errorf("{}: no such device", c);
    const fs::path dir = devices() / c;
    auto vid = number(dir, "idVendor", 16, 0xFFFF);
    if (!vid) return vid.error();
    auto pid = number(dir, "idProduct", 16, 0xFFFF);
    if (!pid) return pid.error();
    // The sysfs name stands in for a missing or unusable serial number, so the instance part is
    // never empty.
    auto serial = attribute(dir, "serial");  // hubs without a serial number have no such file
    std::string name = hubDeviceName(static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid),
                                     serial && usableInstance(*serial) ? *serial : c);
    std::lock_guard lk(m_);
    hubNames_[name] = c;  // a later hub with the same name takes it over after this one was walked
    return name;
}

Result<std::string> SysfsSource::DriverKeyName(Node& hub, uint32_t port) {
    const std::string c = child(hub, port);
    if (!present(c)) return errorf("{}: no such device", c);
    return c;
}

Result<std::unique_ptr<Device>> SysfsSource::New(const std::string& instanceId) {
    static const std::regex hidraw("/dev/(hidraw[0-9]+)");
    static const std::regex libusb("[0-9]+-[0-9]+(\\.[0-9]+)*:[0-9]+\\.[0-9]+");
    fs::path dir;
    std::smatch m;
    if (std::regex_match(instanceId, m, hidraw))
        dir = root_ / "class" / "hidraw" / m[1].str() / "device";
    else if (std::regex_match(instanceId, libusb))
        dir = devices() / instanceId;
    else
        return errorf("{}: no such device on this system", instanceId);
    std::error_code ec;
    // The "device" entry and the bus entries are symlinks. Resolving them gives the real place in
    // the device tree, where the parent directories are the parent devices, and also fails for a
    // device that is gone.
    fs::path canon = fs::canonical(dir, ec);
    if (ec) return errorf("{}: {}", instanceId, ec.message());
    return std::unique_ptr<Device>(std::make_unique<SysDevice>(root_, canon));
}

Error SysfsSource::CheckHidrawNode(const std::string& path) const {
    struct stat st {};
    // stat follows symlinks, so an alias that points to a hidraw node passes as well.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISCHR(st.st_mode)) {
        // The kernel assigns the hidraw major number dynamically, so the class is looked up by
        // number instead of compared: for 240:0 the link dev/char/240:0/subsystem must resolve to
        // a directory named "hidraw".
        const fs::path cls =
            root_ / "dev" / "char" / fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)) / "subsystem";
        std::error_code ec;
        const fs::path target = fs::canonical(cls, ec);
        if (!ec && target.filename() == "hidraw") return {};
    }
    return errorf("{}: not a hidraw device", path);
}

SysfsSource& sysfs() {
    static SysfsSource s;
    return s;
}

}  // namespace orva::topology
