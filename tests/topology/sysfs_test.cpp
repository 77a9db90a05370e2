// The sysfs source against small trees laid out as the kernel lays out sysfs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fake_tree.h"
#include "topology/portinfo.h"
#include "topology/sysfs.h"
#include "topology/usbtreemap.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using namespace topology;

// A sysfs tree in a temporary directory, removed afterwards: devices under
// devices/pci0000:00/<controller>/, links in bus/usb/devices and class/hidraw.
class SysfsTree {
public:
    SysfsTree() {
        // In memory where the machine has it: a few hundred small files.
        fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
        root_ = base / ("orva-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bus/usb/devices");
        fs::create_directories(root_ / "class/hidraw");
    }
    ~SysfsTree() { fs::remove_all(root_); }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    const fs::path& root() const { return root_; }

    // A root hub "usbN" on a PCI host controller.
    void rootHub(int bus, const std::string& controller, int ports) {
        fs::path dir = fs::path("devices/pci0000:00") / controller / ("usb" + std::to_string(bus));
        usb(dir, {{"busnum", std::to_string(bus)}, {"devnum", "1"}, {"idVendor", "1d6b"}, {"idProduct", "0002"},
                  {"bDeviceClass", "09"}, {"maxchild", std::to_string(ports)}});
        hubPorts(dir, ports);
    }

    // A device below `parent` (a sysfs name) with its attributes; hubs also get
    // their interface with one directory per port.
    void device(const std::string& parent, const std::string& name, uint16_t vid, uint16_t pid, bool isHub,
                int ports = 0, const std::string& serial = "") {
        fs::path dir = dirs_.at(parent) / name;
        std::map<std::string, std::string> a = {{"busnum", name.substr(0, name.find('-'))},
                                                {"devnum", std::to_string(++devnum_)},
                                                {"idVendor", hex4(vid)},
                                                {"idProduct", hex4(pid)},
                                                {"bDeviceClass", isHub ? "09" : "00"},
                                                {"maxchild", std::to_string(ports)}};
        if (!serial.empty()) a["serial"] = serial;
        usb(dir, a);
        // The kernel's link from a device to its port.
        std::string port = name.substr(name.find_last_of("-.") + 1);
        std::string hubIface = interfaceOf(parent);
        fs::create_directory_symlink("../" + hubIface + "/" + parent + "-port" + port, abs(dir) / "port");
        if (isHub) hubPorts(dir, ports);
    }

    // The HID interface of a device with its hidraw node.
    void hidraw(const std::string& device, int n, uint16_t vid = 0x0483, uint16_t pid = 0xa364) {
        fs::path iface = dirs_.at(device) / (device + ":1.0");
        write(iface / "bInterfaceClass", "03");
        fs::create_directory_symlink("../../../" + rel(iface).string(), root_ / "bus/usb/devices" / (device + ":1.0"));
        std::string hid = fmt::format("0003:{:04X}:{:04X}.{:04X}", vid, pid, n + 1);
        fs::path node = iface / hid / "hidraw" / ("hidraw" + std::to_string(n));
        write(node / "dev", "241:" + std::to_string(n));
        fs::create_directory_symlink("../../../" + hid, abs(node) / "device");
        fs::create_directory_symlink("../../" + rel(node).string(), root_ / "class/hidraw" / ("hidraw" + std::to_string(n)));
    }

    // The state of a hub's port ("not attached", "default", ...).
    void portState(const std::string& hub, int port, const std::string& state) {
        write(dirs_.at(hub) / interfaceOf(hub) / (hub + "-port" + std::to_string(port)) / "state", state);
    }

    void attribute(const std::string& device, const std::string& name, const std::string& value) {
        write(dirs_.at(device) / name, value);
    }

    // The class device of a character device node ("1:5"), as dev/char links to it.
    void charDevice(const std::string& numbers, const std::string& cls, const std::string& name) {
        fs::path dir = fs::path("devices/virtual") / cls / name;
        write(dir / "dev", numbers);
        fs::create_directories(abs("class") / cls);
        fs::create_directory_symlink("../../../../class/" + cls, abs(dir) / "subsystem");
        fs::create_directories(abs("dev/char"));
        fs::create_directory_symlink("../../" + dir.string(), abs("dev/char") / numbers);
    }

private:
    static std::string hex4(uint16_t v) { return fmt::format("{:04x}", v); }
    // A hub's interface as the kernel names it: "1-3:1.0", and "1-0:1.0" for the root hub usb1.
    static std::string interfaceOf(const std::string& hub) {
        return hub.starts_with("usb") ? hub.substr(3) + "-0:1.0" : hub + ":1.0";
    }
    fs::path abs(const fs::path& r) const { return root_ / r; }
    static fs::path rel(const fs::path& r) { return r; }

    void write(const fs::path& r, const std::string& value) {
        fs::create_directories(abs(r).parent_path());
        std::ofstream(abs(r)) << value << "\n";
    }

    void usb(const fs::path& dir, const std::map<std::string, std::string>& attrs) {
        for (const auto& [k, v] : attrs) write(dir / k, v);
        std::string name = dir.filename().string();
        dirs_[name] = dir;
        fs::create_directory_symlink("../../../" + dir.string(), root_ / "bus/usb/devices" / name);
    }

    void hubPorts(const fs::path& dir, int ports) {
        std::string name = dir.filename().string();
        fs::path iface = dir / interfaceOf(name);
        write(iface / "bInterfaceClass", "09");
        fs::create_directory_symlink("../../../" + iface.string(), root_ / "bus/usb/devices" / interfaceOf(name));
        for (int p = 1; p <= ports; ++p) write(iface / (name + "-port" + std::to_string(p)) / "connect_type", "hotplug");
    }

    fs::path root_;
    std::map<std::string, fs::path> dirs_;  // sysfs name -> directory relative to the root
    int devnum_ = 1;
    static inline int count_ = 0;
};

// Bus 1: a keyboard on root port 1, nothing on port 2, a maker's 16-port hub on
// port 3 (its head hub with the serial OH1.16-1234, the sensor on front port 7),
// a device that failed to enumerate on port 4. No bus 2. Bus 3: a sensor on
// root port 1, a hub with an unusable serial on port 2.
void machine(SysfsTree& t) {
    t.rootHub(1, "0000:00:14.0", 4);
    t.device("usb1", "1-1", 0x046d, 0xc31c, false);
    t.portState("usb1", 2, "not attached");
    t.device("usb1", "1-3", 0x0424, 0x2514, true, 4, "OH1.16-1234");
    t.device("1-3", "1-3.2", 0x0424, 0x2514, true, 4);
    t.device("1-3.2", "1-3.2.4", 0x0483, 0xa364, false, 0, "100234");
    t.hidraw("1-3.2.4", 3);
    t.portState("usb1", 4, "default");
    t.rootHub(3, "0000:00:1d.0", 2);
    t.device("usb3", "3-1", 0x0483, 0xa364, false, 0, "100517");
    t.hidraw("3-1", 4);
    t.device("usb3", "3-2", 0x05e3, 0x0608, true, 4, "bad serial#1");
    t.device("3-2", "3-2.1", 0x0483, 0xa364, false, 0, "100518");
}

std::map<std::string, std::string> chains(const usbtreemap::Treemap& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : m) out[k] = e.Chain.String();
    return out;
}

TEST(Sysfs, WalkFindsEveryDeviceUnderItsSysfsName) {
    SysfsTree t;
    machine(t);
    SysfsSource src(t.root());
    EXPECT_EQ(chains(usbtreemap::BuildTreemap(src)),
              (std::map<std::string, std::string>{
                  {"1-1", "1-1"}, {"1-3.2.4", "1-3-2-4"}, {"3-1", "3-1"}, {"3-2.1", "3-2-1"}}));
    auto m = usbtreemap::BuildTreemap(src, 0x0483, 0xa364);
    EXPECT_EQ(chains(m), (std::map<std::string, std::string>{{"1-3.2.4", "1-3-2-4"}, {"3-1", "3-1"}, {"3-2.1", "3-2-1"}}));
    const auto& l = m.at("1-3.2.4").Chain.Links;
    EXPECT_EQ(l[0].Path, "usb1");
    EXPECT_EQ(l[1].Vid, 0x0424);
    EXPECT_EQ(l[1].Pid, 0x2514);
    EXPECT_EQ(l[1].Serial, "OH1.16-1234");
    EXPECT_EQ(l[1].Path, "USB#VID_0424&PID_2514#OH1.16-1234#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    EXPECT_EQ(l[2].Serial, "1-3.2");  // no serial: the sysfs name stands in
    EXPECT_EQ(m.at("3-2.1").Chain.Links[1].Serial, "3-2");  // a serial that cannot stand in a name
    EXPECT_EQ(m.at("3-1").Vid, 0x0483);
}

// Every xHCI controller takes two bus numbers: a desktop with add-in cards and
// a dock passes ten buses. Buses beyond the tenth are walked like the first,
// their number as the chain's root.
TEST(Sysfs, WalkVisitsEveryBusThereIs) {
    SysfsTree t;
    t.rootHub(1, "0000:00:14.0", 2);
    t.rootHub(2, "0000:00:14.0", 2);
    t.rootHub(11, "0000:05:00.0", 4);
    t.rootHub(12, "0000:05:00.0", 4);
    t.rootHub(40, "0000:09:00.0", 2);
    t.device("usb12", "12-3", 0x0483, 0xa364, false, 0, "100601");
    t.hidraw("12-3", 0);
    t.device("usb11", "11-2", 0x0424, 0x2514, true, 4, "OH1.4-77");
    t.device("11-2", "11-2.4", 0x0424, 0x2514, true, 4);
    t.device("11-2.4", "11-2.4.2", 0x0483, 0xa364, false, 0, "100602");
    t.hidraw("11-2.4.2", 1);
    t.device("usb40", "40-1", 0x0483, 0xa364, false, 0, "100603");
    SysfsSource src(t.root());
    EXPECT_EQ(src.HostControllers(), (std::vector<uint32_t>{0, 1, 10, 11, 39}));
    auto m = usbtreemap::BuildTreemap(src, 0x0483, 0xa364);
    EXPECT_EQ(chains(m), (std::map<std::string, std::string>{
                             {"11-2.4.2", "11-2-4-2"}, {"12-3", "12-3"}, {"40-1", "40-1"}}));
    EXPECT_EQ(m.at("12-3").Chain.Links[0].Path, "usb12");
    auto info = GetInfoFromHidPath(src, "/dev/hidraw1");
    ASSERT_TRUE(info) << info.error().message();
    auto hub = info->Chain.OrvaHub();
    ASSERT_TRUE(hub) << hub.error().message();
    EXPECT_EQ(hub->Serial, 77u);
    EXPECT_EQ(hub->Port, 1u);  // the pair (4, 2) of the 4-port hub
    EXPECT_EQ(GetInfoFromHidPath(src, "/dev/hidraw0")->Chain.String(), "12-3");
}

TEST(Sysfs, PortsSayWhatIsAttached) {
    SysfsTree t;
    machine(t);
    SysfsSource src(t.root());
    auto hc = src.Open("\\\\.\\HCD0");
    ASSERT_TRUE(hc);
    EXPECT_EQ(*src.RootHubName(**hc), "usb1");
    auto root = src.Open("\\\\.\\usb1");
    ASSERT_TRUE(root);
    EXPECT_EQ(*src.PortCount(**root), 4);
    struct Row {
        uint32_t port;
        uint16_t vid, pid;
        bool hub;
        uint32_t status;
    };
    for (const Row& row : std::vector<Row>{{1, 0x046d, 0xc31c, false, DeviceConnected},
                                           {2, 0, 0, false, NoDeviceConnected},
                                           {3, 0x0424, 0x2514, true, DeviceConnected},
                                           {4, 0, 0, false, DeviceFailedEnumeration}}) {
        auto ci = src.Connection(**root, row.port);
        ASSERT_TRUE(ci) << row.port << ": " << ci.error().message();
        EXPECT_EQ(ci->idVendor, row.vid) << row.port;
        EXPECT_EQ(ci->idProduct, row.pid) << row.port;
        EXPECT_EQ(ci->DeviceIsHub, row.hub) << row.port;
        EXPECT_EQ(ci->ConnectionStatus, row.status) << row.port;
    }
    EXPECT_EQ(*src.DriverKeyName(**root, 1), "1-1");
    EXPECT_FALSE(src.DriverKeyName(**root, 2));
    // Bus 2 does not exist; bus 3 is host controller 2.
    EXPECT_FALSE(src.Open("\\\\.\\HCD1"));
    EXPECT_TRUE(src.Open("\\\\.\\HCD2"));
    // Names that are no hub of this tree do not open.
    for (const char* name : {"usb1", "\\\\.\\..", "\\\\.\\1-3/../../..", "\\\\.\\1-9", "\\\\.\\HCD"})
        EXPECT_FALSE(src.Open(name)) << name;
}

TEST(Sysfs, HidrawNodeAndLibusbPathResolveToTheSameKey) {
    SysfsTree t;
    machine(t);
    SysfsSource src(t.root());
    for (const std::string path : {"/dev/hidraw3", "1-3.2.4:1.0"}) {
        auto dev = src.New(path);
        ASSERT_TRUE(dev) << path << ": " << dev.error().message();
        EXPECT_FALSE((*dev)->DriverKey()) << path << ": a HID device or interface is no USB device";
        auto usb = (*dev)->Parent();
        ASSERT_TRUE(usb) << path;
        EXPECT_EQ(*(*usb)->DriverKey(), "1-3.2.4") << path;

        auto info = GetInfoFromHidPath(src, path);
        ASSERT_TRUE(info) << path << ": " << info.error().message();
        EXPECT_EQ(info->Chain.String(), "1-3-2-4");
        auto hub = info->Chain.OrvaHub();
        ASSERT_TRUE(hub) << hub.error().message();
        EXPECT_EQ(hub->Serial, 1234u);
        EXPECT_EQ(hub->Type, "Tarnik OrvaHub 1/16");
        EXPECT_EQ(hub->Port, 7u);
    }
    auto rootPort = GetInfoFromHidPath(src, "/dev/hidraw4");
    ASSERT_TRUE(rootPort);
    EXPECT_EQ(rootPort->Chain.String(), "3-1");
    EXPECT_TRUE(rootPort->Chain.OrvaHub().error() == ErrNotFound());
}

// Only a character device whose class is hidraw passes: whatever else a path
// names is refused before hidapi opens it. A path that names nothing is left
// to the open, which fails on it.
TEST(Sysfs, OnlyHidrawNodesPassTheClassCheck) {
    SysfsTree t;
    t.charDevice("1:3", "mem", "null");
    t.charDevice("1:5", "hidraw", "hidraw5");  // this tree's /dev/zero stands for a hidraw node
    SysfsSource src(t.root());
    struct Row {
        std::string path;
        bool hidraw;
    };
    for (const Row& r : std::vector<Row>{
             {"/dev/zero", true},
             {"/dev/null", false},                              // a character device of another class
             {"/dev/urandom", false},                           // one that this tree does not know
             {"/etc/passwd", false},                            // a regular file
             {t.root().string(), false},                        // a directory
             {(t.root() / "class/hidraw").string(), false},     // ... even one named so
             {"/dev/orva-no-such-node", true},                  // nothing: left to the open
         }) {
        SCOPED_TRACE(r.path);
        Error e = src.CheckHidrawNode(r.path);
        if (r.hidraw) {
            EXPECT_FALSE(e) << e.message();
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e.message(), r.path + ": not a hidraw device");
        }
    }
}

TEST(Sysfs, LookupFailures) {
    SysfsTree t;
    machine(t);
    SysfsSource src(t.root());
    EXPECT_FALSE(src.New("/dev/hidraw9"));
    EXPECT_FALSE(src.New("1-7:1.0"));
    auto win = GetInfoFromHidPath(src, "\\\\?\\hid#vid_0483&pid_a364#7&2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    ASSERT_FALSE(win);
    EXPECT_EQ(win.error().message(), "hid\\vid_0483&pid_a364\\7&2b3c&0&0000: no such device on this system");
    EXPECT_TRUE(GetInfoFromHidPath(src, "/dev/sda").error() == ErrParsingHidPath());
}

TEST(Sysfs, UnreadableAttributesAreLoggedAndSkipped) {
    SysfsTree t;
    machine(t);
    t.attribute("1-1", "idVendor", "zz");
    t.attribute("usb3", "maxchild", "");
    CaptureLog log;
    usbtreemap::SetLogger(&log);
    SysfsSource src(t.root());
    auto m = usbtreemap::BuildTreemap(src);
    usbtreemap::SetLogger(nullptr);
    EXPECT_EQ(chains(m), (std::map<std::string, std::string>{{"1-3.2.4", "1-3-2-4"}}));
    EXPECT_NE(log.text.find("E:   [Port 1] error getting node infos: "), std::string::npos) << log.text;
    EXPECT_NE(log.text.find("idVendor: not a valid value: \"zz\"\n"), std::string::npos) << log.text;
    EXPECT_NE(log.text.find("E: [RootHub 3] failed to get note infos: "), std::string::npos) << log.text;
    // An empty root and a missing tree give empty maps.
    EXPECT_TRUE(usbtreemap::BuildTreemap(*std::make_unique<SysfsSource>(t.root() / "nothing")).empty());
}

}  // namespace
}  // namespace orva::test
