// The simulated sensor's state file: what it keeps across power cycles and simulations,
// each part's members of one JSON object, checked when read and written atomically.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sim/bootloader.h"
#include "sim/nv_store.h"
#include "sim/sensor_buffers.h"
#include "sim/sensor_config_transfer.h"

namespace orva::sim {

// What a sensor that keeps its power carries on with.
struct RunningState {
    uint64_t powerOnClock = 0;
    uint8_t sensorState = 0;
    std::vector<StateChangeAt> pending;
    std::optional<uint64_t> errorUntilClock;
    bool autonomous = false;
    uint8_t counter = 0;
};

// The sensor's own members: its counters, clock and event buffer, and what it was doing.
struct StoredSensor {
    uint32_t bootCount = 0;
    uint64_t clock = 0;
    std::optional<uint8_t> lastResetCode;
    std::deque<SensorEvent> events;
    // When the file was written: wall time, milliseconds since 1970 UTC (as read:
    // only for a sensor that was running, else 0).
    int64_t savedAtMs = 0;
    std::optional<RunningState> running;  // none: it was off, or restarting
};

// The firmware member: what starts next and the application in flash.
struct StoredFirmware {
    FirmwareMode nextStart = FirmwareMode::Application;
    std::optional<InstalledApplication> app;
};

// The records the host wrote, with their locks; none: as they left the factory.
struct StoredRecords {
    std::optional<ConfigSlot> user;
    std::optional<ConfigSlot> calibration;
};

// One sensor's state file. Members no part knows are kept as they are when the
// file is rewritten. Called with the sensor's lock held; takes no lock of its own.
class StateFile {
public:
    StateFile(const std::string& dir, uint32_t serial) : store_(dir, serial) {}

    // Whether the sensor keeps state at all.
    bool keeps() const { return store_.enabled(); }
    // The simulation has ended: nothing is written any more.
    void detach() { detached_ = true; }
    bool detached() const { return detached_; }
    // Whether a write would store anything.
    bool writes() const { return keeps() && !detached_; }

    // The document as stored (an empty object before the first write); an error names the file.
    Result<nlohmann::ordered_json> read() const { return store_.load(); }
    // Each part's members of a document read; a member that is not what the sensor
    // wrote is an error naming the file and the member.
    Result<StoredSensor> sensorIn(const nlohmann::ordered_json& doc) const;
    Result<std::optional<StoredFirmware>> firmwareIn(const nlohmann::ordered_json& doc) const;  // none: no member
    Result<StoredRecords> recordsIn(const nlohmann::ordered_json& doc) const;
    // The document read is the one the next write starts from.
    void keep(nlohmann::ordered_json doc) { stored_ = std::move(doc); }

    // Writes the members over the document last read or written (atomically); see writes().
    Error write(uint32_t serial, const StoredSensor& sensor, const StoredFirmware& firmware, const StoredRecords& records);

private:
    Error bad(const char* member) const;
    Error u64(const nlohmann::ordered_json& j, const char* member, uint64_t max, uint64_t& out) const;

    const NvStore store_;
    nlohmann::ordered_json stored_;  // as last read or written
    bool detached_ = false;
};

}  // namespace orva::sim
