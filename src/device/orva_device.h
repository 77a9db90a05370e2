// The device object: a sensor's identification gathered once, with channel
// metadata and value formatting, and the bus session it is reached through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/orvabus.h"

namespace orva::device {

class FastMode;

// Progress of a firmware upgrade: step 1 writes the description, step 2 the
// image (done and total in bytes), step 3 applies the update (0 of 1, then 1 of 1).
using UpgradeProgress = std::function<void(int step, int64_t done, int64_t total)>;

class OrvaDevice {
public:
    uint32_t Serial = 0;      // bit 31 cleared
    uint8_t CapClassNb = 0;   // 1 = bootloader
    std::string Name;
    uint8_t NbChannels = 0;
    std::optional<protocol::CapabilitiesClass> CapClass;
    std::optional<protocol::Description> Description;

    explicit OrvaDevice(std::shared_ptr<protocol::Orvabus> bus) : bus_(std::move(bus)) {}

    const std::shared_ptr<protocol::Orvabus>& Bus() const { return bus_; }
    std::string SwVersString() const;
    std::vector<uint8_t> CapClassHash() const;
    std::string ChName(uint8_t ch) const;
    std::string ChSymbol(uint8_t ch) const;
    std::string ChUnit(uint8_t ch) const;
    std::string ChFmt(uint8_t ch) const;
    std::string FmtChValue(uint8_t ch, float v) const;
    std::chrono::nanoseconds ConversionTime() const;
    std::chrono::nanoseconds PauseTime() const;
    std::string Address() const { return bus_ ? bus_->Path() : std::string(); }
    std::string CapabilitiesAsJson() const;
    // The autonomous-mode sample rate, when the sensor has one.
    std::pair<float, bool> AutonomousModeSampleRate() const;
    bool IsBootloader() const { return CapClassNb == 1; }
    std::unique_ptr<FastMode> NewFastMode();
    // Installs a verified firmware on a sensor in bootloader mode: description,
    // image, apply, leave. The first failure ends it and comes back unchanged;
    // the sensor then stays in its bootloader. `progress` is required.
    Error UpgradeFirmware(const Context& ctx, std::span<const uint8_t> desc, std::span<const uint8_t> image,
                          const UpgradeProgress& progress);

private:
    const protocol::CapabilitiesClass2Channel* channel(uint8_t ch) const;
    std::shared_ptr<protocol::Orvabus> bus_;
};

// Identifies the sensor behind `bus` (discover, description, capabilities and
// their extension) and returns its device object.
Result<std::shared_ptr<OrvaDevice>> CreateOrvaDevice(std::shared_ptr<protocol::Orvabus> bus);

// The autonomous-mode sample period for a sample rate: 1e9 ns / rate in 32-bit
// float, truncated to whole nanoseconds.
std::chrono::nanoseconds samplePeriod(float rate);

void to_json(json::Json& j, const OrvaDevice& d);

}  // namespace orva::device
