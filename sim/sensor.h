// The simulated sensor: a model of the measuring firmware that answers bus requests from its own state.
// SimSensor takes the reports apart, dispatches the requests and holds the one lock;
// its parts (power and clock, signal and readings, the event and sample buffers, the
// configuration records, the bootloader, injected answers and the state file) keep
// their own state and are called with that lock held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/bootloader.h"
#include "sim/clock.h"
#include "sim/sensor_buffers.h"
#include "sim/sensor_config.h"
#include "sim/sensor_config_transfer.h"
#include "sim/sensor_faults.h"
#include "sim/sensor_power.h"
#include "sim/sensor_signal.h"
#include "sim/sensor_state.h"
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

    // Everything below runs with m_ held.
    // A sensor that stayed powered between two simulations goes on as stored.
    void goOnRunning(const StoredSensor& s, Clock::time_point now);
    void advance(Clock::time_point now);
    std::vector<float> measure(Clock::time_point t);
    // Readings at `t` carry the warning flag: warming up, or an internal bus failing.
    bool flaggedAt(Clock::time_point t) const;
    // The conversion under way ends once its time has come by `now`.
    void completeConversion(Clock::time_point now);
    // Reads the state file into the parts; `read` gets the sensor's own members.
    Error loadLocked(std::optional<StoredSensor>& read);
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

    const SensorConfig cfg_;
    const std::shared_ptr<SimClock> clock_;
    std::vector<uint8_t> capsBlob_;
    std::vector<uint8_t> extBlob_;
    std::array<uint8_t, 4> capsHash_{};

    // The one lock: every part below is called with it held and takes none of its own.
    mutable std::mutex m_;
    StateFile state_;
    SensorPower power_;
    SignalModel signal_;
    EventBuffer events_;
    Readings readings_;
    SampleBuffer samples_;
    ConfigRecords records_;
    Bootloader bootloader_;
    InjectedAnswers injected_;

    // The answer LastRsp sends again; a deferred request's answer waits in it,
    // "Not ready" until deferredUntil_.
    std::optional<Answer> lastAnswer_;
    std::optional<Duration> deferNext_;  // the next request is deferred this long
    std::optional<Clock::time_point> deferredUntil_;
};

}  // namespace orva::sim
