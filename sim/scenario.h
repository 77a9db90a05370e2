// Scenarios of the simulator: which sensors sit where on the virtual bus and what happens to them when.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/maker_server.h"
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
    std::optional<link::NodeAccess> node;  // who may open its node; none: the user
    bool denied = false;                   // opening the node fails with "Permission denied"
    std::vector<link::NodeHolder> heldBy;  // other programs with the node open
};

// Something that happens at a moment after the start.
struct TimelineEvent {
    enum class Kind { Plug, Unplug, Latency, LateResponse, Corrupt, Drop, BusError, NotReady, Answer, ThreadLimit };
    Duration at{};
    Kind kind = Kind::Plug;
    std::string path;     // none for thread_limit (the machine's)
    Duration duration{};  // latency, late_response (extra delay), not_ready, bus_error (recovery), thread_limit
    size_t byte = 3;      // corrupt
    uint8_t mask = 0x01;  // corrupt
    int count = 1;        // drop
    uint8_t status = kSensorErrorI2C;  // bus_error
    uint16_t error1 = 0;
    uint32_t error2 = 0;
    uint8_t res = 0;
    InjectedAnswer answer;  // answer
};

// The maker's multi-port hubs as they are built: a head hub (whose USB serial
// number is the type code and the hub serial, "OH1.16-1234") with a 4-port hub
// behind some of its ports; every front port is a port of one of those.
struct MakerHubModel {
    std::string code;  // type code, "oh1.16"
    // Front port n (from 1) at index n-1: the head hub's port and the port of the hub behind it.
    std::vector<std::pair<uint32_t, uint32_t>> front;
};
// The 4-, 8- and 16-port models; nullptr for another type code (any case).
const MakerHubModel* makerHubModel(std::string_view code);

struct Scenario {
    std::vector<HubInfo> hubs;  // in the order they are plugged in (a maker's hub as its hubs)
    std::vector<ScenarioSensor> sensors;
    std::vector<TimelineEvent> timeline;  // in time order
    MakerConfig maker;                    // the simulated maker's server
    std::optional<link::UserAccess> user;  // as whom the program runs; none: the bus's default user
    std::vector<std::pair<std::string, uint32_t>> failedPorts;  // port path, connection status
};

// Environment variable naming the scenario file of orva-sim.
inline constexpr const char* kScenarioEnv = "ORVA_SIM_SCENARIO";

// Reads a scenario document (format in sim/README.md); `source` names it in errors.
Result<Scenario> parseScenario(std::string_view text, const std::string& source);
Result<Scenario> loadScenarioFile(const std::string& file);
// The built-in set: a climate sensor on front port 7 of a maker's 16-port hub and
// a fast vibration sensor on a root port.
Scenario defaultScenario();
// The scenario named by ORVA_SIM_SCENARIO, or the built-in one.
Result<Scenario> scenarioFromEnvironment();

// Plugs in the scenario's hubs, makes its sensors (keeping their state in `stateDir`, on `clock`),
// plugs them into `bus`, applies the events due at once and schedules the rest
// on the bus's timer. Sensors plugged at the start were there all along: those
// the state directory knows as running go on without a new power-up.
Error startScenario(VirtualBus& bus, const Scenario& sc, const std::string& stateDir,
                    std::shared_ptr<SimClock> clock = nullptr);
// The simulation ends with the sensors left as they are: plugged-in sensors store
// their state as running, for the next simulation to go on from.
void endScenario(VirtualBus& bus);

}  // namespace orva::sim
