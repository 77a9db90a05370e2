// The simulated sensor's buffers: the event buffer with the state changes that fill
// it, and the sample buffer of its autonomous mode.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "sim/sensor_config.h"
#include "sim/sensor_power.h"
#include "sim/sensor_signal.h"

namespace orva::sim {

// Codes of the event buffer.
inline constexpr uint8_t kSensorInit = 1;
inline constexpr uint8_t kSensorWarmup = 2;
inline constexpr uint8_t kSensorReady = 3;
inline constexpr uint8_t kSensorErrorI2C = 12;
inline constexpr uint8_t kSensorErrorUART = 13;
inline constexpr uint8_t kSensorErrorSPI = 14;
inline constexpr uint8_t kSystemPowerUp = 1;

// One entry of the event buffer.
struct SensorEvent {
    uint32_t ts = 0;      // sensor clock ticks
    bool system = false;  // system state (else sensor state)
    uint8_t status = 0;
    uint16_t err1 = 0;  // error data, with the bus error codes 12 and 14
    uint32_t err2 = 0;
    uint8_t res = 0;
    bool operator==(const SensorEvent&) const = default;
};

// A state change to come, by the sensor's clock: (clock, new sensor state).
using StateChangeAt = std::pair<uint64_t, uint8_t>;

// The sensor state (Init, Warmup, Ready, a failing internal bus), the changes of it
// still to come, and the event buffer they go into, stamped by the sensor's clock.
// Called with the sensor's lock held; takes no lock of its own.
class EventBuffer {
public:
    explicit EventBuffer(const SensorConfig& cfg) : cfg_(cfg) {}

    // Power comes on: nothing is to come any more and no bus is failing.
    void powerUp();
    // A sensor that boots at `now`: PowerUp and Init events, Warmup and Ready to come.
    void boot(Clock::time_point now, const TickClock& clock);
    // A sensor that goes on running: its state and the changes to come as stored.
    void goOn(uint8_t state, const std::vector<StateChangeAt>& pending, std::optional<uint64_t> errorUntilClock,
              const TickClock& clock);
    void powerDown() { pending_.clear(); }
    // The changes due by `now` happen; tells whether any did.
    bool advance(Clock::time_point now, const TickClock& clock);
    // An internal bus fails at `now` (an event with the error data) and recovers
    // after `recover` with a "Ready" event.
    void busError(Clock::time_point now, const TickClock& clock, uint8_t status, uint16_t err1, uint32_t err2,
                  uint8_t res, Duration recover);
    // Whether an internal bus is failing at `t`.
    bool failingAt(Clock::time_point t) const;
    // A page of the Status answer: the clock now, the more flag, then the events
    // after stamp `from` (0: from the start of the buffer) that fit.
    std::vector<uint8_t> page(uint32_t from, Clock::time_point now, const TickClock& clock) const;

    const std::deque<SensorEvent>& events() const { return events_; }
    uint8_t state() const { return state_; }
    // The changes to come and the end of a bus failure under way at `now`, by the sensor's clock.
    std::vector<StateChangeAt> pending(const TickClock& clock) const;
    std::optional<uint64_t> errorUntilClock(Clock::time_point now, const TickClock& clock) const;
    // The events as stored; the oldest go when there are more than the buffer holds.
    void restore(std::deque<SensorEvent> events);

private:
    struct Change {
        Clock::time_point at;
        SensorEvent ev;  // ts filled in when it happens
        uint8_t newState = 0;
    };
    void add(Clock::time_point at, SensorEvent ev, const TickClock& clock);

    const SensorConfig& cfg_;
    std::deque<SensorEvent> events_;
    std::vector<Change> pending_;  // in time order
    uint8_t state_ = 0;
    Clock::time_point errorUntil_{};
};

enum class SensorMode { Normal, Autonomous };

// Autonomous mode: samples taken on the sensor's own clock at the configured rate
// into a buffer the host reads with ReadNewData; when it is full the oldest are
// dropped and counted. Called with the sensor's lock held; takes no lock of its own.
class SampleBuffer {
public:
    explicit SampleBuffer(const SensorConfig& cfg) : cfg_(cfg) {}

    SensorMode mode() const { return mode_; }
    bool autonomous() const { return mode_ == SensorMode::Autonomous; }
    // Power comes on: normal mode, nothing buffered or counted.
    void powerUp();
    // Autonomous mode from `now`: an empty buffer and the counts of a new stream.
    // The configuration has a sample rate.
    void start(Clock::time_point now);
    // Back to normal mode; tells whether it was autonomous.
    bool stop();
    // In autonomous mode, takes the samples due by `now`, measured by `signal`.
    void sampleUntil(Clock::time_point now, const TickClock& clock, SignalModel& signal, Clock::time_point powerOnAt);
    // ReadNewData's payload: status, the clock now, and the oldest samples that fit.
    std::vector<uint8_t> take(Clock::time_point now, const TickClock& clock);
    // The values of the newest sample in autonomous mode; none when there is none.
    const std::vector<float>* latest() const;

    // Samples taken and dropped since autonomous mode started, and those buffered.
    uint64_t produced() const { return produced_; }
    uint64_t lost() const { return lost_; }
    size_t buffered() const { return buffer_.size(); }

private:
    struct Sample {
        uint16_t ts = 0;
        std::vector<float> values;
    };

    const SensorConfig& cfg_;
    SensorMode mode_ = SensorMode::Normal;
    Clock::time_point start_{};
    uint64_t next_ = 0;  // index of the next sample since start_
    std::deque<Sample> buffer_;
    uint64_t produced_ = 0;
    uint64_t lost_ = 0;
    bool lostSinceRead_ = false;
};

}  // namespace orva::sim
