// Scenarios of the simulator: which sensors sit where on the virtual bus and what happens to them when.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace orva::sim {

// One sensor of a scenario and where it is plugged.
struct ScenarioSensor {
    SensorConfig config;
    std::string path;  // HID device path
    std::string port;  // USB port path
    bool plugged = true;
    std::optional<Duration> latency;
};

// Something that happens at a moment after the start.
struct TimelineEvent {
    enum class Kind { Plug, Unplug, Latency, LateResponse, Corrupt, Drop, BusError, NotReady, Answer };
    Duration at{};
    Kind kind = Kind::Plug;
    std::string path;
    Duration duration{};  // latency, late_response (extra delay), not_ready, bus_error (recovery)
    size_t byte = 3;      // corrupt
    uint8_t mask = 0x01;  // corrupt
    int count = 1;        // drop
    uint8_t status = kSensorErrorI2C;  // bus_error
    uint16_t error1 = 0;
    uint32_t error2 = 0;
    uint8_t res = 0;
    InjectedAnswer answer;  // answer
};

struct Scenario {
    std::vector<ScenarioSensor> sensors;
    std::vector<TimelineEvent> timeline;  // in time order
};

// Environment variable naming the scenario file of orva-sim.
inline constexpr const char* kScenarioEnv = "ORVA_SIM_SCENARIO";

// Reads a scenario document (format in sim/README.md); `source` names it in errors.
Result<Scenario> parseScenario(std::string_view text, const std::string& source);
Result<Scenario> loadScenarioFile(const std::string& file);
// The built-in set: a climate sensor behind a hub and a fast vibration sensor on a root port.
Scenario defaultScenario();
// The scenario named by ORVA_SIM_SCENARIO, or the built-in one.
Result<Scenario> scenarioFromEnvironment();

// Makes the scenario's sensors (keeping their state in `stateDir`, on `clock`),
// plugs them into `bus`, applies the events due at once and schedules the rest
// on the bus's timer. Sensors plugged at the start were there all along: those
// the state directory knows as running go on without a new power-up.
Error startScenario(VirtualBus& bus, const Scenario& sc, const std::string& stateDir,
                    std::shared_ptr<SimClock> clock = nullptr);
// The simulation ends with the sensors left as they are: plugged-in sensors store
// their state as running, for the next simulation to go on from.
void endScenario(VirtualBus& bus);

}  // namespace orva::sim
