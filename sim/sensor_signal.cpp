// What the simulated sensor measures: the signal model and the triggered conversions.
#include "sim/sensor_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/wire.h"

namespace orva::sim {

namespace {

// Produces the channels' simulated values and times the triggered conversions that report them.
// SignalModel adds a sine wave, a decaying random walk and white noise per channel. Readings runs
// a cycle: trigger sets the end, dueBy reports it once reached, complete takes in the values and
// frees it for the next trigger, and current packs counter, flags and values into a payload.
constexpr uint8_t kFlagConversionActive = 0x01;
constexpr uint8_t kFlagWarningError = 0x02;

}  // namespace

SignalModel::SignalModel(const SensorConfig& cfg) : cfg_(cfg) { walk_.assign(cfg_.channels.size(), 0.0); }

void SignalModel::restart(uint64_t seed, Clock::time_point now) {
    rng_.seed(seed);
    walk_.assign(cfg_.channels.size(), 0.0);
    lastMeasure_ = now;
}

std::vector<float> SignalModel::measure(Clock::time_point t, Clock::time_point powerOnAt) {
    // A moment before the last measurement counts as no time passed; a negative dt would make the
    // square root below NaN.
    double dt = std::max(0.0, std::chrono::duration<double>(t - lastMeasure_).count());
    if (t > lastMeasure_) lastMeasure_ = t;
    double since = std::chrono::duration<double>(t - powerOnAt).count() + static_cast<double>(cfg_.seed % 997);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> out;
    out.reserve(cfg_.channels.size());
    for (size_t i = 0; i < cfg_.channels.size(); ++i) {
        const auto& ch = cfg_.channels[i];
        // The old walk fades to about 37% in 60 seconds.
        walk_[i] = walk_[i] * std::exp(-dt / 60.0) + ch.drift * std::sqrt(dt) * gauss(rng_);
        double phase = static_cast<double>(i) * 1.7;
        double v = ch.base + ch.amplitude * std::sin(2 * std::numbers::pi * since / ch.period + phase) + walk_[i] +
                   ch.noise * gauss(rng_);
        out.push_back(static_cast<float>(v));
    }
    return out;
}

void Readings::powerUp(Clock::time_point now) {
    counter_ = 0;
    warning_ = false;
    converting_ = false;
    // Puts the last end one pause back, so a trigger at `now` starts at once.
    lastEnd_ = now - std::chrono::milliseconds(cfg_.pauseTimeMs);
}

void Readings::restore(std::vector<float> values, uint8_t counter, bool warning) {
    values_ = std::move(values);
    counter_ = counter;
    warning_ = warning;
}

bool Readings::trigger(Clock::time_point now) {
    if (converting_) return false;
    // With a pause of 100 ms and the last end at 1000 ms, a trigger at 1030 starts at 1100.
    auto start = std::max(now, lastEnd_ + std::chrono::milliseconds(cfg_.pauseTimeMs));
    end_ = start + std::chrono::milliseconds(cfg_.conversionTimeMs);
    converting_ = true;
    return true;
}

std::optional<Clock::time_point> Readings::dueBy(Clock::time_point now) const {
    if (converting_ && now >= end_) return end_;
    return std::nullopt;
}

void Readings::complete(std::vector<float> values, bool warning) {
    values_ = std::move(values);
    counter_ = static_cast<uint8_t>((counter_ + 1) & 0x0F);
    warning_ = warning;
    // The next pause runs from the planned end, however late this call comes.
    lastEnd_ = end_;
    converting_ = false;
}

std::vector<uint8_t> Readings::current(const std::vector<float>* newer) const {
    uint8_t flags = 0;
    if (converting_) flags |= kFlagConversionActive;
    if (warning_) flags |= kFlagWarningError;
    wire::Out o;
    // Counter in the low four bits, flags above: counter 5 with both flags set gives 0x35.
    o.u8(static_cast<uint8_t>(counter_ | flags << 4));
    for (float v : newer ? *newer : values_) o.f32(v);
    return std::move(o).bytes();
}

}  // namespace orva::sim
