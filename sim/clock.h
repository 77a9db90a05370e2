// Clocks the simulated sensors run on: the machine's steady clock, or one a test moves by hand.
#pragma once

#include <memory>
#include <mutex>

#include "base/sync.h"

namespace orva::sim {

class SimClock {
public:
    virtual ~SimClock() = default;
    virtual Clock::time_point now() const = 0;
};

// The machine's steady clock.
class SteadyClock final : public SimClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
};

// A clock that stands still until a test moves it.
class ManualClock final : public SimClock {
public:
    ManualClock() : t_(Clock::now()) {}
    Clock::time_point now() const override {
        std::lock_guard lk(m_);
        return t_;
    }
    void advance(Duration d) {
        std::lock_guard lk(m_);
        t_ += d;
    }

private:
    mutable std::mutex m_;
    Clock::time_point t_;
};

// The shared steady clock.
inline std::shared_ptr<SimClock> steadyClock() {
    static const auto c = std::make_shared<SteadyClock>();
    return c;
}

}  // namespace orva::sim
