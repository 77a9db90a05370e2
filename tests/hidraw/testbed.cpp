// The mocked kernel: sysfs records, hidraw nodes on pseudo-terminals, the
// hidraw ioctls and writes answered by the simulated sensors.
#include "hidraw/testbed.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/hidraw.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

namespace orva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the sensors' HID interface declares: vendor page 0xFF00, usage 1, one
// 64-byte input and one 64-byte output report without report numbers.
constexpr std::array<uint8_t, 34> kReportDescriptor = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95,
    0x40, 0x81, 0x02, 0x09, 0x03, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xc0};

// The size of one report. pump() writes exactly this much to the pseudo-terminal at a time.
constexpr size_t kReportSize = 64;
// Each bus gets a root hub with this many ports, so a sensor at 1-12 can be plugged in while one
// at 1-13 is reported as a test failure.
constexpr unsigned kRootPorts = 12;
// One controller carries all the buses of the machine. Its path is the beginning of each USB
// device's path, and ensureBus() adds it once.
constexpr const char* kPciPath = "/devices/pci0000:00/0000:00:14.0";
constexpr const char* kPciName = "0000:00:14.0";
// testbedParent() makes folder names with this prefix and removeStaleTestbeds() recognises them by
// it.
constexpr std::string_view kTestbedPrefix = kTestbedFolderPrefix;

std::string hex(std::string_view bytes) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up are not extended by their sign: the
    // UTF-8 bytes of "ä" give C3A4.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

// One record of umockdev's device description format: a sysfs directory with
// its udev properties, attributes and links.
class Record {
public:
    // The text grows line by line, and each method returns the record itself so that calls can be
    // chained. The path is given without the leading /sys.
    explicit Record(const std::string& sysPath) : text_("P: " + sysPath + "\n") {}
    // A udev property (one line of the uevent file).
    Record& prop(const std::string& key, std::string value) {
        // A line break inside a value would start a new line of the record, so a device name that
        // contains one gets a blank instead.
        for (char& c : value)
            if (c == '\n' || c == '\r') c = ' ';
        text_ += "E: " + key + "=" + value + "\n";
        return *this;
    }
    // An attribute of the harness's own making (plain ASCII).
    Record& attr(const std::string& name, const std::string& value) {
        text_ += "A: " + name + "=" + value + "\n";
        return *this;
    }
    // An attribute file with exactly these bytes (device strings end in a
    // newline, as the kernel writes them).
    Record& bytes(const std::string& name, std::string_view value) {
        // Hex keeps line ends and bytes beyond ASCII out of the line format. A serial of 4401
        // passed through text() becomes 343430310A, the last byte being the newline.
        text_ += "H: " + name + "=" + hex(value) + "\n";
        return *this;
    }
    Record& text(const std::string& name, const std::string& value) { return bytes(name, value + "\n"); }
    Record& link(const std::string& name, const std::string& target) {
        text_ += "L: " + name + "=" + target + "\n";
        return *this;
    }
    // The empty line ends the record, so the texts of several records can be joined and added in
    // one call.
    std::string str() const { return text_ + "\n"; }

private:
    std::string text_;
};

// A USB device of the machine as sysfs holds it.
struct UsbNode {
    // Without the leading /sys, which remove() and the file paths put in front.
    std::string sysPath;  // "/devices/pci0000:00/0000:00:14.0/usb1/1-3"
    unsigned bus = 0;
    unsigned ports = 0;   // a hub's port count, else 0
};

// A place in the USB tree: the root hub of a bus, or the device at a port path
// ("1-3.2": bus 1, root port 3, port 2 of the hub there).
struct PortPath {
    unsigned bus = 0;
    // The port path keeps its bus number, as in "1-3.2"; devpath() cuts it off.
    std::string port;  // empty for the root hub

    static std::optional<PortPath> parse(const std::string& s) {
        if (!sim::validPortPath(s)) return std::nullopt;
        return PortPath{static_cast<unsigned>(sim::busOfPort(s)), s};
    }
    bool root() const { return port.empty(); }
    // Its sysfs name: "usb1" for the root hub of bus 1, else the port path.
    std::string name() const { return root() ? fmt::format("usb{}", bus) : port; }
    // The hub it is plugged in (the root hub for a device on a root port).
    PortPath parent() const { return PortPath{bus, sim::parentPort(port)}; }
    uint32_t number() const { return sim::portNumber(port); }
    // "3.2.4": the path below the root hub, "0" for the root hub itself.
    std::string devpath() const { return root() ? "0" : port.substr(port.find('-') + 1); }
};

// The hub's interface, under which its port devices live ("1-0:1.0" for the root hub of bus 1).
std::string hubInterface(const PortPath& hub) {
    // For the hub at 1-3 this gives 1-3:1.0.
    return hub.root() ? fmt::format("{}-0:1.0", hub.bus) : hub.name() + ":1.0";
}

// The kernel's link from a device to the port it is plugged in: "../1-0:1.0/usb1-port3" for 1-3.
std::string portLink(const PortPath& dev) {
    // For a device at 1-3.2 the hub is 1-3 and the link reads ../1-3:1.0/1-3-port2.
    const PortPath hub = dev.parent();
    return fmt::format("../{}/{}-port{}", hubInterface(hub), hub.name(), dev.number());
}

// Removes the testbed folders of test processes that ended without removing
// them (a crash, a kill at a time-out).
void removeStaleTestbeds(const fs::path& base) {
    // Each file system call takes an error code, because another test process may remove its own
    // folder during this walk, and an exception would fail a test that has nothing to do with it.
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kTestbedPrefix)) continue;
        int pid = 0;
        const char* first = name.data() + kTestbedPrefix.size();
        const char* last = name.data() + name.size();
        auto [p, perr] = std::from_chars(first, last, pid);
        // The rest of the name must be a process number to its last character. Zero and negative
        // numbers are left out, since kill() would take them for process groups.
        if (perr != std::errc() || p != last || pid <= 0) continue;
        // Signal 0 sends nothing and just tells whether the process exists; EPERM means that it
        // does, under another user. The folder of this process stays too, as it may hold another
        // testbed in use.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;  // its process still runs
        // A separate error code, so that a folder that cannot be removed does not end the walk.
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

// The folder of this test process that holds its testbeds. umockdev makes its
// folder in GLib's temporary folder, which GLib reads once: it is pointed here.
fs::path testbedParent() {
    const fs::path base = fs::temp_directory_path();
    removeStaleTestbeds(base);
    // Runs once in the process, in three steps whose order matters: TMPDIR is set, GLib is made to
    // read it, and the old value is put back. Without the last step child processes and later
    // calls of temp_directory_path() would use this folder as well.
    static const fs::path dir = [&] {
        fs::path mine = base / fmt::format("{}{}", kTestbedPrefix, ::getpid());
        std::optional<std::string> before;
        if (const char* t = std::getenv("TMPDIR")) before = t;
        ::setenv("TMPDIR", mine.c_str(), 1);
        (void)g_get_tmp_dir();
        if (before) ::setenv("TMPDIR", before->c_str(), 1);
        else ::unsetenv("TMPDIR");
        return mine;
    }();
    std::error_code ec;
    // Done on each call and not just the first, because the destructor of the last testbed removes
    // the folder.
    fs::create_directories(dir, ec);
    return dir;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed, so a second call does nothing. The destructor relies on this
    // for nodes that takeDown() has already closed.
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------- the kernel

// One /dev/hidrawN of the machine, kept across plugs.
struct HidrawNode {
    std::string path;  // "/dev/hidraw3"
    std::string name;  // "hidraw3"
    // Made at the first plug and used for later ones too. The reference held here is released by
    // the destructor of KernelImpl after the testbed is gone.
    UMockdevIoctlBase* handler = nullptr;
    // One thread per node, started by node() and running until the machine ends, whether a sensor
    // is plugged in or not.
    std::thread pump;

    // Guards the fields below, which the kernel thread, the pump, umockdev's worker and the test's
    // own thread use.
    std::mutex m;
    std::condition_variable cv;  // a device handle to read came, or the pump is to stop
    bool up = false;
    uint64_t gen = 0;  // counts the plugs; files opened in an earlier one are dead
    int master = -1;   // the pseudo-terminal: reports for the program go in here
    int slave = -1;    // the testbed's own end, to drop what nobody took
    // The device number of the pseudo-terminal. takeDown() finds the node's entry in .ptymap by
    // it.
    dev_t rdev = 0;
    // Shared, so that pump() and onWrite() can go on using their copy without the lock while
    // takeDown() lets go of this one.
    std::shared_ptr<link::HidDevice> dev;  // the device's side, on the bus
    link::DeviceInfo info;
    std::string usbName;                 // "1-3.2.4"
    std::vector<std::string> sysDirs;    // added for this plug, top first
    std::map<UMockdevIoctlClient*, uint64_t> clients;  // open files and the plug they belong to

    // Call it with m held. A file opened before an unplug stays dead after the sensor is plugged
    // in again: it is entered with plug 1, say, while gen is then 2.
    bool alive(UMockdevIoctlClient* c) const {
        auto it = clients.find(c);
        return up && it != clients.end() && it->second == gen;
    }
};

// Plugs on the bus are queued by its watcher and carried out one at a time by the kernel thread,
// which makes or removes the sysfs entries and the node. Each node's pump carries input reports to
// the program, and umockdev's worker thread brings its ioctls and writes to the static handlers.
// Locks nest in the order nodesM_, sysM_, then a node's m; evM_ is held alone. Keep that order in
// new code, or two threads can block each other.
class KernelImpl {
public:
    KernelImpl(const std::string& scenario);
    ~KernelImpl();

    sim::VirtualBus& bus() { return *bus_; }
    Error failEnumeration(const std::string& port);
    // Waits until the queued plugs and unplugs have been carried out.
    void settle();
    std::string usbDeviceOf(const std::string& path);
    fs::path root() const { return root_; }
    std::string stateDir() const { return (root_ / "sim-state").string(); }

private:
    // ---- sysfs
    // These run with sysM_ held.
    Error ensureBus(unsigned bus);
    // Makes the hub when it is not there yet: as the bus has it, else a plain
    // one with port `port` at least.
    Error ensureHub(const PortPath& hub, uint32_t port);
    Error addHub(const sim::HubInfo& hub);
    Error add(const Record& r);
    Error add(const std::string& records);
    void addPorts(const PortPath& hub, const std::string& sysPath, unsigned ports);
    void setPortState(const PortPath& dev, const char* state);
    void remove(const std::string& sysPath);

    // ---- hidraw nodes
    HidrawNode& node(const std::string& path);
    void pump(HidrawNode& n);
    void bringUp(const std::string& path);
    void takeDown(const std::string& path);
    void kernelLoop();

    // The last argument of these four is the HidrawNode given when the signal was connected, not
    // the KernelImpl.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self);
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self);
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self);
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self);

    fs::path parent_;
    UMockdevTestbed* tb_ = nullptr;
    fs::path root_;
    std::unique_ptr<sim::VirtualBus> bus_;

    std::mutex sysM_;  // guards the sysfs model and umockdev's testbed
    // Hubs by their sysfs name, such as usb1 or 1-3. Sensors are not entered here, and hubs stay
    // until the machine ends.
    std::map<std::string, UsbNode> usb_;
    // The last device number given out on each bus. It just rises, so a sensor that is plugged in
    // again gets a new one.
    std::map<unsigned, unsigned> devnums_;
    // The last part of the HID device's name, counted over the whole machine, so that each plug
    // gets a name of its own.
    unsigned hidIndex_ = 0;

    std::mutex nodesM_;
    // Held by pointer, because the pump threads and the signal handlers keep the address of their
    // node. Entries are not removed before the destructor.
    std::map<std::string, std::unique_ptr<HidrawNode>> nodes_;
    // Atomic, since the destructor sets it without holding the lock of any node.
    std::atomic<bool> stopping_{false};

    std::mutex evM_;
    std::condition_variable evCv_;
    // The path and whether it was plugged in (true) or unplugged (false), oldest first.
    std::deque<std::pair<std::string, bool>> events_;
    // True while an event is taken from the queue but not finished. Without it settle() would
    // return on an empty queue while the node is still being made.
    bool busy_ = false;
    bool stop_ = false;
    std::thread kernel_;
};

// The order matters: the temporary folder is settled before umockdev makes its testbed, and the
// watcher and the kernel thread are in place before the scenario plugs in its sensors. A bad
// scenario is a test failure, but the machine still stands, just without what could not be
// started.
KernelImpl::KernelImpl(const std::string& scenario) : parent_(testbedParent()) {
    tb_ = umockdev_testbed_new();
    g_autofree char* r = umockdev_testbed_get_root_dir(tb_);
    root_ = r;
    if (root_.parent_path() != parent_)
        ADD_FAILURE() << "testbed " << root_ << " is not in " << parent_ << ": GLib read TMPDIR before";
    std::error_code ec;
    fs::create_directories(stateDir(), ec);
    bus_ = std::make_unique<sim::VirtualBus>();

    {
        // Bus 1 is there in an empty scenario too; other buses come with the first device on them.
        std::lock_guard lk(sysM_);
        if (Error e = ensureBus(1)) ADD_FAILURE() << e.message();
    }

    // The callback just queues the event. The work needs the bus again, in bringUp(), and is left
    // to the kernel thread.
    bus_->watch([this](const std::string& path, bool plugged) {
        {
            std::lock_guard lk(evM_);
            events_.emplace_back(path, plugged);
        }
        evCv_.notify_all();
    });
    kernel_ = std::thread([this] { kernelLoop(); });

    if (!scenario.empty()) {
        auto sc = sim::parseScenario(scenario, "scenario");
        if (!sc) {
            ADD_FAILURE() << sc.error().message();
        } else if (Error e = sim::startScenario(*bus_, *sc, stateDir())) {
            ADD_FAILURE() << e.message();
        }
    }
    // When the constructor returns, the nodes of the sensors must be there, as a test may start
    // the program at once.
    settle();
    // The hubs with nothing plugged in yet.
    std::lock_guard lk(sysM_);
    for (const auto& h : bus_->hubs()) {
        auto pp = PortPath::parse(h.port);
        // The hub is one the bus knows, so its own port count is used and the 0 given here has no
        // effect.
        if (Error e = pp ? ensureHub(*pp, 0) : errorf("testbed: hub port \"{}\"", h.port)) ADD_FAILURE() << e.message();
    }
}

// Taken apart against the flow of data: first the kernel thread, so that no node changes any more,
// then the pumps, the bus, the pseudo-terminals, umockdev's testbed and at last the handlers.
// Events still in the queue are dropped.
KernelImpl::~KernelImpl() {
    {
        std::lock_guard lk(evM_);
        stop_ = true;
    }
    evCv_.notify_all();
    if (kernel_.joinable()) kernel_.join();
    bus_->watch(nullptr);
    // Set before the device handles are dropped. A pump that misses the wake-up still sees it
    // within its waiting time of 50 ms or its read of 20 ms.
    stopping_ = true;
    for (auto& [path, n] : nodes_) {
        {
            std::lock_guard lk(n->m);
            n->dev.reset();
        }
        n->cv.notify_all();
        if (n->pump.joinable()) n->pump.join();
    }
    bus_.reset();
    for (auto& [path, n] : nodes_) {
        // After the pumps have ended, since they write to the master; a closed number could
        // already belong to another file.
        closeFd(n->master);
        closeFd(n->slave);
    }
    // The testbed's worker thread ends here and its folder goes; the handlers'
    // user data (the nodes) outlive it.
    g_object_unref(tb_);
    for (auto& [path, n] : nodes_)
        if (n->handler) g_object_unref(n->handler);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove(parent_, ec);  // only when no other testbed of this process is left
}

// ---------------------------------------------------------------- sysfs

Error KernelImpl::add(const std::string& records) {
    g_autoptr(GError) err = nullptr;
    // Takes one record or several in a string. umockdev's own message goes into the error, as it
    // tells which part it did not accept.
    if (!umockdev_testbed_add_from_string(tb_, records.c_str(), &err))
        return errorf("testbed: {}", err ? err->message : "records not taken");
    return {};
}

Error KernelImpl::add(const Record& r) { return add(r.str()); }

void KernelImpl::remove(const std::string& sysPath) {
    // The one place where umockdev wants the path with /sys in front; the records are written
    // without it.
    umockdev_testbed_remove_device(tb_, ("/sys" + sysPath).c_str());
}

// The port devices of a hub under its interface, each with its state.
void KernelImpl::addPorts(const PortPath& hub, const std::string& sysPath, unsigned ports) {
    // The sysPath starts with a slash, so it is joined to "sys" as text. Appended as a path of its
    // own it would count as absolute and replace root_.
    const fs::path iface = root_ / ("sys" + sysPath) / hubInterface(hub);
    // USB ports count from 1. The port folders are plain files and not records, so umockdev does
    // not hear of them as devices.
    for (unsigned p = 1; p <= ports; ++p) {
        const fs::path dir = iface / fmt::format("{}-port{}", hub.name(), p);
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir / "state") << "not attached\n";
        std::ofstream(dir / "connect_type") << "hotplug\n";
        std::ofstream(dir / "uevent") << "DEVTYPE=usb_port\n";
    }
}

void KernelImpl::setPortState(const PortPath& dev, const char* state) {
    const PortPath hub = dev.parent();
    auto it = usb_.find(hub.name());
    // A hub that was never made has no port files, so there is nothing to write to.
    if (it == usb_.end()) return;
    const fs::path file = root_ / ("sys" + it->second.sysPath) / hubInterface(hub) /
                          fmt::format("{}-port{}", hub.name(), dev.number()) / "state";
    std::ofstream(file) << state << "\n";
}

Error KernelImpl::ensureBus(unsigned bus) {
    const PortPath root{bus, ""};
    // May be called for each device on the bus; just the first call does anything.
    if (usb_.count(root.name())) return {};
    // No hub at all means that this is the first bus, so the controller above it has to be added
    // first. Later buses find it there.
    if (usb_.empty()) {
        Record pci(kPciPath);
        pci.prop("SUBSYSTEM", "pci").prop("DRIVER", "xhci_hcd").prop("PCI_CLASS", "C0330").prop("PCI_ID", "8086:A36D");
        pci.attr("vendor", "0x8086").attr("device", "0xa36d").attr("class", "0x0c0330");
        if (Error e = add(pci)) return e;
    }
    const std::string sysPath = fmt::format("{}/{}", kPciPath, root.name());
    // The root hub takes number 1, because the counter starts at 0 and devices ask for a number
    // just after their hub has been made.
    const unsigned devnum = ++devnums_[bus];
    Record r(sysPath);
    r.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_device").prop("DRIVER", "usb");
    r.prop("PRODUCT", "1d6b/2/601").prop("TYPE", "9/0/1");
    r.prop("BUSNUM", fmt::format("{:03}", bus)).prop("DEVNUM", fmt::format("{:03}", devnum));
    r.attr("busnum", std::to_string(bus)).attr("devnum", std::to_string(devnum)).attr("devpath", "0");
    r.attr("idVendor", "1d6b").attr("idProduct", "0002").attr("bcdDevice", "0601");
    r.attr("bDeviceClass", "09").attr("bDeviceSubClass", "00").attr("bDeviceProtocol", "01");
    // The blank before some of the numbers belongs to the value: the kernel prints these
    // attributes two characters wide.
    r.attr("bNumInterfaces", " 1").attr("bConfigurationValue", "1").attr("bMaxPacketSize0", "64");
    r.attr("maxchild", std::to_string(kRootPorts)).attr("speed", "480").attr("version", " 2.00");
    r.attr("removable", "unknown").attr("authorized", "1");
    r.text("manufacturer", "Linux 6.1.0 xhci-hcd").text("product", "xHCI Host Controller").text("serial", kPciName);
    Record i(sysPath + "/" + hubInterface(root));
    i.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_interface").prop("DRIVER", "hub").prop("INTERFACE", "9/0/0");
    i.attr("bInterfaceNumber", "00").attr("bInterfaceClass", "09").attr("bInterfaceSubClass", "00");
    i.attr("bInterfaceProtocol", "00").attr("bNumEndpoints", "01").attr("bAlternateSetting", " 0");
    // The device comes before its interface, since the interface lies in the device's folder.
    if (Error e = add(r.str() + i.str())) return e;
    addPorts(root, sysPath, kRootPorts);
    // Entered last, so that a bus whose records were not accepted is not taken for a finished one.
    usb_[root.name()] = UsbNode{sysPath, bus, kRootPorts};
    return {};
}

// Works upwards together with addHub(). For a sensor at 1-3.2.4 the call for 1-3.2 needs 1-3,
// which needs the root hub of bus 1; then the folders are made from the top down.
Error KernelImpl::ensureHub(const PortPath& hub, uint32_t port) {
    if (hub.root()) return ensureBus(hub.bus);
    if (usb_.count(hub.name())) return {};
    // A hub of the scenario comes first, with its own serial, ids and port count.
    for (const auto& h : bus_->hubs())
        if (h.port == hub.port) return addHub(h);
    sim::HubInfo plain;
    plain.port = hub.port;
    // At least four ports, or as many as the first device needs: port 2 gives 4 ports, port 7
    // gives 7. The count is fixed from then on, so a later device on a higher port is an error.
    plain.ports = static_cast<uint8_t>(std::max<uint32_t>(4, port));
    return addHub(plain);
}

Error KernelImpl::addHub(const sim::HubInfo& hub) {
    auto pp = PortPath::parse(hub.port);
    if (!pp) return errorf("testbed: hub port \"{}\" is not a port path such as 1-3.2", hub.port);
    if (hub.ports < 1) return errorf("testbed: hub {} without ports", hub.port);
    const PortPath up = pp->parent();
    // Before anything is read from usb_, since this call puts the hub above in there; the at()
    // below relies on it.
    if (Error e = ensureHub(up, pp->number())) return e;
    const UsbNode& parent = usb_.at(up.name());
    // Catches a scenario that puts a hub on a port its parent does not have, such as port 5 of a
    // hub with 4.
    if (pp->number() > parent.ports) return errorf("testbed: {} has no port {}", up.name(), pp->number());
    const std::string sysPath = parent.sysPath + "/" + hub.port;
    const unsigned devnum = ++devnums_[pp->bus];
    Record r(sysPath);
    r.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_device").prop("DRIVER", "usb");
    r.prop("PRODUCT", fmt::format("{:x}/{:x}/b3b", hub.vendorId, hub.productId)).prop("TYPE", "9/0/1");
    r.prop("BUSNUM", fmt::format("{:03}", pp->bus)).prop("DEVNUM", fmt::format("{:03}", devnum));
    r.attr("busnum", std::to_string(pp->bus)).attr("devnum", std::to_string(devnum)).attr("devpath", pp->devpath());
    r.attr("idVendor", fmt::format("{:04x}", hub.vendorId)).attr("idProduct", fmt::format("{:04x}", hub.productId));
    r.attr("bcdDevice", "0b3b").attr("bDeviceClass", "09").attr("bDeviceSubClass", "00").attr("bDeviceProtocol", "02");
    r.attr("bNumInterfaces", " 1").attr("bConfigurationValue", "1").attr("bMaxPacketSize0", "64");
    r.attr("maxchild", std::to_string(hub.ports)).attr("speed", "480").attr("version", " 2.00");
    r.attr("removable", "unknown").attr("authorized", "1").link("port", portLink(*pp));
    r.text("product", "USB 2.0 Hub");
    // A hub without a serial gets no such file at all, which is different from an empty one.
    if (!hub.serial.empty()) r.text("serial", hub.serial);
    Record i(sysPath + "/" + hubInterface(*pp));
    i.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_interface").prop("DRIVER", "hub").prop("INTERFACE", "9/0/0");
    i.attr("bInterfaceNumber", "00").attr("bInterfaceClass", "09").attr("bInterfaceSubClass", "00");
    i.attr("bInterfaceProtocol", "00").attr("bNumEndpoints", "01").attr("bAlternateSetting", " 0");
    if (Error e = add(r.str() + i.str())) return e;
    addPorts(*pp, sysPath, hub.ports);
    // The state belongs to the port of the hub above, not to this hub's own ports, which
    // addPorts() has just set to "not attached".
    setPortState(*pp, "configured");
    usb_[hub.port] = UsbNode{sysPath, pp->bus, hub.ports};
    return {};
}

Error KernelImpl::failEnumeration(const std::string& port) {
    std::lock_guard lk(sysM_);
    auto pp = PortPath::parse(port);
    if (!pp) return errorf("testbed: \"{}\" is not a port path such as 1-4", port);
    // A working hub and a failed device cannot share a port.
    if (usb_.count(port)) return errorf("testbed: a hub is plugged in at {}", port);
    if (Error e = ensureHub(pp->parent(), pp->number())) return e;
    // The port says that something is plugged in, but there is no device folder for it. This is
    // what the program has to report as a failed enumeration.
    setPortState(*pp, "default");
    return {};
}

// ---------------------------------------------------------------- hidraw nodes

HidrawNode& KernelImpl::node(const std::string& path) {
    std::lock_guard lk(nodesM_);
    // The first plug makes the node; later ones get the same one back, with its handler and its
    // pump.
    auto& slot = nodes_[path];
    if (slot) return *slot;
    slot = std::make_unique<HidrawNode>();
    HidrawNode& n = *slot;
    n.path = path;
    n.name = path.substr(path.rfind('/') + 1);
    n.handler = umockdev_ioctl_base_new();
    // The signals are connected before the handler is attached below, so that no client can come
    // in unheard.
    g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(onIoctl), &n);
    g_signal_connect(n.handler, "handle-write", G_CALLBACK(onWrite), &n);
    g_signal_connect(n.handler, "client-connected", G_CALLBACK(onConnected), &n);
    g_signal_connect(n.handler, "client-vanished", G_CALLBACK(onVanished), &n);
    g_autoptr(GError) err = nullptr;
    {
        std::lock_guard slk(sysM_);
        if (!umockdev_testbed_attach_ioctl(tb_, path.c_str(), n.handler, &err))
            ADD_FAILURE() << "attach " << path << ": " << (err ? err->message : "?");
    }
    // Last, when the node is complete. The reference stays valid because the map holds the node by
    // pointer.
    n.pump = std::thread([this, &n] { pump(n); });
    return n;
}

// Carries the device's input reports into the pseudo-terminal, one 64-byte
// report per read of the program.
void KernelImpl::pump(HidrawNode& n) {
    std::unique_lock lk(n.m);
    for (;;) {
        if (stopping_) return;
        if (!n.dev) {
            // Waits with a limit, because stopping_ can be set between the check above and this
            // wait without a wake-up reaching it.
            n.cv.wait_for(lk, 50ms);
            continue;
        }
        // Copies are taken so that the read can run without the lock. Held through the read, the
        // lock would keep ioctls, writes and an unplug waiting for up to 20 ms each time.
        auto dev = n.dev;
        const uint64_t gen = n.gen;
        lk.unlock();
        std::array<uint8_t, kReportSize> buf{};
        auto got = dev->read(buf, 20);
        lk.lock();
        if (!got) {
            // The handle is dropped just when it is still the one that failed. A new plug may have
            // put another one there during the read.
            if (n.dev == dev) n.dev.reset();  // it left the bus; the kernel thread takes the node down
            continue;
        }
        // Nothing came in time, or the sensor was unplugged or plugged in again during the read. A
        // report of the earlier plug must not reach files opened on the new one.
        if (*got == 0 || !n.up || n.gen != gen || n.master < 0) continue;
        // A report nobody reads in time is dropped, as hidraw drops it when its
        // queue is full; the pseudo-terminal holds about as many.
        ssize_t w = ::write(n.master, buf.data(), buf.size());
        (void)w;
    }
}

// Runs on the kernel thread. The pseudo-terminal comes first, because its device number goes into
// the sysfs records; then the node's fields, the records and at last the link in /dev. A program
// that finds the link thus finds the rest ready.
void KernelImpl::bringUp(const std::string& path) {
    static const std::regex nodeName("/dev/hidraw[0-9]+");
    if (!std::regex_match(path, nodeName)) {
        ADD_FAILURE() << "testbed: sensor path " << path << " is not /dev/hidrawN";
        return;
    }
    HidrawNode& n = node(path);
    std::optional<sim::PortInfo> port;
    for (auto& p : bus_->ports())
        if (p.path == path) port = p;
    // The sensor left the bus before this event had its turn. Nothing has been made yet, and the
    // unplug event that follows finds nothing to take down.
    if (!port) return;
    auto pp = PortPath::parse(port->port);
    if (!pp) {
        ADD_FAILURE() << "testbed: sensor " << path << " has no port path such as 1-3.2.4 (\"" << port->port << "\")";
        return;
    }
    // A plug on a node still up starts from a clean state. The field is read without the lock, as
    // it is written just by this thread.
    if (n.up) takeDown(path);

    int master = -1, slave = -1;
    char pts[64] = {0};
    if (::openpty(&master, &slave, pts, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return;
    }
    // Raw mode, since reports are binary. In the usual terminal mode some bytes would be changed
    // or taken for control characters, and a read would wait for a line end.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    struct stat st{};
    ::fstat(slave, &st);
    // The program must not inherit them: an unplug closes the last master.
    for (int fd : {master, slave}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    auto dev = bus_->openPath(path);  // fails when it left again meanwhile: its unplug follows
    const link::DeviceInfo& info = port->info;

    // Held to the end, so that the hub, the records and the port state change as one step for
    // failEnumeration().
    std::lock_guard slk(sysM_);
    if (Error e = ensureHub(pp->parent(), pp->number())) {
        // From here to the point where the node takes them over, each way out has to close both
        // ends itself.
        ADD_FAILURE() << e.message();
        ::close(master);
        ::close(slave);
        return;
    }
    const UsbNode& hub = usb_.at(pp->parent().name());
    if (pp->number() > hub.ports) {
        ADD_FAILURE() << "testbed: " << pp->parent().name() << " has no port " << pp->number();
        ::close(master);
        ::close(slave);
        return;
    }
    const std::string usbName = pp->name();
    const unsigned devnum = ++devnums_[pp->bus];
    const std::string usbPath = hub.sysPath + "/" + usbName;
    const std::string ifPath = fmt::format("{}/{}:1.{}", usbPath, usbName, info.Interface);
    // Bus type 3, both ids in hex and the running number, as the kernel names HID devices. The
    // name changes with each plug even when the port stays the same.
    const std::string hidName = fmt::format("{:04X}:{:04X}:{:04X}.{:04X}", 3, info.VendorID, info.ProductID, ++hidIndex_);
    const std::string hidPath = ifPath + "/" + hidName;
    const std::string rawPath = hidPath + "/hidraw/" + n.name;
    const std::string release = fmt::format("{:04x}", info.Release);

    // Four records follow from the top down: the USB device, its interface, the HID device and the
    // hidraw node.
    Record u(usbPath);
    u.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_device").prop("DRIVER", "usb");
    u.prop("PRODUCT", fmt::format("{:x}/{:x}/{:x}", info.VendorID, info.ProductID, info.Release)).prop("TYPE", "0/0/0");
    u.prop("BUSNUM", fmt::format("{:03}", pp->bus)).prop("DEVNUM", fmt::format("{:03}", devnum));
    u.attr("busnum", std::to_string(pp->bus)).attr("devnum", std::to_string(devnum)).attr("devpath", pp->devpath());
    u.attr("idVendor", fmt::format("{:04x}", info.VendorID)).attr("idProduct", fmt::format("{:04x}", info.ProductID));
    u.attr("bcdDevice", release).attr("bDeviceClass", "00").attr("bDeviceSubClass", "00").attr("bDeviceProtocol", "00");
    u.attr("bNumInterfaces", " 1").attr("bConfigurationValue", "1").attr("bMaxPacketSize0", "64");
    u.attr("maxchild", "0").attr("speed", "12").attr("version", " 2.00");
    u.attr("removable", "removable").attr("authorized", "1").link("port", portLink(*pp));
    // Strings the device does not have leave no file behind, so the program meets a missing
    // attribute and not an empty one.
    if (!info.Manufacturer.empty()) u.text("manufacturer", info.Manufacturer);
    if (!info.Product.empty()) u.text("product", info.Product);
    if (!info.Serial.empty()) u.text("serial", info.Serial);
    Record i(ifPath);
    i.prop("SUBSYSTEM", "usb").prop("DEVTYPE", "usb_interface").prop("DRIVER", "usbhid").prop("INTERFACE", "3/0/0");
    i.prop("PRODUCT", fmt::format("{:x}/{:x}/{:x}", info.VendorID, info.ProductID, info.Release));
    i.attr("bInterfaceNumber", fmt::format("{:02x}", info.Interface)).attr("bAlternateSetting", " 0");
    i.attr("bInterfaceClass", "03").attr("bInterfaceSubClass", "00").attr("bInterfaceProtocol", "00");
    i.attr("bNumEndpoints", "02");
    std::string hidName2 = info.Manufacturer.empty() ? info.Product : info.Manufacturer + " " + info.Product;
    Record h(hidPath);
    h.prop("SUBSYSTEM", "hid").prop("DRIVER", "hid-generic");
    h.prop("HID_ID", fmt::format("0003:{:08X}:{:08X}", info.VendorID, info.ProductID));
    h.prop("HID_NAME", hidName2);
    // For a sensor at 1-3.2.4 with interface 0 this is usb-0000:00:14.0-3.2.4/input0. The ioctl
    // for the same text in onIoctl() must give the same.
    h.prop("HID_PHYS", fmt::format("usb-{}-{}/input{}", kPciName, pp->devpath(), info.Interface));
    h.prop("HID_UNIQ", info.Serial);
    h.prop("MODALIAS", fmt::format("hid:b0003g0001v{:08X}p{:08X}", info.VendorID, info.ProductID));
    // Given with its length and without an added newline, since the descriptor contains zero bytes
    // and a further byte would change it.
    h.bytes("report_descriptor", std::string_view(reinterpret_cast<const char*>(kReportDescriptor.data()),
                                                  kReportDescriptor.size()));
    Record raw(rawPath);
    raw.prop("SUBSYSTEM", "hidraw").prop("DEVNAME", path);
    // The numbers of the pseudo-terminal that the node links to, so the device number of the
    // opened file leads back to this record.
    raw.prop("MAJOR", std::to_string(major(st.st_rdev))).prop("MINOR", std::to_string(minor(st.st_rdev)));
    raw.attr("dev", fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)));
    // Three steps up from the hidrawN folder is the interface's folder, and the HID device lies in
    // there.
    raw.link("device", "../../../" + hidName);

    {
        std::lock_guard lk(n.m);
        n.up = true;
        // Makes files that are still open from an earlier plug dead for good, even though the path
        // is the same.
        ++n.gen;
        n.master = master;
        n.slave = slave;
        n.rdev = st.st_rdev;
        // Null when the sensor has left again. The pump then waits, and writes are answered with
        // ENODEV until the unplug is carried out.
        n.dev = dev ? std::shared_ptr<link::HidDevice>(std::move(*dev)) : nullptr;
        n.info = info;
        n.usbName = usbName;
        n.sysDirs = {usbPath, ifPath, hidPath, rawPath};
    }
    n.cv.notify_all();
    if (Error e = add(u.str() + i.str() + h.str() + raw.str())) ADD_FAILURE() << e.message();
    setPortState(*pp, "configured");

    // The node: a link to the pseudo-terminal, which umockdev is told is no terminal.
    const fs::path devNode = root_ / "dev" / n.name;
    const fs::path ptyMap = root_ / "dev" / ".ptymap";
    std::string mapName = pts;
    // The entry is named after the terminal with its slashes replaced: /dev/pts/5 becomes
    // _dev_pts_5.
    std::replace(mapName.begin(), mapName.end(), '/', '_');
    std::error_code ec;
    fs::create_directories(ptyMap, ec);
    // A link left from before would make the next call fail, as create_symlink() does not replace
    // one.
    fs::remove(devNode, ec);
    fs::create_symlink(pts, devNode, ec);
    if (ec) ADD_FAILURE() << "node " << devNode << ": " << ec.message();
    // The link's target is no path but the device number as text, and takeDown() reads it back to
    // find the entry.
    fs::create_symlink(fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev)), ptyMap / mapName, ec);
}

void KernelImpl::takeDown(const std::string& path) {
    HidrawNode* np = nullptr;
    {
        std::lock_guard lk(nodesM_);
        auto it = nodes_.find(path);
        // The pointer stays good after the lock is released: nodes go in the destructor, which
        // first waits for this thread to end.
        if (it != nodes_.end()) np = it->second.get();
    }
    if (!np) return;
    HidrawNode& n = *np;
    std::vector<std::string> dirs;
    std::string usbName;
    dev_t rdev = 0;
    {
        std::lock_guard lk(n.m);
        // An unplug may come for a node that was never brought up, for example when its plug
        // failed.
        if (!n.up) return;
        n.up = false;
        n.dev.reset();
        // Open files hang up: poll reports the loss, reads fail.
        closeFd(n.master);
        closeFd(n.slave);
        // Taken out under the node's lock and used after it. sysM_ comes before a node's lock, so
        // it must not be taken in here.
        dirs = std::move(n.sysDirs);
        usbName = n.usbName;
        rdev = n.rdev;
    }
    std::error_code ec;
    fs::remove(root_ / "dev" / n.name, ec);
    const fs::path ptyMap = root_ / "dev" / ".ptymap";
    for (fs::directory_iterator it(ptyMap, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rec;
        // The node does not keep the terminal's name, so its entry is found by the device number
        // that it holds.
        if (fs::read_symlink(it->path(), rec).string() == fmt::format("{}:{}", major(rdev), minor(rdev)))
            fs::remove(it->path(), rec);
    }
    std::lock_guard slk(sysM_);
    // From the bottom up, the hidraw entry first and the USB device last, so that no folder goes
    // before what lies in it.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) remove(*it);
    // Just the port changes. The hub stays, also one that was made for this sensor alone.
    if (auto pp = PortPath::parse(usbName)) setPortState(*pp, "not attached");
}

void KernelImpl::kernelLoop() {
    std::unique_lock lk(evM_);
    for (;;) {
        evCv_.wait(lk, [&] { return stop_ || !events_.empty(); });
        if (stop_) return;
        // A copy, because the entry is removed from the queue on the next line.
        auto [path, plugged] = events_.front();
        events_.pop_front();
        // Set in the same locked step as the removal above, so settle() cannot see an empty queue
        // with the work still to come.
        busy_ = true;
        // The work runs without the lock, so the bus can report further plugs in the meantime;
        // they are carried out afterwards in their order.
        lk.unlock();
        if (plugged) bringUp(path);
        else takeDown(path);
        lk.lock();
        busy_ = false;
        // Wakes settle(), which waits on the same condition variable as this loop.
        evCv_.notify_all();
    }
}

void KernelImpl::settle() {
    std::unique_lock lk(evM_);
    evCv_.wait(lk, [&] { return stop_ || (events_.empty() && !busy_); });
}

std::string KernelImpl::usbDeviceOf(const std::string& path) {
    std::lock_guard lk(nodesM_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return {};
    std::lock_guard nlk(it->second->m);
    // An unplugged node keeps its old place in usbName, so the answer depends on up. A path that
    // was never plugged in gives the same empty string.
    return it->second->up ? it->second->usbName : std::string();
}

// ---------------------------------------------------------------- umockdev's worker thread

void KernelImpl::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    auto& n = *static_cast<HidrawNode*>(self);
    std::lock_guard lk(n.m);
    // A file opened while the node is down gets 0. The first plug counts as 1, so such a file
    // never becomes alive.
    n.clients[c] = n.up ? n.gen : 0;
    // A new open file gets only reports that arrive from now on.
    if (n.up && n.slave >= 0) {
        // What was written to the master is read back at the testbed's own end. That end does not
        // block, so the loop stops as soon as the terminal is empty.
        std::array<uint8_t, 512> drop;
        while (::read(n.slave, drop.data(), drop.size()) > 0) {
        }
    }
}

void KernelImpl::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    auto& n = *static_cast<HidrawNode*>(self);
    std::lock_guard lk(n.m);
    // A later client may get the same address, and must not take over the plug number of this one.
    n.clients.erase(c);
}

// Each way through completes the request exactly once and returns TRUE, which tells umockdev that
// it has been dealt with. The node's lock is held throughout, so the strings cannot change during
// an answer.
gboolean KernelImpl::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    auto& n = *static_cast<HidrawNode*>(self);
    std::lock_guard lk(n.m);
    if (!n.alive(c)) {
        // The error a program gets from the kernel for a hidraw device that is gone.
        umockdev_ioctl_client_complete(c, -1, ENODEV);
        return TRUE;
    }
    const gulong req = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    // Fills the caller's buffer of `size` bytes; false when it cannot be reached.
    auto answer = [&](const void* data, size_t size) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        if (!d) return false;
        std::memcpy(d->data, data, size);
        g_object_unref(d);
        return true;
    };
    // Variable-length requests carry the caller's buffer size.
    auto text = [&](const std::string& s) {
        const size_t len = _IOC_SIZE(req);
        // Leaves room for the closing zero. With a buffer of 8 bytes "4401" gives 5 bytes; with
        // one of 4 it is cut to "440" and the zero. A size of 0 copies nothing.
        std::string out = s.substr(0, len > 0 ? len - 1 : 0);
        out.resize(std::min(len, out.size() + 1), '\0');
        if (!answer(out.data(), out.size())) return umockdev_ioctl_client_complete(c, -1, EFAULT);
        // The result is the number of bytes copied, with the closing zero counted.
        umockdev_ioctl_client_complete(c, static_cast<glong>(out.size()), 0);
    };
    // The caller's buffer size is part of the request code, so the three text requests below are
    // recognised by type, direction and number. The fixed-size ones are compared as a whole.
    const auto nr = _IOC_NR(req);
    if (req == HIDIOCGRDESCSIZE) {
        int size = static_cast<int>(kReportDescriptor.size());
        bool ok = answer(&size, sizeof size);
        umockdev_ioctl_client_complete(c, ok ? 0 : -1, ok ? 0 : EFAULT);
    } else if (req == HIDIOCGRDESC) {
        hidraw_report_descriptor rd{};
        rd.size = kReportDescriptor.size();
        std::memcpy(rd.value, kReportDescriptor.data(), kReportDescriptor.size());
        bool ok = answer(&rd, sizeof rd);
        umockdev_ioctl_client_complete(c, ok ? 0 : -1, ok ? 0 : EFAULT);
    } else if (req == HIDIOCGRAWINFO) {
        hidraw_devinfo di{};
        di.bustype = 3;  // BUS_USB
        // The fields are signed, so an id above 0x7FFF keeps its bits but reads as a negative
        // number.
        di.vendor = static_cast<__s16>(n.info.VendorID);
        di.product = static_cast<__s16>(n.info.ProductID);
        bool ok = answer(&di, sizeof di);
        umockdev_ioctl_client_complete(c, ok ? 0 : -1, ok ? 0 : EFAULT);
    } else if (_IOC_TYPE(req) == 'H' && _IOC_DIR(req) == _IOC_READ && nr == 0x04) {
        text(n.info.Manufacturer.empty() ? n.info.Product : n.info.Manufacturer + " " + n.info.Product);
    } else if (_IOC_TYPE(req) == 'H' && _IOC_DIR(req) == _IOC_READ && nr == 0x05) {
        // Cuts the bus number off the port path: 1-3.2.4 becomes 3.2.4.
        text(fmt::format("usb-{}-{}/input{}", kPciName, n.usbName.substr(n.usbName.find('-') + 1), n.info.Interface));
    } else if (_IOC_TYPE(req) == 'H' && _IOC_DIR(req) == _IOC_READ && nr == 0x08) {
        text(n.info.Serial);
    } else {
        // The usual answer to an ioctl that a device does not know.
        umockdev_ioctl_client_complete(c, -1, ENOTTY);
    }
    return TRUE;
}

gboolean KernelImpl::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    auto& n = *static_cast<HidrawNode*>(self);
    std::shared_ptr<link::HidDevice> dev;
    {
        std::lock_guard lk(n.m);
        // The handle is copied under the lock and used after it, so a slow write does not hold up
        // the pump or an unplug. An unplug in between makes the write itself fail.
        if (n.alive(c)) dev = n.dev;
    }
    if (!dev) {
        umockdev_ioctl_client_complete(c, -1, ENODEV);
        return TRUE;
    }
    // The data goes with complete(): copy it first.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
    Error e = dev->write(report);
    if (!e) {
        // The whole length counts as written; there are no partial writes.
        umockdev_ioctl_client_complete(c, static_cast<glong>(report.size()), 0);
    } else {
        // The loss of the sensor is told from other failures by the text of the error, so a change
        // of that text would turn an unplug into EINVAL.
        umockdev_ioctl_client_complete(c, -1, e.message() == sim::kDisconnectedText ? ENODEV : EINVAL);
    }
    return TRUE;
}

// ---------------------------------------------------------------- HidrawTestbed

HidrawTestbed::HidrawTestbed(const std::string& scenario) : k_(std::make_unique<KernelImpl>(scenario)) {}

// Defined here, where KernelImpl is a complete type, as the unique_ptr needs that to delete it.
HidrawTestbed::~HidrawTestbed() = default;

sim::VirtualBus& HidrawTestbed::bus() { return k_->bus(); }

std::shared_ptr<sim::SimSensor> HidrawTestbed::sensor(const std::string& path) {
    // Null when no device is at this path or when it is something other than a simulated sensor.
    return std::dynamic_pointer_cast<sim::SimSensor>(k_->bus().device(path));
}

Error HidrawTestbed::plug(const std::string& path) {
    Error e = k_->bus().plug(path);
    // Waits for the kernel thread, so that on return the node and its sysfs entries are there and
    // a program can be started at once.
    k_->settle();
    return e;
}

Error HidrawTestbed::unplug(const std::string& path) {
    Error e = k_->bus().unplug(path);
    // On return the node is gone and its open files are hung up, which lets a test measure time
    // from here.
    k_->settle();
    return e;
}

Error HidrawTestbed::plug(std::shared_ptr<sim::UsbFunction> dev, const std::string& path, const std::string& port) {
    Error e = k_->bus().plug(std::move(dev), path, port);
    k_->settle();
    return e;
}

Result<std::shared_ptr<sim::SimSensor>> HidrawTestbed::plug(sim::SensorConfig cfg, const std::string& path,
                                                           const std::string& port) {
    // Without a folder of its own the sensor keeps its state in the testbed, where it goes away
    // with it. A folder set by the caller is kept.
    if (cfg.stateDir.empty()) cfg.stateDir = k_->stateDir();
    auto s = sim::SimSensor::create(std::move(cfg));
    if (!s) return s.error();
    if (Error e = plug(*s, path, port)) return e;
    return *s;
}

void HidrawTestbed::settle() { k_->settle(); }

Error HidrawTestbed::failEnumeration(const std::string& port) { return k_->failEnumeration(port); }

std::string HidrawTestbed::usbDeviceOf(const std::string& path) { return k_->usbDeviceOf(path); }

fs::path HidrawTestbed::root() const { return k_->root(); }

std::string slurp(const std::filesystem::path& file) {
    // A file that cannot be opened gives an empty string and no error.
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ProcessResult HidrawTestbed::run(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    return run(std::move(o));
}

ProcessResult HidrawTestbed::run(ProcessOptions opts) const { return runProgram(ORVA_CMD_BIN, std::move(opts)); }

ProcessResult HidrawTestbed::runUnprivileged(std::vector<std::string> args) const {
    // The testbed's folders are private to the test's user, and umockdev's
    // preload talks to the test through the nodes' ioctl sockets, which it
    // must be able to connect to.
    std::error_code ec;
    // Goes up from the testbed to just below the temporary folder, because another user needs the
    // right to pass through each folder on the way. The second condition ends the loop at the root
    // should the temporary folder not be met.
    for (fs::path dir = root(); dir != fs::temp_directory_path() && dir.has_relative_path(); dir = dir.parent_path())
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code pec;
        // The type of the entry itself, without following links. The nodes are links, so the
        // access rights of their terminals stay as setNodeAccess() has set them.
        const auto type = it->symlink_status(pec).type();
        if (type == fs::file_type::directory)
            fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, pec);
        else if (type == fs::file_type::socket)
            fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add, pec);
    }
    ProcessOptions o;
    // setpriv changes the user first and then starts umockdev's wrapper, so both the wrapper and
    // the program run without privileges. The change itself needs a test that runs as root.
    o.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", UMOCKDEV_WRAPPER, ORVA_CMD_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["UMOCKDEV_DIR"] = root().string();
    o.env["NO_COLOR"] = std::string("1");
    // The test's home is not the user's.
    o.env["HOME"] = root().string();
    o.workDir = root().string();
    return runProcess(SETPRIV, o);
}

Error HidrawTestbed::setNodeAccess(const std::string& path, uint32_t mode, const std::string& owner,
                                   const std::string& group) {
    std::error_code ec;
    // The path is made relative first, as joining an absolute one would replace the testbed's root
    // and reach the real /dev.
    const fs::path pty = fs::read_symlink(root() / fs::path(path).relative_path(), ec);
    if (ec) return errorf("{}: {}", path, ec.message());
    const passwd* pw = ::getpwnam(owner.c_str());
    const struct group* gr = ::getgrnam(group.c_str());
    if (!pw || !gr) return errorf("no user {} or group {} on this machine", owner, group);
    // Changes the terminal behind the link, which is what an open checks. It holds until the next
    // plug, because that opens a new terminal.
    if (::chown(pty.c_str(), pw->pw_uid, gr->gr_gid) != 0 || ::chmod(pty.c_str(), mode) != 0)
        return errorf("{}: {}", pty.string(), std::strerror(errno));
    return {};
}

ProcessResult HidrawTestbed::runProgram(const std::string& program, ProcessOptions opts) const {
    // The wrapper is the process that is started, so the program goes in front as its first
    // argument and the program's own arguments follow.
    opts.args.insert(opts.args.begin(), program);
    // Tells the preloaded library which testbed to show as /sys and /dev. It is set after the
    // caller's options, so a value given there is replaced.
    opts.env["UMOCKDEV_DIR"] = k_->root().string();
    opts.env["NO_COLOR"] = std::string("1");
    return runProcess(UMOCKDEV_WRAPPER, opts);
}

}  // namespace orva::test
