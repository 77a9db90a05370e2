// The simulated sensor's configuration records: the user and the calibration record with
// their locks, and their transfer to and from the host in Start, Data and End requests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "sim/sensor_config.h"
#include "sim/wire.h"

namespace orva::sim {

// One configuration record with its lock.
struct ConfigSlot {
    std::vector<uint8_t> record;
    std::vector<uint8_t> lock;  // hash; empty: not locked
    bool written = false;       // by the host: kept in the state file
};

// The two records as the sensor holds them, and the one transfer under way (of
// either record). Called with the sensor's lock held; takes no lock of its own.
class ConfigRecords {
public:
    // The records as they left the factory, locked with the configured passwords.
    explicit ConfigRecords(const SensorConfig& cfg);

    // Power comes on: no transfer under way.
    void powerUp() { xfer_ = {}; }
    // One request of the configuration command `cmd` (user or calibration).
    // `stored` is set when it put a record into flash.
    wire::Answer request(const std::vector<uint8_t>& d, uint8_t cmd, Clock::time_point now, bool& stored);

    // The record of a command as held now.
    const ConfigSlot& slot(uint8_t cmd) const;
    // The records as stored: those the host wrote, else as they left the factory.
    void restore(std::optional<ConfigSlot> user, std::optional<ConfigSlot> calibration);

private:
    struct Transfer {
        enum class Phase { Idle, Reading, Writing, Storing } phase = Phase::Idle;
        uint8_t cmd = 0;
        std::vector<uint8_t> buf;  // the record being written or read
        std::vector<bool> got;     // which bytes of a written record came
        Clock::time_point storedAt{};
    };
    ConfigSlot& writable(uint8_t cmd);
    ConfigSlot factoryUser() const;
    ConfigSlot factoryCalibration() const;

    const SensorConfig& cfg_;
    const std::vector<uint8_t> factoryUser_, factoryCalibration_;
    ConfigSlot user_, calibration_;
    Transfer xfer_;
};

}  // namespace orva::sim
