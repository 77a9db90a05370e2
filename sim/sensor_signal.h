// What the simulated sensor measures: the quantities its channels see, and the
// readings of its triggered conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "base/sync.h"
#include "sim/sensor_config.h"

namespace orva::sim {

// The quantities the channels see: base + amplitude * sin(2 pi t / period), a slow
// random walk and white noise, from the sensor's own generator. Called with the
// sensor's lock held; takes no lock of its own.
class SignalModel {
public:
    explicit SignalModel(const SensorConfig& cfg);

    // At power-up: the generator starts from `seed`, the random walks from 0 at `now`.
    void restart(uint64_t seed, Clock::time_point now);
    // The channels' values at `t`, for a sensor powered up at `powerOnAt`. Each
    // measurement moves the generator on, so the order of measurements matters.
    std::vector<float> measure(Clock::time_point t, Clock::time_point powerOnAt);

private:
    const SensorConfig& cfg_;
    std::mt19937_64 rng_;
    std::vector<double> walk_;
    Clock::time_point lastMeasure_{};
};

// The readings of triggered conversions: the values of the last one with its
// counter and warning flag, and the conversion under way. Called with the
// sensor's lock held; takes no lock of its own.
class Readings {
public:
    explicit Readings(const SensorConfig& cfg) : cfg_(cfg) {}

    // At power-up: no conversion under way, the pause after the last one over.
    void powerUp(Clock::time_point now);
    // The values a sensor shows when it powers up or goes on running, with its counter and flag.
    void restore(std::vector<float> values, uint8_t counter, bool warning);
    // A trigger: a conversion starts once the pause after the previous one is
    // over. Tells whether one started (none does while one is under way).
    bool trigger(Clock::time_point now);
    // Autonomous mode takes over: the conversion under way is dropped.
    void cancel() { converting_ = false; }
    // The end of the conversion under way, once it has come by `now`.
    std::optional<Clock::time_point> dueBy(Clock::time_point now) const;
    // The conversion under way ends with these values.
    void complete(std::vector<float> values, bool warning);

    uint8_t counter() const { return counter_; }
    // ReadCurrentData's payload: the counter with the flags, then the values of
    // the last conversion, or `newer` ones (autonomous mode's latest sample) when given.
    std::vector<uint8_t> current(const std::vector<float>* newer) const;

private:
    const SensorConfig& cfg_;
    uint8_t counter_ = 0;  // counts conversions, 4 bits
    bool warning_ = false;
    std::vector<float> values_;
    bool converting_ = false;
    Clock::time_point end_{};      // of the conversion under way
    Clock::time_point lastEnd_{};  // of the one before
};

}  // namespace orva::sim
