// The simulated sensor's power: whether it is on the bus, since when, its boot and
// reset counters, and its own clock, which runs only while it is powered.
#pragma once

#include <cstdint>
#include <optional>

#include "base/sync.h"

namespace orva::sim {

// The sensor's clock: kTicksPerSecond ticks a second from where it stood when
// it was last started. Part of SensorPower, under the same lock.
class TickClock {
public:
    // The count at `t` while the clock runs (0 at the least, also for moments
    // long before it started).
    uint64_t ticksAt(Clock::time_point t) const;
    // The moment the running clock shows (or showed) a count.
    Clock::time_point timeAtTicks(uint64_t ticks) const;
    // The count it stands at while stopped.
    uint64_t standing() const { return base_; }

    // Runs on from its standing count from `now`.
    void startAt(Clock::time_point now) { startedAt_ = now; }
    // Stands still at what it shows at `now`.
    void stopAt(Clock::time_point now) { base_ = ticksAt(now); }
    void set(uint64_t ticks) { base_ = ticks; }
    void moveOn(uint64_t ticks) { base_ += ticks; }

private:
    Clock::time_point startedAt_{};
    uint64_t base_ = 0;
};

// Power of one sensor. Called with the sensor's lock held; takes no lock of its own.
class SensorPower {
public:
    // poweredAllAlong: the first power-up may go on from a sensor that was
    // running when the last simulation ended.
    explicit SensorPower(bool poweredAllAlong) : mayGoOn_(poweredAllAlong) {}

    bool powered() const { return powered_; }
    // A restart is under way: the sensor answered its last request and waits to leave the bus.
    bool restarting() const { return restarting_; }
    // Powered and not restarting: what a sensor that keeps its power carries on with.
    bool running() const { return powered_ && !restarting_; }
    Clock::time_point powerOnAt() const { return powerOnAt_; }
    uint64_t powerOnClock() const { return powerOnClock_; }
    uint32_t bootCount() const { return bootCount_; }
    uint32_t resetCount() const { return resetCount_; }
    std::optional<uint8_t> lastResetCode() const { return lastResetCode_; }
    const TickClock& clock() const { return clock_; }
    // The clock now: running while powered, else where it stopped.
    uint64_t ticksNow(Clock::time_point now) const { return powered_ ? clock_.ticksAt(now) : clock_.standing(); }

    // Power comes on at `now`. It goes on from a sensor that kept running
    // (`wasRunning`, as stored) when it may, else it boots: the boot counter
    // counts up. Tells whether it goes on.
    bool powerUp(Clock::time_point now, bool wasRunning);
    // Goes on from a sensor that kept its power between two simulations: its
    // clock moved on `awayMs` of wall time, and it was powered up at `powerOnClock`.
    void goOn(uint64_t awayMs, uint64_t powerOnClock);
    void powerDown(Clock::time_point now);
    // A Reset request with `code`: the sensor answers it, then leaves the bus.
    void reset(uint8_t code);
    // The sensor answers this request, then leaves the bus (a restart or a pulled cable).
    void leaveBus() { restarting_ = true; }
    // The counters and the clock as the state file holds them.
    void restore(uint32_t bootCount, uint64_t clock, std::optional<uint8_t> lastResetCode);

private:
    bool powered_ = false;
    bool restarting_ = false;
    bool mayGoOn_ = false;  // the next power-up may continue a running sensor
    Clock::time_point powerOnAt_{};
    uint64_t powerOnClock_ = 0;
    TickClock clock_;
    uint32_t bootCount_ = 0;
    uint32_t resetCount_ = 0;  // since construction
    std::optional<uint8_t> lastResetCode_;
};

}  // namespace orva::sim
