// A mocked Linux kernel for the real orva-cmd: sysfs laid out as on a PC (PCI
// host controller, root hubs, external hubs, each sensor's USB device, interface,
// HID device and hidraw node) and /dev/hidrawN nodes served by simulated sensors,
// through umockdev. The program runs under umockdev-wrapper and meets hidapi's
// hidraw back-end and the real sysfs, with nothing of the simulator in it.
// tests/hidraw/README.md tells how the testbed is laid out and how to extend it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"
#include "support/process.h"

namespace orva::test {

class KernelImpl;

// Testbeds live in "orva-testbed-<pid>" in the temporary folder, one per test
// process; making a testbed removes those of processes that no longer run.
inline constexpr const char* kTestbedFolderPrefix = "orva-testbed-";

// The whole of a file (a sysfs attribute); empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);

class HidrawTestbed {
public:
    // A machine with root hub usb1 (12 ports) on a PCI xHCI controller, then
    // the hubs and sensors of the scenario (orva-sim's format, sim/README.md;
    // empty: none) plugged in and its timeline started. Sensor paths must be
    // "/dev/hidrawN"; a sensor's port path ("1-3.2.4") is the sysfs name of its
    // USB device. Buses and the hubs on the way that the scenario does not name
    // are made as the simulator makes them (plain 4-port hubs). Fails the test
    // on errors.
    explicit HidrawTestbed(const std::string& scenario = "");
    ~HidrawTestbed();
    HidrawTestbed(const HidrawTestbed&) = delete;
    HidrawTestbed& operator=(const HidrawTestbed&) = delete;

    // The devices' side: plug and unplug here (or by the scenario's timeline)
    // and the kernel follows, as it does for a restart a sensor asks for.
    sim::VirtualBus& bus();
    std::shared_ptr<sim::SimSensor> sensor(const std::string& path);

    // Hot-plug as the kernel shows it; each returns once /sys and /dev tell it.
    // Unplugging removes the node and the device tree, hangs up the open files
    // and fails their further writes and ioctls with ENODEV.
    Error plug(const std::string& path);
    Error unplug(const std::string& path);
    Error plug(std::shared_ptr<sim::UsbFunction> dev, const std::string& path, const std::string& port);
    // A sensor of the scenario's kind, made and plugged in.
    Result<std::shared_ptr<sim::SimSensor>> plug(sim::SensorConfig cfg, const std::string& path, const std::string& port);
    // Waits until every change of the bus so far is in /sys and /dev.
    void settle();
    // A device that did not get through enumeration on `port` ("1-4"): no
    // device in /sys, the port's state "default" (as the kernel leaves it).
    Error failEnumeration(const std::string& port);

    // The USB device of the sensor at `path` (its sysfs name), empty when unplugged.
    std::string usbDeviceOf(const std::string& path);
    // The testbed's root: sys/ and dev/ of the mocked machine.
    std::filesystem::path root() const;

    // Runs orva-cmd (with NO_COLOR) under umockdev-wrapper.
    ProcessResult run(std::vector<std::string> args) const;
    ProcessResult run(ProcessOptions opts) const;
    // The same with another build of the program (orva-cmd-test-maker).
    ProcessResult runProgram(const std::string& program, ProcessOptions opts) const;
    // orva-cmd as an unprivileged user ("nobody", group "nogroup", no other
    // groups) through setpriv, which leaves umockdev's preload in place. The
    // testbed's folders are opened to that user for reading.
    ProcessResult runUnprivileged(std::vector<std::string> args) const;

    // The owner, group and mode of the node at `path` ("/dev/hidraw0"): those
    // of the pseudo-terminal behind it, which is what the program sees. Until
    // the sensor is plugged in again.
    Error setNodeAccess(const std::string& path, uint32_t mode, const std::string& owner, const std::string& group);

private:
    std::unique_ptr<KernelImpl> k_;
};

}  // namespace orva::test
