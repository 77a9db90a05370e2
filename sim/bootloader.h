// The simulated sensor's bootloader: which firmware runs, the application kept in
// flash, and the transfer, check and apply of a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "sim/sensor_config.h"
#include "sim/virtual_bus.h"
#include "sim/wire.h"

namespace orva::sim {

// Which firmware a sensor runs.
enum class FirmwareMode { Application, Bootloader };

// The application in the sensor's flash, as its description reports it.
struct InstalledApplication {
    uint16_t swNumber = 0;
    uint16_t swMajor = 0;
    uint16_t swMinor = 0;
    std::string desc;
    bool operator==(const InstalledApplication&) const = default;
};

// What a bootloader command asks of the rest of the sensor.
struct BootloaderEffects {
    bool store = false;              // what the state file keeps has changed
    std::optional<Duration> busy;    // the next answer takes this long ("Not ready" until then)
    std::optional<Restart> restart;  // the sensor leaves the bus after this answer
};

// The firmware side of flash. Called with the sensor's lock held; takes no lock of its own.
class Bootloader {
public:
    // The application the sensor left the factory with, unless it left erased.
    explicit Bootloader(const SensorConfig& cfg);

    FirmwareMode mode() const { return mode_; }
    // The sensor shows itself as its bootloader: running it, or no application to run.
    bool showsBootloader() const { return mode_ == FirmwareMode::Bootloader || !app_; }
    // None while flash holds no application (an image transfer erased it).
    const std::optional<InstalledApplication>& application() const { return app_; }
    // The firmware the next start runs.
    FirmwareMode nextStart() const { return nextStart_.value_or(mode_); }

    // Power comes on: the firmware chosen before starts (the bootloader when flash
    // holds no application), with no transfer under way.
    void powerUp();
    // A Reset request into the bootloader: the next start runs it.
    void restartIntoBootloader() { nextStart_ = FirmwareMode::Bootloader; }
    // The firmware and application as stored.
    void restore(FirmwareMode nextStart, std::optional<InstalledApplication> app);

    // The Description object of the firmware running.
    std::vector<uint8_t> descriptionBlob() const;
    // Discover in the bootloader: plain, or with the bootloader sub-command and its confirmation word.
    wire::Answer discover(const std::vector<uint8_t>& d) const;
    // The bootloader command: begin, data, end of the description and the image; apply; leave.
    wire::Answer command(const std::vector<uint8_t>& d, BootloaderEffects& fx);

private:
    struct Transfer {
        uint8_t target = 0;  // 1 description, 2 image; 0 none
        uint32_t size = 0;
        std::vector<uint8_t> data;
        size_t chunks = 0;
        bool complete = false;  // received and checked
    };
    wire::Answer begin(const std::vector<uint8_t>& d, BootloaderEffects& fx);
    wire::Answer data(const std::vector<uint8_t>& d, BootloaderEffects& fx);
    wire::Answer end(BootloaderEffects& fx);
    wire::Answer apply(BootloaderEffects& fx);
    wire::Answer leave(BootloaderEffects& fx);

    const SensorConfig& cfg_;
    FirmwareMode mode_ = FirmwareMode::Application;
    std::optional<FirmwareMode> nextStart_;  // chosen by a reset into the bootloader or a leave
    std::optional<InstalledApplication> app_;
    Transfer transfer_;
    std::optional<std::vector<uint8_t>> description_;  // the description body accepted last
    bool imageReady_ = false;                          // an image that matches it is in flash
};

}  // namespace orva::sim
