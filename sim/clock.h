// Clocks the simulated sensors run on: the machine's steady clock, or one a test moves by hand.
// Each also tells the wall time, which measures how long a sensor stayed plugged
// in between two simulations.
#pragma once

#include <memory>
#include <mutex>

#include "base/sync.h"

namespace orva::sim {

class SimClock {
public:
    virtual ~SimClock() = default;
    virtual Clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The machine's steady clock.
class SteadyClock final : public SimClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test moves it (the wall time with it).
class ManualClock final : public SimClock {
public:
    ManualClock() : t_(Clock::now()), wall_(std::chrono::system_clock::now()) {}
    Clock::time_point now() const override {
        std::lock_guard lk(m_);
        return t_;
    }
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard lk(m_);
        return wall_;
    }
    void advance(Duration d) {
        std::lock_guard lk(m_);
        t_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

private:
    mutable std::mutex m_;
    Clock::time_point t_;
    std::chrono::system_clock::time_point wall_;
};

// The shared steady clock.
inline std::shared_ptr<SimClock> steadyClock() {
    static const auto c = std::make_shared<SteadyClock>();
    return c;
}

}  // namespace orva::sim
