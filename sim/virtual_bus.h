// The virtual USB bus: simulated HID devices behind the same interface as hidapi,
// with hot-plug at any moment, report latency and scripted link faults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "link/hid.h"

namespace orva::sim {

// Size of every input and output report of the sensors (without report number).
inline constexpr size_t kReportSize = 64;

// Output reports kept per path for written(), unless keepWritten says otherwise.
inline constexpr size_t kWrittenKept = 4096;

// The text of the HID library's error once a device has left the bus.
inline constexpr const char* kDisconnectedText = "hidapi: device disconnected";

// A device asking to leave the bus and come back (a restart): it drops off
// `offAfter` after its answer has reached the host and reappears, enumerated
// anew at the same path, `downFor` later.
struct Restart {
    Duration offAfter{};
    Duration downFor{};
};

// What a device does with one output report.
struct DeviceReply {
    std::optional<std::vector<uint8_t>> report;  // the input report it answers with; none = silence
    std::optional<Restart> restart;
};

// A USB HID device function that can sit on a port of the virtual bus. The bus
// calls it from the threads of the host's open devices and from its own timer
// thread, so implementations lock their own state.
class UsbFunction {
public:
    virtual ~UsbFunction() = default;
    // The device's identity as the host sees it now; the bus fills in Path.
    virtual link::DeviceInfo identity() const = 0;
    // Power comes on when the device is plugged in. A device that cannot start
    // (for example because its stored state is unreadable) stays off the bus.
    virtual Error powerUp() = 0;
    // Power goes off when the device is unplugged or restarts.
    virtual void powerDown() = 0;
    // One output report: kReportSize bytes, report number removed, zero padded.
    virtual DeviceReply handleReport(std::span<const uint8_t> report) = 0;
};

// One port of the bus as tests and the topology see it.
struct PortInfo {
    std::string path;       // HID device path ("/dev/hidraw3")
    std::string port;       // USB port path in the hub tree ("1-2.4")
    bool plugged = false;
    link::DeviceInfo info;  // the device's identity (Path filled in)
};

// An external USB hub on the virtual bus. Hubs stay plugged for the bus's life.
struct HubInfo {
    std::string port;            // USB port path where it is plugged ("1-2", "1-2.3")
    uint16_t vendorId = 0x05e3;  // a plain 4-port hub unless told otherwise
    uint16_t productId = 0x0610;
    uint8_t ports = 4;
    std::string serial;          // USB serial number; empty: the hub has none
};

// Whether `port` is a USB port path: bus number, "-", then port numbers joined
// by "." (every number from 1 to 255).
bool validPortPath(const std::string& port);
// Of a valid port path: the hub's port path ("1-2.3" -> "1-2"; empty for a port
// of a root hub), the bus ("1-2.3" -> 1) and the last port number (3).
std::string parentPort(const std::string& port);
int busOfPort(const std::string& port);
uint32_t portNumber(const std::string& port);

// Processor time the calling thread has taken so far (zero where the system
// keeps no such clock).
Duration threadCpu();

class BusCore;

// The simulated USB bus. Devices are kept per HID path: a device unplugged
// keeps its place and can be plugged in again. All operations are thread-safe.
// Devices opened by the host fail with kDisconnectedText once their device
// leaves the bus (also when it comes back: a new open is needed, as with hidraw).
class VirtualBus final : public link::HidApi {
public:
    VirtualBus();
    ~VirtualBus() override;  // stops the timer; every device leaves the bus
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // Puts `dev` at `path` (USB port `port`) and plugs it in. Fails when the
    // path holds another device or the device does not power up.
    Error plug(std::shared_ptr<UsbFunction> dev, const std::string& path, const std::string& port = "");
    // Puts `dev` at `path` without plugging it in (for a later plug(path)).
    Error place(std::shared_ptr<UsbFunction> dev, const std::string& path, const std::string& port = "");
    // Plugs in again the device last seen at `path`; no effect when it is in.
    Error plug(const std::string& path);
    // Pulls the device at `path` out; no effect when it is out.
    Error unplug(const std::string& path);
    bool plugged(const std::string& path) const;
    // Ports in enumeration order (the order in which paths first appeared).
    std::vector<PortInfo> ports() const;
    std::shared_ptr<UsbFunction> device(const std::string& path) const;

    // ---- Hub tree. Devices sit at the port paths of their ports; the hubs on
    // the way that were not added are plain 4-port hubs.
    // Plugs in a hub. Fails for a malformed port path, or one where a hub is.
    Error addHub(HubInfo hub);
    // Hubs in the order they were added.
    std::vector<HubInfo> hubs() const;
    // A port where a device is but did not come up (`status` as a hub reports
    // it: 2 enumeration failed, 3 general failure, 4 over-current, 5 not enough
    // power). Fails for a malformed port path.
    Error failPort(const std::string& port, uint32_t status);
    // Failed ports by port path.
    std::vector<std::pair<std::string, uint32_t>> failedPorts() const;

    // ---- The machine's side of the nodes: who may open them, and as whom the
    // program runs. Without a setting a node is the user's to open.
    // The node at `path` shows `access`; with `denied` opening it fails with
    // "Permission denied" (kept across plugs).
    Error setNodeAccess(const std::string& path, link::NodeAccess access, bool denied);
    void setUser(link::UserAccess user);
    // Other programs that have the node at `path` open (kept across plugs).
    Error setNodeHolders(const std::string& path, std::vector<link::NodeHolder> holders);

    // ---- Link behaviour per device path (kept across plugs).
    // Time from a device's answer to the moment the host can read it (default 1 ms).
    Error setLatency(const std::string& path, Duration d);
    // A jittery link: each request reaches the device, and each answer the
    // host, up to `d` later (drawn anew each time; 0 = off, the default).
    Error setJitter(const std::string& path, Duration d);
    // The next answer comes `extra` later than the latency.
    Error delayNextResponse(const std::string& path, Duration extra);
    // The next answer has byte `index` XORed with `mask` (index 3 is the first
    // data byte, or the checksum of an answer without data).
    Error corruptNextResponse(const std::string& path, size_t index = 3, uint8_t mask = 0x01);
    // The next `count` answers are lost on the way.
    Error dropNextResponses(const std::string& path, int count = 1);

    // Output reports the host wrote to `path` (report number removed, not
    // padded), oldest first; at most the last kWrittenKept are kept.
    std::vector<std::vector<uint8_t>> written(const std::string& path) const;
    // How many reports to keep per path from now on; 0 keeps none (a program
    // that never looks at them).
    void keepWritten(size_t n);
    void clearWritten(const std::string& path);

    // ---- What the simulation itself costs, for telling the program's share
    // of the processor from the simulator's.
    // From now on, counts the processor time the devices take to handle the
    // host's reports on the host's threads (off by default: it reads the
    // thread's clock twice per report).
    void countDeviceCpu();
    // That time, with all the bus's timer thread has taken (timelines,
    // restarts, reports on a jittery link).
    Duration simulationCpu() const;

    // Runs `fn` on the bus's timer thread after `d` (timelines, restarts).
    // Tasks still pending when the bus goes away are dropped.
    void after(Duration d, std::function<void()> fn);

    // Told (path, plugged) after each time a device enters or leaves the bus,
    // also by a restart or when the bus goes away, in the order of the changes.
    // It runs on the thread that made the change with the port locked: it must
    // not call back into the bus, only hand the news on. One watcher; an empty
    // function removes it.
    using Watcher = std::function<void(const std::string& path, bool plugged)>;
    void watch(Watcher fn);

    // ---- link::HidApi
    // vendorId / productId 0 match any.
    std::vector<link::DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    Result<std::unique_ptr<link::HidDevice>> openPath(const std::string& path) override;
    Result<link::NodeAccess> nodeAccess(const std::string& path) override;
    Result<link::UserAccess> userAccess() override;
    Result<std::vector<link::NodeHolder>> nodeHolders(const std::string& path) override;

private:
    std::shared_ptr<BusCore> core_;
};

}  // namespace orva::sim
