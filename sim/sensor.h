// The simulated sensor: a model of the measuring firmware that answers bus requests from its own state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/bootloader.h"
#include "sim/clock.h"
#include "sim/nv_store.h"
#include "sim/sensor_buffers.h"
#include "sim/sensor_config.h"
#include "sim/sensor_config_transfer.h"
#include "sim/sensor_faults.h"
#include "sim/sensor_power.h"
#include "sim/sensor_signal.h"
#include "sim/virtual_bus.h"

namespace orva::sim {

class SimSensor final : public UsbFunction {
public:
    // The configuration must pass validate(); create() checks it.
    explicit SimSensor(SensorConfig cfg);
    static Result<std::shared_ptr<SimSensor>> create(SensorConfig cfg);

    // ---- UsbFunction
    link::DeviceInfo identity() const override;
    Error powerUp() override;
    void powerDown() override;
    DeviceReply handleReport(std::span<const uint8_t> report) override;

    // The simulation ends while the sensor stays plugged in: its state is stored
    // as running (for a sensor with poweredAllAlong in the next simulation), and
    // nothing is stored any more afterwards.
    void detach();

    // ---- Things that happen to the sensor.
    // A failure on one of its internal buses (status kSensorErrorI2C, _UART or
    // _SPI, with error data for I2C and SPI): an event now, readings flagged
    // until it recovers after `recover` with a "Ready" event.
    void injectBusError(uint8_t status, uint16_t err1, uint32_t err2, uint8_t res, Duration recover);
    // The next request takes `d` to process: it is answered "Not ready" and
    // LastRsp requests keep getting "Not ready" until the time has passed.
    void deferNext(Duration d);
    // The next request of `a.cmd` is answered with a's status and payload instead
    // of the sensor's own (several wait in line). The sensor carries the request
    // out unless the status is one of refusal (low four bits other than 0, 1, 2).
    Error injectAnswer(InjectedAnswer a);

    // ---- Observation for tests.
    // A configuration record as the sensor holds it now, and its lock hash (empty: not locked).
    std::vector<uint8_t> configRecord(uint8_t cmd) const;
    std::vector<uint8_t> configLock(uint8_t cmd) const;
    const SensorConfig& config() const { return cfg_; }
    bool poweredOn() const;
    SensorMode mode() const;
    uint32_t bootCount() const;
    uint32_t resetCount() const;  // since construction
    std::optional<uint8_t> lastResetCode() const;
    // These first bring the sensor up to the present (events due, samples taken).
    std::vector<SensorEvent> events();
    // Autonomous samples taken, and dropped from the full buffer, since the
    // sensor last entered autonomous mode (or went on in it from the last simulation).
    uint64_t producedSamples();
    uint64_t lostSamples();
    size_t bufferedSamples();
    uint32_t ticksNow() const;
    FirmwareMode firmwareMode() const;
    // None while the flash holds no application (an image transfer erased it).
    std::optional<InstalledApplication> application() const;

private:
    using Answer = wire::Answer;
    // What the state file says about a sensor that was running when it was written.
    struct Running {
        int64_t savedAtMs = 0;  // wall time, milliseconds since 1970 UTC
        uint64_t powerOnClock = 0;
        uint8_t sensorState = 0;
        std::vector<StateChangeAt> pending;
        std::optional<uint64_t> errorUntilClock;
        bool autonomous = false;
        uint8_t counter = 0;
    };

    // Everything below runs with m_ held.
    void goOnRunning(const Running& r, Clock::time_point now);
    void advance(Clock::time_point now);
    std::vector<float> measure(Clock::time_point t);
    // Readings at `t` carry the warning flag: warming up, or an internal bus failing.
    bool flaggedAt(Clock::time_point t) const;
    // The conversion under way ends once its time has come by `now`.
    void completeConversion(Clock::time_point now);
    Error loadLocked();
    void saveLocked();

    Answer dispatch(const std::vector<uint8_t>& data, uint8_t cmd, Clock::time_point now, std::optional<Restart>& restart);
    Answer discover(const std::vector<uint8_t>& d);
    Answer description(const std::vector<uint8_t>& d);
    Answer capabilities(const std::vector<uint8_t>& d);
    Answer status(const std::vector<uint8_t>& d, Clock::time_point now);
    Answer reset(const std::vector<uint8_t>& d, std::optional<Restart>& restart);
    Answer trigger(const std::vector<uint8_t>& d, Clock::time_point now);
    Answer readCurrentData(const std::vector<uint8_t>& d, Clock::time_point now);
    Answer readNewData(const std::vector<uint8_t>& d, Clock::time_point now);
    Answer config(const std::vector<uint8_t>& d, uint8_t cmd, Clock::time_point now);

    // Requests while the bootloader runs.
    Answer bootloaderDispatch(const std::vector<uint8_t>& d, uint8_t cmd, std::optional<Restart>& restart);
    Answer bootloaderCommand(const std::vector<uint8_t>& d, std::optional<Restart>& restart);
    // The firmware member of the state file (sim/bootloader.cpp).
    Error loadFirmwareLocked(const nlohmann::ordered_json& doc);
    void saveFirmwareLocked(nlohmann::ordered_json& doc) const;

    const SensorConfig cfg_;
    const std::shared_ptr<SimClock> clock_;
    const NvStore store_;
    std::vector<uint8_t> capsBlob_;
    std::vector<uint8_t> extBlob_;
    std::array<uint8_t, 4> capsHash_{};

    mutable std::mutex m_;
    nlohmann::ordered_json stored_;  // the state file as last read or written
    SensorPower power_;
    bool detached_ = false;  // the simulation has ended: store nothing more
    std::optional<Running> running_;  // from the state file
    SignalModel signal_;
    EventBuffer events_;
    Readings readings_;
    SampleBuffer samples_;
    ConfigRecords records_;
    Bootloader bootloader_;

    InjectedAnswers injected_;

    std::optional<Answer> lastAnswer_;
    std::optional<Duration> deferNext_;
    std::optional<Clock::time_point> deferredUntil_;
};

}  // namespace orva::sim
