// The simulated sensor's power and its own clock.
#include "sim/sensor_power.h"

#include <algorithm>

#include "sim/sensor_config.h"

namespace orva::sim {

// Turns time into ticks and back around a base count, and tracks power, boots and resets on top of
// it. powerUp starts the clock from its base and powerDown writes the count reached back into it,
// so the count stands still while power is off. goOn needs powerUp first, as it reckons from the
// start moment set there.
uint64_t TickClock::ticksAt(Clock::time_point t) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - startedAt_).count();
    uint64_t a = static_cast<uint64_t>(ns < 0 ? -ns : ns);
    // Whole seconds and the rest are converted apart, to keep the products from outgrowing 64 bits
    // over long spans.
    uint64_t d = a / 1'000'000'000 * kTicksPerSecond + a % 1'000'000'000 * kTicksPerSecond / 1'000'000'000;
    if (ns >= 0) return base_ + d;
    return d < base_ ? base_ - d : 0;
}

Clock::time_point TickClock::timeAtTicks(uint64_t ticks) const {
    uint64_t a = ticks >= base_ ? ticks - base_ : base_ - ticks;
    auto d = std::chrono::nanoseconds(static_cast<int64_t>(a / kTicksPerSecond * 1'000'000'000 +
                                                           a % kTicksPerSecond * 1'000'000'000 / kTicksPerSecond));
    return ticks >= base_ ? startedAt_ + d : startedAt_ - d;
}

bool SensorPower::powerUp(Clock::time_point now, bool wasRunning) {
    const bool goOn = mayGoOn_ && wasRunning;
    // Used up by the first power-up, so each later one boots and counts.
    mayGoOn_ = false;
    clock_.startAt(now);
    powerOnAt_ = now;
    powerOnClock_ = clock_.standing();
    if (!goOn) ++bootCount_;
    restarting_ = false;
    powered_ = true;
    return goOn;
}

void SensorPower::goOn(uint64_t awayMs, uint64_t powerOnClock) {
    clock_.moveOn(awayMs / 1000 * kTicksPerSecond + awayMs % 1000 * kTicksPerSecond / 1000);
    powerOnClock_ = std::min(powerOnClock, clock_.standing());
    // The clock started only at this power-up, so an earlier power-on count gives a moment before
    // startedAt_.
    powerOnAt_ = clock_.timeAtTicks(powerOnClock_);
}

void SensorPower::powerDown(Clock::time_point now) {
    clock_.stopAt(now);
    powered_ = false;
    restarting_ = false;
}

void SensorPower::reset(uint8_t code) {
    lastResetCode_ = code;
    ++resetCount_;
    restarting_ = true;
}

void SensorPower::restore(uint32_t bootCount, uint64_t clock, std::optional<uint8_t> lastResetCode) {
    bootCount_ = bootCount;
    clock_.set(clock);
    lastResetCode_ = lastResetCode;
}

}  // namespace orva::sim
